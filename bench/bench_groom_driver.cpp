// Write amplification of the driver's groomer at steady state, on the small
// card model with zero latency: the card is formatted
// with a device size that leaves 7, 13 or 28 percent of the log's raw
// packets free, written over whole once, overwritten `--warm` times more
// with random 4 KiB writes (uniform, or 80 % of the writes to 20 % of the
// space), and then measured over `--measure` more overwrites:
//
//   WA = bytes the channel programmed / host bytes written
//
// (the channel's own byte count, so the figure carries the copies, notes,
// bitmap records and erase-block headers alike), beside the steady-state
// host write rate and the host's share of what the channel programs (1 /
// WA, the fraction of the channel limit left to host writes).
// The greedy figure for the same LEB count and packets per LEB is the
// selector benchmark's (bench_groom_wa LEBS PACKETS). The whole small card
// is overwritten several times per load: run it from an optimized build.
// A benchmark program, not a test.
//
//   bench_groom_driver [--warm N] [--measure N]
#include "kzmt_mem.h"
#include "kzmt_pci.h"
#include "channel/zmt_brevon_chan.h"
#include "channel/zmt_chan_fail.h"
#include "channel/zmt_channel.h"
#include "channel/zmt_request.h"
#include "datapath/zmt_attach.h"
#include "datapath/zmt_bio.h"
#include "datapath/zmt_device.h"
#include "datapath/zmt_fwdmap.h"
#include "store/format/zmt_format.h"
#include "store/log/zmt_log_state.h"
#include "store/meta/zmt_mblk.h"
#include "zmt-lrbtree/lrbtree.h"
#include "src/kernel/channel/card_probe.h"

#include <card/card.h>
#include <card/pci_ids.h>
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

zmt_test::probed_card *g_slot;

int probe(pci_dev *pdev, const pci_device_id *) {
    if (!g_slot || g_slot->pdev)
        return -19;
    return zmt_test::probe_card_channel(g_slot, pdev, [](zamtrel_channel *ch) {
        ch->params.max_requests = 1024;
        ch->board.default_capacity_mb = 80000;
    });
}
void remove(pci_dev *pdev) {
    if (g_slot && g_slot->owns(pdev))
        zmt_test::remove_card_channel(g_slot);
}
pci_device_id ids[] = {{card::kPciVendorId, card::kPciIds[0].device, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0},
                       {0, 0, 0, 0, 0, 0, 0}};
pci_driver driver = {"zmt-bench-groom", ids, probe, remove, nullptr, nullptr, nullptr};

// A blank small card in a fresh directory, formatted with
// `sectors` of 512 bytes and attached.
struct Rig {
    std::string dir;
    std::unique_ptr<zmt_test::probed_card> slot;
    zamtrel_channel *ch = nullptr;
    zmt_device *dev = nullptr;

    bool up(u64 sectors) {
        char tmpl[] = "/tmp/zmt-bench-groom-XXXXXX";
        if (!mkdtemp(tmpl))
            return false;
        dir = std::string(tmpl) + "/card";
        card::Settings st = card::small_card_settings();
        std::string err;
        if (card::create_card_dir(dir, st, &err) != 0) {
            std::fprintf(stderr, "card: %s\n", err.c_str());
            return false;
        }
        slot = std::make_unique<zmt_test::probed_card>();
        slot->card = card::Card::open(dir, &err);
        if (!slot->card) {
            std::fprintf(stderr, "card: %s\n", err.c_str());
            return false;
        }
        g_slot = slot.get();
        if (!slot->card->plug(0, 1) || slot->init_rc != 0) {
            std::fprintf(stderr, "plug failed: %d\n", slot->init_rc);
            return false;
        }
        ch = slot->ch.get();
        zmt_chan_set_format_ops(&zmt_format_chan_ops);
        brevon_channel_post_register(ch);
        zamtrel_ioctl_format q = {};
        q.sector_size = 512;
        q.sector_count = sectors;
        q.fast_rescan = 1;
        q.store_sectors = ZMT_FORMAT_STORE_RESERVE_MIN;
        if (int rc = zmt_format_start(ch, &q)) {
            std::fprintf(stderr, "format of %lu sectors refused: %d\n", (unsigned long)sectors, rc);
            return false;
        }
        zmt_wait_on_states(&ch->client_state, 1, ZMT_CLIENT_DETACHED);
        zamtrel_spin_unlock_irqrestore(&ch->client_state.lock);
        if (ch->format_status_result) {
            std::fprintf(stderr, "format of %lu sectors failed: %d\n", (unsigned long)sectors,
                         ch->format_status_result);
            return false;
        }
        if (int rc = zmt_attach_device(ch, 0, 0, &dev)) {
            std::fprintf(stderr, "attach failed: %d\n", rc);
            return false;
        }
        return true;
    }
    void down() {
        if (ch && ch->client)
            zmt_detach_device(ch, ZMT_DETACH_NO_CHECKPOINT);
        dev = nullptr;
        if (ch)
            zmt_format_cancel_wait(ch);
        if (slot && slot->card)
            slot->card->unplug();
        slot.reset();
        g_slot = nullptr;
        ch = nullptr;
        if (!dir.empty())
            (void)std::system(("rm -rf '" + dir.substr(0, dir.rfind('/')) + "'").c_str());
        dir.clear();
    }
};

