// One forward-map tree over a memory-backed log, with helpers that craft
// nodes directly for the cases random sequences rarely reach.
#ifndef TESTS_SRC_KERNEL_ZMT_LRBTREE_TREE_FIXTURE_H
#define TESTS_SRC_KERNEL_ZMT_LRBTREE_TREE_FIXTURE_H

#include "src/kernel/zmt-lrbtree/model.h"

struct TreeFixture : ::testing::Test {
    static constexpr u64 kFirst = 0x00EFFFFF00000000ull;
    static constexpr u64 kRoot = 0x00FFFFFFFFFF6E30ull;
    MemLog ml;
    lrbtree_tree *t = nullptr;
    std::vector<Piece> seen;
    int cb_result = 0;

    static int on_invalidate(lrbtree_tree *, void *ctx, u64 lba, u64 addr, u64 len, void *) {
        TreeFixture *f = static_cast<TreeFixture *>(ctx);
        f->seen.push_back({lba, addr, len});
        return f->cb_result;
    }

    void make(u32 width = 32, u64 ids = 0x100000) {
        ASSERT_EQ(0, ml.init());
        ASSERT_EQ(0, lrbtree_create(&t, &zmt_mblk_tree_pages, &ml.log, width, kFirst, kFirst + ids));
        lrbtree_set_callback(t, on_invalidate, this);
        ASSERT_EQ(0, lrbtree_format(t, kRoot));
    }
    void SetUp() override { make(); }
    void TearDown() override {
        lrbtree_destroy(t);
        ml.teardown();
    }

    void *root() { return t->root_blk->data; }
    lrbtree_page *leaf_blk(u32 i) { return lrb_child(t, root(), i); }
    void *leaf(u32 i) { return leaf_blk(i)->data; }

    // A depth-1 tree whose leaves hold the given counts of one-sector runs
    // at every other LBA, leaf k starting at k * 100000.
    void craft(const std::vector<u32> &counts) {
        for (size_t k = 0; k < counts.size(); k++) {
            lrbtree_page *b = k == 0 ? leaf_blk(0) : lrbtree_alloc_leaf(t);
            ASSERT_TRUE(b);
            void *n = b->data;
            for (u32 j = 0; j < counts[k]; j++) {
                lrbtree_node_open(&t->leaf_layout, n, j, 1);
                lrb_leaf_set(t, n, j, k * 100000 + 2 * j, ml.addr((u32)k, j), 1);
            }
            if (k > 0) {
                u32 c = lrb_count(root());
                lrbtree_node_open(&t->index_layout, root(), c, 1);
                lrb_set_ref(t, root(), c, (u64)(uintptr_t)b);
            }
            lrb_set_key(t, root(), (u32)k, lrb_first_key(t, n));
            t->rr->mapped_sectors += counts[k];
        }
    }

    std::vector<Piece> entries() {
        std::vector<Piece> v;
        struct C {
            static int data(u64 lba, u64 n, void *ctx, u64 addr, lrbtree_run *) {
                static_cast<std::vector<Piece> *>(ctx)->push_back({lba, addr, n});
                return 0;
            }
        };
        zmt_mdtree_range_ops ops = {C::data, nullptr, nullptr};
        lrbtree_enumerate(t, 0, 1ull << 32, &ops, &v, 0);
        return v;
    }

    void check() {
        TreeCheck tc{t};
        tc.run();
    }
};

#endif
