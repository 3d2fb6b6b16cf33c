// The log over a channel on the card model (the small card and a two-plane
// card): set-up and teardown, the free pool handing out LEBs by erase count
// at each erase-block transition, the EB headers, footers and index lists
// those transitions write (read back from the card and checked field by
// field), and the reserve check switching the write mode at its thresholds.
// A test helper stands in for the format: it erases the LEBs and gives
// them to the log as erased.
#include <gtest/gtest.h>

#include "src/kernel/channel/card_session.h"
#include "src/kernel/store/erased_log.h"

#include "kzmt_mem.h"
#include "channel/lebmap/zmt_lebmap.h"
#include "channel/zmt_chan_log_ops.h"
#include "channel/zmt_equalization.h"
#include "channel/zmt_leb_info.h"
#include "channel/zmt_req_engine.h"
#include "channel/zmt_request.h"
#include "store/log/zmt_eb_header.h"
#include "store/log/zmt_log.h"
#include "store/log/zmt_log_init.h"
#include "store/log/zmt_log_leb.h"
#include "store/log/zmt_log_pool.h"
#include "store/log/zmt_log_state.h"
#include "store/meta/zmt_mblk.h"
#include "store/zmt_store_upper_ops.h"

#include <card/card.h>
#include <card/pci_ids.h>
#include <vmk/log.h>
#include <vmk/pci.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

// The client device's write-mode switch, recorded.
std::vector<std::pair<u32, u32>> g_modes;
int zmt_device_set_write_mode(struct zmt_device *, u32 mode, u32 reason) {
    g_modes.emplace_back(mode, reason);
    return 0;
}

// The stand-in above, registered as the device layer over the store.
const zmt_store_upper_ops k_upper_ops = {.device_set_write_mode = zmt_device_set_write_mode};
const bool k_upper_registered = (zmt_store_set_upper_ops(&k_upper_ops), true);

namespace {

u64 pos(u16 leb, u32 offset) { return (u64)offset | ((u64)leb << 32); }
u16 get16(const u8 *p) { u16 v; std::memcpy(&v, p, 2); return v; }
u32 get32(const u8 *p) { u32 v; std::memcpy(&v, p, 4); return v; }
u64 get64(const u8 *p) { u64 v; std::memcpy(&v, p, 8); return v; }

struct Card {
    const char *what;
    bool two_plane;
    bool dyn_eq;  // a part with read-level equalization
};
const Card kCards[] = {{"small card", false, false}, {"two-plane card", true, false},
                       {"small card with equalization", false, true}};

class LogOnCard : public ::testing::TestWithParam<Card> {
protected:
    zmt_test::card_session s;
    zamtrel_channel *ch = nullptr;
    zmt_test::ErasedLog cl;
    zmt_log &log = cl.log;
    zmt_log_info &info = cl.info;

    void SetUp() override {
        g_modes.clear();
        s.open_in_memory();
        ASSERT_EQ(0, zmt_mblk_cache_init());
        card::Settings &st = s.settings;
        const bool two_plane = GetParam().two_plane;
        if (two_plane) {
            const u8 id[5] = {0x2c, 0x88, 0x04, 0x4b, 0xa9};
            std::copy(id, id + 5, st.nand_id.begin());
            st.reg_122c = 2 * (8192 + 640) * 8;  // page buffers that hold two planes of 8 lanes
        }
        st.dyn_eq = GetParam().dyn_eq;
        s.configure = [two_plane](zamtrel_channel *c) { c->board.two_plane = two_plane ? 1 : 0; };
        s.post_register = false;
        ch = s.power_on();
        ASSERT_NE(nullptr, ch);
        ASSERT_EQ(0, s.slot->init_rc) << ::testing::PrintToString(vmk::log_lines());
        ASSERT_EQ(two_plane ? 2u : 1u, ch->geom.planes);
        ASSERT_EQ(0, s.start_rc);
        ASSERT_NE(nullptr, ch->lebmap);
    }
    void TearDown() override {
        cl.down();
        s.power_off();
        zmt_mblk_cache_cleanup();
        s.close();
    }

