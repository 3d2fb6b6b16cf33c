// The device forward map: cuts at the sub-range borders, 64-sector pieces,
// absolute LBAs at the callbacks, the unmapped-LBA search, write-backs
// through the sub-range adapter, and the counters.
#include <gtest/gtest.h>

#include "kzmt_info.h"
#include "store/meta/zmt_mdtree.h"
#include "src/kernel/store/mem_log.h"

#include <string>

namespace {

struct Piece {
    u64 lba, addr, len;
    bool operator==(const Piece &o) const { return lba == o.lba && addr == o.addr && len == o.len; }
};
// gtest prints mismatching pieces through this operator, which it finds by lookup in the namespace
// of Piece, so the two must stay together.
std::ostream &operator<<(std::ostream &os, const Piece &p) {
    return os << "{" << p.lba << "," << p.addr << "," << p.len << "}";
}

// Records what an enumeration reports, in order. A test can also steer it: data_rc is what every
// data callback returns, and a non-zero new_addr is written into the record being visited. The
// object itself travels as the ctx pointer, so one constant ops table serves all walks.
struct Walk {
    std::vector<Piece> data, empty;
    int data_rc = 0;
    u64 new_addr = 0;
    static int on_data(u64 lba, u64 n, void *ctx, u64 addr, lrbtree_run *rec) {
        Walk *w = static_cast<Walk *>(ctx);
        w->data.push_back({lba, addr, n});
        // The record may be null, and new_addr 0 means that the walk only looks.
        if (rec && w->new_addr)
            rec->addr = w->new_addr;
        return w->data_rc;
    }
    static int on_empty(u64 lba, u64 n, void *ctx) {
        static_cast<Walk *>(ctx)->empty.push_back({lba, 0, n});
        return 0;
    }
    static constexpr zmt_mdtree_range_ops ops = {on_data, on_empty, nullptr};
};

struct MdTree : ::testing::Test {
    MemLog ml;
    zmt_mdtree *map = nullptr;
    // Called by each test and not from SetUp, because the limit decides which sub-ranges exist.
    // The log must be up before the map is created on it, and the map is formatted before use.
    void make(u64 limit) {
        ASSERT_EQ(0, ml.init());
        ASSERT_EQ(0, zmt_mdtree_create(&map, &ml.log, limit, limit));
        ASSERT_EQ(0, zmt_mdtree_format(map));
    }
    void TearDown() override {
        // The map was created on the log, so it goes first.
        zmt_mdtree_destroy(map);
        ml.teardown();
    }
    // Drops the result of the enumeration and returns only the pieces; a test that needs the
    // result calls zmt_mdtree_enumerate itself.
    Walk walk(u64 F, u64 n, u32 flags = 0) {
        Walk w;
        zmt_mdtree_enumerate(map, F, n, &Walk::ops, &w, flags);
        return w;
    }
};

TEST_F(MdTree, SubRangesWidthsAndIds) {
    // A limit above 2^32 is what brings in "hi"; the tests with 2^31 get only "lo" and "sys", and
    // "sys" then moves to index 1.
    make(1ull << 34);
    ASSERT_EQ(3u, map->count);
    EXPECT_STREQ("lo", map->sub[0].name);
    EXPECT_STREQ("hi", map->sub[1].name);
    EXPECT_STREQ("sys", map->sub[2].name);
    EXPECT_EQ(32u, map->sub[0].tree->width);
    EXPECT_EQ(48u, map->sub[1].tree->width);
    EXPECT_EQ(32u, map->sub[2].tree->width);
    // The node ids of "lo" and "sys" each span 0x10000000 and do not overlap, so the trees can
    // share one block store.
    EXPECT_EQ(0x00EFFFFF00000000ull, map->sub[0].tree->first_id);
    EXPECT_EQ(0x00EFFFFF10000000ull, map->sub[0].tree->end_id);
    EXPECT_EQ(0x00FFFFFEF0000000ull, map->sub[2].tree->first_id);
    EXPECT_EQ(0x00FFFFFF00000000ull, map->sub[2].tree->end_id);
    EXPECT_EQ(ZMT_MDTREE_SYS_FIRST, map->sub[2].tree->base_lba);
}

TEST_F(MdTree, AddsAreCutAtBordersAndInto64SectorPieces) {
    make(1ull << 34);
    // The address is chosen to cross a LEB end at the same point as the LBA border: ten sectors
    // use offsets 990 to 999 of LEB 1, and the ten in "hi" go on at offset 0 of LEB 2.
    const u64 a = ml.addr(1, 990);
    ASSERT_EQ(0, zmt_mdtree_add(map, (1ull << 32) - 10, 20, a, nullptr, nullptr));
    EXPECT_EQ(1u, lrbtree_leaf_entries(map->sub[0].tree));
    EXPECT_EQ(10, lrbtree_mapped_sectors(map->sub[0].tree));
    EXPECT_EQ(10, lrbtree_mapped_sectors(map->sub[1].tree));
    Walk w = walk((1ull << 32) - 10, 20);
    EXPECT_EQ((std::vector<Piece>{{(1ull << 32) - 10, a, 10}, {1ull << 32, ml.addr(2, 0), 10}}), w.data);
    // 100 sectors in one sub-range: 64 + 36, the address 64 packets on.
    ASSERT_EQ(0, zmt_mdtree_add(map, 1000, 100, ml.addr(3, 0), nullptr, nullptr));
    w = walk(1000, 100);
    EXPECT_EQ((std::vector<Piece>{{1000, ml.addr(3, 0), 64}, {1064, ml.addr(3, 64), 36}}), w.data);
    // Guard 0 and more than 2048 sectors is refused outright.
    EXPECT_EQ(-EINVAL, zmt_mdtree_update(map, 0, 2049, ml.addr(4, 0), 0, nullptr, nullptr));
}

TEST_F(MdTree, WithoutHiTheLbasPast4GiAreInNoSubRange) {
    make(1ull << 31);
    ASSERT_EQ(2u, map->count);
    u64 net = 0;
    // The range is cut at 2^32 before the second half is found to have no sub-range, so ten
    // sectors are already mapped when the error comes back, and net tells the caller so.
    EXPECT_EQ(-EINVAL, zmt_mdtree_add(map, (1ull << 32) - 10, 20, ml.addr(1, 0), &net, nullptr));
    EXPECT_EQ(10u, net);  // the "lo" part stays
    // The walk starts six sectors into the run added at 2^32 - 10, hence offset 6. The four LBAs
    // past the border are reported as empty and not left out.
    Walk w = walk((1ull << 32) - 4, 8);
    EXPECT_EQ((std::vector<Piece>{{(1ull << 32) - 4, ml.addr(1, 6), 4}}), w.data);
    EXPECT_EQ((std::vector<Piece>{{1ull << 32, 0, 4}}), w.empty);
    EXPECT_EQ(-EINVAL, zmt_mdtree_update(map, (1ull << 32) - 1, 2, 0, ~0ull, nullptr, nullptr));
}

TEST_F(MdTree, SystemLbasReachTheCallbacksAbsolute) {
    make(1ull << 34);
    const u64 F = ZMT_MDTREE_SYS_FIRST + 0x1234;
    ASSERT_EQ(0, zmt_mdtree_add(map, F, 8, ml.addr(6, 0), nullptr, nullptr));
    // Twelve sectors from F - 2 split into 2 empty, 8 mapped and 2 empty. The tree works relative
    // to its base, so these LBAs come out right only if the base is added back for both callbacks.
    Walk w = walk(F - 2, 12);
    EXPECT_EQ((std::vector<Piece>{{F, ml.addr(6, 0), 8}}), w.data);
    EXPECT_EQ((std::vector<Piece>{{F - 2, 0, 2}, {F + 8, 0, 2}}), w.empty);
    struct Inv {
        static int cb(lrbtree_tree *, void *ctx, u64 lba, u64 addr, u64 len, void *) {
            static_cast<std::vector<Piece> *>(ctx)->push_back({lba, addr, len});
            return 0;
        }
    };
    std::vector<Piece> seen;
    // Set after the add, so seen holds just what the update displaces.
    zmt_mdtree_set_callback(map, Inv::cb, &seen);
    ASSERT_EQ(0, zmt_mdtree_update(map, F + 2, 2, 0, ~0ull, nullptr, nullptr));
    // The callback gets the old mapping, trimmed to the updated part: two sectors into the run, so
    // the address is offset 2.
    EXPECT_EQ((std::vector<Piece>{{F + 2, ml.addr(6, 2), 2}}), seen);
}

// A callback that writes its record back gets it in absolute form and the
// tree keeps it in tree-relative form, whatever positive result it gives.
TEST_F(MdTree, WriteBacksThroughTheAdapterKeepTheEntryWhereItWas) {
    make(1ull << 34);
    // F lies in "sys", whose base is far from zero, so a record stored without being converted
    // back would turn up at another LBA. H makes the same check in "hi".
    const u64 F = ZMT_MDTREE_SYS_FIRST + 100, H = (1ull << 32) + 100;
    ASSERT_EQ(0, zmt_mdtree_add(map, F, 4, ml.addr(6, 0), nullptr, nullptr));
    ASSERT_EQ(0, zmt_mdtree_add(map, H, 4, ml.addr(6, 10), nullptr, nullptr));
    for (int rc : {ZMT_MDTREE_WRITE_BACK, 1}) {
        SCOPED_TRACE(rc);
        for (u64 at : {F, H}) {
            Walk w;
            w.data_rc = rc;
            // The result 1 gets an address of its own, so the second pass has to show its own
            // write and cannot succeed on what the first one left.
            w.new_addr = ml.addr(8, rc == 1 ? 1 : 2);
            ASSERT_EQ(0, zmt_mdtree_enumerate(map, at, 4, &Walk::ops, &w, ZMT_MDTREE_ENUM_WRITE));
            Walk again = walk(at, 4);
            EXPECT_EQ((std::vector<Piece>{{at, w.new_addr, 4}}), again.data);
            // An entry that had moved or shrunk would leave a hole, which the walk would report as
            // empty.
            EXPECT_TRUE(again.empty.empty());
        }
    }
}

TEST_F(MdTree, FindUnmappedAndCounters) {
    make(1ull << 34);
    // The two runs cover 100 to 101 and 103 to 107, leaving 102 as the one hole. The search from
    // 103 over 5 sectors is therefore full, and the one from 100 over 8 finds 102.
    ASSERT_EQ(0, zmt_mdtree_add(map, 100, 2, ml.addr(1, 0), nullptr, nullptr));
    ASSERT_EQ(0, zmt_mdtree_add(map, 103, 5, ml.addr(1, 2), nullptr, nullptr));
    u64 out = 0;
    EXPECT_EQ(-ENOSPC, zmt_mdtree_find_unmapped(map, &out, 103, 5));
    EXPECT_EQ(0, zmt_mdtree_find_unmapped(map, &out, 100, 8));
    EXPECT_EQ(102u, out);
    EXPECT_EQ(7, zmt_mdtree_mapped_sectors(map));
    EXPECT_EQ(2u, zmt_mdtree_leaf_entries(map));
    // The ratio is in thousandths, so 4000 means four sectors per entry. It is the fixed answer
    // for a null map and for one with too little mapped to judge by.
    EXPECT_EQ(4000u, zmt_mdtree_sectors_per_entry(nullptr));
    EXPECT_EQ(4000u, zmt_mdtree_sectors_per_entry(map));
    // The counters are set directly in the root record, which saves mapping thousands of sectors.
    lrbtree_root_record *rr = map->sub[0].tree->rr;
    rr->mapped_sectors = 10000;
    // 10000 sectors over 2 entries would give 5000000, so the fixed value is still in force at
    // this amount. With 20000 over 8 entries the real ratio counts: 2500, given as 2500000.
    EXPECT_EQ(4000u, zmt_mdtree_sectors_per_entry(map));
    rr->mapped_sectors = 20000;
    rr->leaf_entries = 8;
    EXPECT_EQ(2500000u, zmt_mdtree_sectors_per_entry(map));
    EXPECT_EQ(0, zmt_mdtree_error(map));
    EXPECT_EQ(3u + 6u, zmt_mdtree_node_total(map));
}

}  // namespace

