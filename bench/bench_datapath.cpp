// Block I/O through the data path of an attached device: 4 KiB random and
// 128 KiB sequential writes and reads at queue depths 1, 32 and 256, on the
// small card model with zero latency and with its NAND times on. Each figure
// is one run on a freshly formatted and attached card (reads run over data
// written first): IOPS, MB/s, the host CPU per I/O of the whole process and
// of the driver's own threads (the process without the card model's
// threads) and, with latencies on, the share of the model's channel limit:
// the pages per second its banks and NAND bus can program or read (array
// time plus the page's bus transfer per bank, the bus shared; the request
// benchmark's figure), in host bytes of the data log's packets; at queue
// depth 1 also the most one I/O at a time can reach, one bank busy at a
// time, as a share of that limit. With zero
// latency the card model runs inline on the driver's threads, so the two
// CPU figures are one.
// A benchmark program, not a test.
//
//   bench_datapath [--ios N] [--quick]
//
// --ios sets the I/Os of a 4 KiB run (2000 by default; a 128 KiB run makes
// a tenth as many); --quick is the suite's short run: 64 I/Os per run at
// queue depths 1 and 32 without latencies, failing when an I/O fails or
// reads back wrong data.
#include "bench_formatted_card.h"
#include "channel/zmt_chan_fail.h"
#include "channel/zmt_channel.h"
#include "channel/zmt_request.h"
#include "datapath/zmt_bio.h"
#include "datapath/zmt_device.h"
#include "datapath/zmt_fwdmap.h"
#include "store/log/zmt_log_state.h"
#include "channel/zmt_geometry.h"

#include <card/card.h>
#include <sys/resource.h>
#include <vmk/log.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;


bool g_ok = true;
void fail(const char *what, int rc) {
    std::fprintf(stderr, "%s failed: %d\n", what, rc);
    g_ok = false;
}

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (double)u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + (double)u.ru_stime.tv_sec +
           u.ru_stime.tv_usec / 1e6;
}


// Keeps `depth` bios in flight until `count` have completed.
struct Load {
    std::mutex m;
    std::condition_variable cv;
    u32 in_flight = 0;
    u32 done = 0;
    s32 first_error = 0;
};

void on_done(kzmt_bio *bio, u64, s32 status) {
    Load *l = static_cast<Load *>(bio->callback_arg);
    std::lock_guard<std::mutex> g(l->m);
    if (status && !l->first_error)
        l->first_error = status;
    l->in_flight--;
    l->done++;
    l->cv.notify_all();
}

struct Result {
    double seconds = 0, cpu = 0, card_cpu = 0;
    u32 ios = 0;
};

// The model's channel limit in host MB/s of the data log for I/Os of
// `bytes`: writes fill whole pages (the channel packs them), so pages per
// second of the banks and bus for a program times the host bytes a page
// holds; a read of a part of a page still waits its page's array read but
// moves only its part over the bus.
// one_at_a_time: the same for one I/O at a time instead, one bank busy at a
// time: a page's array operation and transfer after another, each moving
// the I/O's part of its page (a write shorter than a page programs it with
// only its own bytes).
double channel_limit_mbs(card::Card *card, zamtrel_channel *ch, const zmt_device *dev, bool write, u32 bytes,
                         bool one_at_a_time = false)
{
    card::Card::ArrayTimes t = card->nand_array_times();
    const zmt_nand_geometry &g = ch->geom;
    const double banks = g.banks ? g.banks : 1;
    const double cols = g.data_pads ? (double)((g.raw_page_bytes + g.data_pads - 1) / g.data_pads) : 0;
    const zmt_eb_layout &l = dev->data_log.eb_layout;
    const double host = l.packet_stride ? (double)zmt_page_capacity(ch, 1, 0) * l.packet_bytes / l.packet_stride : 0;
    if (host <= 0)
        return 0;
    const double part = write ? 1 : std::min(1.0, bytes / host);   // of a page, per array operation
    const double xfer = part * cols * (double)(write ? t.write_cycle_ps : t.read_cycle_ps) / 1000;
    const double per_bank = (double)(write ? t.program_ns : t.read_ns) + xfer;
    if (per_bank <= 0)
        return 0;
    if (one_at_a_time)
        return 1e9 / per_bank * (write ? std::min<double>(bytes, host) : part * host) / 1e6;
    double ops = banks * 1e9 / per_bank;
    if (xfer > 0)
        ops = std::min(ops, 1e9 / xfer);
    return ops * part * host / 1e6;
}