    int init_log() { return cl.init(ch); }
    void format(u16 first, const std::vector<u32> &counts) { cl.give_erased(ch, first, counts); }

    // Appends `packets` 512-byte data packets with LBAs from `lba`; returns
    // the position where the first landed.
    zmt_request_position append(u64 lba, u32 packets, const u8 *data) {
        zamtrel_ioctx *ctx = zmt_test::packet_request(ch, BREVON_REQ_APPEND, 0x90, lba, 0, 0,
                                                      const_cast<u8 *>(data), packets * 512);
        zmt_request_position at{};
        EXPECT_EQ(0, zmt_request_issue_sync_cb(ctx, &at, nullptr, nullptr));
        return at;
    }
    int read_packets(u16 leb, u32 offset, u8 type, u64 lba, u8 *buf, u32 bytes) {
        return zmt_request_issue_sync_cb(zmt_test::packet_request(ch, BREVON_REQ_READ, type, lba, leb, offset, buf, bytes),
                                         nullptr, nullptr, nullptr);
    }
    std::string host_log() { return ::testing::PrintToString(vmk::log_lines()); }
};

INSTANTIATE_TEST_SUITE_P(Cards, LogOnCard, ::testing::ValuesIn(kCards),
                         [](const ::testing::TestParamInfo<Card> &p) {
                             return std::string(p.param.two_plane ? "TwoPlane" : "Small") +
                                    (p.param.dyn_eq ? "Equalized" : "");
                         });

TEST_P(LogOnCard, InitSetsTheLogUpAndTeardownUndoesIt) {
    info.atomic_writes = 1;
    ASSERT_EQ(0, init_log()) << host_log();
    EXPECT_NE(nullptr, log.atomic_ctx) << "an atomic-write log has its contexts";
    EXPECT_EQ(ch, log.channel);
    EXPECT_EQ(&log, ch->log);
    EXPECT_EQ(&zmt_log_channel_table, ch->log_ops);
    EXPECT_EQ(&zmt_log_own_store_ops, log.ops);
    EXPECT_EQ((u32)ZMT_LOG_SETUP, log.state.state);
    EXPECT_STREQ("data", log.name);
    u16 first = 0xFFFF, count = 0;
    ASSERT_EQ(0, zmt_log_leb_range("zmc5", "data", ch, &first, &count));
    EXPECT_EQ(first, log.first_leb);
    EXPECT_EQ(count, log.leb_count);
    EXPECT_TRUE(vmk::log_contains("zmc5: setting channel range data to [" + std::to_string(first) + " .. " +
                                  std::to_string(first + count - 1) + "]"))
        << host_log();
    // The layout the channel now writes with: a MAC chunk plus the header
    // area in whole chunks, the packet index in whole packets.
    u32 c = ch->geom.ecc_chunk_size;
    const zmt_eb_layout &l = ch->eb_layout;
    EXPECT_EQ(c + (16584 + c - 1) / c * c, l.leading_bytes);
    EXPECT_EQ(0u, l.trailing_bytes % 520);
    EXPECT_GE(l.trailing_bytes, 10016u);
    EXPECT_LT(l.trailing_bytes, 10016u + 520);
    EXPECT_EQ(512u, l.packet_bytes);
    EXPECT_EQ(520u, l.packet_stride);
    u32 P = (ch->geom.leb_data_bytes - l.leading_bytes - l.trailing_bytes) / 520;
    EXPECT_EQ(P + 1, log.addr_stride);
    EXPECT_EQ(16 + (u64)(P + 1) * (first + count - 1) + P - 1, log.last_addr);
    EXPECT_EQ(1u, zmt_engine(ch)->footer_mode);
    // A store lookup walks the real log: the used chain is empty.
    u16 next = 0;
    EXPECT_EQ(-ENOENT, zmt_log_op_next_leb(ch, first, &next));
    EXPECT_EQ(0xFFFF, next);

    EXPECT_EQ(0, zmt_log_teardown(&log));
    cl.up = false;
    EXPECT_EQ(nullptr, ch->log);
    EXPECT_EQ(nullptr, ch->log_ops);
    EXPECT_EQ(nullptr, log.scratch);
    EXPECT_EQ(nullptr, log.atomic_ctx);
    EXPECT_EQ(ZAMTREL_CHANNEL_RUNNING, zmt_chan_state(ch));
    EXPECT_EQ(0xFFFF, ch->res.write_pos.leb) << "no append point survives the log";
    EXPECT_EQ(0, zmt_log_teardown(&log)) << "a second teardown finds nothing to undo";
}

TEST_P(LogOnCard, WithNoLebInServiceInitFailsAndBindsNothing) {
    for (u32 l = 0; l < ch->lebmap->leb_count; l++)
        ch->lebmap->rec[l].state = ZMT_LEB_STATE_RETIRED;
    vmk::log_clear();
    EXPECT_EQ(-ENODEV, init_log());
    EXPECT_TRUE(vmk::log_contains("zmc5: no LEB of the channel is in service; log data not set up")) << host_log();
    EXPECT_EQ(nullptr, ch->log);
    EXPECT_EQ(nullptr, ch->log_ops);
}

// Appends run over three LEBs: each transition takes the free LEB with the
// lowest erase count, closes the old append LEB and opens the new one with
// its EB header; every closed LEB ends with a footer whose index lists name
// every packet it holds.
TEST_P(LogOnCard, AppendsAcrossTransitionsWriteHeadersFootersAndIndexLists) {
    info.persistent_trim = 1;  // the log keeps validity-bitmap records
    ASSERT_EQ(0, init_log()) << host_log();
    const u16 f = (u16)(log.first_leb + 2);  // leave the LEB map copies alone
    const std::vector<u32> counts = {9, 4, 7, 4, 12, 2};
    format(f, counts);
    ASSERT_EQ(6u, log.free_count);
    // Ascending erase counts, equal counts in arrival order.
    const std::vector<u16> order = {(u16)(f + 5), (u16)(f + 1), (u16)(f + 3), (u16)(f + 2), (u16)f, (u16)(f + 4)};

    const u32 H = ch->eb_layout.leading_bytes, T = ch->eb_layout.trailing_bytes;
    std::vector<u8> data(32 * 512);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (u8)(i * 13 + i / 512);
    std::map<u16, std::vector<std::pair<u32, u64>>> written;  // LEB -> (position, LBA) of each packet
    u64 lba = 0x1000;
    while (log.used_count < 3) {
        if (ch->res.write_pos.leb == ZMT_NO_LEB) {
            zamtrel_ioctx *adv = brevon_request_get(ch, 1);
            adv->request->type = BREVON_REQ_ADVANCE_APPEND_POINT;
            adv->request->leb = ZMT_NO_LEB;
            ASSERT_EQ(0, zmt_request_issue_sync_cb(adv, nullptr, nullptr, nullptr)) << host_log();
        }
        u16 at_leb = ch->res.write_pos.leb;
        zmt_request_position at = append(lba, 32, data.data());
        ASSERT_EQ(ZAMTREL_CHANNEL_RUNNING, zmt_chan_state(ch)) << host_log();
        // A request split at the packet end puts its first packets in the
        // old LEB and the rest in the new one.
        u32 E = zmt_leb_packet_end(ch, at.leb);
        u32 in_first = at.leb == at_leb ? std::min<u32>(32, (E - at.position) / 520) : 0;
        for (u32 i = 0; i < 32; i++) {
            if (i < in_first || at.leb != at_leb)
                written[at.leb].push_back({at.position + i * 520, lba + i});
        }
        if (in_first < 32 && at.leb == at_leb) {
            u16 nl = ch->res.write_pos.leb;
            u32 rest = 32 - in_first;
            u32 start = ch->res.write_pos.position - rest * 520;
            for (u32 i = 0; i < rest; i++)
                written[nl].push_back({start + i * 520, lba + in_first + i});
        }
        lba += 32;
        ASSERT_LT(lba, 0x1000u + 4ull * log.addr_stride) << "no transition";
    }
    // The used chain: the first three LEBs of the pool order, sequences 64
    // apart, the last one appending.
    ASSERT_EQ(3u, log.used_count);
    EXPECT_EQ(order[0], log.oldest_leb);
    EXPECT_EQ(order[2], log.append_leb);
    EXPECT_EQ(3u, log.free_count);
    for (int i = 0; i < 3; i++) {
        const zmt_log_leb &r = log.lebs[order[i]];
        EXPECT_EQ(64u * (i + 1), r.sequence) << i;
        EXPECT_EQ(i ? order[i - 1] : 0xFFFF, r.prev) << i;
        EXPECT_EQ(i < 2 ? order[i + 1] : 0xFFFF, r.next) << i;
        EXPECT_EQ(i < 2 ? (u32)ZMT_LEB_FUNC_CLOSED : (u32)ZMT_LEB_FUNC_WRITING, r.functional_state.state) << i;
    }
    EXPECT_EQ(order[3], log.free_head);
    // An append LEB reads with fresh equalization values; a pooled LEB keeps
    // the preset its erase gave it.
    if (zmt_equalization_on(ch)) {
        auto bank0 = [&](u16 leb) {
            std::vector<u8> all((size_t)ch->eq.banks * ch->eq.row_bytes);
            zmt_equalization_compute_leb(ch, leb, all.data());
            return std::vector<s8>(all.begin(), all.begin() + ch->eq.row_bytes);
        };
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(std::vector<s8>(ch->eq.row_bytes, 0), bank0(order[i])) << i;
        EXPECT_EQ(std::vector<s8>(ch->eq.row_bytes, ch->eq.preset), bank0(order[3]));
        EXPECT_NE(0, ch->eq.preset);
    }
    // Each new append LEB joined the queue of validity-bitmap records.
    std::vector<u16> queued;
    for (zmt_log_leb_link *q = log.vbm_queue.next; q && q != &log.vbm_queue; q = q->next)
        queued.push_back((u16)(reinterpret_cast<zmt_log_leb *>(reinterpret_cast<u8 *>(q) -
                                                               offsetof(zmt_log_leb, vbm_link)) -
                               log.lebs));
    EXPECT_EQ((std::vector<u16>{order[0], order[1], order[2]}), queued);

    for (int i = 0; i < 3; i++) {
        u16 leb = order[i];
        SCOPED_TRACE("LEB " + std::to_string(leb));
        // The EB header, one chunk into the LEB.
        std::vector<u8> area(H);
        ASSERT_EQ(0, zmt_read_raw_sync(ch, pos(leb, 0), area.data(), H, 0)) << host_log();
        const zmt_eb_header *h = reinterpret_cast<const zmt_eb_header *>(area.data() + ch->geom.ecc_chunk_size);
        const char *why = nullptr;
        EXPECT_EQ(0, zmt_eb_header_check(h, leb, &why)) << (why ? why : "");
        EXPECT_EQ(H, h->header_bytes);
        EXPECT_EQ(T, h->trailer_bytes);
        EXPECT_EQ(512u, h->sector_size);
        EXPECT_EQ(64u * (i + 1), h->sequence);
        EXPECT_EQ(counts[leb - f], h->erase_count);
        EXPECT_EQ(0x51u, h->format_sequence);
        EXPECT_EQ(1000u, h->capacity);
        EXPECT_EQ(0x1234u, h->format_word);
        EXPECT_EQ(1u, h->fast_rescan);
        EXPECT_EQ(ZMT_EB_FEATURE_TRIM, h->features);
        EXPECT_EQ(0xFFFFu, h->header_tag);
        EXPECT_EQ(0, std::memcmp(h->volume_id, info.volume_id, 16));
        EXPECT_EQ(0, std::memcmp(h->pad_mask, ch->lebmap->rec[leb].pad_mask, sizeof(h->pad_mask)));
        EXPECT_EQ(0xFA, area[ch->geom.ecc_chunk_size + ZMT_EB_HEADER_BYTES]) << "the rest of the area";
        // The first packets read back through the packet headers.
        const auto &w = written[leb];
        ASSERT_FALSE(w.empty());
        std::vector<u8> back(512);
        ASSERT_EQ(0, read_packets(leb, w[0].first, 0x90, w[0].second, back.data(), 512)) << host_log();
        u32 k = (u32)((w[0].second - 0x1000) % 32);
        EXPECT_EQ(0, std::memcmp(back.data(), data.data() + k * 512, 512));
        if (i == 2)
            continue;  // still appending: no footer yet
        // The footer right behind the packet area.
        u32 E = zmt_leb_packet_end(ch, leb);
        std::vector<u8> ft(T);
        ASSERT_EQ(0, zmt_read_raw_sync(ch, pos(leb, E), ft.data(), T, 0)) << host_log();
        zmt_packet_header ph = zmt_packet_header_get(ft.data());
        EXPECT_EQ(0x85, ph.opcode);
        EXPECT_EQ(0x00FFFFFFFAF60000ull + leb, ph.lba);
        EXPECT_EQ(0u, get32(ft.data() + 12) & 1) << "no list dropped";
        u32 lists = get16(ft.data() + 18);
        ASSERT_GE(lists, 1u);
        ASSERT_LE(lists, 32u) << "every list still in the ring";
        EXPECT_EQ(32u, get16(ft.data() + 22));
        EXPECT_EQ(lists * get16(ft.data() + 20), ch->leb_info[leb].index_list_packets);
        // Every list, read back as packets, and its entries decoded: together
        // they name each packet of the LEB at its position.
        std::vector<std::pair<u32, u64>> noted;
        for (u32 s = 0; s < lists; s++) {
            const u8 *e = ft.data() + 24 + 8 * s;
            ASSERT_EQ(s, get16(e));
            u32 pk = get16(e + 2), at = get32(e + 4);
            ASSERT_GT(pk, 0u);
            ASSERT_LE(at + pk * 520, E);
            std::vector<u8> lst(pk * 512);
            ASSERT_EQ(0, read_packets(leb, at, 0xA0, 0x00FFFFFFFFFF7A00ull, lst.data(), (u32)lst.size()))
                << host_log();
            EXPECT_EQ(1, lst[0]);
            EXPECT_EQ(1, lst[1]);
            EXPECT_EQ(leb, get16(&lst[2]));
            u32 cap = get32(&lst[8]), used = get32(&lst[12]);
            ASSERT_LE(used, cap);
            ASSERT_LE(40 + 8 * (u64)used, lst.size());
            EXPECT_EQ(520u, get32(&lst[16]));
            EXPECT_EQ(s, get16(&lst[32]));
            EXPECT_EQ(8u, get16(&lst[34]));
            // The list names what its ring slot held before it: nothing
            // while the ring has not wrapped.
            EXPECT_EQ(0u, get64(&lst[24]));
            u32 expected = 0, pending = 0, pending_at = 0;
            for (u32 n = 0; n < used; n++) {
                u64 v = get64(&lst[40 + 8 * n]);
                u32 top = (u32)(v >> 56);
                u64 first_lba = v & 0x00FFFFFFFFFFFFFFull;
                if (top == 0x8C) {
                    pending = (u32)(v >> 32) & 0xFFFF;
                    pending_at = (u32)v;
                    continue;
                }
                u32 cnt = top < 0x80 ? top + 1 : (pending ? pending : 1);
                u32 at0 = top < 0x80 || !pending ? expected : pending_at;
                for (u32 q = 0; q < cnt; q++)
                    noted.push_back({at0 + q * 520, first_lba + q});
                expected = at0 + cnt * 520;
                pending = 0;
            }
        }
        EXPECT_EQ(w, noted) << "index lists against the packets written";
    }
}

// The reserve check at attach: the write mode follows where the available
// packets stand against the thresholds made from the format's capacity.
TEST_P(LogOnCard, ReserveCheckSwitchesWriteModesAtItsThresholds) {
    struct Case {
        u32 per_mille;  // available packets per 1000 capacity sectors
        int mode;       // 0 none, 1 reduced write, 2 read-only
    } cases[] = {{1020, 2}, {1049, 2}, {1051, 1}, {1099, 1}, {1101, 0}, {1300, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.per_mille);
        ch->reserve_figures[0] = 1000;  // reduced write below 110 %
        ch->reserve_figures[2] = 500;   // read-only below 105 %
        info.fast_rescan = 0;
        u32 lebs = 4;
        // The capacity is set from what the LEBs will offer.
        ASSERT_EQ(0, init_log());
        u16 f = (u16)(log.first_leb + 2);
        u64 avail = 0;
        for (u32 i = 0; i < lebs; i++)
            avail += zmt_log_eb_data_packets(&log, (u16)(f + i));
        cl.down();
        info.capacity = avail * 1000 / c.per_mille;
        ASSERT_EQ(0, init_log());
        // The switches go to the log's own client.
        zmt_log_set_client(&log, &log, nullptr);
        g_modes.clear();
        format(f, std::vector<u32>(lebs, 1));
        if (c.mode)
            EXPECT_EQ((std::vector<std::pair<u32, u32>>{{(u32)c.mode, 5u}}), g_modes);
        else
            EXPECT_TRUE(g_modes.empty());
        cl.down();
    }
}

}  // namespace

