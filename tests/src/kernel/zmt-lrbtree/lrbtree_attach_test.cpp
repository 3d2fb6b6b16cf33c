// Forward-map trees reaching and leaving the media: save then attach gives
// the same tree; nodes and root records read back damaged are refused with
// a clear error before anything reads past them; a tree at the deepest
// level a path can hold refuses to grow a fifth index level.
#include <functional>

#include "src/kernel/zmt-lrbtree/tree_fixture.h"

namespace {

using Media = std::map<u64, std::vector<u8>>;

// Fixture for tests that push a tree through the media. The snapshot in saved outlives the tree it
// came from, so one written tree can be attached many times, each time with different damage.
struct Attach : TreeFixture {
    Media saved;
    u64 root_id = 0, leaf0 = 0, leaf1 = 0;

    // A tree of three leaves, saved and written.
    void save_three_leaves() {
        // The leaves start at LBA 0, 100000 and 200000, and the 900 entries map one sector each.
        // The damage cases build on these numbers.
        craft({300, 300, 300});
        // Page ids are collected while the tree is alive; once it is destroyed they are the only
        // way to find its root and leaves in the saved map.
        root_id = t->rr->root_id;
        leaf0 = lrbtree_page_key(leaf_blk(0));
        leaf1 = lrbtree_page_key(leaf_blk(1));
        ASSERT_EQ(0, lrbtree_save(t));
        ASSERT_EQ(0, ml.write_all());
        saved = ml.media;
        lrbtree_destroy(t);
        t = nullptr;
    }

