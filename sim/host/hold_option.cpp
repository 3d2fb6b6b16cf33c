// "--hold-thread NAME:PATH", for tests that must catch the driver in the
// middle of its own work: from the module's load on, the creation of every
// kernel thread whose name contains NAME waits until the file PATH exists
// (at most two minutes, so that a test that never lets go still ends).
// PATH.held, made when the first creation starts to wait, tells the test
// that the driver is there. An attach, for one, waits at its groomer's
// thread ("-groom") with the channel taken and its device not yet open to
// anyone, as a slow log recovery would.
#include "host_options.h"

#include <vmk/kthread.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace {

std::string g_name;
std::string g_release;

void hold(const char *name)
{
    if (std::string(name).find(g_name) == std::string::npos || ::access(g_release.c_str(), F_OK) == 0)
        return;
    const std::string held = g_release + ".held";
    const int fd = ::open(held.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0)
        ::close(fd);
    std::fprintf(stderr, "zmt-sim: holding the creation of thread %s\n", name);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (::access(g_release.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

const zmt_sim::option_registrar hold_option(
    {"--hold-thread", true, "NAME:PATH  (tests) hold creating kernel threads named *NAME* until PATH exists",
     [](const std::string &v, std::string *error) {
         const size_t colon = v.find(':');
         if (colon == 0 || colon == std::string::npos || colon + 1 == v.size()) {
             *error = "--hold-thread wants NAME:PATH, not '" + v + "'";
             return false;
         }
         g_name = v.substr(0, colon);
         g_release = v.substr(colon + 1);
         return true;
     }},
    {[](std::string *) {
         if (!g_name.empty())
             vmk::kthread_set_create_hook(hold);
         return true;
     },
     [] { vmk::kthread_set_create_hook(nullptr); }, nullptr, nullptr});

}  // namespace
