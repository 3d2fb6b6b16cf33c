// Attach after a power cut on a card filled to a chosen level: the header
// scan, the relink and the rebuild of the forward map, by the stream scan
// and by the index scan, beside the time the card model needs just for the
// reads that scan must make (every LEB's header area; for the stream scan
// every written page of the log; for the index scan the footer and the
// index lists of each closed LEB and the written pages of the others),
// issued through the request engine with the reader's four reads in flight
// and with 32. The ratio of the two is how far the scan is from what the
// media allows. A benchmark program, not a test.
//
//   bench_attach [--fill PERCENT] [--repeat R] [--latency] [--quick]
//
// The card is the small model with a part of 64-page blocks (thirty LEBs of
// about 7000 packets), kept in a temporary card directory: writes of 1 to
// 64 packets at random LBAs of a device half the size of what is written,
// one in four flush-tracked, fill the log's LEBs to PERCENT (50 by default);
// then the power fails. A tracked write waits for its page to be padded and
// programmed; when that page is an LEB's last, its pad runs over the place
// of the EB footer and the LEB closes without one (some 8 of the 20 closed
// LEBs at 50 %), so even the index scan reads those through their stream. --latency runs the card on its worker thread with
// the NAND array and bus times on. Every figure is the median of R runs (5
// by default), each from a fresh power-on. --quick is the suite's short
// run: a 10 % fill, one run, failing when an attach or a read fails.
#include "kzmt_mem.h"
#include "kzmt_pci.h"
#include "bench_median.h"
#include "channel/lebmap/zmt_lebmap.h"
#include "channel/zmt_brevon_chan.h"
#include "channel/zmt_chan_fail.h"
#include "channel/zmt_channel.h"
#include "channel/zmt_req_engine.h"
#include "channel/zmt_request.h"
#include "channel/zmt_whitening.h"
#include "store/log/zmt_log.h"
#include "store/log/zmt_log_init.h"
#include "store/log/zmt_log_leb.h"
#include "store/log/zmt_log_pool.h"
#include "store/log/zmt_log_state.h"
#include "store/log/zmt_logf.h"
#include "store/meta/zmt_mblk.h"
#include "store/meta/zmt_mdtree.h"
#include "store/meta/zmt_vbm.h"
#include "store/scan/zmt_eb_scan.h"
#include "store/scan/zmt_scan.h"
#include "src/kernel/channel/card_probe.h"
#include "src/kernel/store/log_format_info.h"

#include <card/card.h>
#include <card/pci_ids.h>
#include <vmk/pci.h>

#include <algorithm>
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

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

constexpr u32 kSector = 512;
constexpr u32 kMaxRun = 64;

zmt_test::probed_card *g_slot;

int probe(pci_dev *pdev, const pci_device_id *) {
    if (!g_slot || g_slot->pdev)
        return -19;
    return zmt_test::probe_card_channel(g_slot, pdev, [](zamtrel_channel *ch) {
        ch->params.max_requests = 256;
        ch->board.clock_period_ps = 15000;  // the part's table leaves the clock to the board
    });
}
void remove(pci_dev *pdev) {
    if (g_slot && g_slot->owns(pdev))
        zmt_test::remove_card_channel(g_slot);
}
pci_device_id ids[] = {{card::kPciVendorId, card::kPciIds[0].device, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0},
                       {0, 0, 0, 0, 0, 0, 0}};
pci_driver driver = {"zmt-bench-attach", ids, probe, remove, nullptr, nullptr, nullptr};

bool g_ok = true;

void fail(const char *what, int rc) {
    std::fprintf(stderr, "%s failed: %d\n", what, rc);
    g_ok = false;
}

// The card in its directory, powered on or off.
struct Card {
    std::string dir;
    std::unique_ptr<zmt_test::probed_card> slot;
    zamtrel_channel *ch = nullptr;

