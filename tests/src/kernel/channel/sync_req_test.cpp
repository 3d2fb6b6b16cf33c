// Request setters, the barrier's flush-queue choice, the synchronous
// operations' checks before anything is issued, request names, and the
// scatter-list slot helpers, on a channel with real request pools.
#include <gtest/gtest.h>

#include <vector>

#include <vmk/log.h>

#include "src/kernel/channel/req_fixture.h"

namespace {

// Setter and name tests work on zero-initialized requests and channels and need no engine, because
// those calls just read or write fields. The SyncChecks tests instead build a fresh engine channel
// for each test and judge an operation by its return code, its log line, or the fields left in the
// request or slot. None of them waits for a transfer: each operation is refused early or stops
// once prepared.
TEST(RequestSetters, FlushQueue) {
    struct Case {
        u32 queue;
        bool tracked;
        u32 cls;
    };
    const Case cases[] = {{0, true, 0}, {1, true, 1}, {2, true, 2}, {7, true, 2}, {3, false, 1}};
    for (const Case &c : cases) {
        brevon_request r{};
        // Starting at 1 lets the queue 3 row expect the class it began with, while rows 0, 2 and 7
        // must see it change. Queue 7 is tracked but ends in class 2, the highest one expected
        // here.
        r.flush_class = 1;
        zmt_request_set_flush_queue(&r, c.queue);
        EXPECT_EQ(c.tracked, (r.flags & BREVON_RF_FLUSH_TRACKED) != 0) << c.queue;
        EXPECT_EQ(c.cls, r.flush_class) << c.queue;
    }
}

TEST(RequestSetters, BarrierFlushQueue) {
    struct Case {
        u8 powercut_flush;
        u32 flags;
        u32 queue;
    };
    // Flag 0x8 gives queue 2 under either power-cut setting. Flag 0x4 gives 2 only while power-cut
    // flush is off, so {1, 0x4} falls to 3, the queue that the setter above leaves untracked.
    const Case cases[] = {{0, 0x4, 2}, {1, 0x4, 3}, {1, 0xC, 2}, {0, 0x8, 2}, {0, 0, 3}, {1, 0x12, 3}};
    for (const Case &c : cases) {
        zamtrel_channel ch{};
        ch.powercut_flush = c.powercut_flush;
        EXPECT_EQ(c.queue, zmt_barrier_flush_queue(&ch, c.flags))
            << "power-cut flush " << (int)c.powercut_flush << " flags " << c.flags;
    }
}

TEST(RequestSetters, PacketsRawAddressAndLength) {
    brevon_request r{};
    const zmt_eb_layout lay = {1024, 2080, 512, 520};
    zmt_request_set_append(&r, 2);
    EXPECT_EQ((u32)BREVON_REQ_APPEND, r.type);
    EXPECT_EQ(2u, r.flush_class);
    zmt_request_set_packets(&r, &lay, 0x42, 5, 0x1234);
    EXPECT_EQ((u32)BREVON_OP_PACKETS, r.data_op);
    // Length counts data bytes, not strides: 5 * 512 = 2560, although the packets lie 520 bytes
    // apart.
    EXPECT_EQ(5u * 512, r.length);
    EXPECT_EQ(0x1234u, r.first_lba);
    EXPECT_EQ(0x42, r.packet_type);
    EXPECT_EQ(0x2040u, r.flags & 0x2040u);
    // The layout's first figure sits in the low 32 bits and its second in the high 32.
    EXPECT_EQ(1024u | (2080ull << 32), r.layout);
    EXPECT_EQ(512u, r.packet_size);
    EXPECT_EQ(520u, r.packet_stride);

    // The same request is reused on purpose, so values left by the packet setup would show in the
    // raw checks below.
    zmt_request_set_read(&r);
    EXPECT_EQ((u32)BREVON_REQ_READ, r.type);
    // The address packs three fields: offset in bits 0-31, LEB in bits 32-47 and the high part in
    // bits 48-63.
    zmt_request_set_raw_addr(&r, (0xBEEFull << 48) | (7ull << 32) | 4096, 64);
    EXPECT_EQ(4096u, r.offset);
    EXPECT_EQ(7u, r.leb);
    EXPECT_EQ(0xBEEFu, r.addr_high);
    EXPECT_EQ(64u, r.length);
    EXPECT_EQ((u32)BREVON_OP_RAW_DATA, r.data_op);
    zmt_request_set_raw_len(&r, 128);
    EXPECT_EQ(128u, r.length);
    // This was 0x1234 after the packet setup, so the later calls must have cleared it.
    EXPECT_EQ(0u, r.first_lba);
}

TEST(RequestNames, BusNameAndTypeNames) {
    EXPECT_STREQ("zmc??", zamtrel_request_get_bus_name(nullptr));
    brevon_request r{};
    EXPECT_STREQ("zmc??", zamtrel_request_get_bus_name(&r));
    zamtrel_channel ch{};
    r.channel = &ch;
    EXPECT_STREQ("zmc??", zamtrel_request_get_bus_name(&r));
    ch.bus_name = "zmc3";
    EXPECT_STREQ("zmc3", zamtrel_request_get_bus_name(&r));
    EXPECT_STREQ("masked_page read", zmt_request_type_name(9));
    EXPECT_STREQ("invalid_request_type", zmt_request_type_name(12));
    EXPECT_STREQ("uninitialized", zmt_request_type_name(~0u));
    EXPECT_STREQ("check-read", zmt_request_data_op_name(6));
    EXPECT_STREQ("invalid-op", zmt_request_data_op_name(7));
}

struct SyncChecks : ::testing::Test {
    EngineChannel ec;
    void SetUp() override {
        ASSERT_EQ(0, ec.setup());
        // Drops whatever setup logged, so a message found later comes from the test itself.
        vmk::log_clear();
    }
    u32 free_requests() const { return ec.ch->req.free_req_count; }
};

// Lengths and offsets that are not whole alignment words are refused
// before a request is taken, each with its message.
TEST_F(SyncChecks, UnalignedRawOperationsAreRefusedAndLogged) {
    std::vector<u8> buf(4096);
    u32 before = free_requests();
    EXPECT_EQ(-EINVAL, zmt_read_raw_sync(ec.get(), (5ull << 32) | 12, buf.data(), 64, 0));
    EXPECT_TRUE(vmk::log_contains("zmterr unaligned read: 5:12")) << "LEB first, then the offset";
    // Offset 16 passes the address check, which leaves the length of 60 as the reason for refusal.
    EXPECT_EQ(-EINVAL, zmt_read_raw_sync(ec.get(), (5ull << 32) | 16, buf.data(), 60, 0));
    EXPECT_TRUE(vmk::log_contains("zmterr invalid size: 60"));
    const zmt_eb_layout lay = {1024, 0, 512, 520};
    zmt_request_position pos{};
    EXPECT_EQ(-EINVAL, zmt_append_raw_sync(ec.get(), &lay, &pos, buf.data(), 100, 2));
    EXPECT_TRUE(vmk::log_contains("zmterr engch: invalid length 100 on message"));
    EXPECT_EQ(before, free_requests());
}

// A channel that has failed gives no request: the operations answer
// -ENOMEM and take nothing.
TEST_F(SyncChecks, FailedChannelAnswersNoMemory) {
    // The arguments below are aligned, so -ENOMEM cannot be mistaken for the -EINVAL of the
    // alignment checks.
    zmt_transition_state(&ec->state, ZAMTREL_CHANNEL_BAD, 0);
    std::vector<u8> buf(4096);
    const zmt_eb_layout lay = {1024, 0, 512, 520};
    u16 leb = 0;
    zmt_request_position pos{};
    EXPECT_EQ(-ENOMEM, zmt_barrier_sync_queue(ec.get(), 2));
    EXPECT_EQ(-ENOMEM, zmt_close_append_point_sync(ec.get(), &lay, 3, &leb));
    EXPECT_EQ(-ENOMEM, zmt_advance_append_point_sync(ec.get(), &lay, 3, &leb));
    EXPECT_EQ(-ENOMEM, zmt_append_raw_sync(ec.get(), &lay, &pos, buf.data(), 64, 2));
    EXPECT_EQ(-ENOMEM, zmt_read_packets_sync(ec.get(), 3ull << 32, &lay, buf.data(), 2, 0, 0));
    EXPECT_EQ(-ENOMEM, zmt_read_raw_sync(ec.get(), 3ull << 32, buf.data(), 64, 0));
    zmt_transition_state(&ec->state, ZAMTREL_CHANNEL_RUNNING, 0);
}

TEST_F(SyncChecks, PacketReadIsPreparedWithItsFields) {
    std::vector<u8> buf(2 * 512);
    const zmt_eb_layout lay = {1024, 2080, 512, 520};
    zamtrel_ioctx *ctx = nullptr;
    ASSERT_EQ(0, zmt_read_packets_prepare(ec.get(), (4ull << 32) | 1544, &lay, buf.data(), 2, 900, 0x11, &ctx));
    brevon_request *r = ctx->request;
    EXPECT_EQ((u32)BREVON_REQ_READ, r->type);
    EXPECT_EQ(4u, r->leb);
    EXPECT_EQ(1544u, r->offset);
    EXPECT_EQ(1024u, r->length);
    EXPECT_EQ((u32)BREVON_OP_PACKETS, r->data_op);
    EXPECT_EQ(900u, r->first_lba);
    EXPECT_EQ(0x11, r->packet_type);
    EXPECT_EQ(520u, r->packet_stride);
    // The list covers the 2 * 512 data bytes, not the 2 * 520 that the strides span.
    EXPECT_EQ(1024u, kzmt_sgl_size(r->sgl));
    // The request is never submitted here, so the test must drop the reference itself.
    brevon_request_put(r);
}

// A list allocated for an empty slot covers every 4 KiB page the buffer
// touches and stays in the slot; release resets it or destroys it.
TEST_F(SyncChecks, ScatterSlotIsFilledResetAndReleased) {
    // Three pages suffice at any alignment: p lies at most 6144 bytes in, and 4096 more end at
    // 10240 of 12288.
    std::vector<u8> buf(3 * 4096);
    kzmt_sgl *slot = nullptr;
    // 4096 bytes from the middle of a page touch two pages.
    u8 *p = buf.data() + 4096 - ((uintptr_t)buf.data() & 4095) + 2048;
    ASSERT_EQ(0, zmt_sgl_map_buffer(ec.get(), &slot, p, 4096));
    ASSERT_NE(nullptr, slot);
    EXPECT_EQ(4096u, kzmt_sgl_size(slot));
    zmt_sgl_release(&slot, 0);
    ASSERT_NE(nullptr, slot);
    EXPECT_EQ(0u, kzmt_sgl_size(slot));
    ASSERT_EQ(0, zmt_sgl_map_buffer(ec.get(), &slot, p, 512));
    // A list that kept its old entries would report 4096 + 512 = 4608.
    EXPECT_EQ(512u, kzmt_sgl_size(slot));
    zmt_sgl_release(&slot, 1);
    EXPECT_EQ(nullptr, slot);
    // The slot is already null, so this covers releasing an empty one.
    zmt_sgl_release(&slot, 1);
}

}  // namespace
