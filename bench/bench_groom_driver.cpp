// Write amplification of the driver's groomer at steady state, on the small
// card model (by default with 128 LEBs, of a NAND part with 128 pages per
// block, so that the write admission's reserve of five LEBs leaves room at
// every fill level) with zero latency: the card is formatted with a device
// size that leaves 7, 13 or 28 percent of the data packets its LEBs hold
// free (the packets of an LEB less its index lists), written over whole
// once in order, overwritten `--warm` times more with random 4 KiB writes
// (uniform, or 80 % of the writes to 20 % of the space), and then measured
// over `--measure` more overwrites:
//
//   WA = bytes the channel programmed / host bytes written
//
// (the channel's own byte count of what requests carried, so the figure
// carries the copies, notes, bitmap records and erase-block headers alike,
// but not the pads that fill a page programmed before it was full), beside
// the steady-state host write rate and the host's share of what the channel
// programs (1 / WA, the fraction of the channel limit left to host writes),
// the rate at which the groomer copied data, and the bytes of the groomer's
// data buffers. "copy WA" counts only host and copied packets, (host +
// copied) / host, the figure bench_groom_wa simulates; the rest of WA is
// what the channel programs besides packet data (headers, notes, records,
// packet headers). "pad %" is the page pads' share of the media written
// (pads / (programmed + pads)): a write is acknowledged only once its page
// is on the media, so writers that wait for their writes leave pages
// padded, and pads take LEB space the groomer must then reclaim, which
// raises copy WA although no pad is counted in WA. `--writers` sets how many
// writers keep a 4 KiB write each in flight: with 4 a page of the small card
// (7 data pads) is mostly programmed part full; with 32 (the default) it is
// filled. "free" is the mean of the log's free space in LEBs over the
// measurement, "high" the high water mark in LEBs, at which grooming is
// wanted. The greedy figure for the same LEB count and data packets per
// LEB is the selector benchmark's (bench_groom_wa LEBS PACKETS KEEP); KEEP
// 6 is the driver's: writes are admitted only while more than the runway
// (5 LEBs and the metadata blocks) stays free, so 6 whole LEBs stay free
// beside the LEB being written. The whole small card is overwritten several
// times per load: run it from an optimized build. A benchmark program, not
// a test.
//
//   bench_groom_driver [--warm N] [--measure N] [--lebs N] [--pads N] [--load K]
//                      [--writers N] [--low-hpcnt N] [--high-hpcnt N]
//
// --lebs and --pads set the card's LEB count and data pads per bank;
// --load K runs only the K-th load of the table (0-3), so that the loads
// can run side by side. --low-hpcnt and --high-hpcnt set the water deltas'
// module parameters (hundredths of a percent of the capacity; each delta is
// at least one LEB).
#include "bench_formatted_card.h"
#include "channel/zmt_chan_fail.h"
#include "channel/zmt_channel.h"
#include "channel/zmt_request.h"
#include "datapath/zmt_bio.h"
#include "datapath/zmt_device.h"
#include "datapath/zmt_fwdmap.h"
#include "datapath/zmt_gc.h"
#include "datapath/zmt_groomer.h"
#include "kzmt_config.h"
#include "store/log/zmt_log_pool.h"
#include "store/log/zmt_log_state.h"

#include <card/card.h>
#include <vmk/log.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

u32 writers = 32;

// Bytes the channel has padded pages with, to program them before they were
// full.
u64 pad_bytes(const zamtrel_channel *ch) { return __atomic_load_n(&ch->res.pad_bytes, __ATOMIC_RELAXED); }

enum class Pattern { in_order, uniform, hot_cold };

// 4 KiB writes from `writers` writers, until `blocks` have been written:
// every 4 KiB block in order, or at random 4 KiB-aligned places; false when
// one fails.
bool overwrite(zmt_device *dev, u64 space_blocks, u64 blocks, Pattern pattern, u32 seed) {
    std::atomic<u64> next{0};
    std::atomic<bool> ok{true};
    std::vector<std::thread> ts;
    const bool hot_cold = pattern == Pattern::hot_cold;
    for (u32 t = 0; t < writers; t++)
        ts.emplace_back([&, t] {
            std::mt19937_64 rng(seed * 7 + t);
            std::vector<u8> buf(4096, (u8)t);
            const u64 hot = space_blocks / 5 ? space_blocks / 5 : 1;
            for (u64 n; ok && (n = next.fetch_add(1)) < blocks;) {
                u64 b = pattern == Pattern::in_order ? n % space_blocks : rng() % space_blocks;
                if (hot_cold)
                    b = rng() % 100 < 80 ? rng() % hot : hot + rng() % (space_blocks - hot);
                if (s32 rc = zmt_device_write_sync(dev, b * 8, 8, buf.data())) {
                    if (ok.exchange(false))
                        std::fprintf(stderr, "write at %lu failed: %d\n", (unsigned long)(b * 8), rc);
                }
            }
        });
    for (auto &t : ts)
        t.join();
    return ok;
}

struct Figures {
    double op = 0, wa = 0, host_mbs = 0, copy_mbs = 0, copy_wa = 0, free_lebs = 0, high_lebs = 0, pad_pct = 0;
    u32 lebs = 0, per = 0;
    u64 buffer_kib = 0;     // the groomer's data buffers
};

