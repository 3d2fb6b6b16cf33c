// Forward-map trees: node format and ring, allocation, the update cases,
// enumeration and compaction, each on a small tree built in code.
#include <random>

#include "src/kernel/zmt-lrbtree/tree_fixture.h"

namespace {

using Tree = TreeFixture;

TEST_F(Tree, LeafEntriesPackLengthAndHighAddressBits) {
    u8 e[11] = {};
    lrb_leaf_encode(false, e, 0x12345678, (1ull << 33) + 5, 64);
    EXPECT_EQ(63, e[4] & 0x3F);
    EXPECT_EQ(2, e[4] >> 6);
    EXPECT_EQ(5u, lrb_ld32(e + 5));
    lrbtree_run r;
    lrb_leaf_decode(false, e, &r);
    EXPECT_EQ(0x12345678u, r.lba);
    EXPECT_EQ((1ull << 33) + 5, r.addr);
    EXPECT_EQ(64, r.len);
    lrb_leaf_encode(true, e, 0xABCD12345678ull, 0x3FFFFFFFEull, 1);
    lrb_leaf_decode(true, e, &r);
    EXPECT_EQ(0xABCD12345678ull, r.lba);
    EXPECT_EQ(0x3FFFFFFFEull, r.addr);
    EXPECT_EQ(1, r.len);
    // Layouts of the four kinds.
    EXPECT_EQ(453u, t->leaf_layout.capacity);
    EXPECT_EQ(302u, t->leaf_layout.default_fill);
    EXPECT_EQ(340u, t->index_layout.capacity);
    EXPECT_EQ(227u, t->index_layout.default_fill);
}

TEST_F(Tree, RingOpensAndRemovesAtEitherEndAndAcrossTheWrap) {
    const lrbtree_layout *l = &t->leaf_layout;
    void *n = leaf(0);
    // Opening in an empty node centres the run.
    lrbtree_node_open(l, n, 0, 3);
    EXPECT_EQ((453u - 3) / 2, lrb_hdr(n)->start);
    lrbtree_node_remove(l, n, 0, 3);
    // Start slot at capacity - 1: entry 1 lives in slot 0.
    lrb_hdr(n)->start = 452;
    lrb_hdr(n)->count = 10;
    for (u32 j = 0; j < 10; j++)
        lrb_leaf_set(t, n, j, 10 * j, 100 + j, 1);
    EXPECT_EQ(lrb_slot(l, n, 1), (u8 *)n + LRBTREE_ENTRY_OFFSET);
    auto lbas = [&] {
        std::vector<u64> v;
        for (u32 j = 0; j < lrb_count(n); j++) {
            lrbtree_run r;
            lrb_leaf_get(t, n, j, &r);
            v.push_back(r.lba);
        }
        return v;
    };
    lrbtree_node_open(l, n, 3, 2);  // before the middle: the front moves back
    lrb_leaf_set(t, n, 3, 25, 0, 1);
    lrb_leaf_set(t, n, 4, 27, 0, 1);
    lrbtree_node_open(l, n, 9, 1);  // after the middle: the tail moves on
    lrb_leaf_set(t, n, 9, 65, 0, 1);
    EXPECT_EQ((std::vector<u64>{0, 10, 20, 25, 27, 30, 40, 50, 60, 65, 70, 80, 90}), lbas());
    lrbtree_node_remove(l, n, 1, 3);
    lrbtree_node_remove(l, n, 7, 2);
    EXPECT_EQ((std::vector<u64>{0, 27, 30, 40, 50, 60, 65, 90}), lbas());
    // A full-but-one leaf: opening at 0 only moves the start slot back.
    while (lrb_count(n) < 452) {
        u32 c = lrb_count(n);
        lrbtree_node_open(l, n, c, 1);
        lrb_leaf_set(t, n, c, 1000 + c, 0, 1);
    }
    u8 before[4096];
    memcpy(before, n, 4096);
    u16 start = lrb_hdr(n)->start;
    lrbtree_node_open(l, n, 0, 1);
    EXPECT_EQ((start + 452) % 453, lrb_hdr(n)->start);
    for (u32 j = 1; j < 453; j++)
        EXPECT_EQ(0, memcmp(lrb_slot(l, n, j), before + 16 + ((start + j - 1) % 453) * 9, 9)) << j;
    lrb_hdr(n)->count = 0;  // leave the fixture's tree empty
    t->rr->leaf_entries = 0;
}

TEST(TreeAlloc, ExhaustedIdRangeFailsAfterOneCycleIntoTheErrorState) {
    MemLog ml;
    ASSERT_EQ(0, ml.init());
    lrbtree_tree *t;
    // Ids first + 1 .. first + 3: the root and the leaf of a format, one spare.
    ASSERT_EQ(0, lrbtree_create(&t, &zmt_mblk_tree_pages, &ml.log, 32, TreeFixture::kFirst, TreeFixture::kFirst + 4));
    ASSERT_EQ(0, lrbtree_format(t, TreeFixture::kRoot));
    lrbtree_page *spare = lrbtree_alloc_leaf(t);
    ASSERT_TRUE(spare);
    EXPECT_EQ(nullptr, lrbtree_alloc_leaf(t));
    EXPECT_EQ(-ENOMEM, lrbtree_error(t));
    EXPECT_EQ(-ENOMEM, lrbtree_update(t, 0, 1, 0, ~0ull, nullptr, nullptr));
    EXPECT_EQ(-EINVAL, lrbtree_insert(t, 0, 1, 100, nullptr, nullptr));
    lrbtree_page_put(spare);
    lrbtree_destroy(t);
    ml.teardown();
}

TEST(TreeAlloc, NodeEstimate) {
    u64 r, ix, lf;
    // 2^32 sectors of 8-sector runs, default fills of a narrow tree.
    u64 total = zmt_lrbtree_estimate_nodes(1ull << 32, 0xFFFFFFFF, 0xFFFFFFFF, 8, 0, &r, &ix, &lf);
    EXPECT_EQ(3u, r);
    EXPECT_EQ(((1ull << 29) + 301) / 302, lf);
    EXPECT_EQ(lf + ix + 3, total);
    // One sector more: the wide capacities.
    zmt_lrbtree_estimate_nodes((1ull << 32) + 1, 0xFFFFFFFF, 100, 1, 0, &r, &ix, &lf);
    EXPECT_EQ(((1ull << 32) + 1 + 369) / 370, lf);
    // f = 100 in a narrow tree: 453 per leaf, 340 per index node; one leaf
    // counts one index node.
    zmt_lrbtree_estimate_nodes(453, 1000, 100, 1, 0, &r, &ix, &lf);
    EXPECT_EQ(1u, lf);
    EXPECT_EQ(1u, ix);
    // A limit scales both counts by the same ratio and adds the 3 back.
    u64 full = zmt_lrbtree_estimate_nodes(1ull << 30, 1ull << 30, 0xFFFFFFFF, 1, 0, &r, &ix, &lf);
    u64 ix0 = ix, lf0 = lf;
    u64 lim = zmt_lrbtree_estimate_nodes(1ull << 30, 1ull << 30, 0xFFFFFFFF, 1, 1000, &r, &ix, &lf);
    EXPECT_EQ(lf0 * 1000 / full, lf);
    EXPECT_EQ(1000 * ix0 / full, ix);
    EXPECT_EQ(lf + ix + 3, lim);
}

// The update cases on one run {96, a, 16}.
TEST_F(Tree, UpdatesSplitTrimAndReportTheDisplacedPieces) {
    const u64 a = ml.addr(3, 100), A = ml.addr(9, 0);
    struct Case {
        const char *what;
        u64 F, n, addr, guard;
        std::vector<Piece> after, displaced;
        s64 net;
        int rc;
    } cases[] = {
        {"insert inside", 100, 8, A, 0,
         {{96, a, 4}, {100, A, 8}, {108, a + 12, 4}}, {{100, a + 4, 8}}, 0, 0},
        {"remove inside", 100, 8, 0, ~0ull, {{96, a, 4}, {108, a + 12, 4}}, {{100, a + 4, 8}}, -8, 0},
        {"insert over the head", 90, 10, A, 0, {{90, A, 10}, {100, a + 4, 12}}, {{96, a, 4}}, 6, 0},
        {"insert over the tail", 104, 20, A, 0, {{96, a, 8}, {104, A, 20}}, {{104, a + 8, 8}}, 12, 0},
        {"exact overwrite", 96, 16, A, 0, {{96, A, 16}}, {{96, a, 16}}, 0, 0},
        {"remove all of it", 50, 100, 0, ~0ull, {}, {{96, a, 16}}, -16, 0},
        {"no overlap", 200, 4, A, 0, {{96, a, 16}, {200, A, 4}}, {}, 4, 0},
        {"guard at its own position protects", 96, 16, 0, ((3ull + 1) << 24) | 100, {{96, a, 16}}, {}, 0, 0},
        {"older guard removes", 96, 16, 0, ((3ull + 1) << 24) | 101, {}, {{96, a, 16}}, -16, 0},
        {"65 sectors", 0, 65, A, 0, {{96, a, 16}}, {}, 0, -EINVAL},
        {"address past the tree's range", 0, 1, 0x3FFFFFFFFull, 0, {{96, a, 16}}, {}, 0, -EINVAL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        ASSERT_EQ(0, lrbtree_insert(t, 96, 16, a, nullptr, nullptr));
        seen.clear();
        u64 net = 0;
        s64 before = lrbtree_mapped_sectors(t);
        EXPECT_EQ(c.rc, lrbtree_update(t, c.F, c.n, c.addr, c.guard, &net, nullptr));
        EXPECT_EQ(c.after, entries());
        EXPECT_EQ(c.displaced, seen);
        EXPECT_EQ(c.net, (s64)net);
        EXPECT_EQ(before + c.net, lrbtree_mapped_sectors(t));
        check();
    }
}

TEST_F(Tree, MarkersGoWithoutACallbackAndStillCount) {
    ASSERT_EQ(0, lrbtree_insert(t, 10, 8, 3, nullptr, nullptr));
    u64 net = 0;
    EXPECT_EQ(0, lrbtree_update(t, 0, 100, 0, ~0ull, &net, nullptr));
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(-8, (s64)net);
    EXPECT_TRUE(entries().empty());
}

TEST_F(Tree, AFailedInvalidationStopsTheUpdateInTheErrorState) {
    ASSERT_EQ(0, lrbtree_insert(t, 0, 8, ml.addr(1, 0), nullptr, nullptr));
    cb_result = -EIO;
    EXPECT_EQ(-EIO, lrbtree_insert(t, 0, 8, ml.addr(2, 0), nullptr, nullptr));
    EXPECT_EQ(-EIO, lrbtree_error(t));
    EXPECT_EQ(-EIO, lrbtree_update(t, 0, 8, 0, ~0ull, nullptr, nullptr));
    EXPECT_EQ(-EINVAL, lrbtree_insert(t, 0, 8, ml.addr(2, 0), nullptr, nullptr));
    zmt_mdtree_range_ops ops = {nullptr, nullptr, nullptr};
    EXPECT_EQ(-EINVAL, lrbtree_enumerate(t, 0, 8, &ops, nullptr, 0));
}

// A positive invalidation result is no failure: every update kind still
// completes, reports its pieces and leaves the tree healthy.
TEST_F(Tree, APositiveInvalidationResultLetsTheUpdateComplete) {
    const u64 a = ml.addr(3, 100), b = ml.addr(4, 0), c8 = ml.addr(5, 0), A = ml.addr(9, 0);
    struct Case {
        const char *what;
        u64 F, n, addr, guard;
        std::vector<Piece> after;
    } cases[] = {
        {"exact overwrite", 96, 16, A, 0, {{96, A, 16}, {120, b, 4}, {200, c8, 8}}},
        {"insert inside", 100, 8, A, 0,
         {{96, a, 4}, {100, A, 8}, {108, a + 12, 4}, {120, b, 4}, {200, c8, 8}}},
        {"insert over the head", 90, 10, A, 0,
         {{90, A, 10}, {100, a + 4, 12}, {120, b, 4}, {200, c8, 8}}},
        {"insert over whole runs", 100, 40, A, 0, {{96, a, 4}, {100, A, 40}, {200, c8, 8}}},
        {"remove whole runs", 0, 150, 0, ~0ull, {{200, c8, 8}}},
        {"remove inside", 100, 8, 0, ~0ull, {{96, a, 4}, {108, a + 12, 4}, {120, b, 4}, {200, c8, 8}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        ASSERT_EQ(0, lrbtree_insert(t, 96, 16, a, nullptr, nullptr));
        ASSERT_EQ(0, lrbtree_insert(t, 120, 4, b, nullptr, nullptr));
        ASSERT_EQ(0, lrbtree_insert(t, 200, 8, c8, nullptr, nullptr));
        cb_result = 1;
        seen.clear();
        EXPECT_EQ(0, lrbtree_update(t, c.F, c.n, c.addr, c.guard, nullptr, nullptr));
        EXPECT_EQ(0, lrbtree_error(t));
        EXPECT_EQ(c.after, entries());
        EXPECT_FALSE(seen.empty());
        check();
    }
}

// A rescan drops every block of the store, then formats the map afresh:
// the tree must not touch the blocks it held before, whether the new
// format succeeds or fails.
TEST_F(Tree, FormatAfterTheStoreDroppedEveryBlockLeavesTheOldBlocksAlone) {
    for (bool fail : {false, true}) {
        SCOPED_TRACE(fail ? "failing format" : "format");
        TearDown();
        SetUp();
        craft({300, 300});
        zmt_mblk_drop_all(&ml.log);
        if (fail)
            ml.log.max_md_blocks = 1;  // the root record only
        EXPECT_EQ(fail ? -ENOMEM : 0, lrbtree_format(t, kRoot));
        if (fail) {
            // Nothing of the dropped tree is left for destroy to put.
            EXPECT_EQ(nullptr, t->root_rec_blk);
            EXPECT_EQ(nullptr, t->root_blk);
            EXPECT_EQ(nullptr, t->rr);
        } else {
            ASSERT_EQ(0, lrbtree_insert(t, 5, 3, ml.addr(1, 0), nullptr, nullptr));
            EXPECT_EQ((std::vector<Piece>{{5, ml.addr(1, 0), 3}}), entries());
            check();
        }
        ml.log.max_md_blocks = 0;
    }
}

TEST_F(Tree, RemovalAcrossLeavesFreesTheEmptiedLeafAndFixesKeys) {
    craft({300, 300, 300});
    check();
    // Everything of leaf 1 and the head of leaf 2.
    u64 net = 0;
    EXPECT_EQ(0, lrbtree_update(t, 100000, 100000 + 20, 0, ~0ull, &net, nullptr));
    EXPECT_EQ(-310, (s64)net);
    check();
    EXPECT_EQ(2u, t->rr->leaf_nodes);
    EXPECT_EQ(1u, t->rr->leaf_frees);
    EXPECT_EQ(200020u, lrb_key(t, root(), 1));
    // Removing the head of the first leaf keeps its parent key right too.
    EXPECT_EQ(0, lrbtree_update(t, 0, 4, 0, ~0ull, &net, nullptr));
    check();
}

TEST_F(Tree, OverflowSpreadsIntoNeighboursBeforeSplitting) {
    craft({200, 453, 200});
    EXPECT_EQ(0, lrbtree_insert(t, 100000 + 1, 1, ml.addr(5, 0), nullptr, nullptr));
    check();
    EXPECT_EQ(3u, t->rr->leaf_nodes);  // no node added
    TearDown();
    SetUp();
    craft({453, 453, 453});
    EXPECT_EQ(0, lrbtree_insert(t, 100000 + 1, 1, ml.addr(5, 0), nullptr, nullptr));
    check();
    EXPECT_EQ(4u, t->rr->leaf_nodes);  // one added, four evenly filled
    for (u32 i = 0; i < 4; i++)
        EXPECT_NEAR(1360.0 / 4, lrb_count(leaf(i)), 1.0) << i;
}

TEST_F(Tree, EnumerationReportsGapsPiecesAndWholeRecords) {
    ASSERT_EQ(0, lrbtree_insert(t, 10, 10, ml.addr(2, 5), nullptr, nullptr));
    struct Log {
        std::vector<std::string> calls;
        int empty_rc = 0, data_rc = 0;
        static int data(u64 lba, u64 n, void *ctx, u64 addr, lrbtree_run *rec) {
            Log *l = static_cast<Log *>(ctx);
            l->calls.push_back("D" + std::to_string(lba) + "+" + std::to_string(n) + "@" +
                               std::to_string(addr) + (rec ? "r" + std::to_string(rec->lba) : ""));
            return l->data_rc;
        }
        static int empty(u64 lba, u64 n, void *ctx) {
            Log *l = static_cast<Log *>(ctx);
            l->calls.push_back("E" + std::to_string(lba) + "+" + std::to_string(n));
            return l->empty_rc;
        }
    };
    zmt_mdtree_range_ops ops = {Log::data, Log::empty, nullptr};
    const u64 a = ml.addr(2, 5);
    Log l;
    EXPECT_EQ(0, lrbtree_enumerate(t, 0, 100, &ops, &l, 0));
    EXPECT_EQ((std::vector<std::string>{"E0+10", "D10+10@" + std::to_string(a) + "r10", "E20+80"}),
              l.calls);
    Log inside;
    EXPECT_EQ(0, lrbtree_enumerate(t, 14, 3, &ops, &inside, 0));
    EXPECT_EQ((std::vector<std::string>{"D14+3@" + std::to_string(a + 4) + "r10"}), inside.calls);
    Log quiet;
    quiet.empty_rc = -EAGAIN;
    EXPECT_EQ(-EAGAIN, lrbtree_enumerate(t, 0, 100, &ops, &quiet, 0));
    EXPECT_EQ(1u, quiet.calls.size());
    Log io;
    io.data_rc = -EIO;
    EXPECT_EQ(-EIO, lrbtree_enumerate(t, 10, 100, &ops, &io, 0));
    EXPECT_EQ(1u, io.calls.size());
}

TEST_F(Tree, ByLebEnumerationMergesConsecutivePacketsOfOneLeb) {
    // Two runs on consecutive packets of LEB 4, then a gap, then packets that
    // cross into LEB 5 and a run in LEB 5 that continues them.
    ASSERT_EQ(0, lrbtree_insert(t, 0, 8, ml.addr(4, 10), nullptr, nullptr));
    ASSERT_EQ(0, lrbtree_insert(t, 8, 8, ml.addr(4, 18), nullptr, nullptr));
    ASSERT_EQ(0, lrbtree_insert(t, 20, 4, ml.addr(4, 30), nullptr, nullptr));
    ASSERT_EQ(0, lrbtree_insert(t, 24, 4, ml.addr(5, 0), nullptr, nullptr));
    std::vector<Piece> got;
    struct C {
        static int data(u64 lba, u64 n, void *ctx, u64 addr, lrbtree_run *rec) {
            EXPECT_EQ(nullptr, rec);
            static_cast<std::vector<Piece> *>(ctx)->push_back({lba, addr, n});
            return 0;
        }
    };
    zmt_mdtree_range_ops ops = {C::data, nullptr, nullptr};
    EXPECT_EQ(0, lrbtree_enumerate(t, 2, 40, &ops, &got, ZMT_MDTREE_ENUM_BY_LEB));
    EXPECT_EQ((std::vector<Piece>{{2, ml.addr(4, 12), 14}, {20, ml.addr(4, 30), 4},
                                  {24, ml.addr(5, 0), 4}}),
              got);
}

TEST_F(Tree, CompactionPacksLeavesAndFreesTheSpareOnes) {
    craft({100, 100, 400});
    std::vector<Piece> before = entries();
    ASSERT_EQ(0, lrbtree_compact(t, 100));
    EXPECT_EQ(before, entries());
    check();
    ASSERT_EQ(2u, t->rr->leaf_nodes);
    EXPECT_EQ(453u, lrb_count(leaf(0)));
    EXPECT_EQ(147u, lrb_count(leaf(1)));
    EXPECT_EQ(1u, t->rr->leaf_frees);
    EXPECT_EQ(600u, t->rr->leaf_entries);
    // The compacted tree keeps working.
    EXPECT_EQ(0, lrbtree_insert(t, 1, 1, ml.addr(7, 7), nullptr, nullptr));
    check();
}

}  // namespace

namespace {

// The search seeded by the parent's range answers what the plain search
// answers, for every LBA of uneven leaves.
TEST_F(TreeFixture, SeededLeafSearchAgreesWithThePlainSearch) {
    std::mt19937_64 rng(5);
    u64 at = 0;
    for (int k = 0; k < 3000; k++) {
        u64 len = 1 + rng() % (k % 7 == 0 ? 64 : 4);
        u64 gap = rng() % 5 == 0 ? rng() % 3000 : rng() % 3;
        at += gap;
        ASSERT_EQ(0, lrbtree_insert(t, at, len, ml.addr(1, 0), nullptr, nullptr));
        at += len;
    }
    ASSERT_GE(t->rr->leaf_nodes, 3u);
    for (u64 lba = 0; lba < at + 10; lba += 1 + rng() % 3) {
        lrbtree_cursor p;
        p.flags = LRBTREE_PATH_UNHELD;
        ASSERT_EQ(0, lrbtree_find_path(t, &p, lba));
        ASSERT_EQ(lrbtree_leaf_search(t, p.lv[0].blk->data, lba), lrbtree_leaf_search_path(t, &p, lba))
            << lba;
        lrbtree_cursor_release(t, &p);
    }
}

}  // namespace

namespace {

// A rebuild fills leaves in LBA order and appends them at the right edge;
// with a small index fill the edge grows to four index levels.
TEST_F(TreeFixture, AppendedLeavesBuildATreeInLbaOrder) {
    lrbtree_cursor p;
    p.flags = 0;
    ASSERT_EQ(0, lrbtree_find_path(t, &p, 0));
    lrbtree_page *leaf = p.lv[0].blk;
    u64 lba = 0;
    std::vector<Piece> expect;
    for (int k = 0; k < 70; k++) {
        if (k > 0) {
            leaf = lrbtree_alloc_leaf(t);
            ASSERT_TRUE(leaf);
        }
        for (u32 j = 0; j < 5; j++) {
            lrbtree_node_open(&t->leaf_layout, leaf->data, j, 1);
            lrb_leaf_set(t, leaf->data, j, lba, ml.addr(1, j), 3);
            expect.push_back({lba, ml.addr(1, j), 3});
            lba += 4;
        }
        t->rr->mapped_sectors += 15;
        ASSERT_EQ(0, lrbtree_append_leaf(t, &p, leaf, 4));
    }
    ASSERT_EQ(4u, p.depth);
    // Take the root and the depth from the path: the new root's allocation
    // hold is the tree's, the old root keeps its hold as a child.
    t->root_blk = p.lv[p.depth].blk;
    t->depth = (s32)p.depth;
    t->rr->depth = p.depth;
    t->rr->root_id = lrbtree_page_key(t->root_blk);
    lrbtree_cursor_release(t, &p);
    check();
    EXPECT_EQ(expect, entries());
    EXPECT_EQ(0, lrbtree_insert(t, 2, 1, ml.addr(9, 9), nullptr, nullptr));
    check();
    // A rebuilt tree passes the checks of a later attach.
    std::vector<Piece> before = entries();
    ASSERT_EQ(0, lrbtree_save(t));
    ASSERT_EQ(0, ml.write_all());
    lrbtree_destroy(t);
    t = nullptr;
    ml.reload();
    ASSERT_EQ(0, lrbtree_create(&t, &zmt_mblk_tree_pages, &ml.log, 32, kFirst, kFirst + 0x100000));
    ASSERT_EQ(0, lrbtree_attach(t, kRoot));
    EXPECT_EQ(before, entries());
    check();
}

}  // namespace
