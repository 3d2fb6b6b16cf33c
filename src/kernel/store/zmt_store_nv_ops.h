// The table through which the store reaches the board's NV data: every
// erase-block header the log opens an append LEB with, and every header a
// format writes, gets the device's usage history before it goes to the
// media.
//
// The board registers one module-global table at its start-up and takes it
// away at its shut-down; without it headers carry a zero history block.
#ifndef ZMT_STORE_NV_OPS_H
#define ZMT_STORE_NV_OPS_H

#include <zamtrel/zmt_types.h>

struct zamtrel_channel;

struct zmt_store_nv_ops {
    // Fills the history into the 16,584-byte header image at header; first:
    // the first header of a format (the record takes the new header
    // fields); final: a format's header. May run in the channel engine's
    // context: it takes a spin lock and neither sleeps nor allocates.
    void (*fill_header)(struct zamtrel_channel *ch, u8 *header, int first, int final);
};

void zmt_store_set_nv_ops(const struct zmt_store_nv_ops *ops);
// The registered hook on a header image; nothing without a table.
void zmt_store_nv_fill_header(struct zamtrel_channel *ch, u8 *header, int first, int final);

#endif
