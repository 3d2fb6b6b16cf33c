// The block node's data-path side on the card model: the run-length range
// query, the openers, and the caching module's binding and callbacks.
#include "device_fixture.h"

#include <zamtrel/zmt_blk_ioctl.h>

#include <cstring>
#include <string>
#include <vector>

#include "datapath/zmt_blk_node.h"
#include "datapath/zmt_velnix.h"

namespace zmt_test {
namespace {

class BlkNode : public DeviceCard {
protected:
    std::vector<u8> read(u64 lba, u32 n) {
        std::vector<u8> b((size_t)n * 512, 0xEE);
        EXPECT_EQ(0, zmt_device_read_sync(dev, lba, n, b.data()));
        return b;
    }
};

// A range-query record with room for `capacity` entries, the entries'
// bytes set to 0xEE so that what the driver leaves alone shows.
struct RangeRecord {
    std::vector<u8> buf;
    explicit RangeRecord(u32 capacity, u32 flags, u64 start, u64 count, u32 room = 0) {
        buf.assign(48 + 24 * (size_t)(room ? room : capacity), 0xEE);
        zamtrel_blk_range_query h;
        std::memset(&h, 0, sizeof h);
        h.capacity = capacity;
        h.flags = flags;
        h.start = start;
        h.count = count;
        std::memcpy(buf.data(), &h, 48);
    }
    zamtrel_blk_range_query head() const {
        zamtrel_blk_range_query h;
        std::memcpy(&h, buf.data(), 48);
        return h;
    }
    void set_reset(u32 v) { std::memcpy(buf.data() + 40, &v, 4); }
    zamtrel_blk_range entry(u32 i) const {
        zamtrel_blk_range e;
        std::memcpy(&e, buf.data() + 48 + 24 * (size_t)i, sizeof e);
        return e;
    }
    // The entries of one call: (first, count, kind).
    std::vector<std::tuple<u64, u64, u8>> entries() const {
        std::vector<std::tuple<u64, u64, u8>> v;
        for (u32 i = 0; i < head().filled; i++)
            v.emplace_back(entry(i).first, entry(i).count, entry(i).kind);
        return v;
    }
};

using Runs = std::vector<std::tuple<u64, u64, u8>>;

// Mapped 10, unmapped 5, mapped 3 from sector 1000; at 2000 two mapped
// runs of 8 whose packets do not follow each other on the media.
TEST_F(BlkNode, RangeQueryPagesThroughTheRunsItIsAskedFor) {
    attach();
    ASSERT_EQ(0, write(1000, 10, 1));
    ASSERT_EQ(0, write(1015, 3, 1));
    ASSERT_EQ(0, write(2000, 8, 1));
    ASSERT_EQ(0, write(5000, 8, 1));
    ASSERT_EQ(0, write(2008, 8, 1));
    struct Case {
        const char *name;
        u32 capacity, flags;
        u64 start, count;
        std::vector<Runs> calls;   // what each call after the reset fills
    } cases[] = {
        {"both kinds, two at a time", 2, 0x3, 1000, 18,
         {{{1000, 10, 1}, {1010, 5, 0}}, {{1015, 3, 1}}, {}}},
        {"mapped only", 5, 0x2, 1000, 18, {{{1000, 10, 1}, {1015, 3, 1}}}},
        {"unmapped only", 5, 0x1, 1000, 18, {{{1010, 5, 0}}}},
        {"adjacent runs apart", 5, 0x2, 2000, 16, {{{2000, 8, 1}, {2008, 8, 1}}}},
        {"adjacent runs merged", 5, 0x6, 2000, 16, {{{2000, 16, 1}}}},
        {"merged up to the capacity", 1, 0x7, 1000, 18, {{{1000, 10, 1}}, {{1010, 5, 0}}, {{1015, 3, 1}}}},
        {"nothing mapped", 3, 0x3, 100000, 64, {{{100000, 64, 0}}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RangeRecord r(c.capacity, c.flags, c.start, c.count);
        r.set_reset(1);
        ASSERT_EQ(0, zmt_blk_query_ranges(dev, r.buf.data()));
        EXPECT_EQ(c.start, r.head().cursor);
        EXPECT_EQ(c.count, r.head().remaining);
        EXPECT_EQ(0xEE, r.buf[48]) << "a reset fills no entry";
        r.set_reset(0);
        u64 covered = 0;
        for (const Runs &want : c.calls) {
            std::fill(r.buf.begin() + 48, r.buf.end(), 0xEE);
            ASSERT_EQ(0, zmt_blk_query_ranges(dev, r.buf.data()));
            EXPECT_EQ(want, r.entries());
            for (u32 i = 0; i < r.head().filled; i++)
                for (u32 b = 17; b < 24; b++)
                    EXPECT_EQ(0xEE, r.buf[48 + 24 * i + b]) << "entry " << i << " byte " << b;
            covered = r.head().cursor - c.start;
            EXPECT_EQ(c.count - covered, r.head().remaining);
        }
        EXPECT_EQ(c.count, covered) << "the calls cover the range";
    }
}

TEST_F(BlkNode, RangeQueryRefusesABadHeader) {
    attach();
    const u64 cap = dev->data_log.info.capacity;
    struct Case {
        const char *name;
        u32 capacity, flags, reset;
        u64 start, count;
        int want;
    } cases[] = {
        {"merge alone, reset", 4, 0x4, 1, 0, 8, -EINVAL},
        {"merge alone", 4, 0x4, 0, 0, 8, -EINVAL},
        {"no entry, reset", 0, 0x3, 1, 0, 8, -EINVAL},
        {"no entry", 0, 0x3, 0, 0, 8, -EINVAL},
        {"101 entries, reset", 101, 0x3, 1, 0, 8, -EINVAL},
        {"101 entries", 101, 0x3, 0, 0, 8, -EINVAL},
        {"past the device", 4, 0x3, 0, cap - 4, 8, -EINVAL},
        {"beyond the device", 4, 0x3, 0, cap, 1, -EINVAL},
        {"100 entries", 100, 0x3, 0, 0, 8, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RangeRecord r(c.capacity, c.flags, c.start, c.count, 100);
        r.set_reset(c.reset);
        // A call that is not a reset continues at the record's cursor.
        zamtrel_blk_range_query h = r.head();
        h.cursor = c.start;
        h.remaining = c.count;
        std::memcpy(r.buf.data(), &h, 48);
        EXPECT_EQ(c.want, zmt_blk_query_ranges(dev, r.buf.data()));
    }
    RangeRecord r(4, 0x3, 0, 8);
    EXPECT_EQ(-ENODEV, zmt_blk_query_ranges(nullptr, r.buf.data()));
}

// Every opener keeps the device from a detach that is not forced; the
// caching module opens and releases through its entry.
TEST_F(BlkNode, OpenersHoldTheDeviceUntilReleased) {
    attach();
    ASSERT_EQ(0, zmt_open(dev));
    ASSERT_EQ(0, zmt_velnix_open_release(dev, 1));
    EXPECT_EQ(-EBUSY, zmt_detach_device(ch, 0));
    EXPECT_EQ(0, zmt_release(dev));
    EXPECT_EQ(-EBUSY, zmt_detach_device(ch, 0));
    EXPECT_EQ(0, zmt_velnix_open_release(dev, 0));
    detach();
}

// ---- the caching module ---------------------------------------------------------------

struct ModuleCalls {
    std::vector<std::tuple<kzmt_bio *, u64, u64>> unmapped;
    std::vector<kzmt_bio *> done;
    int answer = 0;
};
ModuleCalls g_module;

int module_read_unmapped(kzmt_bio *bio, u64 first, u64 count) {
    g_module.unmapped.emplace_back(bio, first, count);
    return g_module.answer;
}
void module_read_done(kzmt_bio *bio) { g_module.done.push_back(bio); }

// This driver attaches no cache-formatted log (its headers mark the
// format as not supported), so the device is taken as a cache while the
// test runs and given back as it was before it detaches.
class CacheModule : public BlkNode {
protected:
    void SetUp() override {
        BlkNode::SetUp();
        g_module = {};
        attach();
        dev->cache_format = 1;
        dev->data_log.info.cache_format = 1;
    }
    void TearDown() override {
        kzmt_velnix_unregister_handlers();
        if (dev) {
            dev->cache_format = 0;
            dev->data_log.info.cache_format = 0;
        }
        BlkNode::TearDown();
    }
    // A module read of [lba, lba + n): its result.
    s32 module_read(u64 lba, u32 n, std::vector<u8> &out, kzmt_bio **seen = nullptr) {
        out.assign((size_t)n * 512, 0xEE);
        kzmt_bio *bio = kzmt_bio_alloc(dev);
        EXPECT_NE(nullptr, bio);
        if (!bio)
            return -ENOMEM;
        bio->cmd = KZMT_BIO_READ;
        bio->flags = KZMT_BIO_WAIT | KZMT_BIO_CACHE_MODULE;
        bio->offset = lba * 512;
        bio->size = (u64)n * 512;
        EXPECT_EQ(0, kzmt_sgl_map_bytes(bio->sgl, out.data(), (u32)bio->size));
        if (seen)
            *seen = bio;
        kzmt_bio_submit(bio);
        const s32 rc = zmt_bio_wait(bio);
        kzmt_bio_free(bio);
        return rc;
    }
};

TEST_F(CacheModule, BindingTellsTheVersionAndFillsTheDriversEntries) {
    u8 v[16];
    std::memset(v, 0xFF, sizeof v);
    EXPECT_EQ(0, zmt_velnix_ioctl(dev, ZAMTREL_IOCTL_VELNIX_GET_VERSION, v));
    u32 version;
    std::memcpy(&version, v, 4);
    EXPECT_EQ(10u, version);
    for (u32 i = 4; i < 16; i++)
        EXPECT_EQ(0, v[i]) << i;

    zmt_velnix_handlers t;
    std::memset(&t, 0xFF, sizeof t);
    std::memset(&t.callbacks, 0, sizeof t.callbacks);
    t.callbacks.read_unmapped = module_read_unmapped;
    t.callbacks.read_done = module_read_done;
    EXPECT_EQ(0, zmt_velnix_ioctl(dev, ZAMTREL_IOCTL_VELNIX_REGISTER, &t));
    EXPECT_EQ(0, std::memcmp(&t.callbacks, &zmt_velnix_cb, sizeof t.callbacks));
    EXPECT_EQ(&zmt_velnix_get_usage, t.get_usage);
    EXPECT_EQ(&zmt_velnix_open_release, t.open_release);
    EXPECT_EQ(&kzmt_bio_submit, t.bio_submit);
    EXPECT_EQ(&kzmt_bio_alloc, t.bio_alloc);
    EXPECT_EQ(&kzmt_bio_try_alloc, t.bio_try_alloc);
    EXPECT_EQ(&kzmt_bio_free, t.bio_free);
    // The services this driver does not carry answer as on a device
    // without them; no entry is left empty.
    ASSERT_NE(nullptr, t.set_clean_target);
    EXPECT_EQ(-EINVAL, t.set_clean_target(dev, nullptr));
    ASSERT_NE(nullptr, t.update_target);
    EXPECT_EQ(-EINVAL, t.update_target(dev, nullptr));
    ASSERT_NE(nullptr, t.job_done);
    t.job_done(nullptr);
    ASSERT_NE(nullptr, t.clean_ranges);
    t.clean_ranges(dev, nullptr);
    ASSERT_NE(nullptr, t.dirty_count);
    EXPECT_EQ(0u, t.dirty_count(dev));
    const int pps[11] = {0, -ENXIO, -ENXIO, -ENXIO, -ENXIO, -ENOENT, -ENOENT, -ENXIO, -ENOENT, -ENOENT, -ENXIO};
    for (u32 i = 0; i < 11; i++) {
        ASSERT_NE(nullptr, t.pps[i]) << "store entry " << i;
        EXPECT_EQ(pps[i], reinterpret_cast<int (*)(void)>(t.pps[i])()) << "store entry " << i;
    }
    const int vsu[7] = {-ENXIO, 0, -ENXIO, -1, -ENXIO, -ENXIO, -ENXIO};
    for (u32 i = 0; i < 7; i++) {
        ASSERT_NE(nullptr, t.vsu[i]) << "volume-unit entry " << i;
        EXPECT_EQ(vsu[i], reinterpret_cast<int (*)(void)>(t.vsu[i])()) << "volume-unit entry " << i;
    }
    EXPECT_EQ(-ENOTTY, zmt_velnix_ioctl(dev, ZAMTREL_IOCTL_BLK_GET_SIZE, &t));

    u8 unreg[8] = {};
    EXPECT_EQ(0, zmt_velnix_ioctl(dev, ZAMTREL_IOCTL_VELNIX_UNREGISTER, unreg));
    zmt_velnix_callbacks empty = {};
    EXPECT_EQ(0, std::memcmp(&empty, &zmt_velnix_cb, sizeof empty));
}

TEST_F(CacheModule, UsageCarriesTheLogsFigures) {
    std::vector<u8> u(ZMT_VELNIX_USAGE_BYTES, 0xEE);
    auto at32 = [&](u32 off) { u32 v; std::memcpy(&v, &u[off], 4); return v; };
    auto at64 = [&](u32 off) { u64 v; std::memcpy(&v, &u[off], 8); return v; };
    ASSERT_EQ(0, zmt_velnix_get_usage(dev, u.data()));
    const u64 before = at64(8);
    ASSERT_EQ(0, write(0, 64, 1));
    ASSERT_EQ(0, zmt_velnix_get_usage(dev, u.data()));
    zmt_log *log = &dev->data_log;
    EXPECT_EQ(before + 64, at64(8)) << "valid packets";
    EXPECT_EQ((u64)log->leb_count * log->packets_per_leb, at64(24));
    EXPECT_EQ((u32)log->leb_count, at32(32));
    EXPECT_EQ(512u, at32(36));
    EXPECT_EQ(log->free_count * 100 / log->leb_count, at32(808));
    EXPECT_EQ(log->free_count, at32(828));
    EXPECT_EQ(log->lebs[log->append_leb].sequence, at64(832));
    EXPECT_EQ(0u, at64(840));
    EXPECT_EQ(0xEE, u[0]) << "only the listed fields are written";
}

// A module read gets what is mapped from the media; the unmapped rest is
// the module's own, through its callback, and the read ends with what that
// callback answers. Without a callback the read fails; other reads, and
// every read of a device that is not a cache, still read zeros there.
TEST_F(CacheModule, ModuleReadsHandTheUnmappedRangesToTheModule) {
    ASSERT_EQ(0, write(500, 4, 3));
    const std::vector<u8> mapped = pattern(500, 4, 3);
    std::vector<u8> got;

    EXPECT_EQ(-ENXIO, module_read(500, 8, got)) << "no callback";
    EXPECT_EQ(std::vector<u8>(8 * 512, 0), [&] {
        std::vector<u8> b(8 * 512, 0xEE);
        EXPECT_EQ(0, zmt_device_read_sync(dev, 504, 8, b.data()));
        return b;
    }()) << "a read of the host's zero-fills";

    zmt_velnix_handlers t = {};
    t.callbacks.read_unmapped = module_read_unmapped;
    t.callbacks.read_done = module_read_done;
    ASSERT_EQ(0, kzmt_velnix_register_handlers(&t));
    kzmt_bio *bio = nullptr;
    EXPECT_EQ(0, module_read(500, 8, got, &bio));
    EXPECT_EQ(0, std::memcmp(mapped.data(), got.data(), mapped.size()));
    using U = std::tuple<kzmt_bio *, u64, u64>;
    EXPECT_EQ((std::vector<U>{U{bio, 504, 4}}), g_module.unmapped);
    EXPECT_EQ((std::vector<kzmt_bio *>{bio}), g_module.done);

    // Wholly the module's: nothing goes to the card.
    g_module = {};
    EXPECT_EQ(0, module_read(600, 8, got, &bio));
    EXPECT_EQ((std::vector<U>{U{bio, 600, 8}}), g_module.unmapped);
    EXPECT_EQ((std::vector<kzmt_bio *>{bio}), g_module.done);

    g_module = {};
    g_module.answer = -EIO;
    EXPECT_EQ(-EIO, module_read(500, 8, got));
    EXPECT_TRUE(g_module.done.empty());
}

TEST_F(BlkNode, ModuleReadsOfADeviceThatIsNotACacheReadZeros) {
    attach();
    zmt_velnix_handlers t = {};
    t.callbacks.read_unmapped = module_read_unmapped;
    ASSERT_EQ(0, kzmt_velnix_register_handlers(&t));
    g_module = {};
    std::vector<u8> got(8 * 512, 0xEE);
    EXPECT_EQ(0, bio_io(KZMT_BIO_READ, 700 * 512, got.size(), got.data(), KZMT_BIO_CACHE_MODULE));
    kzmt_velnix_unregister_handlers();
    EXPECT_EQ(std::vector<u8>(8 * 512, 0), got);
    EXPECT_TRUE(g_module.unmapped.empty());
}

}  // namespace
}  // namespace zmt_test
