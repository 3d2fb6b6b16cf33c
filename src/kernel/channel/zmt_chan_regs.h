// Register map of a channel: every controller register the driver touches,
// by name. Window registers (CSR_*) are offsets in the channel's register
// window; the window itself sits at BAR offset ZMT_BAR_WINDOW, which is how
// command-ring entries address them. The command-ring engine blocks (blk0,
// blk1), the completion-engine block and the two DMA engines are separate
// blocks of the BAR with their own offsets (ZMT_BLK_*, ZMT_CPL_*, ZMT_DMA_*).
// Registers whose meaning the hardware does not document keep a name that
// says where the driver uses them; their values and write order stand.
#ifndef ZMT_CHAN_REGS_H
#define ZMT_CHAN_REGS_H

#include <zamtrel/zmt_csr_regs.h>
#include <zamtrel/zmt_types.h>

// ---- Controller register window ----

// NAND maker mode (written per manufacturer at identification, 0 after
// the ECC engine set-up).
constexpr u32 CSR_NAND_MAKER_MODE = 0x080;
constexpr u32 CSR_SEU_ACK = 0x088;             // 1 acknowledges an upset report

// NAND bus timing, in controller clock ticks.
constexpr u32 CSR_T_SEL = 0x08C;               // bits 0-3, 4-7 and 8-15
constexpr u32 CSR_T_READ_ARRAY = 0x090;        // tREAD
constexpr u32 CSR_T_PROG = 0x094;              // tPROG
constexpr u32 CSR_T_ERASE = 0x098;             // tERASE
constexpr u32 CSR_T_ARRAY4 = 0x09C;            // fourth array time
constexpr u32 CSR_T_STAT = 0x0A0;              // tSTAT
constexpr u32 CSR_CMD_TIMEOUT = 0x0A4;         // bank command time-out (first of three)
constexpr u32 CSR_CMD_TIMEOUT2 = 0x0A8;
constexpr u32 CSR_CMD_TIMEOUT3 = 0x0AC;
constexpr u32 CSR_T_CMD_LO = 0x0B0;
constexpr u32 CSR_T_CMD_HI = 0x0B4;
constexpr u32 CSR_T_READ_LO = 0x0B8;
constexpr u32 CSR_T_READ_HI = 0x0BC;
constexpr u32 CSR_T_WRITE_LO = 0x0C0;
constexpr u32 CSR_T_WRITE_HI = 0x0C4;
constexpr u32 CSR_T_ADDR_LO = 0x0C8;
constexpr u32 CSR_T_ADDR_HI = 0x0CC;
constexpr u32 CSR_T_CMD00 = 0x0F0;
constexpr u32 CSR_T_CE_FIRST = 0x0F4;
constexpr u32 CSR_T_CE_SECOND = 0x0F8;
constexpr u32 CSR_T_READ00 = 0x108;
constexpr u32 CSR_T_CCS = 0x10C;
constexpr u32 CSR_T_ADL = 0x114;
constexpr u32 CSR_T_DBSY = 0x118;
constexpr u32 CSR_T_MISC = 0x128;              // bits 0-7, 8-15 and 16-23
constexpr u32 CSR_BUS_HOLD = 0x19C;

constexpr u32 CSR_FW_DATA_PADS = 0x0D4;        // data pads per bank reported by the firmware
constexpr u32 CSR_BANKS = 0x0D8;               // high half: banks supported; low half: banks on the board
constexpr u32 CSR_NAND_MODE = 0x120;
constexpr u32 CSR_BANK_ENABLE = 0x124;

// Read side of the NAND sequencer (command-ring targets).
constexpr u32 CSR_READ_LEN0 = 0x180;           // read transfer length of plane 0 (bytes / lanes)
constexpr u32 CSR_READ_LEN1 = 0x184;           // the same for plane 1
constexpr u32 CSR_BANK_PARAM_FIRST = 0x18C;    // NAND parameter FIFO, first word of a pair
constexpr u32 CSR_BANK_CMD = 0x190;            // bank command register
constexpr u32 CSR_BANK_PARAM = 0x194;          // NAND parameter FIFO
constexpr u32 CSR_NAND_ID_DONE = 0x198;        // written 0 after NAND identification

