// The command-ring consumer: the doorbell announces bytes of new 8-byte
// entries {u32 value; u32 target}; the card performs each entry's register
// write (target = byte offset in BAR 0) in ring order, from its own consumer
// index, wrapping at the ring's end. The fetch engine must run (blk0 +0x104
// bit 0). The card never reads back anything from the host but the entries.
#include "model.h"

#include <atomic>

namespace card::detail {

void Model::cmd_ring_set()
{
    cmd.consumer = 0;
    cmd.pending_bytes = 0;
    bank_counters_reset();
    pending_pwords.clear();
    pending_rpd.clear();
    wbuf_reset();
    streams_reset();
    dma_reset();
}

void Model::doorbell(u32 bytes)
{
    ++counters.doorbells;
    if (bytes % 8) {
        bad("doorbell of %u bytes is not a whole number of entries", bytes);
        return;
    }
    if (cmd.base == 0 || cmd.bytes < 8 || cmd.bytes % 8) {
        bad("doorbell of %u bytes before the command ring is set", bytes);
        return;
    }
    if (cmd.pending_bytes + bytes > cmd.bytes) {
        fail_loud("doorbell overruns the command ring: %llu bytes pending + %u new > %u ring bytes",
                  static_cast<unsigned long long>(cmd.pending_bytes), bytes, cmd.bytes);
        return;
    }
    cmd.pending_bytes += bytes;
    work = true;
}

bool Model::ring_has_work() const
{
    return cmd.pending_bytes >= 8 && (eng.fetch_ctl & kEngineRun) && !faults.ring_stalled;
}

unsigned Model::consume_ring(unsigned max)
{
    unsigned n = 0;
    u32 entries = cmd.bytes / 8;
    while (n < max && ring_has_work() && !faults.lost_bus) {
        u64 at = cmd.base + u64{cmd.consumer} * 8;
        auto *e = static_cast<u32 *>(dma(at, 8, false));
        if (!e) {
            fail_loud("command-ring entry %u at bus 0x%llx is not accessible (not mapped, or bus mastering off); %llu bytes dropped",
                      cmd.consumer, static_cast<unsigned long long>(at),
                      static_cast<unsigned long long>(cmd.pending_bytes));
            cmd.pending_bytes = 0;
            break;
        }
        std::atomic_thread_fence(std::memory_order_acquire);
        u32 value = std::atomic_ref<u32>(e[0]).load(std::memory_order_relaxed);
        u32 target = std::atomic_ref<u32>(e[1]).load(std::memory_order_relaxed);
        cmd.consumer = (cmd.consumer + 1) % entries;
        cmd.pending_bytes -= 8;
        ++counters.ring_entries;
        ++n;
        bar_write(target, value, true);
    }
    return n;
}

}  // namespace card::detail
