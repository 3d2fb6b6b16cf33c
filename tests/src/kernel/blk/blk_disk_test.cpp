// The block build's front end on the card model: an attached device becomes
// a disk of the outside block module, its requests go through the submit
// thread to the data path, and the detach takes the disk away again.
#include <gtest/gtest.h>
#include <vmk/blk_initiator.h>
#include <vmk/kthread.h>

#include "src/kernel/datapath/device_fixture.h"

#include "kzmt_config.h"
#include "blk/zmt_blk.h"
#include "datapath/zmt_frontend.h"
#include "store/log/zmt_log_state.h"
#include "store/meta/zmt_mdtree.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

namespace zmt_test {
namespace {

class BlkDisk : public DeviceCard {
protected:
    void SetUp() override {
        DeviceCard::SetUp();
        zmt_blk_register_frontend();
    }
    void TearDown() override {
        DeviceCard::TearDown();
        zmt_blk_unregister_frontend();
    }

    // One request through the disk's queue, waited for: the request's
    // result (or submit's refusal).
    int io(const std::string &disk, bool write, u64 sector, u32 sectors, std::vector<u8> *data,
           u32 bio_bytes = 64u << 10, u32 misalign = 0) {
        vmk::blk::request r;
        r.write = write;
        r.sector = sector;
        r.sectors = sectors;
        r.bio_bytes = bio_bytes;
        r.misalign = misalign;
        if (write)
            r.data = *data;
        int rc = vmk::blk::execute(disk, &r);
        if (rc)
            return rc;
        if (!write && r.error == 0)
            *data = r.data;
        return r.error;
    }
    static size_t submit_threads() {
        auto n = vmk::kthread_names();
        return (size_t)std::count(n.begin(), n.end(), std::string("submit"));
    }
};

TEST(BlkDiskName, FollowsTheIndex) {
    struct {
        u32 index;
        const char *name;
    } cases[] = {{0, "zmta"},     {25, "zmtz"},     {26, "zmtaa"},   {27, "zmtab"},
                 {701, "zmtzz"},  {702, "zmtaaa"},  {1024, "zmtamk"}, {1025, ""}};
    for (const auto &c : cases) {
        char name[32] = "x";
        zmt_blk_disk_name(c.index, name, sizeof name);
        EXPECT_STREQ(c.name, name) << c.index;
    }
}

TEST_F(BlkDisk, AttachExposesTheDiskAndDetachTakesItAway) {
    struct {
        u32 index;
        const char *name;
        int first_minor;
    } cases[] = {{0, "zmta", 0}, {27, "zmtab", 432}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.index);
        attach(ZMT_ATTACH_EXPOSE, c.index);
        EXPECT_STREQ(c.name, dev->dev_name);
        EXPECT_EQ((u32)ZMT_DEV_RUNNING, zmt_device_state(dev));
        EXPECT_EQ(1u, submit_threads());
        auto disks = vmk::blk::disks();
        ASSERT_EQ(1u, disks.size());
        const vmk::blk::disk_info &d = disks[0];
        EXPECT_EQ(c.name, d.name);
        EXPECT_GT(d.major, 0);
        EXPECT_EQ(c.first_minor, d.first_minor);
        EXPECT_EQ(kSectors, d.capacity);
        EXPECT_EQ(512u, d.sector_size);
        EXPECT_EQ(2048u, d.max_sectors);
        EXPECT_EQ((int)ch->req.nvecs, d.sglimit);
        EXPECT_TRUE(d.ssd);
        EXPECT_TRUE(d.init_done);
        EXPECT_NE(std::string::npos, host_log().find("Creating block device " + std::string(c.name)));
        detach();
        EXPECT_TRUE(vmk::blk::disks().empty());
        EXPECT_EQ(0u, submit_threads());
    }
}

TEST_F(BlkDisk, RequestsReachTheDataPathAndReadBack) {
    attach(ZMT_ATTACH_EXPOSE);
    struct {
        u64 sector;
        u32 sectors;
        u32 bio_bytes;   // largest host bio
        u32 misalign;    // bytes past an 8-byte boundary
    } cases[] = {
        {100, 8, 64u << 10, 0},      // one bio, one page
        {0, 1, 512, 0},              // the first sector
        {kSectors - 1, 1, 512, 0},   // the last sector
        {5000, 2048, 64u << 10, 0},  // the largest request, 16 bios
        {7001, 37, 4096, 0},         // many bios, an odd start
        {9000, 16, 1024, 8},         // pieces that do not start on a page
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sector);
        std::vector<u8> w = pattern(c.sector, c.sectors, 3);
        ASSERT_EQ(0, io("zmta", true, c.sector, c.sectors, &w, c.bio_bytes, c.misalign)) << host_log();
        std::vector<u8> r;
        ASSERT_EQ(0, io("zmta", false, c.sector, c.sectors, &r, c.bio_bytes, c.misalign));
        EXPECT_TRUE(r == w);
        // The data path itself holds what the queue wrote.
        std::vector<u8> s((size_t)c.sectors * 512);
        ASSERT_EQ(0, zmt_device_read_sync(dev, c.sector, c.sectors, s.data()));
        EXPECT_TRUE(s == w);
    }
}

