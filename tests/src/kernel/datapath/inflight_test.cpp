// The in-flight range tree: the edge cases of its query and of same-start
// groups, and a seeded random run against a plain list of ranges that checks
// the red-black shape, the subtree maxima and the group ends after every
// step and that every query answers as the list says it may.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "datapath/zmt_inflight.h"

namespace {

struct Tree {
    zmt_inflight_node *root = nullptr;
    void insert(zmt_inflight_node &n, u64 start, u64 length) {
        zmt_inflight_node_set(&n, start, length);
        zmt_inflight_insert(&root, &n);
    }
    void remove(zmt_inflight_node &n) { zmt_inflight_remove_node(&root, &n); }
    u64 query(u64 start, u64 length, u64 *off = nullptr) const {
        return zmt_inflight_overlap_locked(root, start, length, off);
    }
};

// Checks one subtree: its black height, or -1 with *why set. Counts its
// nodes and list members into *count.
int check(const zmt_inflight_node *n, const zmt_inflight_node *parent, u64 lo, u64 hi, size_t *count,
          std::string *why) {
    if (!n)
        return 1;
    auto fail = [&](const char *what) {
        *why = std::string(what) + " at start " + std::to_string(n->start);
        return -1;
    };
    if (n->parent != parent)
        return fail("parent link");
    if (n->colour != ZMT_INFLIGHT_RED && n->colour != ZMT_INFLIGHT_BLACK)
        return fail("colour");
    if (n->start < lo || n->start >= hi)
        return fail("order");
    if (n->colour == ZMT_INFLIGHT_RED && ((n->left && n->left->colour == ZMT_INFLIGHT_RED) ||
                                          (n->right && n->right->colour == ZMT_INFLIGHT_RED)))
        return fail("red child of a red node");
    u64 longest = n->length;
    (*count)++;
    for (const zmt_inflight_node *m = n->next; m != n; m = m->next) {
        if (m->colour != ZMT_INFLIGHT_MEMBER || m->parent != n || m->start != n->start || m->next->prev != m)
            return fail("same-start list");
        longest = std::max(longest, m->length);
        (*count)++;
    }
    if (n->end != n->start + longest)
        return fail("group end");
    u64 max = n->end;
    if (n->left)
        max = std::max(max, n->left->max);
    if (n->right)
        max = std::max(max, n->right->max);
    if (max != n->max)
        return fail("subtree maximum");
    int l = check(n->left, n, lo, n->start, count, why);
    if (l < 0)
        return l;
    int r = check(n->right, n, n->start + 1, hi, count, why);
    if (r < 0)
        return r;
    if (l != r)
        return fail("black height");
    return l + (n->colour == ZMT_INFLIGHT_BLACK ? 1 : 0);
}

// Nodes and members in the tree, after checking every invariant.
size_t check_tree(const Tree &t) {
    size_t count = 0;
    std::string why;
    if (t.root) {
        EXPECT_EQ(ZMT_INFLIGHT_BLACK, t.root->colour);
        EXPECT_GE(check(t.root, nullptr, 0, ~0ull, &count, &why), 0) << why;
    }
    return count;
}

TEST(InflightTree, EmptyAndZeroLengthQueriesAnswerZero) {
    Tree t;
    u64 off = 77;
    EXPECT_EQ(0u, t.query(0, 100, &off));
    EXPECT_EQ(77u, off);
    zmt_inflight_node a{};
    t.insert(a, 5, 12);
    EXPECT_EQ(0u, t.query(8, 0, &off));
    EXPECT_EQ(77u, off);
    EXPECT_EQ(0u, t.query(5, 0, &off));
}

TEST(InflightTree, QueryEdges) {
    struct Case {
        u64 range_start, range_len, q_start, q_len, want_len, want_off;
    };
    const Case cases[] = {
        {15, 15, 10, 10, 5, 5},   // [10,20) against [15,30)
        {5, 7, 10, 10, 2, 0},     // [10,20) against [5,12)
        {20, 5, 10, 10, 0, 0},    // ends exactly at the range's start
        {5, 5, 10, 10, 0, 0},     // starts exactly at the range's end
        {12, 2, 10, 10, 2, 2},    // range inside the span
        {0, 100, 10, 10, 10, 0},  // span inside the range
        {10, 1, 10, 1, 1, 0},     // one sector on one sector
    };
    for (const Case &c : cases) {
        Tree t;
        zmt_inflight_node n{};
        t.insert(n, c.range_start, c.range_len);
        u64 off = 999;
        EXPECT_EQ(c.want_len, t.query(c.q_start, c.q_len, &off))
            << "[" << c.q_start << "," << c.q_start + c.q_len << ") vs [" << c.range_start << ","
            << c.range_start + c.range_len << ")";
        EXPECT_EQ(c.want_len ? c.want_off : 999u, off);
        EXPECT_EQ(c.want_len, t.query(c.q_start, c.q_len, nullptr));
    }
}

// Two ranges from 0, 8 and 32 long: the query [20, 21) sees the longer one
// until it goes, whichever of the two is the tree node.
TEST(InflightTree, SameStartGroupEndFallsBackWhenTheLongestLeaves) {
    for (int longer_first = 0; longer_first < 2; longer_first++) {
        Tree t;
        zmt_inflight_node shorter{}, longer{};
        if (longer_first) {
            t.insert(longer, 0, 32);
            t.insert(shorter, 0, 8);
        } else {
            t.insert(shorter, 0, 8);
            t.insert(longer, 0, 32);
        }
        u64 off = 5;
        EXPECT_EQ(1u, t.query(20, 1, &off));
        EXPECT_EQ(0u, off);
        t.remove(longer);
        EXPECT_EQ(1u, check_tree(t));
        EXPECT_EQ(0u, t.query(20, 1));
        EXPECT_EQ(8u, t.query(0, 100));
        t.remove(shorter);
        EXPECT_EQ(nullptr, t.root);
    }
}

// The head of a group in the middle of a tree leaves while its members stay:
// they are still found, and the maxima above and below are right.
TEST(InflightTree, GroupHeadLeavesMembersStayFindable) {
    Tree t;
    std::vector<zmt_inflight_node> nodes(20);
    for (int i = 0; i < 16; i++)
        t.insert(nodes[i], 100u * i, 10);
    t.insert(nodes[16], 800, 500);  // a member reaching far beyond its neighbours
    t.insert(nodes[17], 800, 30);
    t.remove(nodes[8]);             // the group's tree node
    EXPECT_EQ(17u, check_tree(t));
    u64 off = 0;
    EXPECT_EQ(10u, t.query(1290, 10, &off));
    EXPECT_EQ(0u, off);
    EXPECT_EQ(30u, t.query(800, 30));
    t.remove(nodes[16]);
    EXPECT_EQ(16u, check_tree(t));
    EXPECT_EQ(0u, t.query(850, 40));
    EXPECT_EQ(10u, t.query(820, 20));
}

// The reference: every range in flight, by id.
struct Model {
    struct Range {
        u64 start, length;
        size_t id;
    };
    std::vector<Range> live;

