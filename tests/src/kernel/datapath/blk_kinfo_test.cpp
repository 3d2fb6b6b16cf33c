// The device's info directory read through the info-key request: the
// subtree in its order, the discard nodes, the channel name, the request
// counters with their interval differences, and the rule that a device
// whose "lrbtree" cannot be made has no directory at all.
#include <gtest/gtest.h>

#include "src/kernel/kinfo_read.h"
#include "src/kernel/store/mem_log.h"

#include "kzmt_config.h"
#include "kzmt_info.h"
#include "zmt_init.h"
#include "zmt_kinfo_roots.h"
#include "channel/zmt_channel.h"
#include "store/log/zmt_groomer_info.h"
#include "store/meta/zmt_mdtree.h"
#include "store/scan/zmt_scanner_info.h"
#include "datapath/zmt_blk_kinfo.h"

#include <vmk/mem.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

namespace {

using zmt_test::kinfo_request;
using zmt_test::kinfo_text;
using zmt_test::kinfo_value;

// The key list: every non-directory node's path, NUL-separated.
std::string keys() {
    // The list's length is not known in advance, so the first request passes a size of zero and
    // takes only rec.size; the second asks again with that size and gets the bytes in bulk.
    zmt_test::kinfo_reply q = kinfo_request("", 0, 0, 0);
    zmt_test::kinfo_reply r = kinfo_request("", q.rec.size, 0, 0);
    std::string s = r.bulk;
    // With a newline closing each path, a caller can search for a path plus "\n" and match it
    // whole: "data.stats\n" does not match inside "data.stats_static".
    for (char &c : s)
        if (!c)
            c = '\n';
    return s;
}

// At namespace scope because the two hooks are plain functions that share no other state with the
// tests; SetUp zeroes both, so each test counts from nothing.
int vsu_made = 0, vsu_removed = 0;
// Counts the call before it tries to make the directory, so a failed allocation still shows up as
// a call. The "VSU" directory stays empty and so adds no line to the key list.
int vsu_create(zmt_blk_kinfo *, kzmt_info_node *dir) {
    vsu_made++;
    kzmt_info_node *v = nullptr;
    return kzmt_info_create_dir(dir, "VSU", &v);
}
// Counts and reports success; it takes no node down itself.
int vsu_remove(zmt_blk_kinfo *) {
    vsu_removed++;
    return 0;
}
const zmt_blk_vsu_ops vsu_ops = {vsu_create, vsu_remove};

// Builds one device's info directory over an in-memory log and a small forward map. The tests
// adjust ki first and then call zmt_blk_kinfo_create themselves, since SetUp stops short of it.
class BlkKinfo : public ::testing::Test {
protected:
    MemLog ml;
    std::vector<zmt_log_leb> lebs;
    zmt_mdtree *map = nullptr;
    std::unique_ptr<zamtrel_channel> ch = std::make_unique<zamtrel_channel>();
    std::unique_ptr<zmt_scanner_stats> scan_stats = std::make_unique<zmt_scanner_stats>();
    zmt_scanner_info si{};
    zmt_groomer_info gi{};
    zmt_blk_kinfo ki{};
    // Ends in a dot so that a key can be appended directly. Requests use this form; paths in the
    // key list carry one more dot in front.
    const std::string d = "zamtrel.zmt.zmtvxm3.";

