// The log's table on a channel: a caller inside it keeps the log's teardown
// from going on until it has returned, and after the unhook no call reaches
// the log.
#include <gtest/gtest.h>

#include "channel/zmt_chan_log_ops.h"
#include "channel/zmt_channel.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace {

std::atomic<int> g_inside{0};
std::atomic<bool> g_release{false};
std::atomic<int> g_calls{0};

// A scan request that stays inside the table until the test lets it go.
int held_request_scan(zamtrel_channel *, u16) {
    g_calls++;
    g_inside = 1;
    while (!g_release)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    g_inside = 0;
    return 7;
}

const zmt_log_channel_ops kTable = {nullptr, nullptr, nullptr, held_request_scan, nullptr, nullptr,
                                    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

TEST(LogOpsUnhook, WaitsForTheCallerInsideAndStopsLaterCalls) {
    auto ch = std::make_unique<zamtrel_channel>();
    ch->log_ops = &kTable;
    std::atomic<int> rc{0};
    std::thread caller([&] { rc = zmt_log_op_request_scan(ch.get(), 3); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!g_inside && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(1, g_inside.load());
    std::atomic<bool> unhooked{false};
    std::thread teardown([&] {
        zmt_log_ops_unhook(ch.get());
        unhooked = true;
    });
    // The table is off the channel at once; the unhook returns only after
    // the caller inside it has.
    while (__atomic_load_n(&ch->log_ops, __ATOMIC_SEQ_CST) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(nullptr, __atomic_load_n(&ch->log_ops, __ATOMIC_SEQ_CST));
    EXPECT_FALSE(unhooked.load());
    EXPECT_EQ(1, g_inside.load());
    g_release = true;
    caller.join();
    teardown.join();
    EXPECT_TRUE(unhooked.load());
    EXPECT_EQ(7, rc.load());
    // Nothing reaches the log any more.
    EXPECT_EQ(0, zmt_log_op_request_scan(ch.get(), 3));
    EXPECT_EQ(1, g_calls.load());
}

}  // namespace