namespace {

struct FailCalls {
    static inline std::vector<u32> reasons;
    static void failed(zmt_log *, u32 reason, u64, u64) { reasons.push_back(reason); }
};
const zmt_log_client_ops kFailClient = {FailCalls::failed, nullptr, nullptr, nullptr};

// The scan's append point: the channel takes it, the LEB the channel
// appended to before is closed, and a move the LEB states refuse fails the
// log.
TEST_P(LogOnCard, RecoveredAppendPointMovesTheLebStates) {
    ASSERT_EQ(0, init_log()) << host_log();
    zmt_log_set_client(&log, this, &kFailClient);
    FailCalls::reasons.clear();
    const u16 a = (u16)(log.first_leb + 3), b = (u16)(log.first_leb + 4), c = (u16)(log.first_leb + 5);
    ASSERT_EQ(1, zmt_leb_func_transition(a, &log, ZMT_LEB_FUNC_CLOSED, 0));
    ASSERT_EQ(1, zmt_leb_func_transition(b, &log, ZMT_LEB_FUNC_CLOSED, 0));
    ASSERT_EQ(1, zmt_leb_func_transition(c, &log, ZMT_LEB_FUNC_ERASED, 0));
    const u32 D = zmt_page_capacity(ch, a, 0);  // append points start pages
    struct Step {
        u16 leb;
        u32 offset;
        int rc;
        u32 a_state, b_state;
    } steps[] = {
        {a, 0, 0, ZMT_LEB_FUNC_WRITING, ZMT_LEB_FUNC_CLOSED},  // no append point before
        {a, 2 * D, 0, ZMT_LEB_FUNC_WRITING, ZMT_LEB_FUNC_CLOSED},  // the same LEB again
        {b, 0, 0, ZMT_LEB_FUNC_CLOSED, ZMT_LEB_FUNC_WRITING},      // the old one is closed
        {0xFFFF, 0, 0, ZMT_LEB_FUNC_CLOSED, ZMT_LEB_FUNC_CLOSED},  // none: only the close
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.leb);
        EXPECT_EQ(s.rc, zmt_log_set_recovered_append_point(&log, pos(s.leb, s.offset))) << host_log();
        EXPECT_EQ(s.leb, ch->res.write_pos.leb);
        if (s.leb != 0xFFFF) {
            EXPECT_EQ(s.offset, ch->res.write_pos.position);
        }
        EXPECT_EQ(s.a_state, log.lebs[a].functional_state.state);
        EXPECT_EQ(s.b_state, log.lebs[b].functional_state.state);
        EXPECT_TRUE(FailCalls::reasons.empty());
    }
    // An erased LEB cannot be the recovered append point: the log fails.
    EXPECT_EQ(-EIO, zmt_log_set_recovered_append_point(&log, pos(c, 0)));
    EXPECT_EQ((std::vector<u32>{ZMT_LOG_FAIL_APPEND_POINT}), FailCalls::reasons);
    EXPECT_EQ((u32)ZMT_LOG_UNRECOVERABLE_ERROR, log.state.state);
    EXPECT_EQ((u32)ZMT_LEB_FUNC_ERASED, log.lebs[c].functional_state.state);
}

