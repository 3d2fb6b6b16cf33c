// Validity-bitmap records through the request engine on the small card
// model: the kick writes the oldest LEB's record into the append LEB, its
// completion maps and marks it, the record reads back from the media as
// header sector plus the LEB's bitmap block, and recovery after the
// in-memory state is lost finds it again with its stamp.
#include <gtest/gtest.h>

#include "store/log/zmt_log_note_write.h"
#include "store/meta/zmt_vbm_rec.h"
#include "store/zmt_store_upper_ops.h"
#include "src/kernel/store/card_store_log.h"

#include <thread>
#include <vector>

using namespace zmt_test;

// The data path's services: issue straight to the engine; device reads
// through the forward map as packet reads of the media.
namespace {
zmt_log *g_log;
u32 g_issued;
}  // namespace

int zmt_inflight_insert_and_issue(brevon_request *req) {
    g_issued++;
    return brevon_submit_request(req);
}
void zmt_inflight_remove(brevon_request *) {}
int zmt_device_read_sync(zmt_device *, u64 lba, u32 sectors, void *buf) {
    struct Where {
        u64 addr = 0;
        u64 count = 0;
        static int on(u64, u64 n, void *c, u64 a, lrbtree_run *) {
            Where *w = static_cast<Where *>(c);
            if (!w->count) {
                w->addr = a;
                w->count = n;
            }
            return 0;
        }
    } w;
    static const zmt_mdtree_range_ops ops = {Where::on, zmt_mdtree_skip_empty, nullptr};
    int rc = zmt_mdtree_enumerate(g_log->mdtree, lba, sectors, &ops, &w, 0);
    if (rc || w.count < sectors)
        return rc ? rc : -ENODATA;
    zamtrel_ioctx *ctx = brevon_request_get(g_log->channel, 1);
    brevon_request *r = ctx->request;
    r->type = BREVON_REQ_READ;
    r->data_op = BREVON_OP_PACKETS;
    r->packet_size = 512;
    r->packet_stride = g_log->channel->eb_layout.packet_stride;
    r->packet_type = ZMT_OP_SYSTEM;
    r->first_lba = lba;
    r->leb = (u16)zmt_log_addr_leb(g_log, w.addr);
    r->offset = g_log->channel->eb_layout.leading_bytes +
                zmt_log_addr_packet(g_log, w.addr) * g_log->channel->eb_layout.packet_stride;
    r->length = sectors * 512;
    kzmt_sgl_map_bytes(r->sgl, buf, r->length);
    return zmt_request_issue_sync_cb(ctx, nullptr, nullptr, nullptr);
}

// The stand-ins above, registered as the layers over the store.
const zmt_store_upper_ops k_upper_ops = {.inflight_insert_and_issue = zmt_inflight_insert_and_issue,
                                         .inflight_remove = zmt_inflight_remove,
                                         .device_read_sync = zmt_device_read_sync};
const bool k_upper_registered = (zmt_store_set_upper_ops(&k_upper_ops), true);

