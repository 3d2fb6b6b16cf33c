// The request engine end to end against the card model: a test PCI driver
// brings a channel up on a plugged card, the engine's worker thread runs,
// and requests go through the real rings.
#include <gtest/gtest.h>

#include "src/kernel/channel/card_probe.h"
#include "src/kernel/store/erased_log.h"

#include "kzmt_mem.h"
#include "kzmt_pci.h"
#include "channel/lebmap/zmt_lebmap.h"
#include "channel/zmt_bch.h"
#include "channel/zmt_brevon_chan.h"
#include "channel/zmt_chan_csr.h"
#include "channel/zmt_chan_regs.h"
#include "channel/zmt_chan_fail.h"
#include "channel/zmt_channel.h"
#include "channel/zmt_cmd_ring.h"
#include "channel/zmt_completion.h"
#include "channel/zmt_inspect.h"
#include "channel/zmt_mac_header.h"
#include "channel/zmt_req_engine.h"
#include "channel/zmt_request.h"
#include "channel/zmt_whitening.h"
#include "store/meta/zmt_mblk.h"

#include <card/card.h>
#include <card/faults.h>
#include <card/pci_ids.h>
#include <card/regs.h>
#include <vmk/log.h>
#include <vmk/clock.h>
#include <vmk/pci.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Slot : zmt_test::probed_card {
    std::vector<std::string> card_log;
};

Slot *g_slot;
std::function<void(zamtrel_channel *)> g_before;

int probe(pci_dev *pdev, const pci_device_id *)
{
    Slot *s = g_slot;
    if (!s || s->pdev)
        return -19;
    return zmt_test::probe_card_channel(s, pdev, [](zamtrel_channel *ch) {
        ch->params.max_requests = 256;
        if (g_before)
            g_before(ch);
    });
}

void remove(pci_dev *pdev)
{
    Slot *s = g_slot;
    if (s && s->owns(pdev))
        zmt_test::remove_card_channel(s);
}

pci_device_id g_ids[] = {{card::kPciVendorId, card::kPciIds[0].device, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0},
                         {0, 0, 0, 0, 0, 0, 0}};
pci_driver g_driver = {"zmt-e2e-test", g_ids, probe, remove, nullptr, nullptr, nullptr};

class EndToEnd : public ::testing::Test {
protected:
    std::unique_ptr<Slot> slot;
    std::unique_ptr<zmt_test::ErasedLog> erased_log;  // the log of the channel, when a test has one
    void SetUp() override {
        vmk::log_clear();
        ASSERT_EQ(0, izmt_init_memory());
        ASSERT_EQ(0, zmt_mblk_cache_init());
        ASSERT_EQ(0, brevon_request_caches_init());
        kzmt_indir_read_init();
        ASSERT_EQ(0, pci_register_driver(&g_driver));
    }
    void TearDown() override {
        erased_log.reset();
        if (slot && slot->card)
            slot->card->unplug();
        pci_unregister_driver(&g_driver);
        g_slot = nullptr;
        g_before = nullptr;
        slot.reset();
        kzmt_indir_read_destroy();
        brevon_request_caches_destroy();
        zmt_mblk_cache_cleanup();
        izmt_cleanup_memory();
    }
    // The channel's log, with the given LEBs erased in its free pool.
    void give_log(zamtrel_channel *ch, u16 first, const std::vector<u32> &erase_counts) {
        erased_log = std::make_unique<zmt_test::ErasedLog>();
        ASSERT_EQ(0, erased_log->init(ch)) << ::testing::PrintToString(vmk::log_lines());
        erased_log->give_erased(ch, first, erase_counts);
    }
    zamtrel_channel *plug(card::Settings st) {
        slot = std::make_unique<Slot>();
        slot->card = card::Card::create(st);
        slot->card->set_log_sink([s = slot.get()](const std::string &l) { s->card_log.push_back(l); });
        g_slot = slot.get();
        EXPECT_NE(nullptr, slot->card->plug(0, 1));
        EXPECT_EQ(0, slot->init_rc) << ::testing::PrintToString(vmk::log_lines());
        zamtrel_channel *ch = slot->ch.get();
        EXPECT_NE(nullptr, ch->engine);
        EXPECT_EQ(0, brevon_start_worker(ch));   // closes the start-up window, starts "%s-worker"

        return ch;
    }
};

// What the host and the card logged, and what the card still holds, for a
// failure message.
std::string what_happened(const Slot &s)
{
    std::string out = "host log:\n";
    for (const std::string &l : vmk::log_lines())
        out += "  " + l + "\n";
    out += "card log:\n";
    for (const std::string &l : s.card_log)
        out += "  " + l + "\n";
    for (const std::string &l : s.card->errors())
        out += "  card error: " + l + "\n";
    card::DataPathState d = s.card->data_path();
    out += "card holds: pkt " + std::to_string(d.packetizer_cmds) + " depkt " + std::to_string(d.depacketizer_cmds) +
           " pages " + std::to_string(d.page_buffers) + " rstream " + std::to_string(d.read_stream_bytes) + " wdesc " +
           std::to_string(d.write_descriptors) + " rdesc " + std::to_string(d.read_descriptors) + " bank " +
           std::to_string(d.bank_cmds) + "\n";
    return out;
}

std::string first_difference(const std::vector<u8> &a, const std::vector<u8> &b)
{
    for (size_t i = 0; i < a.size() && i < b.size(); i++)
        if (a[i] != b[i])
            return "first difference at byte " + std::to_string(i) + " of " + std::to_string(a.size()) + ": " +
                   std::to_string(a[i]) + " != " + std::to_string(b[i]) + "\n";
    return a.size() == b.size() ? "equal\n" : "sizes differ\n";
}

u64 pos(u16 leb, u32 offset) { return (u64)offset | ((u64)leb << 32); }

using zmt_test::packet_request;

TEST_F(EndToEnd, SyncEraseProgramReadRoundTrip) {
    // The two-plane parts of three makers take the three two-plane address
    // forms of their full reads.
    struct Case {
        const char *what;
        bool two_plane;
        std::array<u8, 5> id;
        u32 mode;
    } cases[] = {{"small card", false, {0x2c, 0x88, 0x04, 0x4b, 0xa9}, 0},
                 {"two-plane card", true, {0x2c, 0x88, 0x04, 0x4b, 0xa9}, 1},
                 {"two-plane samsung part", true, {0xec, 0xd7, 0x55, 0xb6, 0x78}, 2},
                 {"two-plane toshiba part", true, {0x98, 0x3a, 0xa5, 0x82, 0x7a}, 3}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        card::Settings st = card::small_card_settings();
        std::copy(k.id.begin(), k.id.end(), st.nand_id.begin());
        if (k.two_plane)
            st.reg_122c = 2 * (8192 + 640) * 8;   // page buffers that hold two planes of 8 lanes
        g_before = [&](zamtrel_channel *ch) {
            ch->board.two_plane = k.two_plane ? 1 : 0;
            ch->board.clock_period_ps = 15000;   // the Samsung part's table leaves the clock to the board
        };
        zamtrel_channel *ch = plug(st);
        ASSERT_EQ(k.two_plane ? 2u : 1u, ch->geom.planes);
        ASSERT_EQ(k.mode, ch->nand.two_plane);
        u32 cap = zmt_page_capacity(ch, 3, 0);
        std::vector<u8> out(cap), in(cap);
        for (u32 i = 0; i < cap; i++)
            out[i] = (u8)(i * 7 + 3);
        u32 rec[15];
        ASSERT_EQ(0, zmt_erase_sync(ch, 3, rec, 0));
        ASSERT_EQ(0, zmt_page_program_sync(ch, pos(3, 0), out.data(), cap, rec)) << what_happened(*slot);
        ASSERT_EQ(0, zmt_read_raw_sync(ch, pos(3, 0), in.data(), cap, 0)) << what_happened(*slot);
        EXPECT_TRUE(out == in) << first_difference(out, in) << what_happened(*slot);
        // After an erase the page reads back erased.
        ASSERT_EQ(0, zmt_erase_sync(ch, 3, rec, 0));
        ASSERT_EQ(0, zmt_read_raw_sync(ch, pos(3, 0), in.data(), cap, 0x40000));
        EXPECT_NE(out, in);
        slot->card->unplug();
        TearDown();
        SetUp();
    }
}

// Channel init arms the card's interrupt: the very first completion after
// bring-up raises it, instead of waiting for the worker's timed wake-up.
TEST_F(EndToEnd, FirstCompletionAfterBringUpRaisesTheInterrupt) {
    zamtrel_channel *ch = plug(card::small_card_settings());
    EXPECT_EQ(1u, ch->intr_on);
    u64 before = slot->card->counters().irqs_raised;
    u32 rec[15];
    ASSERT_EQ(0, zmt_erase_sync(ch, 3, rec, 0)) << what_happened(*slot);
    EXPECT_GT(slot->card->counters().irqs_raised, before) << what_happened(*slot);
}

