// Register map of the card's controller, as the hardware implements it.
//
// BAR 0 is 128 KiB. Its blocks, by byte offset from the BAR start:
//   0x00000  host-to-card DMA engine and command-ring fetch of pipeline 0
//            (pipeline 1: 0x00200)
//   0x02000  card-to-host DMA engine of pipeline 0 (pipeline 1: 0x02100)
//   0x04000  PCIe DMA and completion engine of pipeline 0 (pipeline 1: 0x04100)
//   0x08000  register window of pipeline 0 (pipeline 1: 0x10000), 32 KiB
// The model runs one pipeline. With a controller count of 2 or more the
// pipeline 1 blocks are decoded as a pipeline that is not configured: every
// register reads 0 and writes are dropped. Otherwise they are not decoded.
//
// Offsets inside a block are named below. Every register is 32 bits wide and
// 32-bit aligned.
#ifndef CARD_REGS_H
#define CARD_REGS_H

#include <zamtrel/zmt_types.h>

namespace card {

constexpr u64 kBarSize = 0x20000;
constexpr u64 kBlk0Base = 0x0000;    // host-to-card DMA, command ring fetch
constexpr u64 kBlk1Base = 0x2000;    // card-to-host DMA
constexpr u64 kPcieBase = 0x4000;    // PCIe DMA / completion engine
constexpr u64 kWindowBase = 0x8000;  // register window
constexpr u64 kBlockSpan = 0x100;    // decoded bytes of blk0 / blk1 / PCIe block
constexpr u64 kBlk0Span = 0x200;
constexpr u64 kWindowSize = 0x8000;
// The pipeline 1 blocks (see above).
constexpr u64 kP1Blk0Base = 0x0200;
constexpr u64 kP1Blk1Base = 0x2100;
constexpr u64 kP1PcieBase = 0x4100;
constexpr u64 kP1WindowBase = 0x10000;

// The value that an unimplemented register, and every direct window read in
// the paged layout, answers.
constexpr u32 kUnimplemented = 0xCAFECAFE;

namespace blk0 {
constexpr u32 kWriteEngineCtl = 0x004;  // host-to-card data engine control
constexpr u32 kWriteDescCtl = 0x018;    // descriptor: length | bit 31 last
constexpr u32 kWriteDescLo = 0x020;     // descriptor: bus address low
constexpr u32 kWriteDescHi = 0x024;     // descriptor: bus address high (queues it)
constexpr u32 kFetchEngineCtl = 0x104;  // command-ring fetch engine control
constexpr u32 kDoorbell = 0x118;        // bytes of new command-ring entries
constexpr u32 kCmdRingLo = 0x120;       // command ring bus address low
constexpr u32 kCmdRingHi = 0x124;       // command ring bus address high
constexpr u32 kCmdRingBytes = 0x128;    // command ring length in bytes
}  // namespace blk0

namespace blk1 {
constexpr u32 kReadEngineCtl = 0x004;
constexpr u32 kReadDescCtl = 0x018;
constexpr u32 kReadDescLo = 0x020;
constexpr u32 kReadDescHi = 0x024;
}  // namespace blk1

// Engine control words (blk0 +0x004, +0x104, blk1 +0x004).
constexpr u32 kEngineRun = 1u << 0;                  // engine runs while set
constexpr u32 kEngineBusyBits = 0x600u | 0x800000u;  // read 0 (idle) unless a fault holds them

namespace pcie {
constexpr u32 kControl = 0x00;     // 3 = run, 2 = stop
constexpr u32 kRxBuffer = 0x04;
constexpr u32 kReset = 0x08;       // bit 31 holds the engine in reset
constexpr u32 kCplEnable = 0x10;   // 1 = the completion engine writes the ring
constexpr u32 kCplIrqClear = 0x14; // 1 = deassert the interrupt line; 0 = recorded
constexpr u32 kCplRingLo = 0x18;   // completion ring bus address low
constexpr u32 kCplRingHi = 0x1C;   // completion ring bus address high
constexpr u32 kCplRingBytes = 0x20;
constexpr u32 kIrqHoldoff = 0x24;  // interrupt hold-off, recorded
constexpr u32 kCplAck = 0x28;      // words consumed | bit 31 leave interrupts off
constexpr u32 kKick = 0x64;        // recorded
}  // namespace pcie

constexpr u32 kCplAckKeepOff = 0x80000000u;

// Register window offsets.
namespace win {
constexpr u32 kIntrStatus = 0x038;     // interrupt status
constexpr u32 kPageData = 0x03C;       // paged layout: the register named by kPageSelect
constexpr u32 kCfg080 = 0x080;
constexpr u32 kResetCtl = 0x084;       // all ones resets the controller's queues
constexpr u32 kSeuAck = 0x088;
constexpr u32 kTsel = 0x08C;
constexpr u32 kTRead = 0x090;          // array times 0x090 .. 0x0AC
constexpr u32 kTProg = 0x094;
constexpr u32 kTErase = 0x098;
constexpr u32 kTArray4 = 0x09C;
constexpr u32 kTStat = 0x0A0;
constexpr u32 kCmdTimeout = 0x0A4;
constexpr u32 kCmdTimeout2 = 0x0A8;
constexpr u32 kCmdTimeout3 = 0x0AC;
constexpr u32 kTCmdLo = 0x0B0;         // interface timing 0x0B0 .. 0x0CC
constexpr u32 kTCmdHi = 0x0B4;
constexpr u32 kTReadLo = 0x0B8;
constexpr u32 kTReadHi = 0x0BC;
constexpr u32 kTWriteLo = 0x0C0;
constexpr u32 kTWriteHi = 0x0C4;
constexpr u32 kTAddrLo = 0x0C8;
constexpr u32 kTAddrHi = 0x0CC;
constexpr u32 kFwBuild = 0x0D0;        // firmware build number
constexpr u32 kFwDataPads = 0x0D4;     // data pads per bank
constexpr u32 kFwBanks = 0x0D8;        // high half firmware banks, low half board banks
constexpr u32 kTCmd00 = 0x0F0;
constexpr u32 kTCeFirst = 0x0F4;
constexpr u32 kTCeSecond = 0x0F8;
constexpr u32 kLegacyIrq = 0x0FC;
constexpr u32 kTRead00 = 0x108;
constexpr u32 kTCcs = 0x10C;
constexpr u32 kTAdl = 0x114;
constexpr u32 kTDbsy = 0x118;
constexpr u32 kNandMode = 0x120;
constexpr u32 kBankEnable = 0x124;
constexpr u32 kTMisc = 0x128;
constexpr u32 kReadLen0 = 0x180;
constexpr u32 kReadLen1 = 0x184;
constexpr u32 kParamPair = 0x18C;      // NAND parameter FIFO, first word of a pair
constexpr u32 kBankCmd = 0x190;        // bank command register (read side)
constexpr u32 kParam = 0x194;          // NAND parameter FIFO
constexpr u32 kCfg198 = 0x198;
constexpr u32 kBusHold = 0x19C;
constexpr u32 kPktCmd = 0x300;
constexpr u32 kPktHdrLo = 0x308;
constexpr u32 kPktHdrHi = 0x30C;
constexpr u32 kCfg320 = 0x320;         // 0x320 .. 0x32C
constexpr u32 kDepktCmd = 0x340;
constexpr u32 kDepktHdrLo = 0x348;
constexpr u32 kDepktHdrHi = 0x34C;
constexpr u32 kCfg358 = 0x358;
constexpr u32 kCfg35C = 0x35C;
constexpr u32 kEccPosition = 0x400;
constexpr u32 kEccMode = 0x41C;
constexpr u32 kHwEccEnable = 0x420;
constexpr u32 kWhitenWriteCtl = 0x424;
constexpr u32 kWhitenWriteCmd = 0x428;
constexpr u32 kWhitenReadCtl = 0x434;
constexpr u32 kWhitenReadCmd = 0x438;
constexpr u32 kIntrMask = 0x500;
constexpr u32 kPipeIntrStatus = 0x504; // bit 0 completions pending, bit 1 interrupt asserted
constexpr u32 kCmdErrMask = 0x508;
constexpr u32 kPowercutLevel = 0x550;
constexpr u32 kPowerStatus = 0x73C;
constexpr u32 kBankAddrBase = 0x910;   // + 0x20 x bank + 0xC: bank address register
constexpr u32 kBankAddrStride = 0x20;
constexpr u32 kBankAddrOffset = 0xC;
constexpr u32 kErr0 = 0xC00;           // bit 0 also the power alarm enable
constexpr u32 kPowerAlarmRearm = 0xC04;
constexpr u32 kErr1 = 0xC10;           // also the power-cut flush enable
constexpr u32 kLockCtl = 0xC14;
constexpr u32 kCfgC20 = 0xC20;
constexpr u32 kReadPipeDepth = 0xC80;
constexpr u32 kFlushTrigger = 0xC84;
constexpr u32 kResetState = 0xC88;     // bit 0 incomplete reset
constexpr u32 kProgCmd = 0xD00;
constexpr u32 kProgLen0 = 0xD04;
constexpr u32 kProgLen1 = 0xD08;
constexpr u32 kFlushCmd = 0xD0C;
constexpr u32 kProgMask1 = 0xDB8;
constexpr u32 kProgMask0 = 0xDBC;
constexpr u32 kProgAddr = 0xDC0;       // + 4 x (3 x plane + cycle)
constexpr u32 kI2cEngineCmd = 0x1000;   // bit 31 read, 23-16 address, 15-8 register, 7-0 data
constexpr u32 kI2cEngineStatus = 0x1004; // bit 31 busy, 7-0 byte read
constexpr u32 kEepromWp = 0x100C;       // write: 1 protects; read: bit 31 protected
constexpr u32 kI2cLines = 0x1010;       // bit 0 own, 1 SCL out, 2 SDA out, 3 SCL in, 4 SDA in
constexpr u32 kPadGroup = 0x1038;
constexpr u32 kEccCorrMode = 0x1100;
constexpr u32 kEccBits = 0x1104;       // high codeword bits, low data bits
constexpr u32 kEccStrength = 0x1108;   // high hardware correction, low correctable
constexpr u32 kEccPoly = 0x110C;
constexpr u32 kBoardId = 0x1200;
constexpr u32 kFeatures = 0x1204;
constexpr u32 kFwVersion = 0x1208;     // bits 20-29 major, 10-19 minor, 0-9 micro
constexpr u32 kFwBuildExt = 0x120C;    // non-zero: the pipeline is configured
constexpr u32 kFwRev1224 = 0x1224;
constexpr u32 kClock122C = 0x122C;
constexpr u32 kCtrlClockHz = 0x1230;
constexpr u32 kNandClockHz = 0x1234;
constexpr u32 kIfaceOpt = 0x1238;
constexpr u32 kControllerCount = 0x1240;
constexpr u32 kOptromBase = 0x1248;   // the option ROM's byte offset in the NOR flash
constexpr u32 kToolBusy = 0x1264;
constexpr u32 kReadPipeBase = 0x1524;
constexpr u32 kRateLimit = 0x1528;
constexpr u32 kPadCount = 0x1538;
constexpr u32 kModuleConfig = 0x153C;
constexpr u32 kCfg1540 = 0x1540;
constexpr u32 kWritePlaneDesc = 0x1548;
constexpr u32 kReadPlaneDesc = 0x1558;
constexpr u32 kWritePlaneMask = 0x1580;
constexpr u32 kWritePlaneParity = 0x1584;
constexpr u32 kReadPlaneMask = 0x1588;
constexpr u32 kReadPlaneStart = 0x158C;
constexpr u32 kClockSelect = 0x1600;
constexpr u32 kTCad = 0x1604;
constexpr u32 kDrpCmd = 0x1608;        // clock manager reconfiguration port command
constexpr u32 kDrpStatus = 0x160C;     // bit 16 ready, bit 17 locked, bits 0-15 data
constexpr u32 kCfg1700 = 0x1700;       // 0x1700 .. 0x1720
constexpr u32 kBusMode = 0x1780;       // direct NAND bus: 1 = on
constexpr u32 kBusCtrl = 0x1784;       // direct NAND bus control word
constexpr u32 kBusData = 0x1788;       // + 4 x (pad / 4): byte pad % 4 = last byte read
constexpr u32 kEqSetup = 0x1800;       // 0x1800 .. 0x181C (0x180C .. 0x1818 hold ns timings)
constexpr u32 kEqBank = 0x1820;
constexpr u32 kEqData = 0x1824;        // + 4 x pad group
constexpr u32 kPageSelect = 0xFFC;
// System monitor of the controller (readings in the low 16 bits).
constexpr u32 kSmDieTemp = 0x510;      // T x 503.975 / 65536 - 273.15 degrees C
constexpr u32 kSmVccInt = 0x514;       // (V >> 6) x 3000 / 1024 mV
constexpr u32 kSmVccAux = 0x518;
constexpr u32 kSmTempAlarm = 0x51C;    // recorded
constexpr u32 kSmCapWinHigh = 0x548;   // recorded
constexpr u32 kSmCapWinLow = 0x54C;    // recorded
constexpr u32 kSmVccIntMinMax = 0x55C; // low half minimum, high half maximum seen
constexpr u32 kSmVccAuxMinMax = 0x560;
// NOR flash port: word address, data of the last read, control (5 reads
// the word at the address into the data register, 1 releases the port).
constexpr u32 kNorAddr = 0x1400;
constexpr u32 kNorData = 0x1404;
constexpr u32 kNorCtl = 0x1408;
// Version words of firmware loaded but not running (0 when none).
constexpr u32 kFwPending0 = 0x1258;    // 0x1258 .. 0x1260
constexpr u32 kFwPending3 = 0x1268;
}  // namespace win

// NOR flash port control values and the firmware record kept in the NOR.
constexpr u32 kNorCtlRead = 5;
constexpr u32 kNorCtlIdle = 1;
constexpr u32 kNorBytes = 0x2000000;   // 32 MiB
constexpr u32 kNorFwRecordOffset = 0x1DC0000;
constexpr u32 kNorFwRecordBytes = 168;
constexpr u32 kNorFwRecordMagic = 0xCAFED00Du;

// Reset state register (win::kResetState) bit and the flush trigger value
// that completes an interrupted reset.
constexpr u32 kResetIncomplete = 1u << 0;

// CSR_POWER_STATUS bits.
constexpr u32 kPowerGood = 1u << 3;
constexpr u32 kPowerGood2 = 1u << 16;
constexpr u32 kPowerAlarm = 1u << 14;
constexpr u32 kClockLocked = 1u << 31;

// Clock manager port (win::kDrpCmd / win::kDrpStatus) bits.
constexpr u32 kDrpTake = 0x800000u;
constexpr u32 kDrpEnable = 0x1000000u;
constexpr u32 kDrpWrite = 0x2000000u;
constexpr u32 kDrpReady = 1u << 16;
constexpr u32 kDrpLocked = 1u << 17;

// Direct NAND bus control word (win::kBusCtrl).
constexpr u32 kBusWriteStrobe = 1u << 0;
constexpr u32 kBusReadStrobe = 1u << 1;
constexpr u32 kBusAle = 1u << 4;
constexpr u32 kBusCle = 1u << 5;
constexpr u32 kBusDrive = 1u << 8;

// Interrupt mask bits (win::kIntrMask, 1 = masked) that gate report kinds.
constexpr u32 kMaskEccCheckBytes = 1u << 1;
constexpr u32 kMaskClockLoss = 0x2000000u;
constexpr u32 kMaskSysmonAlert = 0x1000000u;
constexpr u32 kMaskPowerAlarm = 0x4000000u;
constexpr u32 kMaskSeu = 0x8000000u;

// Bank command word: bits 28-31 bank, bits 0-3 operation, bit 4 report.
enum class NandOp : u32 {
    read = 0, program = 1, reset = 2, erase = 3, read2p = 5, program2p = 6, erase2p = 7,
    randread = 8, randread2p = 9, contread = 10, noop = 11, burnaddress = 12, equalize = 13,
    cacheprogram = 14,
};
constexpr u32 kBankCmdReport = 1u << 4;

// Completion ring words.
constexpr u32 kCplEmpty = 0xFFAA55FFu;
constexpr u32 kCplTrailer = 0x00C0FFEEu;
constexpr u32 kCplBankCount = 0x20;    // + bank: bits 8-31 the bank's command count
constexpr u32 kCplCmdFailure = 0x10;   // + bank: record {failure word; status bytes}
constexpr u32 kCplDmaReadCount = 0x5B;
constexpr u32 kCplPktCount = 0x2D;
constexpr u32 kCplClockLoss = 0x5F;
constexpr u32 kCplBadHostTransfer = 0x60;  // a DMA the host refused or poisoned
constexpr u32 kCplPowerAlarm = 0x62;
constexpr u32 kCplSysmonAlert = 0x5E;
constexpr u32 kCplSeu = 0x64;           // bit 9 fatal, bit 10 multi-bit; else single-bit
constexpr u32 kSeuFatal = 1u << 9;
constexpr u32 kSeuMultiBit = 1u << 10;
constexpr u32 kCplPageBufferUpset = 0x63;  // bits 20-31: where (0: a page-buffer parity error)
constexpr u32 kPageBufferUpsetWhere = 1u << 20;

// NAND status bytes.
constexpr u8 kNandStatusReady = 0xE0;    // ready, array ready, not write protected
constexpr u8 kNandStatusProtected = 0x60;
constexpr u8 kNandStatusFail = 0x41;     // ready, failed
constexpr u8 kNandStatusOpFail = 0xE1;   // ready, not protected, the operation failed
constexpr u8 kNandSilent = 0xFF;         // what a pad that does not answer drives

}  // namespace card

#endif
