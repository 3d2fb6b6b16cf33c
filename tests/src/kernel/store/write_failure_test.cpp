// Writes whose data does not reach the media, through the real log on the
// card model: programs that fail on the card's pads, and a log that runs
// out of erased LEBs. No such write, and no flush behind one, may complete
// as success.
#include "attach_card.h"

#include <card/faults.h>

#include <set>
#include <vector>

namespace {

using zmt_test::AttachCard;

class WriteFailure : public AttachCard {
protected:
    // Appends n host sectors at lba as the data path does; the append's
    // status. Sectors of a write that succeeded are mapped.
    int append(u64 lba, u32 n, bool tracked) {
        std::vector<u8> buf((size_t)n * 512);
        generation++;
        for (u32 i = 0; i < n; i++)
            fill_sector(&buf[(size_t)i * 512], lba + i, generation);
        zamtrel_ioctx *ctx = brevon_request_get(ch, 1);
        if (!ctx)
            return -ENOMEM;
        brevon_request *r = ctx->request;
        r->type = BREVON_REQ_APPEND;
        zmt_request_set_flush_queue(r, tracked ? 2 : 3);
        zmt_log_request_packets(r, &log.eb_layout, ZMT_OP_DATA, n, lba);
        EXPECT_EQ(0, kzmt_sgl_map_bytes(r->sgl, buf.data(), r->length));
        r->flags |= BREVON_RF_SYNC | BREVON_RF_IOCTX_DONE;
        const zmt_test::append_place at = zmt_test::submit_and_place(log, ch->eb_layout, ctx, n);
        if (at.status)
            return at.status;
        for (u32 i = 0; i < n; i++) {
            u64 a = i < at.first_count ? at.first + i : at.rest + (i - at.first_count);
            ref[lba + i] = a;
            u64 net = 0;
            EXPECT_EQ(0, zmt_mdtree_add(map, lba + i, 1, a, &net, nullptr));
        }
        return 0;
    }
    void every_flush_after_lost_writes_fails(const std::vector<u32> &pads);
};

// Two pads of the card's only bank fail every program: every page the log
// writes is lost. Each flush-tracked write must fail, and so must every
// flush behind writes that were only buffered. Once the pads program again,
// the log's writes succeed again and read back, but a flush still fails:
// the buffered writes it would vouch for were never written again.
TEST_F(WriteFailure, FailedProgramsFailTrackedWritesAndTheFlushBehindBufferedOnes) {
    ASSERT_EQ(0, attach()) << zmt_test::host_log();
    for (u32 i = 0; i < 4; i++)
        ASSERT_EQ(0, append(100 * i, 16, true)) << zmt_test::host_log();
    flush();
    const size_t from = vmk::log_lines().size();

    card::Faults &f = slot->card->faults();
    f.set_program_fail(0, 1, true);
    f.set_program_fail(0, 2, true);
    // Half of them go into a page that a buffered write opened.
    u32 succeeded = 0;
    for (u32 i = 0; i < 40; i++) {
        if (i % 2) {
            EXPECT_EQ(0, append(3000 + i, 1, false)) << "a buffered write";
        }
        succeeded += append(1000 + 37 * i, 1 + i % 24, true) == 0;
    }
    EXPECT_EQ(0u, succeeded) << "tracked writes whose pages failed completed with success\n" << zmt_test::host_log();
    for (u32 i = 0; i < 8; i++)
        EXPECT_EQ(0, append(5000 + 50 * i, 1 + i, false)) << "a buffered write";
    EXPECT_EQ(-5, zmt_test::flush_barrier(ch)) << "a flush behind lost writes succeeded\n" << zmt_test::host_log();
    EXPECT_GE(vmk::log_find(": page program failed at ", from), 0) << zmt_test::host_log();
    EXPECT_EQ(ZAMTREL_CHANNEL_RUNNING, zmt_chan_state(ch));

    // Writes after the pads recovered reach the media; the flush behind
    // them still fails.
    f.set_program_fail(0, 1, false);
    f.set_program_fail(0, 2, false);
    ref.clear();
    for (u32 i = 0; i < 8; i++)
        ASSERT_EQ(0, append(9000 + 50 * i, 1 + i, i % 2 == 0)) << zmt_test::host_log();
    EXPECT_EQ(-5, zmt_test::flush_barrier(ch)) << "a flush after lost writes succeeded\n" << zmt_test::host_log();
    for (const auto &[lba, a] : ref) {
        u16 leb = (u16)zmt_log_addr_leb(&log, a);
        u32 off = ch->eb_layout.leading_bytes + zmt_log_addr_packet(&log, a) * ch->eb_layout.packet_stride;
        std::vector<u8> pkt(ch->eb_layout.packet_stride);
        ASSERT_EQ(0, zmt_read_raw_sync(ch, (u64)off | ((u64)leb << 32), pkt.data(), (u32)pkt.size(), 0x40000))
            << lba;
        EXPECT_EQ(lba, zmt_packet_header_get(pkt.data()).lba);
    }
}

// Programs fail on the given pads while only buffered writes go to the
// log. The first flush behind them fails, and so does every later flush,
// however many come and whether or not the pads program again: none of
// them may vouch for data that never reached the media.
void WriteFailure::every_flush_after_lost_writes_fails(const std::vector<u32> &pads) {
    ASSERT_EQ(0, attach()) << zmt_test::host_log();
    for (u32 i = 0; i < 4; i++)
        ASSERT_EQ(0, append(100 * i, 8, true)) << zmt_test::host_log();
    ASSERT_EQ(0, zmt_test::flush_barrier(ch)) << zmt_test::host_log();
    card::Faults &f = slot->card->faults();
    for (u32 p : pads)
        f.set_program_fail(0, p, true);
    for (u32 i = 0; i < 24; i++)
        EXPECT_EQ(0, append(1000 + 40 * i, 1 + i % 30, false)) << "a buffered write";
    EXPECT_EQ(-5, zmt_test::flush_barrier(ch)) << "a flush behind lost writes succeeded\n" << zmt_test::host_log();
    EXPECT_EQ(-5, zmt_test::flush_barrier(ch)) << "a second flush after lost writes succeeded";
    for (u32 p : pads)
        f.set_program_fail(0, p, false);
    for (u32 i = 0; i < 4; i++)
        EXPECT_EQ(0, append(2500 + 40 * i, 1 + i, false)) << "a buffered write";
    EXPECT_EQ(-5, zmt_test::flush_barrier(ch)) << "a flush after the pads recovered vouched for lost writes";
    EXPECT_EQ(ZAMTREL_CHANNEL_RUNNING, zmt_chan_state(ch));
}

TEST_F(WriteFailure, EveryFlushAfterWritesLostOnOnePadFails) {
    every_flush_after_lost_writes_fails({3});
}

TEST_F(WriteFailure, EveryFlushAfterWritesLostOnTwoPadsFails) {
    every_flush_after_lost_writes_fails({1, 2});
}

// Programs failed on one pad: the appends whose pages lost data failed and
// the map points at none of them, but their packets read back through
// parity. The detach's checkpoint must not then stand in for the media: it
// fails before its shut-down note, the next attach rebuilds the log, and a
// forced rescan rebuilds the same map, each sector at data written for it.
TEST_F(WriteFailure, ADetachAfterLostProgramsLeavesTheNextAttachARebuild) {
    ASSERT_EQ(0, attach()) << zmt_test::host_log();
    for (u32 i = 0; i < 8; i++)
        ASSERT_EQ(0, append(100 * i, 16, true)) << zmt_test::host_log();
    ASSERT_EQ(0, zmt_test::flush_barrier(ch)) << zmt_test::host_log();
    card::Faults &f = slot->card->faults();
    f.set_program_fail(0, 3, true);
    u32 failed = 0;
    for (u32 i = 0; i < 24; i++)
        failed += append(50 * i, 1 + i % 20, true) != 0;
    ASSERT_LT(0u, failed) << zmt_test::host_log();
    f.set_program_fail(0, 3, false);
    EXPECT_NE(0, zmt_test::write_checkpoint(&log, map)) << "a checkpoint behind lost programs completed";
    power_cycle();
    ASSERT_EQ(0, attach()) << zmt_test::host_log();
    EXPECT_FALSE(dev.flags & ZMT_DEVICE_FLAG_FROM_CHECKPOINT) << "the checkpoint was loaded\n" << zmt_test::host_log();
    const std::map<u64, u64> rebuilt = mapped();
    expect_reads_back();
    power_cycle();
    ASSERT_EQ(0, attach(ZMT_ATTACH_FORCE_RESCAN)) << zmt_test::host_log();
    EXPECT_TRUE(rebuilt == mapped()) << "a forced rescan rebuilt another map";
}

// A pad whose programs fail, as a failing chip fails them, is left out of
// the LEBs the log opens after the failure: they keep their parity. When
// another pad dies at the next power-on, their headers still read; an LEB
// written with the failing pad would have lost two pads in its header area
// (the header scan refuses two such LEBs).
TEST_F(WriteFailure, LebsOpenedAfterAPadFailedItsProgramsLeaveItOut) {
    ASSERT_EQ(0, attach()) << zmt_test::host_log();
    for (u32 i = 0; i < 4; i++)
        ASSERT_EQ(0, append(100 * i, 16, true)) << zmt_test::host_log();
    ASSERT_EQ(0, zmt_test::flush_barrier(ch)) << zmt_test::host_log();
    const u32 failing = 3, dying = 5;
    ASSERT_LT(dying, ch->geom.total_pads);
    slot->card->faults().set_program_fail(0, failing, true);
    // Buffered writes until two more LEBs are opened.
    const u16 first = log.append_leb;
    std::set<u16> opened;
    for (u32 i = 0; i < 100000 && opened.size() < 2 && !HasFatalFailure(); i++) {
        ASSERT_EQ(0, append(1000 + (64 * i) % 100000, 64, false)) << zmt_test::host_log();
        if (log.append_leb != first)
            opened.insert(log.append_leb);
    }
    ASSERT_EQ(2u, opened.size());
    slot->card->faults().set_program_fail(0, failing, false);
    power_cycle();
    slot->card->faults().set_pad_dead(0, dying, true);
    vmk::log_clear();
    ASSERT_NO_FATAL_FAILURE(bring_up());
    EXPECT_EQ(0u, log.info.corrupt_headers) << zmt_test::host_log();
    for (u16 l : opened)
        EXPECT_EQ((u32)ZMT_LEB_FUNC_CLOSED, log.lebs[l].functional_state.state) << "LEB " << l;
}

// The log runs out of erased LEBs: the append that needs a new LEB finds
// none, fails the channel and must fail itself with the log's result (its
// data, or the rest of it past the full LEB, went nowhere). Every append
// before it completed with success.
TEST_F(WriteFailure, AppendThatFindsNoErasedLebFails) {
    ASSERT_EQ(0, attach()) << zmt_test::host_log();
    int rc = 0;
    u32 appends = 0;
    for (u64 lba = 0; rc == 0 && appends < 100000; appends++, lba = (lba + 1024) % (kSectors - 1024))
        rc = append(lba, 1024, appends % 8 == 0);
    EXPECT_EQ(-ENOSPC, rc) << "after " << appends << " appends\n" << zmt_test::host_log();
    EXPECT_GE(vmk::log_find("Unable to allocate erased EB"), 0) << zmt_test::host_log();
    EXPECT_EQ(ZAMTREL_CHANNEL_BAD, zmt_chan_state(ch));
    EXPECT_EQ(nullptr, zmt_test::packet_request(ch, BREVON_REQ_APPEND, 0x90, 0, 0, 0, nullptr, 0))
        << "a failed channel gives no request";
}

}  // namespace
