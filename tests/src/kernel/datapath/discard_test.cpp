// Trims of an attached device on the card model: a trim of mapped sectors
// writes its note, unmaps them and stays trimmed across a detach, a power
// cut and every rebuild, without hiding the writes that came after it; one
// of nothing mapped writes nothing; refusals; the note's layout; atomic
// writes refused.
#include "device_fixture.h"
#include "io_checks.h"
#include "io_history.h"

#include <card/faults.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "channel/zmt_req_engine.h"
#include "datapath/zmt_discard.h"
#include "datapath/zmt_gc.h"
#include "store/log/zmt_log_pool.h"
#include "store/scan/zmt_log_scan.h"

namespace zmt_test {
namespace {

class Discard : public DeviceCard {
protected:
    std::vector<u8> read(u64 lba, u32 n) {
        std::vector<u8> b((size_t)n * 512, 0xEE);
        EXPECT_EQ(0, zmt_device_read_sync(dev, lba, n, b.data()));
        return b;
    }
    // Sectors [lba, lba + n) hold generation gen, or zeros when gen is 0.
    void expect(u64 lba, u32 n, u32 gen) {
        std::vector<u8> got = read(lba, n);
        std::vector<u8> want = gen ? pattern(lba, n, gen) : std::vector<u8>((size_t)n * 512, 0);
        for (u32 i = 0; i < n; i++)
            EXPECT_EQ(0, memcmp(&got[(size_t)i * 512], &want[(size_t)i * 512], 512))
                << "sector " << lba + i << (gen ? " should hold its data" : " should read as zeros");
    }
    u64 written() const { return __atomic_load_n(&ch->nv_phys_written, __ATOMIC_SEQ_CST); }
};

TEST_F(Discard, TrimNoteLayout) {
    zmt_trim_note n;
    memset(&n, 0x55, sizeof n);
    zmt_trim_note_build(&n, 0x1122334455ull, 77, 0);
    const u8 *b = reinterpret_cast<const u8 *>(&n);
    const u8 head[8] = {0xA0, 0xFF, 0xFF, 0xFF, 0xE0, 0x79, 0xFF, 0xFF};
    EXPECT_EQ(0, memcmp(head, b, 8));
    u16 count;
    memcpy(&count, b + 10, 2);
    EXPECT_EQ(1u, count);
    u64 v;
    memcpy(&v, b + 16, 8);
    EXPECT_EQ(77u, v);
    memcpy(&v, b + 24, 8);
    EXPECT_EQ(0x1122334455ull, v);
    for (int i : {8, 9, 12, 13, 14, 15, 32, 39})
        EXPECT_EQ(0, b[i]) << i;
    zmt_trim_note_build(&n, 0, 1, 1);
    EXPECT_EQ(0xA8, b[0]);
}

TEST_F(Discard, TrimOfMappedSectorsWritesItsNoteUnmapsAndStaysTrimmed) {
    ASSERT_NO_FATAL_FAILURE(attach());
    ASSERT_EQ(0, write(100, 16, 1));
    u64 before = written();
    ASSERT_EQ(0, zmt_device_trim(dev, nullptr, 100, 8, nullptr, nullptr, 1));
    EXPECT_GE(written() - before, (u64)ZMT_TRIM_NOTE_BYTES) << "the note went to the media";
    expect(100, 8, 0);
    expect(108, 8, 1);
    ASSERT_NO_FATAL_FAILURE(detach());
    ASSERT_NO_FATAL_FAILURE(attach());
    expect(100, 8, 0);
    expect(108, 8, 1);
}

// Writes and trims in one region of the device, and the generation each
// sector must then hold (0: zeros).
struct trim_step {
    enum kind { kWrite, kTrim, kCloseLeb } k;
    u64 lba;   // from the region's start
    u32 n, gen;
};
struct trim_case {
    const char *name;
    std::vector<trim_step> steps;
};

// Every rebuild keeps an acknowledged trim and every write that followed
// it, whichever LEBs the data, the note and the rewrite landed in: after a
// power cut, a detach without checkpoint, a forced rescan and a clean
// detach.
TEST_F(Discard, AcknowledgedTrimsOutliveEveryRebuildAndNeverHideLaterWrites) {
    using S = trim_step;
    const trim_case cases[] = {
        {"trim of written sectors", {{S::kWrite, 0, 16, 1}, {S::kTrim, 0, 8, 0}}},
        {"write after the trim", {{S::kWrite, 0, 16, 1}, {S::kTrim, 0, 8, 0}, {S::kWrite, 4, 1, 2}}},
        {"write after the trim, in a later LEB",
         {{S::kWrite, 0, 16, 1}, {S::kTrim, 0, 8, 0}, {S::kCloseLeb, 0, 0, 0}, {S::kWrite, 4, 1, 2}}},
        {"trim in a later LEB than its data", {{S::kWrite, 0, 16, 1}, {S::kCloseLeb, 0, 0, 0}, {S::kTrim, 2, 12, 0}}},
        {"rewrites between trims",
         {{S::kWrite, 0, 16, 1},
          {S::kWrite, 0, 16, 2},
          {S::kTrim, 0, 16, 0},
          {S::kWrite, 8, 2, 3},
          {S::kCloseLeb, 0, 0, 0},
          {S::kTrim, 9, 1, 0},
          {S::kWrite, 0, 1, 4}}},
    };
    constexpr u64 kRegion = 1000, kSpan = 16;
    ASSERT_NO_FATAL_FAILURE(attach());
    std::vector<std::vector<u32>> want;
    for (size_t c = 0; c < std::size(cases); c++) {
        const u64 base = 100 + c * kRegion;
        std::vector<u32> gens(kSpan, 0);
        for (const trim_step &s : cases[c].steps) {
            if (s.k == S::kCloseLeb) {
                zmt_log *log = &dev->data_log;
                ASSERT_EQ(0, zmt_advance_append_point_sync(ch, &log->eb_layout, log->append_leb, nullptr));
                continue;
            }
            if (s.k == S::kWrite)
                ASSERT_EQ(0, write(base + s.lba, s.n, s.gen)) << cases[c].name;
            else
                ASSERT_EQ(0, zmt_device_trim(dev, nullptr, base + s.lba, s.n, nullptr, nullptr, 1)) << cases[c].name;
            for (u32 i = 0; i < s.n; i++)
                gens[s.lba + i] = s.k == S::kWrite ? s.gen : 0;
        }
        want.push_back(gens);
    }
    const struct {
        const char *name;
        std::function<void()> rebuild;
    } rebuilds[] = {
        {"after a power cut", [this] { power_cut(); attach(); }},
        {"after a detach without checkpoint", [this] { detach(ZMT_DETACH_NO_CHECKPOINT); attach(); }},
        {"after a forced rescan", [this] { detach(); attach(ZMT_ATTACH_FORCE_RESCAN); }},
        {"after a clean detach", [this] { detach(); attach(); }},
    };
    for (const auto &r : rebuilds) {
        ASSERT_NO_FATAL_FAILURE(r.rebuild()) << r.name;
        for (size_t c = 0; c < std::size(cases); c++)
            for (u32 i = 0; i < kSpan; i++) {
                SCOPED_TRACE(std::string(cases[c].name) + " " + r.name);
                expect(100 + c * kRegion + i, 1, want[c][i]);
            }
    }
}

// Writers mixing writes and trims over a small span while the power fails:
// after the rebuild every sector holds the newest acknowledged state (data
// or zeros) or that of an operation in flight at the cut.
// ZMT_TORTURE_SEED replays a run.
TEST_F(Discard, WritesAndTrimsRacingAPowerCutLeaveEverySectorNewestOrInFlight) {
    const char *env = std::getenv("ZMT_TORTURE_SEED");
    const u32 seed = env && *env ? (u32)std::strtoul(env, nullptr, 0) : 20261228;
    SCOPED_TRACE("ZMT_TORTURE_SEED=" + std::to_string(seed));
    std::mt19937 rng(seed);
    io_history h(2048);
    ASSERT_NO_FATAL_FAILURE(attach());
    for (u32 round = 0; round < 3 && !HasFatalFailure(); round++) {
        const std::string where = "round " + std::to_string(round);
        std::atomic<bool> stop{false};
        // The cut comes after some array operations (half of them torn);
        // the channel fails once the card is gone, as the platform does.
        slot->card->faults().power_cut_after(20 + rng() % 300, rng() % 2);
        std::thread cutter([&, c = ch, card = slot->card.get()] {
            while (!stop) {
                if (card->data_path().powered_off) {
                    brevon_fail_channel(c);
                    return;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        std::vector<std::thread> ts;
        for (u32 t = 0; t < 4; t++)
            ts.emplace_back([&, t, s = (u32)rng()] {
                std::mt19937 r(s + t);
                (void)write_random(dev, h, r, 300, 16, 3);
            });
        for (std::thread &t : ts)
            t.join();
        stop = true;
        cutter.join();
        ASSERT_NO_FATAL_FAILURE(power_cut());
        ASSERT_NO_FATAL_FAILURE(attach());
        verify_span(dev, h, 256, where, [this] { return host_log(); });
    }
}

// A groomed LEB holding a trim note while the LEB with the data the note
// trimmed is still in the log: the note moves with the LEB's data, so a
// rebuild from the log alone keeps the sectors trimmed. (The device is
// large: nothing but the request grooms.)
TEST_F(Discard, GroomedTrimNoteKeepsOlderDataTrimmedAcrossAPowerCut) {
    ASSERT_NO_FATAL_FAILURE(attach());
    zmt_log *log = &dev->data_log;
    ASSERT_EQ(0, write(100, 16, 1));
    const u16 X = log->append_leb;
    ASSERT_EQ(0, zmt_advance_append_point_sync(ch, &log->eb_layout, X, nullptr));
    ASSERT_EQ(0, zmt_device_trim(dev, nullptr, 100, 8, nullptr, nullptr, 1));
    ASSERT_EQ(0, write(200, 16, 2));
    const u16 H = log->append_leb;
    ASSERT_NE(X, H);
    ASSERT_EQ(0, zmt_advance_append_point_sync(ch, &log->eb_layout, H, nullptr));
    const u64 h_sequence = log->lebs[H].sequence;
    ASSERT_EQ(0, zmt_gc_request_leb_groom(log, H));
    // Reclaimed: erased, or already appended to again.
    auto reclaimed = [&] {
        return __atomic_load_n(&log->lebs[H].functional_state.state, __ATOMIC_SEQ_CST) == ZMT_LEB_FUNC_ERASED ||
               __atomic_load_n(&log->lebs[H].sequence, __ATOMIC_SEQ_CST) != h_sequence;
    };
    const u64 deadline = zamtrel_getmicrotime() + 120000000;
    while (!reclaimed() && !log_has("Groomer was unable to groom EB") && zamtrel_getmicrotime() < deadline)
        kzmt_msleep(10);
    ASSERT_TRUE(reclaimed()) << "LEB " << H << " was not reclaimed" << host_log();
    ASSERT_EQ((u32)ZMT_LEB_FUNC_CLOSED, log->lebs[X].functional_state.state)
        << "LEB " << X << " must still hold the trimmed data";
    ASSERT_NO_FATAL_FAILURE(power_cut());
    ASSERT_NO_FATAL_FAILURE(attach());
    expect(100, 8, 0);
    expect(108, 8, 1);
    expect(200, 16, 2);
}

TEST_F(Discard, TrimOfNothingMappedWritesNothing) {
    ASSERT_NO_FATAL_FAILURE(attach());
    ASSERT_EQ(0, write(100, 4, 1));
    u64 before = written();
    EXPECT_EQ(0, zmt_device_trim(dev, nullptr, 5000, 64, nullptr, nullptr, 1));
    EXPECT_EQ(0, zmt_device_trim(dev, nullptr, 100, 0, nullptr, nullptr, 1)) << "count 0 is a no-op";
    EXPECT_EQ(before, written());
    expect(100, 4, 1);
}

TEST_F(Discard, RefusalsLeaveTheDataAlone) {
    ASSERT_NO_FATAL_FAILURE(attach());
    ASSERT_EQ(0, write(10, 4, 2));
    const u64 cap = dev->data_log.info.capacity;
    EXPECT_EQ(-EINVAL, zmt_device_trim(dev, nullptr, cap - 2, 4, nullptr, nullptr, 1)) << "past the capacity";
    EXPECT_EQ(-EINVAL, zmt_device_trim(dev, nullptr, 10, ~0ull, nullptr, nullptr, 1)) << "byte size overflows";
    EXPECT_EQ(-EINVAL, bio_io(KZMT_BIO_DISCARD, 10 * 512 + 1, 512, nullptr)) << "not sector aligned";
    struct {
        u64 first, count;
        u8 wait, rest[7];
    } rec = {10, 4, 1, {}};
    __atomic_or_fetch(&dev->flags, ZMT_DEVICE_FLAG_READ_ONLY, __ATOMIC_SEQ_CST);
    EXPECT_EQ(-EROFS, zmt_device_trim_from_user(dev, &rec));
    __atomic_and_fetch(&dev->flags, ~(u32)ZMT_DEVICE_FLAG_READ_ONLY, __ATOMIC_SEQ_CST);
    expect(10, 4, 2);
    EXPECT_EQ(0, zmt_device_trim_from_user(dev, &rec));
    expect(10, 4, 0);
    u32 result = 99;
    EXPECT_EQ(ZMT_ATOMIC_UNSUPPORTED, zmt_atomic_write_vec(dev, nullptr, 5, &result, 3));
    EXPECT_EQ(0u, result);
}

}  // namespace
}  // namespace zmt_test
