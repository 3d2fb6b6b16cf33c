// The device forward map side by side with a general B-tree map
// (absl::btree_map of LBA -> {address, length}) holding the same extents,
// in one process: random lookups, sequential and random 4 KiB overwrites
// and range removes at 10^5, 10^6 and 10^7 mapped extents. Prints
// operations per second of both, their ratio, and bytes of memory per
// mapped extent of both. A benchmark program, not a test.
//
//   bench_fwdmap [--sizes 100000,1000000,10000000] [--ops N] [--repeat R] [--seed S]
//
// The machine is shared: every figure is the best of R runs (3 by default).
// Extents are 8 sectors (4 KiB of 512-byte sectors) every 16 LBAs of the
// "lo" sub-range, at consecutive log packets. Both maps do the same work
// per operation: a lookup finds the extent holding a random LBA; an
// overwrite maps one extent to a new address, trimming or splitting what
// it overlaps and reporting what it displaced; a range remove drops the
// mappings of 16 consecutive extents. The forward map's memory is its node
// pages and block structures (plus, shown apart, the store's fixed 2 MiB
// hash table); the B-tree's is every byte its allocator handed out.
#include "kzmt_mem.h"
#include "store/log/zmt_log.h"
#include "store/meta/zmt_mblk.h"
#include "store/meta/zmt_mdtree.h"

#include <absl/container/btree_map.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// ---- a memory log: one long LEB chain ------------------------------------------------
constexpr u32 kPackets = 1u << 20;
constexpr u16 kLebs = 4096;

int next_leb(zmt_log *, u16 leb, u16 *next) {
    if (leb + 1u >= kLebs) {
        *next = 0xFFFF;
        return -5;
    }
    *next = (u16)(leb + 1);
    return 0;
}
u32 leb_packets(zmt_log *, u16) { return kPackets; }
u64 leb_sequence(zmt_log *, u16 leb) { return leb + 1u; }
const zmt_log_store_ops kOps = {next_leb, leb_packets, leb_sequence, nullptr, nullptr};

u64 addr_of(u64 packet) { return 16 + (packet / kPackets) * (kPackets + 1) + packet % kPackets; }

// ---- the general B-tree map with a counting allocator ---------------------------------
u64 g_btree_bytes = 0;

template <class T>
struct counting_alloc {
    using value_type = T;
    counting_alloc() = default;
    template <class U>
    counting_alloc(const counting_alloc<U> &) {}
    T *allocate(size_t n) {
        g_btree_bytes += n * sizeof(T);
        return static_cast<T *>(::operator new(n * sizeof(T)));
    }
    void deallocate(T *p, size_t n) {
        g_btree_bytes -= n * sizeof(T);
        ::operator delete(p);
    }
    template <class U>
    bool operator==(const counting_alloc<U> &) const { return true; }
    template <class U>
    bool operator!=(const counting_alloc<U> &) const { return false; }
};

struct Ext {
    u64 addr;
    u16 len;
};
using BMap = absl::btree_map<u64, Ext, std::less<u64>, counting_alloc<std::pair<const u64, Ext>>>;

// The same extent-map semantics as the forward map: overlapped extents are
// trimmed or split, displaced pieces are reported (counted here).
struct BTreeMap {
    BMap m;
    u64 displaced = 0;

    void update(u64 F, u64 n, u64 A, bool insert) {
        const u64 E = F + n;
        auto it = m.upper_bound(F);
        if (it != m.begin()) {
            auto prev = std::prev(it);
            if (prev->first + prev->second.len > F)
                it = prev;
        }
        while (it != m.end() && it->first < E) {
            u64 b = it->first, e = b + it->second.len, a = it->second.addr;
            u64 lo = b > F ? b : F, hi = e < E ? e : E;
            displaced += hi - lo;
            if (b < F) {
                it->second.len = (u16)(F - b);
                ++it;
                if (e > E)
                    it = m.emplace_hint(it, E, Ext{a + (E - b), (u16)(e - E)});
                continue;
            }
            it = m.erase(it);
            if (e > E)
                it = m.emplace_hint(it, E, Ext{a + (E - b), (u16)(e - E)});
        }
        if (insert)
            m.emplace_hint(it, F, Ext{A, (u16)n});
    }
    bool lookup(u64 lba, u64 *addr) const {
        auto it = m.upper_bound(lba);
        if (it == m.begin())
            return false;
        --it;
        if (lba >= it->first + it->second.len)
            return false;
        *addr = it->second.addr + (lba - it->first);
        return true;
    }
};

