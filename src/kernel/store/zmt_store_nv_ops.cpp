// The store's table of the board's NV data hooks.
#include "store/zmt_store_nv_ops.h"

namespace {

const zmt_store_nv_ops *g_nv = nullptr;

}  // namespace

void zmt_store_set_nv_ops(const zmt_store_nv_ops *ops) { __atomic_store_n(&g_nv, ops, __ATOMIC_RELEASE); }

void zmt_store_nv_fill_header(zamtrel_channel *ch, u8 *header, int first, int final) {
    const zmt_store_nv_ops *ops = __atomic_load_n(&g_nv, __ATOMIC_ACQUIRE);
    if (ops && ops->fill_header)
        ops->fill_header(ch, header, first, final);
}
