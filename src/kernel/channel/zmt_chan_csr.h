// Register access of a channel. Writes go directly to the window and are
// followed by a full fence; reads are direct in the flat layout and go
// through the page-select and page-data registers (under the driver-wide
// indirect-read lock) in the paged layout. Any context; never sleeps (a paged
// read spins 50 us).
#ifndef ZMT_CHAN_CSR_H
#define ZMT_CHAN_CSR_H

#include <zamtrel/zmt_types.h>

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

// Register window offsets used by more than one file.
enum {
    CSR_INTR_STATUS = 0x038,
    CSR_SEU_ACK = 0x088,
    CSR_FW_DATA_PADS = 0x0D4,
    CSR_BANKS = 0x0D8,
    CSR_CMD_TIMEOUT = 0x0A4,
    CSR_NAND_MODE = 0x120,
    CSR_BANK_ENABLE = 0x124,
    CSR_BANK_CMD = 0x190,
    CSR_BANK_PARAM = 0x194,
    CSR_BANK_PARAM_FIRST = 0x18c,
    CSR_PKT_CMD = 0x300,
    CSR_DEPKT_CMD = 0x340,
    CSR_ECC_MODE = 0x41C,
    CSR_HW_ECC_ENABLE = 0x420,
    CSR_INTR_MASK = 0x500,
    CSR_PIPE_INTR_STATUS = 0x504,
    CSR_CMD_ERR_MASK = 0x508,
    CSR_POWERCUT_LEVEL = 0x550,
    CSR_POWER_STATUS = 0x73C,
    CSR_ERR0 = 0xC00,
    CSR_ERR1 = 0xC10,
    CSR_PAD_GROUP = 0x1038,
    CSR_ECC_CORR_MODE = 0x1100,
    CSR_ECC_CODE = 0x1104,
    CSR_ECC_STRENGTH = 0x1108,
    CSR_ECC_POLY = 0x110C,
    CSR_BOARD_ID = 0x1200,
    CSR_FEATURES = 0x1204,
    CSR_PAD_COUNT = 0x1538,
    CSR_MODULE_CONFIG = 0x153C,
    CSR_BANK_BUS_MODE = 0x1780,
    CSR_BANK_BUS_CTRL = 0x1784,
    CSR_BANK_BUS_DATA = 0x1788,
    // BAR offsets (command-ring targets outside the window)
    ZMT_BAR_WINDOW = 0x8000,
    ZMT_BAR_DOORBELL = 0x118,
};

#endif
