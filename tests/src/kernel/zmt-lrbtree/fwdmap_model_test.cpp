// The device forward map against a reference interval map: long seeded
// random sequences of adds, overwrites, guarded and partial removes and
// enumerations across the lo/hi cut at 2^32, the end of the LBA limit and
// the system range, with every displaced piece and net count checked at
// every step, save and attach round trips and compactions on the way.
// ZMT_SEED=<n> replays one seed; ZMT_MODEL_STEPS=<n> lengthens the runs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "src/kernel/zmt-lrbtree/model.h"

namespace {

constexpr u64 kLimit = 1ull << 34;  // "hi" is a 48-bit tree
constexpr u16 kLebs = 65000;        // the log the runs are written to

// A stretch of LBAs in which random calls start. Only the start is drawn from it, so a call's
// length may carry it past first + span.
struct Cut {
    u64 first, span;
};
// pick_lba indexes this table with rng() % 5, so the number of rows and that constant must change
// together. The third row yields starts up to kLimit + 499; those at kLimit or above lie in no
// tree, which exercises the -EINVAL path.
const Cut kClusters[] = {
    {0, 200000},
    {(1ull << 32) - 60000, 120000},
    {kLimit - 3000, 3500},                  // runs past the LBA limit
    {ZMT_MDTREE_SYS_FIRST - 500, 5000},      // from the gap into "sys"
    {ZMT_MDTREE_SYS_END - 3000, 3400},       // past the end of the space
};

// Half-open LBA range [first, end) served by one tree of the map.
struct Sub {
    u64 first, end;
};

// Applies the same calls to the map and to the model and compares the results. It is no gtest
// fixture, so a test must call SetUp and TearDown itself. Random choices all come from the one
// rng: adding or dropping a draw changes everything a seed replays after it.
struct ModelRun {
    MemLog ml;
    zmt_mdtree *map = nullptr;
    Model model{1000, kLebs, {}};
    std::vector<Piece> seen;   // invalidation pieces of the current call
    int cb_result = 0;
    int tag = 0;
    u64 next_addr = 0;
    std::mt19937_64 rng;
    std::vector<Sub> subs;
    u64 max_leaves = 0;
    s32 max_depth = 0;

    // Only appends to seen, so the caller must clear seen before each map call. The check on arg
    // shows that the pointer given to the add or update reaches the callback unchanged.
    static int on_invalidate(lrbtree_tree *, void *ctx, u64 lba, u64 addr, u64 len, void *arg) {
        ModelRun *m = static_cast<ModelRun *>(ctx);
        EXPECT_EQ(&m->tag, arg);
        m->seen.push_back({lba, addr, len});
        return m->cb_result;
    }

    void SetUp(u64 seed) {
        rng.seed(seed);
        ml.lebs = kLebs;
        ASSERT_EQ(0, ml.init());
        ASSERT_EQ(0, zmt_mdtree_create(&map, &ml.log, kLimit, kLimit));
        zmt_mdtree_set_callback(map, on_invalidate, this);
        ASSERT_EQ(0, zmt_mdtree_format(map));
        subs = {{0, 1ull << 32}, {1ull << 32, kLimit}, {ZMT_MDTREE_SYS_FIRST, ZMT_MDTREE_SYS_END}};
        next_addr = ml.addr(0, 0);
    }
    void TearDown() {
        zmt_mdtree_destroy(map);
        ml.teardown();
    }

    int sub_of(u64 lba) const {
        for (size_t k = 0; k < subs.size(); k++)
            if (lba >= subs[k].first && lba < subs[k].end)
                return (int)k;
        return -1;
    }