namespace {

// Runs one of the statistics printers into a local buffer. The text is cut by the handle's valid
// size and not by a terminator, and it is copied out before the handle is freed.
std::string show(int (*fn)(void *, u32, kzmt_info_data *), void *ctx) {
    char buf[4096] = {};
    kzmt_info_data *dh = nullptr;
    EXPECT_EQ(0, kzmt_info_alloc_data_handle(nullptr, buf, sizeof buf - 1, &dh));
    fn(ctx, 0, dh);
    std::string s(buf, kzmt_info_data_size_valid(dh));
    kzmt_info_free_data_handle(dh);
    return s;
}

TEST_F(MdTree, StatisticsTexts) {
    make(1ull << 31);
    ASSERT_EQ(0, zmt_mdtree_add(map, 0, 8, ml.addr(1, 0), nullptr, nullptr));
    // Percentages are rounded down: one entry of 453 shows as 0%.
    EXPECT_EQ("depth: 1\nbits : 32\nleaf fan out: 453\nindex fan out: 340\nleaf allocs: 1\n"
              "index allocs: 1\nleaf frees: 0\nindex frees: 0\nleaf nodes: 1 (453)\n"
              "index nodes: 1 (340)\nleaf entries: 1 (0%)\nindex entries: 1 (0%)\n"
              "total memory usage: 1MiB\n",
              show(lrbtree_stats_show, map->sub[0].tree));
    // Finding the text at position 0 pins how the output begins and leaves the rest free. The "lo"
    // range runs to 2^32 even though the limit is 2^31.
    std::string m = show(zmt_mdtree_stats_show, map);
    EXPECT_EQ(0u, m.find("capacity: 2147483648\nlbalimit: 2147483648\nsub-range 0: [             0 -     4294967296]\n\tname: lo\n"))
        << m;
    EXPECT_NE(std::string::npos, m.find("sub-range 1: [0xffffff00000000 - 0x100000000000000]\n\tname: sys\n"))
        << m;
    // Sums over both sub-ranges: "sys" has its leaf too, though nothing is mapped there.
    EXPECT_NE(std::string::npos, m.find("max depth: 1\nleaf allocs: 2\n")) << m;
    // One tree alone already shows 1MiB, so the total is not a sum of the rounded figures.
    EXPECT_NE(std::string::npos, m.find("total memory usage: 1MiB\n")) << m;
}

}  // namespace

