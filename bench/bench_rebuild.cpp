// The two rebuild collectors of the forward map side by side: a scan's
// worth of data extents in log order is collected by the reverse map and by
// the reverse sort, and each is turned into forward-map leaves in LBA order
// (validity bits included). Prints, per collector, the time to collect, to
// sort (reverse sort only) and to flush, in total and per packet, and the
// extents and mapped LBAs of the tree built. A benchmark program, not a test.
//
//   bench_rebuild [--packets N] [--repeat R] [--seed S]
//
// The machine is shared: every figure is the best of R runs (3 by default).
// Extents are 1..64 packets at random LBAs of a device of N / 2 LBAs, so
// about half of what is written is overwritten later; one extent in a
// hundred is a trim note of up to 256 LBAs instead. LEBs hold 65,536
// packets and come in number order.
#include "kzmt_mem.h"
#include "zmt-lrbtree/lrbtree.h"
#include "store/log/zmt_log.h"
#include "store/log/zmt_log_leb.h"
#include "store/meta/zmt_mblk.h"
#include "store/meta/zmt_vbm.h"
#include "store/scan/zmt_rmap.h"
#include "store/scan/zmt_rsort.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr u32 kPackets = 65536;
u16 g_lebs = 0;

int next_leb(zmt_log *, u16 leb, u16 *next) {
    if (leb + 1u >= g_lebs) {
        *next = 0xFFFF;
        return -5;
    }
    *next = (u16)(leb + 1);
    return 0;
}
u32 leb_packets(zmt_log *, u16) { return kPackets; }
u64 leb_sequence(zmt_log *, u16 leb) { return leb + 1u; }
const zmt_log_store_ops kOps = {next_leb, leb_packets, leb_sequence, nullptr, nullptr};

struct Extent {
    u64 lba, n;
    u16 leb;
    u32 packet;
    bool trim;
};

// A log with its block store, LEB records and validity bitmap, and one
// empty forward-map tree.
struct Rig {
    zmt_log log{};
    std::vector<zmt_log_leb> lebs;
    lrbtree_tree *tree = nullptr;

    bool start() {
        log.dev_name = "zmc0";
        log.ops = &kOps;
        log.addr_stride = kPackets + 1;
        log.sector_size = 512;
        log.alloc_flag = 1;
        if (zmt_mblk_log_init(&log))
            return false;
        lebs.assign(g_lebs, zmt_log_leb{});
        for (auto &l : lebs)
            zamtrel_init_spin(&l.bitmap_data_lock, "bitmap_data_lock");
        log.lebs = lebs.data();
        log.chan_lebs = g_lebs;
        if (zmt_log_md_layout_init(&log.md_layout, &log, 0, g_lebs) || zmt_vbm_create(&log))
            return false;
        const u64 first = 0x00EFFFFF00000000ull;
        return lrbtree_create(&tree, &zmt_mblk_tree_pages, &log, 32, first, first + 0x1000000) == 0 &&
               lrbtree_format(tree, 0x00FFFFFFFFFF6E30ull) == 0;
    }
    void stop() {
        lrbtree_destroy(tree);
        zmt_vbm_destroy(&log);
        zmt_mblk_log_teardown(&log);
    }
};

