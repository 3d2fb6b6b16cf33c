// The LEB retirement words on a card the driver brought up, asked from
// another process over the control device and in the driver over the block
// node: both report the append LEB, hand an LEB to the groomer, refuse an
// LEB at or beyond the LEB count, and without a log leave the retire
// request in the LEB's info entry.
#include <errno.h>

#include <shell/shell.h>
#include <zamtrel/zmt_ioctl.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "src/kernel/board/bringup_fixture.h"
#include "support/client_process.h"
#include "channel/zmt_leb_info.h"
#include "control/zmt_blk_ioctl.h"
#include "datapath/zmt_attach.h"
#include "datapath/zmt_device.h"

namespace zmt_test {
namespace {

// errno of a failed request, 0 on success.
int call(int fd, u32 cmd, void *rec)
{
    return shell_dev_ioctl(fd, cmd, rec) < 0 ? errno : 0;
}

class LebRetire : public bringup_fixture {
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
        lebs_ = ch_->geom.num_erase_blocks;
    }
    void TearDown() override
    {
        if (dev_) {
            EXPECT_EQ(0, zmt_detach_device(ch_, 0));
        }
        bringup_fixture::TearDown();
    }
    // One word over the control device from another process: its errno,
    // and the u16 as the driver left it in *v.
    int over_control(u32 cmd, u16 *v)
    {
        const std::string sysroot = root();
        u16 in = *v;
        // The child shares this memory until it exits (vfork).
        u16 out = 0;
        int err = -1;
        const int rc = run_client([&] {
            ::setenv("ZMT_SYSROOT", sysroot.c_str(), 1);
            int fd = shell_dev_open("/dev/zmc0");
            if (fd < 0)
                return 1;
            u16 rec = in;
            err = call(fd, cmd, &rec);
            out = rec;
            shell_dev_close(fd);
            return 0;
        });
        EXPECT_EQ(0, rc);
        *v = out;
        return err;
    }
    u16 append_leb() const { return dev_ ? __atomic_load_n(&dev_->data_log.append_leb, __ATOMIC_SEQ_CST) : 0xFFFF; }

    slot *c_ = nullptr;
    zamtrel_nand_device *d_ = nullptr;
    zamtrel_channel *ch_ = nullptr;
    zmt_device *dev_ = nullptr;
    u16 lebs_ = 0;
};

TEST_F(LebRetire, BothNodesAnswerTheWordsAlike)
{
    ASSERT_LT(append_leb(), lebs_);
    const u16 data_leb = dev_->data_log.oldest_leb != 0xFFFF ? dev_->data_log.oldest_leb : dev_->data_log.first_leb;
    struct {
        const char *what;
        u32 cmd;
        u16 in;
        int err;
        bool gives_append;  // the u16 comes back as the append LEB
    } cases[] = {
        {"the append LEB", ZAMTREL_IOCTL_GET_APPEND_LEB, 0x5A5A, 0, true},
        {"retire a data LEB", ZAMTREL_IOCTL_RETIRE_LEB, data_leb, 0, false},
        {"retire the LEB count", ZAMTREL_IOCTL_RETIRE_LEB, lebs_, EINVAL, false},
        {"retire LEB 0xFFFF", ZAMTREL_IOCTL_RETIRE_LEB, 0xFFFF, EINVAL, false},
        {"retire the append LEB", ZAMTREL_IOCTL_RETIRE_APPEND_LEB, 0x5A5A, 0, true},
        {"the reserved word", ZAMTREL_IOCTL_RESERVED_6A, 0x5A5A, EPERM, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        u16 v = c.in;
        EXPECT_EQ(c.err, over_control(c.cmd, &v));
        if (c.gives_append)
            EXPECT_EQ(append_leb(), v);
        else
            EXPECT_EQ(c.in, v);
        u16 w = c.in;
        EXPECT_EQ(-c.err, zmt_ioctl(dev_, c.cmd, &w));
        if (c.gives_append)
            EXPECT_EQ(append_leb(), w);
        else
            EXPECT_EQ(c.in, w);
    }
}

TEST_F(LebRetire, WithoutALogTheRequestStaysInTheLebsInfoEntry)
{
    ASSERT_EQ(0, zmt_detach_device(ch_, 0));
    dev_ = nullptr;
    const u16 leb = lebs_ - 1;
    __atomic_and_fetch(&ch_->leb_info[leb].flags, ~(u32)ZMT_LEB_INFO_DEFER_GROOM, __ATOMIC_SEQ_CST);
    struct {
        const char *what;
        u32 cmd;
        u16 in;
        int err;
        u16 out;
    } cases[] = {
        {"retire the last LEB", ZAMTREL_IOCTL_RETIRE_LEB, leb, ENOTTY, leb},
        {"retire the LEB count", ZAMTREL_IOCTL_RETIRE_LEB, lebs_, EINVAL, lebs_},
        {"no append LEB to report", ZAMTREL_IOCTL_GET_APPEND_LEB, 0x5A5A, 0, 0xFFFF},
        {"no append LEB to retire", ZAMTREL_IOCTL_RETIRE_APPEND_LEB, 0x5A5A, EINVAL, 0x5A5A},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        u16 v = c.in;
        EXPECT_EQ(c.err, over_control(c.cmd, &v));
        EXPECT_EQ(c.out, v);
    }
    EXPECT_TRUE(__atomic_load_n(&ch_->leb_info[leb].flags, __ATOMIC_SEQ_CST) & ZMT_LEB_INFO_DEFER_GROOM);
}

}  // namespace
}  // namespace zmt_test
