// What concurrent writers and readers of a device did, and whether what a
// read returned was allowed: every sector carries its LBA and the number of
// the write that wrote it, so a read names the write it saw. A read may
// return a write that was issued before the read ended and that no write
// acknowledged before the read began had superseded (issued after it
// completed); zeros only while no write to the sector counts. Anything
// else (older data, another sector's data, bytes no one wrote) is a fault.
#ifndef TESTS_SRC_KERNEL_DATAPATH_IO_HISTORY_H
#define TESTS_SRC_KERNEL_DATAPATH_IO_HISTORY_H

#include <zamtrel/zmt_types.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace zmt_test {

class io_history {
public:
    static constexpr u64 kNever = ~0ull;

    explicit io_history(u64 span) : writes_(span), base_(span, 0) {}

    u64 span() const { return base_.size(); }
    u64 tick() { return clock_.fetch_add(1) + 1; }
    u32 new_gen() { return gen_.fetch_add(1) + 1; }

    static void fill(u8 *p, u64 lba, u32 gen)
    {
        std::memcpy(p, &lba, 8);
        std::memcpy(p + 8, &gen, 4);
        std::memset(p + 12, 0, 4);
        for (u32 i = 16; i < 512; i++)
            p[i] = (u8)(lba * 31 + gen * 17 + i);
    }
    // The write a sector shows: its number, 0 for zeros, or kBad.
    static constexpr u32 kBad = ~0u;
    static u32 decode(const u8 *p, u64 lba)
    {
        static const u8 zero[512] = {};
        if (!std::memcmp(p, zero, 512))
            return 0;
        u64 l;
        u32 g;
        std::memcpy(&l, p, 8);
        std::memcpy(&g, p + 8, 4);
        if (l != lba || g == 0)
            return kBad;
        u8 want[512];
        fill(want, lba, g);
        return std::memcmp(p, want, 512) ? kBad : g;
    }

    // A write of [lba, lba + n) that began at `start` and ended at `end`
    // (acknowledged when ok; a failed write ends when its failure came).
    void record_write(u64 lba, u32 n, u32 gen, u64 start, u64 end, bool ok)
    {
        std::lock_guard<std::mutex> g(m_);
        for (u32 i = 0; i < n && lba + i < span(); i++)
            writes_[lba + i].push_back({gen, start, end, ok});
    }
    // A read of `lba` during [start, end] saw write `gen`: "" when allowed,
    // else what is wrong. Called once the writers are done.
    std::string check(u64 lba, u32 gen, u64 start = kNever, u64 end = kNever) const
    {
        if (gen == kBad)
            return "bytes no one wrote to it";
        const std::vector<rec> &ws = writes_[lba];
        const rec *seen = nullptr;
        rec baseline{base_[lba], 0, 0, true};
        if (gen == base_[lba])
            seen = &baseline;
        for (const rec &w : ws)
            if (w.gen == gen)
                seen = &w;
        if (!seen)
            return gen ? "write " + std::to_string(gen) + ", which never wrote it" : "zeros over written data";
        if (seen->start >= end)
            return "write " + std::to_string(gen) + ", issued after the read ended";
        for (const rec &w : ws)
            if (w.ok && w.start > seen->end && w.end < start)
                return "write " + std::to_string(gen) + ", superseded by acknowledged write " + std::to_string(w.gen);
        return "";
    }
    // What the sectors now hold becomes the base of the next round.
    void settle(u64 lba, u32 gen)
    {
        writes_[lba].clear();
        base_[lba] = gen;
    }
    u32 base(u64 lba) const { return base_[lba]; }

private:
    struct rec {
        u32 gen;
        u64 start, end;
        bool ok;
    };
    std::mutex m_;
    std::atomic<u64> clock_{0};
    std::atomic<u32> gen_{0};
    std::vector<std::vector<rec>> writes_;
    std::vector<u32> base_;
};

}  // namespace zmt_test

#endif