    // Swaps the whole media for m, reloads the log and attaches a new tree with the same id range
    // as before. The attach result is returned rather than asserted, and t stays set even after a
    // refusal so that the caller can look at it.
    int attach_from(const Media &m) {
        lrbtree_destroy(t);
        t = nullptr;
        ml.media = m;
        ml.reload();
        // EXPECT is used because a gtest ASSERT cannot appear in a function that returns a value.
        EXPECT_EQ(0, lrbtree_create(&t, &zmt_mblk_tree_pages, &ml.log, 32, kFirst, kFirst + 0x100000));
        return lrbtree_attach(t, kRoot);
    }
};

TEST_F(Attach, SavedTreeAttachesWithTheSameEntriesAndKeys) {
    craft({300, 300, 300});
    // Entries and root keys are read before the save, so the later comparison is with the tree as
    // it was in memory.
    std::vector<Piece> before = entries();
    std::vector<u64> keys;
    for (u32 i = 0; i < 3; i++)
        keys.push_back(lrb_key(t, root(), i));
    ASSERT_EQ(0, lrbtree_save(t));
    // A saved tree holds stored references only.
    for (u32 i = 0; i < 3; i++)
        EXPECT_EQ(1u, lrb_ref(t, root(), i) & 1);
    ASSERT_EQ(0, ml.write_all());
    Media m = ml.media;
    ASSERT_EQ(0, attach_from(m));
    EXPECT_EQ(before, entries());
    for (u32 i = 0; i < 3; i++)
        EXPECT_EQ(keys[i], lrb_key(t, root(), i));
    check();
    EXPECT_EQ(900, lrbtree_mapped_sectors(t));
}

TEST_F(Attach, DamagedBlocksAreRefusedBeforeUse) {
    save_three_leaves();
    auto hdr = [](std::vector<u8> &p) { return reinterpret_cast<lrbtree_node_hdr *>(p.data()); };
    auto rr = [](std::vector<u8> &p) { return reinterpret_cast<lrbtree_root_record *>(p.data()); };
    struct Damage {
        const char *what;
        std::function<void(Media &)> apply;
        int rc;
    };
    const u64 R = kRoot;
    const u64 root = root_id, l0 = leaf0, l1 = leaf1;
    // A 4096-byte page less its 16-byte header holds 4080 / 12 = 340 index entries or 4080 / 9 =
    // 453 leaf entries.
    const u32 icap = 340, lcap = 453;
    // Slot address of entry i in a saved node page.
    auto slot = [](std::vector<u8> &p, u32 i, u32 size, u32 cap) {
        u32 start = reinterpret_cast<lrbtree_node_hdr *>(p.data())->start;
        // Entries form a ring, so the index must wrap at the capacity: with start 452 in a leaf,
        // entry 1 is at (452 + 1) % 453 = slot 0, byte 16 of the page.
        return p.data() + 16 + ((start + i) % cap) * size;
    };
    // The leaf range cases keep the order inside the leaf valid, so only a comparison with the
    // parent can catch them. Entry 299 of leaf 0 moves to 100001, past leaf 1's key of 100000;
    // entry 0 of leaf 1 moves to 99990, below that key.
    std::vector<Damage> cases = {
        {"intact", [](Media &) {}, 0},
        {"root record format", [&](Media &m) { rr(m[R])->format = 0; }, -EINVAL},
        {"root record width", [&](Media &m) { rr(m[R])->width = 48; }, -EINVAL},
        {"root record depth past the path", [&](Media &m) { rr(m[R])->depth = 5; }, -EINVAL},
        {"root id outside the id range", [&](Media &m) { rr(m[R])->root_id = 5; }, -EINVAL},
        {"root id zero", [&](Media &m) { rr(m[R])->root_id = 0; }, -EINVAL},
        {"empty id range", [&](Media &m) { rr(m[R])->end_id = rr(m[R])->first_id; }, -EINVAL},
        {"id range past the tree's own", [&](Media &m) { rr(m[R])->end_id += 1; }, -EINVAL},
        {"id range before the tree's own", [&](Media &m) { rr(m[R])->first_id -= 1; }, -EINVAL},
        {"leaf run reaching into the next leaf's range",
         [&](Media &m) { lrb_st32(slot(m[l0], 299, 9, lcap), 100001); }, -EINVAL},
        {"leaf run below its entry's key",
         [&](Media &m) { lrb_st32(slot(m[l1], 0, 9, lcap), 99990); }, -EINVAL},
        {"root level disagrees with depth", [&](Media &m) { rr(m[R])->depth = 2; }, -EINVAL},
        {"root node kind", [&](Media &m) { hdr(m[root])->kind = 1; }, -EINVAL},
        {"root entry count past capacity", [&](Media &m) { hdr(m[root])->count = 341; }, -EINVAL},
        {"root start slot past capacity", [&](Media &m) { hdr(m[root])->start = 340; }, -EINVAL},
        {"root keys out of order",
         [&](Media &m) { lrb_st32(slot(m[root], 2, 12, icap), 5); }, -EINVAL},
        {"child reference outside the id range",
         [&](Media &m) { lrb_st64(slot(m[root], 1, 12, icap) + 4, (7ull << 1) | 1); }, -EINVAL},
        {"child reference without the stored mark",
         [&](Media &m) { lrb_st64(slot(m[root], 1, 12, icap) + 4, 0x7f0000001000ull); }, -EINVAL},
        {"child referenced twice",
         [&](Media &m) { lrb_st64(slot(m[root], 1, 12, icap) + 4, (l0 << 1) | 1); }, -EINVAL},
        {"missing child", [&](Media &m) { m.erase(l1); }, -ENOENT},
        {"leaf count past capacity", [&](Media &m) { hdr(m[l1])->count = 454; }, -EINVAL},
        {"leaf start slot past capacity", [&](Media &m) { hdr(m[l1])->start = (u16)lcap; }, -EINVAL},
        {"leaf kind", [&](Media &m) { hdr(m[l1])->kind = 2; }, -EINVAL},
        {"leaf level", [&](Media &m) { hdr(m[l1])->level = 1; }, -EINVAL},
        {"leaf runs out of order",
         [&](Media &m) { lrb_st32(slot(m[l1], 5, 9, lcap), 100001); }, -EINVAL},
        {"leaf run past the tree's LBA space",
         [&](Media &m) {
             u32 c = hdr(m[l1])->count;
             // The last entry is used so that the runs stay in order. The low six bits of byte 4
             // hold the length minus one, so 63 means 64 sectors, and 0xFFFFFFF0 + 64 ends 48
             // sectors past 2^32.
             lrb_st32(slot(m[l1], c - 1, 9, lcap), 0xFFFFFFF0u);
             slot(m[l1], c - 1, 9, lcap)[4] = 63;
         },
         -EINVAL},
    };
    for (const Damage &d : cases) {
        SCOPED_TRACE(d.what);
        // Each case damages its own copy, so no damage carries over to the next one.
        Media m = saved;
        d.apply(m);
        EXPECT_EQ(d.rc, attach_from(m));
        // The intact case shows that the snapshot itself attaches, so the other results come from
        // the damage. A refused attach must leave no root block behind in the tree.
        if (d.rc == 0)
            check();
        else
            EXPECT_EQ(nullptr, t->root_blk);
    }
}

// Crafts, as saved blocks, a tree of depth 4 whose path nodes and their two
// right neighbours are full at every level: a split at the leaf would have
// to grow a fifth index level.
struct Deep : Attach {
    // PATH nodes lead to the first leaf, FULL nodes are their two right neighbours, and COLD nodes
    // have a single entry. COLD subtrees keep the tree at 7463 nodes, where filling every level
    // would need more than 340^4.
    enum Kind { PATH, FULL, COLD };
    // Shared by the whole recursion: ids are unique and LBAs only grow, so keys rise from left to
    // right without sorting.
    u64 next_id = kFirst + 16, next_lba = 0;
    u64 leaves = 0, index = 0, leaf_entries = 0, index_entries = 0;

