// The log reader on the card model: entries streamed in log order across
// its read-ahead buffers, pages and LEBs; fill and erased space; broken
// openers; copies and rewinds across page ends; how a log ends; where the
// last checkpoint note stands.
#include "src/kernel/store/card_log.h"

#include "store/log/zmt_logf.h"

#include <tuple>

namespace {

using zmt_test::LebImage;

struct Entry {
    u8 op;
    u64 lba;
    zmt_nv_addr pos;
    bool operator==(const Entry &o) const { return op == o.op && lba == o.lba && pos == o.pos; }
};

std::ostream &operator<<(std::ostream &os, const Entry &e) {
    return os << std::hex << "{0x" << (int)e.op << " lba 0x" << e.lba << " @" << (e.pos >> 32) << "+" << std::dec
              << (u32)e.pos << "}";
}

class LogReader : public zmt_test::CardLog {
protected:
    zmt_logf f{};
    std::vector<Entry> written;

    void SetUp() override {
        CardLog::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(0, zmt_logf_init(&f, &log));
    }
    void TearDown() override {
        zmt_logf_destroy(&f);
        CardLog::TearDown();
    }

    void packet(LebImage &im, u8 op, u64 lba) {
        written.push_back({op, lba, zmt_nv_pack(im.leb, im.cursor, 0)});
        put_packet(im, op, lba);
    }
    void entry(LebImage &im, u8 op, u32 n, u8 fill = 0x11) {
        written.push_back({op, 0, zmt_nv_pack(im.leb, im.cursor, 0)});
        put_entry(im, op, n, fill);
    }
    // Packets up to the end of the packet area, then the footer.
    void fill_leb(LebImage &im, u64 lba) {
        while (im.cursor + P <= packet_end(im.leb))
            packet(im, 0x90, lba++);
        entry(im, ZMT_OP_EB_FOOTER, T);
    }