using Clock = std::chrono::steady_clock;
double secs(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

struct Figures {
    double collect = 1e30, sort = 1e30, flush = 1e30;
    u64 entries = 0;
    s64 mapped = 0;
    void keep(double c, double s, double f, u64 e, s64 m) {
        if (c + s + f < collect + sort + flush) {
            collect = c;
            sort = s;
            flush = f;
        }
        entries = e;
        mapped = m;
    }
};

bool run_rmap(const std::vector<Extent> &ex, u64 lbas, Figures *fig) {
    Rig r;
    if (!r.start())
        return false;
    zmt_rmap *m = nullptr;
    auto t0 = Clock::now();
    if (zmt_rmap_create(&m, lbas + 2, &r.log))
        return false;
    for (const Extent &e : ex) {
        if (e.trim)
            zmt_rmap_clear_range(m, e.lba, e.n);
        else if (zmt_rmap_set_range(m, e.lba, e.n, e.leb, e.packet))
            return false;
    }
    auto t1 = Clock::now();
    if (zmt_rmap_flush(m, 0, lbas + 2, r.tree, 85))
        return false;
    auto t2 = Clock::now();
    zmt_rmap_destroy(&m);
    fig->keep(secs(t0, t1), 0, secs(t1, t2), lrbtree_leaf_entries(r.tree),
              lrbtree_mapped_sectors(r.tree));
    r.stop();
    return true;
}

bool run_rsort(const std::vector<Extent> &ex, Figures *fig) {
    Rig r;
    if (!r.start())
        return false;
    zmt_rsort *s = nullptr;
    auto t0 = Clock::now();
    if (zmt_rsort_create(&s, ex.size() + 16, &r.log, 0, 0, g_lebs))
        return false;
    for (const Extent &e : ex) {
        int rc = e.trim ? zmt_rsort_add_trim(s, e.lba, e.n, e.leb, e.packet)
                        : zmt_rsort_add_data(s, e.lba, e.n, e.leb, e.packet);
        if (rc)
            return false;
    }
    auto t1 = Clock::now();
    if (zmt_rsort_sort(s, 0))
        return false;
    auto t2 = Clock::now();
    if (zmt_rsort_flush(s, r.tree, nullptr, 0, 85))
        return false;
    auto t3 = Clock::now();
    zmt_rsort_destroy(&s);
    fig->keep(secs(t0, t1), secs(t1, t2), secs(t2, t3), lrbtree_leaf_entries(r.tree),
              lrbtree_mapped_sectors(r.tree));
    r.stop();
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    u64 packets = 4000000;
    int repeat = 3;
    u32 seed = 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--packets")
            packets = strtoull(argv[i + 1], nullptr, 0);
        else if (a == "--repeat")
            repeat = atoi(argv[i + 1]);
        else if (a == "--seed")
            seed = (u32)strtoul(argv[i + 1], nullptr, 0);
        else {
            fprintf(stderr, "usage: %s [--packets N] [--repeat R] [--seed S]\n", argv[0]);
            return 2;
        }
    }
    if (izmt_init_memory() || zmt_mblk_cache_init() || zmt_lrbtree_global_init()) {
        fprintf(stderr, "memory set-up failed\n");
        return 1;
    }
    g_lebs = (u16)std::min<u64>(packets / kPackets + 2, 0xFFFE);
    const u64 lbas = std::max<u64>(packets / 2, 1024);
    std::mt19937_64 rng(seed);
    std::vector<Extent> ex;
    u64 used = 0;
    u16 leb = 0;
    u32 p = 0;
    while (used < packets) {
        if (p + 1 >= kPackets) {
            leb++;
            p = 0;
        }
        Extent e{};
        e.leb = leb;
        e.packet = p;
        e.trim = rng() % 100 == 0;
        e.n = e.trim ? 1 + rng() % 256 : 1 + rng() % std::min<u64>(64, kPackets - 1 - p);
        e.lba = rng() % (lbas - e.n);
        p += e.trim ? 1 : (u32)e.n;
        used += e.trim ? 1 : e.n;
        ex.push_back(e);
    }
    Figures fm, fs;
    for (int k = 0; k < repeat; k++)
        if (!run_rmap(ex, lbas, &fm) || !run_rsort(ex, &fs)) {
            fprintf(stderr, "a collector failed\n");
            return 1;
        }
    printf("packets %llu in %zu extents over %llu LBAs, %u LEBs, best of %d\n",
           (unsigned long long)packets, ex.size(), (unsigned long long)lbas, g_lebs, repeat);
    printf("%-6s %10s %10s %10s %10s %12s %12s %12s\n", "", "collect s", "sort s", "flush s",
           "total s", "ns/packet", "leaf entries", "mapped LBAs");
    for (auto [name, f] : {std::pair{"rmap", &fm}, std::pair{"rsort", &fs}}) {
        double tot = f->collect + f->sort + f->flush;
        printf("%-6s %10.3f %10.3f %10.3f %10.3f %12.1f %12llu %12lld\n", name, f->collect, f->sort,
               f->flush, tot, tot * 1e9 / (double)packets, (unsigned long long)f->entries,
               (long long)f->mapped);
    }
    if (fm.mapped != fs.mapped) {
        fprintf(stderr, "the collectors disagree on the mapped LBAs\n");
        return 1;
    }
    return 0;
}