// 4 KiB writes at random 4 KiB-aligned places, from four writers, until
// `blocks` have been written; false when one fails.
bool overwrite(zmt_device *dev, u64 space_blocks, u64 blocks, bool hot_cold, u32 seed) {
    std::atomic<u64> next{0};
    std::atomic<bool> ok{true};
    std::vector<std::thread> ts;
    for (u32 t = 0; t < 4; t++)
        ts.emplace_back([&, t] {
            std::mt19937_64 rng(seed * 7 + t);
            std::vector<u8> buf(4096, (u8)t);
            const u64 hot = space_blocks / 5 ? space_blocks / 5 : 1;
            while (ok && next.fetch_add(1) < blocks) {
                u64 b = rng() % space_blocks;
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
    double op = 0, wa = 0, host_mbs = 0;
    u32 lebs = 0, per = 0;
};

bool run(double op, bool hot_cold, u32 warm, u32 measure, Figures *f) {
    // The raw packets of the log, from a first attach of a small format.
    Rig probe_rig;
    if (!probe_rig.up(100000)) {
        probe_rig.down();
        return false;
    }
    const zmt_log *log = &probe_rig.dev->data_log;
    const u64 raw = (u64)log->leb_count * log->packets_per_leb;
    f->lebs = log->leb_count;
    f->per = log->packets_per_leb;
    probe_rig.down();
    const u64 sectors = (u64)((double)raw * (1.0 - op)) / 8 * 8;
    Rig r;
    if (!r.up(sectors)) {
        r.down();
        return false;
    }
    const u64 space = sectors / 8;
    bool ok = overwrite(r.dev, space, space, false, 1);   // every block written once
    ok = ok && overwrite(r.dev, space, (u64)warm * space, hot_cold, 2);
    const u64 nand0 = __atomic_load_n(&r.ch->nv_phys_written, __ATOMIC_SEQ_CST);
    const auto t0 = Clock::now();
    const u64 blocks = (u64)measure * space;
    ok = ok && overwrite(r.dev, space, blocks, hot_cold, 3);
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    const u64 nand = __atomic_load_n(&r.ch->nv_phys_written, __ATOMIC_SEQ_CST) - nand0;
    const double host = (double)blocks * 4096;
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
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--warm"))
            warm = (u32)std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--measure"))
            measure = (u32)std::atoi(argv[i + 1]);
    }
    if (izmt_init_memory() || brevon_request_caches_init() || zmt_format_registry_init() ||
        zmt_lrbtree_global_init() || zmt_mblk_cache_init()) {
        std::fprintf(stderr, "set-up failed\n");
        return 1;
    }
    kzmt_indir_read_init();
    zmt_attach_layer_init();
    zmt_datapath_register_upper();
    pci_register_driver(&driver);
    std::printf("steady state after %u overwrites, measured over %u more; 4 KiB writes from 4 writers\n", warm,
                measure);
    std::printf("%-26s %6s %9s %11s %12s\n", "load", "WA", "host MB/s", "host share", "LEBs x pkts");
    const struct {
        const char *name;
        double op;
        bool hot_cold;
    } loads[] = {{"uniform, 7 % free", 0.07, false},
                 {"uniform, 13 % free", 0.13, false},
                 {"uniform, 28 % free", 0.28, false},
                 {"hot/cold 80/20, 13 % free", 0.13, true}};
    int rc = 0;
    for (const auto &l : loads) {
        Figures f;
        if (!run(l.op, l.hot_cold, warm, measure, &f)) {
            std::printf("%-26s failed\n", l.name);
            rc = 1;
            continue;
        }
        std::printf("%-26s %6.2f %9.1f %10.0f%% %6u x %u\n", l.name, f.wa, f.host_mbs, f.wa > 0 ? 100.0 / f.wa : 0.0,
                    f.lebs, f.per);
    }
    std::printf("greedy over the same geometry: bench_groom_wa LEBS PACKETS\n");
    pci_unregister_driver(&driver);
    zmt_datapath_unregister_upper();
    zmt_attach_layer_cleanup();
    zmt_mblk_cache_cleanup();
    zmt_format_registry_cleanup();
    kzmt_indir_read_destroy();
    brevon_request_caches_destroy();
    izmt_cleanup_memory();
    return rc;
}
