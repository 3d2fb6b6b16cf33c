// Power cuts on an attached device, round after round on one card, through
// the real attach and detach: writer threads over overlapping ranges (the
// same LBAs overwritten while earlier writes of them are in flight, and
// trims among them racing writes of the same sectors), then
// the power fails at a random array operation among the writes, right after
// the last completion, inside the detach's checkpoint or inside the next
// attach; or the round ends with a clean detach whose checkpoint the attach
// must load. After every round each sector must read the newest
// acknowledged data, or the data of a write that was in flight at the cut;
// never older data, zeros over acknowledged data or bytes no one wrote.
//
// ZMT_TORTURE_ROUNDS sets the rounds (a short run by default) and
// ZMT_TORTURE_SEED the seed; a failure prints both for a replay.
#include "src/kernel/datapath/device_fixture.h"
#include "src/kernel/datapath/io_checks.h"
#include "src/kernel/datapath/io_history.h"

#include <card/faults.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

namespace zmt_test {
namespace {

u32 env_or(const char *name, u32 dflt)
{
    const char *v = std::getenv(name);
    return v && *v ? (u32)std::strtoul(v, nullptr, 0) : dflt;
}

class DeviceTorture : public DeviceCard {
protected:
    static constexpr u64 kSpan = 3072;
    static constexpr u32 kWriters = 4;

    // Each writer: `writes` synchronous writes of 1..48 sectors at random
    // LBAs of the span, about one in 6 a trim instead, until the first
    // failure.
    void run_writers(io_history &h, u32 seed, u32 writes)
    {
        std::vector<std::thread> ts;
        for (u32 t = 0; t < kWriters; t++)
            ts.emplace_back([&, t] {
                std::mt19937 rng(seed * 131 + t);
                (void)write_random(dev, h, rng, writes, 48, 6);
            });
        for (std::thread &t : ts)
            t.join();
    }
    // Every sector of the span against the history; what it holds becomes
    // the next round's base.
    void verify(io_history &h, const std::string &where)
    {
        verify_span(dev, h, 256, where, [this] { return host_log(); });
    }
    // What the platform does when the card drops off the bus: the channel
    // fails, so that everything waiting on the card ends.
    void watch()
    {
        unwatch();
        watching_ = true;
        watchdog_ = std::thread([this, c = ch, card = slot->card.get()] {
            while (watching_) {
                if (card->data_path().powered_off) {
                    brevon_fail_channel(c);
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    void unwatch()
    {
        watching_ = false;
        if (watchdog_.joinable())
            watchdog_.join();
    }
    void TearDown() override
    {
        unwatch();
        DeviceCard::TearDown();
    }
    // Power off and on; the attach may meet a cut of its own first (it
    // then fails or comes up, and the card is cycled again).
    void cycle_and_attach(std::mt19937 &rng, bool cut_in_attach)
    {
        unwatch();
        power_cut();
        if (cut_in_attach) {
            watch();
            slot->card->faults().power_cut_after(rng() % 4, rng() % 2);
            zmt_device *d = nullptr;
            (void)zmt_attach_device(ch, 0, 0, &d);
            unwatch();
            power_cut();
        }
        attach();
    }

    std::atomic<bool> watching_{false};
    std::thread watchdog_;
};

TEST_F(DeviceTorture, EveryRoundKeepsTheNewestAcknowledgedData)
{
    const u32 seed = env_or("ZMT_TORTURE_SEED", 20261228);
    const u32 rounds = env_or("ZMT_TORTURE_ROUNDS", 6);
    SCOPED_TRACE("ZMT_TORTURE_SEED=" + std::to_string(seed) + " ZMT_TORTURE_ROUNDS=" + std::to_string(rounds));
    std::mt19937 rng(seed);
    io_history h(kSpan);
    attach();
    for (u32 round = 0; round < rounds && !HasFatalFailure(); round++) {
        const u32 kind = round < 5 ? round : rng() % 5;
        const std::string where = "round " + std::to_string(round) + " kind " + std::to_string(kind);
        if (kind == 0)   // the power fails among the writers' programs
            slot->card->faults().power_cut_after(rng() % 24, rng() % 2);
        watch();
        run_writers(h, seed + round, 12 + rng() % 12);
        switch (kind) {
        case 0:
        case 1:   // right after the last completion: nothing more is flushed
            cycle_and_attach(rng, rng() % 3 == 0);
            break;
        case 2: { // clean detach: the attach loads the checkpoint
            unwatch();
            detach();
            attach();
            EXPECT_NE(0u, __atomic_load_n(&dev->flags, __ATOMIC_SEQ_CST) & ZMT_DEVICE_FLAG_FROM_CHECKPOINT)
                << where << host_log();
            break;
        }
        case 3:   // the power fails among the checkpoint's programs
            slot->card->faults().power_cut_after(rng() % 6, rng() % 2);
            (void)zmt_detach_device(ch, 0);
            dev = nullptr;
            cycle_and_attach(rng, false);
            break;
        default:  // a detach without a checkpoint: the attach rescans
            unwatch();
            detach(ZMT_DETACH_NO_CHECKPOINT);
            attach();
            EXPECT_EQ(0u, __atomic_load_n(&dev->flags, __ATOMIC_SEQ_CST) & ZMT_DEVICE_FLAG_FROM_CHECKPOINT)
                << where;
            break;
        }
        verify(h, where);
    }
}

}  // namespace
}  // namespace zmt_test
