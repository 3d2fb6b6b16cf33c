// The system monitor's cost: host CPU per second of simulated time and the
// board-bus transactions of each pass, beside the bus's own time for those
// transactions (the line delays of the bit-banged protocol: what the passes
// would take if the CPU did nothing but wait on the bus). The monitor
// thread of a card the driver brought up is stopped and its passes are
// driven here on a compressed clock: one pass every 20 ms of simulated
// time, the sensors sampled once a simulated second.
//
//   bench_sysmon [--seconds N] [--runs R]
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <card/card.h>
#include <vmk/module.h>
#include <vmk/pci.h>

#include "bench_median.h"
#include "board/zmt_nand_device.h"
#include "board/zmt_sysmon.h"

extern "C" const vmk_module_descriptor vmk_module_desc;
extern "C" int init_module(void);
extern "C" void cleanup_module(void);

namespace {

double thread_cpu_s()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

// The line delays of one transaction of `bytes` bytes with `starts` start
// conditions and one stop per start, in microseconds, by the driver's
// schedule: a written bit 13 us, an acknowledge 12 us, a read bit 12 us and
// its acknowledge 13 us, a start 27 us, a stop 34 us.
double bus_us(double starts, double bytes) { return starts * (27 + 34) + bytes * (8 * 13 + 12); }

}  // namespace

int main(int argc, char **argv)
{
    int seconds = 20, runs = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--seconds"))
            seconds = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--runs"))
            runs = std::atoi(argv[i + 1]);
    }
    card::Settings s = card::small_card_settings();
    s.exec = card::ExecMode::thread;
    auto c = card::Card::create(s);
    vmk::pci_add_bridge(nullptr, 0, 1, 0, 1);
    pci_dev *pdev = c->plug(1, 0);
    std::string err;
    vmk::module *mod =
        vmk::module_load_builtin(&vmk_module_desc, init_module, cleanup_module, {"brevon_load_midprom=0"}, &err);
    brevon_pci_card *k = pdev ? static_cast<brevon_pci_card *>(pci_get_drvdata(pdev)) : nullptr;
    zamtrel_nand_device *d = k ? k->pipeline[0] : nullptr;
    if (!mod || !d) {
        std::fprintf(stderr, "the driver did not bring up zmc0: %s\n", err.c_str());
        return 1;
    }
    brevon_smp_stop(&d->channel);
    const int passes_per_s = 50;
    std::vector<double> cpu, starts;
    u64 now = 1'000'000;
    for (int r = 0; r < runs; ++r) {
        u64 s0 = c->board().starts();
        double t0 = thread_cpu_s();
        for (int i = 0; i < seconds * passes_per_s; ++i, now += 20'000)
            zmt_smp_pass(d, now);
        cpu.push_back((thread_cpu_s() - t0) / seconds);
        starts.push_back((double)(c->board().starts() - s0) / (seconds * passes_per_s));
    }
    double cpu_s = bench_median(cpu), st = bench_median(starts);
    // Each sampling round reads the temperature chip: a register read of
    // two starts, three written bytes and one read byte.
    double per_pass_us = bus_us(st, st * 2);
    std::printf("system monitor, %d simulated seconds, median of %d runs\n", seconds, runs);
    std::printf("%-34s %12.1f us\n", "host CPU per simulated second", cpu_s * 1e6);
    std::printf("%-34s %12.3f\n", "bus starts per pass", st);
    std::printf("%-34s %12.1f us\n", "bus time of a second's passes", per_pass_us * passes_per_s);
    std::printf("%-34s %12.2f\n", "CPU / bus time", cpu_s * 1e6 / (per_pass_us * passes_per_s));
    vmk::module_unload(mod);
    c->unplug();
    c.reset();
    vmk::pci_remove_all();
    return 0;
}
