// The append point, erase-block transitions with header, footer and index
// lists, flush deadlines and read-behind-write parking, on the memory
// channel (the ring is read back; completions are faked).
#include "src/kernel/channel/req_fixture.h"

#include "kzmt_time.h"
#include "channel/zmt_ioc.h"

#include <cstring>

namespace {

u16 g_next = 1;
int g_transitions = 0;
int next_append_leb(zamtrel_channel *, void *arg)
{
    auto *tr = static_cast<zmt_eb_transition *>(arg);
    g_transitions++;
    *tr->leb = g_next++;
    std::memset(tr->header, 0xEB, 1024);   // the layout's leading bytes
    *tr->header_bytes = 1024;
    return 0;
}
int refuse_leb(zamtrel_channel *, void *) { return -28; }
int oversized_header(zamtrel_channel *, void *arg)
{
    auto *tr = static_cast<zmt_eb_transition *>(arg);
    *tr->leb = g_next++;
    *tr->header_bytes = tr->header_capacity + 8;   // more than the buffer holds
    return 0;
}
zmt_log_channel_ops g_ops = {nullptr, next_append_leb, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr,         nullptr, nullptr, nullptr, nullptr};

class Append : public ::testing::Test {
protected:
    u32 banks = 1;   // of the channel SetUp builds
    EngineChannel ec;
    std::vector<u8> data = std::vector<u8>(64 * 512, 0x5A);
    std::vector<brevon_request *> held;
    void SetUp() override {
        vmk::clock_use_virtual();
        vmk::log_clear();
        ASSERT_EQ(0, ec.setup(banks));
        zmt_eb_layout lay = {1024, 512, 512, 520};
        zmt_set_eb_layout(ec.get(), &lay);
        ec->eb_layout = lay;
        ec->log_ops = &g_ops;
        g_ops.next_append_leb = next_append_leb;
        g_next = 1;
        g_transitions = 0;
        brevon_intr_enable(ec.get());
        Done::reset();
    }
    void TearDown() override {
        ec.complete_all();
        ec.service();
        for (brevon_request *r : held)
            brevon_request_put(r);
    }
    brevon_request *req(u32 type) {
        zamtrel_ioctx *ctx = brevon_request_get(ec.get(), 0);
        EXPECT_NE(nullptr, ctx);
        brevon_request *r = ctx->request;
        r->type = type;
        r->callback = Done::cb;
        held.push_back(r);
        return r;
    }
    int advance() {
        brevon_request *r = req(BREVON_REQ_ADVANCE_APPEND_POINT);
        r->leb = ec->res.write_pos.leb;
        return brevon_submit_request(r);
    }
    brevon_request *append_packets(u32 packets, u64 lba, u64 flags = 0) {
        brevon_request *r = req(BREVON_REQ_APPEND);
        r->flags |= flags;
        r->data_op = BREVON_OP_PACKETS;
        r->packet_size = 512;
        r->packet_stride = 520;
        r->packet_type = 0x90;
        r->first_lba = lba;
        r->length = packets * 512;
        EXPECT_EQ(0, kzmt_sgl_map_bytes(r->sgl, data.data(), r->length));
        EXPECT_EQ(0, brevon_submit_request(r));
        return r;
    }
    // A transition the log's next-LEB callback makes fail: the channel
    // fails, nothing is left of the header and its buffer comes back.
    void expect_refused_transition(int (*next)(zamtrel_channel *, void *), const char *line) {
        g_ops.next_append_leb = next;
        advance();
        EXPECT_EQ(ZAMTREL_CHANNEL_BAD, zmt_chan_state(ec.get()));
        EXPECT_EQ(ZMT_NO_LEB, ec->res.write_pos.leb);
        EXPECT_TRUE(log_has(line));
        ec.service();
        EXPECT_EQ(1, Done::calls);
        for (u32 i = 0; i < ec->ioc_ebh.count; i++)
            EXPECT_FALSE(ec->ioc_ebh.state[i] & BREVON_IOC_IN_USE) << i;
    }
    u8 *open_list() {
        s32 i = ec.eng()->open_list;
        return i >= 0 ? ec->ioc_ctrl.buf[i] : nullptr;
    }
    static u64 entry(const u8 *l, u32 n) {
        u64 v;
        std::memcpy(&v, l + 40 + 8 * n, 8);
        return v;
    }
    static u32 used(const u8 *l) {
        u32 v;
        std::memcpy(&v, l + 12, 4);
        return v;
    }
};

TEST_F(Append, IndexListEntriesByGroup) {
    ec.eng()->footer_mode = 1;
    ASSERT_EQ(0, advance());
    ASSERT_EQ(1u, ec->res.write_pos.leb);
    struct Case {
        u32 packets;
        u32 pos;    // 0: the expected position
        std::vector<u64> entries;
    } cases[] = {
        {128, 0, {(127ull << 56) | 1000}},
        {129, 0, {(0x8Cull << 56) | (129ull << 32) | 0, (0x90ull << 56) | 1000}},
        {1, 0, {(0x90ull << 56) | 1000}},
        {2, 520, {(0x8Cull << 56) | (2ull << 32) | 520, (0x90ull << 56) | 1000}},
    };
    for (const auto &k : cases) {
        // A fresh list for each group.
        brevon_footer_list_release(ec.get());
        u8 *f = ec->ioc_footer.buf[ec.eng()->open_footer];
        std::memset(f + 12, 0, 4);   // forget the dropped list
        brevon_footer_list_start(ec.get());
        u8 *l = open_list();
        ASSERT_NE(nullptr, l);
        brevon_request r{};
        r.data_op = BREVON_OP_PACKETS;
        r.packet_size = 512;
        r.packet_type = 0x90;
        r.first_lba = 1000;
        r.length = k.packets * 512;
        brevon_footer_note_packets(ec.get(), &r, 0, k.pos, 0);
        ASSERT_EQ(k.entries.size(), used(l)) << k.packets;
        for (u32 i = 0; i < k.entries.size(); i++)
            EXPECT_EQ(k.entries[i], entry(l, i)) << k.packets << " entry " << i;
        u32 next;
        std::memcpy(&next, l + 36, 4);
        EXPECT_EQ(k.pos + k.packets * 520, next);
    }
}

// A raw-packet append carries its packet headers in its data; the walk its
// issuer hangs on it names the runs, and the index list notes each run as
// a group of its own, for the whole append or either piece of a split one.
namespace walk_test {
struct Run {
    u8 type;
    u64 lba;
    u32 count;
};
const Run kRuns[] = {{0x90, 1000, 3}, {0x90, 2000, 1}, {0xA0, 0x00FFFFFFFFF70000ull, 2}};
u32 g_cursor;
void rewind(brevon_request *) { g_cursor = 0; }
int next_run(brevon_request *, u8 *type, u64 *lba, u32 *count) {
    if (g_cursor == sizeof kRuns / sizeof kRuns[0])
        return -ENOENT;
    const Run &r = kRuns[g_cursor++];
    *type = r.type;
    *lba = r.lba;
    *count = r.count;
    return 0;
}
u32 run_count(brevon_request *) { return sizeof kRuns / sizeof kRuns[0]; }
const brevon_packet_walk kWalk = {rewind, next_run, run_count};
}  // namespace walk_test

TEST_F(Append, RawPacketAppendNotesEachRunItsWalkNames) {
    ec.eng()->footer_mode = 1;
    ASSERT_EQ(0, advance());
    const u64 sys = 0x00FFFFFFFFF70000ull;
    struct Case {
        const char *what;
        u32 skip, limit;    // limit 0: every packet from skip on
        std::vector<u64> entries;
    } cases[] = {
        {"the whole append", 0, 0,
         {(2ull << 56) | 1000, (0x90ull << 56) | 2000, (0x8Cull << 56) | (2ull << 32) | 2080, (0xA0ull << 56) | sys}},
        {"the rest after two packets", 2, 0,
         {(0x90ull << 56) | 1002, (0x90ull << 56) | 2000, (0x8Cull << 56) | (2ull << 32) | 1040,
          (0xA0ull << 56) | sys}},
        {"the first four packets", 0, 4, {(2ull << 56) | 1000, (0x90ull << 56) | 2000}},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        brevon_footer_list_release(ec.get());
        u8 *f = ec->ioc_footer.buf[ec.eng()->open_footer];
        std::memset(f + 12, 0, 4);   // forget the dropped list
        brevon_footer_list_start(ec.get());
        u8 *l = open_list();
        ASSERT_NE(nullptr, l);
        brevon_request r{};
        r.data_op = BREVON_OP_RAW_PACKETS;
        r.packet_size = 512;
        r.packet_stride = 520;
        r.length = 6 * 520;
        r.walk = &walk_test::kWalk;
        EXPECT_EQ(7u, brevon_footer_new_entries(ec.get(), &r));
        if (k.limit)
            brevon_footer_note_first_packets(ec.get(), &r, k.limit, 0);
        else
            brevon_footer_note_packets(ec.get(), &r, k.skip, 0, 0);
        ASSERT_EQ(k.entries.size(), used(l));
        for (u32 i = 0; i < k.entries.size(); i++)
            EXPECT_EQ(k.entries[i], entry(l, i)) << "entry " << i;
    }
}

TEST_F(Append, AppendsMoveAcrossLebsWithHeaderAndFooter) {
    ec.eng()->footer_mode = 1;
    ASSERT_EQ(0, advance());
    EXPECT_EQ(1, g_transitions);
    EXPECT_EQ(1u, ec->res.write_pos.leb);
    EXPECT_EQ(1024u, ec->res.write_pos.position);   // the EB header went first
    u32 E = zmt_leb_packet_end(ec.get(), 1);
    ASSERT_GT(E, 1024u);
    u64 lba = 0;
    brevon_request *last = nullptr;
    // Append until the append point leaves LEB 1.
    while (ec->res.write_pos.leb == 1) {
        last = append_packets(64, lba);
        lba += 64;
        if (ec->res.write_pos.leb != 1) {
            // The close-out wrote LEB 1's index list and footer; the request
            // carries their buffers until it completes.
            EXPECT_TRUE(last->flags & BREVON_RF_IOC_EBF);
            EXPECT_TRUE(last->flags & BREVON_RF_IOC_EBI);
            EXPECT_TRUE(last->flags & BREVON_RF_IOC_EBO);
            EXPECT_EQ(16u, ec->leb_info[1].index_list_packets);
        }
        ec.complete_all();
        ec.service();
        ASSERT_EQ(ZAMTREL_CHANNEL_RUNNING, zmt_chan_state(ec.get())) << ::testing::PrintToString(vmk::log_lines());
    }
    EXPECT_EQ(2, g_transitions);
    EXPECT_EQ(2u, ec->res.write_pos.leb);
    // The request that crossed was split at the end of the packet area: its
    // first piece started in LEB 1, and LEB 2 starts with its header and the
    // rest of the request.
    EXPECT_EQ(1u, last->leb);
    EXPECT_EQ(2u, last->end_position.leb);
    u32 rest = (64 - (E - last->offset) / 520) * 520;
    EXPECT_EQ(1024 + rest, ec->res.write_pos.position);
    // Every IOC buffer came back with the completions.
    for (u32 i = 0; i < ec->ioc_ebh.count; i++)
        EXPECT_FALSE(ec->ioc_ebh.state[i] & BREVON_IOC_IN_USE) << i;
    EXPECT_TRUE(ec.eng()->open_footer >= 0);   // LEB 2's footer is open
}

TEST_F(Append, AppendThatExactlyFillsThePacketAreaStaysInItsLeb) {
    ASSERT_EQ(0, advance());
    u32 E = zmt_leb_packet_end(ec.get(), 1);
    u32 room_packets = (E - ec->res.write_pos.position) / 520;
    u64 lba = 0;
    while (room_packets > 64) {
        append_packets(64, lba);
        lba += 64;
        room_packets -= 64;
        ec.complete_all();
        ec.service();
    }
    append_packets(room_packets, lba);
    EXPECT_EQ(1, g_transitions);
    EXPECT_EQ(1u, ec->res.write_pos.leb);
    EXPECT_EQ(E, ec->res.write_pos.position);
}

TEST_F(Append, RefusedNextLebFailsTheChannel) {
    expect_refused_transition(refuse_leb, "Out of space for request (-28)");
}

TEST_F(Append, EbHeaderLargerThanItsBufferIsRefusedAndFailsTheChannel) {
    expect_refused_transition(oversized_header, "Out of space for request (-22)");
}

// An append split at the packet-area end: the list of the LEB it leaves
// notes only the packets of its first piece, and that list's next expected
// position stays inside the packet area.
TEST_F(Append, SplitAppendNotesOnlyItsFirstPieceInTheLeavingLebsList) {
    ec.eng()->footer_mode = 1;
    ASSERT_EQ(0, advance());
    u32 E = zmt_leb_packet_end(ec.get(), 1);
    u64 lba = 0;
    brevon_request *last = nullptr;
    while (ec->res.write_pos.leb == 1) {
        last = append_packets(64, lba);
        lba += 64;
        if (ec->res.write_pos.leb == 1) {
            ec.complete_all();
            ec.service();
        }
    }
    ASSERT_EQ(2u, last->end_position.leb);
    ASSERT_TRUE(last->flags & BREVON_RF_IOC_EBI);
    u32 first_pkts = (E - last->offset) / 520;
    ASSERT_GT(first_pkts, 0u);
    ASSERT_LT(first_pkts, 64u);
    // The newest list of LEB 1 that the request carries.
    const u8 *list = nullptr;
    for (u32 i = 0; i < 32; i++) {
        if (!(last->ioc_ebi & (1u << i)))
            continue;
        const u8 *l = ec->ioc_ctrl.buf[i];
        u16 leb, seq, best = 0;
        std::memcpy(&leb, l + 2, 2);
        std::memcpy(&seq, l + 32, 2);
        if (leb == 1 && (!list || seq >= best)) {
            list = l;
            best = seq;
        }
    }
    ASSERT_NE(nullptr, list);
    u32 n = used(list), next;
    std::memcpy(&next, list + 36, 4);
    EXPECT_EQ(last->offset + first_pkts * 520, next);
    EXPECT_LE(next, E);
    // Its last group: the first piece's packets from the request's first LBA.
    u64 tail = entry(list, n - 1);
    u32 count = (u32)(tail >> 56) < 0x80 ? (u32)(tail >> 56) + 1 : 0;
    if (!count) {
        u64 pos_entry = entry(list, n - 2);
        ASSERT_EQ(0x8Cu, (u32)(pos_entry >> 56));
        count = (u32)(pos_entry >> 32) & 0xFFFF;
    }
    EXPECT_EQ(first_pkts, count);
    EXPECT_EQ(lba - 64, tail & 0x00FFFFFFFFFFFFFFull);
    // The new LEB's list notes the rest.
    const u8 *nl = open_list();
    ASSERT_NE(nullptr, nl);
    u32 rest_count = 0;
    u64 first = entry(nl, 0);
    if ((u32)(first >> 56) == 0x8C)
        rest_count = (u32)(first >> 32) & 0xFFFF;
    else
        rest_count = (u32)(first >> 56) + 1;
    EXPECT_EQ(64 - first_pkts, rest_count);
}

// An append whose last packetizer command is a tail pad without the report
// bit (the shape of the synchronous note append) retires on the count of its
// last reported command.
TEST_F(Append, AppendEndingInAnUnreportedTailPadRetires) {
    ASSERT_EQ(0, advance());
    ec.complete_all();
    ec.service();
    int before = Done::calls;
    ec->res.write_pos.position += 8;   // off the stride: the request pads its end
    u32 from = ec->cmd_prod;
    append_packets(1, 7, BREVON_RF_PAD_END);
    std::vector<u32> cmds;
    for (auto &e : ec.entries(from, ec->cmd_prod))
        if (e.first == ZMT_BAR_WINDOW + CSR_PKT_CMD)
            cmds.push_back(e.second);
    ASSERT_GE(cmds.size(), 2u);
    EXPECT_TRUE(cmds[cmds.size() - 2] & 0x80000000u) << "the payload asks for the report";
    EXPECT_FALSE(cmds.back() & 0x80000000u) << "the tail pad does not";
    // The controller posts counts only at reported commands: the count
    // stops at the payload.
    ec.complete_all();
    ec->pkt_completed = (ec->pkt_cmd_counter - 1) & 0x7FFFFF;
    ec.service();
    EXPECT_EQ(before + 1, Done::calls);
}

TEST_F(Append, FlushDeadlinePadsTheOpenPage) {
    ASSERT_EQ(0, advance());
    ec.complete_all();
    ec.service();
    brevon_request *r = append_packets(4, 0);
    // A class-1 write: the open page is padded 2 ms after its issue.
    EXPECT_NE(ec->res.flush_closed, ec->res.flush_alloc);
    u64 pads = ec->res.pads;
    r->flags |= 0;   // class 1 is the reset default
    vmk::clock_advance_ms(100);
    ec.service();
    ec.service();
    EXPECT_GT(ec->res.pads, pads);
    EXPECT_EQ(ec->res.flush_closed, ec->res.flush_alloc);
}

TEST_F(Append, ReadBehindWriteParksOnTheFlushRecord) {
    ASSERT_EQ(0, advance());
    ec.complete_all();
    ec.service();
    brevon_request *w = append_packets(4, 0);
    ASSERT_NE(ec->res.flush_closed, ec->res.flush_alloc);
    brevon_request *r = req(BREVON_REQ_READ);
    r->data_op = BREVON_OP_RAW_DATA;
    r->leb = w->leb;
    r->offset = w->offset;
    r->length = 1024;
    ASSERT_EQ(0, kzmt_sgl_map_bytes(r->sgl, data.data(), 1024));
    ASSERT_EQ(0, brevon_submit_request(r));
    // Parked, the page padded and its record released at the end of the pass.
    EXPECT_EQ(2u, r->flush_class);
    EXPECT_EQ(ec->res.flush_closed, ec->res.flush_alloc);
    EXPECT_EQ(0u, brevon_read_in_flight_count(ec.get()));
    // The release handed it back to the issue queues; the next pass issues it.
    EXPECT_EQ(0u, ec.eng()->flush_q.count);
    EXPECT_EQ(1u, ec.eng()->queued);
    ec.service();
    EXPECT_EQ(1u, brevon_read_in_flight_count(ec.get()));
    ec.complete_all();
    ec.service();
    EXPECT_EQ(3, Done::calls);   // advance, append, read
    EXPECT_EQ(0, Done::last_status);
}

// Leaving an LEB whose last-word-line pages are reserved: the close-out
// fills them, one LEB page for every listed page of every bank, and the
// request that crosses the LEB end carries the budget for all of them.
class AppendOverReservedPages : public Append {
protected:
    AppendOverReservedPages() { banks = 4; }
};

TEST_F(AppendOverReservedPages, CloseOutFillsEveryReservedPageWithinItsBudget) {
    struct Case {
        u32 listed;        // last-word-line pages the board lists
        u32 pages_shift;   // pages per block: 1 << shift
    } cases[] = {{1, 2}, {2, 2}, {2, 3}, {4, 4}, {16, 5}};
    for (const Case &k : cases) {
        SCOPED_TRACE(::testing::Message() << k.listed << " listed pages, " << (1u << k.pages_shift) << " per block");
        zmt_nand_geometry &g = ec->geom;
        g.block_num_pages = banks << k.pages_shift;
        g.leb_data_bytes = g.min_leb_data_bytes = g.page_size * g.block_num_pages;
        ec->board.lwl_count = k.listed;
        g.reserved_footer_pages = (u16)(k.listed * banks);   // what the channel's configuration makes of the list
        const u16 leb = g_next;
        ec->leb_info[leb].flags |= ZMT_LEB_INFO_FOOTER_RESERVED;
        ec->leb_info[leb].cached_capacity = ec->leb_info[leb].cached_packet_end = 0;
        ASSERT_EQ(0, advance());
        ASSERT_EQ(leb, ec->res.write_pos.leb);
        u64 lba = 0;
        while (ec->res.write_pos.leb == leb) {
            append_packets(64, lba);
            lba += 64;
            ec.complete_all();
            ec.service();
            ASSERT_EQ(ZAMTREL_CHANNEL_RUNNING, zmt_chan_state(ec.get())) << ::testing::PrintToString(vmk::log_lines());
            brevon_request_put(held.back());   // completed: back to the pool
            held.pop_back();
        }
        // The last reserved page of the LEB was opened for programming.
        bool last = false;
        for (const brevon_flush_record &f : ec->res.flush)
            last |= f.leb == leb && f.page == g.block_num_pages - 1;
        EXPECT_TRUE(last);
        EXPECT_FALSE(log_has("used too many resources"));
        ec.complete_all();
        ec.service();
    }
}

// More reserved pages than one request's budget can hold: every write is
// refused as too large before it is issued, and the channel stays up.
TEST_F(AppendOverReservedPages, ReservedPagesBeyondAnyBudgetRefuseWritesNotTheChannel) {
    zmt_nand_geometry &g = ec->geom;
    g.block_num_pages = banks << 6;
    g.leb_data_bytes = g.min_leb_data_bytes = g.page_size * g.block_num_pages;
    ec->board.lwl_count = 31;
    g.reserved_footer_pages = (u16)(31 * banks);
    EXPECT_EQ(0, brevon_transition_fits(ec.get()));
    advance();
    ec.service();
    EXPECT_EQ(1, Done::calls);
    EXPECT_EQ(-22, Done::last_status);
    EXPECT_TRUE(log_has("failed (takes too many resources)"));
    EXPECT_EQ(ZAMTREL_CHANNEL_RUNNING, zmt_chan_state(ec.get()));
    EXPECT_EQ(0, g_transitions);
}

}  // namespace
