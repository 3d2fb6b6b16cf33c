// Clocks and sleeps behind one seam, with a virtual clock for tests.
#include "shell/shell.h"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace {

std::atomic<bool> g_virtual{false};
std::atomic<uint64_t> g_virtual_us{0};     // monotonic microseconds
std::atomic<int64_t> g_virtual_wall_base{0};  // wall seconds at switch-on
std::atomic<uint64_t> g_virtual_start_us{0};

uint64_t real_monotonic_us()
{
    timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

}  // namespace

void shell_clock_set_virtual(bool on)
{
    if (on && !g_virtual.load()) {
        uint64_t now = real_monotonic_us();
        g_virtual_us = now;
        g_virtual_start_us = now;
        g_virtual_wall_base = static_cast<int64_t>(::time(nullptr));
    }
    g_virtual = on;
}

bool shell_clock_is_virtual() { return g_virtual.load(); }

void shell_clock_advance_us(uint64_t us) { g_virtual_us += us; }

time_t shell_time()
{
    if (g_virtual.load())
        return static_cast<time_t>(g_virtual_wall_base.load() +
                                   static_cast<int64_t>((g_virtual_us.load() - g_virtual_start_us.load()) / 1000000u));
    return ::time(nullptr);
}

uint64_t shell_monotonic_us()
{
    return g_virtual.load() ? g_virtual_us.load() : real_monotonic_us();
}

clock_t shell_clock()
{
    if (g_virtual.load())
        return static_cast<clock_t>((g_virtual_us.load() - g_virtual_start_us.load()) *
                                    static_cast<uint64_t>(CLOCKS_PER_SEC) / 1000000u);
    return ::clock();
}

void shell_usleep(uint64_t us)
{
    if (g_virtual.load()) {
        g_virtual_us += us;
        return;
    }
    timespec ts{static_cast<time_t>(us / 1000000u), static_cast<long>((us % 1000000u) * 1000u)};
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void shell_sleep(unsigned seconds) { shell_usleep(static_cast<uint64_t>(seconds) * 1000000u); }
