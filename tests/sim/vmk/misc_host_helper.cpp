// A host of one misc device, run as its own process so that a test can put
// it in another PID namespace than its client.
//
//   misc_host_helper ROOT [NAME]
//
// Registers NAME ("zmcns" when not given) under ROOT/dev; its ioctl 1 adds one to each of the four
// u32 at the caller's address and answers their sum (as the in-process
// tests' device does). Prints "ready <address of a host word> <pid>" once it
// serves, then "host-word <value>" and exits when its standard input ends.
// Killed instead, it leaves its socket behind, as a host that lost power.
#include <vmk/chardev.h>
#include <vmk/usercopy.h>

#include "support/misc_host_process.h"

#include <cerrno>
#include <cstdio>
#include <unistd.h>

namespace {

volatile u32 g_host_word[4] = {7, 7, 7, 7};

long helper_ioctl(file *, unsigned int cmd, unsigned long arg)
{
    return cmd == 1 ? zmt_test::misc_add_one(arg) : -ENOTTY;
}

const file_operations g_fops = {nullptr, nullptr, helper_ioctl, nullptr, nullptr};

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2 && argc != 3)
        return 2;
    vmk::set_system_root(argv[1]);
    miscdevice dev{MISC_DYNAMIC_MINOR, argc == 3 ? argv[2] : "zmcns", &g_fops, nullptr, 0};
    if (misc_register(&dev) != 0)
        return 3;
    std::printf("ready %llu %d\n",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(g_host_word)),
                static_cast<int>(getpid()));
    std::fflush(stdout);
    char b;
    while (read(0, &b, 1) > 0) {
    }
    misc_deregister(&dev);
    std::printf("host-word %u\n", static_cast<unsigned>(g_host_word[0]));
    std::fflush(stdout);
    return 0;
}
