// The system monitor's cost: host CPU per second of simulated time and the
// board-bus traffic of its passes, beside the bus's own time for that
// traffic. The monitor thread of a card the driver brought up is stopped
// and its passes are driven here on a compressed clock: one pass every
// 20 ms of simulated time, the sensors sampled once a simulated second.
//
// Two cards: the small one (temperature chip only, no board image loaded)
// and a fully populated one (power monitor, external power, board EEPROMs
// with the image loaded, a board of type 4 whose two system-monitor
// processors report temperature and power records). The full card is given
// a power limit of its own, so its power monitor is enabled and read every
// 100 ms as the power throttle samples it.
//
// The traffic is what the card model's bus counted: STARTs, STOPs (one per
// transaction), bytes each way, polls of a stretched clock. Two bus times
// are given for it:
// - line time by the driver's schedule: the delays the bit-banged protocol
//   waits (a written bit 13 us, its acknowledge 12 us; a read bit 12 us,
//   its acknowledge 13 us; a START 27 us, a STOP 34 us; a poll of a held
//   clock 2 us), what the passes would take if the CPU only waited;
// - the bus's bit-time limit: 10 us a bit at the standard 100 kHz rate,
//   nine bits a byte and one bit time for each START and STOP.
//
//   bench_sysmon [--seconds N] [--runs R]
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <card/board_bus.h>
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

struct Traffic {
    double starts = 0, stops = 0, out = 0, in = 0, held = 0;
};

double line_us(const Traffic &t)
{
    return t.starts * 27 + t.stops * 34 + t.out * (8 * 13 + 12) + t.in * (8 * 12 + 13) + t.held * 2;
}

double bit_limit_us(const Traffic &t) { return ((t.out + t.in) * 9 + t.starts + t.stops) * 10; }

int measure(const char *name, bool full, int seconds, int runs)
{
    card::Settings s = card::small_card_settings();
    s.exec = card::ExecMode::thread;
    if (full) {
        s.power_monitor = true;
        s.external_power = true;
        s.board_eeproms = true;
        s.board_type = 4;
    }
    auto c = card::Card::create(s);
    c->set_log_sink([](const std::string &) {});
    if (full) {
        card::BoardBus &bus = c->board();
        bus.set_sensor_records(card::kI2cSmpApp, false, {{137, 450}, {138, 460}, {139, 500}});
        bus.set_sensor_records(card::kI2cSmpApp, true, {{19, 3300}, {20, 1500}});
        bus.set_sensor_records(card::kI2cSmpAdapter, false, {{129, 312}});
        bus.set_sensor_records(card::kI2cSmpAdapter, true, {{29, 12000}, {30, 2500}});
    }
    vmk::pci_add_bridge(nullptr, 0, 1, 0, 1);
    pci_dev *pdev = c->plug(1, 0);
    std::string err;
    std::vector<std::string> params;
    if (!full)
        params.push_back("brevon_load_midprom=0");
    else  // a board of type 4 has external power: the monitor runs only with a limit of its own
        params.push_back("external_power_override=" + s.board_serial + ":25");
    vmk::module *mod = vmk::module_load_builtin(&vmk_module_desc, init_module, cleanup_module, params, &err);
    brevon_pci_card *k = pdev ? static_cast<brevon_pci_card *>(pci_get_drvdata(pdev)) : nullptr;
    zamtrel_nand_device *d = k ? k->pipeline[0] : nullptr;
    if (!mod || !d) {
        std::fprintf(stderr, "the driver did not bring up zmc0 (%s): %s\n", name, err.c_str());
        return 1;
    }
    if (full && !d->power_monitor_enabled) {
        std::fprintf(stderr, "the full card's power monitor is not enabled\n");
        return 1;
    }
    brevon_smp_stop(&d->channel);
    const int passes_per_s = 50;
    const double passes = (double)seconds * passes_per_s;
    std::vector<double> cpu, starts, stops, out, in, held;
    u64 now = 1'000'000;
    for (int r = 0; r < runs; ++r) {
        const card::BoardBus::Traffic t0 = c->board().traffic();
        double c0 = thread_cpu_s();
        for (int i = 0; i < seconds * passes_per_s; ++i, now += 20'000)
            zmt_smp_pass(d, now);
        cpu.push_back((thread_cpu_s() - c0) / seconds);
        const card::BoardBus::Traffic t = c->board().traffic();
        starts.push_back((double)(t.starts - t0.starts) / passes);
        stops.push_back((double)(t.stops - t0.stops) / passes);
        out.push_back((double)(t.bytes_out - t0.bytes_out) / passes);
        in.push_back((double)(t.bytes_in - t0.bytes_in) / passes);
        held.push_back((double)(t.held_reads - t0.held_reads) / passes);
    }
    Traffic per_pass{bench_median(starts), bench_median(stops), bench_median(out), bench_median(in),
                     bench_median(held)};
    const double cpu_us = bench_median(cpu) * 1e6;
    const double line = line_us(per_pass) * passes_per_s, limit = bit_limit_us(per_pass) * passes_per_s;
    std::printf("%s card\n", name);
    std::printf("  %-40s %12.1f us\n", "host CPU per simulated second", cpu_us);
    std::printf("  %-40s %12.3f\n", "transactions (STOPs) per pass", per_pass.stops);
    std::printf("  %-40s %12.3f\n", "STARTs per pass", per_pass.starts);
    std::printf("  %-40s %12.2f / %.2f\n", "bytes per pass, out / in", per_pass.out, per_pass.in);
    std::printf("  %-40s %12.3f\n", "stretched-clock polls per pass", per_pass.held);
    std::printf("  %-40s %12.1f us\n", "line time per second, driver schedule", line);
    std::printf("  %-40s %12.1f us\n", "bit-time limit per second, 100 kHz", limit);
    std::printf("  %-40s %12.3f\n", "CPU / line time", line > 0 ? cpu_us / line : 0.0);
    std::printf("  %-40s %12.3f\n", "CPU / bit-time limit", limit > 0 ? cpu_us / limit : 0.0);
    vmk::module_unload(mod);
    c->unplug();
    c.reset();
    vmk::pci_remove_all();
    return 0;
}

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
    if (seconds < 1 || runs < 1) {
        std::fprintf(stderr, "usage: bench_sysmon [--seconds N] [--runs R] (both at least 1)\n");
        return 2;
    }
    std::printf("system monitor, %d simulated seconds, median of %d runs\n", seconds, runs);
    if (measure("small", false, seconds, runs) != 0 || measure("full", true, seconds, runs) != 0)
        return 1;
    return 0;
}
