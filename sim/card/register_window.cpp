// The controller's register window: the register table, the flat and paged
// layouts, and the side effects of reads and writes.
//
// In the flat layout every register reads directly. In the paged layout a
// direct read of any window register answers kUnimplemented; the page-data
// register answers the register whose offset was last written to the
// page-select register. Writes are direct in both layouts.
#include "model.h"

namespace card::detail {
namespace {

// win_init gives each word of the window one of these kinds, and win_read and win_write consult it
// before anything else. They test for kUnknown and kReadOnly; kRecord and kSpecial pass the same
// checks, and the switch on the offset then picks the side effect.
enum Kind : u8 {
    kUnknown = 0,
    kRecord,    // read/write storage, no side effect
    kReadOnly,  // answers its image (set at reset) or a computed value
    kSpecial,   // side effects on write (and maybe read)
};

// One run of consecutive registers: `off` is a byte offset, `words` counts 32-bit registers. The
// row {win::kFwBuild, 3, kReadOnly} thus covers 0x0D0, 0x0D4 and 0x0D8.
struct RegRow {
    u32 off;
    u32 words;
    Kind kind;
};

// Every register the controller decodes.
constexpr RegRow kRegs[] = {
    {win::kIntrStatus, 1, kReadOnly},
    {win::kPageData, 1, kSpecial},
    {win::kCfg080, 1, kRecord},
    {win::kResetCtl, 1, kSpecial},
    {win::kSeuAck, 1, kRecord},
    {win::kTsel, 1, kRecord},
    {win::kTRead, 8, kRecord},      // 0x090 .. 0x0AC array times and time-outs
    {win::kTCmdLo, 8, kRecord},     // 0x0B0 .. 0x0CC interface timing
    {win::kFwBuild, 3, kReadOnly},  // 0x0D0 .. 0x0D8
    {win::kTCmd00, 4, kRecord},     // 0x0F0 .. 0x0FC
    {win::kTRead00, 2, kRecord},    // 0x108, 0x10C
    {win::kTAdl, 2, kRecord},       // 0x114, 0x118
    {win::kNandMode, 3, kRecord},   // 0x120 .. 0x128
    {win::kReadLen0, 2, kRecord},
    {win::kParamPair, 1, kSpecial},
    {win::kBankCmd, 1, kSpecial},
    {win::kParam, 1, kSpecial},
    {win::kCfg198, 2, kRecord},     // 0x198, 0x19C
    {win::kPktCmd, 1, kRecord},
    {win::kPktHdrLo, 2, kRecord},
    {win::kCfg320, 4, kRecord},
    {win::kDepktCmd, 1, kRecord},
    {win::kDepktHdrLo, 2, kRecord},
    {win::kCfg358, 2, kRecord},
    {win::kEccPosition, 1, kRecord},
    {win::kEccMode, 4, kRecord},    // 0x41C .. 0x428
    {win::kWhitenReadCtl, 2, kRecord},
    {win::kIntrMask, 1, kRecord},
    {win::kPipeIntrStatus, 1, kSpecial},
    {win::kCmdErrMask, 1, kRecord},
    {win::kPowercutLevel, 1, kRecord},
    {win::kPowerStatus, 1, kReadOnly},
    {win::kErr0, 1, kSpecial},
    {win::kPowerAlarmRearm, 1, kSpecial},
    {win::kErr1, 1, kRecord},
    {win::kLockCtl, 1, kRecord},
    {win::kCfgC20, 1, kRecord},
    {win::kReadPipeDepth, 1, kRecord},
    {win::kFlushTrigger, 1, kRecord},
    {win::kResetState, 1, kReadOnly},
    {win::kProgCmd, 4, kRecord},    // 0xD00 .. 0xD0C
    {win::kProgMask1, 2, kRecord},
    {win::kProgAddr, 6, kRecord},
    {win::kI2cEngineCmd, 1, kSpecial},   // board_bus.cpp
    {win::kI2cEngineStatus, 1, kReadOnly},
    {win::kEepromWp, 1, kSpecial},
    {win::kI2cLines, 1, kSpecial},
    {win::kPadGroup, 1, kRecord},
    {win::kEccCorrMode, 4, kReadOnly},
    {win::kBoardId, 4, kReadOnly},  // 0x1200 .. 0x120C
    {win::kFwRev1224, 1, kReadOnly},
    {win::kClock122C, 4, kReadOnly},  // 0x122C .. 0x1238
    {win::kControllerCount, 1, kReadOnly},
    {win::kOptromBase, 1, kReadOnly},
    {win::kToolBusy, 1, kRecord},
    {win::kReadPipeBase, 1, kReadOnly},
    {win::kRateLimit, 1, kRecord},
    {win::kPadCount, 3, kRecord},   // 0x1538 .. 0x1540
    {win::kWritePlaneDesc, 1, kRecord},
    {win::kReadPlaneDesc, 1, kRecord},
    {win::kWritePlaneMask, 4, kRecord},
    {win::kClockSelect, 2, kRecord},
    {win::kDrpCmd, 1, kSpecial},
    {win::kDrpStatus, 1, kReadOnly},
    {win::kCfg1700, 9, kRecord},
    {win::kBusMode, 1, kRecord},
    {win::kBusCtrl, 1, kSpecial},
    {win::kBusData, kMaxPads / 4, kReadOnly},
    {win::kEqSetup, 8, kRecord},
    {win::kEqBank, 1, kRecord},
    {win::kEqData, kMaxPads / 4, kRecord},
    {win::kPageSelect, 1, kRecord},
    {win::kSmDieTemp, 3, kReadOnly},     // 0x510 .. 0x518 (sysmon.cpp)
    {win::kSmTempAlarm, 1, kRecord},
    {win::kSmCapWinHigh, 2, kRecord},    // 0x548, 0x54C
    {win::kSmVccIntMinMax, 2, kReadOnly},
    {win::kNorAddr, 1, kSpecial},        // nor_flash.cpp
    {win::kNorData, 1, kSpecial},
    {win::kNorCtl, 1, kSpecial},
    {win::kFwPending0, 3, kReadOnly},    // 0x1258 .. 0x1260
    {win::kFwPending3, 1, kReadOnly},
};

// The bank address registers repeat at a fixed stride, one per bank, so they are matched by
// arithmetic and not by rows of kRegs. `*bank` is written only when the answer is true.
bool is_bank_addr(u32 off, unsigned *bank)
{
    // This range test must come first: `rel` is unsigned, so an offset below the base would wrap
    // to a huge value.
    if (off < win::kBankAddrBase || off >= win::kBankAddrBase + kMaxBanks * win::kBankAddrStride)
        return false;
    u32 rel = off - win::kBankAddrBase;
    // Each stride holds one address register, at kBankAddrOffset. A `rel` of 2 * stride +
    // kBankAddrOffset gives bank 2, while other offsets inside the stride are not bank addresses.
    if (rel % win::kBankAddrStride != win::kBankAddrOffset) return false;
    *bank = rel / win::kBankAddrStride;
    return true;
}

}  // namespace

void Model::win_init()
{
    // Both tables hold one entry per 32-bit register and are indexed by byte offset / 4. Registers
    // without a value below read as zero until they are written.
    win.assign(kWindowSize / 4, 0);
    // Everything starts as kUnknown, so a register missing from kRegs is refused on read and
    // write. A new register needs a row there before its case in win_read or win_write can be
    // reached.
    win_kind.assign(kWindowSize / 4, kUnknown);
    for (const RegRow &r : kRegs)
        for (u32 i = 0; i < r.words; ++i) win_kind[r.off / 4 + i] = r.kind;
    // All kMaxBanks address registers are decoded, whatever number of banks the settings give.
    for (unsigned b = 0; b < kMaxBanks; ++b)
        win_kind[(win::kBankAddrBase + b * win::kBankAddrStride + win::kBankAddrOffset) / 4] = kSpecial;

    // Stores straight into the image, past win_write, which would refuse the read-only registers
    // and run side effects. Several registers pack two settings: fw_banks 4 and banks 2 give
    // 0x00040002. In kFeatures the pad count starts at bit 4, so 8 pads give 0x80, with the flags
    // at bits 21 and 22 and whitening_gen from bit 30.
    auto set = [&](u32 off, u32 v) { win[off / 4] = v; };
    set(win::kFwBuild, s.fw_build);
    set(win::kFwDataPads, s.data_pads);
    set(win::kFwBanks, (s.fw_banks << 16) | s.banks);
    set(win::kEccCorrMode, s.ecc_corr_mode);
    set(win::kEccBits, (s.ecc_codeword_bits << 16) | s.ecc_data_bits);
    set(win::kEccStrength, (s.ecc_hw_correction << 16) | s.ecc_correctable);
    set(win::kEccPoly, s.ecc_poly);
    set(win::kBoardId, s.board_id);
    set(win::kOptromBase, s.optrom_base);
    set(win::kFeatures, (s.total_pads() << 4) | (s.dyn_eq ? 1u << 21 : 0) |
                            (s.rate_limit ? 1u << 22 : 0) | (s.whitening_gen << 30));
    set(win::kFwVersion, s.fw_version);
    set(win::kFwBuildExt, s.fw_build_ext);
    set(win::kFwRev1224, s.fw_rev_1224);
    set(win::kClock122C, s.reg_122c);
    set(win::kCtrlClockHz, s.ctrl_clock_hz);
    set(win::kNandClockHz, s.nand_clock_hz);
    set(win::kIfaceOpt, s.iface_opt);
    set(win::kControllerCount, s.controller_count);
    set(win::kReadPipeBase, s.read_pipe_base);
    set(win::kPowercutLevel, s.powercut_level);
    set(win::kPadGroup, 0xFFFFFFFFu);
    set(win::kPadCount, s.total_pads());
    // The FPGA's power-on temperature alarm: 85 degrees C (code 0xB5C0), which
    // the driver leaves alone unless its controller limit differs.
    set(win::kSmTempAlarm, 0xC7B4u << 16 | 0xB5C0u);
    set(win::kIntrMask, 0xFFFFFFFFu);
    set(win::kCmdErrMask, 0xFFFFFFFFu);
}

// Drops the work in flight and returns the command, completion and bus state to its start. It
// assigns nothing in `win` itself, so the identity values set by win_init need not be loaded again
// here.
void Model::controller_reset()
{
    // The loop only reports. It runs ahead of the reset calls so that the logged sizes are those
    // from before the reset.
    for (unsigned b = 0; b < kMaxBanks; ++b) {
        BankState &bk = banks[b];
        if (!bk.queue.empty()) log("controller reset drops %zu commands of bank %u", bk.queue.size(), b);
    }
    bank_counters_reset();
    pending_pwords.clear();
    pending_rpd.clear();
    wbuf_reset();
    streams_reset();
    dma_reset();
    cmd.consumer = 0;
    cmd.pending_bytes = 0;
    cpl.producer = 0;
    cpl.produced = cpl.acked = 0;
    cpl.fifo.clear();
    cpl.armed = false;
    // The interrupt line is lowered while `asserted` still tells that it is up; clearing the flag
    // first would skip the call and leave the line raised.
    if (cpl.asserted) irq_set(false);
    cpl.asserted = false;
    bus = BusState{};
}

// `direct` is true for an access from outside and false for the inner read that serves the
// page-data register. Registers with live state are computed in the switch; the rest come from the
// image.
u32 Model::win_read(u32 off, bool direct)
{
    if (off >= kWindowSize || off % 4) {
        bad("window read at 0x%x", off);
        return kUnimplemented;
    }
    // Comes before the kind lookup, so in the paged layout a direct read of an undecoded register
    // gets the same answer without a report through bad().
    if (direct && s.paged_layout && off != win::kPageData) return kUnimplemented;
    u8 kind = win_kind[off / 4];
    if (kind == kUnknown) {
        bad("read of unimplemented register 0x%x", off);
        return kUnimplemented;
    }
    switch (off) {
    case win::kPageData:
        // Ends the recursion when the page-select register holds the offset of the page-data
        // register itself.
        if (!direct) return kUnimplemented;
        // `page_select` holds whatever was last written, unchecked. The inner call applies the
        // range, alignment and kind tests to it.
        return win_read(page_select, false);
    case win::kIntrStatus: return intr_status();
    case win::kPipeIntrStatus: return pipe_intr_status();
    case win::kPowerStatus:
        // Built afresh on each read, so a change in the faults, the clock or the alarm shows at
        // once.
        return (faults.pg_missing ? 0 : kPowerGood) | (faults.pg2_missing ? 0 : kPowerGood2) |
               (clock_locked() ? kClockLocked : 0) | (power_alarm ? kPowerAlarm : 0);
    case win::kDrpStatus: return drp_status();
    case win::kResetState: return reset_state_read();
    case win::kSmDieTemp:
    case win::kSmVccInt:
    case win::kSmVccAux:
    case win::kSmVccIntMinMax:
    case win::kSmVccAuxMinMax: return sysmon_read(off);
    // Answers the NOR port's own data and not the word win_write left in the image.
    case win::kNorData: return nor.data;
    case win::kI2cLines: return i2c_lines_read();
    case win::kI2cEngineStatus: return i2c_engine_status;
    // Write protection is set through bit 0 but reported in bit 31: after a write of 1 this
    // register reads 0x80000000.
    case win::kEepromWp: return eeprom_wp ? 0x80000000u : 0;
    default: break;
    }
    // One byte per pad, four pads to a register, lowest pad in the low byte. The register at
    // kBusData + 4 holds pads 4 to 7, so bytes 11 22 33 44 there read as 0x44332211.
    if (off >= win::kBusData && off < win::kBusData + kMaxPads) {
        u32 i = off - win::kBusData;
        return bus.data[i] | bus.data[i + 1] << 8 | bus.data[i + 2] << 16 | u32(bus.data[i + 3]) << 24;
    }
    return win[off / 4];
}

// Refused writes change nothing in the image. `from_ring` affects only the text of one report.
void Model::win_write(u32 off, u32 v, bool from_ring)
{
    if (off >= kWindowSize || off % 4) {
        bad("window write of 0x%x at 0x%x", v, off);
        return;
    }
    u8 kind = win_kind[off / 4];
    if (kind == kUnknown) {
        bad("write of 0x%x to unimplemented register 0x%x%s", v, off, from_ring ? " (ring)" : "");
        return;
    }
    if (kind == kReadOnly) {
        bad("write of 0x%x to read-only register 0x%x", v, off);
        return;
    }
    unsigned bank = 0;
    // Tested ahead of the switch because these offsets are computed per bank and have no case
    // label. Each write counts as an address cycle, even when the value repeats.
    if (is_bank_addr(off, &bank)) {
        win[off / 4] = v;
        addr_cycle(bank, v);
        return;
    }
    switch (off) {
    case win::kPageData:
        bad("write of 0x%x to the page-data register", v);
        return;
    case win::kResetCtl:
        win[off / 4] = v;
        // Only a word of all ones resets the controller; other values are just stored.
        if (v == 0xFFFFFFFFu) controller_reset();
        return;
    case win::kParamPair:
    case win::kParam:
        win[off / 4] = v;
        // Both registers feed the same handler, and the flag tells it which of the two was
        // written.
        param_word_v(v, off == win::kParamPair);
        return;
    case win::kBankCmd:
        win[off / 4] = v;
        bank_cmd_word(v);
        return;
    case win::kPipeIntrStatus:
        // Nothing is stored, since reads of this register come from pipe_intr_status().
        return;  // a write only pulses the interrupt logic
    case win::kSeuAck:
        win[off / 4] = v;
        if (v & 1) ++counters.seu_acks;
        return;
    case win::kEccPosition:
        win[off / 4] = v;
        ecc_position_write(v);
        return;
    case win::kWhitenWriteCmd:
        win[off / 4] = v;
        // Each write appends an entry, so two equal writes queue two, in the order written. The
        // read side below does the same with its own list.
        eccs.write_whiten.push_back(v);
        return;
    case win::kWhitenReadCmd:
        win[off / 4] = v;
        eccs.read_whiten.push_back(v);
        return;
    case win::kDrpCmd:
        // The handler runs before the image is updated, so on entry `win` still holds the previous
        // command. The bus control case below keeps the same order.
        drp_cmd_write(v);
        win[off / 4] = v;
        return;
    case win::kBusCtrl:
        bus_ctrl_write(v);
        win[off / 4] = v;
        return;
    case win::kPageSelect:
        // win_read takes the offset from `page_select`, while the image serves a read of the
        // page-select register itself. Both must be updated together.
        page_select = v;
        win[off / 4] = v;
        return;
    case win::kBusMode:
        bus.mode = v;
        win[off / 4] = v;
        return;
    case win::kNorAddr:
    case win::kNorData:
    case win::kNorCtl:
        win[off / 4] = v;
        nor_port_write(off, v);
        return;
    case win::kFlushTrigger:
        win[off / 4] = v;
        flush_trigger_write(v);
        return;
    case win::kI2cLines:
        win[off / 4] = v;
        i2c_lines_write(v);
        return;
    case win::kI2cEngineCmd:
        win[off / 4] = v;
        i2c_engine_write(v);
        return;
    case win::kEepromWp:
        win[off / 4] = v;
        eeprom_wp = (v & 1) != 0;
        return;
    case win::kErr0:
        win[off / 4] = v;
        // The alarm is evaluated after the store, so that the evaluation can see the new word.
        power_alarm_eval();
        return;
    case win::kPowerAlarmRearm:
        win[off / 4] = v;
        if (v & 1) {
            // The alarm is cleared first and then evaluated again at once, so it is not simply
            // left off whatever the present state.
            power_alarm = false;
            power_alarm_eval();
        }
        return;
    default:
        win[off / 4] = v;
        // Takes every decoded, writable register without a case above, plain storage included, so
        // the handler must cope with offsets that mean nothing to it.
        data_reg_write(off, v);
        return;
    }
}

}  // namespace card::detail