// Packetizer and depacketizer.
constexpr u32 CSR_PKT_CMD = 0x300;
constexpr u32 CSR_PKT_HDR_LO = 0x308;
constexpr u32 CSR_PKT_HDR_HI = 0x30C;
constexpr u32 CSR_PKT_FILL0 = 0x320;           // 0x320 .. 0x32C: fill patterns
constexpr u32 CSR_PKT_FILL1 = 0x324;
constexpr u32 CSR_PKT_FILL2 = 0x328;
constexpr u32 CSR_PKT_FILL3 = 0x32C;
constexpr u32 CSR_DEPKT_CMD = 0x340;
constexpr u32 CSR_DEPKT_HDR_LO = 0x348;
constexpr u32 CSR_DEPKT_HDR_HI = 0x34C;
constexpr u32 CSR_PKT_CFG_LO = 0x358;          // one 64-bit word, low half first
constexpr u32 CSR_PKT_CFG_HI = 0x35C;

// ECC engine and whitening.
constexpr u32 CSR_ECC_POSITION = 0x400;        // corrected bit positions, 0xFFFFFFFF ends
constexpr u32 CSR_ECC_MODE = 0x41C;
constexpr u32 CSR_HW_ECC_ENABLE = 0x420;
constexpr u32 CSR_WHITEN_WR_CTRL = 0x424;
constexpr u32 CSR_WHITEN_WR_CMD = 0x428;       // command-ring target: whitening of a program
constexpr u32 CSR_WHITEN_RD_CTRL = 0x434;
constexpr u32 CSR_WHITEN_RD_CMD = 0x438;       // command-ring target: whitening of a read

// Interrupts and errors.
constexpr u32 CSR_INTR_STATUS = 0x038;
constexpr u32 CSR_CTRL_RESET = 0x084;          // controller reset and hold words
constexpr u32 CSR_LEGACY_INTR = 0x0FC;         // written 0 when the card runs on INTx
constexpr u32 CSR_RESET_STATE = 0xC88;         // bit 0: a reset did not finish
constexpr u32 CSR_FLUSH_TRIGGER = 0xC84;
constexpr u32 CSR_SM_VCCINT = 0x514;           // system monitor: core supply reading
constexpr u32 CSR_SM_VCCAUX = 0x518;           // system monitor: aux supply reading
constexpr u32 CSR_INTR_MASK = 0x500;
constexpr u32 CSR_PIPE_INTR_STATUS = 0x504;    // also the soft-ECC pulse register
constexpr u32 CSR_CMD_ERR_MASK = 0x508;
constexpr u32 CSR_POWERCUT_LEVEL = 0x550;
constexpr u32 CSR_POWER_STATUS = 0x73C;
constexpr u32 CSR_ERR0 = 0xC00;
constexpr u32 CSR_ERR1 = 0xC10;
constexpr u32 CSR_ERR2 = 0xC20;
constexpr u32 CSR_READ_PIPE_DEPTH = 0xC80;

// Program side of the NAND sequencer (command-ring targets).
constexpr u32 CSR_PROG_CMD = 0xD00;
constexpr u32 CSR_PROG_LEN0 = 0xD04;
constexpr u32 CSR_PROG_LEN1 = 0xD08;
constexpr u32 CSR_FLUSH_CMD = 0xD0C;
constexpr u32 CSR_PROG_PAD_MASK_A = 0xDB8;     // single plane, or plane 1 of two
constexpr u32 CSR_PROG_PAD_MASK_B = 0xDBC;     // plane 0 of two
constexpr u32 CSR_PROG_ADDR_BASE = 0xDC0;      // + 4 x (3 x plane + cycle)

constexpr u32 CSR_PAD_GROUP = 0x1038;
constexpr u32 CSR_ECC_CORR_MODE = 0x1100;
constexpr u32 CSR_ECC_CODE = 0x1104;
constexpr u32 CSR_ECC_STRENGTH = 0x1108;
constexpr u32 CSR_ECC_POLY = 0x110C;

// Identification of the firmware and the board.
constexpr u32 CSR_FEATURES = 0x1204;
constexpr u32 CSR_NAND_VARIANT = 0x1224;
constexpr u32 CSR_PAGE_BUFFER_BYTES = 0x122C;
constexpr u32 CSR_CTRL_CLOCK_HZ = 0x1230;      // 0: 200 MHz
constexpr u32 CSR_NAND_CLOCK_HZ = 0x1234;      // 0: 125 MHz
constexpr u32 CSR_IFACE_OPT = 0x1238;          // bit 0 read for interface kind 3

