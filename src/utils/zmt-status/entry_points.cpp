// The library calls the device walk makes: the device kind's exported
// creator by path and iterator. The library has no adapter or VSU kind yet:
// an adapter cannot be made (code 18, so every device sits in an
// unidentified adapter record) and no device has VSUs.
#include "inventory.h"
#include "qel/qel.h"

namespace zmt {
namespace {

qel_result adapter_create(qel_handle, qel_handle* out, error_record* err)
{
    *out = nullptr;
    return qel_set_error(QEL_ERR_NOT_IMPLEMENTED, err);
}

bool vsu_iterate(qel_handle, qel_handle* cursor, bool, error_record*)
{
    *cursor = nullptr;
    return false;
}

const status_entry_points calls = {qel_vxm_create_by_name, qel_open,     qel_vxm_iterate, qel_destroy,
                                   adapter_create,         qel_open,     qel_destroy,     vsu_iterate};

}  // namespace

const status_entry_points& library_entry_points() { return calls; }

}  // namespace zmt