// ---- forward map ---------------------------------------------------------------------
u64 g_fwd_displaced = 0;
int g_repeat = 3;

int on_invalidate(lrbtree_tree *, void *, u64, u64, u64 len, void *) {
    g_fwd_displaced += len;
    return 0;
}

struct Found {
    u64 addr;
    bool hit;
};
int on_data(u64, u64, void *ctx, u64 addr, lrbtree_run *) {
    Found *f = static_cast<Found *>(ctx);
    f->addr = addr;
    f->hit = true;
    return 0;
}
const zmt_mdtree_range_ops kLookup = {on_data, nullptr, nullptr};

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Row {
    const char *name;
    double fwd_ops, bt_ops;
};

void run(u64 n, u64 ops, u64 seed) {
    zmt_log log{};
    log.dev_name = "bench";
    log.ops = &kOps;
    log.addr_stride = kPackets + 1;
    log.sector_size = 512;
    log.alloc_flag = 1;
    if (zmt_mblk_log_init(&log)) {
        fprintf(stderr, "store init failed\n");
        exit(1);
    }
    zmt_mdtree *map;
    if (zmt_mdtree_create(&map, &log, 1ull << 32, 1ull << 32) || zmt_mdtree_format(map)) {
        fprintf(stderr, "map init failed\n");
        exit(1);
    }
    zmt_mdtree_set_callback(map, on_invalidate, nullptr);
    BTreeMap bt;
    u64 packet = 0;
    const u64 base_bytes = g_btree_bytes;
    // Populate.
    double t0 = now();
    for (u64 i = 0; i < n; i++) {
        if (zmt_mdtree_add(map, i * 16, 8, addr_of(packet), nullptr, nullptr)) {
            fprintf(stderr, "add failed at %lu\n", (unsigned long)i);
            exit(1);
        }
        packet += 8;
    }
    double t1 = now();
    packet = 0;
    for (u64 i = 0; i < n; i++) {
        bt.update(i * 16, 8, addr_of(packet), true);
        packet += 8;
    }
    double t2 = now();
    std::vector<Row> rows;
    rows.push_back({"populate (in LBA order)", n / (t1 - t0), n / (t2 - t1)});

    std::mt19937_64 rng(seed);
    std::vector<u64> lbas(ops);
    for (auto &x : lbas)
        x = rng() % (n * 16);
    // Random lookups.
    double best_f = 0, best_b = 0;
    for (int rep = 0; rep < g_repeat; rep++) {
        u64 sum_f = 0, sum_b = 0;
        t0 = now();
        for (u64 lba : lbas) {
            Found f{0, false};
            zmt_mdtree_enumerate(map, lba, 1, &kLookup, &f, 0);
            sum_f += f.hit ? f.addr : 0;
        }
        t1 = now();
        for (u64 lba : lbas) {
            u64 a;
            sum_b += bt.lookup(lba, &a) ? a : 0;
        }
        t2 = now();
        if (sum_f != sum_b) {
            fprintf(stderr, "lookups disagree\n");
            exit(1);
        }
        best_f = std::max(best_f, ops / (t1 - t0));
        best_b = std::max(best_b, ops / (t2 - t1));
    }
    rows.push_back({"random lookup", best_f, best_b});

    // Sequential and random 4 KiB overwrites (each a whole extent).
    for (int pass = 0; pass < 2; pass++) {
        double bf = 0, bb = 0;
        for (int rep = 0; rep < g_repeat; rep++) {
            std::vector<u64> at(ops);
            for (u64 k = 0; k < ops; k++)
                at[k] = pass == 0 ? (k % n) * 16 : (rng() % n) * 16;
            u64 p0 = packet;
            g_fwd_displaced = 0;
            bt.displaced = 0;
            t0 = now();
            for (u64 lba : at) {
                zmt_mdtree_update(map, lba, 8, addr_of(packet), 0, nullptr, nullptr);
                packet += 8;
            }
            t1 = now();
            packet = p0;
            for (u64 lba : at) {
                bt.update(lba, 8, addr_of(packet), true);
                packet += 8;
            }
            t2 = now();
            if (g_fwd_displaced != bt.displaced) {
                fprintf(stderr, "overwrites disagree\n");
                exit(1);
            }
            bf = std::max(bf, ops / (t1 - t0));
            bb = std::max(bb, ops / (t2 - t1));
        }
        rows.push_back({pass == 0 ? "sequential 4 KiB overwrite" : "random 4 KiB overwrite", bf, bb});
    }

    // Memory per mapped extent, before the removes.
    const u64 nodes = zmt_mdtree_node_total(map);
    const double fwd_bytes = (double)nodes * (4096 + sizeof(zmt_mblk));
    const double hash_bytes = (double)ZMT_MBLK_HASH_BUCKETS * sizeof(void *);
    const double bt_bytes = (double)(g_btree_bytes - base_bytes) + sizeof(bt.m);
    const u64 extents = zmt_mdtree_leaf_entries(map);

    // Range removes of 16 consecutive extents, in one batch per repeat.
    const u64 removes = ops / 16 < n / 32 ? ops / 16 : n / 32;
    double rf = 0, rb = 0;
    for (int rep = 0; rep < g_repeat; rep++) {
        const u64 batch = removes / g_repeat ? removes / g_repeat : 1;
        std::vector<u64> rm(batch);
        for (auto &x : rm)
            x = (rng() % (n - 16)) * 16;
        g_fwd_displaced = 0;
        bt.displaced = 0;
        t0 = now();
        for (u64 lba : rm)
            zmt_mdtree_update(map, lba, 256, 0, ~0ull, nullptr, nullptr);
        t1 = now();
        for (u64 lba : rm)
            bt.update(lba, 256, 0, false);
        t2 = now();
        if (g_fwd_displaced != bt.displaced || zmt_mdtree_leaf_entries(map) != bt.m.size()) {
            fprintf(stderr, "removes disagree\n");
            exit(1);
        }
        rf = std::max(rf, batch / (t1 - t0));
        rb = std::max(rb, batch / (t2 - t1));
    }
    rows.push_back({"range remove (16 extents)", rf, rb});

    printf("\n%lu mapped extents (forward map depth %d, %lu nodes)\n", (unsigned long)extents,
           map->sub[0].tree->depth, (unsigned long)nodes);
    printf("  %-28s %14s %14s %8s\n", "operation", "forward map/s", "btree_map/s", "ratio");
    for (const Row &r : rows)
        printf("  %-28s %14.0f %14.0f %8.2f\n", r.name, r.fwd_ops, r.bt_ops, r.fwd_ops / r.bt_ops);
    printf("  %-28s %14.1f %14.1f %8.2f\n", "bytes per mapped extent", fwd_bytes / extents,
           bt_bytes / extents, (fwd_bytes / extents) / (bt_bytes / extents));
    printf("  %-28s %14.1f\n", "  with the 2 MiB hash table", (fwd_bytes + hash_bytes) / extents);

    zmt_mdtree_destroy(map);
    zmt_mblk_log_teardown(&log);
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<u64> sizes = {100000, 1000000, 10000000};
    u64 ops = 1000000, seed = 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--sizes") {
            sizes.clear();
            for (char *p = argv[i + 1]; *p;) {
                sizes.push_back(strtoull(p, &p, 0));
                if (*p == ',')
                    p++;
            }
        } else if (a == "--ops") {
            ops = strtoull(argv[i + 1], nullptr, 0);
        } else if (a == "--repeat") {
            g_repeat = atoi(argv[i + 1]) > 0 ? atoi(argv[i + 1]) : 1;
        } else if (a == "--seed") {
            seed = strtoull(argv[i + 1], nullptr, 0);
        }
    }
    if (izmt_init_memory() || zmt_mblk_cache_init()) {
        fprintf(stderr, "platform memory could not be set up\n");
        return 1;
    }
    printf("forward map against absl::btree_map, %lu operations per figure, best of %d\n",
           (unsigned long)ops, g_repeat);
    for (u64 n : sizes)
        run(n, ops, seed);
    zmt_mblk_cache_cleanup();
    izmt_cleanup_memory();
    return 0;
}