    void SetUp() override {
        ASSERT_EQ(0, ml.init());
        ASSERT_EQ(0, ml.give_lebs(lebs, 16));
        // The map is created on ml.log, so the log must be up and have its LEBs before this point,
        // and TearDown destroys the map before the log.
        ASSERT_EQ(0, zmt_mdtree_create(&map, &ml.log, 1u << 20, 1u << 20));
        ASSERT_EQ(0, zmt_mdtree_format(map));
        u64 net = 0;
        // Two extents of 4 and 2 sectors: their sum is the 6 that discard.phys_usage is expected
        // to print.
        ASSERT_EQ(0, zmt_mdtree_add(map, 100, 4, ml.addr(3, 0), &net, nullptr));
        ASSERT_EQ(0, zmt_mdtree_add(map, 900, 2, ml.addr(3, 4), &net, nullptr));
        std::strcpy(ml.log.name, "data");
        zamtrel_init_spin(&ml.log.pool_lock, "zmt_leb");
        ml.log.groomer = &gi;
        std::strcpy(ch->name, "zmc1:0");
        si.stats = scan_stats.get();
        // Both roots must exist before a test creates the device directory; TearDown removes them
        // in the reverse order.
        ASSERT_EQ(0, zmt_kinfo_root_create());
        ASSERT_EQ(0, zmt_blk_kinfo_root_create());
        std::strcpy(ki.name, "zmtvxm3");
        ki.channel = ch.get();
        ki.log = &ml.log;
        ki.map = map;
        ki.scanner = &si;
        ki.vsu = &vsu_ops;
        zamtrel_init_spin(&ki.stats_lock, "zmt_dev_stats");
        vsu_made = vsu_removed = 0;
    }
    void TearDown() override {
        // The directory goes first, while the log, map, groomer and locks it was built over still
        // exist. Tests that have already removed it are fine, because a repeated remove returns 0.
        zmt_blk_kinfo_remove(&ki);
        zmt_blk_kinfo_root_remove();
        zmt_kinfo_root_remove();
        zamtrel_destroy_spin(&ki.stats_lock);
        zamtrel_destroy_spin(&ml.log.pool_lock);
        zmt_mdtree_destroy(map);
        ml.teardown();
    }
};

TEST_F(BlkKinfo, SubtreeInOrderWithDiscardAndChannel) {
    // Set before the create, and read back below through the two nodes.
    ki.discard_count = 5;
    ki.discard_sectors = 4096;
    ASSERT_EQ(0, zmt_blk_kinfo_create(&ki));
    EXPECT_EQ(1, vsu_made);
    // Directories in creation order; every node after its descendants.
    std::string k = keys();
    const char *order[] = {".zamtrel.zmt.zmtvxm3.discard.count", ".zamtrel.zmt.zmtvxm3.discard.phys_usage",
                           ".zamtrel.zmt.zmtvxm3.lrbtree.stats", ".zamtrel.zmt.zmtvxm3.data.used_lebs",
                           ".zamtrel.zmt.zmtvxm3.data.groomer.stats", ".zamtrel.zmt.zmtvxm3.data.scanner.stats",
                           ".zamtrel.zmt.zmtvxm3.data_device", ".zamtrel.zmt.zmtvxm3.request_stats",
                           ".zamtrel.zmt.zmtvxm3.interval_request_stats"};
    size_t at = 0;
    for (const char *p : order) {
        size_t f = k.find(std::string(p) + "\n");
        ASSERT_NE(std::string::npos, f) << p << "\n" << k;
        // The + 1 admits the first key at offset 0, where at is still 0 (0 < 1). Each search
        // starts from the front of the list, so a misplaced key is found at a smaller offset: at =
        // 200 and f = 50 fails as 200 < 51.
        EXPECT_LT(at, f + 1) << p;
        at = f;
    }
    EXPECT_EQ(5, kinfo_value(d + "discard.count"));
    EXPECT_EQ(4096, kinfo_value(d + "discard.sectors"));
    EXPECT_EQ(enable_discard, kinfo_value(d + "discard.enable"));
    EXPECT_EQ(KZMT_INFO_TYPE_INT32, kinfo_request(d + "discard.enable", 0, 0, 0).rec.type);
    EXPECT_EQ(KZMT_INFO_TYPE_UINT64, kinfo_request(d + "discard.count", 0, 0, 0).rec.type);
    // An 8-byte write to a read-only node is refused.
    EXPECT_EQ(-EACCES, kinfo_request(d + "discard.count", 8, KZMT_INFO_TYPE_UINT64, KZMT_INFO_MODE_WRITE, 1).rc);
    EXPECT_EQ("6\n", kinfo_text(d + "discard.phys_usage"));
    EXPECT_EQ("zmc1:0\n", kinfo_text(d + "data_device"));

    EXPECT_EQ(0, zmt_blk_kinfo_remove(&ki));
    EXPECT_EQ(1, vsu_removed);
    EXPECT_EQ(nullptr, ki.dir);
    // The remove must also clear the directory pointers held by the groomer, the scanner and the
    // log's part, which outlive the directory.
    EXPECT_EQ(nullptr, gi.dir);
    EXPECT_EQ(nullptr, si.dir);
    EXPECT_EQ(nullptr, ki.log_ki.dir);
    EXPECT_EQ(-ENOENT, kinfo_request("zamtrel.zmt.zmtvxm3", 0, 0, 0).rc);
    EXPECT_EQ(0, zmt_blk_kinfo_remove(&ki));  // nothing left: nothing done
    EXPECT_EQ(1, vsu_removed);
}

// Every key of an attached device with its log, groomer and scanner, in
// the order the key list gives them (creation order), each with the kind
// and the access bits the management tools rely on.
TEST_F(BlkKinfo, EveryKeyWithItsKindAndMode) {
    ml.log.vbm_keep = 1;
    // A head linked to itself is an empty circular list, so a walk over the queue ends at once.
    ml.log.vbm_queue.next = ml.log.vbm_queue.prev = &ml.log.vbm_queue;
    ASSERT_EQ(0, zmt_blk_kinfo_create(&ki));
    // The usual permission bits in hex: 0x124 is octal 0444, 0x1A4 is octal 0644.
    enum : u32 { RO = 0x124, RW = 0x1A4 };
    enum : u32 { I32 = KZMT_INFO_TYPE_INT32, U64 = KZMT_INFO_TYPE_UINT64, TXT = KZMT_INFO_TYPE_TEXT,
                 SEQ = KZMT_INFO_TYPE_SEQFILE };
    // The row order matters: the rows are joined into one string and compared with the list, so a
    // new, missing or moved key fails the test.
    const struct {
        const char *key;
        u32 type, mode;
    } table[] = {
        {"discard.count", U64, RO},
        {"discard.sectors", U64, RO},
        {"discard.enable", I32, RO},
        {"discard.phys_usage", TXT, RO},
        {"lrbtree.lo.stats", TXT, RO},
        {"lrbtree.sys.stats", TXT, RO},
        {"lrbtree.stats", TXT, RO},
        {"data.used_lebs", TXT, RO},
        {"data.free_lebs", TXT, RO},
        {"data.total_lebs", TXT, RO},
        {"data.stats", TXT, RO},
        {"data.stats_static", TXT, RO},
        {"data.leb_stats", SEQ, RO},
        {"data.leb_stats_by_seq", SEQ, RO},
        {"data.ptrim_stats", SEQ, RO},
        {"data.groomer.internals", TXT, RO},
        {"data.groomer.stats", TXT, RO},
        {"data.groomer.state", TXT, RO},
        {"data.groomer.effectiveness", TXT, RO},
        {"data.groomer.active-eb", I32, RO},
        {"data.groomer.runway", U64, RO},
        {"data.groomer.low-water", U64, RO},
        {"data.groomer.high-water", U64, RO},
        {"data.groomer.low-water-delta", U64, RW},
        {"data.groomer.high-water-delta", U64, RW},
        {"data.groomer.consider-idle-rate", I32, RW},
        {"data.groomer.idle-groom-rate", I32, RW},
        {"data.groomer.groom-buffer-size", I32, RW},
        {"data.groomer.groom-oldest-leb-interval", I32, RW},
        {"data.groomer.groom-oldest-leb-count", I32, RW},
        {"data.groomer.groom-cache-threshold-1", I32, RW},
        {"data.groomer.groom-cache-threshold-2", I32, RW},
        {"data.groomer.groom-cache-threshold-3", I32, RW},
        {"data.groomer.groom-cache-threshold-4", I32, RW},
        {"data.groomer.max-vbm-ranges", I32, RW},
        {"data.scanner.stats", TXT, RO},
        {"data.scanner.data", TXT, RO},
        {"data.scanner.active-eb", I32, RO},
        {"data_device", TXT, RO},
        {"request_stats", TXT, RO},
        {"interval_request_stats", TXT, RO},
    };
    const std::string prefix = "." + d;
    std::string want, got;
    for (const auto &t : table)
        want += prefix + t.key + "\n";
    std::string k = keys();
    // Walks k line by line and keeps the lines that begin with this device's prefix, newline
    // included, so keys outside the device do not disturb the comparison.
    for (size_t at = 0, nl; (nl = k.find('\n', at)) != std::string::npos; at = nl + 1)
        if (k.compare(at, prefix.size(), prefix) == 0)
            got += k.substr(at, nl + 1 - at);
    EXPECT_EQ(want, got);
    for (const auto &t : table) {
        SCOPED_TRACE(t.key);
        // A request of size zero is enough to learn a node's type and mode.
        zmt_test::kinfo_reply q = kinfo_request(d + t.key, 0, 0, 0);
        ASSERT_EQ(0, q.rc);
        EXPECT_EQ(t.type, q.rec.type);
        EXPECT_EQ(t.mode, q.rec.mode);
    }
}

TEST_F(BlkKinfo, WithoutAForwardMapUsageIsUnknown) {
    // Clears only the pointer in ki; the fixture's own map pointer still lets TearDown destroy the
    // map.
    ki.map = nullptr;
    ASSERT_EQ(0, zmt_blk_kinfo_create(&ki));
    EXPECT_EQ("Unknown\n", kinfo_text(d + "discard.phys_usage"));
    EXPECT_EQ(-ENOENT, kinfo_request(d + "lrbtree.stats", 0, 0, 0).rc);
    // The directory is made even without a map; it just has no stats node.
    EXPECT_EQ(KZMT_INFO_TYPE_DIR, kinfo_request(d + "lrbtree", 0, 0, 0).rec.type);
}

// Totals, then the differences since the previous read: the first read
// after traffic shows it, a second read without traffic shows zeros.
TEST_F(BlkKinfo, RequestCountersAndTheirIntervals) {
    ASSERT_EQ(0, zmt_blk_kinfo_create(&ki));
    ki.counts = {10, 2, 40960, 7, 1, 28672};
    // Six counters fill three columns in each group of four; the fourth column reads 0.
    EXPECT_EQ("10 2 40960 0   7 1 28672 0\n", kinfo_text(d + "request_stats"));
    // No earlier read exists, so the first interval is measured from zero and equals the totals.
    EXPECT_EQ("10 2 40960 0   7 1 28672 0\n", kinfo_text(d + "interval_request_stats"));
    EXPECT_EQ("0 0 0 0   0 0 0 0\n", kinfo_text(d + "interval_request_stats"));
    ki.counts = {13, 0, 53248, 7, 3, 28672};
    // Differences are unsigned 64-bit: 13 - 10 = 3 and 53248 - 40960 = 12288, while the second
    // counter fell from 2 to 0 and wraps to 2^64 - 2.
    EXPECT_EQ("3 18446744073709551614 12288 0   0 2 0 0\n", kinfo_text(d + "interval_request_stats"));
    // A query measures the text only: the next read still shows the change.
    ki.counts.reads = 20;
    EXPECT_EQ(0, kinfo_request(d + "interval_request_stats", 0, 0, 0).rc);
    // 20 - 13 = 7, measured from the last read that returned text.
    EXPECT_EQ("7 0 0 0   0 0 0 0\n", kinfo_text(d + "interval_request_stats"));
    EXPECT_EQ("20 0 53248 0   7 3 28672 0\n", kinfo_text(d + "request_stats"));
}

TEST_F(BlkKinfo, NoLrbtreeNoDeviceDirectory) {
    // The device directory itself: its code, nothing built.
    kzmt_info_node *dev = nullptr;
    // Takes the device's name beforehand, so the create meets a duplicate.
    ASSERT_EQ(0, kzmt_info_create_dir(zmt_blk_kinfo_dir, "zmtvxm3", &dev));
    EXPECT_EQ(-EEXIST, zmt_blk_kinfo_create(&ki));
    EXPECT_EQ(nullptr, ki.dir);
    // This node belongs to the test; left in place, it would make the next create fail with
    // -EEXIST too.
    kzmt_info_remove_node(&dev);

    // "lrbtree" is the seventh allocation (after the device directory,
    // "discard" and its four nodes): the device directory goes again.
    vmk::mem_inject_fault(vmk::MemFault::kmalloc, 6, 1);
    EXPECT_EQ(-ENOMEM, zmt_blk_kinfo_create(&ki));
    // Disarmed before the lookups, so that they run with a working allocator.
    vmk::mem_clear_faults();
    EXPECT_EQ(nullptr, ki.dir);
    EXPECT_EQ(nullptr, ki.discard);
    EXPECT_EQ(-ENOENT, kinfo_request("zamtrel.zmt.zmtvxm3", 0, 0, 0).rc);
    // The VSU hook was not reached in either failed create.
    EXPECT_EQ(0, vsu_made);

    // Any single failed allocation: either a published device (some nodes
    // missing) or none at all, and the remove leaves nothing behind.
    for (unsigned skip = 0; skip < 60; skip++) {
        SCOPED_TRACE(skip);
        // Lets skip allocations through and fails the next one. Once skip reaches the number a
        // create makes, nothing fails and the pass is an ordinary success.
        vmk::mem_inject_fault(vmk::MemFault::kmalloc, skip, 1);
        int rc = zmt_blk_kinfo_create(&ki);
        // A fault that has not fired would otherwise hit the request below.
        vmk::mem_clear_faults();
        int found = kinfo_request("zamtrel.zmt.zmtvxm3", 0, 0, 0).rc;
        if (rc)
            EXPECT_EQ(-ENOENT, found);
        else
            EXPECT_EQ(0, found);
        // Returns 0 after a failed create as well. The same ki and name serve the next pass, so a
        // leftover directory would turn its result into -EEXIST.
        EXPECT_EQ(0, zmt_blk_kinfo_remove(&ki));
        EXPECT_EQ(-ENOENT, kinfo_request("zamtrel.zmt.zmtvxm3", 0, 0, 0).rc);
    }
}

}  // namespace
