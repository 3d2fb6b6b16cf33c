// The reverse sort: seeded scans of a log whose LEB numbers are not in age
// order, against a per-LBA reference of the youngest packet; the resolving
// cases (overlaps, splits, trims at and around stamps), the bound between
// two trees, bad extents from media, the LEB order index, and a sort of
// many extents across growth steps.
#include <random>
#include <vector>

#include "store/log/zmt_log_leb.h"
#include "store/meta/zmt_radix.h"
#include "store/meta/zmt_vbm.h"
#include "store/scan/zmt_rmap.h"
#include "store/scan/zmt_rsort.h"
#include "src/kernel/zmt-lrbtree/tree_fixture.h"

namespace {

// The used chain of the log: LEBs in age order with their sequences.
struct Chain {
    std::vector<u16> order;
    std::vector<u64> seq;   // by LEB
    static Chain *cur;
    static int next_leb(zmt_log *, u16 leb, u16 *next) {
        for (size_t k = 0; k + 1 < cur->order.size(); k++)
            if (cur->order[k] == leb) {
                *next = cur->order[k + 1];
                return 0;
            }
        *next = 0xFFFF;
        return -EIO;
    }
    static u64 leb_sequence(zmt_log *, u16 leb) { return cur->seq[leb]; }
};
Chain *Chain::cur = nullptr;

struct Rsort : TreeFixture {
    std::vector<zmt_log_leb> lebs;
    zmt_rsort *rs = nullptr;
    Chain chain;
    zmt_log_store_ops ops{};
    u32 P = 200;

    void SetUp() override {
        ml.packets = P;
        ml.lebs = 40;
        make();
        ASSERT_EQ(0, ml.give_lebs(lebs, ml.lebs));
        ASSERT_EQ(0, zmt_vbm_create(&ml.log));
        ops = *ml.log.ops;
        ops.next_leb = Chain::next_leb;
        ops.leb_sequence = Chain::leb_sequence;
        ml.log.ops = &ops;
        Chain::cur = &chain;
        use_chain(1);
    }
    void TearDown() override {
        zmt_rsort_destroy(&rs);
        zmt_vbm_destroy(&ml.log);
        TreeFixture::TearDown();
    }
    // A used chain of the given LEBs, shuffled by the seed, sequences
    // 10, 13, 16, ... in age order.
    void use_chain(u32 seed, u32 used = 30) {
        std::mt19937 rng(seed);
        chain.order.clear();
        for (u16 l = 0; l < ml.lebs; l++)
            chain.order.push_back(l);
        std::shuffle(chain.order.begin(), chain.order.end(), rng);
        chain.order.resize(used);
        chain.seq.assign(ml.lebs, 0);
        for (size_t k = 0; k < used; k++)
            chain.seq[chain.order[k]] = 10 + 3 * k;
    }
    void create(u64 limit = 1u << 20) {
        ASSERT_EQ(0, zmt_rsort_create(&rs, limit, &ml.log, 77, chain.order[0], (u32)chain.order.size()));
    }
    u64 pos(u32 k, u32 p) const { return 16 + (u64)k * (P + 1) + p; }
    u64 stamp(u32 k, u32 p) const { return (chain.seq[chain.order[k]] << 24) | p; }