TEST_F(BlkDisk, BadRequestsFailAndWriteNothing) {
    attach(ZMT_ATTACH_EXPOSE);
    struct {
        const char *what;
        u64 sector;
        u32 sectors;
        u32 misalign;
    } cases[] = {
        {"beyond the capacity", kSectors - 4, 8, 0},
        {"starting past the end", kSectors, 1, 0},
        {"in the driver's own sectors", ZMT_MDTREE_SYS_FIRST, 8, 0},
        {"so far out that the byte offset wraps to 0", 1ull << 55, 8, 0},
        // A piece of 4093 bytes: not a multiple of 8, refused before DMA.
        {"pieces of odd lengths", 3000, 16, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<u8> w = pattern(c.sector, c.sectors, 9);
        EXPECT_NE(0, io("zmta", true, c.sector, c.sectors, &w, 64u << 10, c.misalign));
        const u64 first = std::min<u64>(c.sector, kSectors - 1);
        const u32 n = (u32)std::min<u64>(c.sectors, kSectors - first);
        std::vector<u8> s((size_t)n * 512, 0xEE);
        ASSERT_EQ(0, zmt_device_read_sync(dev, first, n, s.data()));
        EXPECT_TRUE(std::all_of(s.begin(), s.end(), [](u8 b) { return b == 0; }));
    }
    // Nothing reached the start or the end of the disk.
    for (u64 first : {u64{0}, kSectors - 16}) {
        std::vector<u8> s(16 * 512, 0xEE);
        ASSERT_EQ(0, zmt_device_read_sync(dev, first, 16, s.data()));
        EXPECT_TRUE(std::all_of(s.begin(), s.end(), [](u8 b) { return b == 0; })) << first;
    }
    // The disk still serves.
    std::vector<u8> w = pattern(10, 8, 1), r;
    EXPECT_EQ(0, io("zmta", true, 10, 8, &w));
    EXPECT_EQ(0, io("zmta", false, 10, 8, &r));
    EXPECT_TRUE(r == w);
}

// Writers keep requests queued while the device detaches: every request
// ends, the detach does not hang, and every write acknowledged as done is
// there after the next attach.
TEST_F(BlkDisk, DetachUnderLoadEndsEveryRequestAndKeepsAcknowledgedWrites) {
    attach(ZMT_ATTACH_EXPOSE);
    constexpr int kWriters = 4;
    constexpr u32 kSpan = 8;
    constexpr u64 kRegion = 20000;
    struct writer_state {
        std::vector<u64> acked;
        int refused = 0;
    };
    std::vector<writer_state> st(kWriters);
    std::atomic<bool> stop{false};
    std::atomic<int> started{0};
    std::mutex m;
    std::condition_variable cv;
    int outstanding = 0;
    std::vector<std::thread> ts;
    for (int w = 0; w < kWriters; w++) {
        ts.emplace_back([&, w] {
            for (u64 i = 0; !stop.load() && i < kRegion / kSpan; i++) {
                const u64 lba = (u64)w * kRegion + i * kSpan;
                auto *r = new vmk::blk::request;
                r->write = true;
                r->sector = lba;
                r->sectors = kSpan;
                r->data = pattern(lba, kSpan, 5);
                r->on_done = [&, w, lba](vmk::blk::request *q) {
                    std::lock_guard<std::mutex> l(m);
                    if (q->error == 0)
                        st[w].acked.push_back(lba);
                    outstanding--;
                    cv.notify_all();
                    delete q;
                };
                {
                    std::lock_guard<std::mutex> l(m);
                    outstanding++;
                }
                if (vmk::blk::submit("zmta", r) != 0) {
                    std::lock_guard<std::mutex> l(m);
                    outstanding--;
                    st[w].refused++;
                    delete r;
                    break;  // the disk is gone
                }
                started++;
            }
        });
    }
    // Let requests pile up, then detach with them in flight.
    while (started.load() < 200)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    detach();
    stop = true;
    for (auto &t : ts)
        t.join();
    {
        std::unique_lock<std::mutex> l(m);
        ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(60), [&] { return outstanding == 0; }));
    }
    EXPECT_EQ(0u, submit_threads());
    attach(ZMT_ATTACH_EXPOSE);
    size_t acked = 0;
    for (int w = 0; w < kWriters; w++)
        for (u64 lba : st[w].acked) {
            std::vector<u8> r;
            ASSERT_EQ(0, io("zmta", false, lba, kSpan, &r));
            EXPECT_TRUE(r == pattern(lba, kSpan, 5)) << lba;
            acked++;
        }
    EXPECT_GT(acked, 0u);
}