    bool power_on() {
        slot = std::make_unique<zmt_test::probed_card>();
        std::string err;
        slot->card = card::Card::open(dir, &err);
        if (!slot->card) {
            std::fprintf(stderr, "card: %s\n", err.c_str());
            return false;
        }
        g_slot = slot.get();
        if (!slot->card->plug(0, 1) || slot->init_rc != 0)
            return false;
        ch = slot->ch.get();
        start_rc = brevon_channel_post_register(ch);  // a blank card has no LEB map yet
        return true;
    }
    int start_rc = 0;
    // The power fails: page buffers and queued work are lost.
    void power_cut() {
        if (slot && slot->card && ch) {
            slot->card->faults().power_cut();
            brevon_fail_channel(ch);
        }
        power_off();
    }
    void power_off() {
        if (slot && slot->card)
            slot->card->unplug();
        slot.reset();
        g_slot = nullptr;
        ch = nullptr;
    }
};

int append(zamtrel_channel *ch, u64 lba, u32 n, bool tracked, std::vector<u8> &data) {
    zamtrel_ioctx *ctx = zmt_test::packet_request(ch, BREVON_REQ_APPEND, 0x90, lba, 0, 0, data.data(), n * kSector);
    if (!ctx)
        return -ENOMEM;
    ctx->request->flags |= BREVON_RF_ALIGN_START | BREVON_RF_PAD_END;  // on the packet grid, as the data path writes
    zmt_request_set_flush_queue(ctx->request, tracked ? 2 : 3);
    return zmt_request_issue_sync_cb(ctx, nullptr, nullptr, nullptr);
}

// A blank card, its log formatted and filled to fill percent of its LEBs;
// then the power fails. The device's sector count is returned.
u64 fill_card(Card &c, u32 fill, u32 seed, bool latency) {
    card::Settings st = card::small_card_settings();
    if (latency) {
        st.exec = card::ExecMode::thread;
        st.nand_latency = true;
    }
    const u8 id[5] = {0xec, 0xd7, 0x51, 0x6a, 0x58};
    std::copy(id, id + 5, st.nand_id.begin());
    std::string err;
    if (card::create_card_dir(c.dir, st, &err) != 0 || !c.power_on() || zmt_leb_map_commit(c.ch, 0) != 0) {
        fail("card set-up", -1);
        return 0;
    }
    zamtrel_channel *ch = c.ch;
    zmt_log log{};
    log.dev_name = "zmc0";
    zmt_log_lebs_create(&log, ch->geom.num_erase_blocks);
    zmt_log_info info = zmt_test::log_format_info(1);
    if (int rc = zmt_log_init(&log, "data", ch, log.lebs, &info)) {
        fail("log init", rc);
        return 0;
    }
    u32 lebs = 0;
    for (u32 l = log.first_leb; l < (u32)log.first_leb + log.leb_count; l++) {
        if (!zmt_leb_map_is_in_service(ch, (u16)l))
            continue;
        zmt_erase_sync(ch, (u16)l, nullptr, 0);
        zmt_leb_func_transition((u16)l, &log, ZMT_LEB_FUNC_ERASED, 0);
        lebs++;
    }
    zmt_log_attach_erased_lebs(&log);
    zmt_transition_state(&log.state, ZMT_LOG_RUNNING, 1, ZMT_LOG_SETUP);
    zamtrel_ioctx *adv = brevon_request_get(ch, 1);
    adv->request->type = BREVON_REQ_ADVANCE_APPEND_POINT;
    adv->request->leb = ZMT_NO_LEB;
    zmt_request_issue_sync_cb(adv, nullptr, nullptr, nullptr);
    const u64 target = (u64)lebs * log.packets_per_leb * fill / 100;
    const u64 lbas = std::max<u64>(target / 2, 2 * kMaxRun);
    std::mt19937 rng(seed);
    std::vector<u8> data(kMaxRun * kSector);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (u8)(i * 13);
    for (u64 done = 0; done < target;) {
        // Pads cost space that the packet count does not see: at high fills
        // the log can run out of LEBs before the target. The next append
        // may need a fresh LEB, and with none left it fails the channel.
        if (log.free_count == 0) {
            std::printf("the log is full after %lu of %lu packets\n", (unsigned long)done, (unsigned long)target);
            break;
        }
        u32 n = 1 + rng() % kMaxRun;
        u64 lba = rng() % (lbas - n);
        if (int rc = append(ch, lba, n, rng() % 4 == 0, data)) {
            fail("append", rc);
            break;
        }
        done += n;
    }
    std::printf("filled %u%% of %u LEBs: %lu packets over %lu LBAs, %u LEBs used\n", fill, lebs,
                (unsigned long)target, (unsigned long)lbas, log.used_count);
    c.power_cut();
    log.channel = nullptr;
    zmt_log_teardown(&log);
    zmt_log_lebs_destroy(&log);
    return lbas;
}