    // Whether some range overlaps [s, e) and whether the tree's answer
    // [b, b + len) is one it may give: a group start g among the live ranges
    // with b = max(s, g) and b + len = min(group end, e).
    bool any(u64 s, u64 e) const {
        return std::any_of(live.begin(), live.end(),
                           [&](const Range &r) { return r.start < e && s < r.start + r.length; });
    }
    bool allowed(u64 s, u64 e, u64 b, u64 len) const {
        for (const Range &r : live) {
            if (std::max(s, r.start) != b)
                continue;
            u64 group_end = 0;
            for (const Range &o : live)
                if (o.start == r.start)
                    group_end = std::max(group_end, o.start + o.length);
            if (std::min(group_end, e) == b + len && r.start < e && s < group_end)
                return true;
        }
        return false;
    }
};

TEST(InflightTree, SeededRandomRunsAgreeWithAList) {
    const unsigned seeds[] = {1, 2, 3, 7, 42, 1234};
    for (unsigned seed : seeds) {
        SCOPED_TRACE(seed);
        std::mt19937_64 rng(seed);
        const size_t N = 300;
        std::vector<zmt_inflight_node> nodes(N);
        std::vector<size_t> free_ids;
        for (size_t i = 0; i < N; i++)
            free_ids.push_back(N - 1 - i);
        Tree t;
        Model m;
        // Small spaces make equal starts and overlaps common.
        const u64 space = seed % 2 ? 256 : 4096;
        for (int step = 0; step < 3000; step++) {
            bool add = !free_ids.empty() && (m.live.empty() || rng() % 100 < 55);
            if (add) {
                size_t id = free_ids.back();
                free_ids.pop_back();
                u64 start = rng() % space;
                u64 length = 1 + rng() % (rng() % 4 ? 16 : 300);
                t.insert(nodes[id], start, length);
                m.live.push_back({start, length, id});
            } else {
                size_t k = rng() % m.live.size();
                size_t id = m.live[k].id;
                t.remove(nodes[id]);
                m.live.erase(m.live.begin() + (long)k);
                free_ids.push_back(id);
            }
            ASSERT_EQ(m.live.size(), check_tree(t)) << "step " << step;
            if (::testing::Test::HasFailure())
                FAIL() << "step " << step;
            for (int q = 0; q < 4; q++) {
                u64 s = rng() % (space + 64);
                u64 len = rng() % 8 == 0 ? 0 : 1 + rng() % 64;
                u64 off = ~0ull;
                u64 got = t.query(s, len, &off);
                if (len == 0 || !m.any(s, s + len)) {
                    ASSERT_EQ(0u, got) << "step " << step << " query " << s << "+" << len;
                    ASSERT_EQ(~0ull, off);
                } else {
                    ASSERT_NE(0u, got) << "step " << step << " query " << s << "+" << len;
                    ASSERT_TRUE(m.allowed(s, s + len, s + off, got))
                        << "step " << step << " query " << s << "+" << len << " answered " << off << "+"
                        << got;
                }
            }
        }
        while (!m.live.empty()) {
            t.remove(nodes[m.live.back().id]);
            m.live.pop_back();
        }
        EXPECT_EQ(nullptr, t.root);
    }
}

}  // namespace

