// The DMA engine blocks: the host-to-card engine with the command-ring fetch
// (blk0), the card-to-host engine (blk1) and the PCIe DMA and completion
// engine. Engines report idle at once: their busy bits always read 0.
//
// Data descriptors are accepted and counted; moving data comes with the
// data path of the NAND array.
#include "model.h"

namespace card::detail {

u32 Model::blk_read(u64 off)
{
    if (off < kBlk0Span) {
        switch (static_cast<u32>(off)) {
        case blk0::kWriteEngineCtl: return eng.write_ctl & ~kEngineBusyBits;
        case blk0::kFetchEngineCtl: return eng.fetch_ctl & ~kEngineBusyBits;
        case blk0::kCmdRingLo: return static_cast<u32>(cmd.base);
        case blk0::kCmdRingHi: return static_cast<u32>(cmd.base >> 32);
        case blk0::kCmdRingBytes: return cmd.bytes;
        case blk0::kWriteDescCtl: return eng.desc_w[0];
        case blk0::kWriteDescLo: return eng.desc_w[1];
        case blk0::kWriteDescHi: return eng.desc_w[2];
        default: break;
        }
    } else if (off >= kBlk1Base && off < kBlk1Base + kBlockSpan) {
        switch (static_cast<u32>(off - kBlk1Base)) {
        case blk1::kReadEngineCtl: return eng.read_ctl & ~kEngineBusyBits;
        case blk1::kReadDescCtl: return eng.desc_r[0];
        case blk1::kReadDescLo: return eng.desc_r[1];
        case blk1::kReadDescHi: return eng.desc_r[2];
        default: break;
        }
    } else if (off >= kPcieBase && off < kPcieBase + kBlockSpan) {
        u32 r = static_cast<u32>(off - kPcieBase);
        return eng.pcie[r / 4];
    }
    bad("read of unimplemented DMA register at BAR 0x%llx", static_cast<unsigned long long>(off));
    return kUnimplemented;
}

void Model::blk_write(u64 off, u32 v, bool from_ring)
{
    if (off < kBlk0Span) {
        switch (static_cast<u32>(off)) {
        case blk0::kWriteEngineCtl: eng.write_ctl = v; return;
        case blk0::kFetchEngineCtl:
            eng.fetch_ctl = v;
            if (v & kEngineRun) work = true;
            return;
        case blk0::kDoorbell:
            if (from_ring) {
                bad("command-ring entry writes the doorbell (0x%x)", v);
                return;
            }
            doorbell(v);
            return;
        case blk0::kCmdRingLo:
            cmd.base = (cmd.base & ~u64{0xFFFFFFFF}) | v;
            cmd_ring_set();
            return;
        case blk0::kCmdRingHi:
            cmd.base = (cmd.base & 0xFFFFFFFFu) | (u64{v} << 32);
            cmd_ring_set();
            return;
        case blk0::kCmdRingBytes:
            cmd.bytes = v;
            cmd_ring_set();
            return;
        case blk0::kWriteDescCtl: eng.desc_w[0] = v; return;
        case blk0::kWriteDescLo: eng.desc_w[1] = v; return;
        case blk0::kWriteDescHi: eng.desc_w[2] = v; return;
        default: break;
        }
    } else if (off >= kBlk1Base && off < kBlk1Base + kBlockSpan) {
        switch (static_cast<u32>(off - kBlk1Base)) {
        case blk1::kReadEngineCtl: eng.read_ctl = v; return;
        case blk1::kReadDescCtl: eng.desc_r[0] = v; return;
        case blk1::kReadDescLo: eng.desc_r[1] = v; return;
        case blk1::kReadDescHi: eng.desc_r[2] = v; return;
        default: break;
        }
    } else if (off >= kPcieBase && off < kPcieBase + kBlockSpan) {
        u32 r = static_cast<u32>(off - kPcieBase);
        switch (r) {
        case pcie::kControl:
        case pcie::kRxBuffer:
        case pcie::kReset:
        case pcie::kIrqHoldoff:
        case pcie::kKick:
            eng.pcie[r / 4] = v;
            return;
        case pcie::kCplEnable:
            eng.pcie[r / 4] = v;
            work = true;
            return;
        case pcie::kCplIrqClear:
            eng.pcie[r / 4] = v;
            if (v & 1) cpl_irq_clear();
            return;
        case pcie::kCplRingLo:
            cpl.base = (cpl.base & ~u64{0xFFFFFFFF}) | v;
            eng.pcie[r / 4] = v;
            cpl_ring_set();
            return;
        case pcie::kCplRingHi:
            cpl.base = (cpl.base & 0xFFFFFFFFu) | (u64{v} << 32);
            eng.pcie[r / 4] = v;
            cpl_ring_set();
            return;
        case pcie::kCplRingBytes:
            cpl.bytes = v;
            eng.pcie[r / 4] = v;
            cpl_ring_set();
            return;
        case pcie::kCplAck:
            eng.pcie[r / 4] = v;
            cpl_ack(v);
            return;
        default: break;
        }
    }
    bad("write of 0x%x to unimplemented DMA register at BAR 0x%llx", v,
        static_cast<unsigned long long>(off));
}

}  // namespace card::detail