// What a format of a sector size could hold: the packets of the in-service
// LEBs under that size's layout; an LEB smaller than its header and trailer
// adds nothing.
TEST_P(LogOnCard, FormatMaxSectorsCountsTheInServiceLebs) {
    const u32 c = ch->geom.ecc_chunk_size;
    auto expect = [&](u32 S) {
        u32 packet = S + 8, H = c + (16584 + c - 1) / c * c, T = (10016 + packet - 1) / packet * packet;
        u64 sum = 0;
        for (u16 l = 0; l < ch->geom.num_erase_blocks; l++)
            if (zmt_leb_map_is_in_service(ch, l) && zmt_leb_capacity(ch, l) > H + T)
                sum += (zmt_leb_capacity(ch, l) - H - T) / packet;
        return sum;
    };
    const u64 all512 = expect(512);
    ASSERT_GT(all512, 0u);
    EXPECT_EQ(all512, zmt_format_max_sectors(ch, 0)) << "the default sector size is 512";
    EXPECT_EQ(all512, zmt_format_max_sectors(ch, 512));
    EXPECT_EQ(expect(4096), zmt_format_max_sectors(ch, 4096));
    EXPECT_LT(zmt_format_max_sectors(ch, 4096), all512);
    // One LEB out of service and one too small to hold a packet.
    const u16 out = 6, tiny = 7;
    const u64 per = (zmt_leb_capacity(ch, out) - (c + (16584 + c - 1) / c * c) - 10400) / 520;
    ch->lebmap->rec[out].state = ZMT_LEB_STATE_RETIRED;
    const u64 tiny_packets = (zmt_leb_capacity(ch, tiny) - (c + (16584 + c - 1) / c * c) - 10400) / 520;
    ch->leb_info[tiny].cached_capacity = 1000;
    EXPECT_EQ(all512 - per - tiny_packets, zmt_format_max_sectors(ch, 512));
}

}  // namespace