// Upsets the controller reports in its own logic are counted, logged and
// acknowledged, and the channel goes on serving; a multi-bit upset masks
// further upset reports.
TEST_F(EndToEnd, ControllerUpsetsAreCountedAcknowledgedAndTheChannelGoesOn) {
    zamtrel_channel *ch = plug(card::small_card_settings());
    using U = card::Faults::Upset;
    struct Case {
        U kind;
        const char *text;
        u32 counter;   // single-bit, single-bit fatal, multi-bit
    } cases[] = {
        {U::single_bit, "Single Bit Event Upset Error Detected", 0},
        {U::page_buffer, "Single Bit Event Upset Error Detected", 0},
        {U::fatal, "SEU Fatal Error Detected", 1},
        {U::multi_bit, "Multi Bit Event Upset Error Detected", 2},
    };
    u32 rec[15];
    for (const Case &k : cases) {
        SCOPED_TRACE(k.text);
        // Counted as pending until the system monitor forwards them.
        u32 *counter = &ch->seu_pending[k.counter];
        const u32 before = __atomic_load_n(counter, __ATOMIC_SEQ_CST);
        const u64 acks = slot->card->counters().seu_acks;
        const size_t logged = vmk::log_count(k.text);
        slot->card->faults().post_upset(k.kind);
        // The handler counts, logs and acknowledges, in that order: wait
        // for all three, not only for the counter to move.
        auto all_seen = [&] {
            return __atomic_load_n(counter, __ATOMIC_SEQ_CST) != before &&
                   slot->card->counters().seu_acks != acks && vmk::log_count(k.text) != logged;
        };
        for (int i = 0; i < 20000 && !all_seen(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(before + 1, __atomic_load_n(counter, __ATOMIC_SEQ_CST)) << what_happened(*slot);
        EXPECT_EQ(acks + 1, slot->card->counters().seu_acks);
        EXPECT_EQ(logged + 1, vmk::log_count(k.text));
        EXPECT_EQ(0, zmt_erase_sync(ch, 3, rec, 0)) << what_happened(*slot);
    }
    EXPECT_NE(0u, slot->card->reg_image(card::win::kIntrMask) & card::kMaskSeu);
    EXPECT_TRUE(slot->card->errors().empty()) << what_happened(*slot);
}

// Engines that never read idle do not hold up the stop: each wait gives up
// after its bounded polls and every engine is still switched off.
TEST_F(EndToEnd, DmaEnginesThatStayBusyDoNotHoldUpTheStop) {
    zamtrel_channel *ch = plug(card::small_card_settings());
    slot->card->faults().set_dma_busy(true);
    brevon_stop_dma(ch);
    EXPECT_EQ(0u, ch->dma_started);
    slot->card->faults().set_dma_busy(false);
    EXPECT_EQ(0u, zmt_blk0_read(ch, ZMT_BLK_ENGINE_CTRL));
    EXPECT_EQ(0u, zmt_blk0_read(ch, ZMT_BLK_ENGINE1_CTRL));
    EXPECT_EQ(0u, zmt_blk1_read(ch, ZMT_BLK_ENGINE_CTRL));
}

TEST_F(EndToEnd, AppendsCrossAnLebBoundaryWithHeaderFooterAndIndexLists) {
    zamtrel_channel *ch = plug(card::small_card_settings());
    give_log(ch, 1, {0, 1});   // LEB 1 first, then LEB 2
    ASSERT_EQ(1u, zmt_engine(ch)->footer_mode);
    u32 E = zmt_leb_packet_end(ch, 1);
    std::vector<u8> data(64 * 512);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (u8)(i * 13 + i / 512);
    u32 appended = 0;
    u32 first_pos = 0;
    u32 split_at = 0;
    while (ch->res.write_pos.leb != 2 && appended < 4 * E) {
        zamtrel_ioctx *ctx =
            packet_request(ch, BREVON_REQ_APPEND, 0x90, appended / 520, 0, 0, data.data(), (u32)data.size());
        if (ch->res.write_pos.leb == ZMT_NO_LEB) {
            zamtrel_ioctx *adv = brevon_request_get(ch, 1);
            adv->request->type = BREVON_REQ_ADVANCE_APPEND_POINT;
            adv->request->leb = ZMT_NO_LEB;
            ASSERT_EQ(0, zmt_request_issue_sync_cb(adv, nullptr, nullptr, nullptr));
            first_pos = ch->res.write_pos.position;
        }
        zmt_request_position at{};
        ASSERT_EQ(0, zmt_request_issue_sync_cb(ctx, &at, nullptr, nullptr));
        if (at.leb == 1)
            split_at = at.position;   // the last one that started in LEB 1 is the split one
        appended += 64 * 520;
    }
    EXPECT_EQ(2u, ch->res.write_pos.leb);
    // The first packets read back through the header check (type 0x90,
    // LBA from 0), and their raw form starts with the header.
    std::vector<u8> back(8 * 512);
    zamtrel_ioctx *rd = packet_request(ch, BREVON_REQ_READ, 0x90, 0, 1, first_pos, back.data(), (u32)back.size());
    ASSERT_EQ(0, zmt_request_issue_sync_cb(rd, nullptr, nullptr, nullptr)) << what_happened(*slot);
    EXPECT_TRUE(std::equal(back.begin(), back.end(), data.begin())) << what_happened(*slot);
    std::vector<u8> raw(2 * 520);
    ASSERT_EQ(0, zmt_read_raw_sync(ch, pos(1, first_pos), raw.data(), (u32)raw.size(), 0));
    EXPECT_EQ(0x90, raw[0]);
    EXPECT_EQ(1u, raw[520 + 4]) << "the second packet's LBA";
    EXPECT_TRUE(std::equal(raw.begin() + 528, raw.end(), data.begin() + 512));
    // The header of LEB 2 and the footer of LEB 1 are on the media.
    std::vector<u8> page(ch->eb_layout.leading_bytes);
    ASSERT_EQ(0, zmt_read_raw_sync(ch, pos(2, 0), page.data(), (u32)page.size(), 0));
    EXPECT_EQ(0, zmt_eb_header_check(reinterpret_cast<const zmt_eb_header *>(page.data() + ch->geom.ecc_chunk_size),
                                     2, nullptr));
    std::vector<u8> footer(512);
    ASSERT_EQ(0, zmt_read_raw_sync(ch, pos(1, E), footer.data(), 512, 0));
    EXPECT_EQ(0x85, footer[0]);
    // The last index list of LEB 1, found through the footer's ring and read
    // back as packets, ends with the split request's first piece only, and
    // its next expected position lies inside the packet area.
    auto u16_at = [](const std::vector<u8> &b, size_t o) { return (u32)b[o] | (u32)b[o + 1] << 8; };
    auto u32_at = [&](const std::vector<u8> &b, size_t o) { return u16_at(b, o) | u16_at(b, o + 2) << 16; };
    u32 lists = u16_at(footer, 18);
    ASSERT_GT(lists, 0u);
    u32 ring = 24 + 8 * ((lists - 1) % 32);
    u32 list_pkts = u16_at(footer, ring + 2), list_pos = u32_at(footer, ring + 4);
    ASSERT_GT(list_pkts, 0u);
    std::vector<u8> list(list_pkts * 512);
    zamtrel_ioctx *lr = packet_request(ch, BREVON_REQ_READ, ZMT_OP_SYSTEM, ZMT_SYS_LBA_INDEX, 1, list_pos,
                                       list.data(), (u32)list.size());
    ASSERT_EQ(0, zmt_request_issue_sync_cb(lr, nullptr, nullptr, nullptr)) << what_happened(*slot);
    EXPECT_EQ(1u, u16_at(list, 2)) << "the list names its LEB";
    u32 used = u32_at(list, 12), next = u32_at(list, 36);
    ASSERT_GE(used, 1u);
    u32 first_pkts = (E - split_at) / 520;
    ASSERT_GT(first_pkts, 0u);
    EXPECT_EQ(split_at + first_pkts * 520, next);
    EXPECT_LE(next, E);
    u64 tail;
    std::memcpy(&tail, list.data() + 40 + 8 * (used - 1), 8);
    u32 count = (u32)(tail >> 56) < 0x80 ? (u32)(tail >> 56) + 1 : 0;
    if (!count) {
        u64 p;
        std::memcpy(&p, list.data() + 40 + 8 * (used - 2), 8);
        count = (u32)(p >> 32) & 0xFFFF;
    }
    EXPECT_EQ(first_pkts, count);
}

// The roads that close an append LEB, each on a fresh card. The close-out
// writes the EB footer only with the write position still in the LEB's last
// usable page: a write crossing the packet-area end and a close request
// there leave one; a close request on an earlier page leaves none, and so
// does a flush of the last page (its page is programmed to the end, over
// the footer's bytes, before the close-out comes).
TEST_F(EndToEnd, LebCloseRoadsWriteTheFooterOnlyFromTheLastPage) {
    enum Road { kCrossingWrite, kCloseRequest, kFlushThenCross, kEarlyClose };
    struct Case {
        const char *what;
        Road road;
        bool footer;
    } cases[] = {{"a write crossing the packet-area end", kCrossingWrite, true},
                 {"a close request in the last page", kCloseRequest, true},
                 {"a flush of the last page, then a crossing write", kFlushThenCross, false},
                 {"a close request before the last page", kEarlyClose, false}};
    std::vector<u8> data(64 * 512);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (u8)(i * 7 + 1);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        zamtrel_channel *ch = plug(card::small_card_settings());
        give_log(ch, 1, {0, 1});
        zamtrel_ioctx *adv = brevon_request_get(ch, 1);
        adv->request->type = BREVON_REQ_ADVANCE_APPEND_POINT;
        adv->request->leb = ZMT_NO_LEB;
        ASSERT_EQ(0, zmt_request_issue_sync_cb(adv, nullptr, nullptr, nullptr));
        ASSERT_EQ(1u, ch->res.write_pos.leb);
        const u32 E = zmt_leb_packet_end(ch, 1);
        const u16 last = (u16)(zmt_leb_usable_pages(ch, 1) - 1);
        const u32 stop = k.road == kEarlyClose ? zmt_page_nv_offset(ch, 1, (u16)(last - 2))
                                               : zmt_page_nv_offset(ch, 1, last);
        ASSERT_LT(stop + 8 * 520u, E) << "eight packets more stay inside the packet area";
        u64 lba = 0;
        auto append = [&](u32 packets, bool tracked) {
            zamtrel_ioctx *ctx =
                packet_request(ch, BREVON_REQ_APPEND, 0x90, lba, 0, 0, data.data(), packets * 512);
            if (tracked)
                zmt_request_set_flush_queue(ctx->request, 2);
            lba += packets;
            return zmt_request_issue_sync_cb(ctx, nullptr, nullptr, nullptr);
        };
        // Untracked writes of eight packets until the position reaches the
        // chosen page (short of the packet-area end).
        while (ch->res.write_pos.leb == 1 && ch->res.write_pos.position < stop) {
            ASSERT_EQ(0, append(8, false)) << what_happened(*slot);
        }
        ASSERT_EQ(1u, ch->res.write_pos.leb);
        if (k.road == kFlushThenCross) {
            ASSERT_EQ(0, append(1, true)) << what_happened(*slot);
            EXPECT_GT(ch->res.write_pos.position, E) << "the flush padded the last page to its end";
        }
        if (k.road == kCloseRequest || k.road == kEarlyClose) {
            zamtrel_ioctx *cl = brevon_request_get(ch, 1);
            cl->request->type = BREVON_REQ_CLOSE_APPEND_POINT;
            cl->request->leb = 1;
            ASSERT_EQ(0, zmt_request_issue_sync_cb(cl, nullptr, nullptr, nullptr)) << what_happened(*slot);
        } else {
            while (ch->res.write_pos.leb == 1) {
                ASSERT_EQ(0, append(64, false)) << what_happened(*slot);
            }
            ASSERT_EQ(2u, ch->res.write_pos.leb);
        }
        ASSERT_EQ(ZAMTREL_CHANNEL_RUNNING, zmt_chan_state(ch)) << what_happened(*slot);
        std::vector<u8> f(512);
        ASSERT_EQ(0, zmt_read_raw_sync(ch, pos(1, E), f.data(), (u32)f.size(), 0)) << what_happened(*slot);
        if (!k.footer) {
            EXPECT_NE(0x85, f[0]);
        } else {
            auto u16_at = [&](size_t o) { return (u32)f[o] | (u32)f[o + 1] << 8; };
            auto u32_at = [&](size_t o) { return u16_at(o) | u16_at(o + 2) << 16; };
            EXPECT_EQ(0x85, f[0]);
            const u64 want = ZMT_SYS_LBA_FOOTERS + 1;   // LBA bits 48-55, 32-47, 0-31
            EXPECT_EQ((u32)(want >> 48) & 0xFF, f[1]);
            EXPECT_EQ((u32)(want >> 32) & 0xFFFF, u16_at(2));
            EXPECT_EQ((u32)want, u32_at(4));
            EXPECT_EQ(0u, u32_at(12) & 1) << "no index list was dropped";
            const u32 lists = u16_at(18), per_list = u16_at(20);
            ASSERT_GT(lists, 0u);
            EXPECT_EQ(32u, u16_at(22));
            EXPECT_EQ(lists * per_list, ch->leb_info[1].index_list_packets);
            // The newest ring entry names the last list, which lies inside
            // the packet area and reads back as an index-list packet.
            const size_t ring = 24 + 8 * ((lists - 1) % 32);
            const u32 list_pkts = u16_at(ring + 2), list_at = u32_at(ring + 4);
            EXPECT_EQ(lists - 1, u16_at(ring));
            ASSERT_GT(list_pkts, 0u);
            EXPECT_LE(list_at + list_pkts * 520, E);
            std::vector<u8> head(520);
            ASSERT_EQ(0, zmt_read_raw_sync(ch, pos(1, list_at), head.data(), (u32)head.size(), 0));
            EXPECT_EQ(ZMT_OP_SYSTEM, head[0]);
        }
        slot->card->unplug();
        TearDown();
        SetUp();
    }
}

TEST_F(EndToEnd, FlushDeadlinePadsTheOpenPage) {
    zamtrel_channel *ch = plug(card::small_card_settings());
    ASSERT_EQ(0, zmt_erase_sync(ch, 4, nullptr, 0));
    zmt_request_position p{};
    ASSERT_EQ(0, zmt_set_append_point_sync(ch, pos(4, 0), &p));
    std::vector<u8> data(4096, 1);
    zamtrel_ioctx *ctx = brevon_request_get(ch, 1);
    brevon_request *r = ctx->request;
    r->type = BREVON_REQ_APPEND;
    r->data_op = BREVON_OP_RAW_DATA;
    r->length = 4096;
    zmt_request_set_flush_queue(r, 1);   // 2 ms deadline
    kzmt_sgl_map_bytes(r->sgl, data.data(), 4096);
    EXPECT_EQ(0, zmt_request_issue_sync_cb(ctx, nullptr, nullptr, nullptr));
    EXPECT_EQ(ZAMTREL_CHANNEL_RUNNING, zmt_chan_state(ch)) << what_happened(*slot);
    EXPECT_EQ(ch->res.flush_completed, ch->res.flush_alloc);
    EXPECT_GE(ch->res.pads, 1u);
}

TEST_F(EndToEnd, ReadBehindWriteParksAndReadsTheFlushedData) {
    zamtrel_channel *ch = plug(card::small_card_settings());
    ASSERT_EQ(0, zmt_erase_sync(ch, 7, nullptr, 0));
    zmt_request_position p{};
    ASSERT_EQ(0, zmt_set_append_point_sync(ch, pos(7, 0), &p));
    std::vector<u8> data(4096), back(4096);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (u8)(i * 5 + 1);
    // An append that leaves its page open (no flush deadline of its own).
    zamtrel_ioctx *w = brevon_request_get(ch, 1);
    w->request->type = BREVON_REQ_APPEND;
    w->request->data_op = BREVON_OP_RAW_DATA;
    w->request->length = 4096;
    kzmt_sgl_map_bytes(w->request->sgl, data.data(), 4096);
    ASSERT_EQ(0, zmt_request_issue_sync_cb(w, nullptr, nullptr, nullptr));
    ASSERT_NE(ch->res.flush_closed, ch->res.flush_alloc) << "the page is still open";
    // A read of the open page waits for its flush and then sees the data.
    ASSERT_EQ(0, zmt_read_raw_sync(ch, pos(7, 0), back.data(), 4096, 0)) << what_happened(*slot);
    EXPECT_TRUE(back == data) << first_difference(data, back);
    EXPECT_EQ(ch->res.flush_closed, ch->res.flush_alloc);
    EXPECT_EQ(ZAMTREL_CHANNEL_RUNNING, zmt_chan_state(ch));
}

TEST_F(EndToEnd, ProgramFailureIsRecordedAgainstPadAndChip) {
    zamtrel_channel *ch = plug(card::small_card_settings());
    ASSERT_EQ(0, zmt_erase_sync(ch, 5, nullptr, 0));
    u32 cap = zmt_page_capacity(ch, 5, 0);
    std::vector<u8> out(cap, 0xA5);
    const unsigned pad = 2;
    slot->card->faults().set_program_fail(0, pad, true);
    u32 rec[15] = {};
    EXPECT_EQ(-5, zmt_page_program_sync(ch, pos(5, 0), out.data(), cap, rec)) << what_happened(*slot);
    // Bank 0, plane 0: the chip number is the pad's.
    EXPECT_EQ(1u << pad, rec[0]);
    for (u32 w = 1; w < 15; w++)
        EXPECT_EQ(0u, rec[w]) << "word " << w;
    EXPECT_EQ(ZAMTREL_CHANNEL_RUNNING, zmt_chan_state(ch));
    // The channel goes on: the next program of another page succeeds.
    slot->card->faults().set_program_fail(0, pad, false);
    EXPECT_EQ(0, zmt_page_program_sync(ch, pos(5, cap), out.data(), cap, rec)) << what_happened(*slot);
}

struct Outcome {
    int status = 1;
    bool done = false;
};
Outcome g_outcome[2];
void note_outcome(brevon_request *r)
{
    Outcome *o = static_cast<Outcome *>(r->callback_arg);
    o->status = r->status;
    __atomic_store_n(&o->done, true, __ATOMIC_SEQ_CST);
}

TEST_F(EndToEnd, StalledModelFiresTheWatchdogAndFailsEverything) {
    zamtrel_channel *ch = plug(card::small_card_settings());
    ASSERT_EQ(0, zmt_erase_sync(ch, 6, nullptr, 0));
    slot->card->faults().set_ring_stalled(true);
    // One erase goes to the (stalled) hardware; a second waits behind it.
    brevon_request *reqs[2];
    for (int i = 0; i < 2; i++) {
        g_outcome[i] = Outcome{};
        zamtrel_ioctx *ctx = brevon_request_get(ch, 1);
        ASSERT_NE(nullptr, ctx);
        reqs[i] = ctx->request;
        reqs[i]->type = BREVON_REQ_ERASE;
        reqs[i]->leb = (u16)(6 + i);
        reqs[i]->callback = note_outcome;
        reqs[i]->callback_arg = &g_outcome[i];
        brevon_submit_request(reqs[i]);
    }
    // The worker's watchdog looks after 10 s without progress and fires for
    // a request older than 50 s; run the clock past both.
    vmk::clock_use_virtual();
    for (int s = 0; s < 70 && !(g_outcome[0].done && g_outcome[1].done); s++) {
        vmk::clock_advance_ms(1000);
        for (int k = 0; k < 50 && zmt_chan_state(ch) != ZAMTREL_CHANNEL_BAD; k++)
            std::this_thread::yield();
    }
    for (int k = 0; k < 2000 && !(g_outcome[0].done && g_outcome[1].done); k++) {
        vmk::clock_advance_ms(10);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    vmk::clock_use_real();
    EXPECT_EQ(ZAMTREL_CHANNEL_BAD, zmt_chan_state(ch)) << what_happened(*slot);
    for (int i = 0; i < 2; i++) {
        ASSERT_TRUE(g_outcome[i].done) << "request " << i << "\n" << what_happened(*slot);
        EXPECT_EQ(-5, g_outcome[i].status) << "request " << i;
        brevon_request_put(reqs[i]);
    }
    bool fired = false;
    for (const std::string &l : vmk::log_lines())
        fired |= l.find("Watchdog fired") != std::string::npos;
    EXPECT_TRUE(fired);
}

// Submits a request and waits for its completion; a request that does not
// complete within a few seconds (the hardware never finishes it) fails the
// test, and the channel is failed so that it completes before it is put.
int run(zamtrel_channel *ch, brevon_request *r, const Slot &s)
{
    Outcome o;
    r->callback = note_outcome;
    r->callback_arg = &o;
    int rc = brevon_submit_request(r);
    if (rc)
        return rc;
    for (int i = 0; i < 5000 && !__atomic_load_n(&o.done, __ATOMIC_SEQ_CST); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!__atomic_load_n(&o.done, __ATOMIC_SEQ_CST)) {
        ADD_FAILURE() << zmt_request_type_name(r->type) << " request never completed\n" << what_happened(s);
        brevon_fail_channel(ch);
        while (!__atomic_load_n(&o.done, __ATOMIC_SEQ_CST))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return o.status;
}

brevon_request *new_request(zamtrel_channel *ch, u32 type)
{
    zamtrel_ioctx *ctx = brevon_request_get(ch, 1);
    EXPECT_NE(nullptr, ctx);
    brevon_request *r = ctx->request;
    r->type = type;
    return r;
}

// What a read's buffer held when its completion callback ran.
struct Snapshot {
    const std::vector<u8> *buf;
    std::vector<u8> at_completion;
    bool done = false;
    int status = 1;
};
void take_snapshot(brevon_request *r)
{
    Snapshot *s = static_cast<Snapshot *>(r->callback_arg);
    s->at_completion = *s->buf;
    s->status = r->status;
    __atomic_store_n(&s->done, true, __ATOMIC_SEQ_CST);
}

// A packet read whose first header does not match fails mid-transfer; the
// card still delivers the data into the read's buffer. The read completes
// only after that, and its buffer does not change once it has completed.
TEST_F(EndToEnd, FailedReadBufferIsUntouchedAfterItCompletes) {
    zamtrel_channel *ch = plug(card::small_card_settings());
    u32 cap = zmt_page_capacity(ch, 6, 0);
    std::vector<u8> zeros(cap, 0);
    ASSERT_EQ(0, zmt_erase_sync(ch, 6, nullptr, 0));
    ASSERT_EQ(0, zmt_page_program_sync(ch, pos(6, 0), zeros.data(), cap, nullptr));
    // From here on the card runs only when the test steps it.
    slot->card->set_exec_mode(card::ExecMode::step);
    std::vector<u8> buf(4 * 512, 0xC3);
    Snapshot snap;
    snap.buf = &buf;
    // The page holds zeros: the first header (LBA 1000) mismatches.
    brevon_request *r =
        packet_request(ch, BREVON_REQ_READ, 0x90, 1000, 6, 0, buf.data(), (u32)buf.size())->request;
    r->callback = take_snapshot;
    r->callback_arg = &snap;
    u32 from = ch->cmd_prod;
    ASSERT_EQ(0, brevon_submit_request(r));
    for (int i = 0; i < 2000 && brevon_read_in_flight_count(ch) == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(1u, brevon_read_in_flight_count(ch));
    // The card performs everything before the read's DMA descriptors: the
    // NAND read and the header check run, the data waits for descriptors.
    u32 before_dma = 0;
    for (u32 i = from; i != ch->cmd_prod; i = (i + 1) & (ZMT_CMD_RING_ENTRIES - 1), before_dma++)
        if ((u32)(ch->cmd_ring[i] >> 32) == 0x2018)
            break;
    ASSERT_LT(before_dma, (ch->cmd_prod - from) & (ZMT_CMD_RING_ENTRIES - 1));
    slot->card->step(before_dma);
    for (int i = 0; i < 3; i++)
        slot->card->step(0);
    bool mismatch = false;
    for (int i = 0; i < 2000 && !mismatch; i++) {
        for (const std::string &l : vmk::log_lines())
            mismatch |= l.find("magic mismatch") != std::string::npos;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(mismatch) << what_happened(*slot);
    // Service passes come and go (a noop completes through one); the read's
    // DMA has not run.
    brevon_request *n = new_request(ch, BREVON_REQ_NOOP);
    EXPECT_EQ(0, run(ch, n, *slot));
    brevon_request_put(n);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(__atomic_load_n(&snap.done, __ATOMIC_SEQ_CST)) << "completed with its DMA still to come";
    slot->card->run_until_idle();
    for (int i = 0; i < 5000 && !__atomic_load_n(&snap.done, __ATOMIC_SEQ_CST); i++) {
        slot->card->run_until_idle();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(__atomic_load_n(&snap.done, __ATOMIC_SEQ_CST)) << what_happened(*slot);
    EXPECT_NE(0, snap.status);
    slot->card->run_until_idle();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(buf == snap.at_completion) << "the card wrote into the buffer after completion: "
                                           << first_difference(snap.at_completion, buf);
    brevon_request_put(r);
}

// A hand-over from a completion callback to another thread, round after
// round: the callback gives its read back to the pool and returns only once
// the other thread has taken it and refilled it as a synchronous read of
// its own, which that thread submits at once. Completion must not look at
// the first read after its callback: no waiter of the second is woken
// before the second is done, and both are counted once.
struct Handover {
    std::atomic<brevon_request *> given{nullptr};
    std::atomic<bool> refilled{false};
    std::atomic<int> failed_reads{0};
};
Handover *g_hand;
void give_back(brevon_request *r)
{
    Handover *h = g_hand;
    if (r->status)
        h->failed_reads++;
    brevon_request_put(r);
    h->given.store(r);
    // Bounded, so that a hand-over that never happens fails below, not here.
    for (int i = 0; i < 20000000 && !h->refilled.load(); i++)
        std::this_thread::yield();
}

TEST_F(EndToEnd, CallbackThatGivesItsRequestBackIsItsLastUser) {
    zamtrel_channel *ch = plug(card::small_card_settings());
    ASSERT_EQ(0, zmt_erase_sync(ch, 3, nullptr, 0));
    const u32 cap = zmt_page_capacity(ch, 3, 0);
    std::vector<u8> page(cap, 0x3C), buf(512), other_buf(1024);
    ASSERT_EQ(0, zmt_page_program_sync(ch, pos(3, 0), page.data(), cap, nullptr)) << what_happened(*slot);
    const brevon_type_stats *st = zmt_engine(ch)->type_stats;
    const brevon_type_stats reads = st[BREVON_REQ_READ];
    Handover hand;
    g_hand = &hand;
    constexpr int kRounds = 2000;
    std::atomic<int> rounds_done{0};
    std::atomic<bool> woken_early{false};
    int not_same = 0;
    // The first waiter woken too early ends the run (what follows from it
    // is no longer this test's subject).
    std::thread other([&] {
        for (int i = 0; i < kRounds && !woken_early.load(); i++) {
            brevon_request *given;
            while (!(given = hand.given.exchange(nullptr)))
                std::this_thread::yield();
            zamtrel_ioctx *ctx = brevon_request_get(ch, 0);
            brevon_request *r = ctx->request;
            not_same += r != given;
            r->type = BREVON_REQ_READ;
            r->data_op = BREVON_OP_RAW_DATA;
            r->leb = 3;
            r->offset = 1024;
            r->length = (u32)other_buf.size();
            kzmt_sgl_map_bytes(r->sgl, other_buf.data(), r->length);
            r->flags |= BREVON_RF_SYNC | BREVON_RF_IOCTX_DONE;
            hand.refilled.store(true);
            brevon_submit_request(r);
            zmt_ioctx_wait(ctx);
            auto completed = [r] { return __atomic_load_n(&r->flags, __ATOMIC_SEQ_CST) & BREVON_RF_COMPLETED; };
            if (!completed()) {
                woken_early.store(true);
                for (int k = 0; k < 5000 && !completed(); k++)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            brevon_request_put(r);
            rounds_done.store(i + 1);
        }
    });
    int rounds = 0;
    for (; rounds < kRounds && !woken_early.load(); rounds++) {
        hand.refilled.store(false);
        brevon_request *r = new_request(ch, BREVON_REQ_READ);
        r->data_op = BREVON_OP_RAW_DATA;
        r->leb = 3;
        r->offset = 0;
        r->length = (u32)buf.size();
        kzmt_sgl_map_bytes(r->sgl, buf.data(), r->length);
        r->callback = give_back;
        brevon_submit_request(r);
        while (rounds_done.load() != rounds + 1)
            std::this_thread::yield();
    }
    other.join();
    EXPECT_EQ(0, not_same) << "the pool hands the read straight over";
    EXPECT_EQ(0, hand.failed_reads.load()) << what_happened(*slot);
    ASSERT_FALSE(woken_early.load()) << "in round " << rounds;
    EXPECT_EQ(reads.count + 2 * kRounds, st[BREVON_REQ_READ].count);
    EXPECT_EQ(reads.bytes + kRounds * (buf.size() + other_buf.size()), st[BREVON_REQ_READ].bytes);
    for (const std::vector<u8> *b : {&buf, &other_buf})
        EXPECT_TRUE(std::all_of(b->begin(), b->end(), [](u8 x) { return x == 0x3C; }));
    EXPECT_EQ(ZAMTREL_CHANNEL_RUNNING, zmt_chan_state(ch)) << what_happened(*slot);
}

// Every request type through the card, in the order a log uses them; each
// masked read of a page is followed by a plain read, and both deliver the
// bytes on the media.
TEST_F(EndToEnd, EveryRequestTypeEndToEnd) {
    zamtrel_channel *ch = plug(card::small_card_settings());
    give_log(ch, 9, {0});   // the log hands out LEB 9 next
    u32 cap = zmt_page_capacity(ch, 5, 0);
    std::vector<u8> page0(cap), page1(cap);
    for (u32 i = 0; i < cap; i++) {
        page0[i] = (u8)(i * 11 + i / 1024);
        page1[i] = (u8)(i * 3 + 5);
    }
    auto done = [&](brevon_request *r, int want) {
        EXPECT_EQ(want, run(ch, r, *slot)) << zmt_request_type_name(r->type);
        EXPECT_EQ(ZAMTREL_CHANNEL_RUNNING, zmt_chan_state(ch)) << what_happened(*slot);
        brevon_request_put(r);
    };
    for (u16 leb : {4, 5, 9}) {
        brevon_request *r = new_request(ch, BREVON_REQ_ERASE);
        r->leb = leb;
        done(r, 0);
    }
    // Page programs of two pages of LEB 5.
    for (u32 p = 0; p < 2; p++) {
        brevon_request *r = new_request(ch, BREVON_REQ_PAGE_PROGRAM);
        zmt_request_set_flush_queue(r, 2);
        r->data_op = BREVON_OP_RAW_DATA;
        r->leb = 5;
        r->offset = p * cap;
        r->length = cap;
        kzmt_sgl_map_bytes(r->sgl, (p ? page1 : page0).data(), cap);
        done(r, 0);
    }
    // The append point, an append, a barrier and a noop, then close-out and
    // the move to the next LEB the log hands out.
    {
        brevon_request *r = new_request(ch, BREVON_REQ_SET_APPEND_POINT);
        r->leb = 4;
        r->offset = 0;
        done(r, 0);
    }
    std::vector<u8> appended(8192);
    for (size_t i = 0; i < appended.size(); i++)
        appended[i] = (u8)(i * 17 + 1);
    u32 append_at = 0;
    {
        brevon_request *r = new_request(ch, BREVON_REQ_APPEND);
        r->data_op = BREVON_OP_RAW_DATA;
        r->length = (u32)appended.size();
        kzmt_sgl_map_bytes(r->sgl, appended.data(), r->length);
        EXPECT_EQ(0, run(ch, r, *slot));
        EXPECT_EQ(4u, r->leb);
        append_at = r->offset;
        brevon_request_put(r);
    }
    for (u32 type : {BREVON_REQ_BARRIER, BREVON_REQ_NOOP})
        done(new_request(ch, type), 0);
    {
        brevon_request *r = new_request(ch, BREVON_REQ_CLOSE_APPEND_POINT);
        r->leb = 4;
        done(r, 0);
        r = new_request(ch, BREVON_REQ_ADVANCE_APPEND_POINT);
        r->leb = 4;
        done(r, 0);
        EXPECT_EQ(9u, ch->res.write_pos.leb);
    }
    // The appended bytes read back; so does the new LEB's EB header.
    std::vector<u8> back(appended.size());
    {
        brevon_request *r = new_request(ch, BREVON_REQ_READ);
        r->data_op = BREVON_OP_RAW_DATA;
        r->leb = 4;
        r->offset = append_at;
        r->length = (u32)back.size();
        kzmt_sgl_map_bytes(r->sgl, back.data(), r->length);
        done(r, 0);
        EXPECT_TRUE(back == appended) << first_difference(appended, back);
    }
    std::vector<u8> hdr(ch->eb_layout.leading_bytes);
    ASSERT_EQ(0, zmt_read_raw_sync(ch, pos(9, 0), hdr.data(), (u32)hdr.size(), 0));
    EXPECT_EQ(0, zmt_eb_header_check(reinterpret_cast<const zmt_eb_header *>(hdr.data() + ch->geom.ecc_chunk_size),
                                     9, nullptr));

    // Masked reads of page 0 in 520-byte chunks (the 1024-byte ECC chunks
    // do not line up with them), each followed by a plain read of page 1.
    const u32 stride = 520, chunks = (cap + stride - 1) / stride;
    struct Mask {
        const char *what;
        std::function<bool(u32)> wanted;
    } masks[] = {
        {"every chunk", [](u32) { return true; }},
        {"the first three, then an unwanted run to the page end", [](u32 c) { return c < 3; }},
        {"a leading unwanted run", [](u32 c) { return c >= 5; }},
        {"every other chunk, ending unwanted", [&](u32 c) { return c % 2 == 0 && c + 1 < chunks; }},
        {"one chunk in the middle", [&](u32 c) { return c == chunks / 2; }},
    };
    for (const auto &k : masks) {
        SCOPED_TRACE(k.what);
        std::vector<u8> mask(128, 0), want;
        for (u32 c = 0; c < chunks; c++)
            if (k.wanted(c)) {
                mask[c / 8] |= (u8)(1u << (c % 8));
                u32 end = std::min((c + 1) * stride, cap);
                want.insert(want.end(), page0.begin() + c * stride, page0.begin() + end);
            }
        std::vector<u8> got(want.size());
        brevon_request *r = new_request(ch, BREVON_REQ_MASKED_PAGE_READ);
        r->data_op = BREVON_OP_RAW_DATA;
        r->leb = 5;
        r->offset = 0;
        r->packet_stride = stride;
        r->packet_mask = (u64)(uintptr_t)mask.data();
        r->length = (u32)got.size();
        kzmt_sgl_map_bytes(r->sgl, got.data(), r->length);
        done(r, 0);
        EXPECT_TRUE(got == want) << first_difference(want, got);
        std::vector<u8> plain(4096);
        r = new_request(ch, BREVON_REQ_READ);
        r->data_op = BREVON_OP_RAW_DATA;
        r->leb = 5;
        r->offset = cap + 2048;
        r->length = (u32)plain.size();
        kzmt_sgl_map_bytes(r->sgl, plain.data(), r->length);
        done(r, 0);
        EXPECT_TRUE(std::equal(plain.begin(), plain.end(), page1.begin() + 2048))
            << first_difference(std::vector<u8>(page1.begin() + 2048, page1.begin() + 2048 + 4096), plain);
    }
}

}  // namespace

// Bit errors on one pad of every chunk: below the hardware strength the card
// corrects them unseen; above it, up to the code's strength, the driver
// solves each flagged chunk and the card corrects it on the driver's
// positions (correction mode 1), with every corrected chunk charged to the
// pad in the channel's histogram; beyond the code the read fails with
// -1024.
TEST_F(EndToEnd, BitErrorsBelowAtAndAboveTheCodeStrength) {
    card::Settings st = card::small_card_settings();
    zamtrel_channel *ch = plug(st);
    const u32 t = ch->ecc.t;
    ASSERT_EQ(39u, t);
    ASSERT_EQ(30u, ch->ecc.hw_t);
    ASSERT_EQ(1u, ch->ecc.corr_mode);
    u32 cap = zmt_page_capacity(ch, 3, 0);
    const u32 chunks = cap / ch->geom.ecc_chunk_size;
    std::vector<u8> out(cap), in(cap);
    for (u32 i = 0; i < cap; i++)
        out[i] = (u8)(i * 13 + 5);
    u32 rec[15];
    ASSERT_EQ(0, zmt_erase_sync(ch, 3, rec, 0));
    ASSERT_EQ(0, zmt_page_program_sync(ch, pos(3, 0), out.data(), cap, rec)) << what_happened(*slot);
    struct Case {
        const char *what;
        unsigned bits;
        int rc;
        bool soft;
    } cases[] = {
        {"below the hardware strength", 12, 0, false},
        {"at the hardware strength", 30, 0, false},
        {"corrected in software", 35, 0, true},
        {"at the code strength", 39, 0, true},
        {"beyond the code, no retry", 45, -1024, true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        slot->card->faults().set_read_bit_errors(0, 1, k.bits);
        u64 events = ch->soft_ecc_events, bits = ch->soft_ecc_bits;
        u64 hist = k.bits <= t ? ch->soft_ecc_corrections[1 * t + k.bits - 1] : 0;
        std::fill(in.begin(), in.end(), 0);
        // Reads that may fail are made without retry here; the retry has its
        // own test.
        int rc = zmt_read_raw_sync(ch, pos(3, 0), in.data(), cap, k.rc ? 0x40000 : 0);
        EXPECT_EQ(k.rc, rc) << what_happened(*slot);
        if (rc == 0) {
            EXPECT_TRUE(out == in) << first_difference(out, in);
        }
        EXPECT_EQ(k.soft, ch->soft_ecc_events > events);
        if (k.soft && k.rc == 0) {
            EXPECT_EQ(bits + (u64)chunks * k.bits, ch->soft_ecc_bits);
            EXPECT_EQ(hist + chunks, ch->soft_ecc_corrections[1 * t + k.bits - 1]);
        }
        EXPECT_EQ(ZAMTREL_CHANNEL_RUNNING, zmt_chan_state(ch)) << what_happened(*slot);
    }
    slot->card->faults().clear();
    ASSERT_EQ(0, zmt_read_raw_sync(ch, pos(3, 0), in.data(), cap, 0x40000));
    EXPECT_TRUE(out == in);
}

// Flagged chunks are solved by the channel's worker, not in the completion
// drain. Readers on several threads read parts of a page whose every chunk
// needs software correction, over and over: in correction mode 1 (the card
// holds each flagged chunk until the driver sends its positions) every read
// returns the data written; a whole page queues more records than the
// solver's queue holds, so the drain leaves records on the ring until the
// solver frees a slot. In mode 0 (the card delivers the chunk as read) a
// chunk beyond the code must still fail every read that holds it: the read
// is not retired before its records are solved.
TEST_F(EndToEnd, FlaggedChunksSolvedByTheWorkerReachEveryReaderInOrder) {
    struct Case {
        const char *what;
        u32 corr_mode, bits;
        int rc;
    } cases[] = {
        {"mode 1, corrected in software", 1, 35, 0},
        {"mode 0, beyond the code", 0, 45, -1024},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        card::Settings st = card::small_card_settings();
        st.ecc_corr_mode = k.corr_mode;
        zamtrel_channel *ch = plug(st);
        ASSERT_EQ(k.corr_mode, ch->ecc.corr_mode);
        const u32 cap = zmt_page_capacity(ch, 3, 0), d = ch->geom.ecc_chunk_size;
        const u32 chunks = cap / d;
        std::vector<u8> out(cap);
        for (u32 i = 0; i < cap; i++)
            out[i] = (u8)(i * 7 + 3);
        u32 rec[15];
        ASSERT_EQ(0, zmt_erase_sync(ch, 3, rec, 0));
        ASSERT_EQ(0, zmt_page_program_sync(ch, pos(3, 0), out.data(), cap, rec)) << what_happened(*slot);
        slot->card->faults().set_read_bit_errors(0, 1, k.bits);
        u64 events = ch->soft_ecc_events;
        if (k.rc == 0) {
            ASSERT_GT(chunks, ZMT_SOFT_ECC_QUEUE);   // one read fills the queue
            std::vector<u8> in(cap, 0);
            ASSERT_EQ(0, zmt_read_raw_sync(ch, pos(3, 0), in.data(), cap, 0)) << what_happened(*slot);
            EXPECT_TRUE(out == in) << first_difference(out, in);
        }
        const int threads = 4, rounds = 25;
        std::atomic<int> wrong{0}, bad_rc{0};
        std::vector<std::thread> readers;
        for (int th = 0; th < threads; th++)
            readers.emplace_back([&, th] {
                u32 x = 77u + (u32)th;
                std::vector<u8> in(4 * d);
                for (int r = 0; r < rounds; r++) {
                    x = x * 1103515245u + 12345u;
                    u32 first = (x >> 8) % (chunks - 3), count = 1 + (x >> 20) % 4;
                    std::fill(in.begin(), in.end(), 0);
                    int rc = zmt_read_raw_sync(ch, pos(3, first * d), in.data(), count * d, k.rc ? 0x40000 : 0);
                    if (rc != k.rc)
                        bad_rc++;
                    else if (rc == 0 && !std::equal(in.begin(), in.begin() + count * d, out.begin() + first * d))
                        wrong++;
                }
            });
        for (auto &t : readers)
            t.join();
        EXPECT_EQ(0, bad_rc.load()) << what_happened(*slot);
        EXPECT_EQ(0, wrong.load());
        EXPECT_GE(ch->soft_ecc_events - events, (u64)threads * rounds);
        EXPECT_EQ(ch->ecc.posted, ch->ecc.solved);
        EXPECT_EQ(ZAMTREL_CHANNEL_RUNNING, zmt_chan_state(ch)) << what_happened(*slot);
        slot->card->faults().clear();
        slot->card->unplug();
        TearDown();
        SetUp();
    }
}

// Reads whose chunks all need software correction, many in flight, and the
// card detached while they run, at different moments: every read completes
// exactly once by the time the detach returns, one that reports success
// holds the data written, and no record is left unsolved.
struct FlaggedRead {
    std::vector<u8> buf;
    u32 first = 0, count = 0;
    std::atomic<int> calls{0};
    int status = 1;
};
void flagged_done(brevon_request *r)
{
    FlaggedRead *f = static_cast<FlaggedRead *>(r->callback_arg);
    f->status = r->status;
    brevon_request_put(r);
    f->calls.fetch_add(1);
}

TEST_F(EndToEnd, DetachRacingFlaggedChunksInFlightCompletesEveryRead) {
    const int kReads = 48;
    for (int wait_for : {0, 3, 12, 30}) {
        SCOPED_TRACE(wait_for);
        card::Settings st = card::small_card_settings();
        st.ecc_corr_mode = 1;
        zamtrel_channel *ch = plug(st);
        const u32 cap = zmt_page_capacity(ch, 3, 0), d = ch->geom.ecc_chunk_size;
        const u32 chunks = cap / d;
        std::vector<u8> out(cap);
        for (u32 i = 0; i < cap; i++)
            out[i] = (u8)(i * 13 + 5);
        ASSERT_EQ(0, zmt_erase_sync(ch, 3, nullptr, 0));
        ASSERT_EQ(0, zmt_page_program_sync(ch, pos(3, 0), out.data(), cap, nullptr)) << what_happened(*slot);
        slot->card->faults().set_read_bit_errors(0, 1, 35);
        std::vector<std::unique_ptr<FlaggedRead>> reads;
        u32 x = 91u + (u32)wait_for;
        for (int i = 0; i < kReads; i++) {
            auto f = std::make_unique<FlaggedRead>();
            x = x * 1103515245u + 12345u;
            f->first = (x >> 8) % (chunks - 8);
            f->count = 1 + (x >> 20) % 8;
            f->buf.assign(f->count * d, 0);
            brevon_request *r = new_request(ch, BREVON_REQ_READ);
            ASSERT_NE(nullptr, r);
            r->data_op = BREVON_OP_RAW_DATA;
            r->leb = 3;
            r->offset = f->first * d;
            r->length = f->count * d;
            r->flags2 |= BREVON_RF2_NO_RETRY;
            kzmt_sgl_map_bytes(r->sgl, f->buf.data(), r->length);
            r->callback = flagged_done;
            r->callback_arg = f.get();
            reads.push_back(std::move(f));
            brevon_submit_request(r);
        }
        auto completed = [&] {
            int n = 0;
            for (auto &f : reads)
                n += f->calls.load() > 0;
            return n;
        };
        auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (completed() < wait_for && std::chrono::steady_clock::now() < limit)
            std::this_thread::yield();
        slot->card->unplug();   // the channel is removed with the rest in flight
        for (int i = 0; i < kReads; i++) {
            const FlaggedRead &f = *reads[(size_t)i];
            ASSERT_EQ(1, f.calls.load()) << "read " << i << " of " << kReads;
            if (f.status == 0) {
                EXPECT_TRUE(std::equal(f.buf.begin(), f.buf.end(), out.begin() + f.first * d)) << "read " << i;
            }
        }
        EXPECT_EQ(ch->ecc.posted, ch->ecc.solved);
        TearDown();
        SetUp();
    }
}

// A pad beyond the code's strength, or dead: the read fails with -1024, and
// the retry rebuilds one data pad after the other from parity until the
// chunk decodes; the pad that recovered the data is recorded as failed.
TEST_F(EndToEnd, ReadRetryRebuildsTheFailingPadFromParity) {
    struct Case {
        const char *what;
        unsigned pad;
        bool dead;
        int retired;  // a pad the LEB lost before it was written (-1 none)
        u16 seed;     // the LEB's seed, which chooses its parity pad (0 as it is)
    } cases[] = {{"errors beyond the code on pad 1", 1, false, -1, 0},
                 {"dead pad 4", 4, true, -1, 0},
                 {"errors beyond the code on pad 1 of an LEB without pad 0, parity on pad 2", 1, false, 0, 110},
                 {"dead pad 5 of an LEB without pad 2", 5, true, 2, 0}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        zamtrel_channel *ch = plug(card::small_card_settings());
        ASSERT_EQ(1u, ch->geom.parity_width);
        const u32 full = zmt_page_capacity(ch, 3, 0);
        if (k.retired >= 0) {
            // As a reclaim leaves an LEB whose pad failed: the pad retired,
            // the LEB's pads laid out again.
            ASSERT_EQ(1, zmt_leb_map_retire_chip(ch, 3, zmt_chip_index(0, 0, (u32)k.retired, ch->geom.planes,
                                                                        ch->geom.total_pads)));
            if (k.seed)
                ch->lebmap->rec[3].seed = k.seed;
            zmt_leb_map_restore_leb_pads(ch, 3);
            ASSERT_LT(zmt_page_capacity(ch, 3, 0), full);
            ASSERT_TRUE(zmt_leb_map_data_mask(ch, 3, 0) & (1u << k.pad));
        }
        u32 cap = zmt_page_capacity(ch, 3, 0);
        std::vector<u8> out(cap), in(cap);
        for (u32 i = 0; i < cap; i++)
            out[i] = (u8)(i * 29 + 1);
        u32 rec[15];
        ASSERT_EQ(0, zmt_erase_sync(ch, 3, rec, 0));
        ASSERT_EQ(0, zmt_page_program_sync(ch, pos(3, 0), out.data(), cap, rec)) << what_happened(*slot);
        if (k.dead)
            slot->card->faults().set_pad_dead(0, k.pad, true);
        else
            slot->card->faults().set_read_bit_errors(0, k.pad, 50);
        ASSERT_EQ(-1024, zmt_read_raw_sync(ch, pos(3, 0), in.data(), cap, 0x40000));
        std::fill(in.begin(), in.end(), 0);
        vmk::log_clear();
        ASSERT_EQ(0, zmt_read_raw_sync(ch, pos(3, 0), in.data(), cap, 0)) << what_happened(*slot);
        EXPECT_TRUE(out == in) << first_difference(out, in);
        EXPECT_EQ(k.pad, ch->last_subst_pad[0]);
        ASSERT_NE(nullptr, ch->leb_info);
        EXPECT_EQ(k.pad, ch->leb_info[3].failed_pad[0]);
        u32 chip = zmt_chip_index(0, 0, k.pad, ch->geom.planes, ch->geom.total_pads);
        EXPECT_TRUE(ch->leb_info[3].marked_chips[chip / 32] & (1u << (chip % 32)));
        EXPECT_FALSE(vmk::log_contains("read failed"));
        // Later reads of the LEB rebuild the recorded pad from the start: no
        // retry at all.
        u64 retries = zmt_engine(ch)->retries;
        std::fill(in.begin(), in.end(), 0);
        ASSERT_EQ(0, zmt_read_raw_sync(ch, pos(3, 0), in.data(), cap, 0));
        EXPECT_TRUE(out == in);
        EXPECT_EQ(retries, zmt_engine(ch)->retries);
        EXPECT_EQ(ZAMTREL_CHANNEL_RUNNING, zmt_chan_state(ch));
        slot->card->unplug();
        TearDown();
        SetUp();
    }
}

// A page that cannot be read because one pad is dead or beyond the code:
// erased on every other pad (and by parity on the failing one) it is told
// erased, also on an LEB that lost a pad, whose parity cannot rebuild an
// erased pad; a written page never is, even one whose data lies on the
// failing pad alone, nor an erased one with two pads failing.
TEST_F(EndToEnd, PageErasedButForOneFailingPadIsToldFromAWrittenOne) {
    enum Data { kErased, kWritten, kOnFailingPadOnly };
    struct Case {
        const char *what;
        Data data;
        bool dead;
        int retired;   // a pad the LEB lost before it was written (-1 none)
        bool whiten;   // the LEB is whitened
        int second;    // a second failing pad (-1 none)
        bool recorded; // the failing pad is recorded as the LEB's failed one
        int erased;    // what the test answers
    } cases[] = {
        {"erased, dead pad 4", kErased, true, -1, false, -1, false, 1},
        {"erased, pad 1 beyond the code, LEB without pad 0", kErased, false, 0, false, -1, false, 1},
        {"erased, dead pad 5, LEB without pad 2, whitened", kErased, true, 2, true, -1, false, 1},
        {"erased, recorded dead pad 5, LEB without pad 2", kErased, true, 2, false, -1, true, 1},
        {"erased, dead pads 1 and 3, LEB without pad 0", kErased, true, 0, false, 3, false, 0},
        {"written, dead pad 4", kWritten, true, -1, false, -1, false, 0},
        {"written, dead pads 1 and 3, LEB without pad 0, whitened", kWritten, true, 0, true, 3, true, 0},
        {"written on the dead pad 5 only, LEB without pad 2", kOnFailingPadOnly, true, 2, false, -1, false, 0},
        {"written on the recorded dead pad 5 only, LEB without pad 2", kOnFailingPadOnly, true, 2, false, -1, true,
         0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        const u32 pad = k.data == kOnFailingPadOnly ? 5 : k.retired == 2 ? 5 : k.retired == 0 ? 1 : 4;
        zamtrel_channel *ch = plug(card::small_card_settings());
        ASSERT_EQ(1u, ch->geom.parity_width);
        if (k.retired >= 0) {
            ASSERT_EQ(1, zmt_leb_map_retire_chip(ch, 3, zmt_chip_index(0, 0, (u32)k.retired, ch->geom.planes,
                                                                        ch->geom.total_pads)));
        }
        zmt_leb_map_restore_leb_pads(ch, 3);
        ASSERT_TRUE(zmt_leb_map_data_mask(ch, 3, 0) & (1u << pad));
        const u32 cap = zmt_page_capacity(ch, 3, 0);
        std::vector<u8> out(cap, 0xFF), in(cap);
        for (u32 i = 0; i < cap; i++) {
            u32 on = zmt_paddr_to_chip(ch, zmt_paddr_pack(3, 0, 0), zmt_data_to_raw_offset(ch, i), 0xFFFFFFFFu,
                                       nullptr) % ch->geom.total_pads;
            if (k.data == kWritten || (k.data == kOnFailingPadOnly && on == pad))
                out[i] = (u8)(i * 29 + 1);
        }
        ASSERT_EQ(0, zmt_erase_sync(ch, 3, nullptr, 0));   // clears the LEB's seed
        if (k.whiten) {
            ASSERT_EQ(2u, zmt_leb_set_whitening(ch, 3, 0x7FF0, 2));
        }
        if (k.data != kErased) {
            ASSERT_EQ(0, zmt_page_program_sync(ch, pos(3, 0), out.data(), cap, nullptr)) << what_happened(*slot);
        }
        for (int p : {(int)pad, k.second}) {
            if (p < 0)
                continue;
            if (k.dead)
                slot->card->faults().set_pad_dead(0, (u32)p, true);
            else
                slot->card->faults().set_read_bit_errors(0, (u32)p, 50);
        }
        if (k.recorded) {
            ASSERT_NE(nullptr, ch->leb_info);
            ch->leb_info[3].failed_pad[0] = pad;
        }
        EXPECT_EQ(k.erased, zmt_page_erased_but_one_pad(ch, 3, 0, in.data())) << what_happened(*slot);
        EXPECT_EQ(ZAMTREL_CHANNEL_RUNNING, zmt_chan_state(ch));
        slot->card->faults().clear();
        slot->card->unplug();
        TearDown();
        SetUp();
    }
}

// Two reads of one page that fail together: the first takes the page's
// retry record, the second waits for it in the retry queue and takes it in
// turn; once both have given up with -1024 the queue is empty again (a
// channel that counts a waiter left behind never quiesces).
TEST_F(EndToEnd, ReadsWaitingForTheRetryRecordLeaveTheRetryQueue) {
    zamtrel_channel *ch = plug(card::small_card_settings());
    u32 cap = zmt_page_capacity(ch, 3, 0);
    std::vector<u8> out(cap, 0x3C);
    u32 rec[15];
    ASSERT_EQ(0, zmt_erase_sync(ch, 3, rec, 0));
    ASSERT_EQ(0, zmt_page_program_sync(ch, pos(3, 0), out.data(), cap, rec)) << what_happened(*slot);
    // Two dead pads: parity rebuilds only one, every retry is spent.
    slot->card->faults().set_pad_dead(0, 1, true);
    slot->card->faults().set_pad_dead(0, 2, true);
    // The reads are all queued on the bank before the first one fails.
    slot->card->faults().set_bank_stalled(0, true);
    std::vector<std::vector<u8>> in(2, std::vector<u8>(cap));
    std::vector<zamtrel_ioctx *> reads;
    for (auto &b : in) {
        zamtrel_ioctx *x = nullptr;
        ASSERT_EQ(0, zmt_read_raw_prepare(ch, pos(3, 0), b.data(), cap, 0, 1, &x));
        x->request->flags |= BREVON_RF_SYNC | BREVON_RF_IOCTX_DONE;
        brevon_submit_request(x->request);
        reads.push_back(x);
    }
    slot->card->faults().set_bank_stalled(0, false);
    for (zamtrel_ioctx *x : reads) {
        zmt_ioctx_wait(x);
        EXPECT_EQ(-1024, x->request->status);
        brevon_request_put(x->request);
    }
    EXPECT_EQ(2u, zmt_engine(ch)->retry_given_up);
    EXPECT_EQ(0u, zmt_engine(ch)->rr_q.count);
    slot->card->faults().clear();
}

// An LEB with a whitening seed: the card stores the page whitened except its
// first chunk, and every read, from the page start or from inside it, gets
// the data back; read with the seed gone, the rest of the page shows the
// whitening stream.
TEST_F(EndToEnd, WhitenedPagesReadBackFromAnyOffset) {
    zamtrel_channel *ch = plug(card::small_card_settings());
    const u32 cap = zmt_page_capacity(ch, 3, 1), d = ch->geom.ecc_chunk_size;
    std::vector<u8> out(cap), in(cap);
    for (u32 i = 0; i < cap; i++)
        out[i] = (u8)(i * 11 + 7);
    const u32 start = zmt_page_capacity(ch, 3, 0);   // page 1 of the LEB
    u32 rec[15];
    ASSERT_EQ(0, zmt_erase_sync(ch, 3, rec, 0));   // clears the LEB's seed
    ASSERT_EQ(2u, zmt_leb_set_whitening(ch, 3, 0x7FF0, 2));
    ASSERT_EQ(0, zmt_page_program_sync(ch, pos(3, 0), std::vector<u8>(start, 0).data(), start, rec));
    ASSERT_EQ(0, zmt_page_program_sync(ch, pos(3, start), out.data(), cap, rec)) << what_happened(*slot);
    ASSERT_EQ(0, zmt_read_raw_sync(ch, pos(3, start), in.data(), cap, 0)) << what_happened(*slot);
    EXPECT_TRUE(out == in) << first_difference(out, in);
    for (u32 skip : {d, 5 * d}) {
        std::vector<u8> part(cap - skip);
        ASSERT_EQ(0, zmt_read_raw_sync(ch, pos(3, start + skip), part.data(), cap - skip, 0));
        EXPECT_TRUE(std::equal(part.begin(), part.end(), out.begin() + skip)) << skip;
    }
    zmt_leb_set_whitening(ch, 3, 0, 2);
    ASSERT_EQ(0, zmt_read_raw_sync(ch, pos(3, start), in.data(), cap, 0));
    EXPECT_TRUE(std::equal(in.begin(), in.begin() + d, out.begin())) << "the first chunk is stored as it is";
    u32 same = 0;
    for (u32 i = d; i < cap; i++)
        same += in[i] == out[i];
    EXPECT_LT(same, (cap - d) / 64) << "the rest is whitened";
}

// A MAC header chunk whose copy on one pad is damaged beyond the card's code:
// the controller gives the chunk up (-1024), and the software code reads the
// header from the other copies; the rest of the page is untouched.
TEST_F(EndToEnd, DamagedMacHeaderCopyDecodesFromTheOthers) {
    zamtrel_channel *ch = plug(card::small_card_settings());
    const u32 d = ch->geom.ecc_chunk_size, pads = ch->geom.data_pads;
    zmt_bch *bch = zmt_bch_create_mac((u32)zmt_mac_codec_row(pads));
    ASSERT_NE(nullptr, bch);
    const zmt_mac_header hdr = {0x2345, 3, {0x7F, 0, 0, 0}};
    const u32 cap = zmt_page_capacity(ch, 3, 0);
    std::vector<u8> out(cap), in(cap);
    for (u32 i = 0; i < cap; i++)
        out[i] = (u8)(i * 3 + 1);
    u32 gen[2] = {5, 6};
    zmt_mac_header_build(bch, &hdr, out.data(), pads, d, gen, 1);
    u32 rec[15];
    ASSERT_EQ(0, zmt_erase_sync(ch, 3, rec, 0));
    ASSERT_EQ(0, zmt_page_program_sync(ch, pos(3, 0), out.data(), cap, rec)) << what_happened(*slot);
    slot->card->faults().set_read_bit_errors(0, 2, 60, true);
    ASSERT_EQ(-1024, zmt_read_raw_sync(ch, pos(3, 0), in.data(), d, 0x40000));
    EXPECT_NE(0, std::memcmp(in.data(), out.data(), d)) << "the chunk came as read, uncorrected";
    zmt_mac_header got{};
    ASSERT_EQ(0, zmt_mac_header_parse(bch, in.data(), d, &got, 3, &ch->geom, 0, 1));
    EXPECT_EQ(hdr.seed, got.seed);
    EXPECT_EQ(hdr.scheme, got.scheme);
    EXPECT_EQ(0x7Fu, got.mask[0]);
    u32 un = 0, inter = 0;
    EXPECT_EQ(0, zmt_mac_header_check(bch, in.data(), d, 3, &ch->geom, 0, &un, &inter));
    EXPECT_EQ(0x7Fu, un);
    EXPECT_EQ(0x7Fu, inter);
    ASSERT_EQ(0, zmt_read_raw_sync(ch, pos(3, d), in.data(), cap - d, 0x40000));
    EXPECT_TRUE(std::equal(in.begin(), in.begin() + (cap - d), out.begin() + d));
    zmt_bch_free(bch);
}

// A read of all pads (flag bit 9) that fails the card's code but whose MAC
// header still decodes completes with -1025 at once, without a retry; any
// other read of that chunk, or a chunk that holds no header, stays -1024.
TEST_F(EndToEnd, UncorrectableHeaderChunkThatDecodesCompletesWithMinus1025) {
    zamtrel_channel *ch = plug(card::small_card_settings());
    const u32 d = ch->geom.ecc_chunk_size, pads = ch->geom.data_pads;
    ASSERT_NE(nullptr, ch->lebmap);
    zmt_bch *bch = zmt_bch_create_mac((u32)zmt_mac_codec_row(pads));
    ASSERT_NE(nullptr, bch);
    const zmt_mac_header hdr = {0x2345, 3, {0x7F, 0, 0, 0}};
    const u32 cap = zmt_page_capacity(ch, 3, 0);
    std::vector<u8> out(cap), in(d);
    for (u32 i = 0; i < cap; i++)
        out[i] = (u8)(i * 3 + 1);
    std::vector<u8> plain(out);
    u32 gen[2] = {5, 6};
    zmt_mac_header_build(bch, &hdr, out.data(), pads, d, gen, 1);
    zmt_bch_free(bch);
    u32 rec[15];
    ASSERT_EQ(0, zmt_erase_sync(ch, 3, rec, 0));
    ASSERT_EQ(0, zmt_page_program_sync(ch, pos(3, 0), out.data(), cap, rec)) << what_happened(*slot);
    ASSERT_EQ(0, zmt_erase_sync(ch, 4, rec, 0));
    ASSERT_EQ(0, zmt_page_program_sync(ch, pos(4, 0), plain.data(), cap, rec)) << what_happened(*slot);
    struct Case {
        const char *what;
        u16 leb;
        u64 flags;
        int rc;
        bool retried;   // went through the read retry and gave up
    } cases[] = {
        {"header read of all pads", 3, BREVON_RF_ALL_PADS | BREVON_RF_CALLER_SUBST, -1025, false},
        {"the same chunk read without retry, not as a header", 3, BREVON_RF_LOWLEVEL2, -1024, false},
        {"header read of a chunk without a header", 4, BREVON_RF_ALL_PADS | BREVON_RF_CALLER_SUBST, -1024, true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        vmk::log_clear();
        const u64 spent = zmt_engine(ch)->retry_given_up;
        slot->card->faults().set_read_bit_errors(0, 2, 60, true);
        EXPECT_EQ(k.rc, zmt_read_raw_sync(ch, pos(k.leb, 0), in.data(), d, k.flags)) << what_happened(*slot);
        slot->card->faults().clear();
        EXPECT_EQ(k.retried, zmt_engine(ch)->retry_given_up != spent);
        EXPECT_EQ(k.retried, vmk::log_contains("read failed")) << what_happened(*slot);
        EXPECT_EQ(ZAMTREL_CHANNEL_RUNNING, zmt_chan_state(ch));
    }
}

// A stripe inspection read charges each chip the bits of the chosen chunk it
// holds: all data pads without substitution, the parity pad in place of the
// first data pad with it.
TEST_F(EndToEnd, StripeInspectionChargesTheChipsOfItsChunk) {
    zamtrel_channel *ch = plug(card::small_card_settings());
    const u32 R = ch->geom.ecc_chunk_size_raw;
    const u32 span = zmt_page_raw_capacity(ch, 3, 0);
    const u32 first = zmt_first_data_pad(ch, zmt_paddr_pack(3, 0, 0));
    const u32 parity = zmt_leb_map_parity_pad(ch, 3, 0);
    ASSERT_LT(first, 32u);
    ASSERT_LT(parity, 32u);
    for (int subst : {0, 1}) {
        SCOPED_TRACE(subst);
        std::unique_ptr<zmt_inspect_record> rec(new zmt_inspect_record{});
        brevon_request req{};
        req.channel = ch;
        brevon_chip_counts cc{};
        zmt_inspect_setup_stripe_read(&req, zmt_paddr_pack(3, 2, 0), span, subst, &cc, rec.get());
        EXPECT_EQ(ch->geom.ecc_chunk_size, req.length);
        EXPECT_EQ(subst != 0, (req.flags & BREVON_RF_SUBST) != 0);
        u32 bits = 0;
        for (u32 pad = 0; pad < ch->geom.total_pads; pad++)
            bits += rec->chip[zmt_chip_index(0, 0, pad, ch->geom.planes, ch->geom.total_pads)].inspected;
        EXPECT_EQ(8 * R, bits);
        EXPECT_EQ(subst != 0, rec->chip[parity].inspected != 0);
        EXPECT_EQ(subst == 0, rec->chip[first].inspected != 0);
    }
}

// The chunk a stripe read picks is the page number modulo the chunks of the
// span, counted in data chunks: consecutive pages walk every chunk of a
// page's data once, and however large a span the caller gives, the chunk
// lies whole inside the page.
TEST_F(EndToEnd, StripeInspectionWalksEveryChunkOfTheSpan) {
    zamtrel_channel *ch = plug(card::small_card_settings());
    const u32 R = ch->geom.ecc_chunk_size_raw, D = ch->geom.ecc_chunk_size;
    const u16 leb = 3;
    const u32 data = zmt_page_capacity(ch, leb, 0), raw = zmt_page_raw_capacity(ch, leb, 0);
    ASSERT_LT(D, R);
    ASSERT_EQ(0u, data % D);
    const u32 chunks = data / D;
    const u32 pages = ch->geom.block_num_pages;
    ASSERT_GE(pages, 2 * chunks) << "the walk needs two rounds of pages";
    // The chunk index the request reads, or -1 when it is none of the page.
    auto chosen = [&](const brevon_request &req, u16 page) -> int {
        for (u32 k = 0; k * R + R <= raw; k++) {
            zmt_nv_rec nv;
            zmt_raw_paddr_to_nv_addr(ch, zmt_paddr_pack(leb, page, k * R), &nv);
            if (nv.position == req.offset && nv.leb == req.leb)
                return (int)k;
        }
        return -1;
    };
    struct Case {
        const char *what;
        u32 span;
        bool every_chunk;   // the walk meets every chunk of the page
    } cases[] = {
        {"the page's data bytes", data, true},
        {"the page's raw bytes", raw, false},
        {"twice the raw bytes", 2 * raw, false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        std::vector<u32> seen(chunks, 0);
        for (u16 page = 0; page < 2 * chunks; page++) {
            std::unique_ptr<zmt_inspect_record> rec(new zmt_inspect_record{});
            brevon_request req{};
            req.channel = ch;
            brevon_chip_counts cc{};
            zmt_inspect_setup_stripe_read(&req, zmt_paddr_pack(leb, page, 0), k.span, 0, &cc, rec.get());
            int c = chosen(req, page);
            ASSERT_GE(c, 0) << "page " << page << ": the chunk runs past the page";
            if ((u32)c < chunks)
                seen[c]++;
        }
        if (k.every_chunk) {
            for (u32 c = 0; c < chunks; c++)
                EXPECT_EQ(2u, seen[c]) << "chunk " << c;
        }
    }
}
