// The mid-layer stand-in: a command a driver answers host-busy is sent again
// until it is taken, or ends with no connection once its device is gone;
// commands reach only added devices, and only within the host's transfer
// limit.
#include <gtest/gtest.h>

#include <vmk/scsi.h>
#include <vmk/scsi_initiator.h>

#include <atomic>
#include <cerrno>

namespace {

struct busy_driver {
    static std::atomic<int> busy_left;
    static std::atomic<int> calls;
    static vmk_scsi_device *remove_on_busy;
    static int queuecommand(vmk_scsi_cmnd *c, vmk_scsi_done_fn done) {
        calls++;
        if (busy_left.load() > 0) {
            busy_left--;
            if (remove_on_busy) {
                vmk_scsi_remove_device(remove_on_busy);
                vmk_scsi_device_put(remove_on_busy);
                remove_on_busy = nullptr;
            }
            return VMK_SCSI_MLQUEUE_HOST_BUSY;
        }
        c->result = 0;
        done(c);
        return 0;
    }
};
std::atomic<int> busy_driver::busy_left{0};
std::atomic<int> busy_driver::calls{0};
vmk_scsi_device *busy_driver::remove_on_busy = nullptr;

class MidLayer : public ::testing::Test {
protected:
    void SetUp() override {
        t_.name = "busy";
        t_.queuecommand = busy_driver::queuecommand;
        host_ = vmk_scsi_host_alloc(&t_, 16);
        ASSERT_NE(nullptr, host_);
        host_->max_id = 8;
        host_->max_lun = 1;
        ASSERT_EQ(0, vmk_scsi_add_host(host_, nullptr));
        ASSERT_EQ(0, vmk_scsi_add_device(host_, 0, 2, 0));
        busy_driver::calls = 0;
    }
    void TearDown() override {
        vmk_scsi_remove_host(host_);
        vmk_scsi_host_put(host_);
    }
    vmk_scsi_host_template t_{};
    vmk_scsi_host *host_ = nullptr;
};

TEST_F(MidLayer, HostBusyIsRetriedUntilTaken) {
    busy_driver::busy_left = 3;
    vmk::scsi::request r;
    uint8_t tur[6] = {};
    vmk::scsi::prepare(&r, tur, 6, VMK_SCSI_DIR_NONE, 0);
    ASSERT_EQ(0, vmk::scsi::execute({2, 0}, &r));
    EXPECT_EQ(4, busy_driver::calls.load());
    EXPECT_EQ(0u, r.cmd.result);
}

TEST_F(MidLayer, BusyCommandOfARemovedDeviceEndsWithNoConnect) {
    busy_driver::busy_left = 1000000;
    busy_driver::remove_on_busy = vmk_scsi_device_lookup(host_, 0, 2, 0);
    vmk::scsi::request r;
    uint8_t tur[6] = {};
    vmk::scsi::prepare(&r, tur, 6, VMK_SCSI_DIR_NONE, 0);
    ASSERT_EQ(0, vmk::scsi::execute({2, 0}, &r));
    EXPECT_EQ(static_cast<uint32_t>(VMK_DID_NO_CONNECT), r.host_byte());
    EXPECT_TRUE(vmk::scsi::devices().empty());
    busy_driver::busy_left = 0;
}

TEST_F(MidLayer, OnlyAddedDevicesTakeCommands) {
    vmk::scsi::request r;
    uint8_t tur[6] = {};
    vmk::scsi::prepare(&r, tur, 6, VMK_SCSI_DIR_NONE, 0);
    EXPECT_EQ(-ENODEV, vmk::scsi::submit({3, 0}, &r));
    EXPECT_EQ(-EINVAL, vmk_scsi_add_device(host_, 0, 2, 1));  // beyond max_lun
    EXPECT_EQ(-EEXIST, vmk_scsi_add_device(host_, 0, 2, 0));
    auto list = vmk::scsi::devices();
    ASSERT_EQ(1u, list.size());
    EXPECT_EQ(2u, list[0].key.id);
    EXPECT_EQ(0, busy_driver::calls.load());
}

// A command whose data is longer than the host's max_sectors never reaches
// the driver: submit refuses it, as the block layer refuses a request past
// its queue's limit. No limit set means none.
TEST_F(MidLayer, CommandsLongerThanTheHostsTransferLimitNeverReachTheDriver) {
    struct limit_case {
        uint16_t max_sectors;
        uint32_t length;
        int rc;
    } cases[] = {{8, 8 * 512, 0}, {8, 8 * 512 + 1, -EINVAL}, {8, 9 * 512, -EINVAL}, {0, 64 * 512, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "max_sectors " << c.max_sectors << ", " << c.length << " bytes");
        t_.max_sectors = c.max_sectors;
        busy_driver::calls = 0;
        vmk::scsi::request r;
        uint8_t read10[10] = {0x28};
        vmk::scsi::prepare(&r, read10, 10, VMK_SCSI_DIR_FROM_DEVICE, c.length);
        EXPECT_EQ(c.rc, vmk::scsi::execute({2, 0}, &r));
        EXPECT_EQ(c.rc ? 0 : 1, busy_driver::calls.load());
    }
}

}  // namespace
