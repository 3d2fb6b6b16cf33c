// Register access of a channel. Writes go directly to the window and are
// followed by a full fence; reads are direct in the flat layout and go
// through the page-select and page-data registers (under the driver-wide
// indirect-read lock) in the paged layout. Any context; never sleeps (a paged
// read spins 50 us).
#ifndef ZMT_CHAN_CSR_H
#define ZMT_CHAN_CSR_H

#include <zamtrel/zmt_types.h>

#include "channel/zmt_chan_regs.h"

struct zamtrel_channel;

// Controller register window (offsets relative to the window).
u32 zmt_csr_read(const struct zamtrel_channel *ch, u32 off);
void zmt_csr_write(const struct zamtrel_channel *ch, u32 off, u32 value);
// Other blocks of the BAR: command-ring engine (blk0), blk1, the DMA block.
void zmt_blk0_write(const struct zamtrel_channel *ch, u32 off, u32 value);
u32 zmt_blk0_read(const struct zamtrel_channel *ch, u32 off);
void zmt_blk1_write(const struct zamtrel_channel *ch, u32 off, u32 value);
u32 zmt_blk1_read(const struct zamtrel_channel *ch, u32 off);
void zmt_dma_write(const struct zamtrel_channel *ch, u32 off, u32 value);
u32 zmt_dma_read(const struct zamtrel_channel *ch, u32 off);

#endif
