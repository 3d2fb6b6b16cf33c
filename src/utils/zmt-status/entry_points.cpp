// The library calls the device walk makes: the device kind's exported
// creator by path and iterator, and the adapter kind's creator. The library
// has no VSU kind yet: no device has VSUs.
#include "inventory.h"
#include "qel/qel.h"

namespace zmt {
namespace {

bool vsu_iterate(qel_handle, qel_handle* cursor, bool, error_record*)
{
    *cursor = nullptr;
    return false;
}

const status_entry_points calls = {qel_vxm_create_by_name, qel_open,     qel_vxm_iterate, qel_destroy,
                                   qel_adapter_create,     qel_open,     qel_destroy,     vsu_iterate};

}  // namespace

const status_entry_points& library_entry_points() { return calls; }

}  // namespace zmt