    // The forward map's cutting of a call into tree pieces, on the model.
    int model_call(u64 F, u64 n, u64 A, u64 g, bool add, std::vector<Piece> &disp, s64 &net) {
        // Example: an add of 100 sectors at 2^32 - 10 becomes pieces of 10 (up to the cut), 64 and
        // 26, with the address advanced by each piece in turn.
        const u64 E = F + n;
        u64 c = F, a = A;
        while (c < E) {
            // Pieces before the gap stay applied, and their displaced runs and net count stay in
            // disp and net. An add of 10 sectors at kLimit - 5 maps five and then returns -EINVAL;
            // the map must report the same partial result.
            int k = sub_of(c);
            if (k < 0)
                return -EINVAL;
            // A piece never crosses the end of its tree. The 64-sector cap below holds only when
            // an address is written; a remove (address 0) takes all it can within the tree at
            // once.
            u64 piece = std::min(subs[k].end, E) - c;
            if ((add || a != 0) && piece > 64)
                piece = 64;
            model.apply(c, piece, a, g, disp, net);
            c += piece;
            if (add || a != 0)
                a = model.advance(a, piece);
        }
        return 0;
    }

    u64 pick_lba() {
        const Cut &c = kClusters[rng() % 5];
        return c.first + rng() % c.span;
    }

    // Addresses below 16 are markers and take no log space, so next_addr stays put for them. The
    // restart test leaves room for a whole run: one that starts at LEB index 64997 or lower and
    // has at most 300 sectors ends before index 65000.
    u64 take_addr(u64 n) {
        if (rng() % 20 == 0)
            return 1 + rng() % 15;  // a marker
        // Long runs start the log over before it ends.
        if ((next_addr - 16) / 1001 + 2 >= kLebs)
            next_addr = ml.addr(0, 0);
        u64 a = next_addr;
        next_addr = model.advance(next_addr, n);
        return a;
    }

    void check_call(const char *what, int rc, int mrc, u64 net, s64 mnet,
                    std::vector<Piece> &mdisp) {
        EXPECT_EQ(mrc, rc) << what;
        // Displaced markers and empty pieces (addresses below 16) must not reach the callback, so
        // they are dropped from the expectation. Both lists are sorted because the order of the
        // callbacks is not part of the check.
        std::vector<Piece> expect;
        for (auto &p : mdisp)
            if (p.addr >= 16)
                expect.push_back(p);
        std::sort(expect.begin(), expect.end());
        std::sort(seen.begin(), seen.end());
        EXPECT_EQ(expect, seen) << what;
        EXPECT_EQ(mnet, (s64)net) << what;
    }

    // phase 0 grows the map with short runs, 1 churns, 2 shrinks it.
    int phase = 1;

    void step() {
        // r picks the call: below 45 add, below 60 update, below 88 remove, otherwise enumerate.
        // The other phases fold r onto one value per kind, so phase 0 gives 75% adds, 5% updates,
        // 15% removes and 5% enumerations, and phase 2 gives 10% adds, 80% removes and 10%
        // enumerations.
        u64 r = rng() % 100;
        if (phase == 0)
            r = r < 75 ? 0 : r < 80 ? 50 : r < 95 ? 70 : 90;
        else if (phase == 2)
            r = r < 10 ? 0 : r < 90 ? 70 : 90;
        std::vector<Piece> mdisp;
        s64 mnet = 0;
        u64 net = 0;
        seen.clear();
        if (r < 45) {
            u64 F = pick_lba(), n = 1 + rng() % (phase == 0 ? 4 : 200);
            u64 A = take_addr(n);
            int mrc = model_call(F, n, A, 0, true, mdisp, mnet);
            int rc = zmt_mdtree_add(map, F, n, A, &net, &tag);
            check_call("add", rc, mrc, net, mnet, mdisp);
        } else if (r < 60) {
            u64 F = pick_lba(), n = 1 + rng() % 300;
            u64 A = take_addr(n);
            int mrc = model_call(F, n, A, 0, false, mdisp, mnet);
            int rc = zmt_mdtree_update(map, F, n, A, 0, &net, &tag);
            check_call("update", rc, mrc, net, mnet, mdisp);
        } else if (r < 88) {
            // One remove in ten may span up to 20000 sectors, enough to take out many entries in
            // one call.
            u64 F = pick_lba(), n = 1 + rng() % (rng() % 10 ? (phase == 2 ? 3000 : 400) : 20000);
            if (phase == 0)
                n = 1 + rng() % 8;
            u64 g;
            u64 gr = rng() % 10;
            // Six guards in ten are all ones, two are the last position of one of the latest LEBs,
            // and two are the position of a recent address.
            if (gr < 6) {
                g = ~0ull;
            } else if (gr < 8) {
                u64 cur = (next_addr - 16) / 1001;
                // The test on cur keeps the subtraction from wrapping at the start of the log. LEB
                // 4 gives the guard 0x5FFFFFF: LEB plus one above 24 low bits that are all ones.
                u64 leb = cur > 3 ? cur - rng() % 4 : cur;
                g = ((leb + 1) << 24) | 0xFFFFFF;
            } else {
                u64 a = next_addr > 5000 ? next_addr - rng() % 5000 : next_addr;
                g = model.position(a);
            }
            int mrc = model_call(F, n, 0, g, false, mdisp, mnet);
            int rc = zmt_mdtree_update(map, F, n, 0, g, &net, &tag);
            check_call("remove", rc, mrc, net, mnet, mdisp);
        } else {
            enumerate_random();
        }
    }

