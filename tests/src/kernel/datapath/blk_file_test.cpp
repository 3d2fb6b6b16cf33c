// Block files over windows of an attached device on the card model: open
// refusals and the limit, buffered writes and the reads, seeks and flushes
// that write them, the window's end, and the size a reopened window finds.
#include "device_fixture.h"

#include <string>
#include <vector>

#include "datapath/zmt_blk_file.h"

namespace zmt_test {
namespace {

class BlkFile : public DeviceCard {
protected:
    std::vector<u8> read(u64 lba, u32 n) {
        std::vector<u8> b((size_t)n * 512, 0xEE);
        EXPECT_EQ(0, zmt_device_read_sync(dev, lba, n, b.data()));
        return b;
    }
    zmt_blk_file *open_file(u64 start, u64 count) {
        zmt_blk_file *f = nullptr;
        u32 bs = 0;
        EXPECT_EQ(0, zmt_blk_file_open(dev, &f, &bs, start, count)) << host_log();
        EXPECT_EQ(512u, bs);
        return f;
    }
    u64 tell(zmt_blk_file *f) {
        u64 t = ~0ull;
        EXPECT_EQ(0, zmt_blk_file_tell(f, &t));
        return t;
    }
    u64 size(zmt_blk_file *f) {
        u64 s = ~0ull;
        EXPECT_EQ(0, zmt_blk_file_size(f, &s));
        return s;
    }
};

TEST_F(BlkFile, WindowsMayNotOverlapAndAtMost32AreOpen) {
    attach();
    zmt_blk_file *a = open_file(150, 100);   // [150, 249]
    struct Case {
        const char *name;
        u64 start, count;
        int want;
        const char *line;
    } cases[] = {
        {"ends inside", 100, 100, -EINVAL, "LBA Ranges overlap for request zmt_blk_file"},
        {"starts inside", 249, 10, -EINVAL, "LBA Ranges overlap for request zmt_blk_file"},
        {"inside", 160, 10, -EINVAL, "LBA Ranges overlap for request zmt_blk_file"},
        {"around", 0, 1000, -EINVAL, "LBA Ranges overlap for request zmt_blk_file"},
        {"no sectors", 300, 0, -EINVAL, nullptr},
        {"past the device", dev->data_log.info.capacity - 5, 10, -EINVAL, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vmk::log_clear();
        zmt_blk_file *f = nullptr;
        u32 bs = 0;
        EXPECT_EQ(c.want, zmt_blk_file_open(dev, &f, &bs, c.start, c.count));
        EXPECT_EQ(nullptr, f);
        if (c.line) {
            EXPECT_TRUE(log_has(c.line)) << host_log();
        }
    }
    std::vector<zmt_blk_file *> more;
    for (u64 i = 0; i < 31; i++)
        more.push_back(open_file(300 + 100 * i, 100));
    zmt_blk_file *f = nullptr;
    u32 bs = 0;
    vmk::log_clear();
    EXPECT_EQ(-EMFILE, zmt_blk_file_open(dev, &f, &bs, 10000, 10));
    EXPECT_TRUE(log_has("Too many open zmt_blk_files")) << host_log();
    EXPECT_EQ(0, zmt_blk_file_close(a));
    EXPECT_EQ(0, zmt_blk_file_open(dev, &f, &bs, 100, 100)) << "room again, and [150, 249] is gone";
    // A forced detach frees the files still open.
    detach(ZMT_DETACH_FORCE);
}

// An open file holds the device: a detach is refused and the file goes on
// serving; once it is closed the detach goes ahead.
TEST_F(BlkFile, DetachIsRefusedWhileAFileIsOpen) {
    attach();
    zmt_blk_file *f = open_file(1000, 100);
    std::vector<u8> w((size_t)8 * 512, 0x3C), r(w.size());
    u64 n = 0;
    ASSERT_EQ(0, zmt_blk_file_write(f, w.data(), w.size(), &n, 1));
    EXPECT_EQ(-EBUSY, zmt_detach_device(ch, 0));
    ASSERT_EQ(0, zmt_blk_file_seek(f, 0));
    ASSERT_EQ(0, zmt_blk_file_read(f, r.data(), r.size(), &n));
    EXPECT_EQ(w.size(), n);
    EXPECT_TRUE(r == w);
    EXPECT_EQ(0, zmt_blk_file_close(f));
    detach();
}

// 20 KiB of 512-byte sectors: one 16 KiB block goes to the device, 4 KiB
// stay buffered until a read, a seek or a flush writes them.
TEST_F(BlkFile, WritesGoOutInWholeBuffersAndReadsFlushTheRest) {
    attach();
    zmt_blk_file *f = open_file(1000, 200);
    const std::vector<u8> data = pattern(1000, 40, 5);
    u64 taken = 0;
    ASSERT_EQ(0, zmt_blk_file_write(f, data.data(), data.size(), &taken, 0));
    EXPECT_EQ(20480u, taken);
    EXPECT_EQ(20480u, tell(f));
    EXPECT_EQ(20480u, size(f));
    EXPECT_EQ(pattern(1000, 32, 5), read(1000, 32));
    EXPECT_EQ(std::vector<u8>(8 * 512, 0), read(1032, 8)) << "still buffered";

    std::vector<u8> got(20480, 0xEE);
    u64 n = 1;
    ASSERT_EQ(0, zmt_blk_file_read(f, got.data(), got.size(), &n));
    EXPECT_EQ(0u, n) << "the cursor is at the end";
    EXPECT_EQ(pattern(1032, 8, 5), read(1032, 8)) << "the read flushed";
    ASSERT_EQ(0, zmt_blk_file_seek(f, 1 << 20));
    EXPECT_EQ(20480u, tell(f)) << "a seek stops at the size";
    ASSERT_EQ(0, zmt_blk_file_seek(f, 0));
    ASSERT_EQ(0, zmt_blk_file_read(f, got.data(), got.size(), &n));
    EXPECT_EQ(20480u, n);
    EXPECT_EQ(data, got);

    struct Bad {
        const char *name;
        int rc;
        const char *line;
    } bad[] = {
        {"write", zmt_blk_file_write(f, data.data(), 100, &taken, 0), "zmt_blk_file writes must be multiples of the block_size"},
        {"read", zmt_blk_file_read(f, got.data(), 100, &n), "zmt_blk_file reads must be multiples of the block_size"},
        {"seek", zmt_blk_file_seek(f, 100), "zmt_blk_file must seek to multiples of the block_size"},
    };
    for (const Bad &b : bad) {
        EXPECT_EQ(-EINVAL, b.rc) << b.name;
        EXPECT_TRUE(log_has(b.line)) << b.name << host_log();
    }
    EXPECT_EQ(20480u, tell(f)) << "refused calls move nothing";
    EXPECT_EQ(0, zmt_blk_file_close(f));
}

// The window ends the file: a write is cut where the window ends, counting
// what is already buffered, and no sector past the window is written.
TEST_F(BlkFile, AWriteIsCutAtTheWindowsEnd) {
    attach();
    zmt_blk_file *f = open_file(3000, 16);
    const std::vector<u8> head = pattern(3000, 8, 7), more = pattern(3008, 12, 7);
    u64 taken = 0;
    ASSERT_EQ(0, zmt_blk_file_write(f, head.data(), head.size(), &taken, 0));
    ASSERT_EQ(0, zmt_blk_file_write(f, more.data(), more.size(), &taken, 1));
    EXPECT_EQ(8u * 512, taken);
    EXPECT_EQ(16u * 512, size(f));
    EXPECT_EQ(0, zmt_blk_file_close(f));
    EXPECT_EQ(pattern(3000, 16, 7), read(3000, 16));
    EXPECT_EQ(std::vector<u8>(4 * 512, 0), read(3016, 4)) << "past the window";
}

// A window reopened takes as its size every mapped sector from its start
// on, however the writes lie on the media, up to the first unmapped one.
TEST_F(BlkFile, AReopenedWindowKeepsItsSize) {
    attach();
    zmt_blk_file *f = open_file(4000, 100);
    const std::vector<u8> data = pattern(4000, 40, 9);
    u64 taken = 0;
    ASSERT_EQ(0, zmt_blk_file_write(f, data.data(), data.size(), &taken, 0));
    ASSERT_EQ(0, write(9000, 8, 1));   // the buffered rest lands elsewhere
    EXPECT_EQ(0, zmt_blk_file_close(f));
    ASSERT_EQ(0, write(4050, 8, 1));   // past a hole: not the file's
    f = open_file(4000, 100);
    EXPECT_EQ(40u * 512, size(f));
    std::vector<u8> got(40 * 512, 0xEE);
    u64 n = 0;
    ASSERT_EQ(0, zmt_blk_file_read(f, got.data(), got.size(), &n));
    EXPECT_EQ(40u * 512, n);
    EXPECT_EQ(data, got);
    EXPECT_EQ(0, zmt_blk_file_close(f));
}

}  // namespace
}  // namespace zmt_test