constexpr u32 CSR_CONTROLLER_COUNT = 0x1240;   // pipelines the firmware offers
constexpr u32 CSR_READ_PIPE_BASE = 0x1524;
constexpr u32 CSR_RATE_LIMIT = 0x1528;
constexpr u32 CSR_PAD_COUNT = 0x1538;
constexpr u32 CSR_MODULE_CONFIG = 0x153C;
constexpr u32 CSR_ECC_PREP = 0x1540;           // written 0 before the ECC engine set-up
constexpr u32 CSR_WR_PLANE_LEN = 0x1548;       // write plane descriptor: length word,
constexpr u32 CSR_WR_PLANE_DATA_MASK = 0x1580; //   data-pad mask,
constexpr u32 CSR_WR_PLANE_PARITY_MASK = 0x1584; // parity-pad mask
constexpr u32 CSR_RD_PLANE_LEN = 0x1558;       // read plane descriptor: length word,
constexpr u32 CSR_RD_PLANE_DATA_MASK = 0x1588; //   data-pad mask,
constexpr u32 CSR_RD_PLANE_START = 0x158C;     //   start word

// NAND clock manager and its reconfiguration port.
constexpr u32 CSR_CLOCK_SELECT = 0x1600;
constexpr u32 CSR_T_CAD = 0x1604;
constexpr u32 CSR_DRP_CMD = 0x1608;
constexpr u32 CSR_DRP_STATUS = 0x160C;         // bit 16 ready, bit 17 locked, low half data

constexpr u32 CSR_SCRATCH_FIRST = 0x1700;      // 0x1700 .. 0x1720: nine words written 0
constexpr u32 CSR_SCRATCH_LAST = 0x1720;

// Direct NAND bus.
constexpr u32 CSR_BANK_BUS_MODE = 0x1780;
constexpr u32 CSR_BANK_BUS_CTRL = 0x1784;
constexpr u32 CSR_BANK_BUS_DATA = 0x1788;      // + 4 x (pad / 4)

// Equalization.
constexpr u32 CSR_EQ_SETUP = 0x1800;
constexpr u32 CSR_EQ_WORD0 = 0x1804;
constexpr u32 CSR_EQ_WORD1 = 0x1808;
constexpr u32 CSR_EQ_BANK = 0x1820;             // closes one row of values: the bank number
constexpr u32 CSR_EQ_DATA = 0x1824;             // + 4 x g: the values of pads 4g .. 4g + 3, one byte each
constexpr u32 CSR_T_DELAY1 = 0x180C;
constexpr u32 CSR_T_FEAT = 0x1810;
constexpr u32 CSR_T_ADL_NS = 0x1814;
constexpr u32 CSR_T_WRITE01 = 0x1818;          // bits 0-7 twrite0, bits 8-15 twrite1
constexpr u32 CSR_EQ_COUNT = 0x181C;

// Bank address register of a bank (address cycle words).
constexpr u32 zmt_csr_bank_addr(u32 bank) { return 0x910 + 0x20 * bank + 0xC; }
// Program address cycle k = 3 x plane + cycle.
constexpr u32 zmt_csr_prog_addr(u32 k) { return CSR_PROG_ADDR_BASE + 4 * k; }

// BAR offsets outside the window.
constexpr u32 ZMT_BAR_WINDOW = 0x8000;
constexpr u32 ZMT_BAR_DOORBELL = 0x118;
// DMA engines: direction 0 (host to card) and 1 (card to host).
constexpr u32 ZMT_DMA_WRITE_ENGINE = 0x0000;
constexpr u32 ZMT_DMA_READ_ENGINE = 0x2000;
constexpr u32 ZMT_DMA_ENG_CTRL = 0x18;         // length | bit 31 last
constexpr u32 ZMT_DMA_ENG_ADDR_LO = 0x20;
constexpr u32 ZMT_DMA_ENG_ADDR_HI = 0x24;

// Command-ring engine blocks (blk0 holds two engines and the ring base).
constexpr u32 ZMT_BLK_ENGINE_CTRL = 0x004;     // blk0 engine 0, and blk1's engine
constexpr u32 ZMT_BLK_ENGINE1_CTRL = 0x104;    // blk0 engine 1
constexpr u32 ZMT_BLK_CMD_RING_LO = 0x120;
constexpr u32 ZMT_BLK_CMD_RING_HI = 0x124;
constexpr u32 ZMT_BLK_CMD_RING_BYTES = 0x128;

// Completion-engine block (the DMA block of the BAR).
constexpr u32 ZMT_CPL_ENABLE = 0x10;
constexpr u32 ZMT_CPL_DRAIN_START = 0x14;
constexpr u32 ZMT_CPL_RING_LO = 0x18;
constexpr u32 ZMT_CPL_RING_HI = 0x1C;
constexpr u32 ZMT_CPL_RING_SIZE = 0x20;
constexpr u32 ZMT_CPL_INTR_WAIT = 0x24;        // interrupt hold-off
constexpr u32 ZMT_CPL_ACK = 0x28;
constexpr u32 ZMT_CPL_IDLE_KICK = 0x64;

#endif