    std::vector<Piece> leaf_runs(lrbtree_tree *tree) {
        std::vector<Piece> v;
        struct C {
            static int data(u64, u64, void *ctx, u64, lrbtree_run *r) {
                auto *out = static_cast<std::vector<Piece> *>(ctx);
                if (out->empty() || out->back().lba != r->lba)
                    out->push_back({r->lba, r->addr, r->len});
                return 0;
            }
        };
        zmt_mdtree_range_ops o = {C::data, nullptr, nullptr};
        lrbtree_enumerate(tree, 0, 1ull << 32, &o, &v, 0);
        return v;
    }
};

// A per-LBA reference: the youngest packet position seen and what it holds.
struct Ref {
    std::vector<u64> pos;    // 0: none
    std::vector<u64> addr;   // 0: none or trimmed
    explicit Ref(u64 n) : pos(n), addr(n) {}
    void put(u64 lba, u64 count, u64 p, bool trim, u64 a) {
        for (u64 i = 0; i < count && lba + i < pos.size(); i++) {
            u64 q = trim ? p : p + i;
            if (q > pos[lba + i]) {
                pos[lba + i] = q;
                addr[lba + i] = trim ? 0 : a + i;
            }
        }
    }
};

TEST_F(Rsort, RandomScansResolveToTheYoungestPacketOfEveryLba) {
    for (u32 seed = 1; seed <= 4; seed++) {
        SCOPED_TRACE(seed);
        use_chain(seed);
        create();
        std::mt19937 rng(seed * 7919);
        const u64 kLbas = 20000;
        Ref ref(kLbas);
        // Packets that hold no entry: stamps point there, so that no stamp
        // falls inside a run of data packets.
        std::vector<std::pair<u32, u32>> free_slots;
        for (u32 k = 0; k < chain.order.size(); k++) {
            const u16 leb = chain.order[k];
            u32 p = 0;
            while (p < P - 1) {  // the last packet stays free
                u32 kind = rng() % 10;
                u64 lba = rng() % kLbas;
                if (kind < 6) {
                    u64 n = 1 + rng() % std::min<u64>(P - 1 - p, rng() % 3 ? 40 : 150);
                    n = std::min<u64>(n, kLbas - lba);
                    ASSERT_EQ(0, zmt_rsort_add_data(rs, lba, n, leb, p));
                    ref.put(lba, n, pos(k, p), false, ml.addr(leb, p));
                    p += (u32)n;
                } else if (kind < 7) {
                    u64 n = 1 + rng() % 300;
                    ASSERT_EQ(0, zmt_rsort_add_trim(rs, lba, n, leb, p));
                    ref.put(lba, n, pos(k, p), true, 0);
                    p++;
                } else if (kind < 9 || free_slots.empty()) {
                    free_slots.push_back({k, p});
                    p++;
                } else {
                    // A trim stamped at an older free packet, at a sequence
                    // between LEBs, before every LEB, or past every LEB.
                    u64 n = 1 + rng() % 300;
                    u32 how = rng() % 4;
                    u64 st, at = 0;
                    bool added = true;
                    if (how == 0) {
                        auto fs = free_slots[rng() % free_slots.size()];
                        st = stamp(fs.first, fs.second);
                        at = pos(fs.first, fs.second);
                    } else if (how == 1) {
                        u32 j = rng() % (k + 1);
                        st = ((chain.seq[chain.order[j]] + 1) << 24) | (rng() % P);
                        at = pos(j, P - 1);
                    } else if (how == 2) {
                        st = (5ull << 24) | (rng() % P);
                        added = false;
                    } else {
                        st = (1000ull << 24) | 3;
                        at = pos((u32)chain.order.size() - 1, P - 1);
                    }
                    ASSERT_EQ(0, zmt_rsort_add_trim_at(rs, lba, n, st));
                    if (added)
                        ref.put(lba, n, at, true, 0);
                    p++;
                }
            }
            free_slots.push_back({k, P - 1});
        }
        const u64 kBound = 12000, kBase = 10000;
        ASSERT_EQ(0, zmt_rsort_sort(rs, kBound));
        lrbtree_tree *t2 = nullptr;
        ASSERT_EQ(0, lrbtree_create(&t2, &zmt_mblk_tree_pages, &ml.log, 32, kFirst + 0x200000, kFirst + 0x300000));
        ASSERT_EQ(0, lrbtree_format(t2, kRoot - 0x100));
        ASSERT_EQ(0, zmt_rsort_flush(rs, t, t2, kBase, 85));
        // Two extents of adjacent packets may meet in LBA order: compare the
        // mapping LBA by LBA rather than the leaf entries.
        std::vector<u64> got(kLbas);
        for (auto [tree, base] : {std::pair{t, u64{0}}, std::pair{t2, kBase}})
            for (const Piece &r : leaf_runs(tree)) {
                ASSERT_LE(r.len, 64u);
                for (u64 i = 0; i < r.len; i++) {
                    ASSERT_LT(r.lba + base + i, kLbas);
                    ASSERT_EQ(0u, got[r.lba + base + i]);
                    got[r.lba + base + i] = r.addr + i;
                }
            }
        for (u64 i = 0; i < kLbas; i++)
            ASSERT_EQ(ref.addr[i], got[i]) << i;
        check();
        // Exactly the mapped packets are valid.
        std::vector<u32> valid(ml.lebs);
        for (u64 i = 0; i < kLbas; i++)
            if (ref.addr[i])
                valid[zmt_log_addr_leb(&ml.log, ref.addr[i])]++;
        for (u16 l = 0; l < ml.lebs; l++)
            ASSERT_EQ(valid[l], lebs[l].valid_packets) << l;
        for (u64 i = 0; i < kLbas; i += 7) {
            if (ref.addr[i]) {
                ASSERT_EQ(1, zmt_vbm_test(&ml.log, (u16)zmt_log_addr_leb(&ml.log, ref.addr[i]),
                                          zmt_log_addr_packet(&ml.log, ref.addr[i])));
            }
        }
        lrbtree_destroy(t2);
        zmt_rsort_destroy(&rs);
        TearDown();
        SetUp();
    }
}

// The resolving cases one by one, each a small scan of LEBs 0.. in order.
TEST_F(Rsort, OverlapsSplitsAndTrimsResolveAsTheLogOrders) {
    struct Ext {
        char kind;  // 'd' data, 't' trim
        u64 lba, n;
        u32 k, p;   // place in log order, packet
    };
    struct Case {
        const char *name;
        std::vector<Ext> ext;
        std::vector<Piece> expect;  // addresses as (place, packet) folded below
    };
    auto A = [&](u32 k, u32 p) { return ml.addr(chain.order[k], p); };
    std::vector<Case> cases = {
        {"same range: the younger wins", {{'d', 100, 10, 0, 0}, {'d', 100, 10, 1, 0}},
         {{100, A(1, 0), 10}}},
        {"same range, younger added first", {{'d', 100, 10, 2, 0}, {'d', 100, 10, 1, 0}},
         {{100, A(2, 0), 10}}},
        {"younger trim removes", {{'d', 100, 10, 0, 0}, {'t', 100, 10, 1, 0}}, {}},
        {"older trim leaves", {{'t', 100, 10, 0, 0}, {'d', 100, 10, 1, 0}},
         {{100, A(1, 0), 10}}},
        {"split by a younger extent inside",
         {{'d', 100, 30, 0, 0}, {'d', 110, 5, 1, 7}},
         {{100, A(0, 0), 10}, {110, A(1, 7), 5}, {115, A(0, 15), 15}}},
        {"older inside is hidden", {{'d', 110, 5, 0, 7}, {'d', 100, 30, 1, 0}},
         {{100, A(1, 0), 30}}},
        {"younger covers the head", {{'d', 100, 30, 0, 0}, {'d', 90, 20, 1, 0}},
         {{90, A(1, 0), 20}, {110, A(0, 10), 20}}},
        {"a run longer than a leaf entry", {{'d', 0, 150, 0, 0}},
         {{0, A(0, 0), 64}, {64, A(0, 64), 64}, {128, A(0, 128), 22}}},
        {"a younger trim inside splits",
         {{'d', 100, 30, 0, 0}, {'t', 105, 3, 1, 0}},
         {{100, A(0, 0), 5}, {108, A(0, 8), 22}}},
        {"three at one LBA", {{'d', 50, 4, 1, 0}, {'d', 50, 8, 0, 0}, {'d', 50, 2, 2, 0}},
         {{50, A(2, 0), 2}, {52, A(1, 2), 2}, {54, A(0, 4), 4}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        create();
        for (const Ext &e : c.ext) {
            u16 leb = chain.order[e.k];
            ASSERT_EQ(0, e.kind == 'd' ? zmt_rsort_add_data(rs, e.lba, e.n, leb, e.p)
                                       : zmt_rsort_add_trim(rs, e.lba, e.n, leb, e.p));
        }
        ASSERT_EQ(0, zmt_rsort_sort(rs, 0));
        ASSERT_EQ(0, zmt_rsort_flush(rs, t, nullptr, 0, 85));
        EXPECT_EQ(c.expect, leaf_runs(t));
        check();
        zmt_rsort_destroy(&rs);
        TearDown();
        SetUp();
    }
}

// The bound splits an extent that crosses it between the two trees; tree B
// gets LBAs less the base; without tree A the low LBAs are dropped and
// never reach tree B below its base.
TEST_F(Rsort, TheBoundSplitsBetweenTwoTrees) {
    lrbtree_tree *t2 = nullptr;
    ASSERT_EQ(0, lrbtree_create(&t2, &zmt_mblk_tree_pages, &ml.log, 32, kFirst + 0x200000, kFirst + 0x300000));
    ASSERT_EQ(0, lrbtree_format(t2, kRoot - 0x100));
    u16 l0 = chain.order[0];
    create();
    ASSERT_EQ(0, zmt_rsort_add_data(rs, 990, 20, l0, 0));
    ASSERT_EQ(0, zmt_rsort_add_data(rs, 1000, 3, l0, 50));
    ASSERT_EQ(0, zmt_rsort_add_data(rs, 5, 3, l0, 100));
    ASSERT_EQ(0, zmt_rsort_sort(rs, 1000));
    ASSERT_EQ(0, zmt_rsort_flush(rs, t, t2, 1000, 85));
    EXPECT_EQ((std::vector<Piece>{{5, ml.addr(l0, 100), 3}, {990, ml.addr(l0, 0), 10}}), leaf_runs(t));
    EXPECT_EQ((std::vector<Piece>{{0, ml.addr(l0, 50), 3}, {3, ml.addr(l0, 13), 7}}), leaf_runs(t2));
    zmt_rsort_destroy(&rs);

    lrbtree_tree *t3 = nullptr;
    ASSERT_EQ(0, lrbtree_create(&t3, &zmt_mblk_tree_pages, &ml.log, 32, kFirst + 0x300000, kFirst + 0x400000));
    ASSERT_EQ(0, lrbtree_format(t3, kRoot - 0x200));
    create();
    ASSERT_EQ(0, zmt_rsort_add_data(rs, 5, 3, l0, 0));
    ASSERT_EQ(0, zmt_rsort_add_data(rs, 999, 2, l0, 10));
    ASSERT_EQ(0, zmt_rsort_sort(rs, 1000));
    ASSERT_EQ(0, zmt_rsort_flush(rs, nullptr, t3, 1000, 85));
    EXPECT_EQ((std::vector<Piece>{{0, ml.addr(l0, 11), 1}}), leaf_runs(t3));
    lrbtree_destroy(t3);
    lrbtree_destroy(t2);
}

// Extents come from media: bad ones are refused and add nothing; stamps
// older than every LEB add nothing; a stamp past every LEB cuts the data of
// the newest LEB; sorting nothing leaves only the end sentinel.
TEST_F(Rsort, BadExtentsStampsAndEmptySorts) {
    create();
    u16 l0 = chain.order[0], outside = 0xFFFF;
    for (u16 l = 0; l < ml.lebs; l++)
        if (std::find(chain.order.begin(), chain.order.end(), l) == chain.order.end())
            outside = l;
    ASSERT_NE(0xFFFF, outside);
    struct Case {
        u64 lba, n;
        u16 leb;
        u32 p;
    } bad[] = {
        {0, 0, l0, 0},                      // no LBAs
        {0, 1ull << 31, l0, 0},             // count beyond 31 bits
        {(1ull << 48) - 1, 2, l0, 0},       // past the host LBAs
        {0, 5, outside, 0},                 // an LEB not in the log
        {0, 5, 0xFFFF, 0},                  // not an LEB of the channel
        {0, 5, l0, 199},                    // past the LEB's packets
        {0, 1, l0, 200},
    };
    for (const Case &c : bad)
        EXPECT_EQ(-EINVAL, zmt_rsort_add_data(rs, c.lba, c.n, c.leb, c.p)) << c.lba << " " << c.p;
    EXPECT_EQ(-EINVAL, zmt_rsort_add_trim(rs, 0, 5, outside, 0));
    EXPECT_EQ(-EINVAL, zmt_rsort_add_trim(rs, 0, 5, l0, 200));
    EXPECT_EQ(-EINVAL, zmt_rsort_add_trim_at(rs, 0, 5, stamp(3, 200)));
    EXPECT_EQ(0u, rs->count);
    EXPECT_EQ(0, zmt_rsort_add_trim_at(rs, 0, 5, 9ull << 24));  // older than the oldest (10)
    EXPECT_EQ(0u, rs->count);
    EXPECT_EQ(77u, zmt_rsort_context(rs));
    EXPECT_EQ(-EINVAL, zmt_rsort_sort(rs, 1ull << 48));
    ASSERT_EQ(0, zmt_rsort_sort(rs, 0));
    ASSERT_EQ(1u, rs->count);
    EXPECT_EQ(1ull << 48, zmt_rsort_entry_at(rs, 0)->lba_pos_hi & ((1ull << 56) - 1));
    EXPECT_EQ(-EBUSY, zmt_rsort_add_data(rs, 0, 1, l0, 0));
    ASSERT_EQ(0, zmt_rsort_flush(rs, t, nullptr, 0, 85));
    EXPECT_TRUE(leaf_runs(t).empty());
    zmt_rsort_destroy(&rs);

    // A trim stamped past every LEB is placed at the newest LEB's end: it
    // removes what that LEB holds for its LBAs.
    create();
    const u32 last = (u32)chain.order.size() - 1;
    ASSERT_EQ(0, zmt_rsort_add_data(rs, 10, 5, chain.order[last], 0));
    ASSERT_EQ(0, zmt_rsort_add_data(rs, 20, 5, chain.order[last - 1], 0));
    ASSERT_EQ(0, zmt_rsort_add_trim_at(rs, 0, 100, ((10 + 3 * last + 1ull) << 24) | 5));
    ASSERT_EQ(0, zmt_rsort_sort(rs, 0));
    ASSERT_EQ(0, zmt_rsort_flush(rs, t, nullptr, 0, 85));
    EXPECT_TRUE(leaf_runs(t).empty());
}

TEST_F(Rsort, LebOrderIndexNumbersTheChainAndFindsSequences) {
    zmt_log_order o{};
    ASSERT_EQ(0, zmt_log_order_build(&o, &ml.log, chain.order[0], 30));
    ASSERT_EQ(30u, o.count);
    for (u32 k = 0; k < 30; k++) {
        EXPECT_EQ(chain.order[k], o.leb_at[k]);
        EXPECT_EQ(k, o.pos_of_leb[chain.order[k]]);
    }
    u64 found;
    EXPECT_EQ(0u, zmt_log_order_find(&o, &ml.log, 1, &found));
    EXPECT_EQ(10u, found);
    EXPECT_EQ(4u, zmt_log_order_find(&o, &ml.log, 22, &found));
    EXPECT_EQ(22u, found);
    EXPECT_EQ(5u, zmt_log_order_find(&o, &ml.log, 23, &found));
    EXPECT_EQ(25u, found);
    EXPECT_EQ(29u, zmt_log_order_find(&o, &ml.log, 9999, &found));
    EXPECT_EQ(97u, found);
    // A chain that loops back is numbered once; a short count stops early.
    chain.order[10] = chain.order[3];
    ASSERT_EQ(0, zmt_log_order_build(&o, &ml.log, chain.order[0], 30));
    EXPECT_EQ(10u, o.count);
    ASSERT_EQ(0, zmt_log_order_build(&o, &ml.log, chain.order[0], 2));
    EXPECT_EQ(2u, o.count);
    zmt_log_order_free(&o);
}

// Many extents: the arrays grow in steps, the sort is stable over three
// passes with LBAs past 2^32, and a full sort refuses more entries.
TEST_F(Rsort, ManyExtentsGrowSortStablyAndStopAtTheLimit) {
    const u32 kN = 300000;
    create(kN);
    std::mt19937_64 rng(5);
    std::vector<std::pair<u64, u64>> added;  // (lba, position)
    u32 k = 0, p = 0;
    for (u32 i = 0; i < kN; i++) {
        u64 lba = rng() % 4 ? rng() % 5000 : rng() % (1ull << 40);
        ASSERT_EQ(0, zmt_rsort_add_data(rs, lba, 1, chain.order[k], p));
        added.push_back({lba, pos(k, p)});
        if (++p == P) {
            p = 0;
            k = (k + 1) % 30;
        }
    }
    EXPECT_EQ(-ENOMEM, zmt_rsort_add_data(rs, 1, 1, chain.order[0], 0));
    EXPECT_GE(rs->growth_steps, 4u);
    ASSERT_EQ(0, zmt_rsort_sort(rs, 0));
    ASSERT_EQ(kN + 2, rs->count);
    std::stable_sort(added.begin(), added.end(),
                     [](auto &a, auto &b) { return a.first < b.first; });
    // The bound sentinel sits after the LBAs below 2^32.
    u32 j = 0;
    for (u32 i = 0; i < kN + 1; i++) {
        const zmt_rsort_entry *e = zmt_rsort_entry_at(rs, i);
        u64 lba = e->lba_pos_hi & ((1ull << 56) - 1);
        u64 q = ((e->lba_pos_hi >> 56) << 32) | e->pos_lo;
        if (lba == (1ull << 32) && q == (1ull << 40) - 1)
            continue;
        ASSERT_EQ(added[j].first, lba) << i;
        ASSERT_EQ(added[j].second, q) << i;
        j++;
    }
    EXPECT_EQ(kN, j);
}

}  // namespace
