// The library calls the device walk makes: the device kind's exported
// creator by path and iterator, the adapter kind's creator and the VSU
// kind's iterator.
#include "inventory.h"
#include "qel/qel.h"

namespace zmt {
namespace {

const status_entry_points calls = {qel_vxm_create_by_name, qel_open,     qel_vxm_iterate, qel_destroy,
                                   qel_adapter_create,     qel_open,     qel_destroy,     qel_vsu_iterate};

}  // namespace

const status_entry_points& library_entry_points() { return calls; }

}  // namespace zmt
