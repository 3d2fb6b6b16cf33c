// Clients of a misc device that run beside the test as processes of their
// own (the test's process runs the host, so it starts these instead of
// forking them).
//
//   misc_client_helper kept-by-child NODE
//     Connects to NODE (closed on exec), forks a child that keeps the
//     descriptor, and execs sleep; once the opener is another program the
//     child sends add-one on a record of its own and prints
//     "result <ioctl result> word <the record's first u32>".
//
//   misc_client_helper after-request NODE HOW EXEC_TARGET
//     Maps a record at a fixed address, connects to NODE and sends the gated
//     add-one on it; then, by HOW, execs "EXEC_TARGET --exec-target ADDRESS"
//     with the descriptor closed on exec ("exec-closing") or kept
//     ("exec-keeping"), or forks a child that answers the copies from its
//     own memory ("child-answers"), prints "mapped", waits for a line on its
//     standard input and prints "word <the record's first u32>".
//     Exits 5 when the fixed address cannot be mapped.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "support/misc_wire_client.h"

namespace {

constexpr unsigned kCmdAddOne = 1;
constexpr unsigned kCmdGatedAddOne = 3;

int kept_by_child(const std::string &node)
{
    zmt_test::misc_wire_client c;
    if (!c.connect_to(node, SOCK_CLOEXEC) || c.open_result != 0)
        return 2;
    int gate[2];
    if (pipe2(gate, O_CLOEXEC) != 0)
        return 3;
    pid_t kid = fork();
    if (kid < 0)
        return 4;
    if (kid == 0) {
        close(gate[1]);
        char b;
        while (read(gate[0], &b, 1) > 0) {
        }  // end of file: the opener is another program now
        static u32 buf[4] = {1, 2, 3, 4};
        zmc_wire_reply r = c.call(ZMC_WIRE_IOCTL, kCmdAddOne, reinterpret_cast<u64>(buf));
        std::printf("result %d word %u\n", static_cast<int>(r.result), static_cast<unsigned>(buf[0]));
        std::fflush(stdout);
        _exit(0);
    }
    close(gate[0]);
    execl("/bin/sleep", "sleep", "0.2", static_cast<char *>(nullptr));
    return 127;
}

// The caller's copy of a record at a fixed address, so that a program it
// execs can map the very same address.
u32 *map_fixed_record()
{
    void *want = reinterpret_cast<void *>(sizeof(void *) == 8 ? uintptr_t{0x6a5a00000000} : uintptr_t{0x5a000000});
    void *p = mmap(want, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    return p == want ? static_cast<u32 *>(p) : nullptr;
}

int after_request(const std::string &node, const std::string &how, const char *exec_target)
{
    const bool keeping = how == "exec-keeping", answering = how == "child-answers";
    if (!keeping && !answering && how != "exec-closing")
        return 64;
    u32 *rec = map_fixed_record();
    if (!rec)
        return 5;
    for (u32 i = 0; i < 4; ++i)
        rec[i] = i + 1;
    zmt_test::misc_wire_client c;
    if (!c.connect_to(node, keeping ? 0 : SOCK_CLOEXEC) || c.open_result != 0 ||
        !c.send_call(ZMC_WIRE_IOCTL, kCmdGatedAddOne, reinterpret_cast<u64>(rec)))
        return 2;
    if (answering) {
        pid_t kid = fork();
        if (kid == 0) {
            // Answers the copy requests on the shared connection.
            for (u32 i = 0; i < 4; ++i)
                rec[i] = 100;
            c.answer();
            _exit(0);
        }
        (void)!write(1, "mapped\n", 7);
        char line[16];
        (void)!read(0, line, sizeof line);  // the host is done
        waitpid(kid, nullptr, 0);
        dprintf(1, "word %u\n", rec[0]);
        return 0;
    }
    execl(exec_target, exec_target, "--exec-target", std::to_string(reinterpret_cast<uintptr_t>(rec)).c_str(),
          static_cast<char *>(nullptr));
    return 127;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && std::strcmp(argv[1], "kept-by-child") == 0)
        return kept_by_child(argv[2]);
    if (argc == 5 && std::strcmp(argv[1], "after-request") == 0)
        return after_request(argv[2], argv[3], argv[4]);
    std::fprintf(stderr, "usage: misc_client_helper kept-by-child NODE | after-request NODE HOW EXEC_TARGET\n");
    return 64;
}
