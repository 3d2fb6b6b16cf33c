// The attach and detach operations against a test control device, for the
// answers the real driver does not give on demand: the request flags sent,
// the progress of each client state, refusals of the attach, and a block
// node that stays busy.
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "fake_driver.h"
#include "handles/ops/vxm_attach_handle.h"
#include "handles/ops/vxm_detach_handle.h"
#include "qel/qel.h"

namespace {

using zmt_test::ctl_server;
using zmt_test::fake_driver;
using zmt_test::sysroot;

class Operations : public ::testing::Test {
protected:
    void SetUp() override
    {
        drv.extra[ZAMTREL_IOCTL_QUERY_DEVICE_STATE] = [this](void* a) {
            auto* s = static_cast<zamtrel_ioctl_device_state*>(a);
            s->client_state = client_state;
            s->progress = -1;
            return 0;
        };
        drv.extra[ZAMTREL_IOCTL_ATTACH] = [this](void* a) {
            std::memcpy(&last_flags, a, 4);
            ++attaches;
            if (attach_result == 0)
                client_state = 6;
            return attach_result;
        };
        drv.extra[ZAMTREL_IOCTL_QUERY_ATTACH_STATE] = [this](void* a) {
            ++attach_state_queries;
            uint32_t ready = node_busy ? 0 : 1;
            std::memcpy(a, &ready, 4);
            return 0;
        };
        drv.extra[ZAMTREL_IOCTL_DETACH] = [this](void*) {
            ++detaches;
            if (detach_busy > 0) {
                --detach_busy;
                return -EBUSY;
            }
            client_state = 1;
            return 0;
        };
        dev = std::make_unique<ctl_server>(root.device(0), drv.handler());
        ASSERT_EQ(qel_init(0, nullptr), 0u);
        ASSERT_EQ(qel_vxm_create_by_name("/dev/zmc0", &device, nullptr), 0u);
    }
    void TearDown() override
    {
        qel_destroy(&device, nullptr);
        qel_fini();
    }

    qel_result run_attach(uint64_t scan_mode, error_record* err)
    {
        qel_handle op = nullptr;
        EXPECT_EQ(qel_vxm_attach_create(device, &op, nullptr), 0u);
        EXPECT_EQ(qel_vxm_attach_set_scan_mode(op, scan_mode, nullptr), 0u);
        EXPECT_EQ(qel_op_start(op, nullptr), 0u);
        qel_result r = qel_op_wait_for_result(op, err);
        qel_destroy(&op, nullptr);
        return r;
    }
    qel_result run_detach(error_record* err)
    {
        qel_handle op = nullptr;
        EXPECT_EQ(qel_vxm_detach_create(device, &op, nullptr), 0u);
        EXPECT_EQ(qel_op_start(op, nullptr), 0u);
        qel_result r = qel_op_wait_for_result(op, err);
        qel_destroy(&op, nullptr);
        return r;
    }

