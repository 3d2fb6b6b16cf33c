// Control-device round trips per second from separate client processes:
// GET_API_VERSION and a KINFO read of a small text node on a card the driver
// brought up, beside a bare echo device served over the same socket
// transport (answers 8 bytes, one copy out, as GET_API_VERSION does) as the
// baseline. Each figure
// is the median of a few runs; the ratio is the command's rate over the
// echo's at the same client count.
//
//   bench_control [--rounds N] [--runs R]
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <card/card.h>
#include <shell/shell.h>
#include <vmk/chardev.h>
#include <vmk/clock.h>
#include <vmk/log.h>
#include <vmk/module.h>
#include <vmk/pci.h>
#include <vmk/usercopy.h>
#include <zamtrel/zmt_ioctl.h>

#include "bench_median.h"

extern "C" const vmk_module_descriptor vmk_module_desc;
extern "C" int init_module(void);
extern "C" void cleanup_module(void);

namespace {

constexpr u32 k_echo_cmd = 0xc0087801u;

long echo_ioctl(struct file *, unsigned int cmd, unsigned long arg)
{
    if (cmd != k_echo_cmd)
        return -ENOTTY;
    const u64 v = 61;
    return copy_to_user(reinterpret_cast<void *>(arg), &v, sizeof v) ? -EFAULT : 0;
}
int echo_open(struct inode *, struct file *) { return 0; }
int echo_release(struct inode *, struct file *) { return 0; }
const file_operations g_echo_fops = {nullptr, echo_open, echo_ioctl, nullptr, echo_release};

enum class kind { echo, api_version, kinfo };

// One client: `rounds` requests of the kind on its own connection; the exit
// code says whether every one succeeded.
int client(const char *node, kind k, int rounds)
{
    int fd = shell_dev_open(node);
    if (fd < 0)
        return 1;
    std::vector<u8> buf(sizeof(zamtrel_ioctl_kinfo) + 4096, 0);
    for (int i = 0; i < rounds; ++i) {
        int rc;
        if (k == kind::echo) {
            u64 v = (u64)i;
            rc = shell_dev_ioctl(fd, k_echo_cmd, &v);
        } else if (k == kind::api_version) {
            zamtrel_ioctl_api_version v{};
            rc = shell_dev_ioctl(fd, ZAMTREL_IOCTL_GET_API_VERSION, &v);
            if (rc == 0 && v.major != 61)
                rc = -1;
        } else {
            auto *rec = reinterpret_cast<zamtrel_ioctl_kinfo *>(buf.data());
            std::memset(rec, 0, sizeof *rec);
            std::strcpy(rec->path, "zamtrel.version");
            rec->type = 6;
            rec->mode = 0x100;
            rec->size = 4096;
            rc = shell_dev_ioctl(fd, ZAMTREL_IOCTL_KINFO, rec);
        }
        if (rc < 0)
            return 2;
    }
    shell_dev_close(fd);
    return 0;
}

// Requests per second over all clients.
double run(const std::string &root, const char *node, kind k, int clients, int rounds)
{
    auto t0 = std::chrono::steady_clock::now();
    std::vector<pid_t> kids;
    for (int c = 0; c < clients; ++c) {
        pid_t p = fork();
        if (p == 0) {
            ::setenv("ZMT_SYSROOT", root.c_str(), 1);
            _exit(client(node, k, rounds));
        }
        kids.push_back(p);
    }
    bool ok = true;
    for (pid_t p : kids) {
        int st = 0;
        ok = waitpid(p, &st, 0) == p && WIFEXITED(st) && WEXITSTATUS(st) == 0 && ok;
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!ok) {
        std::fprintf(stderr, "a client failed\n");
        std::exit(1);
    }
    return clients * rounds / s;
}

}  // namespace

int main(int argc, char **argv)
{
    int rounds = 20000, runs = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--rounds"))
            rounds = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--runs"))
            runs = std::atoi(argv[i + 1]);
    }
    char tmpl[] = "/tmp/zmt-bench-control-XXXXXX";
    if (!mkdtemp(tmpl))
        return 1;
    const std::string root = tmpl;
    vmk::set_system_root(root);

    card::Settings s = card::small_card_settings();
    s.exec = card::ExecMode::thread;
    auto c = card::Card::create(s);
    vmk::pci_add_bridge(nullptr, 0, 1, 0, 1);
    if (!c->plug(1, 0))
        return 1;
    std::string err;
    vmk::module *mod =
        vmk::module_load_builtin(&vmk_module_desc, init_module, cleanup_module, {"brevon_load_midprom=0"}, &err);
    if (!mod || !std::filesystem::exists(root + "/dev/zmc0")) {
        std::fprintf(stderr, "the driver did not bring up zmc0: %s\n", err.c_str());
        return 1;
    }
    miscdevice echo{MISC_DYNAMIC_MINOR, "zmcecho", &g_echo_fops, nullptr, 0};
    if (misc_register(&echo) != 0)
        return 1;

    std::printf("control-device round trips per second (%d per client, median of %d runs)\n", rounds, runs);
    std::printf("%-8s %14s %16s %10s %14s %10s\n", "clients", "echo", "GET_API_VERSION", "ratio", "KINFO", "ratio");
    for (int clients : {1, 8}) {
        std::vector<double> e, a, k;
        for (int r = 0; r < runs; ++r) {
            e.push_back(run(root, "/dev/zmcecho", kind::echo, clients, rounds));
            a.push_back(run(root, "/dev/zmc0", kind::api_version, clients, rounds));
            k.push_back(run(root, "/dev/zmc0", kind::kinfo, clients, rounds));
        }
        double me = bench_median(e), ma = bench_median(a), mk = bench_median(k);
        std::printf("%-8d %14.0f %16.0f %10.2f %14.0f %10.2f\n", clients, me, ma, ma / me, mk, mk / me);
    }
    misc_deregister(&echo);
    vmk::module_unload(mod);
    c->unplug();
    c.reset();
    vmk::pci_remove_all();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return 0;
}
