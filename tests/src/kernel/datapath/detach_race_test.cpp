// A detach racing other threads: once the detach has begun nothing more is
// admitted, what was admitted ends before the checkpoint, so every write and
// trim that was acknowledged is in the checkpoint the next attach loads; and
// the control commands hold the device they work on, so a detach never
// frees it under them.
#include "src/kernel/datapath/device_fixture.h"

#include <zamtrel/zmt_ioctl.h>

#include "board/zmt_nand_device.h"
#include "control/zmt_control.h"
#include "datapath/zmt_discard.h"
#include "channel/zmt_chan_log_ops.h"
#include "store/log/zmt_log_pool.h"

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace zmt_test {
namespace {

class DetachRace : public DeviceCard {
protected:
    static constexpr u32 kChunk = 8;     // sectors of one write or trim
    static constexpr u32 kChunks = 32;   // the LBAs the racing thread uses

    // Chunk contents: generation 0 is a trimmed chunk (zeros).
    static std::vector<u8> chunk(u32 i, u32 gen)
    {
        std::vector<u8> b(kChunk * 512, 0);
        if (gen)
            for (size_t k = 0; k < b.size(); k++)
                b[k] = (u8)(i * 31 + gen * 7 + k / 512 + 1);
        return b;
    }
};

// A thread writes and trims through held devices while the device detaches
// with its checkpoint. Every operation either completes before the detach
// closes admission or is refused with -ENODEV; the next attach loads the
// checkpoint (a write that slipped in after it would force a rescan) and
// finds every acknowledged write and trim (a trim after it would be undone).
TEST_F(DetachRace, AcknowledgedWritesAndTrimsAreAllInTheCheckpoint)
{
    std::vector<u32> gen(kChunks, 0);
    u32 next_gen = 1;
    ASSERT_NO_FATAL_FAILURE(attach());
    for (int round = 0; round < 4; round++) {
        for (u32 i = 0; i < kChunks; i++) {
            gen[i] = next_gen++;
            ASSERT_EQ(0, zmt_device_write_sync(dev, (u64)i * kChunk, kChunk, chunk(i, gen[i]).data()));
        }
        std::atomic<bool> started{false}, stop{false};
        std::vector<u32> want = gen;
        u32 racer_gen = next_gen;
        std::string fault;
        std::thread racer([&] {
            for (u32 op = 0; !stop.load(); op++) {
                zmt_device *d = zmt_device_get(ch);
                if (!d)
                    return;
                const u32 i = (op * 7) % kChunks;
                s32 rc;
                u32 g = 0;
                if (op % 2) {
                    rc = zmt_device_trim(d, nullptr, (u64)i * kChunk, kChunk, nullptr, nullptr, 1);
                } else {
                    g = racer_gen++;
                    rc = zmt_device_write_sync(d, (u64)i * kChunk, kChunk, chunk(i, g).data());
                }
                zmt_device_put(d);
                started = true;
                if (rc == -ENODEV)
                    return;
                if (rc) {
                    fault = "op " + std::to_string(op) + " answered " + std::to_string(rc);
                    return;
                }
                want[i] = g;
            }
        });
        while (!started.load())
            std::this_thread::yield();
        const int detach_rc = zmt_detach_device(ch, 0);
        stop = true;
        racer.join();
        dev = nullptr;
        ASSERT_EQ(0, detach_rc) << host_log();
        ASSERT_EQ("", fault) << round;
        EXPECT_EQ(nullptr, zmt_device_get(ch));
        next_gen = racer_gen;
        gen = want;

        ASSERT_NO_FATAL_FAILURE(attach());
        EXPECT_NE(0u, dev->flags & ZMT_DEVICE_FLAG_FROM_CHECKPOINT)
            << "round " << round << ": the clean detach's checkpoint was not loaded\n" << host_log();
        std::vector<u8> got(kChunk * 512);
        for (u32 i = 0; i < kChunks; i++) {
            ASSERT_EQ(0, zmt_device_read_sync(dev, (u64)i * kChunk, kChunk, got.data()));
            ASSERT_EQ(chunk(i, gen[i]), got) << "round " << round << " chunk " << i << " gen " << gen[i];
        }
    }
}

// A command's hold keeps the device: a detach that comes meanwhile closes
// admission (new I/O through the held device is refused, nobody new finds
// the device) and waits; it frees the device only once the hold is given
// back.
TEST_F(DetachRace, ADetachWaitsForTheHoldOfACommand)
{
    ASSERT_NO_FATAL_FAILURE(attach());
    ASSERT_EQ(0, write(100, 8, 1));
    zmt_device *held = zmt_device_get(ch);
    ASSERT_EQ(dev, held);
    std::atomic<int> detach_rc{1};
    std::thread detacher([&] { detach_rc = zmt_detach_device(ch, 0); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto closed = [&] {
        zamtrel_spin_lock_irqsave(&held->stats_lock);
        const bool c = held->closed;
        zamtrel_spin_unlock_irqrestore(&held->stats_lock);
        return c;
    };
    while (!closed() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(closed());
    EXPECT_EQ(nullptr, zmt_device_get(ch));
    std::vector<u8> buf = pattern(100, 8, 2);
    EXPECT_EQ(-ENODEV, zmt_device_write_sync(held, 100, 8, buf.data()));
    EXPECT_EQ(-ENODEV, zmt_device_trim(held, nullptr, 100, 8, nullptr, nullptr, 1));
    // However long the holder takes, the device stays.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(1, detach_rc.load());
    EXPECT_EQ(held, ch->client);
    EXPECT_EQ(-ENODEV, zmt_device_read_sync(held, 100, 8, buf.data()));
    zmt_device_put(held);
    detacher.join();
    dev = nullptr;
    EXPECT_EQ(0, detach_rc.load());
    EXPECT_EQ(nullptr, ch->client);
    attach();
    EXPECT_NE(0u, dev->flags & ZMT_DEVICE_FLAG_FROM_CHECKPOINT) << host_log();
    std::vector<u8> got(8 * 512);
    ASSERT_EQ(0, zmt_device_read_sync(dev, 100, 8, got.data()));
    EXPECT_EQ(pattern(100, 8, 1), got);
}

// Threads run the device's control commands while the main thread attaches
// and detaches it over and over. Each command answers with the device or as
// for a channel without one, never on a freed device (the address checker
// would stop the program).
TEST_F(DetachRace, ControlCommandsHoldTheDeviceAgainstADetach)
{
    ASSERT_NO_FATAL_FAILURE(attach());
    std::vector<u8> data(64 * 512, 0x5A);
    for (u64 lba = 0; lba < 4096; lba += 128)
        ASSERT_EQ(0, zmt_device_write_sync(dev, lba, 64, data.data()));
    detach();
    // The card's record as the dispatch hands it: only its name and
    // flags are read by these commands.
    std::unique_ptr<zamtrel_nand_device> nd(new zamtrel_nand_device());
    zamtrel_nand_device *n = nd.get();
    struct command {
        const char *name;
        std::function<int(u32)> run;
    };
    const std::vector<command> table = {
        {"trim", [&](u32 k) {
             struct { u64 first, count; u8 wait, rest[7]; } t = {((u64)k * 128) % 4096, 16, 1, {}};
             return zmt_ctl_trim(&t, n, n, ch);
         }},
        {"reserve", [&](u32) {
             zamtrel_ioctl_reserve r = {};
             return zmt_ctl_query_reserve(&r, n, n, ch);
         }},
        {"attach state", [&](u32) {
             u32 ready = 0;
             return zmt_ctl_query_attach_state(&ready, n, n, ch);
         }},
        {"layout", [&](u32) {
             zamtrel_ioctl_leb_layout l = {};
             return zmt_ctl_query_leb_layout(&l, n, n, ch);
         }},
        {"mapped ranges", [&](u32) {
             std::vector<u8> b(sizeof(zamtrel_ioctl_mapped_ranges) + 63 * sizeof(zmt_mapped_range), 0);
             zamtrel_ioctl_mapped_ranges h = {};
             h.length = 8192;
             h.capacity = 64;
             h.vsu = 0xFFFFFFFFu;
             std::memcpy(b.data(), &h, sizeof h);
             return zmt_ctl_query_mapped_ranges(b.data(), n, n, ch);
         }},
        {"groomer", [&](u32) {
             zamtrel_ioctl_groomer g = {};
             return zmt_ctl_query_groomer(&g, n, n, ch);
         }},
        {"atomic write", [&](u32) {
             u8 rec[32] = {};
             return zmt_ctl_atomic_write(rec, n, n, ch);
         }},
        {"write throttling", [&](u32) {
             zamtrel_ioctl_write_throttling w = {};
             return zmt_ctl_query_write_throttling(&w, n, n, ch);
         }},
        {"reduced write", [&](u32) {
             zamtrel_ioctl_reduced_write m = {};
             return zmt_ctl_set_reduced_write(&m, n, n, ch);
         }},
    };
    std::atomic<bool> stop{false}, racing{false};
    std::atomic<u64> answered{0};
    std::vector<std::string> faults(3);
    auto commands = [&](u32 who) {
        const std::set<int> allowed = {0, -EINVAL, -ENODEV, -1, ZMT_ATOMIC_UNSUPPORTED};
        for (u32 k = who; !stop.load(); k++) {
            // Idle while the device attaches: the race is with the detach.
            if (!racing.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            const command &c = table[k % table.size()];
            const int rc = c.run(k);
            if (!allowed.count(rc) && faults[who].empty())
                faults[who] = std::string(c.name) + " answered " + std::to_string(rc);
            answered++;
        }
    };
    std::vector<std::thread> threads;
    for (u32 who = 0; who < 3; who++)
        threads.emplace_back(commands, who);
    int failed_round = -1;
    for (int round = 0; round < 10 && failed_round < 0; round++) {
        if (zmt_attach_device(ch, 0, 0, nullptr)) {
            failed_round = round;
            break;
        }
        // The commands meet the running device before it goes.
        racing = true;
        const u64 seen = answered.load();
        while (answered.load() < seen + 2 * table.size())
            std::this_thread::yield();
        if (zmt_detach_device(ch, 0))
            failed_round = round;
        racing = false;
    }
    stop = true;
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(-1, failed_round) << host_log();
    for (const std::string &f : faults)
        EXPECT_EQ("", f);
}

// The store switches the device's write mode from its own threads (the
// reserve check, a LEB-map commit that failed) through the channel's table.
// A thread does so without pause while the main thread attaches and
// detaches over and over: each switch reaches the live device or none,
// never a freed one (the address checker would stop the program).
TEST_F(DetachRace, WriteModeSwitchesFromTheStoreNeverReachAFreedDevice)
{
    std::atomic<bool> stop{false};
    std::atomic<u64> switches{0};
    std::thread switcher([&] {
        for (u32 k = 0; !stop.load(); k++) {
            zmt_log_op_set_write_mode(ch, k & 1, ZMT_LOG_WRITE_MODE_RESERVE);
            switches++;
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });
    int failed_round = -1;
    for (int round = 0; round < 10 && failed_round < 0; round++) {
        if (zmt_attach_device(ch, 0, 0, nullptr)) {
            failed_round = round;
            break;
        }
        const u64 seen = switches.load();
        while (switches.load() < seen + 4)
            std::this_thread::yield();
        if (zmt_detach_device(ch, round % 2 ? ZMT_DETACH_NO_CHECKPOINT : 0))
            failed_round = round;
    }
    stop = true;
    switcher.join();
    EXPECT_EQ(-1, failed_round) << host_log();
    EXPECT_TRUE(log_has("WARNING: Entering read-only mode.")) << "no switch reached a device";
}

}  // namespace
}  // namespace zmt_test