// The disk hears of the data path's admitted writes (the count goes up
// while a write is at the card and back to 0 when it ends; with
// use_workqueue 3 the disk keeps no count) and of the log holding writes
// back at its runway and letting them go; a disk set while writes are held
// back starts held, and a cleared one hears nothing.
TEST_F(BlkDisk, TheDiskFollowsTheWritesInFlightAndTheWriteHoldoff) {
    const int saved = use_workqueue;
    struct {
        int use_workqueue;
        u32 in_flight;   // the disk's count while the write is at the card
    } cases[] = {{1, 1}, {3, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.use_workqueue);
        use_workqueue = c.use_workqueue;
        attach(ZMT_ATTACH_EXPOSE);
        auto *disk = static_cast<kzmt_disk *>(dev->disk);
        ASSERT_NE(nullptr, disk);
        EXPECT_EQ(0u, kzmt_get_gd_in_flight(disk));
        slot->card->faults().set_ring_stalled(true);
        std::atomic<int> rc{1};
        std::vector<u8> w = pattern(64, 8, 2);
        std::thread writer([&] { rc = zmt_device_write_sync(dev, 64, 8, w.data()); });
        const u64 deadline = zamtrel_getmicrotime() + 60000000;
        while (__atomic_load_n(&dev->stats.writes_in_flight, __ATOMIC_SEQ_CST) == 0 &&
               zamtrel_getmicrotime() < deadline)
            kzmt_msleep(1);
        EXPECT_EQ(c.in_flight, kzmt_get_gd_in_flight(disk));
        EXPECT_EQ(1, rc.load());
        slot->card->faults().set_ring_stalled(false);
        writer.join();
        ASSERT_EQ(0, rc.load()) << host_log();
        EXPECT_EQ(0u, kzmt_get_gd_in_flight(disk));
        if (c.use_workqueue != 3)
            detach();
    }
    use_workqueue = saved;
    auto *disk = static_cast<kzmt_disk *>(dev->disk);
    zmt_log *log = &dev->data_log;
    const zmt_log_client_ops *ops = log->client_ops;
    ASSERT_NE(nullptr, ops);
    ops->space_short(log);
    EXPECT_EQ(1u, __atomic_load_n(&disk->holdoff, __ATOMIC_SEQ_CST) & 1u);
    ops->space_available(log);
    EXPECT_EQ(0u, __atomic_load_n(&disk->holdoff, __ATOMIC_SEQ_CST) & 1u);
    // A cleared disk hears nothing; one set while writes are held back
    // starts held.
    zmt_device_set_disk(dev, nullptr);
    ops->space_short(log);
    EXPECT_EQ(0u, __atomic_load_n(&disk->holdoff, __ATOMIC_SEQ_CST) & 1u);
    zmt_device_set_disk(dev, disk);
    EXPECT_EQ(1u, __atomic_load_n(&disk->holdoff, __ATOMIC_SEQ_CST) & 1u);
    ops->space_available(log);
    EXPECT_EQ(0u, __atomic_load_n(&disk->holdoff, __ATOMIC_SEQ_CST) & 1u);
}

TEST_F(BlkDisk, NoSubmitThreadTakesRequestsUnlessTheSchedulerPathIsOn) {
    const int saved = use_workqueue;
    struct {
        int value;
        size_t threads;
    } cases[] = {{0, 0}, {1, 1}, {4, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        use_workqueue = c.value;
        attach(ZMT_ATTACH_EXPOSE);
        EXPECT_EQ(c.threads, submit_threads());
        // A request stays queued: the detach fails it.
        vmk::blk::request r;
        r.sector = 0;
        r.sectors = 8;
        std::atomic<bool> done{false};
        r.on_done = [&](vmk::blk::request *) { done = true; };
        ASSERT_EQ(0, vmk::blk::submit("zmta", &r));
        detach();
        EXPECT_TRUE(done.load());
        EXPECT_NE(0, r.error);
        EXPECT_EQ(0u, submit_threads());
    }
    use_workqueue = saved;
}

}  // namespace
}  // namespace zmt_test