    // Every entry from the reader's position to the end of the log; every
    // packet's sector is checked against its pattern on the way.
    int walk(std::vector<Entry> *out) {
        for (;;) {
            u8 op;
            zmt_nv_addr at;
            int rc = zmt_log_get_next_entry(&f, &op, &at);
            if (rc)
                return rc;
            Entry e{op, 0, at};
            zmt_entry_kind k = zmt_entry_kind_of(op);
            if (k == ZMT_ENTRY_DATA || k == ZMT_ENTRY_SYSTEM) {
                std::vector<u8> p(P);
                rc = zmt_logf_copy_out(&f, p.data(), P);
                if (rc)
                    return rc;
                e.lba = zmt_packet_header_get(p.data()).lba;
                for (u32 i = 8; i < P; i++)
                    if (p[i] != (u8)(e.lba * 7 + i)) {
                        ADD_FAILURE() << "sector bytes differ at " << i << " in " << e;
                        return -1;
                    }
            }
            out->push_back(e);
            rc = zmt_logf_skip_entry(&f, op);
            if (rc)
                return rc;
        }
    }
};

TEST_F(LogReader, StreamsTheUsedChainInLogOrder) {
    // Log order 4, 9, 3: a full LEB with its footer, one with a fill run up
    // to a page end and notes, and a partly written append LEB.
    chain({4, 9, 3});
    LebImage a = open_leb(4);
    fill_leb(a, 1000);
    program(a);

    LebImage b = open_leb(9);
    for (u64 i = 0; i < 40; i++)
        packet(b, 0x90 | (i % 3), 5000 + i);
    // Fill to the end of the page, then more packets on the next page.
    u32 pg = page_of(9, b.cursor);
    u32 to = page_start(9, pg) + page_bytes(9, pg);
    put_entry(b, 0xF7, to - b.cursor, 0xF7);
    while ((b.cursor - H) % P)
        put_entry(b, 0xF7, 8, 0xF7);
    entry(b, ZMT_OP_CHECKPOINT, 40);
    entry(b, ZMT_OP_MD_HEADER, 40);
    std::vector<u8> blk(8 + 4096, 0x5A);
    zmt_packet_header_put(blk.data(), ZMT_OP_MD_BLOCK, 77);
    written.push_back({ZMT_OP_MD_BLOCK, 0, zmt_nv_pack(9, b.cursor, 0)});
    put_bytes(b, blk.data(), (u32)blk.size());
    entry(b, ZMT_OP_SHUTDOWN, 48);
    for (u64 i = 0; i < 30; i++)
        packet(b, 0xA0, 0x00FFFFFFFFFC0000ull + i);
    program(b);

    LebImage c = open_leb(3);
    for (u64 i = 0; i < 25; i++)
        packet(c, 0x98, 9000 + i);
    program(c);

    ASSERT_GT(page_of(4, packet_end(4)), 2 * ZMT_LOGF_BUFFERS) << "the LEB must outrun the read-ahead";
    ASSERT_EQ(0, zmt_log_file_begin(&f, 0, 0, ZMT_LOGF_FORWARD)) << zmt_test::host_log();
    std::vector<Entry> got;
    EXPECT_EQ(-2, walk(&got)) << zmt_test::host_log();
    EXPECT_EQ(written, got);
    EXPECT_EQ(0u, f.error_count);

    // From a position inside the chain on: the same entries from there.
    size_t k = written.size() / 3;
    ASSERT_EQ(0, zmt_log_file_begin(&f, 1, written[k].pos, ZMT_LOGF_FORWARD));
    got.clear();
    EXPECT_EQ(-2, walk(&got));
    EXPECT_EQ(std::vector<Entry>(written.begin() + (long)k, written.end()), got);

    // With a stop count of 0 the walk ends with the LEB it began in.
    ASSERT_EQ(0, zmt_log_file_begin_stop(&f, zmt_nv_pack(9, H, 0), 0));
    got.clear();
    EXPECT_EQ(-2, walk(&got));
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(9u, got.back().pos >> 32);
}

TEST_F(LogReader, EmptyLogAndBrokenOpener) {
    chain({});
    EXPECT_EQ(-2, zmt_log_file_begin(&f, 0, 0, ZMT_LOGF_FORWARD));
    u8 note[48], last = 0;
    u32 state = 99;
    zmt_nv_addr at;
    EXPECT_EQ(-2, zmt_logf_tail_state(&f, &at, note, &last, &state));
    EXPECT_EQ((u32)ZMT_TAIL_NOTHING, state);

    // The second LEB's header area does not open with an EB header.
    chain({5, 6});
    LebImage a = open_leb(5);
    for (u64 i = 0; i < 10; i++)
        packet(a, 0x90, i);
    program(a);
    LebImage b = open_leb(6);
    b.bytes[ch->geom.ecc_chunk_size] = 0x90;
    packet(b, 0x90, 77);
    program(b);
    ASSERT_EQ(0, zmt_log_file_begin(&f, 0, 0, ZMT_LOGF_FORWARD));
    vmk::log_clear();
    std::vector<Entry> got;
    EXPECT_EQ(-EINVAL, walk(&got));
    EXPECT_EQ(10u, got.size());
    EXPECT_TRUE(zmt_test::log_has("Discovered invalid open for erase block 6"));
}

TEST_F(LogReader, CopiesAndRewindsAcrossPageEnds) {
    chain({7});
    LebImage a = open_leb(7);
    for (u64 i = 0; i < 200; i++)
        packet(a, 0x90, 300 + i);
    program(a);
    // A packet that straddles the end of page 1.
    u32 end1 = page_start(7, 1) + page_bytes(7, 1);
    size_t k = 0;
    while (k < written.size() && (u32)written[k].pos + P <= end1)
        k++;
    ASSERT_LT((u32)written[k].pos, end1);
    ASSERT_EQ(0, zmt_log_file_begin(&f, 1, written[k].pos, ZMT_LOGF_FORWARD));
    std::vector<u8> p(P);
    ASSERT_EQ(0, zmt_logf_copy_out(&f, p.data(), P));
    EXPECT_EQ(written[k].lba, zmt_packet_header_get(p.data()).lba);
    for (u32 i = 8; i < P; i++)
        ASSERT_EQ((u8)(written[k].lba * 7 + i), p[i]) << i;

    // From the start of page 2, back into page 1 and then page 0.
    ASSERT_EQ(0, zmt_log_file_begin(&f, 1, zmt_nv_pack(7, end1, 0), ZMT_LOGF_FORWARD));
    u32 back = end1 - (u32)written[k].pos;
    ASSERT_EQ(0, zmt_logf_rewind(&f, back));
    EXPECT_EQ(written[k].pos, zmt_logf_position(&f));
    EXPECT_EQ(written[k].lba, zmt_logf_read_lba(&f));
    ASSERT_EQ(0, zmt_logf_rewind(&f, (u32)written[k].pos - (u32)written[0].pos));
    EXPECT_EQ(written[0].pos, zmt_logf_position(&f));
    EXPECT_EQ(written[0].lba, zmt_logf_read_lba(&f));
    // Forward again from there: the stream is whole.
    std::vector<Entry> got;
    EXPECT_EQ(-2, walk(&got));
    EXPECT_EQ(written, got);

    // A copy that runs past the log's last page fails and names the place:
    // LEB, page, offset in the page and offset in the LEB.
    const u32 last = ch->geom.block_num_pages - 1;
    const u32 in_page = page_bytes(7, last) - 8;
    ASSERT_EQ(0, zmt_log_file_begin(&f, 1, zmt_nv_pack(7, page_start(7, last) + in_page, 0), ZMT_LOGF_FORWARD));
    vmk::log_clear();
    EXPECT_EQ(-2, zmt_logf_copy_out(&f, p.data(), 16));
    const std::string at = "7:" + std::to_string(last) + "+" + std::to_string(in_page) + " (" +
                           std::to_string(page_start(7, last) + in_page) + ")";
    EXPECT_TRUE(zmt_test::log_has("log file copy out failed at " + at + " with error -2")) << zmt_test::host_log();
}

TEST_F(LogReader, BackwardWalkCrossesIntoTheEarlierLeb) {
    chain({10, 11});
    LebImage a = open_leb(10);
    fill_leb(a, 100);
    program(a);
    LebImage b = open_leb(11);
    for (u64 i = 0; i < 20; i++)
        packet(b, 0x90, 50000 + i);
    program(b);
    // Packet by packet from the newest packet back; the earlier LEB is
    // entered at the end of its packet area, not in its footer.
    std::vector<u64> lbas;
    ASSERT_EQ(0, zmt_log_file_begin(&f, 1, written.back().pos, ZMT_LOGF_BACKWARD));
    for (;;) {
        lbas.push_back(zmt_logf_read_lba(&f));
        int rc = zmt_logf_advance(&f, P);
        if (rc == -2)
            break;
        ASSERT_EQ(0, rc);
        if (lbas.size() > 2 * packets_per_leb(10) + 1)
            break;
        // After the earlier LEB's first packet the position sits at its header end.
        if ((u32)zmt_logf_position(&f) == H && (zmt_logf_position(&f) >> 32) == 10) {
            lbas.push_back(zmt_logf_read_lba(&f));
            EXPECT_EQ(-2, zmt_logf_advance(&f, P));
            break;
        }
    }
    std::vector<u64> want;
    for (Entry &e : written)
        if (e.op == 0x90)
            want.insert(want.begin(), e.lba);
    EXPECT_EQ(want, lbas);
}

struct TailCase {
    const char *name;
    std::vector<std::pair<u8, u64>> earlier;  // entries of the LEB before the append LEB
    std::vector<std::pair<u8, u64>> append;   // (opcode, LBA for packets)
    u32 state;
    u8 last;
};

class LogTail : public LogReader, public ::testing::WithParamInterface<TailCase> {};

TEST_P(LogTail, ClassifiesHowTheLogEnds) {
    const TailCase &tc = GetParam();
    chain({12, 13});
    zmt_nv_addr note_at = zmt_nv_pack(ZMT_NO_LEB, 0, 0);
    auto lay = [&](LebImage &im, const std::vector<std::pair<u8, u64>> &es) {
        for (auto [op, lba] : es) {
            zmt_entry_kind k = zmt_entry_kind_of(op);
            if (k == ZMT_ENTRY_DATA || k == ZMT_ENTRY_SYSTEM || op == ZMT_OP_FORMAT_NOTE) {
                put_packet(im, op, lba);
                continue;
            }
            u32 n = 0;
            ASSERT_EQ(0, zmt_logf_entry_size(&f, op, &n));
            if (op == ZMT_OP_SHUTDOWN)
                note_at = zmt_nv_pack(im.leb, im.cursor, 0);
            put_entry(im, op, n, (u8)(0x30 + op));
        }
    };
    LebImage a = open_leb(12);
    lay(a, tc.earlier);
    program(a);
    LebImage b = open_leb(13);
    lay(b, tc.append);
    program(b);

    u8 note[48] = {}, last = 0;
    u32 state = 99;
    zmt_nv_addr at = 0;
    int rc = zmt_logf_tail_state(&f, &at, note, &last, &state);
    EXPECT_TRUE(rc == 0 || rc == -2) << rc << zmt_test::host_log();
    EXPECT_EQ(tc.state, state);
    EXPECT_EQ(tc.last, last);
    if (tc.state == ZMT_TAIL_SHUTDOWN) {
        EXPECT_EQ(note_at, at);
        EXPECT_EQ(ZMT_OP_SHUTDOWN, note[0]);
        for (u32 i = 1; i < 48; i++)
            ASSERT_EQ((u8)(0x30 + ZMT_OP_SHUTDOWN), note[i]) << i;
    }
}

constexpr u64 kIndexLba = 0x00FFFFFFFFFF7A00ull;
constexpr u64 kEbNoteLba = 0x00FFFFFFFFFC0000ull;

INSTANTIATE_TEST_SUITE_P(
    Cases, LogTail,
    ::testing::Values(
        TailCase{"clean", {{0x90, 1}}, {{0x90, 2}, {0x87, 0}, {0x89, 0}, {0x8A, 0}, {0x8B, 0}}, 2, 0x8B},
        TailCase{"clean_then_index", {}, {{0x8B, 0}, {0xA0, kIndexLba}}, 2, 0x8B},
        TailCase{"clean_then_footer", {}, {{0x8B, 0}, {0x85, 0}}, 2, 0x8B},
        TailCase{"data_after_note", {}, {{0x8B, 0}, {0x90, 9}}, 3, 0x90},
        TailCase{"system_after_note", {}, {{0x8B, 0}, {0xA0, kEbNoteLba}}, 3, 0xA0},
        TailCase{"checkpoint_cut", {}, {{0x90, 3}, {0x87, 0}, {0x89, 0}, {0x8A, 0}}, 1, 0x8A},
        TailCase{"format_note", {}, {{0x88, 0}, {0xA0, kIndexLba}}, 5, 0x88},
        TailCase{"system_only", {}, {{0xA0, kEbNoteLba}, {0xA1, kEbNoteLba + 1}}, 4, 0xA1},
        TailCase{"empty_append_clean_before", {{0x90, 5}, {0x8B, 0}}, {}, 2, 0x8B},
        TailCase{"empty_append_data_before", {{0x90, 5}}, {}, 3, 0x90}),
    [](const ::testing::TestParamInfo<TailCase> &i) { return std::string(i.param.name); });

TEST_F(LogReader, FindsTheCheckpointNoteBehindTheTail) {
    chain({14, 15, 16});
    LebImage a = open_leb(14);
    packet(a, 0x90, 1);
    entry(a, ZMT_OP_CHECKPOINT, 40);
    zmt_nv_addr in_a = written.back().pos;
    entry(a, ZMT_OP_MD_HEADER, 40);
    program(a);
    LebImage b = open_leb(15);
    entry(b, ZMT_OP_MD_HEADER, 40);
    program(b);
    LebImage c = open_leb(16);
    packet(c, 0xA0, kEbNoteLba);
    program(c);
    zmt_nv_addr at = 0;
    // Through two LEBs without data back to the note.
    EXPECT_EQ(0, zmt_logf_find_checkpoint(&f, 16, &at));
    EXPECT_EQ(in_a, at);
    // A data packet newer than any note ends the search.
    LebImage c2 = open_leb(16);
    packet(c2, 0x90, 2);
    program(c2);
    EXPECT_EQ(-2, zmt_logf_find_checkpoint(&f, 16, &at));

    // Two checkpoints in one LEB with data between them, the second cut
    // short and torn: the search gives the second, so that a rebuild which
    // ends there keeps the data written in between.
    LebImage d = open_leb(16);
    entry(d, ZMT_OP_CHECKPOINT, 40);
    entry(d, ZMT_OP_MD_HEADER, 40);
    packet(d, 0x90, 3);
    entry(d, ZMT_OP_CHECKPOINT, 40);
    const zmt_nv_addr newest = written.back().pos;
    entry(d, ZMT_OP_MD_HEADER, 40);
    put_entry(d, 0x86, 64);  // the torn rest
    program(d);
    EXPECT_EQ(0, zmt_logf_find_checkpoint(&f, 16, &at));
    EXPECT_EQ(newest, at);
}

TEST_F(LogReader, PowerCutFillIsTheLastOpcode) {
    chain({17});
    LebImage a = open_leb(17);
    for (u64 i = 0; i < 30; i++)
        packet(a, 0x90, i);
    put_entry(a, 0xF3, P, 0xF3);
    put_entry(a, 0xF3, P / 2, 0xF3);
    program(a);
    ASSERT_EQ(0, zmt_log_file_begin(&f, 0, 0, ZMT_LOGF_FORWARD));
    std::vector<Entry> got;
    EXPECT_EQ(-2, walk(&got));
    EXPECT_EQ(written, got);
    EXPECT_EQ(0xF3u, f.last_opcode);
    EXPECT_TRUE(zmt_logf_at_end(&f));
}

// A page a power cut tore where its LEB's writing ended reads unwritten,
// whether its first half reads clean (as here: the rest erased) or not at
// all: the entries that start in it are not returned, nor is one that runs
// into it from the page before (its tail was programmed with the torn
// page). So too for the LEB's last page once the log went on in another
// LEB. A page whose entries end in the power-cut fill is whole.
TEST_F(LogReader, TornPageAtTheEndOfTheDataReadsUnwritten) {
    const struct {
        const char *what;
        bool straddle;  // an entry of the page before runs into the torn one
        bool last;      // the torn page is the LEB's last, another LEB follows
    } cases[] = {
        {"the torn page's first entry opens it", false, false},
        {"an entry of the page before runs into it", true, false},
        {"the LEB's last page, the log went on after it", false, true},
    };
    u16 leb = 21;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        written.clear();
        chain(c.last ? std::vector<u16>{leb, (u16)(leb + 1)} : std::vector<u16>{leb});
        LebImage a = open_leb(leb);
        const u32 page = c.last ? ch->geom.block_num_pages - 1 : 2, torn = page_start(leb, page);
        while (a.cursor + P <= torn)
            packet(a, 0x90, a.cursor);
        if (c.straddle && a.cursor == torn)
            entry(a, ZMT_OP_CHECKPOINT, 40);
        if (!c.straddle && a.cursor < torn)
            put_entry(a, 0xF7, torn - a.cursor, 0xF7);
        std::vector<Entry> whole = written;
        while (a.cursor < torn + page_bytes(leb, page) * 3 / 4)
            packet(a, 0x90, a.cursor);
        program(a, page + 1, page);
        if (c.last) {
            LebImage b = open_leb(leb + 1);
            packet(b, 0x90, 7);
            whole.push_back(written.back());
            program(b);
            leb++;
        }
        ASSERT_EQ(0, zmt_log_file_begin(&f, 0, 0, ZMT_LOGF_FORWARD));
        std::vector<Entry> got;
        EXPECT_EQ(-2, walk(&got));
        EXPECT_EQ(whole, got);
        leb++;
    }
}

TEST_F(LogReader, UnknownEntryIsRefused) {
    chain({18});
    LebImage a = open_leb(18);
    packet(a, 0x90, 1);
    put_entry(a, 0x86, 64);
    program(a);
    ASSERT_EQ(0, zmt_log_file_begin(&f, 0, 0, ZMT_LOGF_FORWARD));
    vmk::log_clear();
    std::vector<Entry> got;
    EXPECT_EQ(-EINVAL, walk(&got));
    EXPECT_EQ(2u, got.size());
    EXPECT_TRUE(zmt_test::log_has("unknown entry 0x86 seen in log @18+"));
}

}  // namespace