Result run(card::Card *card, zmt_device *dev, u8 cmd, u32 sectors, bool random, u32 depth, u32 count, u64 span,
           std::vector<u8> &buf) {
    Load l;
    std::mt19937_64 rng(7);
    const u64 slots = span / sectors;
    const double cpu0 = cpu_seconds();
    const u64 card0 = card->thread_cpu_ns();
    const auto t0 = Clock::now();
    for (u32 i = 0; i < count; i++) {
        {
            std::unique_lock<std::mutex> g(l.m);
            l.cv.wait(g, [&] { return l.in_flight < depth; });
            l.in_flight++;
        }
        kzmt_bio *bio = kzmt_bio_alloc(dev);
        if (!bio) {
            fail("bio", -ENOMEM);
            break;
        }
        const u64 slot = random ? rng() % slots : i % slots;
        bio->cmd = cmd;
        bio->sector = slot * sectors;
        bio->size = (u64)sectors * 512;
        bio->callback = on_done;
        bio->callback_arg = &l;
        // Every bio in flight has its own part of the buffer.
        const size_t part = (size_t)(i % depth) * sectors * 512;
        kzmt_sgl_map_bytes(bio->sgl, buf.data() + part, (u32)bio->size);
        kzmt_bio_submit(bio);
    }
    std::unique_lock<std::mutex> g(l.m);
    l.cv.wait(g, [&] { return l.in_flight == 0; });
    Result r;
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    r.cpu = cpu_seconds() - cpu0;
    r.card_cpu = (double)(card->thread_cpu_ns() - card0) / 1e9;
    r.ios = l.done;
    if (l.first_error) {
        // What the driver said about it.
        fail(cmd == KZMT_BIO_READ ? "read" : "write", l.first_error);
        int shown = 0;
        for (const std::string &line : vmk::log_lines())
            if (line.find("<3>") != std::string::npos && line.find("LEB map") == std::string::npos && shown++ < 20)
                std::fprintf(stderr, "  %s\n", line.c_str());
    }
    return r;
}

// limit: the channel limit in MB/s, 0 for none (zero latency); single: the
// most one I/O at a time can reach (printed at queue depth 1).
void print(const char *what, u32 depth, const Result &r, u32 bytes, double limit, double single) {
    const double iops = r.ios / r.seconds, mbs = iops * bytes / 1e6;
    char share[128] = "";
    if (limit > 0 && depth == 1 && single > 0)
        std::snprintf(share, sizeof share, "  %5.1f %% of %.1f MB/s (one at a time reaches at most %.1f %%)",
                      100 * mbs / limit, limit, 100 * std::min(single, limit) / limit);
    else if (limit > 0)
        std::snprintf(share, sizeof share, "  %5.1f %% of %.1f MB/s", 100 * mbs / limit, limit);
    std::printf("  %-24s QD %3u  %9.0f IOPS  %8.1f MB/s  %7.1f us CPU/IO  %7.1f us driver%s\n", what, depth, iops,
                mbs, r.cpu / r.ios * 1e6, (r.cpu - r.card_cpu) / r.ios * 1e6, share);
}

}  // namespace

int main(int argc, char **argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    u32 ios = 2000;
    bool quick = false;
    for (int i = 1; i < argc; i++) {
        if (!std::strcmp(argv[i], "--ios") && i + 1 < argc)
            ios = (u32)std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--quick"))
            quick = true;
    }
    if (quick)
        ios = 64;
    if (!zmt_bench::driver_up())
        return 1;
    const std::vector<u32> depths = quick ? std::vector<u32>{1, 32} : std::vector<u32>{1, 32, 256};
    std::vector<u8> buf((size_t)256 * 256 * 512);
    for (bool latency : quick ? std::vector<bool>{false} : std::vector<bool>{false, true}) {
        std::printf("%s\n", latency ? "NAND latencies on" : "zero latency");
        struct Kind {
            const char *name;
            u32 sectors;
            bool random;
        } kinds[] = {{"4 KiB random", 8, true}, {"128 KiB sequential", 256, false}};
        for (const Kind &k : kinds) {
            const u32 count = k.sectors == 8 ? ios : std::max<u32>(ios / 10, 8);
            const u64 span = std::min<u64>((u64)count * k.sectors, 200000);
            for (u32 d : depths) {
                card::Settings st = card::small_card_settings();
                if (latency) {
                    st.exec = card::ExecMode::thread;
                    st.nand_latency = true;
                }
                zmt_bench::formatted_card rig;
                if (!rig.up(st, 400000)) {
                    rig.down();
                    fail("card set-up", -1);
                    break;
                }
                for (size_t i = 0; i < buf.size(); i++)
                    buf[i] = (u8)(i * 7 + d);
                card::Card *card = rig.slot->card.get();
                const u32 io = k.sectors * 512;
                if (latency && &k == kinds && d == depths[0]) {
                    const card::Card::ArrayTimes t = card->nand_array_times();
                    std::printf("  (%u banks; array read %.1f us, program %.1f us; bus cycle read %.1f ns, "
                                "write %.1f ns)\n",
                                (unsigned)rig.ch->geom.banks, t.read_ns / 1e3, t.program_ns / 1e3,
                                t.read_cycle_ps / 1e3, t.write_cycle_ps / 1e3);
                }
                const double wl = latency ? channel_limit_mbs(card, rig.ch, rig.dev, true, io) : 0;
                const double rl = latency ? channel_limit_mbs(card, rig.ch, rig.dev, false, io) : 0;
                const double w1 = latency ? channel_limit_mbs(card, rig.ch, rig.dev, true, io, true) : 0;
                const double r1 = latency ? channel_limit_mbs(card, rig.ch, rig.dev, false, io, true) : 0;
                Result w = run(card, rig.dev, KZMT_BIO_WRITE, k.sectors, k.random, d, count, span, buf);
                print((std::string(k.name) + " write").c_str(), d, w, k.sectors * 512, wl, w1);
                Result r = run(card, rig.dev, KZMT_BIO_READ, k.sectors, k.random, d, count, span, buf);
                print((std::string(k.name) + " read").c_str(), d, r, k.sectors * 512, rl, r1);
                rig.down();
            }
        }
    }
    zmt_bench::driver_down();
    return g_ok ? 0 : 1;
}