    sysroot root;
    fake_driver drv;
    std::unique_ptr<ctl_server> dev;
    qel_handle device = nullptr;
    uint32_t client_state = 1;  // detached
    int32_t attach_result = 0;
    uint32_t last_flags = 0;
    int attaches = 0, detaches = 0, attach_state_queries = 0, detach_busy = 0;
    bool node_busy = false;
};

TEST_F(Operations, AttachSendsTheFlagsOfItsSettings)
{
    const struct {
        uint64_t scan_mode;
        uint32_t flags;
    } rows[] = {{0, 1}, {1, 1 | 8}, {2, 1 | 4}, {3, 1}, {5, 1}};
    for (const auto& r : rows) {
        client_state = 1;
        error_record err{};
        EXPECT_EQ(run_attach(r.scan_mode, &err), 0u) << err.message;
        EXPECT_EQ(last_flags, r.flags) << "scan mode " << r.scan_mode;
    }
    // The restricted settings through the class itself.
    qel::vxm_attach_handle h(nullptr);
    h.set_bool_attr(122, 0, nullptr);
    h.set_bool_attr(123, 1, nullptr);
    h.set_bool_attr(121, 0, nullptr);
    EXPECT_EQ(h.request_flags(), 32u | 64u);
    EXPECT_EQ(h.set_bool_attr(124, 1, nullptr), 5u);
}

TEST_F(Operations, AttachRefusalsAndAnAttachedDevice)
{
    const struct {
        uint32_t state;
        int32_t driver;
        uint32_t code;
        int attaches;
    } rows[] = {
        {6, 0, 26, 0},        // already attached: nothing sent
        {10, 0, 8, 0},        // failed
        {1, -ENOENT, 47, 1},  // data format too old
        {1, -EAGAIN, 48, 1},  // clean-only attach needs a scan
        {1, -EBUSY, 32, 1},
    };
    for (const auto& r : rows) {
        client_state = r.state;
        attach_result = r.driver;
        attaches = 0;
        error_record err{};
        EXPECT_EQ(run_attach(0, &err), r.code) << r.state << " " << r.driver;
        EXPECT_EQ(err.code, r.code);
        EXPECT_EQ(attaches, r.attaches);
    }
    std::unique_ptr<qel::vxm_attach_handle> h(new qel::vxm_attach_handle(nullptr));
    EXPECT_EQ(h->start(nullptr), 0u);
    EXPECT_EQ(h->wait_for_result(nullptr), 1u);
}

TEST(AttachProgress, FollowsTheClientState)
{
    const struct {
        uint32_t state;
        int32_t progress;
        bool finished;
        uint8_t percent;
    } rows[] = {
        {5, 50, false, 60}, {5, 100, false, 100}, {2, 99, false, 9}, {2, -1, false, 0},
        {4, 55, false, 15}, {6, 0, false, 0},     {6, 0, true, 100},
    };
    for (const auto& r : rows)
        EXPECT_EQ(qel::vxm_attach_handle::progress_of(r.state, r.progress, r.finished), r.percent)
            << r.state << " " << r.progress;
}

TEST_F(Operations, DetachOfADetachedDeviceSendsNothing)
{
    error_record err{};
    EXPECT_EQ(run_detach(&err), 26u);
    EXPECT_EQ(attach_state_queries + detaches, 0);
}

TEST_F(Operations, DetachRetriesABusyNodeTenTimesInAll)
{
    client_state = 6;
    node_busy = true;
    error_record err{};
    EXPECT_EQ(run_detach(&err), 32u);
    EXPECT_STREQ(err.message, "The device is busy.");
    EXPECT_EQ(attach_state_queries, 11);
    EXPECT_EQ(detaches, 0);

    // Ready at once; the detach itself answers EBUSY three times.
    node_busy = false;
    attach_state_queries = 0;
    detach_busy = 3;
    EXPECT_EQ(run_detach(&err), 0u);
    EXPECT_EQ(detaches, 4);
    EXPECT_EQ(client_state, 1u);
}

TEST_F(Operations, DetachSettings)
{
    qel_handle op = nullptr;
    ASSERT_EQ(qel_vxm_detach_create(device, &op, nullptr), 0u);
    EXPECT_EQ(qel_vxm_detach_set_force(op, 1, nullptr), 0u);
    error_record err{};
    EXPECT_EQ(qel_vxm_detach_set_force(device, 1, &err), 20u);
    auto* d = qel::as_vxm_detach_handle(op);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->set_bool_attr(127, 1, &err), 19u);
    EXPECT_STREQ(err.message,
                 "The immediate detach feature is not supported by the hardware, no changes were made to the "
                 "hardware.");
    qel_destroy(&op, nullptr);

    // A detach made for no device fails when it runs.
    ASSERT_EQ(qel_vxm_detach_create(nullptr, &op, nullptr), 0u);
    EXPECT_EQ(qel_op_start(op, nullptr), 0u);
    EXPECT_EQ(qel_op_wait_for_result(op, nullptr), 1u);
    qel_destroy(&op, nullptr);
}

}  // namespace