bool run(const card::Settings &st, double op, bool hot_cold, u32 warm, u32 measure, Figures *f) {
    // The data packets of the log's LEBs, from a first attach of a small
    // format.
    zmt_bench::formatted_card probe_rig;
    if (!probe_rig.up(st, 100000)) {
        probe_rig.down();
        return false;
    }
    zmt_log *log = &probe_rig.dev->data_log;
    f->lebs = log->leb_count;
    f->per = zmt_log_eb_data_packets(log, log->first_leb);
    const u64 raw = (u64)f->lebs * f->per;
    probe_rig.down();
    const u64 sectors = (u64)((double)raw * (1.0 - op)) / 8 * 8;
    zmt_bench::formatted_card r;
    if (!r.up(st, sectors)) {
        r.down();
        return false;
    }
    const u64 space = sectors / 8;
    const Pattern random = hot_cold ? Pattern::hot_cold : Pattern::uniform;
    bool ok = overwrite(r.dev, space, space, Pattern::in_order, 1);   // every block written once
    ok = ok && overwrite(r.dev, space, (u64)warm * space, random, 2);
    const u64 nand0 = __atomic_load_n(&r.ch->nv_phys_written, __ATOMIC_SEQ_CST);
    const u64 pads0 = pad_bytes(r.ch);
    const u64 copied0 = __atomic_load_n(&r.dev->data_log.groom_data_copied, __ATOMIC_SEQ_CST);
    const auto t0 = Clock::now();
    const u64 blocks = (u64)measure * space;
    // The free space, sampled while the load runs.
    const zmt_log *dlog = &r.dev->data_log;
    std::atomic<bool> measuring{true};
    double free_sum = 0;
    u64 samples = 0;
    std::thread sampler([&] {
        while (measuring) {
            free_sum += (double)__atomic_load_n(&dlog->free_packets, __ATOMIC_RELAXED) / dlog->packets_per_leb;
            samples++;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    ok = ok && overwrite(r.dev, space, blocks, random, 3);
    measuring = false;
    sampler.join();
    f->free_lebs = samples ? free_sum / (double)samples : 0;
    f->high_lebs = (double)zmt_gc_high_water(&r.dev->data_log) / dlog->packets_per_leb;
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    const u64 nand = __atomic_load_n(&r.ch->nv_phys_written, __ATOMIC_SEQ_CST) - nand0;
    const u64 pads = pad_bytes(r.ch) - pads0;
    f->pad_pct = nand + pads ? 100.0 * (double)pads / (double)(nand + pads) : 0;
    const double host = (double)blocks * 4096;
    const u64 copied = __atomic_load_n(&r.dev->data_log.groom_data_copied, __ATOMIC_SEQ_CST) - copied0;
    f->copy_mbs = secs > 0 ? (double)copied / secs / 1e6 : 0;
    f->copy_wa = host > 0 ? (host + (double)copied) / host : 0;
    if (const zmt_gc_control *gc = r.dev->data_log.gc)
        if (const zmt_groomer *g = gc->groomer)
            f->buffer_kib = zmt_groomer_buffer_bytes(g) / 1024;
    f->op = op;
    f->wa = host > 0 ? (double)nand / host : 0;
    f->host_mbs = secs > 0 ? host / secs / 1e6 : 0;
    if (!ok)
        std::fprintf(stderr, "a write failed\n");
    r.down();
    return ok;
}

}  // namespace

int main(int argc, char **argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);   // each figure as it is measured
    u32 warm = 4, measure = 4;
    int only = -1;
    card::Settings st = card::small_card_settings();
    st.leb_range_num = 128;
    st.nand_id = {0x2c, 0x68, 0x01, 0xa6, 0x89, 0x00, 0x00, 0x00};   // 128 pages of 4 KiB per block
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--warm"))
            warm = (u32)std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--measure"))
            measure = (u32)std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--lebs"))
            st.leb_range_num = (u32)std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--pads"))
            st.data_pads = (u32)std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--writers"))
            writers = (u32)std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--load"))
            only = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--low-hpcnt"))
            groomer_low_water_delta_hpcnt = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--high-hpcnt"))
            groomer_high_water_delta_hpcnt = std::atoi(argv[i + 1]);
    }
    if (!zmt_bench::driver_up())
        return 1;
    if (writers < 1)
        writers = 1;
    std::printf("steady state after %u overwrites, measured over %u more; 4 KiB writes from %u writers\n", warm,
                measure, writers);
    std::printf("%-26s %6s %9s %11s %12s %10s %14s %8s %6s %6s %6s\n", "load", "WA", "host MB/s", "host share",
                "LEBs x pkts", "copy MB/s", "groom buf KiB", "copy WA", "free", "high", "pad %");
    const struct {
        const char *name;
        double op;
        bool hot_cold;
    } loads[] = {{"uniform, 7 % free", 0.07, false},
                 {"uniform, 13 % free", 0.13, false},
                 {"uniform, 28 % free", 0.28, false},
                 {"hot/cold 80/20, 13 % free", 0.13, true}};
    int rc = 0;
    for (int k = 0; k < 4; k++) {
        const auto &l = loads[k];
        if (only >= 0 && only != k)
            continue;
        Figures f;
        if (!run(st, l.op, l.hot_cold, warm, measure, &f)) {
            std::printf("%-26s failed\n", l.name);
            rc = 1;
            continue;
        }
        std::printf("%-26s %6.2f %9.1f %10.0f%% %6u x %u %10.1f %14lu %8.2f %6.1f %6.1f %6.1f\n", l.name, f.wa,
                    f.host_mbs, f.wa > 0 ? 100.0 / f.wa : 0.0, f.lebs, f.per, f.copy_mbs, (unsigned long)f.buffer_kib,
                    f.copy_wa, f.free_lebs, f.high_lebs, f.pad_pct);
    }
    std::printf("greedy over the same geometry and reserve: bench_groom_wa LEBS PACKETS 6\n");
    zmt_bench::driver_down();
    return rc;
}
