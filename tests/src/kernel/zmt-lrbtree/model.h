// A reference interval map of runs for forward-map tests, and a checker of
// a tree's structure. The model splits and trims runs the way a forward map
// must (no merging), so its run list, its displaced pieces and its net
// counts are the expected ones exactly.
#ifndef TESTS_SRC_KERNEL_ZMT_LRBTREE_MODEL_H
#define TESTS_SRC_KERNEL_ZMT_LRBTREE_MODEL_H

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <tuple>
#include <vector>

#include "zmt-lrbtree/lrbtree_node.h"
#include "store/meta/zmt_mdtree.h"
#include "src/kernel/store/mem_log.h"

struct Piece {
    u64 lba, addr, len;
    bool operator==(const Piece &o) const { return lba == o.lba && addr == o.addr && len == o.len; }
    bool operator<(const Piece &o) const { return std::tie(lba, addr, len) < std::tie(o.lba, o.addr, o.len); }
};

inline std::ostream &operator<<(std::ostream &os, const Piece &p) {
    return os << "{" << p.lba << "," << p.addr << "," << p.len << "}";
}

struct Model {
    u32 packets;   // per LEB
    u32 lebs;
    std::map<u64, std::pair<u64, u64>> runs;  // lba -> {len, addr}

    u64 advance(u64 a, u64 n) const {
        if (a < 16)
            return a;
        u64 stride = packets + 1;
        u64 leb = (a - 16) / stride, p = (a - 16) % stride;
        if (p + n < packets)
            return a + n;
        u64 r = p + n - packets;
        for (;;) {
            leb++;
            if (leb >= lebs)
                return ~0ull;
            if (r < packets)
                return 16 + leb * stride + r;
            r -= packets;
        }
    }
    u64 position(u64 a) const {
        u64 stride = packets + 1;
        u64 leb = (a - 16) / stride, p = (a - 16) % stride;
        return ((leb + 1) << 24) | (p & 0xFFFFFF);
    }
    bool protects(u64 guard, u64 a) const {
        if (guard == 0 || guard == ~0ull || a < 16)
            return false;
        return (s64)(position(a) - guard) >= 0;
    }

    // One tree-level update: insert mode when guard is 0.
    void apply(u64 F, u64 n, u64 A, u64 guard, std::vector<Piece> &displaced, s64 &net) {
        const u64 E = F + n;
        auto it = runs.upper_bound(F);
        if (it != runs.begin()) {
            auto prev = std::prev(it);
            if (prev->first + prev->second.first > F)
                it = prev;
        }
        while (it != runs.end() && it->first < E) {
            u64 b = it->first, len = it->second.first, a = it->second.second, e = b + len;
            if (protects(guard, a)) {
                ++it;
                continue;
            }
            u64 lo = std::max(b, F), hi = std::min(e, E);
            displaced.push_back({lo, advance(a, lo - b), hi - lo});
            net -= (s64)(hi - lo);
            it = runs.erase(it);
            if (b < F)
                runs[b] = {F - b, a};
            if (e > E)
                it = runs.emplace(E, std::make_pair(e - E, advance(a, E - b))).first;
        }
        if (guard == 0) {
            runs[F] = {n, A};
            net += (s64)n;
        }
    }

    std::vector<Piece> list() const {
        std::vector<Piece> v;
        for (auto &kv : runs)
            v.push_back({kv.first, kv.second.second, kv.second.first});
        return v;
    }

    u64 mapped() const {
        u64 s = 0;
        for (auto &kv : runs)
            s += kv.second.first;
        return s;
    }

    // Sector -> address over [F, F + n).
    std::map<u64, u64> sectors(u64 F, u64 n) const {
        std::map<u64, u64> m;
        const u64 E = F + n;
        auto it = runs.upper_bound(F);
        if (it != runs.begin())
            --it;
        for (; it != runs.end() && it->first < E; ++it) {
            u64 b = it->first, len = it->second.first, a = it->second.second;
            for (u64 k = 0; k < len; k++)
                if (b + k >= F && b + k < E)
                    m[b + k] = advance(a, k);
        }
        return m;
    }
};

// Walks a tree and checks its invariants: keys are the first LBAs of their
// subtrees and never decrease, runs are sorted and disjoint across the
// level, levels and kinds agree, the root record's counters are the real
// ones, and every node carries exactly the tree's one hold.
struct TreeCheck {
    const lrbtree_tree *t;
    u64 leaves = 0, index = 0, leaf_entries = 0, index_entries = 0;
    u64 last_end = 0;
    bool any = false;
    std::vector<u32> leaf_counts;

    // Returns the first key of the subtree.
    u64 walk(const lrbtree_page *b, u32 level, u64 lo, u64 hi, bool has_hi) {
        const void *node = b->data;
        EXPECT_EQ(level, lrb_level(node));
        EXPECT_EQ(1u, b->hold) << "node " << lrb_id(node) << " level " << level;
        EXPECT_EQ(lrbtree_page_key(b), lrb_id(node));
        u32 c = lrb_count(node);
        if (level == 0) {
            EXPECT_EQ(t->leaf_kind, lrb_hdr(node)->kind);
            leaves++;
            leaf_entries += c;
            leaf_counts.push_back(c);
            for (u32 i = 0; i < c; i++) {
                lrbtree_run r;
                lrb_leaf_get(t, node, i, &r);
                if (any) {
                    EXPECT_LE(last_end, r.lba) << "leaf " << lrb_id(node) << " entry " << i;
                }
                EXPECT_LE(lo, r.lba);
                if (has_hi) {
                    EXPECT_LE(r.lba + r.len, hi) << "run past its ceiling";
                }
                last_end = r.lba + r.len;
                any = true;
            }
            return lrb_first_key(t, node);
        }
        EXPECT_EQ(t->index_kind, lrb_hdr(node)->kind);
        index++;
        index_entries += c;
        EXPECT_GT(c, 0u) << "empty index node";
        u64 first = 0;
        for (u32 i = 0; i < c; i++) {
            u64 key = lrb_key(t, node, i);
            u64 clo = i ? key : lo;
            bool chas = i + 1 < c ? true : has_hi;
            u64 chi = i + 1 < c ? lrb_key(t, node, i + 1) : hi;
            if (i + 1 < c) {
                EXPECT_LE(key, chi);
            }
            u64 fk = walk(lrb_child(t, node, i), level - 1, clo, chi, chas);
            if (i == 0)
                first = key;
            u32 cc = lrb_count(lrb_child(t, node, i)->data);
            if (cc) {
                EXPECT_EQ(fk, key) << "key " << i << " of node " << lrb_id(node);
            }
        }
        return first;
    }

    void run() {
        ASSERT_TRUE(t->root_blk);
        ASSERT_GE(t->depth, 0);
        walk(t->root_blk, (u32)t->depth, 0, 0, false);
        EXPECT_EQ(t->rr->leaf_nodes, leaves);
        EXPECT_EQ(t->rr->index_nodes, index);
        EXPECT_EQ(t->rr->leaf_entries, leaf_entries);
        EXPECT_EQ(t->rr->index_entries, index_entries);
        EXPECT_EQ((u32)t->depth, t->rr->depth);
        EXPECT_EQ(lrbtree_page_key(t->root_blk), t->rr->root_id);
    }
};

#endif
