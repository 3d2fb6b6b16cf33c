// The block node's command set on a card the driver brought up, with its
// device attached: identity and size, the write mode, trims and atomic
// writes, metadata blocks, and the words it does not serve.
#include "bringup_fixture.h"

#include <zamtrel/zmt_blk_ioctl.h>
#include <zamtrel/zmt_ioctl.h>

#include <cstring>
#include <string>
#include <vector>

#include "control/zmt_blk_ioctl.h"
#include "control/zmt_control.h"
#include "datapath/zmt_attach.h"
#include "datapath/zmt_bio.h"
#include "datapath/zmt_device.h"
#include "datapath/zmt_discard.h"
#include "store/meta/zmt_mblk.h"

namespace zmt_test {
namespace {

class BlkNodeCommands : public bringup_fixture {
protected:
    void SetUp() override
    {
        bringup_fixture::SetUp();
        c_ = &plug(small());
        ASSERT_TRUE(load({"brevon_load_midprom=0", "auto_attach=0"}));
        d_ = dev_of(*c_);
        ASSERT_NE(nullptr, d_) << host_log();
        ch_ = chan(d_);
        ASSERT_NO_FATAL_FAILURE(format(ch_)) << host_log();
        ASSERT_EQ(0, zmt_attach_device(ch_, d_->devnum, 0, &dev_)) << host_log();
    }
    void TearDown() override
    {
        if (dev_) {
            EXPECT_EQ(0, zmt_detach_device(ch_, 0));
        }
        bringup_fixture::TearDown();
    }
    int control(u32 cmd, void *arg)
    {
        zmt_ctl_caller who = {1, 1};
        return zamtrel_control_ioctl(d_, cmd, arg, &who);
    }

