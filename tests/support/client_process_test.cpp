// Client processes for tests that run the simulated host's threads: a child
// run with run_client borrows this process's memory while the caller waits,
// gives back its result, leaves the environment as it was, and its unfreed
// allocations are no leak; it starts and finishes while other threads keep
// allocating. A spawned process talks over its standard input and output.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/client_process.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

using zmt_test::run_client;

TEST(RunClient, ResultPidAndSharedMemory)
{
    static volatile pid_t seen = 0;  // written by the child in the memory it borrows
    pid_t child = 0;
    EXPECT_EQ(run_client(
                  [] {
                      seen = getpid();
                      return 42;
                  },
                  &child),
              42);
    EXPECT_NE(child, getpid());
    EXPECT_EQ(seen, child);
    EXPECT_EQ(run_client([]() -> int { throw 1; }), 124);
}

TEST(RunClient, EnvironmentIsPutBack)
{
    ASSERT_EQ(setenv("ZMT_CLIENT_KEPT", "before", 1), 0);
    ASSERT_EQ(setenv("ZMT_CLIENT_DROPPED", "here", 1), 0);
    unsetenv("ZMT_CLIENT_ADDED");
    EXPECT_EQ(run_client([] {
                  setenv("ZMT_CLIENT_KEPT", "changed", 1);
                  unsetenv("ZMT_CLIENT_DROPPED");
                  setenv("ZMT_CLIENT_ADDED", "new", 1);
                  for (int i = 0; i < 50; ++i)  // enough to move the environment's array
                      setenv(("ZMT_CLIENT_FILL" + std::to_string(i)).c_str(), "x", 1);
                  return std::strcmp(getenv("ZMT_CLIENT_KEPT"), "changed") == 0 ? 0 : 1;
              }),
              0);
    ASSERT_NE(getenv("ZMT_CLIENT_KEPT"), nullptr);
    EXPECT_STREQ(getenv("ZMT_CLIENT_KEPT"), "before");
    ASSERT_NE(getenv("ZMT_CLIENT_DROPPED"), nullptr);
    EXPECT_STREQ(getenv("ZMT_CLIENT_DROPPED"), "here");
    EXPECT_EQ(getenv("ZMT_CLIENT_ADDED"), nullptr);
    EXPECT_EQ(getenv("ZMT_CLIENT_FILL7"), nullptr);
    // The environment still works afterwards.
    ASSERT_EQ(setenv("ZMT_CLIENT_AFTER", "ok", 1), 0);
    EXPECT_STREQ(getenv("ZMT_CLIENT_AFTER"), "ok");
    unsetenv("ZMT_CLIENT_KEPT");
    unsetenv("ZMT_CLIENT_DROPPED");
    unsetenv("ZMT_CLIENT_AFTER");
}

#if defined(__SANITIZE_ADDRESS__)
// Allocates and drops what it allocated.
__attribute__((noinline)) void drop_allocations()
{
    for (int i = 0; i < 16; ++i) {
        char *kept = static_cast<char *>(std::malloc(4000));
        std::memset(kept, 1, 4000);
    }
}

TEST(RunClient, WhatTheChildNeverFreesIsNoLeak)
{
    EXPECT_EQ(run_client([] {
                  drop_allocations();
                  return 0;
              }),
              0);
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
}
#endif

// Other threads allocate all the while, as the host's do; every child
// allocates too and comes back.
TEST(RunClient, ChildrenAllocateWhileOtherThreadsDo)
{
    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    for (int t = 0; t < 4; ++t)
        busy.emplace_back([&stop] {
            while (!stop.load()) {
                std::vector<std::string> v;
                for (int i = 0; i < 64; ++i)
                    v.emplace_back(200 + i, 'a');
            }
        });
    int bad = 0;
    for (int i = 0; i < 200; ++i)
        bad += run_client([i] {
                   std::vector<std::string> v;
                   for (int k = 0; k < 32; ++k)
                       v.emplace_back(100 + k + i, 'b');
                   return v.size() == 32 ? 0 : 1;
               }) != 0;
    stop = true;
    for (std::thread &t : busy)
        t.join();
    EXPECT_EQ(bad, 0);
}

TEST(SpawnedProcess, TalksOverItsStandardInputAndOutput)
{
    zmt_test::spawned_process p({"sh", "-c", "read x; echo \"got $x $ZMT_CLIENT_SPAWNED\"; exit 3"},
                                {"ZMT_CLIENT_SPAWNED=yes"});
    ASSERT_TRUE(p.started());
    EXPECT_NE(p.pid(), getpid());
    ASSERT_TRUE(p.write_line("hello"));
    std::string line;
    ASSERT_TRUE(p.read_line(&line));
    EXPECT_EQ(line, "got hello yes");
    EXPECT_FALSE(p.read_line(&line));
    EXPECT_EQ(p.wait(), 3);
    zmt_test::spawned_process missing({"/nonexistent/zmt-client"});
    EXPECT_FALSE(missing.started());
}

}  // namespace