    struct Collect {
        std::vector<Piece> data;
        std::vector<Piece> empty;
        std::vector<Piece> records;
    };
    static int on_data(u64 lba, u64 count, void *ctx, u64 addr, lrbtree_run *rec) {
        Collect *c = static_cast<Collect *>(ctx);
        c->data.push_back({lba, addr, count});
        // rec is null when enumerating by LEB; enumerate_random checks that no record arrives
        // then.
        if (rec)
            c->records.push_back({rec->lba, rec->addr, rec->len});
        return 0;
    }
    static int on_empty(u64 lba, u64 count, void *ctx) {
        static_cast<Collect *>(ctx)->empty.push_back({lba, 0, count});
        return 0;
    }

    void enumerate_random() {
        u64 F = pick_lba(), n = 1 + rng() % 3000;
        bool by_leb = rng() % 2;
        Collect c;
        zmt_mdtree_range_ops ops = {on_data, on_empty, nullptr};
        zmt_mdtree_enumerate(map, F, n, &ops, &c, by_leb ? ZMT_MDTREE_ENUM_BY_LEB : 0);
        // Data and gaps tile the range in order.
        std::vector<Piece> all = c.data;
        all.insert(all.end(), c.empty.begin(), c.empty.end());
        std::sort(all.begin(), all.end());
        // Walking the sorted pieces with one cursor catches holes, overlaps and duplicates alike,
        // since each piece must start exactly where the last one ended.
        u64 at = F;
        for (auto &p : all) {
            EXPECT_EQ(at, p.lba) << "ranges do not tile [" << F << "," << F + n << ")";
            at = p.lba + p.len;
        }
        EXPECT_EQ(F + n, at);
        // Every reported sector is where the model has it.
        std::map<u64, u64> got;
        // Compared sector by sector, because enumeration by LEB may split an entry that the model
        // holds as one run.
        for (auto &p : c.data)
            for (u64 k = 0; k < p.len; k++)
                got[p.lba + k] = model.advance(p.addr, k);
        EXPECT_EQ(model.sectors(F, n), got) << (by_leb ? "by LEB" : "by entry");
        if (!by_leb) {
            // Records are the whole entries.
            for (auto &rec : c.records)
                EXPECT_TRUE(model.runs.count(rec.lba) && model.runs.at(rec.lba).first == rec.len &&
                            model.runs.at(rec.lba).second == rec.addr)
                    << rec;
        } else {
            EXPECT_TRUE(c.records.empty());
        }
    }