namespace {

// A log set up again with another sector size (a format of a new size):
// the channel's packet ends follow the new layout, not the old one's.
TEST_P(LogOnCard, PacketEndsFollowANewLayout) {
    const u16 leb = (u16)(log.first_leb + 3);
    struct Case {
        u32 sector;
    } cases[] = {{512}, {4096}, {512}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sector);
        info.sector_size = c.sector;
        ASSERT_EQ(0, init_log());
        const zmt_eb_layout &l = ch->eb_layout;
        u32 cap = zmt_leb_capacity(ch, leb);
        EXPECT_EQ(l.leading_bytes + (cap - l.leading_bytes - l.trailing_bytes) / l.packet_stride * l.packet_stride,
                  zmt_leb_packet_end(ch, leb));
        EXPECT_EQ(0u, (zmt_leb_packet_end(ch, leb) - l.leading_bytes) % (c.sector + 8));
        cl.down();
    }
}

}  // namespace

namespace {

// With index lists, data packets still lie in any packet slot of an LEB: an
// LEB's packet count for log addresses is its slots, so advancing an address
// in the last slots stays in its LEB.
TEST_P(LogOnCard, LogAddressesAdvanceOverEveryPacketSlot) {
    ASSERT_EQ(0, init_log()) << host_log();
    ASSERT_EQ(1u, zmt_engine(ch)->footer_mode);
    const u16 leb = (u16)(log.first_leb + 3);
    const u32 slots = (zmt_leb_packet_end(ch, leb) - ch->eb_layout.leading_bytes) / ch->eb_layout.packet_stride;
    ASSERT_LT(zmt_log_eb_data_packets(&log, leb), slots) << "the index lists take some of the data";
    EXPECT_EQ(slots, zmt_log_leb_packets(&log, leb));
    const u64 a = 16 + (u64)leb * log.addr_stride + slots - 2;
    EXPECT_EQ(a + 1, zmt_log_addr_advance(&log, a, 1));
}

}  // namespace
