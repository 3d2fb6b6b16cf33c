// A full device-attribute load through the library: a device handle on a
// card the driver brought up reads every attribute of the device kind (each
// group loaded once, as the first read of one of its attributes loads it),
// from an empty cache each round. Prints the wall time per load, the
// control-device round trips it took, the number of distinct commands among
// them (the least a load can send, one per command), and their ratio.
//
//   bench_attributes [--rounds N]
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
#include <vmk/module.h>
#include <vmk/pci.h>

#include "bench_median.h"
#include "handles/vxm_handle.h"
#include "qel_kinds.h"

extern "C" const vmk_module_descriptor vmk_module_desc;
extern "C" int init_module(void);
extern "C" void cleanup_module(void);

int main(int argc, char **argv)
{
    int rounds = 20;
    for (int i = 1; i + 1 < argc; i += 2)
        if (!std::strcmp(argv[i], "--rounds"))
            rounds = std::atoi(argv[i + 1]);
    char tmpl[] = "/tmp/zmt-bench-attributes-XXXXXX";
    if (!mkdtemp(tmpl))
        return 1;
    const std::string root = tmpl;
    vmk::set_system_root(root);
    ::setenv("ZMT_SYSROOT", root.c_str(), 1);

    card::Settings s = card::small_card_settings();
    s.exec = card::ExecMode::thread;
    auto c = card::Card::create(s);
    vmk::pci_add_bridge(nullptr, 0, 1, 0, 1);
    if (!c->plug(1, 0)) {
        std::fprintf(stderr, "the card could not be plugged\n");
        return 1;
    }
    std::string err;
    vmk::module *mod =
        vmk::module_load_builtin(&vmk_module_desc, init_module, cleanup_module, {"brevon_load_midprom=0"}, &err);
    if (!mod || !std::filesystem::exists(root + "/dev/zmc0")) {
        std::fprintf(stderr, "the driver did not bring up zmc0: %s\n", err.c_str());
        return 1;
    }
    qel::vxm_handle *h = nullptr;
    error_record e{};
    if (!qel_vxm_build_tables() || qel::vxm_handle::create_by_index(&h, &e, 0) != 0) {
        std::fprintf(stderr, "no device handle for zmc0: %s\n", e.message);
        return 1;
    }
    h->set_privileged(true);

    std::vector<double> ms;
    uint64_t trips = 0;
    unsigned distinct = 0, attributes = 0, served = 0;
    for (int r = 0; r < rounds; ++r) {
        h->flush_cache(nullptr);
        shell_dev_ioctl_stats_reset();
        auto t0 = std::chrono::steady_clock::now();
        attributes = served = 0;
        for (uint16_t id = 1; id < 389; ++id) {
            uint16_t g = 0;
            if (h->group_of(id, &g, nullptr) != 0)
                continue;
            ++attributes;
            if (h->fetch_attribute(id, nullptr) == 0)
                ++served;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        shell_dev_ioctl_stats(&trips, &distinct);
    }
    std::printf("full device-attribute load (%u attributes, %u loaded without error; median of %d rounds)\n",
                attributes, served, rounds);
    std::printf("%-12s %14s %18s %10s\n", "wall ms", "round trips", "distinct commands", "ratio");
    std::printf("%-12.2f %14llu %18u %10.2f\n", bench_median(ms), static_cast<unsigned long long>(trips), distinct,
                distinct ? static_cast<double>(trips) / distinct : 0.0);
    delete h;
    c->unplug();
    vmk::module_unload(mod);
    vmk::pci_remove_all();
    std::filesystem::remove_all(root);
    return 0;
}
