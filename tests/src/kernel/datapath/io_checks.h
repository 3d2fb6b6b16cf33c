// The writers and the whole-span check that the data-path tests share, over
// an io_history: random writes whose every sector names its write, and a
// read-back of every sector against what the history allows.
#ifndef TESTS_SRC_KERNEL_DATAPATH_IO_CHECKS_H
#define TESTS_SRC_KERNEL_DATAPATH_IO_CHECKS_H

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "datapath/zmt_bio.h"
#include "datapath/zmt_discard.h"
#include "io_history.h"

namespace zmt_test {

// One write of `n` sectors at `lba` whose every sector names a new write of
// the history, through `buf` (n sectors long), recorded with its result.
inline s32 write_recorded(zmt_device *dev, io_history &h, u64 lba, u32 n, u8 *buf)
{
    const u32 gen = h.new_gen();
    for (u32 s = 0; s < n; s++)
        io_history::fill(&buf[(size_t)s * 512], lba + s, gen);
    const u64 start = h.tick();
    const s32 rc = zmt_device_write_sync(dev, lba, n, buf);
    h.record_write(lba, n, gen, start, h.tick(), rc == 0);
    return rc;
}

// One writer: `writes` writes of 1..max_sectors sectors at random LBAs of the
// history's span, each recorded, until the first that fails. Returns that
// failure, else 0. With trim_every set, about one operation in trim_every is
// a trim of the range instead.
inline s32 write_random(zmt_device *dev, io_history &h, std::mt19937 &rng, u32 writes, u32 max_sectors,
                        u32 trim_every = 0)
{
    std::vector<u8> buf((size_t)max_sectors * 512);
    for (u32 i = 0; i < writes; i++) {
        const u32 n = 1 + rng() % max_sectors;
        const u64 lba = rng() % (h.span() - n);
        if (trim_every && rng() % trim_every == 0) {
            // A trim is a write of zeros.
            const u64 start = h.tick();
            const s32 rc = zmt_device_trim(dev, nullptr, lba, n, nullptr, nullptr, 1);
            h.record_write(lba, n, 0, start, h.tick(), rc == 0);
            if (rc)
                return rc;
            continue;
        }
        if (const s32 rc = write_recorded(dev, h, lba, n, buf.data()))
            return rc;
    }
    return 0;
}

// Every sector of the span read back `chunk` at a time and checked against
// the history; what it holds becomes the next round's base. `also` may name
// a further reason a sector is wrong. The first five wrong sectors are
// reported under `where`; a failed read is reported with context().
inline void verify_span(zmt_device *dev, io_history &h, u32 chunk, const std::string &where,
                        const std::function<std::string()> &context,
                        const std::function<std::string(u64 lba, u32 gen)> &also = {})
{
    std::vector<u8> got((size_t)chunk * 512);
    u32 bad = 0;
    for (u64 lba = 0; lba < h.span(); lba += chunk) {
        const u32 n = (u32)std::min<u64>(chunk, h.span() - lba);
        ASSERT_EQ(0, zmt_device_read_sync(dev, lba, n, got.data())) << where << context();
        for (u32 i = 0; i < n; i++) {
            const u32 gen = io_history::decode(&got[(size_t)i * 512], lba + i);
            std::string why = h.check(lba + i, gen);
            if (why.empty() && also)
                why = also(lba + i, gen);
            if (!why.empty() && bad++ < 5)
                ADD_FAILURE() << where << ": sector " << lba + i << " holds " << why;
            h.settle(lba + i, gen);
        }
    }
    ASSERT_EQ(0u, bad) << where;
}

}  // namespace zmt_test

#endif
