// Block I/O of an attached device on the card model: reads return the newest
// acknowledged data or zeros where nothing was written, bad bios are refused
// with nothing written, and every sector survives detach and attach (from
// the checkpoint, and by a forced rescan) and a power cut after completion.
#include "src/kernel/datapath/device_fixture.h"

#include "kzmt_errors.h"
#include "channel/zmt_geometry.h"
#include "channel/zmt_req_engine.h"
#include "datapath/zmt_gc.h"
#include "store/log/zmt_log_freeze.h"
#include "store/log/zmt_log_leb.h"
#include "store/scan/zmt_scan.h"

#include <card/faults.h>

#include <cstring>
#include <atomic>
#include <map>
#include <thread>

namespace zmt_test {
namespace {

class DeviceIo : public DeviceCard {
protected:
    std::map<u64, u32> ref;   // LBA -> generation of its last acknowledged write
    u32 gen = 0;

    void put(u64 lba, u32 n) {
        gen++;
        ASSERT_EQ(0, write(lba, n, gen)) << host_log();
        for (u32 i = 0; i < n; i++)
            ref[lba + i] = gen;
    }
    // Every sector of [0, span) reads back as last written, zeros elsewhere.
    void expect_all(u64 span) {
        const u32 chunk = 256;
        std::vector<u8> got((size_t)chunk * 512), want(512);
        u32 bad = 0;
        for (u64 lba = 0; lba < span; lba += chunk) {
            ASSERT_EQ(0, zmt_device_read_sync(dev, lba, chunk, got.data())) << host_log();
            for (u32 i = 0; i < chunk; i++) {
                auto it = ref.find(lba + i);
                if (it == ref.end())
                    std::memset(want.data(), 0, 512);
                else
                    fill(want.data(), lba + i, it->second);
                if (std::memcmp(want.data(), &got[(size_t)i * 512], 512) && bad++ < 5)
                    ADD_FAILURE() << "sector " << lba + i << " differs";
            }
        }
        EXPECT_EQ(0u, bad);
    }
    void seeded(u32 seed, u32 extents, u64 span) {
        u32 x = seed * 2654435761u + 1;
        for (u32 e = 0; e < extents && !HasFatalFailure(); e++) {
            x = x * 1103515245u + 12345u;
            u64 lba = (x >> 8) % (span - 64);
            x = x * 1103515245u + 12345u;
            put(lba, 1 + (x >> 10) % 64);
        }
    }
};

TEST_F(DeviceIo, UnmappedReadsAreZerosAndWritesReadBack) {
    attach();
    std::vector<u8> got(8 * 512, 0xEE);
    ASSERT_EQ(0, zmt_device_read_sync(dev, 1000, 8, got.data())) << host_log();
    for (u8 b : got)
        ASSERT_EQ(0, b);
    put(10, 1);
    put(11, 7);
    put(14, 3);   // overwrites part of the run before it
    seeded(1, 60, 4096);
    expect_all(4096 + 256);
}

TEST_F(DeviceIo, BadBiosAreRefusedWithNothingWritten) {
    attach();
    put(0, 4);
    std::vector<u8> buf(4096, 0x5A);
    struct Case {
        const char *what;
        u8 cmd;
        u64 offset, size;
        s32 want;
    } cases[] = {
        {"past the capacity", KZMT_BIO_WRITE, kSectors * 512, 512, -EINVAL},
        {"running past the capacity", KZMT_BIO_WRITE, (kSectors - 1) * 512, 1024, -EINVAL},
        {"length not whole sectors", KZMT_BIO_WRITE, 0, 700, -EINVAL},
        {"offset not sector aligned", KZMT_BIO_WRITE, 100, 512, -EINVAL},
        {"read past the capacity", KZMT_BIO_READ, kSectors * 512, 512, -EINVAL},
        {"unknown command", 5, 0, 512, -EINVAL},
        {"flush with a length", KZMT_BIO_FLUSH, 0, 512, -EINVAL},
    };
    for (const Case &c : cases) {
        s32 submit = 1;
        EXPECT_EQ(c.want, bio_io(c.cmd, c.offset, c.size, buf.data(), 0, &submit)) << c.what;
        EXPECT_EQ(c.want, submit) << c.what;
    }
    // Bios in sector form: none reaches the log's system sectors, not even
    // one that carries the driver's own flag for them; past the system
    // range nothing is valid at all.
    const struct {
        u8 cmd;
        u64 sector;
        u32 flags;
    } sys_cases[] = {
        {KZMT_BIO_WRITE, ZMT_MDTREE_SYS_END, 0},
        {KZMT_BIO_WRITE, ZMT_MDTREE_SYS_END - 1, 0},
        {KZMT_BIO_WRITE, ~0ull - 1, 0},
        {KZMT_BIO_READ, ZMT_MDTREE_SYS_END - 1, 0},
        {KZMT_BIO_WRITE, ZMT_MDTREE_SYS_FIRST, 0},
        {KZMT_BIO_READ, ZMT_MDTREE_SYS_FIRST, 0},
        {KZMT_BIO_DISCARD, ZMT_MDTREE_SYS_FIRST, 0},
        {KZMT_BIO_WRITE, ZMT_SYS_LBA_TRIM_NOTE, 0},
        {KZMT_BIO_WRITE, ZMT_MDTREE_SYS_FIRST, KZMT_BIO_SYSTEM},
        {KZMT_BIO_READ, ZMT_MDTREE_SYS_FIRST, KZMT_BIO_SYSTEM},
        {KZMT_BIO_WRITE, kSectors, 0},
    };
    for (const auto &c : sys_cases) {
        kzmt_bio *bio = kzmt_bio_alloc(dev);
        ASSERT_NE(nullptr, bio);
        bio->cmd = c.cmd;
        bio->flags = KZMT_BIO_WAIT | c.flags;
        bio->sector = c.sector;
        bio->size = 1024;
        ASSERT_EQ(0, kzmt_sgl_map_bytes(bio->sgl, buf.data(), 1024));
        EXPECT_EQ(-EINVAL, kzmt_bio_submit(bio)) << c.sector;
        EXPECT_EQ(-EINVAL, zmt_bio_wait(bio)) << c.sector;
        kzmt_bio_free(bio);
    }
    // The store's own reads of its records do reach them.
    EXPECT_EQ(0, zmt_device_read_system_sync(dev, ZMT_MDTREE_SYS_FIRST, 2, buf.data()));
    EXPECT_EQ(-EINVAL, zmt_device_read_system_sync(dev, ZMT_MDTREE_SYS_END - 1, 2, buf.data()));
    EXPECT_EQ((u32)ZMT_LOG_RUNNING, dev->data_log.state.state);
    // Zero-length bios complete at once; a flush of none goes through.
    for (u8 cmd : {KZMT_BIO_READ, KZMT_BIO_WRITE, KZMT_BIO_DISCARD, KZMT_BIO_FLUSH})
        EXPECT_EQ(0, bio_io(cmd, 0, 0, nullptr)) << (int)cmd;
    EXPECT_EQ(0, bio_io(KZMT_BIO_FLUSH, 0, 0, nullptr, KZMT_BIO_FUA));
    expect_all(64);
    EXPECT_EQ(4, zmt_mdtree_mapped_sectors(dev->mdtree));
}

// A read whose buffer is shorter than the bio fails when its pieces are
// sliced out of it: a media read names the slice's code, a zero fill does
// not; nothing is written.
TEST_F(DeviceIo, ShortBufferFailsTheReadWithItsMessage) {
    attach();
    put(0, 8);
    const std::string bus = zmt_device_get_bus_name(dev);
    struct Case {
        const char *what;
        u64 lba;
        std::string line;
    } cases[] = {
        {"mapped", 0, "<3>zmterr " + bus + ": failed to map bio buffer to request: -22"},
        {"unmapped", 1000, "<3>zmterr " + bus + ": failed to map bio buffer to request"},
    };
    for (const Case &c : cases) {
        std::vector<u8> buf(4 * 512, 0xEE);
        vmk::log_clear();
        kzmt_bio *bio = kzmt_bio_alloc(dev);
        ASSERT_NE(nullptr, bio);
        bio->cmd = KZMT_BIO_READ;
        bio->flags = KZMT_BIO_WAIT;
        bio->offset = c.lba * 512;
        bio->size = 8 * 512;
        ASSERT_EQ(0, kzmt_sgl_map_bytes(bio->sgl, buf.data(), (u32)buf.size()));
        kzmt_bio_submit(bio);
        EXPECT_EQ(-EPERM, zmt_bio_wait(bio)) << c.what;
        kzmt_bio_free(bio);
        bool seen = false;
        for (std::string l : vmk::log_lines()) {
            if (!l.empty() && l.back() == '\n')
                l.pop_back();
            seen |= l == c.line;
        }
        EXPECT_TRUE(seen) << c.what << "\n" << host_log();
    }
    expect_all(64);
}

// A read whose submitter must not wait is refused with -EBUSY while the map
// is being changed, instead of waiting for the change; once the change is
// done it reads, and a read that may wait is not refused.
TEST_F(DeviceIo, AReadThatMustNotWaitIsRefusedWhileTheMapChanges) {
    attach(ZMT_ATTACH_NO_GROOMER);   // no other writer of the map
    ASSERT_EQ(0, write(300, 8, 4));
    std::vector<u8> got(8 * 512, 0xEE);
    // The change runs on another thread and ends once the read has
    // answered (or, should the read wait for it, after a while).
    std::atomic<bool> held{false}, answered{false};
    std::thread changer([&] {
        zamtrel_shared_rwsem_down_write(&dev->mdtree->sem);
        held = true;
        const u64 deadline = zamtrel_getmicrotime() + 20000000;
        while (!answered && zamtrel_getmicrotime() < deadline)
            kzmt_msleep(1);
        zamtrel_shared_rwsem_up_write(&dev->mdtree->sem);
    });
    while (!held)
        kzmt_msleep(1);
    s32 submit = 0;
    const s32 res = bio_io(KZMT_BIO_READ, 300 * 512, got.size(), got.data(), KZMT_BIO_NOWAIT, &submit);
    answered = true;
    changer.join();
    EXPECT_EQ(-EBUSY, res);
    EXPECT_EQ(-EBUSY, submit);
    ASSERT_EQ(0, bio_io(KZMT_BIO_READ, 300 * 512, got.size(), got.data(), KZMT_BIO_NOWAIT));
    EXPECT_EQ(pattern(300, 8, 4), got);
    // Shared with another reader, it does not wait either.
    zamtrel_shared_rwsem_down_read(&dev->mdtree->sem);
    std::fill(got.begin(), got.end(), 0xEE);
    EXPECT_EQ(0, bio_io(KZMT_BIO_READ, 300 * 512, got.size(), got.data(), KZMT_BIO_NOWAIT));
    zamtrel_shared_rwsem_up_read(&dev->mdtree->sem);
    EXPECT_EQ(pattern(300, 8, 4), got);
    EXPECT_EQ(0, dev->mdtree->sem.state);
}

// A write whose commit cannot map its sectors fails with the commit's code,
// named by symbol and text, and fails the log. The map is made to lack the
// sector: the test cuts its first range short below it.
TEST_F(DeviceIo, FailedCommitIsLoggedBySymbolAndText) {
    attach();
    std::vector<u8> buf(512, 0x11);
    vmk::log_clear();
    const u64 lba = 1000;
    zmt_mdtree *map = dev->mdtree;
    ASSERT_GT(map->sub[0].end, lba);
    zamtrel_shared_rwsem_down_write(&map->sem);
    const u64 end = map->sub[0].end;
    map->sub[0].end = lba;
    zamtrel_shared_rwsem_up_write(&map->sem);
    kzmt_bio *bio = kzmt_bio_alloc(dev);
    ASSERT_NE(nullptr, bio);
    bio->cmd = KZMT_BIO_WRITE;
    bio->flags = KZMT_BIO_WAIT;
    bio->sector = lba;
    bio->size = 512;
    ASSERT_EQ(0, kzmt_sgl_map_bytes(bio->sgl, buf.data(), (u32)buf.size()));
    kzmt_bio_submit(bio);
    EXPECT_EQ(-EINVAL, zmt_bio_wait(bio));
    kzmt_bio_free(bio);
    zamtrel_shared_rwsem_down_write(&map->sem);
    map->sub[0].end = end;
    zamtrel_shared_rwsem_up_write(&map->sem);
    EXPECT_TRUE(log_has(std::string("zmt_txn_complete_write_request failed with error code ") +
                        izmt_strerror_sym(-EINVAL) + ": " + izmt_strerror(-EINVAL)))
        << host_log();
    EXPECT_EQ((u32)ZMT_LOG_UNRECOVERABLE_ERROR, dev->data_log.state.state);
}

// A host read counts itself in on every LEB it found in the map, once per
// LEB, and out when the card has answered; unmapped sectors count nowhere.
// The card's ring is held so that the read stays at the card; nothing
// grooms, so the data stays where it was written.
TEST_F(DeviceIo, AReadAtTheCardCountsOnEveryLebItReadsFrom) {
    attach(ZMT_ATTACH_NO_GROOMER);
    zmt_log *log = &dev->data_log;
    auto leb_of = [&](u64 lba) {
        u64 a = 0;
        EXPECT_EQ(0, zmt_lba_to_nv_addr(dev, lba, &a));
        return zmt_nv_unpack(a).leb;
    };
    ASSERT_EQ(0, write(0, 8, 1));
    const u16 A = leb_of(0);
    ASSERT_EQ(0, zmt_advance_append_point_sync(ch, &log->eb_layout, A, nullptr));
    ASSERT_EQ(0, write(8, 8, 1));
    const u16 B = leb_of(8);
    ASSERT_NE(A, B);
    ASSERT_EQ(0, zmt_advance_append_point_sync(ch, &log->eb_layout, B, nullptr));
    slot->card->faults().set_ring_stalled(true);
    std::atomic<int> rc{1};
    std::vector<u8> got(24 * 512);
    std::thread reader([&] { rc = zmt_device_read_sync(dev, 0, 24, got.data()); });
    const u64 deadline = zamtrel_getmicrotime() + 60000000;
    while ((zmt_leb_readers(&log->lebs[A]) == 0 || zmt_leb_readers(&log->lebs[B]) == 0) &&
           zamtrel_getmicrotime() < deadline)
        kzmt_msleep(1);
    EXPECT_EQ(1u, zmt_leb_readers(&log->lebs[A]));
    EXPECT_EQ(1u, zmt_leb_readers(&log->lebs[B]));
    EXPECT_EQ(1, rc.load()) << host_log();
    slot->card->faults().set_ring_stalled(false);
    reader.join();
    ASSERT_EQ(0, rc.load());
    std::vector<u8> want = pattern(0, 16, 1);
    want.resize(24 * 512, 0);
    EXPECT_EQ(want, got);
    for (u32 l = log->first_leb; l < (u32)log->first_leb + log->leb_count; l++)
        EXPECT_EQ(0u, zmt_leb_readers(&log->lebs[l])) << "LEB " << l;
}

// A read that finds its LEB frozen is parked on it. A thaw on another
// thread resumes it while the parking pass is still on its way out (the
// read path's park hook runs the thaw there). The resumed pass then owns the
// read: it stays counted in on the LEB while it is at the card (the ring is
// held), and it returns the newest data.
zmt_log *g_park_log;
u16 g_park_leb;
void thaw_from_another_thread()
{
    std::thread([] { zmt_log_leb_thaw(g_park_log, g_park_leb); }).join();
}

TEST_F(DeviceIo, AReadResumedWhileItsParkingPassUnwindsStaysCountedOnItsLeb) {
    attach(ZMT_ATTACH_NO_GROOMER);
    zmt_log *log = &dev->data_log;
    ASSERT_EQ(0, write(0, 8, 1));
    u64 a = 0;
    ASSERT_EQ(0, zmt_lba_to_nv_addr(dev, 0, &a));
    g_park_log = log;
    g_park_leb = zmt_nv_unpack(a).leb;
    zmt_log_leb *rec = &log->lebs[g_park_leb];
    zmt_log_leb_freeze(log, g_park_leb);
    slot->card->faults().set_ring_stalled(true);
    zmt_read_set_park_hook(thaw_from_another_thread);
    std::vector<u8> got(8 * 512);
    kzmt_bio *bio = kzmt_bio_alloc(dev);
    ASSERT_NE(nullptr, bio);
    bio->cmd = KZMT_BIO_READ;
    bio->flags = KZMT_BIO_WAIT;
    bio->sector = 0;
    bio->size = 8 * 512;
    ASSERT_EQ(0, kzmt_sgl_map_bytes(bio->sgl, got.data(), 8 * 512));
    EXPECT_EQ(0, kzmt_bio_submit(bio));
    zmt_read_set_park_hook(nullptr);
    EXPECT_EQ(0u, __atomic_load_n(&rec->frozen, __ATOMIC_SEQ_CST)) << "the read was never parked";
    EXPECT_EQ(1u, zmt_leb_readers(rec)) << "the resumed read is at the card without its LEB count";
    slot->card->faults().set_ring_stalled(false);
    EXPECT_EQ(0, zmt_bio_wait(bio)) << host_log();
    kzmt_bio_free(bio);
    EXPECT_EQ(pattern(0, 8, 1), got);
    EXPECT_EQ(0u, zmt_leb_readers(rec));
}

// A write with no other in flight has nothing to be packed with and asks
// for its page at once; one that joins writes in flight is packed with
// them. Each completes only once it is on the media.
TEST_F(DeviceIo, ALoneWriteAsksForItsPageAtOnceAndOneAmongOthersIsPacked) {
    attach(ZMT_ATTACH_NO_GROOMER);
    const std::vector<u8> a = pattern(100, 8, 1), b = pattern(200, 8, 1);
    auto submit = [&](u64 lba, const std::vector<u8> &data) {
        kzmt_bio *bio = kzmt_bio_alloc(dev);
        EXPECT_NE(nullptr, bio);
        bio->cmd = KZMT_BIO_WRITE;
        bio->flags = KZMT_BIO_WAIT;
        bio->offset = lba * 512;
        bio->size = data.size();
        EXPECT_EQ(0, kzmt_sgl_map_bytes(bio->sgl, const_cast<u8 *>(data.data()), (u32)data.size()));
        EXPECT_EQ(0, kzmt_bio_submit(bio));
        return bio;
    };
    // The card holds both, so the first is still in flight at the second.
    slot->card->faults().set_ring_stalled(true);
    kzmt_bio *first = submit(100, a), *second = submit(200, b);
    EXPECT_EQ(2u, first->ioctx->request->flush_class);
    EXPECT_EQ(1u, second->ioctx->request->flush_class);
    slot->card->faults().set_ring_stalled(false);
    EXPECT_EQ(0, zmt_bio_wait(first));
    EXPECT_EQ(0, zmt_bio_wait(second));
    kzmt_bio_free(first);
    kzmt_bio_free(second);
    std::vector<u8> got(8 * 512);
    ASSERT_EQ(0, zmt_device_read_sync(dev, 100, 8, got.data()));
    EXPECT_EQ(a, got);
    ASSERT_EQ(0, zmt_device_read_sync(dev, 200, 8, got.data()));
    EXPECT_EQ(b, got);
}

// The forward map's sector count and one-LBA lookup: mapped sectors are
// counted, unmapped ones not; a mapped LBA answers its packet's place in the
// log, the next LBA of the same write the next packet.
TEST_F(DeviceIo, MappedSectorCountAndMediaAddressOfAnLba) {
    attach();
    u64 n = 1, a = 0;
    EXPECT_EQ(0, zmt_count_sectors_inuse(dev, 0, 1000, &n));
    EXPECT_EQ(0u, n);
    EXPECT_EQ(-ENOENT, zmt_lba_to_nv_addr(dev, 5, &a));
    put(10, 8);
    put(100, 4);
    struct Case {
        u64 start, count, want;
    } cases[] = {{0, 1000, 12}, {12, 2, 2}, {14, 90, 8}, {18, 82, 0}, {0, 10, 0}, {103, 1, 1}};
    for (const Case &c : cases) {
        n = ~0ull;
        EXPECT_EQ(0, zmt_count_sectors_inuse(dev, c.start, c.count, &n)) << c.start;
        EXPECT_EQ(c.want, n) << c.start << "+" << c.count;
    }
    const zmt_log &log = dev->data_log;
    ASSERT_EQ(0, zmt_lba_to_nv_addr(dev, 10, &a));
    const zmt_nv_rec r = zmt_nv_unpack(a);
    EXPECT_GE(r.leb, log.first_leb);
    EXPECT_LT(r.leb, (u32)log.first_leb + log.leb_count);
    EXPECT_EQ(0u, (r.position - log.eb_layout.leading_bytes) % log.eb_layout.packet_stride);
    u64 b = 0;
    ASSERT_EQ(0, zmt_lba_to_nv_addr(dev, 11, &b));
    EXPECT_EQ(a + log.eb_layout.packet_stride, b);
    EXPECT_EQ(-ENOENT, zmt_lba_to_nv_addr(dev, 18, &a));
    EXPECT_EQ(-ENOENT, zmt_lba_to_nv_addr(dev, 9, &a));
}

TEST_F(DeviceIo, WriteOverTheRunLimitIsRefused) {
    attach();
    std::vector<u8> buf((size_t)2049 * 512);
    EXPECT_EQ(-E2BIG, bio_io(KZMT_BIO_WRITE, 0, buf.size(), buf.data()));
    __atomic_or_fetch(&dev->flags, ZMT_DEVICE_FLAG_READ_ONLY, __ATOMIC_SEQ_CST);
    EXPECT_EQ(-EROFS, bio_io(KZMT_BIO_WRITE, 0, 8 * 512, buf.data()));
    EXPECT_EQ(0, zmt_mdtree_mapped_sectors(dev->mdtree));
}

// A bio the dispatch refuses without completing it (a write that must not
// wait: -EBUSY in reduced write mode, -ENOSPC on a full device) is completed
// by the submit while the device still counts it as a user, so a detach
// cannot free the device under its completion, which frees the bio into
// the device's pool.
TEST_F(DeviceIo, ARefusedWriteCompletesWhileItStillHoldsTheDevice) {
    attach();
    std::vector<u8> buf(512, 0x5A);
    struct probe {
        zmt_device *dev;
        bool called = false;
        u32 users = 0;   // the device's users when the completion ran
    } pr{dev};
    s32 rc = 0;
    // A reduced-mode write within a millisecond of the last one is refused;
    // a write that still got in on a loaded machine is tried again.
    for (int attempt = 0; attempt < 100 && rc != -EBUSY; attempt++) {
        kzmt_bio *bio = kzmt_bio_alloc(dev);
        ASSERT_NE(nullptr, bio);
        bio->cmd = KZMT_BIO_WRITE;
        bio->flags = KZMT_BIO_WAIT | KZMT_BIO_NOWAIT;
        bio->offset = 0;
        bio->size = buf.size();
        ASSERT_EQ(0, kzmt_sgl_map_bytes(bio->sgl, buf.data(), (u32)buf.size()));
        bio->callback = [](kzmt_bio *b, u64, s32) {
            auto *p = static_cast<probe *>(b->callback_arg);
            zamtrel_spin_lock_irqsave(&p->dev->stats_lock);
            p->users = p->dev->users;
            zamtrel_spin_unlock_irqrestore(&p->dev->stats_lock);
            p->called = true;
        };
        bio->callback_arg = &pr;
        dev->write_mode = ZMT_WRITE_MODE_REDUCED;
        dev->last_reduced_write = zamtrel_getmicrotime();
        pr.called = false;
        rc = kzmt_bio_submit(bio);
        const s32 res = zmt_bio_wait(bio);
        kzmt_bio_free(bio);
        if (rc == -EBUSY) {
            EXPECT_EQ(-EBUSY, res);
        }
    }
    dev->write_mode = ZMT_WRITE_MODE_NORMAL;
    ASSERT_EQ(-EBUSY, rc) << "no write was refused";
    ASSERT_TRUE(pr.called);
    EXPECT_LT(0u, pr.users) << "the refused write completed after it had left the device";
}

TEST_F(DeviceIo, FailedLogFailsEveryBioAndKeepsWhatWasAcknowledged) {
    attach();
    seeded(2, 20, 2048);
    zmt_log_fail(&dev->data_log, 7, 0, 0);
    std::vector<u8> buf(4096);
    for (u8 cmd : {KZMT_BIO_READ, KZMT_BIO_WRITE, KZMT_BIO_DISCARD, KZMT_BIO_FLUSH}) {
        s32 submit = 0;
        EXPECT_EQ(-EIO, bio_io(cmd, 0, cmd == KZMT_BIO_FLUSH ? 0 : buf.size(), buf.data(), 0, &submit));
        EXPECT_EQ(-EIO, submit);
    }
    // The detach cannot checkpoint a failed log; the next attach rebuilds.
    detach();
    power_cut();
    attach();
    EXPECT_EQ(0u, __atomic_load_n(&dev->flags, __ATOMIC_SEQ_CST) & ZMT_DEVICE_FLAG_FROM_CHECKPOINT);
    expect_all(2048 + 64);
}

TEST_F(DeviceIo, DetachAttachAndRescanKeepEverySector) {
    attach();
    seeded(3, 80, 8192);
    detach();
    attach();
    EXPECT_NE(0u, __atomic_load_n(&dev->flags, __ATOMIC_SEQ_CST) & ZMT_DEVICE_FLAG_FROM_CHECKPOINT)
        << host_log();
    expect_all(8192);
    seeded(4, 40, 8192);
    detach();
    power_cut();
    attach(ZMT_ATTACH_FORCE_RESCAN);
    EXPECT_EQ(0u, __atomic_load_n(&dev->flags, __ATOMIC_SEQ_CST) & ZMT_DEVICE_FLAG_FROM_CHECKPOINT);
    expect_all(8192);
}

TEST_F(DeviceIo, PowerCutRightAfterCompletionsLosesNothing) {
    attach();
    seeded(5, 50, 4096);
    power_cut();   // no checkpoint, nothing flushed after the last completion
    attach();
    expect_all(4096);
}

}  // namespace
}  // namespace zmt_test