enum Road { kStream, kIndex };

struct Times {
    double headers = 0;  // header scan and relink
    double rebuild = 0;  // the rebuild pass
    double reads4 = 0;   // the scan's reads alone, four in flight
    double reads32 = 0;  // the same, 32 in flight
    u64 bytes = 0;       // bytes those reads move
    u32 index_lebs = 0;
};

// One media read of the list: LEB, byte offset, length.
struct Read {
    u16 leb;
    u32 offset, length;
};

u16 get16(const u8 *p) { u16 v; std::memcpy(&v, p, 2); return v; }
u32 get32(const u8 *p) { u32 v; std::memcpy(&v, p, 4); return v; }

// The pages of an LEB from `from` up to its last written one, as page reads.
void written_pages(zamtrel_channel *ch, u16 leb, u32 from_page, std::vector<Read> &out) {
    std::vector<u8> probe(64);
    for (u32 p = from_page; p < ch->geom.block_num_pages; p++) {
        u32 at = zmt_page_nv_offset(ch, leb, (u16)p), cap = zmt_page_capacity(ch, leb, (u16)p);
        out.push_back({leb, at, cap});
        // The reader stops at the first erased page.
        if (zmt_read_raw_sync(ch, zmt_nv_pack(leb, at, 0), probe.data(), (u32)probe.size(), 0) == 0 &&
            std::all_of(probe.begin(), probe.end(), [](u8 x) { return x == 0xFF; }))
            break;
    }
}

// The reads the index scan makes of a closed LEB: its footer and its index
// lists (the ring's and every older one reached through the chain links);
// false when the LEB has no usable footer (it goes through its stream).
bool index_reads(zamtrel_channel *ch, zmt_log *log, u16 leb, std::vector<Read> &out) {
    const u32 T = log->eb_layout.trailing_bytes, P = log->eb_layout.packet_stride;
    const u32 E = zmt_leb_packet_end(ch, leb);
    std::vector<u8> ft(T);
    if (zmt_read_raw_sync(ch, zmt_nv_pack(leb, E, 0), ft.data(), T, 0) != 0 || ft[0] != 0x85)
        return false;
    out.push_back({leb, E, T});
    const u32 lists = get16(&ft[18]), ring = get16(&ft[22]);
    std::vector<u8> lst;
    for (u32 s = 0; s < ring && s < lists; s++) {
        const u8 *e = &ft[24 + 8 * s];
        u32 pk = get16(e + 2), at = get32(e + 4);
        // Follow the chain from the ring slot back to the oldest list.
        for (u32 hops = 0; pk && hops < 1024; hops++) {
            out.push_back({leb, at, pk * P});
            lst.assign(pk * P, 0);
            if (zmt_read_raw_sync(ch, zmt_nv_pack(leb, at, 0), lst.data(), pk * P, 0) != 0)
                break;
            const u8 *link = &lst[8 + 24];  // behind the packet header
            pk = get16(link + 2);
            at = get32(link + 4);
            if (!get16(link) && !pk)
                break;
        }
    }
    return true;
}