    // Lists whole entries: no entry crosses a tree's end, so enumerating each tree's full range
    // clips none. check_all can therefore compare boundaries and merging with the model, not just
    // sectors.
    std::vector<Piece> map_list() {
        Collect c;
        zmt_mdtree_range_ops ops = {on_data, nullptr, nullptr};
        for (auto &s : subs)
            zmt_mdtree_enumerate(map, s.first, s.end - s.first, &ops, &c, 0);
        return c.data;
    }

    void check_all() {
        EXPECT_EQ(model.list(), map_list());
        EXPECT_EQ((s64)model.mapped(), zmt_mdtree_mapped_sectors(map));
        u64 blocks = 0;
        for (u32 k = 0; k < map->count; k++) {
            TreeCheck tc{map->sub[k].tree};
            tc.run();
            // Each tree accounts for its leaves, its index nodes and one more block. The total is
            // compared with all blocks in the log, so nothing but this map may keep metadata
            // blocks there.
            blocks += tc.leaves + tc.index + 1;
            max_leaves = std::max(max_leaves, tc.leaves);
            max_depth = std::max(max_depth, map->sub[k].tree->depth);
        }
        EXPECT_EQ(blocks, zmt_log_mblk_count(&ml.log)) << "blocks leaked or lost";
        // Calls refused with -EINVAL are part of the runs and must not leave the map in an error
        // state.
        EXPECT_EQ(0, zmt_mdtree_error(map));
    }

    void round_trip() {
        ASSERT_EQ(0, zmt_mdtree_save(map));
        // Emptying the media first means that only blocks written by this save can be read back.
        ml.media.clear();
        ASSERT_EQ(0, ml.write_all());
        zmt_mdtree_destroy(map);
        ml.reload();
        ASSERT_EQ(0, zmt_mdtree_create(&map, &ml.log, kLimit, kLimit));
        // The new map object starts without the old one's callback, so it is set again. Tree
        // pointers taken before the round trip are stale from here on.
        zmt_mdtree_set_callback(map, on_invalidate, this);
        ASSERT_EQ(0, zmt_mdtree_attach(map));
    }

    void compact() {
        ASSERT_EQ(0, zmt_mdtree_compact(map, 100));
        for (u32 k = 0; k < map->count; k++) {
            TreeCheck tc{map->sub[k].tree};
            tc.run();
            // Only the last leaf of a tree may be partly filled. Writing the bound as i + 1 < size
            // also keeps an empty list from wrapping.
            for (size_t i = 0; i + 1 < tc.leaf_counts.size(); i++)
                EXPECT_EQ(map->sub[k].tree->leaf_layout.capacity, tc.leaf_counts[i]);
        }
    }
};

u64 steps() {
    const char *s = getenv("ZMT_MODEL_STEPS");
    return s ? strtoull(s, nullptr, 0) : 30000;
}

class FwdMapModel : public ::testing::TestWithParam<u64> {};

TEST_P(FwdMapModel, RandomSequencesMatchTheReferenceMap) {
    u64 seed = GetParam();
    // The override applies to each instance of the suite, so all of them replay the same seed.
    if (const char *s = getenv("ZMT_SEED"))
        seed = strtoull(s, nullptr, 0);
    SCOPED_TRACE("seed " + std::to_string(seed));
    ModelRun m;
    m.SetUp(seed);
    const u64 n = steps();
    // Stops at the first failing step, so the trace names the step that broke and not its
    // consequences.
    for (u64 i = 0; i < n && !HasFailure(); i++) {
        SCOPED_TRACE("step " + std::to_string(i));
        // With 30000 steps the map grows up to step 11999, churns up to 23999 and then shrinks.
        m.phase = i < n * 2 / 5 ? 0 : i < n * 4 / 5 ? 1 : 2;
        m.step();
        if (i % 1000 == 999)
            m.check_all();
        if (i % 7000 == 6999) {
            m.round_trip();
            m.check_all();
        }
        if (i % 9000 == 8999) {
            m.compact();
            m.check_all();
        }
    }
    m.check_all();
    if (getenv("ZMT_MODEL_VERBOSE"))
        for (u32 k = 0; k < m.map->count; k++)
            printf("max leaves %lu depth %d; tree %u: depth %d leaves %lu entries %lu runs %zu\n", (unsigned long)m.max_leaves, m.max_depth, k, m.map->sub[k].tree->depth,
                   (unsigned long)m.map->sub[k].tree->rr->leaf_nodes,
                   (unsigned long)m.map->sub[k].tree->rr->leaf_entries, m.model.runs.size());
    m.round_trip();
    m.check_all();
    m.TearDown();
}

INSTANTIATE_TEST_SUITE_P(Seeds, FwdMapModel, ::testing::Values(1u, 2u, 3u, 20261227u));

}  // namespace