namespace {

// A walk inside a caller's hold of the map's lock leaves the lock held.
TEST_F(MdTree, WalkUnderTheCallersLockKeepsIt) {
    make(1ull << 20);
    u64 net = 0;
    ASSERT_EQ(0, zmt_mdtree_add(map, 10, 5, 1000, &net, nullptr));
    // The write mode runs under the writer's lock and mode 0 under a reader's, since the walk has
    // to leave either kind alone.
    for (u32 mode : {(u32)ZMT_MDTREE_ENUM_WRITE, 0u}) {
        if (mode)
            zamtrel_shared_rwsem_down_write(&map->sem);
        else
            zamtrel_shared_rwsem_down_read(&map->sem);
        // ENUM_HELD tells the walk that the caller has the lock, so it must neither take nor
        // release it.
        Walk w = walk(0, 100, mode | ZMT_MDTREE_ENUM_HELD);
        EXPECT_EQ((std::vector<Piece>{{10, 1000, 5}}), w.data) << mode;
        // The state is the writer mark or the number of readers, here 1; anything else means that
        // the walk touched the lock.
        EXPECT_EQ(mode ? ZAMTREL_SHARED_WRITER : 1, map->sem.state)
            << "the walk released a lock it did not take (mode " << mode << ")";
        if (mode)
            zamtrel_shared_rwsem_up_write(&map->sem);
        else
            zamtrel_shared_rwsem_up_read(&map->sem);
        // Back at zero, the caller's own release was the only one and no hold was left behind.
        EXPECT_EQ(0, map->sem.state);
    }
}

}  // namespace