    // Writes the subtree; returns {id, first key}.
    std::pair<u64, u64> build(u32 level, Kind kind) {
        // Works depth first, since an index entry needs the id and first key that its child's call
        // returns.
        std::vector<u8> page(4096, 0);
        lrbtree_node_hdr *h = reinterpret_cast<lrbtree_node_hdr *>(page.data());
        u64 id = next_id++;
        h->kind = level ? LRBTREE_KIND_INDEX32 : LRBTREE_KIND_LEAF32;
        h->level = (u8)level;
        h->id = id;
        h->start = 0;
        u64 first = next_lba;
        if (level == 0) {
            u32 n = kind == COLD ? 1 : 453;
            for (u32 j = 0; j < n; j++)
                lrb_leaf_encode(false, page.data() + 16 + j * 9, next_lba + 2 * j, 16 + j, 1);
            // Runs of one sector sit on every second LBA, which leaves gaps to insert into. A full
            // leaf starting at 0 ends with LBA 904, and the next leaf starts at 2 * 453 + 8 = 914.
            next_lba += 2 * n + 8;
            h->count = (u16)n;
            leaves++;
            leaf_entries += n;
        } else {
            u32 n = kind == COLD ? 1 : 340;
            for (u32 i = 0; i < n; i++) {
                // Only a PATH node passes fullness down: child 0 continues the path, children 1
                // and 2 are FULL, and the rest are COLD. A FULL node has 340 children, all COLD.
                Kind ck = kind == PATH ? (i == 0 ? PATH : i < 3 ? FULL : COLD) : COLD;
                auto c = build(level - 1, ck);
                u8 *e = page.data() + 16 + i * 12;
                lrb_index_set_key(false, e, c.second);
                // Stored references are the page id shifted left by one with the low bit set, the
                // form attach requires.
                lrb_index_set_ref(false, e, (c.first << 1) | 1);
                if (i == 0)
                    first = c.second;
            }
            h->count = (u16)n;
            index++;
            index_entries += n;
        }
        ml.media[id] = page;
        return {id, first};
    }
};

TEST_F(Deep, AFifthIndexLevelIsRefused) {
    lrbtree_destroy(t);
    t = nullptr;
    ml.media.clear();
    auto root = build(4, PATH);
    std::vector<u8> rec(4096, 0);
    lrbtree_root_record *r = reinterpret_cast<lrbtree_root_record *>(rec.data());
    r->format = 2;
    r->level = 15;
    r->depth = 4;
    r->width = 32;
    r->root_id = root.first;
    // The totals can be filled in only now, after build has counted every node and entry.
    r->leaf_nodes = leaves;
    r->index_nodes = index;
    r->leaf_entries = leaf_entries;
    r->index_entries = index_entries;
    r->alloc_hint = next_id;
    // This must equal the id range that attach_from gives lrbtree_create, because attach refuses a
    // range reaching outside the tree's own.
    r->first_id = kFirst;
    r->end_id = kFirst + 0x100000;
    ml.media[kRoot] = rec;
    Media m = ml.media;
    ASSERT_EQ(0, attach_from(m));
    check();
    // Taken before the insert to show that the refused split keeps no newly allocated block.
    const u64 blocks = zmt_log_mblk_count(&ml.log);
    std::vector<Piece> before = entries();
    // LBA 1 is a gap of the first, full leaf.
    EXPECT_EQ(-ENOSPC, lrbtree_insert(t, 1, 1, 100, nullptr, nullptr));
    EXPECT_EQ(-ENOSPC, lrbtree_error(t));
    EXPECT_EQ(blocks, zmt_log_mblk_count(&ml.log));
    EXPECT_EQ(4, t->depth);
    // A tree in the error state refuses enumeration, so the error is cleared before the entries
    // are read back.
    t->error = 0;  // look at what is left
    EXPECT_EQ(before, entries());
    check();
}

}  // namespace
