// The reverse map and the rebuild leaf writer: seeded random collections
// against a plain per-LBA reference, flushed into an empty tree and read back
// through the tree's enumeration; the cases a scan meets at the edges (runs
// longer than a leaf entry, bad ranges from media, older-than trims, pages
// given back while flushing); and a map of several million LBAs.
#include <random>
#include <vector>

#include "store/log/zmt_log_leb.h"
#include "store/meta/zmt_radix.h"
#include "store/meta/zmt_vbm.h"
#include "store/scan/zmt_rmap.h"
#include "src/kernel/zmt-lrbtree/tree_fixture.h"

namespace {

struct Rmap : TreeFixture {
    std::vector<zmt_log_leb> lebs;
    zmt_rmap *map = nullptr;

    void SetUp() override {
        ml.packets = 1000;
        ml.lebs = 64;
        make();
        ASSERT_EQ(0, ml.give_lebs(lebs, ml.lebs));
        ASSERT_EQ(0, zmt_vbm_create(&ml.log));
    }
    void TearDown() override {
        zmt_rmap_destroy(&map);
        zmt_vbm_destroy(&ml.log);
        TreeFixture::TearDown();
    }

    // The runs a flush must write for a per-LBA reference of addresses.
    static std::vector<Piece> runs(const std::vector<u32> &ref) {
        std::vector<Piece> v;
        for (u64 i = 0; i < ref.size();) {
            if (!ref[i]) {
                i++;
                continue;
            }
            u64 n = 1;
            while (n < 64 && i + n < ref.size() && ref[i + n] == ref[i] + n)
                n++;
            v.push_back({i, ref[i], n});
            i += n;
        }
        return v;
    }
    // Leaf entries as written (the enumeration merges nothing).
    std::vector<Piece> leaf_runs() {
        std::vector<Piece> v;
        struct C {
            static int data(u64 lba, u64 n, void *ctx, u64, lrbtree_run *r) {
                auto *out = static_cast<std::vector<Piece> *>(ctx);
                // A run cut by the enumeration's range is whole here: the
                // range covers the map.
                if (out->empty() || out->back().lba != r->lba)
                    out->push_back({r->lba, r->addr, r->len});
                (void)lba;
                (void)n;
                return 0;
            }
        };
        zmt_mdtree_range_ops ops = {C::data, nullptr, nullptr};
        lrbtree_enumerate(t, 0, 1ull << 32, &ops, &v, 0);
        return v;
    }
    u32 addr32(u32 leb, u32 p) const { return (u32)ml.addr(leb, p); }
};

TEST_F(Rmap, RandomCollectionsFlushToTheNewestAddressOfEveryLba) {
    for (u32 seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        const u64 kEntries = 70000 + rng() % 5000;  // several leaves of the map
        ASSERT_EQ(0, zmt_rmap_create(&map, kEntries, &ml.log));
        std::vector<u32> ref(kEntries);
        u64 stamp_seq = 0;
        for (int op = 0; op < 3000; op++) {
            u32 kind = rng() % 10;
            u64 first = rng() % kEntries;
            if (kind < 7) {
                u32 leb = rng() % ml.lebs, packet = rng() % ml.packets;
                u64 count = 1 + rng() % (kind == 0 ? 999 : 150);
                int rc = zmt_rmap_set_range(map, first, count, leb, packet);
                bool fits = first + count <= kEntries && packet + count <= ml.packets;
                ASSERT_EQ(fits ? 0 : -EINVAL, rc) << first << " " << count << " " << packet;
                if (fits)
                    for (u64 k = 0; k < count; k++)
                        ref[first + k] = addr32(leb, packet) + (u32)k;
            } else if (kind < 9) {
                u64 count = rng() % 300;
                bool any = false;
                for (u64 k = first; k < first + count && k < kEntries; k++) {
                    any |= ref[k] != 0;
                    ref[k] = 0;
                }
                ASSERT_EQ(any ? 1 : 0, zmt_rmap_clear_range(map, first, count));
            } else {
                u64 count = rng() % 2000;
                stamp_seq = 1 + rng() % ml.lebs;  // sequence of LEB L is L + 1
                u64 stamp = (stamp_seq << 24) | (rng() % ml.packets);
                u64 zeroed = 0;
                for (u64 k = first; k < first + count && k < kEntries; k++) {
                    if (!ref[k])
                        continue;
                    u64 a = ref[k];
                    u64 pos = ((zmt_log_addr_leb(&ml.log, a) + 1ull) << 24) |
                              zmt_log_addr_packet(&ml.log, a);
                    if (pos < stamp) {
                        ref[k] = 0;
                        zeroed++;
                    }
                }
                ASSERT_EQ(zeroed, zmt_rmap_clear_older(map, first, count, stamp));
            }
        }
        for (u64 k = 0; k < kEntries; k += 1 + rng() % 97)
            ASSERT_EQ(ref[k], zmt_rmap_get(map, k)) << k;

        ASSERT_EQ(0, zmt_rmap_flush(map, 0, kEntries, t, 85));
        std::vector<Piece> expect = runs(ref);
        ASSERT_EQ(expect, leaf_runs());
        check();
        u64 mapped = 0;
        std::vector<u32> valid(ml.lebs);
        for (const Piece &p : expect) {
            mapped += p.len;
            valid[zmt_log_addr_leb(&ml.log, p.addr)] += (u32)p.len;
        }
        EXPECT_EQ((s64)mapped, lrbtree_mapped_sectors(t));
        EXPECT_EQ(expect.size(), lrbtree_leaf_entries(t));
        // Every mapped packet is valid; the counts grow by the runs marked.
        for (u16 l = 0; l < ml.lebs; l++)
            EXPECT_EQ(valid[l], lebs[l].valid_packets) << l;
        for (const Piece &p : expect)
            for (u64 k = 0; k < p.len; k++)
                ASSERT_EQ(1, zmt_vbm_test(&ml.log, (u16)zmt_log_addr_leb(&ml.log, p.addr + k),
                                          zmt_log_addr_packet(&ml.log, p.addr + k)));

        // Next round: a fresh tree and bitmap.
        zmt_rmap_destroy(&map);
        TearDown();
        SetUp();
    }
}

// A run longer than one leaf entry becomes entries of at most 64 LBAs; a run
// broken by one LBA of another LEB becomes three; the flush's range limits
// the runs and the LBAs outside it are not written.
TEST_F(Rmap, RunsSplitAtSixtyFourAndAtTheRangeAndAtBreaks) {
    ASSERT_EQ(0, zmt_rmap_create(&map, 1000, &ml.log));
    ASSERT_EQ(0, zmt_rmap_set_range(map, 10, 150, 2, 5));
    ASSERT_EQ(0, zmt_rmap_set_range(map, 300, 20, 3, 0));
    ASSERT_EQ(0, zmt_rmap_set_range(map, 310, 1, 7, 7));
    ASSERT_EQ(0, zmt_rmap_set_range(map, 900, 10, 1, 0));
    ASSERT_EQ(0, zmt_rmap_flush(map, 0, 905, t, 85));
    u32 a = addr32(2, 5), b = addr32(3, 0);
    std::vector<Piece> expect = {{10, a, 64},       {74, a + 64u, 64}, {138, a + 128u, 22},
                                 {300, b, 10},      {310, addr32(7, 7), 1},
                                 {311, b + 11u, 9}, {900, addr32(1, 0), 5}};
    EXPECT_EQ(expect, leaf_runs());
    EXPECT_EQ(150 + 20 + 5, lrbtree_mapped_sectors(t));
    EXPECT_EQ(5u, lebs[1].valid_packets);
    EXPECT_EQ(0, zmt_vbm_test(&ml.log, 1, 5));
    EXPECT_EQ(0, zmt_vbm_test(&ml.log, 3, 10));  // remapped to LEB 7
    check();
}

// Ranges and addresses come from media: a range past the map, past the
// LEB's packets, or with addresses past 32 bits is refused and changes
// nothing; a clear past the map is cut; a flush only fills an empty tree.
TEST_F(Rmap, BadRangesAreRefusedAndChangeNothing) {
    ASSERT_EQ(0, zmt_rmap_create(&map, 100, &ml.log));
    ASSERT_EQ(0, zmt_rmap_set_range(map, 0, 100, 0, 0));
    struct Case {
        u64 first, count;
        u32 leb, packet;
        int rc;
    } cases[] = {
        {0, 101, 1, 0, -EINVAL},            // one past the map
        {100, 1, 1, 0, -EINVAL},            // starts at the end
        {~0ull - 5, 10, 1, 0, -EINVAL},     // first + count wraps
        {50, 10, 1, 995, -EINVAL},          // past the LEB's packets
        {50, 1, 1, 1001, -EINVAL},          // packet beyond the LEB
        {50, 1, 0x7FFFFFFF, 0, -ERANGE},    // address beyond 32 bits
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.rc, zmt_rmap_set_range(map, c.first, c.count, c.leb, c.packet)) << c.first;
    for (u64 k = 0; k < 100; k++)
        ASSERT_EQ(ml.addr(0, (u32)k), zmt_rmap_get(map, k));
    EXPECT_EQ(1, zmt_rmap_clear_range(map, 90, 1000));
    EXPECT_EQ(0, zmt_rmap_clear_range(map, 90, 1000));
    EXPECT_EQ(0, zmt_rmap_clear_range(map, 5000, 10));
    EXPECT_EQ(0u, zmt_rmap_get(map, 95));
    EXPECT_EQ(0u, zmt_rmap_clear_older(map, 0, 90, 1ull << 24));  // LEB 0 is sequence 1
    EXPECT_EQ(90u, zmt_rmap_clear_older(map, 0, 200, 2ull << 24));
    EXPECT_EQ(-EINVAL, zmt_rmap_create(&map, 0, &ml.log));

    ASSERT_EQ(0, zmt_rmap_set_range(map, 3, 2, 4, 4));
    ASSERT_EQ(0, zmt_rmap_flush(map, 0, 100, t, 85));
    EXPECT_EQ(-EINVAL, zmt_rmap_flush(map, 0, 100, t, 85));  // the tree is no longer empty
    EXPECT_EQ(2, lrbtree_mapped_sectors(t));
}

// An empty map flushes to an empty tree that still takes inserts.
TEST_F(Rmap, EmptyMapLeavesAnEmptyUsableTree) {
    ASSERT_EQ(0, zmt_rmap_create(&map, 5000, &ml.log));
    ASSERT_EQ(0, zmt_rmap_flush(map, 0, 5000, t, 85));
    EXPECT_TRUE(leaf_runs().empty());
    EXPECT_EQ(0, lrbtree_mapped_sectors(t));
    ASSERT_EQ(0, lrbtree_insert(t, 7, 3, ml.addr(1, 1), nullptr, nullptr));
    check();
}

// Several million LBAs: the map spans many middle pages, the flush builds a
// tree of several levels at a low fill level and gives the map's pages back as
// it passes them; the tree then takes ordinary updates.
TEST_F(Rmap, LargeMapBuildsADeepTreeAndGivesItsPagesBack) {
    const u64 kEntries = 5u << 20;
    ASSERT_EQ(0, zmt_rmap_create(&map, kEntries, &ml.log));
    std::vector<u32> ref(kEntries);
    std::mt19937 rng(11);
    for (u64 lba = 0; lba < kEntries;) {
        u32 leb = rng() % ml.lebs, packet = rng() % 900;
        u64 n = 1 + rng() % 100;
        if (lba + n > kEntries)
            n = kEntries - lba;
        if (rng() % 4) {
            ASSERT_EQ(0, zmt_rmap_set_range(map, lba, n, leb, packet));
            for (u64 k = 0; k < n; k++)
                ref[lba + k] = addr32(leb, packet) + (u32)k;
        }
        lba += n + rng() % 3;
    }
    ASSERT_EQ(0, zmt_rmap_flush(map, 0, kEntries, t, 20));
    // The middle pages wholly behind the flush went back to the pool.
    for (u32 k = 0; k < 9; k++)
        EXPECT_EQ(nullptr, map->entries->root[k]) << k;
    EXPECT_NE(nullptr, map->entries->root[9]);
    EXPECT_EQ(9u * ZMT_RMAP_RELEASE_SPAN, map->freed_below);
    EXPECT_EQ(0u, zmt_rmap_get(map, 5));
    EXPECT_GE(t->depth, 2);
    std::vector<Piece> expect = runs(ref);
    ASSERT_EQ(expect, leaf_runs());
    // Leaves are filled to 20 percent of their capacity, the last one less.
    EXPECT_EQ((expect.size() + 89) / 90, t->rr->leaf_nodes);
    check();
    zmt_rmap_destroy(&map);
    ASSERT_EQ(0, lrbtree_insert(t, 12345, 40, ml.addr(9, 9), nullptr, nullptr));
    check();
}

}  // namespace
