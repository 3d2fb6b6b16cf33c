// The format operation against a test control device: the plan and its
// derived figures, the plan check, the reserve arithmetic, and the run's
// request and its outcomes.
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "fake_driver.h"
#include "handles/ops/vxm_format_handle.h"
#include "qel/qel.h"

namespace {

using zmt_test::ctl_server;
using zmt_test::fake_driver;
using zmt_test::sysroot;

class Format : public ::testing::Test {
protected:
    void SetUp() override
    {
        drv.extra[ZAMTREL_IOCTL_QUERY_DEVICE_STATE] = [this](void* a) {
            auto* s = static_cast<zamtrel_ioctl_device_state*>(a);
            s->client_state = client_state;
            s->progress = -1;
            if (format_polls > 0) {
                --format_polls;
                s->client_kind = 2;
                s->progress = 50;
            } else {
                s->format_result = format_result;
            }
            return 0;
        };
        drv.extra[ZAMTREL_IOCTL_FORMAT_DEFAULTS] = [this](void* a) {
            auto* d = static_cast<zamtrel_ioctl_format_defaults*>(a);
            if (d->sector_size == 0)
                d->sector_size = 512;
            d->factory_bytes = default_bytes;
            d->overformat_limit = overformat_bytes;
            return 0;
        };
        drv.extra[ZAMTREL_IOCTL_QUERY_GEOMETRY] = [this](void* a) {
            auto* g = static_cast<zamtrel_ioctl_geometry*>(a);
            g->geometry = zmt_channel_geometry{};
            g->geometry.leb_count = 1000;
            g->geometry.eb_bytes = 4194304;
            g->geometry.packet_overhead_bytes = 16;
            g->geometry.default_sector_size = 512;
            g->geometry.ecc_chunk_data_bytes = 4096;
            g->geometry.raw_eb_bytes = 4194304;
            return 0;
        };
        drv.extra[ZAMTREL_IOCTL_QUERY_RESERVE] = [this](void* a) {
            static_cast<zamtrel_ioctl_reserve*>(a)->available = available;
            return 0;
        };
        drv.extra[ZAMTREL_IOCTL_QUERY_FORMAT_INFO] = [](void* a) {
            auto* f = static_cast<zamtrel_ioctl_format_info*>(a);
            f->sector_size = 512;
            return 0;
        };
        drv.extra[ZAMTREL_IOCTL_FORMAT] = [this](void* a) {
            std::memcpy(&request, a, sizeof request);
            ++formats;
            format_polls = polls_per_format;
            return 0;
        };
        dev = std::make_unique<ctl_server>(root.device(0), drv.handler());
        ASSERT_EQ(qel_init(0, nullptr), 0u);
        ASSERT_EQ(qel_vxm_create_by_name("/dev/zmc0", &device, nullptr), 0u);
        ASSERT_EQ(qel_vxm_format_create(device, &op, nullptr), 0u);
    }
    void TearDown() override
    {
        qel_destroy(&op, nullptr);
        qel_destroy(&device, nullptr);
        qel_fini();
    }