namespace {

struct VbmCard : CardStoreLog {
    void SetUp() override {
        CardStoreLog::SetUp();
        g_log = &log;
        g_issued = 0;
        with_store();
        log.vbm_keep = 1;
        ch->client_kind = ZMT_CLIENT_KIND_BLOCK;  // the log behind a block device
        chain({3, 4, 5, 10});
        append_point();
        zmt_vbm_init(&log);
        ASSERT_EQ(0, zmt_vbm_start(&log));
    }
    void wait_written(u16 leb) {
        while (__atomic_load_n(&log.lebs[leb].vbm_pending, __ATOMIC_SEQ_CST))
            std::this_thread::yield();
    }
    u32 record_lbas() const { return log.md_layout.vbm_lbas_per_leb - 1; }
    u64 record_lba(u16 leb) const { return ZMT_SYS_LBA_VBM + (u64)leb * log.md_layout.vbm_lbas_per_leb; }
};

TEST_F(VbmCard, ARecordIsWrittenThroughTheEngineAndRecoveredFromTheMedia) {
    // LEB 3 has live packets; an EB note puts the channel's last append
    // position into LEB 10.
    ASSERT_EQ(0, zmt_vbm_set_range(&log, 3, 100, 50));
    ASSERT_EQ(0, zmt_vbm_set_range(&log, 3, 40000 % log.addr_stride, 3));
    ASSERT_EQ(0, zmt_log_write_eb_note(&log, 4, 0, ZMT_APPEND_FLUSH));
    zmt_request_position last{};
    brevon_get_last_append_position(ch, &last);
    ASSERT_EQ(10u, last.leb);
    const u64 stamp = zmt_vbm_stamp(log.lebs[10].sequence, (last.position - H) / P);
    EXPECT_EQ(1, zmt_vbm_test(&log, 10, 0)) << "the EB note's packet is live";

    // The kick writes LEB 3's record; LEB 4's follows when the first write
    // completed before the kick's second attempt.
    zmt_vbm_write_due(&log);
    ASSERT_GE(g_issued, 1u);
    wait_written(3);
    wait_written(4);
    const u16 rec4 = log.lebs[4].vbm_rec_leb;
    ASSERT_EQ((u32)ZMT_LOG_SETUP, log.state.state) << ::testing::PrintToString(vmk::log_lines());
    const zmt_log_leb &l3 = log.lebs[3];
    EXPECT_EQ(10u, l3.vbm_rec_leb);
    EXPECT_EQ(stamp, l3.vbm_committed);
    const u32 first_packet = (l3.vbm_rec_offset - H) / P;
    EXPECT_GE(first_packet, 1u);
    for (u32 p = first_packet; p < first_packet + record_lbas(); p++)
        EXPECT_EQ(1, zmt_vbm_test(&log, 10, p)) << p;

    // The record on the media: its header sector, then LEB 3's bitmap.
    std::vector<u8> back(record_lbas() * 512);
    ASSERT_EQ(0, zmt_device_read_sync(nullptr, record_lba(3), record_lbas(), back.data()))
        << ::testing::PrintToString(vmk::log_lines());
    zmt_vbm_rec_header h;
    memcpy(&h, back.data(), sizeof h);
    EXPECT_EQ(3u, h.leb);
    EXPECT_EQ(stamp, h.stamp);
    void *block = nullptr;
    ASSERT_EQ(0, zmt_vbm_get_block(&log, 3, 0, &block));
    EXPECT_EQ(0, memcmp(back.data() + 512, block, 4096));

    // The in-memory record state is lost; recovery finds it again.
    zmt_vbm_release_requests(&log);
    zmt_vbm_init(&log);
    ASSERT_EQ(0, zmt_vbm_start(&log));
    EXPECT_EQ(0xFFFFu, log.lebs[3].vbm_rec_leb);
    std::vector<u8> scratch(ch->geom.page_size);
    ASSERT_EQ(0, zmt_vbm_recover(&log, 0, scratch.data(), (u32)scratch.size()))
        << ::testing::PrintToString(vmk::log_lines());
    EXPECT_EQ(10u, l3.vbm_rec_leb);
    EXPECT_EQ(first_packet * P + H, l3.vbm_rec_offset);
    EXPECT_EQ(stamp, l3.vbm_committed);
    EXPECT_EQ(stamp, l3.vbm_in_flight);
    EXPECT_EQ(rec4, log.lebs[4].vbm_rec_leb);
    for (u16 l : {5, 10})
        EXPECT_EQ(0xFFFFu, log.lebs[l].vbm_rec_leb) << l;
}

// Only the log of a block device keeps its EB notes' packets live and
// remembers where each note landed.
TEST_F(VbmCard, EbNotesAreLiveOnlyForABlockDevice) {
    const struct {
        u32 kind;
        bool live;
    } kCases[] = {{ZMT_CLIENT_KIND_NONE, false}, {ZMT_CLIENT_KIND_FORMAT, false}, {ZMT_CLIENT_KIND_BLOCK, true}};
    u16 leb = 3;
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.kind);
        ch->client_kind = c.kind;
        ASSERT_EQ(0, zmt_log_write_eb_note(&log, leb, 0, ZMT_APPEND_FLUSH));
        zmt_request_position at{};
        brevon_get_last_append_position(ch, &at);
        ASSERT_EQ(10u, at.leb);
        const u32 packet = (at.position - H) / P - 1;  // the position after the note
        EXPECT_EQ(c.live ? 1 : 0, zmt_vbm_test(&log, 10, packet));
        EXPECT_EQ(c.live ? 16 + (u64)log.addr_stride * 10 + packet : ~0ull, log.lebs[leb].eb_note_addr);
        leb++;
    }
}

} // namespace