    slot *c_ = nullptr;
    zamtrel_nand_device *d_ = nullptr;
    zamtrel_channel *ch_ = nullptr;
    zmt_device *dev_ = nullptr;
};

TEST_F(BlkNodeCommands, IdentityAndSizeOfTheNodeAndItsCard)
{
    u32 n = 0;
    ASSERT_EQ(0, zmt_ioctl(dev_, ZAMTREL_IOCTL_GET_CHANNEL_COUNT, &n));
    EXPECT_EQ(1u, n);

    zamtrel_ioctl_identify id;
    std::memset(&id, 0x5A, sizeof id);
    id.reserved0 = 0;
    ASSERT_EQ(0, zmt_ioctl(dev_, ZAMTREL_IOCTL_IDENTIFY, &id));
    EXPECT_EQ(0u, id.reserved0);
    EXPECT_EQ(3u, id.kind);
    EXPECT_STREQ(dev_->dev_name, id.client_name);
    EXPECT_STREQ(d_->name, id.card_name);
    EXPECT_EQ(61u, id.api_major);
    EXPECT_EQ(3u, id.api_minor);
    for (u8 b : id.reserved74)
        EXPECT_EQ(0x5A, b) << "as sent";
    id.reserved0 = 1;
    EXPECT_EQ(-EINVAL, zmt_ioctl(dev_, ZAMTREL_IOCTL_IDENTIFY, &id)) << "no second channel";

    zamtrel_blk_size s;
    std::memset(&s, 0x5A, sizeof s);
    ASSERT_EQ(0, zmt_ioctl(dev_, ZAMTREL_IOCTL_BLK_GET_SIZE, &s));
    EXPECT_EQ(dev_->data_log.info.capacity, s.sectors);
    EXPECT_EQ(512u, s.sector_size);
    EXPECT_EQ(0u, s.reserved);

    // The card's PCI identity and the build string, as the control device
    // answers them; the build's record keeps what follows its zero.
    zamtrel_ioctl_pci_id node_id, ctl_id;
    std::memset(&node_id, 0x5A, sizeof node_id);
    std::memset(&ctl_id, 0x33, sizeof ctl_id);
    ASSERT_EQ(0, zmt_ioctl(dev_, ZAMTREL_IOCTL_BLK_GET_PCI_ID, &node_id));
    ASSERT_EQ(0, control(ZAMTREL_IOCTL_QUERY_PCI_ID, &ctl_id));
    EXPECT_EQ(0, std::memcmp(&node_id, &ctl_id, sizeof node_id));
    std::vector<char> build(ZMT_BLK_BUILD_BYTES, 0x5A), ctl_build(ZMT_BLK_BUILD_BYTES, 0x5A);
    ASSERT_EQ(0, zmt_ioctl(dev_, ZAMTREL_IOCTL_BLK_GET_BUILD, build.data()));
    ASSERT_EQ(0, control(ZAMTREL_IOCTL_GET_BUILD_STRING, ctl_build.data()));
    EXPECT_EQ(ctl_build, build);
    const size_t len = std::strlen(build.data());
    EXPECT_NE(0u, len);
    EXPECT_EQ(0x5A, build[len + 1]);

    zamtrel_ioctl_beacon b{1, 0};
    EXPECT_EQ(0, zmt_ioctl(dev_, ZAMTREL_IOCTL_BLK_BEACON, &b));
}

TEST_F(BlkNodeCommands, WriteModeIsSetAndReportedWithItsReason)
{
    struct Case {
        u32 mode, reason;
        int rc;
        u32 now, now_reason;
        const char *line;   // logged once, null: nothing
    } cases[] = {
        {1, 8, 0, 1, 8, "WARNING: Entering reduced-write mode."},
        {1, 9, 0, 1, 9, nullptr},
        {2, 1, 0, 2, 1, "WARNING: Entering read-only mode."},
        {3, 1, -EINVAL, 2, 1, nullptr},
        {0, 5, 0, 0, 0, "exiting read-only mode."},
        {1, 2, 0, 1, 2, "WARNING: Entering reduced-write mode."},
        {0, 0, 0, 0, 0, "exiting reduced write mode."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + "/" + std::to_string(c.reason));
        vmk::log_clear();
        zamtrel_blk_write_mode m;
        std::memset(&m, 0x5A, sizeof m);
        m.mode = c.mode;
        m.reason = c.reason;
        EXPECT_EQ(c.rc, zmt_ioctl(dev_, ZAMTREL_IOCTL_BLK_SET_WRITE_MODE, &m));
        std::memset(&m, 0x5A, sizeof m);
        ASSERT_EQ(0, zmt_ioctl(dev_, ZAMTREL_IOCTL_BLK_GET_WRITE_MODE, &m));
        EXPECT_EQ(c.now, m.mode);
        EXPECT_EQ(c.now_reason, m.reason);
        for (u8 z : m.reserved)
            EXPECT_EQ(0, z);
        const bool warned = logged("Entering") || logged("exiting");
        if (c.line) {
            EXPECT_EQ(1u, count_logged(c.line)) << host_log();
        } else {
            EXPECT_FALSE(warned) << host_log();
        }
    }
}

// A trim through the node unmaps; an atomic write is refused with its
// result word cleared; the reserved word is refused; words the node does
// not know, the binding's among them on a device that is not a cache, are
// not its.
TEST_F(BlkNodeCommands, TrimsAtomicWritesAndWordsItDoesNotServe)
{
    std::vector<u8> data(8 * 512, 0x77), got(8 * 512, 0xEE);
    ASSERT_EQ(0, zmt_device_write_sync(dev_, 64, 8, data.data()));
    struct {
        u64 first, count;
        u8 wait, rest[7];
    } trim = {64, 8, 1, {}};
    EXPECT_EQ(0, zmt_ioctl(dev_, ZAMTREL_IOCTL_TRIM, &trim));
    ASSERT_EQ(0, zmt_device_read_sync(dev_, 64, 8, got.data()));
    EXPECT_EQ(std::vector<u8>(8 * 512, 0), got);

    // Both nodes refuse an atomic write alike: -252, the result word
    // cleared, the rest of the record untouched.
    for (bool node : {true, false}) {
        SCOPED_TRACE(node ? "block node" : "control device");
        u8 atomic[32];
        std::memset(atomic, 0x5A, sizeof atomic);
        const u32 count = 2;
        std::memcpy(atomic, &count, 4);
        EXPECT_EQ(ZMT_ATOMIC_UNSUPPORTED, node ? zmt_ioctl(dev_, ZAMTREL_IOCTL_ATOMIC_WRITE, atomic)
                                               : control(ZAMTREL_IOCTL_ATOMIC_WRITE, atomic));
        u32 result = 1;
        std::memcpy(&result, atomic + 4, 4);
        EXPECT_EQ(0u, result);
        for (u32 i = 8; i < sizeof atomic; i++)
            EXPECT_EQ(0x5A, atomic[i]) << i;
    }

    u16 leb = 0;
    EXPECT_EQ(-EPERM, zmt_ioctl(dev_, ZAMTREL_IOCTL_RESERVED_6A, &leb));
    u8 rec[296] = {};
    for (u32 cmd : {ZAMTREL_IOCTL_QUERY_LEB_LAYOUT, ZAMTREL_IOCTL_VELNIX_GET_VERSION, ZAMTREL_IOCTL_VELNIX_REGISTER,
                    ZAMTREL_IOCTL_VELNIX_UNREGISTER})
        EXPECT_EQ(-ENOTTY, zmt_ioctl(dev_, cmd, rec)) << std::hex << cmd;
    // On a cache-formatted log the binding's words reach it.
    dev_->data_log.info.cache_format = 1;
    const int rc = zmt_ioctl(dev_, ZAMTREL_IOCTL_VELNIX_GET_VERSION, rec);
    const int other = zmt_ioctl(dev_, ZAMTREL_IOCTL_QUERY_LEB_LAYOUT, rec);
    dev_->data_log.info.cache_format = 0;
    EXPECT_EQ(0, rc);
    EXPECT_EQ(10u, rec[0]);
    EXPECT_EQ(-ENOTTY, other);
}

int first_block(zmt_log *, zmt_mblk *b, void *arg, int)
{
    *static_cast<u64 *>(arg) = zmt_mblk_key(b);
    return 1;
}

// A metadata block in the store's cache comes out whole behind its number;
// a number the store does not hold answers the store's refusal and writes
// nothing.
TEST_F(BlkNodeCommands, MetadataBlocksAreReadByNumber)
{
    std::vector<u8> data(8 * 512, 0x77);
    ASSERT_EQ(0, zmt_device_write_sync(dev_, 64, 8, data.data()));
    u64 key = ~0ull;
    zmt_mblk_for_each(&dev_->data_log, first_block, &key);
    ASSERT_NE(~0ull, key);
    std::vector<u8> rec(8 + ZMT_BLK_MD_BLOCK_BYTES, 0x5A);
    std::memcpy(rec.data(), &key, 8);
    EXPECT_LE(0, zmt_ioctl(dev_, ZAMTREL_IOCTL_BLK_READ_MD_BLOCK, rec.data()));
    zmt_mblk *b = nullptr;
    ASSERT_LE(0, zmt_mblk_get(&b, &dev_->data_log, ZMT_MD_REGION_ANY, key, ZMT_MBLK_LOOKUP));
    EXPECT_EQ(0, std::memcmp(zmt_mblk_data(b), rec.data() + 8, ZMT_BLK_MD_BLOCK_BYTES));
    zmt_mblk_put(&dev_->data_log, b);

    std::vector<u8> none(8 + ZMT_BLK_MD_BLOCK_BYTES, 0x5A);
    const u64 missing = 0x00ABCDEF12345678ull;
    std::memcpy(none.data(), &missing, 8);
    EXPECT_GT(0, zmt_ioctl(dev_, ZAMTREL_IOCTL_BLK_READ_MD_BLOCK, none.data()));
    EXPECT_EQ(std::vector<u8>(ZMT_BLK_MD_BLOCK_BYTES, 0x5A), std::vector<u8>(none.begin() + 8, none.end()));
}

}  // namespace
}  // namespace zmt_test
