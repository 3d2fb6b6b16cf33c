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
//
//   misc_host_helper --exec-target ADDRESS
//
// The program a control-device caller execs in the tests: maps one page at
// ADDRESS (the address the caller's record had) filled with u32 7s, prints
// "mapped", and once a line comes on its standard input prints
// "word <first u32 there>", so the test sees whether anyone wrote into it.
#include <vmk/chardev.h>
#include <vmk/usercopy.h>

#include "support/misc_host_process.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

namespace {

volatile u32 g_host_word[4] = {7, 7, 7, 7};

long helper_ioctl(file *, unsigned int cmd, unsigned long arg)
{
    return cmd == 1 ? zmt_test::misc_add_one(arg) : -ENOTTY;
}

const file_operations g_fops = {nullptr, nullptr, helper_ioctl, nullptr, nullptr};

}  // namespace

static int exec_target(const char *address)
{
    void *want = reinterpret_cast<void *>(static_cast<uintptr_t>(std::strtoull(address, nullptr, 10)));
    void *p = mmap(want, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (p != want)
        return 4;
    volatile u32 *word = static_cast<volatile u32 *>(p);
    for (int i = 0; i < 4; ++i)
        word[i] = 7;
    std::printf("mapped\n");
    std::fflush(stdout);
    char line[16];
    if (!std::fgets(line, sizeof line, stdin))
        return 5;
    std::printf("word %u\n", static_cast<unsigned>(word[0]));
    std::fflush(stdout);
    return 0;
}

int main(int argc, char **argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--exec-target") == 0)
        return exec_target(argv[2]);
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