namespace {

// Enough short runs to grow "lo" to two index levels, a save and attach and a
// compaction at that depth, then removals that shrink it back to one level.
TEST(FwdMapModelDeep, GrowsToTwoIndexLevelsAndShrinksBack) {
    ModelRun m;
    m.SetUp(77);
    std::vector<Piece> mdisp;
    s64 mnet = 0;
    // Model and map get the same address, and mdisp, mnet and seen are reset first because they
    // would otherwise carry over from the previous call.
    auto add = [&](u64 F, u64 n) {
        mdisp.clear();
        mnet = 0;
        u64 net = 0;
        m.seen.clear();
        u64 A = m.take_addr(n);
        int mrc = m.model_call(F, n, A, 0, true, mdisp, mnet);
        int rc = zmt_mdtree_add(m.map, F, n, A, &net, &m.tag);
        m.check_call("add", rc, mrc, net, mnet, mdisp);
    };
    auto remove = [&](u64 F, u64 n) {
        mdisp.clear();
        mnet = 0;
        u64 net = 0;
        m.seen.clear();
        int mrc = m.model_call(F, n, 0, ~0ull, false, mdisp, mnet);
        int rc = zmt_mdtree_update(m.map, F, n, 0, ~0ull, &net, &m.tag);
        m.check_call("remove", rc, mrc, net, mnet, mdisp);
    };
    lrbtree_tree *lo = m.map->sub[0].tree;
    // The starts stay far below 2^32, so only "lo" grows. The cap on i ends the loop if the depth
    // is never reached, and the assertion after it then fails.
    for (u64 i = 0; lo->depth < 2 && i < 400000 && !HasFailure(); i++)
        add(m.rng() % 4000000, 1 + m.rng() % 3);
    ASSERT_EQ(2, lo->depth);
    if (getenv("ZMT_MODEL_VERBOSE"))
        printf("depth 2 at %lu leaves, %lu entries\n", (unsigned long)lo->rr->leaf_nodes, (unsigned long)lo->rr->leaf_entries);
    for (int i = 0; i < 2000 && !HasFailure(); i++)
        add(m.rng() % 4000000, 1 + m.rng() % 3);
    m.check_all();
    m.round_trip();
    // round_trip destroyed the old map, so the tree pointer must be fetched again.
    lo = m.map->sub[0].tree;
    m.check_all();
    for (int i = 0; i < 3000 && !HasFailure(); i++)
        remove(m.rng() % 4000000, 1 + m.rng() % 2000);
    m.check_all();
    m.compact();
    m.check_all();
    // Each pass removes 8800 of every 9000 sectors from a jittered start: at 9000 with a draw of
    // 150 it clears [9150, 17950). Entries in the gaps can survive, so the tree shrinks without
    // being wiped in one call.
    for (u64 at = 0; at < 4000000 && !HasFailure(); at += 9000)
        remove(at + m.rng() % 200, 8800);
    m.check_all();
    EXPECT_EQ(1, m.map->sub[0].tree->depth);
    m.TearDown();
}

}  // namespace