#include "src/kernel/channel/req_fixture.h"
#include "store/log/zmt_log.h"

namespace {

// A chain of three requests on a channel that holds what it is given: its
// ranges are all visible once it is issued (and before the channel runs
// it), and none remains after the chain is removed.
TEST(InflightChain, ChainRangesGoInTogetherAndComeOutTogether) {
    EngineChannel ec;
    ASSERT_EQ(0, ec.setup());
    std::unique_ptr<zmt_log> log(new zmt_log{});
    zmt_inflight_init(&log->inflight);
    ec->log = log.get();
    __atomic_store_n(&ec.eng()->hold_count, 1u, __ATOMIC_SEQ_CST);

    brevon_request *head = nullptr;
    const u64 starts[3] = {100, 300, 100};
    const u64 lengths[3] = {50, 8, 200};
    for (int i = 0; i < 3; i++) {
        brevon_request *r = brevon_request_get_chained(ec.get(), 1, &head);
        ASSERT_NE(nullptr, r);
        r->type = BREVON_REQ_NOOP;
        zmt_inflight_set_range(r, starts[i], lengths[i]);
    }
    EXPECT_EQ(0, zmt_inflight_insert_chain_and_issue(log.get(), head));
    EXPECT_EQ(brevon_queue_head(&ec.eng()->hold_q), head) << "the chain is held, not run";
    u64 off = 0;
    EXPECT_EQ(8u, zmt_inflight_overlap(&log->inflight, 300, 8, &off));
    EXPECT_EQ(200u, zmt_inflight_overlap(&log->inflight, 100, 400, &off));
    EXPECT_EQ(0u, off);
    EXPECT_EQ(1u, zmt_inflight_overlap(&log->inflight, 299, 1, &off)) << "the longer member of start 100";
    Tree t;
    t.root = log->inflight.root;
    EXPECT_EQ(3u, check_tree(t));

    brevon_queue_unlink(head);
    zmt_inflight_remove_chain(log.get(), head);
    EXPECT_EQ(nullptr, log->inflight.root);
    EXPECT_EQ(0u, zmt_inflight_overlap(&log->inflight, 0, 1000, &off));
    brevon_request_put_chain(&head->chain);
    brevon_request_put(head);
    __atomic_store_n(&ec.eng()->hold_count, 0u, __ATOMIC_SEQ_CST);
    ec->log = nullptr;
    zmt_inflight_destroy(&log->inflight);
}

}  // namespace