// Issues the reads with `depth` of them in flight; the seconds they took.
double issue(zamtrel_channel *ch, const std::vector<Read> &reads, u32 depth) {
    u32 max = 0;
    for (const Read &r : reads)
        max = std::max(max, r.length);
    std::vector<std::vector<u8>> bufs(depth, std::vector<u8>(max));
    std::vector<zamtrel_ioctx *> inflight(depth, nullptr);
    auto reap = [&](u32 k) {
        if (!inflight[k])
            return;
        zmt_ioctx_wait(inflight[k]);
        if (inflight[k]->request->status)
            fail("read", inflight[k]->request->status);
        brevon_request_put(inflight[k]->request);
        inflight[k] = nullptr;
    };
    Clock::time_point t0 = Clock::now();
    for (size_t i = 0; i < reads.size(); i++) {
        u32 k = (u32)(i % depth);
        reap(k);
        zamtrel_ioctx *ctx = brevon_request_get(ch, 1);
        brevon_request *req = ctx->request;
        req->type = BREVON_REQ_READ;
        req->leb = reads[i].leb;
        req->offset = reads[i].offset;
        req->addr_high = 0;
        req->length = reads[i].length;
        req->data_op = BREVON_OP_RAW_DATA;
        kzmt_sgl_map_bytes(req->sgl, bufs[k].data(), reads[i].length);
        req->flags |= BREVON_RF_SYNC | BREVON_RF_IOCTX_DONE;
        inflight[k] = ctx;
        brevon_submit_request(req);
    }
    for (u32 k = 0; k < depth; k++)
        reap(k);
    return since(t0);
}

// One power-on: attach by the road (timed), then the scan's reads alone.
Times attach_once(Card &c, Road road, u64 lbas) {
    Times t;
    if (!c.power_on() || c.start_rc) {
        fail("power on", -1);
        return t;
    }
    zamtrel_channel *ch = c.ch;
    zmt_log log{};
    log.dev_name = "zmc0";
    zmt_log_lebs_create(&log, ch->geom.num_erase_blocks);
    zmt_log_info info[4] = {};
    Clock::time_point t0 = Clock::now();
    int rc = zmt_read_eb_headers(ch, log.lebs, info, 4, 0);
    if (!rc)
        rc = zmt_log_init(&log, "data", ch, log.lebs, &info[0]);
    if (!rc)
        rc = zmt_log_attach_relink(&log);
    t.headers = since(t0);
    if (rc) {
        fail("header scan", rc);
        c.power_off();
        return t;
    }
    zmt_transition_state(&log.state, ZMT_LOG_SCANNING, 1, ZMT_LOG_LINKING_EBS);
    zmt_vbm_create(&log);
    zmt_mdtree_create(&log.mdtree, &log, lbas, lbas);
    zmt_mdtree_format(log.mdtree);
    zmt_logf f{};
    zmt_scan_ctx sc{};
    zmt_logf_init(&f, &log);
    zmt_scan_ctx_init(&sc, &f, &zmt_scan_pass2_ops);
    t0 = Clock::now();
    rc = zmt_scan_log(&sc, zmt_nv_pack(log.oldest_leb, log.eb_layout.leading_bytes, 0), zmt_nv_pack(ZMT_NO_LEB, 0, 0),
                      road == kIndex);
    if (!rc)
        rc = zmt_scan_flush_sort(&log);
    t.rebuild = since(t0);
    t.index_lebs = sc.index_lebs;
    zmt_scan_ctx_destroy(&sc);
    zmt_logf_destroy(&f);
    if (rc)
        fail("rebuild", rc);

    // What the scan had to read.
    std::vector<Read> reads;
    const u32 area = zmt_eb_header_read_bytes(ch);
    for (u32 l = 0; l < ch->geom.num_erase_blocks; l++)
        if (zmt_leb_map_is_in_service(ch, (u16)l) && zmt_leb_whitening_seed(ch, (u16)l))
            reads.push_back({(u16)l, 0, area});
    for (u16 l = log.oldest_leb; l != ZMT_NO_LEB; l = log.lebs[l].next)
        if (road == kStream || l == log.append_leb || !index_reads(ch, &log, l, reads))
            written_pages(ch, l, 0, reads);
    for (const Read &r : reads)
        t.bytes += r.length;
    t.reads4 = issue(ch, reads, 4);
    t.reads32 = issue(ch, reads, 32);

    zmt_mdtree_destroy(log.mdtree);
    log.mdtree = nullptr;
    zmt_log_teardown(&log);
    zmt_log_lebs_destroy(&log);
    c.power_off();
    return t;
}

}  // namespace

