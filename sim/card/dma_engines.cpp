// The DMA engine blocks: the host-to-card engine with the command-ring fetch
// (blk0), the card-to-host engine (blk1) and the PCIe DMA and completion
// engine. Engines report idle at once (their busy bits read 0) unless a fault
// holds them busy.
//
// Data descriptors: control (length | bit 31 last), address low, address
// high; the write of the address high word queues the descriptor (kDmaDescDepth
// per direction). The host-to-card queue feeds the packetizer, the
// card-to-host queue takes the depacketizer's output. A card-to-host
// descriptor with the last bit posts the DMA read count (type 0x5B, bits 8-31
// descriptors completed) when its last byte is written. Bus addresses are
// translated through the host port at each access, one 4 KiB bus page at a
// time. A refused translation is a loud failure: the descriptor is dropped,
// the engine of its direction stops (its run bit clears, so that no later
// descriptor's bytes take the dropped one's place in a page or a read) and
// the card posts the bad host transfer error (type 0x60). A refused
// card-to-host descriptor is not counted as completed.
#include "model.h"

#include <algorithm>
#include <cstring>

namespace card::detail {
namespace {

// The engines move data in bus pages of 4 KiB: each access to host memory
// stays inside one page, so a descriptor may span buffers the host mapped
// apart as long as their bus addresses follow each other.
constexpr u32 kBusPage = 4096;
u32 bus_page_room(u64 bus) { return kBusPage - static_cast<u32>(bus & (kBusPage - 1)); }

}  // namespace

u32 Model::blk_read(u64 off)
{
    const u32 busy = faults.dma_busy ? kEngineBusyBits : 0;
    if (off < kBlk0Span) {
        switch (static_cast<u32>(off)) {
        case blk0::kWriteEngineCtl: return (eng.write_ctl & ~kEngineBusyBits) | busy;
        case blk0::kFetchEngineCtl: return (eng.fetch_ctl & ~kEngineBusyBits) | busy;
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
        case blk1::kReadEngineCtl: return (eng.read_ctl & ~kEngineBusyBits) | busy;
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
        case blk0::kWriteDescHi:
            eng.desc_w[2] = v;
            dma_desc_queue(false);
            return;
        default: break;
        }
    } else if (off >= kBlk1Base && off < kBlk1Base + kBlockSpan) {
        switch (static_cast<u32>(off - kBlk1Base)) {
        case blk1::kReadEngineCtl: eng.read_ctl = v; return;
        case blk1::kReadDescCtl: eng.desc_r[0] = v; return;
        case blk1::kReadDescLo: eng.desc_r[1] = v; return;
        case blk1::kReadDescHi:
            eng.desc_r[2] = v;
            dma_desc_queue(true);
            return;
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

void Model::dma_desc_queue(bool card_to_host)
{
    const u32 *d = card_to_host ? eng.desc_r : eng.desc_w;
    std::deque<DmaDesc> &q = card_to_host ? dmas.r : dmas.w;
    const char *dir = card_to_host ? "card-to-host" : "host-to-card";
    u32 len = d[0] & 0x7FFFFFFFu;
    u64 bus = (u64{d[2]} << 32) | d[1];
    if (len == 0) {
        bad("%s DMA descriptor of 0 bytes at bus 0x%llx", dir, static_cast<unsigned long long>(bus));
        return;
    }
    if (q.size() >= kDmaDescDepth) {
        fail_loud("%s DMA descriptor queue overflow: %zu queued, depth %u; descriptor dropped", dir,
                  q.size() + 1, kDmaDescDepth);
        return;
    }
    q.push_back({bus, len, (d[0] & 0x80000000u) != 0});
    (card_to_host ? dmas.r_bytes : dmas.w_bytes) += len;
    work = true;
}

u64 Model::dma_w_avail() const
{
    if (!(eng.write_ctl & kEngineRun)) return 0;
    return dmas.w_bytes - dmas.w_off;
}

u64 Model::dma_r_room() const
{
    if (!(eng.read_ctl & kEngineRun)) return 0;
    return dmas.r_bytes - dmas.r_off;
}

bool Model::dma_w_pull(u8 *buf, u32 n, u32 left, u32 chunk, u32 gap)
{
    while (n > 0 && !dmas.w.empty() && (eng.write_ctl & kEngineRun)) {
        DmaDesc &d = dmas.w.front();
        u32 k = std::min({n, d.len - dmas.w_off, bus_page_room(d.bus + dmas.w_off)});
        const void *src = dma(d.bus + dmas.w_off, k, false);
        if (!src) {
            dma_refused(false, k, d.bus + dmas.w_off);
            return false;
        }
        n -= k;
        dmas.w_off += k;
        for (const u8 *from = static_cast<const u8 *>(src); k > 0;) {
            u32 m = std::min(k, left);
            std::memcpy(buf, from, m);
            buf += m;
            from += m;
            k -= m;
            left -= m;
            if (left == 0 && chunk) {
                buf += gap;
                left = chunk;
            }
        }
        if (dmas.w_off == d.len) {
            dmas.w_bytes -= d.len;
            dmas.w.pop_front();
            dmas.w_off = 0;
        }
    }
    return n == 0;
}

bool Model::dma_r_push(const u8 *data, u32 n)
{
    while (n > 0 && !dmas.r.empty() && (eng.read_ctl & kEngineRun)) {
        DmaDesc &d = dmas.r.front();
        u32 k = std::min({n, d.len - dmas.r_off, bus_page_room(d.bus + dmas.r_off)});
        void *dst = dma(d.bus + dmas.r_off, k, true);
        if (!dst) {
            dma_refused(true, k, d.bus + dmas.r_off);
            return false;
        }
        if (data) {
            std::memcpy(dst, data, k);
            data += k;
        } else {
            std::memset(dst, 0, k);
        }
        n -= k;
        dmas.r_off += k;
        if (dmas.r_off == d.len) {
            bool last = d.last;
            dmas.r_bytes -= d.len;
            dmas.r.pop_front();
            dmas.r_off = 0;
            dmas.r_done = (dmas.r_done + 1) & 0xFFFFFF;
            if (last) post((dmas.r_done << 8) | kCplDmaReadCount);
        }
    }
    return n == 0;
}

void Model::dma_refused(bool card_to_host, u32 n, u64 bus)
{
    const char *dir = card_to_host ? "card-to-host" : "host-to-card";
    fail_loud("%s DMA of %u bytes at bus 0x%llx refused (not mapped for the card, or bus mastering off); "
              "descriptor dropped, engine stopped",
              dir, n, static_cast<unsigned long long>(bus));
    std::deque<DmaDesc> &q = card_to_host ? dmas.r : dmas.w;
    (card_to_host ? dmas.r_bytes : dmas.w_bytes) -= q.front().len;
    (card_to_host ? dmas.r_off : dmas.w_off) = 0;
    q.pop_front();
    (card_to_host ? eng.read_ctl : eng.write_ctl) &= ~kEngineRun;
    post(kCplBadHostTransfer);
}

void Model::dma_reset()
{
    dmas = DmaState{};
}

}  // namespace card::detail