    sysroot root;
    fake_driver drv;
    std::unique_ptr<ctl_server> dev;
    qel_handle device = nullptr, op = nullptr;
    uint32_t client_state = 1;  // detached
    uint64_t default_bytes = 2000000000ull, overformat_bytes = 3000000000ull;
    uint64_t available = 7000000;
    int format_polls = 0, polls_per_format = 0, formats = 0;
    int32_t format_result = 0;
    zamtrel_ioctl_format request{};
};

TEST_F(Format, PlanAndItsDerivedFigures)
{
    EXPECT_EQ(qel_vxm_format_size_pct(op, nullptr), 100);
    EXPECT_EQ(qel_vxm_format_size_bytes(op, nullptr), default_bytes);
    EXPECT_EQ(qel_vxm_format_sector_size_bytes(op, nullptr), 512u);
    error_record err{};
    EXPECT_EQ(qel_vxm_format_set_size_bytes(op, 999000000, &err), 40u);
    EXPECT_STREQ(err.message, "Minimum format size is 1 GByte.  Try again, specifying a larger format size.");
    EXPECT_EQ(qel_vxm_format_size_bytes(op, nullptr), default_bytes);
    EXPECT_EQ(qel_vxm_format_set_size_bytes(op, 1000000000, &err), 0u);
    EXPECT_EQ(qel_vxm_format_size_pct(op, nullptr), 50);
    EXPECT_EQ(qel_vxm_format_set_size_pct(op, 50, &err), 0u);
    EXPECT_EQ(qel_vxm_format_size_bytes(op, nullptr), default_bytes / 2);
    EXPECT_EQ(qel_vxm_format_set_size_mode(op, 11, &err), 0u);
    EXPECT_EQ(qel_vxm_format_max_size_bytes(op, nullptr), overformat_bytes);
    EXPECT_EQ(qel_vxm_format_size_bytes(op, nullptr), overformat_bytes / 2);
}

TEST_F(Format, PlanCheck)
{
    error_record err{};
    EXPECT_EQ(qel_vxm_format_validate(op, &err), 0u) << err.message;
    EXPECT_GT(qel_vxm_format_resulting_reserve_space(op, nullptr), 0.0f);

    EXPECT_EQ(qel_vxm_format_set_sector_size_bytes(op, 4096, nullptr), 0u);
    EXPECT_EQ(qel_vxm_format_validate(op, &err), 45u);
    EXPECT_STREQ(err.message, "Sector size 4096 bytes is out of range.  Sector size must be between 512 and 512 "
                              "bytes.");
    EXPECT_EQ(qel_vxm_format_set_sector_size_bytes(op, 512, nullptr), 0u);

    EXPECT_EQ(qel_vxm_format_set_eb_index_type(op, 0, nullptr), 0u);
    EXPECT_EQ(qel_vxm_format_set_ptrim_available(op, 1, nullptr), 0u);
    EXPECT_EQ(qel_vxm_format_validate(op, &err), 91u);
    EXPECT_EQ(qel_vxm_format_set_ptrim_available(op, 0, nullptr), 0u);
    EXPECT_EQ(qel_vxm_format_set_eb_index_type(op, 1, nullptr), 0u);

    // No packets left above the reduced-write threshold: no reserve.
    available = 0;
    EXPECT_EQ(qel_vxm_format_set_size_pct(op, 100, nullptr), 0u);
    EXPECT_EQ(qel_vxm_format_set_target(op, 0, nullptr), 0u);
    EXPECT_EQ(qel_vxm_format_validate(op, &err), 46u);
    available = 7000000;
    EXPECT_EQ(qel_vxm_format_set_target(op, 0, nullptr), 0u);
    EXPECT_EQ(qel_vxm_format_validate(op, &err), 0u);

    for (const auto& [state, code] : {std::pair<uint32_t, uint32_t>{6, 24}, {10, 8}}) {
        client_state = state;
        EXPECT_EQ(qel_vxm_format_set_force(op, 0, nullptr), 0u);
        EXPECT_EQ(qel_vxm_format_validate(op, &err), code) << state;
    }
}

TEST_F(Format, RunSendsThePlanAndFollowsTheDriver)
{
    EXPECT_EQ(qel_vxm_format_set_size_bytes(op, 2000000000, nullptr), 0u);
    polls_per_format = 2;
    EXPECT_EQ(qel_op_start(op, nullptr), 0u);
    error_record err{};
    EXPECT_EQ(qel_op_wait_for_result(op, &err), 0u) << err.message;
    EXPECT_EQ(formats, 1);
    EXPECT_EQ(request.sector_size, 512u);
    EXPECT_EQ(request.sector_count, 2000000000u / 512);
    EXPECT_EQ(request.fast_rescan, 1);
    EXPECT_EQ(request.size_mode, 1);
    EXPECT_EQ(request.target, 1u);

    for (const auto& [driver, code] : {std::pair<int32_t, uint32_t>{-EBUSY, 24}, {-EAGAIN, 31}, {-EIO, 35}}) {
        qel_handle again = nullptr;
        ASSERT_EQ(qel_vxm_format_create(device, &again, nullptr), 0u);
        format_result = driver;
        EXPECT_EQ(qel_op_start(again, nullptr), 0u);
        EXPECT_EQ(qel_op_wait_for_result(again, &err), code) << driver;
        qel_destroy(&again, nullptr);
    }
}

TEST_F(Format, ARefusedPlanNeverStartsAFormat)
{
    client_state = 6;  // attached
    error_record err{};
    EXPECT_EQ(qel_op_start(op, &err), 0u);
    EXPECT_FALSE(qel_op_is_running(op));
    EXPECT_EQ(qel_op_get_progress_percent(op), 0u);
    EXPECT_EQ(qel_op_wait_for_result(op, &err), 24u);
    EXPECT_STREQ(err.message, "The device is not detached.");
    EXPECT_EQ(formats, 0);
}

}  // namespace