int main(int argc, char **argv) {
    u32 fill = 50, repeat = 5;
    bool quick = false, latency = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--fill" && i + 1 < argc)
            fill = (u32)std::strtoul(argv[++i], nullptr, 0);
        else if (a == "--repeat" && i + 1 < argc)
            repeat = (u32)std::strtoul(argv[++i], nullptr, 0);
        else if (a == "--quick")
            quick = true;
        else if (a == "--latency")
            latency = true;
        else {
            std::fprintf(stderr, "usage: %s [--fill PERCENT] [--repeat R] [--latency] [--quick]\n", argv[0]);
            return 2;
        }
    }
    if (quick) {
        fill = 10;
        repeat = 1;
    }
    if (fill == 0 || fill > 90 || repeat == 0) {
        std::fprintf(stderr, "fill must be 1 to 90 percent, repeat positive\n");
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (izmt_init_memory() || brevon_request_caches_init() || zmt_mblk_cache_init())
        return 1;
    kzmt_indir_read_init();
    if (pci_register_driver(&driver) != 0)
        return 1;
    char tmpl[] = "/tmp/zmt-bench-attach-XXXXXX";
    if (!mkdtemp(tmpl))
        return 1;
    Card c;
    c.dir = std::string(tmpl) + "/card";
    u64 lbas = fill_card(c, fill, 1, latency);
    if (lbas) {
        std::printf("attach after a power cut%s, median of %u (seconds; reads alone at 4 and 32 in flight)\n",
                    latency ? ", NAND times on" : "", repeat);
        std::printf("%-7s %9s %9s %9s %9s %9s %7s %6s\n", "road", "headers", "rebuild", "attach", "reads/4",
                    "reads/32", "ratio", "index");
        for (Road road : {kStream, kIndex}) {
            std::vector<double> h, r, a, r4, r32;
            Times last;
            for (u32 k = 0; k < repeat && g_ok; k++) {
                last = attach_once(c, road, lbas);
                h.push_back(last.headers);
                r.push_back(last.rebuild);
                a.push_back(last.headers + last.rebuild);
                r4.push_back(last.reads4);
                r32.push_back(last.reads32);
            }
            double am = bench_median(a), rm = bench_median(r4);
            std::printf("%-7s %9.3f %9.3f %9.3f %9.3f %9.3f %7.2f %6u  (%.1f MB read)\n",
                        road == kStream ? "stream" : "index", bench_median(h), bench_median(r), am, rm,
                        bench_median(r32), rm > 0 ? am / rm : 0.0, last.index_lebs, last.bytes / 1e6);
        }
    }
    (void)std::system(("rm -rf '" + std::string(tmpl) + "'").c_str());
    pci_unregister_driver(&driver);
    kzmt_indir_read_destroy();
    zmt_mblk_cache_cleanup();
    brevon_request_caches_destroy();
    izmt_cleanup_memory();
    if (!g_ok)
        std::fprintf(stderr, "some runs did not complete cleanly\n");
    return g_ok ? 0 : 1;
}
