// Clients of a card's control device that run while the test goes on, as
// processes of their own (the test's process runs the host's threads, so it
// starts these instead of forking). The system root comes from ZMT_SYSROOT.
//
//   control_client_helper poll-waiter NODE
//     Opens NODE, prints "open", and waits up to 60 s for readable and
//     priority data; exits 0 when exactly those came.
//   control_client_helper removed-under NODE
//     Opens NODE and asks its API version, prints "y" (or "n" when either
//     failed), and once a line comes on its standard input checks that a
//     request on the open file and a new open both fail; exits 0 then.
#include <errno.h>
#include <poll.h>

#include <cstdio>
#include <cstring>

#include <shell/shell.h>
#include <zamtrel/zmt_ioctl.h>

namespace {

int poll_waiter(const char *node)
{
    int fd = shell_dev_open(node);
    if (fd < 0)
        return 1;
    std::printf("open\n");
    std::fflush(stdout);
    short rev = 0;
    if (shell_dev_poll(fd, POLLIN | POLLPRI, 60000, &rev) <= 0 || rev != (POLLIN | POLLPRI))
        return 2;
    shell_dev_close(fd);
    return 0;
}

int removed_under(const char *node)
{
    int fd = shell_dev_open(node);
    zamtrel_ioctl_api_version v{};
    const bool served = fd >= 0 && shell_dev_ioctl(fd, ZAMTREL_IOCTL_GET_API_VERSION, &v) >= 0;
    std::printf("%s\n", served ? "y" : "n");
    std::fflush(stdout);
    char line[16];
    if (std::fgets(line, sizeof line, stdin) == nullptr)
        return 1;
    if (!served)
        return 2;
    if (shell_dev_ioctl(fd, ZAMTREL_IOCTL_GET_API_VERSION, &v) >= 0)
        return 3;
    // The node is gone: a new open fails too.
    return shell_dev_open(node) >= 0 ? 4 : 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && std::strcmp(argv[1], "poll-waiter") == 0)
        return poll_waiter(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "removed-under") == 0)
        return removed_under(argv[2]);
    std::fprintf(stderr, "usage: control_client_helper poll-waiter|removed-under NODE\n");
    return 64;
}
