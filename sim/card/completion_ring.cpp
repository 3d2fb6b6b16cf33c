// The completion-ring producer. Entries are a type word, optionally followed
// by a record: its payload words and the trailer kCplTrailer. The card writes
// payload and trailer first and the type word last, each word over the empty
// marker the host left there.
//
// Room: the card keeps at most ring words - kCplSafetyGap words unacknowledged
// (the host gives used words back lazily, up to 64 words behind its read
// index). Entries that do not fit wait in the card's queue (kCplFifoDepth
// entries) until an acknowledge makes room.
//
// Interrupt: armed by an acknowledge without bit 31; an entry written while
// armed asserts the interrupt and disarms it; an acknowledge deasserts it
// and, when it arms and unacknowledged words remain, asserts it again.
#include "model.h"

#include <atomic>

namespace card::detail {

void Model::cpl_ring_set()
{
    cpl.producer = 0;
    cpl.produced = cpl.acked = 0;
    work = true;
}

void Model::post(u32 type_word, const u32 *payload, std::size_t words)
{
    if (cpl.fifo.size() >= kCplFifoDepth) {
        fail_loud("completion queue overflow (%u entries waiting); entry 0x%08x dropped",
                  kCplFifoDepth, type_word);
        return;
    }
    std::vector<u32> e;
    if (!cpl.spare.empty()) {
        e.swap(cpl.spare.back());
        cpl.spare.pop_back();
    }
    e.reserve(words + 2);
    e.push_back(type_word);
    if (payload) {
        e.insert(e.end(), payload, payload + words);
        e.push_back(kCplTrailer);
    }
    cpl.fifo.push_back(std::move(e));
    work = true;
}

bool Model::flush_completions()
{
    if (cpl.fifo.empty() || faults.lost_bus) return false;
    if (!(eng.pcie[pcie::kCplEnable / 4] & 1) || cpl.base == 0) return false;
    if (cpl.bytes % 4 || cpl.bytes / 4 <= 2 * kCplSafetyGap) {
        bad("completion ring of %u bytes is unusable", cpl.bytes);
        return false;
    }
    u32 size = cpl.bytes / 4;
    auto *ring = static_cast<u32 *>(dma(cpl.base, cpl.bytes, true));
    if (!ring) {
        fail_loud("completion ring at bus 0x%llx (%u bytes) is not accessible (not mapped, or bus mastering off)",
                  static_cast<unsigned long long>(cpl.base), cpl.bytes);
        cpl.fifo.clear();
        return false;
    }
    bool wrote = false;
    while (!cpl.fifo.empty()) {
        std::vector<u32> &ev = cpl.fifo.front();  // written once; may be damaged on the way
        u64 w = ev.size();
        if (cpl.produced - cpl.acked + w > size - kCplSafetyGap) break;
        for (u64 i = 0; i < w; ++i) {
            u32 at = static_cast<u32>((cpl.producer + i) % size);
            u32 old = std::atomic_ref<u32>(ring[at]).load(std::memory_order_acquire);
            if (old != kCplEmpty)
                fail_loud("completion ring word %u was not given back (holds 0x%08x)", at, old);
        }
        bool skip_trailer = false;
        if (w > 1 && faults.corrupt_record) {
            if (faults.corrupt_record == 1) ev[w - 1] = ~kCplTrailer;
            else skip_trailer = true;
            faults.corrupt_record = 0;
        }
        for (u64 i = w; i-- > 0;) {  // payload and trailer first, the type word last
            if (skip_trailer && i == w - 1) continue;
            std::atomic_ref<u32>(ring[(cpl.producer + i) % size]).store(ev[i], std::memory_order_release);
        }
        cpl.producer = static_cast<u32>((cpl.producer + w) % size);
        cpl.produced += w;
        ++counters.completions;
        counters.completion_words += w;
        ev.clear();
        if (cpl.spare.size() < kCplSpareKept) cpl.spare.push_back(std::move(ev));
        cpl.fifo.pop_front();
        wrote = true;
    }
    if (wrote && cpl.armed) {
        cpl.armed = false;
        cpl.asserted = true;
        ++counters.irqs_raised;
        irq_set(true);
    }
    return wrote;
}

void Model::cpl_ack(u32 v)
{
    u64 n = v & ~kCplAckKeepOff;
    if (cpl.acked + n > cpl.produced) {
        bad("acknowledge of %llu words, only %llu written and not acknowledged",
            static_cast<unsigned long long>(n),
            static_cast<unsigned long long>(cpl.produced - cpl.acked));
        n = cpl.produced - cpl.acked;
    }
    cpl.acked += n;
    cpl.armed = !(v & kCplAckKeepOff);
    if (cpl.asserted) {
        cpl.asserted = false;
        irq_set(false);
    }
    if (cpl.armed && cpl.produced > cpl.acked) {
        cpl.armed = false;
        cpl.asserted = true;
        ++counters.irqs_raised;
        irq_set(true);
    }
    if (!cpl.fifo.empty()) work = true;
}

void Model::cpl_irq_clear()
{
    if (cpl.asserted) {
        cpl.asserted = false;
        irq_set(false);
    }
}

u32 Model::pipe_intr_status() const
{
    bool pending = cpl.produced > cpl.acked || !cpl.fifo.empty();
    return (pending ? 1u : 0u) | (cpl.asserted ? 2u : 0u);
}

u32 Model::intr_status() const
{
    u64 out = cpl.produced - cpl.acked;
    u32 size = cpl.bytes / 4;
    bool full = size > kCplSafetyGap && out >= size - kCplSafetyGap;
    u64 bytes = out * 4 > 0xFFFF ? 0xFFFF : out * 4;
    return (cpl.asserted ? 1u : 0u) | (full ? 1u << 9 : 0u) | (out == 0 ? 1u << 10 : 0u) |
           static_cast<u32>(bytes << 16);
}

}  // namespace card::detail
