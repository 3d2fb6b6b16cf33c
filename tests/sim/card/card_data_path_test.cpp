// The card's data path driven like a driver through its rings: erase,
// program (set-up, packetizer, flush), read (page register, column change,
// read stream residue), packets with headers, the completion counts and their
// order with failure records, injected faults and power cuts.
#include <card/card.h>
#include <card/regs.h>
#include <card/test_support.h>

#include <gtest/gtest.h>
#include <vmk/clock.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>
#include <unistd.h>

namespace card {
namespace {

// ECC layout of the default engine (4096 data bits, 4603 codeword bits).
constexpr u32 kD = 512, kR = 576;
constexpr u32 kChipPage = 8192 + 448;
// Read-side bank command words: no substituted pad (31), no report.
constexpr u32 kRead = 0x7EFFFE0, kRead2p = kRead | 5, kRandRead = kRead | 8;

u32 sw(u32 block, u32 count, u32 mode, bool report = false)
{
    return (1u << 28) | ((block / 8) << 18) | (count << 3) | mode | (report ? 1u << 31 : 0);
}

// The Part-shaped transfer split of n bytes into stream command words.
std::vector<u32> split(u32 n, u32 mode, bool report = false)
{
    if (n < 4096) return {sw(n, 1, mode, report)};
    if (n % 4096 == 0) return {sw(4096, n / 4096, mode, report)};
    return {sw(4096, n / 4096, mode, report), sw(n % 4096, 1, mode, report)};
}

// Geometry a driver derives for an LEB: pads 0..7 usable, parity pad 7.
struct Geo {
    unsigned planes;
    u32 raw[2];
    u32 dmask = 0x7F;
    u32 parity = 7;
    u32 pads = 0xFF;
    u32 data_cap() const { return (raw[0] + raw[1]) / kR * kD; }
    u32 row(u32 leb, u32 page, unsigned plane) const { return ((leb * planes + plane) << 8) | page; }
};
const Geo kOnePlane{1, {59904, 0}};           // 104 chunks
const Geo kTwoPlanes{2, {60192, 60192}};      // 209 chunks, one spanning the planes

std::vector<u8> pattern(std::size_t n, u32 seed)
{
    std::vector<u8> v(n);
    std::mt19937 g(seed);
    for (auto &b : v) b = static_cast<u8>(g());
    return v;
}

u32 record_words(u32 type)
{
    u32 t = type & 0xFF;
    if (t >= 0x10 && t < 0x18) return 1 + 2 * 8 / 4;  // failure word, 2 x round4(8) status bytes
    if (t == 0x2C) return 4;
    if (t == 0x30) return 1 + 14;  // sequence, 14 lanes for 8 pads
    if (type == 0x0F) return 1 + 16;  // check-byte record: chunk tag, 39 syndromes of 13 bits
    return 0;
}

struct Drv {
    explicit Drv(std::unique_ptr<Card> c) : card(std::move(c))
    {
        card->set_log_sink([this](const std::string &l) { log.push_back(l); });
        card->set_host_port(&host);
        rings = std::make_unique<RingClient>(*card, host, 0x2000, 0x4000);
        rings->record_words = record_words;
        rings->start();
        card->write_reg(win::kBankEnable, 1);
        card->write_reg(win::kEccMode, 4);
    }
    static Drv small(ExecMode m = ExecMode::inline_)
    {
        Settings s = small_card_settings();
        s.exec = m;
        s.ecc_corr_mode = 0;   // flagged chunks are delivered as read, never held
        return Drv(Card::create(s));
    }

    void w(u32 off, u32 v) { rings->push_win(off, v); }
    void addr(u32 byte) { w(win::kBankAddrBase + win::kBankAddrStride * bank + win::kBankAddrOffset, byte * 0x01010101u); }
    void row(u32 r)
    {
        for (int i = 0; i < 3; ++i) addr((r >> (8 * i)) & 0xFF);
    }
    void col(u32 c)
    {
        addr(c & 0xFF);
        addr(c >> 8);
    }
    void noop_report()
    {
        w(win::kParam, 0xFFFFFFFF);
        w(win::kBankCmd, 0x7effffb);
    }
    void erase(const Geo &g, u32 leb)
    {
        for (unsigned p = 0; p < g.planes; ++p) row(g.row(leb, 0, p));
        if (g.planes == 2) w(win::kParamPair, g.pads);
        w(win::kParam, g.pads);
        w(win::kBankCmd, (bank << 28) | (g.planes == 2 ? 0x7effff7 : 0x7effff3));
    }
    void desc(bool to_host, u64 bus, u32 len, bool last = false)
    {
        u64 base = to_host ? kBlk1Base : kBlk0Base;
        rings->push(base + blk0::kWriteDescCtl, len | (last ? 0x80000000u : 0));
        rings->push(base + blk0::kWriteDescLo, static_cast<u32>(bus));
        rings->push(base + blk0::kWriteDescHi, static_cast<u32>(bus >> 32));
    }
    // Host buffer holding `data`; its bus address.
    u64 host_buf(const std::vector<u8> &data)
    {
        u64 bus = host.alloc(data.size());
        std::memcpy(host.at<u8>(bus), data.data(), data.size());
        return bus;
    }
    void setup(const Geo &g, u32 leb, u32 page, unsigned bank = 0)
    {
        for (unsigned p = 0; p < g.planes; ++p) {
            w(win::kWritePlaneDesc, (1u << 16) | g.raw[p] / 8);
            w(win::kWritePlaneMask, g.dmask);
            w(win::kWritePlaneParity, g.parity);
        }
        for (unsigned p = 0; p < g.planes; ++p)
            for (unsigned c = 0; c < 3; ++c)
                w(win::kProgAddr + 4 * (3 * p + c), ((g.row(leb, page, p) >> (8 * c)) & 0xFF) * 0x01010101u);
        if (g.planes == 2) w(win::kProgMask0, g.pads);
        w(win::kProgMask1, g.pads);
        w(win::kProgCmd, (bank << 28) | (g.planes == 2 ? 0x7effff6 : 0x7effff1));
    }
    // Packetizer commands first, then the set-up (as the write position opens
    // the page after the data is queued), the descriptors in three pieces and
    // the flush. Piece `refused` (0 to 2) names a bus address the host does
    // not map.
    void program(const Geo &g, u32 leb, u32 page, const std::vector<u8> &data, bool flush = true, int refused = -1)
    {
        for (u32 word : split(static_cast<u32>(data.size()), 0, true)) w(win::kPktCmd, word);
        setup(g, leb, page, bank);
        u64 bus = host_buf(data);
        u32 n = static_cast<u32>(data.size()), a = 4104, b = n / 2;
        auto at = [&](int piece, u64 addr) { return piece == refused ? kUnmappedBus : addr; };
        desc(false, at(0, bus), a);
        desc(false, at(1, bus + a), b - a);
        desc(false, at(2, bus + b), n - b);
        if (flush) w(win::kFlushCmd, 55);
    }
    static constexpr u64 kUnmappedBus = 0x10000;  // not host memory
    // A full-page read of `bytes` data bytes delivered into a new buffer.
    u64 read_page(const Geo &g, u32 leb, u32 page, u32 raw_skip_chunks = 0, u32 raw_skip_bytes = 0,
                  bool refused = false)
    {
        u32 o = raw_skip_chunks * kR + raw_skip_bytes;
        u32 total = g.raw[0] + g.raw[1] - o;
        u32 left = total;
        for (unsigned p = 0; p < g.planes; ++p) {
            u32 off = p == 0 ? o : (o > g.raw[0] ? o - g.raw[0] : 0);
            if (p == 0 && o >= g.raw[0]) continue;
            u32 n = std::min(g.raw[p] - off, left);
            w(win::kReadPlaneDesc, n / 8);
            w(win::kReadPlaneMask, g.dmask);
            w(win::kReadPlaneStart, (off % 7) | (p + 1 == g.planes ? 0x80000000u : 0));
            left -= n;
        }
        if (g.planes == 1) {
            w(win::kReadLen0, 1);
            col(o / 7);
            row(g.row(leb, page, 0));
            w(win::kParam, g.pads);
            w(win::kBankCmd, (bank << 28) | kRead);
        } else {
            w(win::kReadLen0, 1);
            w(win::kReadLen1, 1);
            u32 r0 = g.row(leb, page, 0), r1 = g.row(leb, page, 1);
            u32 c0 = o < g.raw[0] ? o / 7 : 0, c1 = o > g.raw[0] ? (o - g.raw[0]) / 7 : 0;
            if (form == 2)
                row(r0), row(r1), col(0), row(r0), col(c0), col(0), row(r1), col(c1);
            else if (form == 3)
                row(r0), row(r1), col(c0), row(r0), col(c0), col(c1), row(r1), col(c1);
            else
                col(c0), row(r0), col(c1), row(r1);
            w(win::kParamPair, g.pads);
            w(win::kParam, g.pads);
            w(win::kBankCmd, (bank << 28) | kRead2p);
        }
        u32 data = total / kR * kD;
        u64 bus = host.alloc(data);
        for (u32 word : split(data, 0)) w(win::kDepktCmd, word);
        desc(true, refused ? kUnmappedBus : bus, data, true);
        return bus;
    }
    std::vector<RingClient::Entry> run()
    {
        rings->ring();
        card->wait_idle();
        return rings->drain();
    }
    std::vector<u8> host_bytes(u64 bus, std::size_t n) { return {host.at<u8>(bus), host.at<u8>(bus) + n}; }
    std::vector<u8> chip(unsigned pad, u32 row)
    {
        std::vector<u8> v(kChipPage);
        EXPECT_EQ(card->nand().read(0, pad, row >> 8, row & 0xFF, 0, v.data(), kChipPage), 0);
        return v;
    }

    MemoryHost host;
    std::unique_ptr<Card> card;
    std::unique_ptr<RingClient> rings;
    std::vector<std::string> log;
    unsigned form = 1;  // two-plane read address form of the chips
    unsigned bank = 0;  // the bank that erase, program and read_page address
};

std::vector<u32> types(const std::vector<RingClient::Entry> &es)
{
    std::vector<u32> v;
    for (const auto &e : es) v.push_back(e.type);
    return v;
}

struct GeoRow {
    const char *name;
    Geo g;
    ExecMode mode;
};

class CardDataPathGeo : public ::testing::TestWithParam<GeoRow> {};

TEST_P(CardDataPathGeo, EraseProgramReadRoundTripByteForByte)
{
    const Geo &g = GetParam().g;
    Drv d = Drv::small(GetParam().mode);
    std::vector<u8> data = pattern(g.data_cap(), 7);
    d.erase(g, 3);
    d.program(g, 3, 5, data);
    auto es = d.run();
    // The NAND bus moves every plane's columns, all lanes at once.
    const u32 cols = (g.raw[0] + 6) / 7 + (g.raw[1] + 6) / 7;
    EXPECT_EQ(d.card->counters().bus_columns, cols) << "the program's columns in";
    // Bank counts 1 (erase) and 2 (flush) in order; a packetizer count per
    // command (every one asks). The engines run side by side: no order
    // between the two kinds.
    u32 pkts = static_cast<u32>(split(g.data_cap(), 0).size());
    std::vector<u32> bank, pkt, want_pkt;
    for (u32 t : types(es)) ((t & 0xFF) == kCplPktCount ? pkt : bank).push_back(t);
    for (u32 i = 1; i <= pkts; ++i) want_pkt.push_back(i << 8 | kCplPktCount);
    EXPECT_EQ(bank, (std::vector<u32>{1u << 8 | 0x20, 2u << 8 | 0x20}));
    EXPECT_EQ(pkt, want_pkt);

    // Striping: raw byte i of plane 0 on data pad i % 7, column i / 7; the
    // parity pad holds the XOR of each column.
    auto p0 = d.chip(0, g.row(3, 5, 0)), p1 = d.chip(1, g.row(3, 5, 0)), p7 = d.chip(7, g.row(3, 5, 0));
    EXPECT_EQ(p0[0], data[0]);
    EXPECT_EQ(p1[0], data[1]);
    EXPECT_EQ(p0[1], data[7]);
    u8 x = 0;
    for (unsigned pad = 0; pad < 7; ++pad) x ^= d.chip(pad, g.row(3, 5, 0))[0];
    EXPECT_EQ(p7[0], x);
    EXPECT_EQ(d.chip(0, g.row(3, 6, 0))[0], 0xFF) << "the next page stays erased";

    u64 out = d.read_page(g, 3, 5);
    es = d.run();
    EXPECT_EQ(d.host_bytes(out, data.size()), data);
    EXPECT_EQ(d.card->counters().bus_columns, 2 * cols) << "the read's columns out";
    ASSERT_EQ(es.size(), 2u);
    EXPECT_EQ(es[0].type & 0xFF, 0x30u) << "bit-flip report of the last piece";
    EXPECT_EQ(es[1].type, 1u << 8 | kCplDmaReadCount);
    EXPECT_TRUE(d.card->errors().empty()) << d.card->errors().front();
    EXPECT_EQ(d.card->data_path().page_buffers, 0u);
}

INSTANTIATE_TEST_SUITE_P(Geometries, CardDataPathGeo,
                         ::testing::Values(GeoRow{"one_plane", kOnePlane, ExecMode::inline_},
                                           GeoRow{"two_planes", kTwoPlanes, ExecMode::inline_},
                                           GeoRow{"two_planes_threaded", kTwoPlanes, ExecMode::thread}),
                         [](const auto &i) { return std::string(i.param.name); });

// Bits that the media lost since the page was programmed (no injected
// fault: the chips' contents changed) are corrected by the hardware, and
// the bit-flip report counts them on the pad that lost them.
TEST(CardDataPath, BitsCorrectedFromTheMediaCountOnTheirPad)
{
    Drv d = Drv::small();
    const Geo &g = kOnePlane;
    std::vector<u8> data = pattern(g.data_cap(), 21);
    d.erase(g, 3);
    d.program(g, 3, 5, data);
    d.run();
    // Data bits of chunks 0 and 2 on pad 2, of chunk 2 on pad 4.
    const u32 row = g.row(3, 5, 0);
    auto lose_bit = [&](unsigned pad, u32 col) {
        u8 b = 0;
        for (;; ++col) {
            ASSERT_EQ(d.card->nand().read(0, pad, row >> 8, row & 0xFF, col, &b, 1), 0);
            if (b) break;
        }
        u8 now = static_cast<u8>(b & (b - 1));
        ASSERT_EQ(d.card->nand().program(0, pad, row >> 8, row & 0xFF, col, &now, 1), 0);
    };
    lose_bit(2, 10);
    lose_bit(2, 180);
    lose_bit(4, 200);
    d.w(win::kHwEccEnable, 1);
    u64 out = d.read_page(g, 3, 5);
    auto es = d.run();
    EXPECT_EQ(d.host_bytes(out, data.size()), data);
    ASSERT_FALSE(es.empty());
    ASSERT_EQ(es[0].type & 0xFF, 0x30u);
    std::vector<u32> lanes(es[0].record.begin() + 1, es[0].record.end());
    std::vector<u32> want(lanes.size(), 0);
    want[2] = 2;
    want[4] = 1;
    EXPECT_EQ(lanes, want);
}

// An erased page read through the ECC engine: a chunk with no more zero
// bits than the hardware strength (30) reads as erased data wherever they
// lie, one more and it is checked (and flagged: nothing was encoded there).
TEST(CardDataPath, ChunksReadErasedUpToTheHardwareStrength)
{
    struct Case {
        const char *name;
        std::vector<u32> bits;  // chunk bits that read 0
        bool flagged;
    };
    auto spread = [](u32 n, u32 step, u32 last) {
        std::vector<u32> v;
        for (u32 i = 0; i + 1 < n; ++i) v.push_back(i * step);
        v.push_back(last);
        return v;
    };
    auto run_of = [](u32 from, u32 n) {
        std::vector<u32> v;
        for (u32 i = 0; i < n; ++i) v.push_back(from + i);
        return v;
    };
    const std::vector<Case> cases = {
        {"erased", {}, false},
        {"one data bit", {3}, false},
        {"one bit of the last check byte", {8 * kR - 1}, false},
        {"strength, spread", spread(30, 151, 8 * kR - 2), false},
        {"strength, in one 64-byte run", run_of(8 * 64 + 5, 30), false},
        {"strength, one in each of 30 bytes of a run", spread(30, 8, 8 * 29 + 7), false},
        {"one more, one in each of 31 bytes of a run", spread(31, 8, 8 * 30 + 7), true},
        {"one more, spread", spread(31, 149, 8 * kR - 1), true},
        {"one more, the last in the check bytes", spread(31, 8, 8 * kR - 1), true},
        {"one more, all in the last 64 bytes", run_of(8 * (kR - 64), 31), true},
    };
    Drv d = Drv::small();
    const Geo &g = kOnePlane;
    d.erase(g, 3);
    d.run();
    // Chunk c of the page takes case c's zero bits: raw byte i lies on pad
    // i mod 7, column i / 7.
    const u32 row = g.row(3, 5, 0);
    for (std::size_t c = 0; c < cases.size(); ++c)
        for (u32 bit : cases[c].bits) {
            u32 i = static_cast<u32>(c) * kR + bit / 8;
            u8 b = static_cast<u8>(~(1u << (bit % 8)));
            ASSERT_EQ(d.card->nand().program(0, i % 7, row >> 8, row & 0xFF, i / 7, &b, 1), 0);
        }
    u64 out = d.read_page(g, 3, 5);
    d.run();
    std::vector<u8> got = d.host_bytes(out, g.data_cap());
    u32 flagged = 0;
    for (std::size_t c = 0; c < cases.size(); ++c) {
        SCOPED_TRACE(cases[c].name);
        std::vector<u8> want(kD, 0xFF);
        if (cases[c].flagged) {  // delivered as read
            ++flagged;
            for (u32 bit : cases[c].bits)
                if (bit < 8 * kD) want[bit / 8] &= static_cast<u8>(~(1u << (bit % 8)));
        }
        EXPECT_EQ(std::vector<u8>(got.begin() + c * kD, got.begin() + (c + 1) * kD), want);
    }
    EXPECT_EQ(std::all_of(got.begin() + cases.size() * kD, got.end(), [](u8 b) { return b == 0xFF; }), true);
    EXPECT_EQ(d.card->counters().ecc_flagged, flagged);
}

// A read that does not see its chunks as a program encoded them checks
// them again: a page programmed a second time (its bits the AND of both),
// read through another set of data pads, or read from a byte that starts
// no chunk, has every chunk flagged.
TEST(CardDataPath, ChunksSeenOtherwiseThanEncodedAreCheckedAgain)
{
    struct Case {
        const char *name;
        bool again;
        u32 dmask, skip_bytes;
    };
    for (const Case &k : {Case{"programmed again", true, 0x7Fu, 0}, Case{"six data pads", false, 0x3Fu, 0},
                          Case{"from raw byte 8", false, 0x7Fu, 8}}) {
        SCOPED_TRACE(k.name);
        Drv d = Drv::small();
        Geo g = kOnePlane;
        std::vector<u8> data = pattern(g.data_cap(), 5);
        d.erase(g, 3);
        d.program(g, 3, 5, data);
        d.run();
        // Read as programmed first: nothing flagged.
        u64 out = d.read_page(g, 3, 5);
        d.run();
        ASSERT_EQ(d.host_bytes(out, data.size()), data);
        ASSERT_EQ(d.card->counters().ecc_flagged, 0u);
        if (k.again) {
            d.program(g, 3, 5, pattern(g.data_cap(), 6));
            d.run();
        }
        g.dmask = k.dmask;
        g.raw[0] = 6 * kChipPage / kR * kR;
        d.read_page(g, 3, 5, 0, k.skip_bytes);
        d.run();
        EXPECT_EQ(d.card->counters().ecc_flagged, (g.raw[0] - k.skip_bytes) / kR);
    }
}

// A page set up with the ECC engine on and programmed after it was
// bypassed stores its data bytes as they came, the raw bytes past them
// erased.
TEST(CardDataPath, PageSetUpWithEccOnAndProgrammedBypassedStoresItsDataAsItCame)
{
    Drv d = Drv::small();
    const Geo &g = kOnePlane;
    std::vector<u8> data = pattern(g.data_cap(), 9);
    d.erase(g, 3);
    for (u32 word : split(static_cast<u32>(data.size()), 0, true)) d.w(win::kPktCmd, word);
    d.setup(g, 3, 5);
    d.w(win::kEccMode, 3);
    d.desc(false, d.host_buf(data), static_cast<u32>(data.size()));
    d.w(win::kFlushCmd, 55);
    d.run();
    std::vector<std::vector<u8>> lane;
    for (unsigned pad = 0; pad < 7; ++pad) lane.push_back(d.chip(pad, g.row(3, 5, 0)));
    for (u32 i = 0; i < g.raw[0]; ++i) {
        u8 want = i < data.size() ? data[i] : 0xFF;
        ASSERT_EQ(lane[i % 7][i / 7], want) << "raw byte " << i;
    }
}

// Striping over any number of data pads: a whole page programmed and read
// back byte for byte, raw byte i on the (i mod m + 1)-th data pad at column
// i / m and the parity pad the XOR of each column.
TEST(CardDataPath, StripingRoundTripsOverEveryPadCount)
{
    for (u32 m : {1u, 5u, 7u, 8u, 9u, 12u, 16u, 24u, 31u}) {
        SCOPED_TRACE("data pads " + std::to_string(m));
        Settings s = small_card_settings();
        s.data_pads = m;
        s.parity_pads = 1;
        Drv d(Card::create(s));
        Geo g{1, {m * kChipPage / kR * kR, 0}};
        g.dmask = (1u << m) - 1;
        g.parity = m;
        g.pads = m == 31 ? ~0u : (1u << (m + 1)) - 1;
        std::vector<u8> data = pattern(g.data_cap(), m);
        d.erase(g, 2);
        d.program(g, 2, 1, data);
        d.run();
        u64 out = d.read_page(g, 2, 1);
        d.run();
        EXPECT_EQ(d.host_bytes(out, data.size()), data);
        // Raw byte i = chunk data byte (ECC chunks of kD data then kR - kD check bytes).
        for (u32 i : {0u, 1u, m, 3 * m + 1, 5000u}) {
            u32 raw = i / kD * kR + i % kD;
            EXPECT_EQ(d.chip(raw % m, g.row(2, 1, 0))[raw / m], data[i]) << "data byte " << i;
        }
        std::vector<u8> par = d.chip(m, g.row(2, 1, 0));
        for (u32 col : {0u, 77u, 8000u}) {
            u8 x = 0;
            for (u32 pad = 0; pad < m; ++pad) x ^= d.chip(pad, g.row(2, 1, 0))[col];
            EXPECT_EQ(par[col], x) << "column " << col;
        }
        EXPECT_TRUE(d.card->errors().empty()) << d.card->errors().front();
    }
}

// Each maker's chips take their own two-plane read address form; the card
// loads both planes from it and refuses the other forms.
TEST(CardDataPath, TwoPlaneReadsTakeTheAddressFormOfThePartsMaker)
{
    struct Row {
        const char *what;
        std::array<u8, 5> id;
        unsigned form;
    } rows[] = {
        {"generic part", {0x2c, 0x88, 0x04, 0x4b, 0xa9}, 1},
        {"hynix", {0xad, 0xde, 0x95, 0x9a, 0x78}, 2},
        {"toshiba", {0x98, 0x3a, 0xa5, 0x82, 0x7a}, 3},
        {"samsung of the third form", {0xec, 0xde, 0xd5, 0x7a, 0x58}, 3},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        for (unsigned sent : {1u, 2u, 3u}) {
            Settings s = small_card_settings();
            s.ecc_corr_mode = 0;
            std::copy(r.id.begin(), r.id.end(), s.nand_id.begin());
            Drv d(Card::create(s));
            std::vector<u8> data = pattern(kTwoPlanes.data_cap(), 11);
            d.erase(kTwoPlanes, 3);
            d.program(kTwoPlanes, 3, 5, data);
            d.run();
            d.form = sent;
            u64 out = d.read_page(kTwoPlanes, 3, 5, 2);   // columns not 0 tell forms 2 and 3 apart
            d.run();
            if (sent == r.form) {
                std::vector<u8> want(data.begin() + 2 * kD, data.end());
                EXPECT_EQ(d.host_bytes(out, want.size()), want) << "form " << sent;
                EXPECT_TRUE(d.card->errors().empty()) << d.card->errors().front();
            } else {
                EXPECT_FALSE(d.card->errors().empty()) << "form " << sent << " is refused";
            }
        }
    }
}

// With array times on, a bank whose busy time runs out while the worker
// decides to sleep still runs its next command: thousands of short erases
// and page reads, each waiting out its array time, all complete and
// wait_idle returns only once they have.
TEST(CardDataPath, LatencyModeCompletesEveryCommand)
{
    Settings s = small_card_settings();
    s.exec = ExecMode::thread;
    s.nand_latency = true;
    Drv d(Card::create(s));
    d.card->write_reg(win::kTRead, 2000);  // 10 us of the controller clock
    d.card->write_reg(win::kTErase, 3000);
    u32 want = 0, got = 0;
    for (int round = 0; round < 50; ++round) {
        for (int i = 0; i < 40; ++i) {
            d.erase(kOnePlane, 1 + i % 20);
            d.w(win::kReadPlaneDesc, 8);
            d.w(win::kReadPlaneMask, kOnePlane.dmask);
            d.w(win::kReadPlaneStart, 0);
            d.w(win::kReadLen0, 1);
            d.col(0);
            d.row(kOnePlane.row(1 + i % 20, 0, 0));
            d.w(win::kParam, kOnePlane.pads);
            d.w(win::kBankCmd, kRead | (i == 39 ? kBankCmdReport : 0));
            d.w(win::kDepktCmd, sw(64, 1, 3));
            want += 2;
        }
        for (const auto &e : d.run())
            if ((e.type & 0xFF) == kCplBankCount) got = e.type >> 8;
        ASSERT_EQ(got, want) << "round " << round << ": commands left queued";
    }
    EXPECT_TRUE(d.card->errors().empty()) << d.card->errors().front();
}

// Latency mode: a command's results come when its operation ends, never
// at its start: an erase's count after the erase time, a program's after
// its data went in and the program time, a read's data after the array read
// and its transfer. Only lower bounds are checked: a slow machine makes
// them later, never earlier.
TEST(CardDataPath, LatencyModeResultsComeWhenTheOperationEnds)
{
    struct Row {
        const char *name;
        u32 time_reg;
        u32 result;  // completion type that carries the result
    };
    const u32 kTicks = 20000000;  // 100 ms of the 200 MHz controller clock
    for (Row r : {Row{"erase", win::kTErase, kCplBankCount}, Row{"program", win::kTProg, kCplBankCount},
                  Row{"read", win::kTRead, kCplDmaReadCount}}) {
        Settings s = small_card_settings();
        s.exec = ExecMode::thread;
        s.nand_latency = true;
        s.ecc_corr_mode = 0;
        Drv d(Card::create(s));
        d.card->write_reg(r.time_reg, kTicks);
        if (r.time_reg == win::kTErase) d.erase(kOnePlane, 3);
        if (r.time_reg == win::kTProg) d.program(kOnePlane, 3, 0, pattern(kOnePlane.data_cap(), 3));
        if (r.time_reg == win::kTRead) d.read_page(kOnePlane, 3, 0);
        auto t0 = std::chrono::steady_clock::now();
        auto es = d.run();
        auto waited = std::chrono::steady_clock::now() - t0;
        EXPECT_TRUE(std::any_of(es.begin(), es.end(), [&](const auto &e) { return (e.type & 0xFF) == r.result; }))
            << r.name;
        EXPECT_GE(waited, std::chrono::milliseconds(100)) << r.name << ": the result came before the operation ended";
        EXPECT_TRUE(d.card->errors().empty()) << r.name << ": " << d.card->errors().front();
    }
}

// A plugged card catches up at the end of every host delay: with its worker
// never scheduled by the host, a delay still returns with the commands
// recorded before it performed, while an erase in its modelled array time
// stays queued until a delay ends after that time.
TEST(CardDataPath, HostDelaysEndWithDueWorkDoneAndArrayTimeKept)
{
    Settings s = small_card_settings();
    s.exec = ExecMode::thread;
    s.nand_latency = true;
    Drv d(Card::create(s));
    ASSERT_NE(nullptr, d.card->plug(0, 9));
    d.card->write_reg(win::kTErase, 60000000);  // 300 ms of the 200 MHz controller clock
    d.card->hold_worker(true);
    d.erase(kOnePlane, 3);
    d.rings->ring();
    udelay(10);
    EXPECT_EQ(1u, d.card->data_path().bank_cmds) << "the ring's erase accepted, in its erase time";
    d.card->hold_worker(true);
    mdelay(320);
    EXPECT_EQ(0u, d.card->data_path().bank_cmds) << "the erase executed once its time had passed";
    d.card->hold_worker(false);
    EXPECT_EQ(0, d.card->unplug());
    EXPECT_TRUE(d.card->errors().empty()) << d.card->errors().front();
}

// Banks run side by side, each in its own order: on a four-bank card with
// NAND latencies on, every round erases a block on each bank, programs
// pages (queued together, so a bank's worker prepares the later pages while
// the earlier ones are in their program time) and reads them back. Each
// read returns its own bank's newest data, each bank's counts come in
// order, and nothing is left queued.
TEST(CardDataPath, BanksRunSideBySideEachInItsOwnOrder)
{
    Settings s = small_card_settings();
    s.banks = s.fw_banks = 4;
    s.exec = ExecMode::thread;
    s.nand_latency = true;
    s.ecc_corr_mode = 0;
    Drv d(Card::create(s));
    d.card->write_reg(win::kBankEnable, 0xF);
    d.card->write_reg(win::kTRead, 4000);  // 20 us of the controller clock
    d.card->write_reg(win::kTProg, 20000);
    d.card->write_reg(win::kTErase, 10000);
    const Geo &g = kOnePlane;
    const u32 kPages = 3;
    u32 last[4] = {0, 0, 0, 0};
    for (u32 round = 0; round < 12; ++round) {
        u64 out[4][kPages];
        std::vector<u8> want[4][kPages];
        for (unsigned b = 0; b < 4; ++b) {
            d.bank = b;
            d.erase(g, 1 + round % 5);
            for (u32 p = 0; p < kPages; ++p) {
                want[b][p] = pattern(g.data_cap(), round * 64 + b * 8 + p);
                d.program(g, 1 + round % 5, p, want[b][p]);
            }
        }
        for (unsigned b = 0; b < 4; ++b) {
            d.bank = b;
            for (u32 p = 0; p < kPages; ++p) out[b][p] = d.read_page(g, 1 + round % 5, p);
        }
        for (const auto &e : d.run()) {
            u32 t = e.type & 0xFF;
            if (t < kCplBankCount || t >= kCplBankCount + 4) continue;
            u32 &prev = last[t - kCplBankCount];
            EXPECT_GT(e.type >> 8, prev) << "bank " << t - kCplBankCount << ": counts out of order";
            prev = e.type >> 8;
        }
        for (unsigned b = 0; b < 4; ++b)
            for (u32 p = 0; p < kPages; ++p)
                ASSERT_EQ(d.host_bytes(out[b][p], want[b][p].size()), want[b][p])
                    << "round " << round << " bank " << b << " page " << p;
        EXPECT_EQ(0u, d.card->data_path().bank_cmds) << "round " << round;
    }
    // Per round an erase, the flushes (which post counts) and the reads.
    for (unsigned b = 0; b < 4; ++b) EXPECT_EQ(last[b], 12u * (2 * kPages + 1) - kPages) << "bank " << b;
    EXPECT_TRUE(d.card->errors().empty()) << d.card->errors().front();
}

// With NAND latencies on, a bank command's results go out from its bank's
// worker, and the card's worker sleeps through them: one doorbell of
// erases on four banks wakes it once, however many erases finish after,
// and the host's acknowledge of their counts does not wake it either. The
// test looks at the card without waiting for it to go idle: a waiter for
// that is told of every result.
TEST(CardDataPath, BankResultsLeaveTheCardWorkerAsleep)
{
    Settings s = small_card_settings();
    s.banks = s.fw_banks = 4;
    s.exec = ExecMode::thread;
    s.nand_latency = true;
    Drv d(Card::create(s));
    d.card->write_reg(win::kBankEnable, 0xF);
    d.card->write_reg(win::kTErase, 40000);  // 200 us of the controller clock
    const u32 kErases = 8;
    for (u32 i = 0; i < kErases; ++i)
        for (unsigned b = 0; b < 4; ++b) {
            d.bank = b;
            d.erase(kOnePlane, 1 + i);
        }
    const u64 wakes = d.card->counters().worker_wakeups;
    d.rings->ring();
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (d.card->data_path().bank_cmds != 0 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    u32 counts = 0;
    while (counts < 4 * kErases && std::chrono::steady_clock::now() < limit) {
        for (const auto &e : d.rings->drain())
            if ((e.type & 0xFF) >= kCplBankCount && (e.type & 0xFF) < kCplBankCount + 4) ++counts;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(4 * kErases, counts);
    // The doorbell's, and room for one the set-up's writes may still bring.
    EXPECT_LE(d.card->counters().worker_wakeups - wakes, 2u);
    EXPECT_TRUE(d.card->errors().empty()) << d.card->errors().front();
}

// A bank worker waiting out a program prepares the next full page of its
// bank (whitens it, computes its check bytes). When the ECC registers change
// before that page's program, the preparation is undone: with the engine
// switched off the page is stored as it came, whitened once in 8-byte
// units, and a read with the same whitening word gives the data back.
TEST(CardDataPath, APagePreparedAheadIsUndoneWhenTheEccRegistersChange)
{
    Settings s = small_card_settings();
    s.exec = ExecMode::thread;
    s.nand_latency = true;
    s.ecc_corr_mode = 0;
    ASSERT_GT(s.whitening_gen, 0u);
    Drv d(Card::create(s));
    d.card->write_reg(win::kTProg, 200000000);  // 1 s of the 200 MHz controller clock
    const Geo &g = kOnePlane;
    const u32 cap = g.data_cap();
    const u32 word = 0x80000000u | (0x1234u << 16) | (cap / kD);  // enabled, seed 0x1234, the page's chunks
    std::vector<u8> first = pattern(cap, 5), second = pattern(cap, 6);
    d.erase(g, 3);
    d.program(g, 3, 0, first);
    d.w(win::kWhitenWriteCmd, word);
    d.program(g, 3, 1, second);
    d.rings->ring();
    for (int i = 0; i < 2000 && d.card->counters().pages_prepared == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(1u, d.card->counters().pages_prepared) << "the second page was prepared during the first's program";
    d.card->write_reg(win::kEccMode, 3);  // bypassed from here on
    d.run();
    // The page's data as it was stored, through the same whitening word.
    d.w(win::kWhitenReadCmd, word);
    d.w(win::kReadPlaneDesc, cap / 8);
    d.w(win::kReadPlaneMask, g.dmask);
    d.w(win::kReadPlaneStart, 0);
    d.w(win::kReadLen0, 1);
    d.col(0);
    d.row(g.row(3, 1, 0));
    d.w(win::kParam, g.pads);
    d.w(win::kBankCmd, kRead);
    u64 out = d.host.alloc(cap);
    for (u32 w : split(cap, 0)) d.w(win::kDepktCmd, w);
    d.desc(true, out, cap, true);
    d.run();
    EXPECT_EQ(d.host_bytes(out, cap), second);
    EXPECT_TRUE(d.card->errors().empty()) << d.card->errors().front();
}

// Switching a running card to step execution and stepping it while its bank
// workers are in their passes, round after round: the stepping thread and a
// bank worker leaving its pass never share the bank's execution context
// (the bank worker relocks with its own lock, the step leaves the context
// as it found it), every read returns its own bank's data and nothing is
// left queued once the card runs on its workers again.
TEST(CardDataPath, StepExecutionRacingTheBankWorkersLosesNothing)
{
    Settings s = small_card_settings();
    s.banks = s.fw_banks = 4;
    s.exec = ExecMode::thread;
    s.nand_latency = true;
    s.ecc_corr_mode = 0;
    Drv d(Card::create(s));
    d.card->write_reg(win::kBankEnable, 0xF);
    d.card->write_reg(win::kTRead, 20);  // 100 ns of the controller clock
    d.card->write_reg(win::kTProg, 20);
    d.card->write_reg(win::kTErase, 20);
    const Geo &g = kOnePlane;
    const u32 kPages = 1, kReads = 3;
    for (u32 round = 0; round < 150; ++round) {
        u64 out[4][kPages * kReads];
        std::vector<u8> want[4][kPages];
        for (unsigned b = 0; b < 4; ++b) {
            d.bank = b;
            d.erase(g, 1 + round % 5);
            for (u32 p = 0; p < kPages; ++p) {
                want[b][p] = pattern(g.data_cap(), round * 64 + b * 8 + p);
                d.program(g, 1 + round % 5, p, want[b][p]);
            }
        }
        for (u32 k = 0; k < kReads; ++k)
            for (unsigned b = 0; b < 4; ++b) {
                d.bank = b;
                for (u32 p = 0; p < kPages; ++p) out[b][k * kPages + p] = d.read_page(g, 1 + round % 5, p);
            }
        d.rings->ring();
        for (int i = 0; i < 300; ++i) {
            d.card->set_exec_mode(i % 2 ? ExecMode::thread : ExecMode::step);
            d.card->step();
        }
        d.card->set_exec_mode(ExecMode::thread);
        d.run();
        for (unsigned b = 0; b < 4; ++b)
            for (u32 k = 0; k < kPages * kReads; ++k)
                ASSERT_EQ(d.host_bytes(out[b][k], want[b][k % kPages].size()), want[b][k % kPages])
                    << "round " << round << " bank " << b << " read " << k;
        EXPECT_EQ(0u, d.card->data_path().bank_cmds) << "round " << round;
    }
    EXPECT_TRUE(d.card->errors().empty()) << d.card->errors().front();
}

// The ECC engine's chunk tags follow the read stream, the order the reads
// were accepted in, whichever bank executes first: the driver finds the
// request of a flagged chunk by its tag. Bank 0 is held while bank 1's
// read, accepted second, executes.
TEST(CardDataPath, ChunkTagsFollowTheReadStreamNotTheExecution)
{
    Settings s = small_card_settings();
    s.banks = s.fw_banks = 2;
    s.ecc_corr_mode = 0;  // flagged chunks delivered as read
    Drv d(Card::create(s));
    d.card->write_reg(win::kBankEnable, 3);
    d.card->write_reg(win::kIntrMask, ~kMaskEccCheckBytes);  // check-byte records posted
    const Geo &g = kOnePlane;
    const u32 chunks = g.raw[0] / kR;
    for (unsigned b = 0; b < 2; ++b) {
        d.bank = b;
        d.erase(g, 2);
        d.program(g, 2, 0, pattern(g.data_cap(), 40 + b));
    }
    d.run();
    d.card->faults().set_read_bit_errors(0, 1, 1);  // hardware correction off: every chunk flagged
    d.card->faults().set_read_bit_errors(1, 1, 1);
    d.card->faults().set_bank_stalled(0, true);
    d.bank = 0;
    d.read_page(g, 2, 0);
    d.bank = 1;
    d.read_page(g, 2, 0);
    std::vector<u32> tags;
    auto collect = [&] {
        for (const auto &e : d.run())
            if (e.type == 0x0F && !e.record.empty()) tags.push_back(e.record[0]);
    };
    collect();
    ASSERT_EQ(tags.size(), chunks) << "bank 1's read executed alone";
    d.card->faults().set_bank_stalled(0, false);
    collect();
    ASSERT_EQ(tags.size(), 2 * chunks);
    for (u32 i = 0; i < chunks; ++i) {
        EXPECT_EQ(tags[i], 1 + chunks + i) << "bank 1's chunk " << i << ": tagged after bank 0's";
        EXPECT_EQ(tags[chunks + i], 1 + i) << "bank 0's chunk " << i;
    }
    EXPECT_TRUE(d.card->errors().empty()) << d.card->errors().front();
}

// A bank command's array work (check bytes, striping, the NAND contents)
// runs without the model's lock: a thread reading a register while the card
// programs pages is served during that work, not after it. On a loaded
// machine the reading thread can miss many rounds' work, so the rounds go
// on (up to a bound) until one access lands in it.
TEST(CardDataPath, RegisterAccessesAreServedWhileArrayWorkRuns)
{
    Drv d = Drv::small(ExecMode::thread);
    const Geo &g = kOnePlane;
    std::vector<u8> data = pattern(g.data_cap(), 7);
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop.load()) d.card->read_reg(win::kFwBuild);
    });
    for (int round = 0; round < 500 && d.card->counters().reg_accesses_in_array_work == 0; ++round) {
        d.erase(g, 3);
        for (u32 page = 0; page < 8; ++page) d.program(g, 3, page, data);
        d.run();
    }
    stop = true;
    reader.join();
    EXPECT_GT(d.card->counters().reg_accesses_in_array_work, 0u);
    EXPECT_TRUE(d.card->errors().empty()) << d.card->errors().front();
}

// Bank queue slots free when a command executes: reads that ask for a count
// only now and then never pile up parameter words past the depth.
TEST(CardDataPath, ExecutedCommandsFreeTheirQueueSlotsWithoutACount)
{
    Drv d = Drv::small();
    for (int round = 0; round < 16; ++round) {
        for (int i = 0; i < 50; ++i) {
            d.col(0);
            d.row(kOnePlane.row(2, 0, 0));
            d.w(win::kParam, kOnePlane.pads);
            d.w(win::kBankCmd, 0x7EFFFEB);  // NOOP without report
        }
        d.run();
    }
    d.noop_report();
    auto es = d.run();
    ASSERT_EQ(es.size(), 1u);
    EXPECT_EQ(es[0].type, 801u << 8 | kCplBankCount);
    EXPECT_TRUE(d.card->errors().empty()) << d.card->errors().front();
}

// Packetizer commands leave the queue as they execute: the counts only
// report them. Far more commands than the queue holds, none asking for a
// count, run page by page without an overflow; the one count at the end
// covers them all.
TEST(CardDataPath, ExecutedPacketizerCommandsFreeTheirSlotsWithoutACount)
{
    Drv d = Drv::small();
    const Geo &g = kOnePlane;
    ASSERT_EQ(g.data_cap() % 4096, 0u);
    d.erase(g, 3);
    d.run();
    u32 sent = 0;
    bool counted = false;
    for (u32 page = 0; page < 40; ++page) {
        for (u32 b = 0; b < g.data_cap() / 4096; ++b)
            d.w(win::kPktCmd, sw(4096, 1, 1, page == 39 && b + 1 == g.data_cap() / 4096)), ++sent;
        d.setup(g, 3, page);
        d.w(win::kFlushCmd, 55);
        for (const auto &e : d.run()) counted |= e.type == (sent << 8 | kCplPktCount);
    }
    ASSERT_GT(sent, 462u);
    EXPECT_TRUE(counted);
    EXPECT_TRUE(d.card->errors().empty()) << d.card->errors().front();
}

TEST(CardDataPath, PacketHeadersStepTheLbaAndTheDepacketizerChecksThem)
{
    const Geo &g = kOnePlane;
    Drv d = Drv::small();
    d.erase(g, 1);
    d.setup(g, 1, 0);
    // Four 520-byte packets whose LBA low word wraps after two.
    const u32 lo = 0xFFFFFFFE, hi = 0x90 | (0x12u << 8) | (0x3456u << 16);
    std::vector<u8> host = pattern(4 * 512, 3);
    d.w(win::kPktHdrLo, lo);
    d.w(win::kPktHdrHi, hi);
    d.w(win::kPktCmd, sw(512, 4, 2, true));  // block = data bytes; headers on top
    // The fill after them repeats the pattern the fill registers hold.
    d.w(win::kCfg320, 0xF3F2F1F0);
    d.w(win::kCfg320 + 4, 0xF7F6F5F4);
    for (u32 word : split(g.data_cap() - 4 * 520, 1)) d.w(win::kPktCmd, word);
    d.desc(false, d.host_buf(host), static_cast<u32>(host.size()));
    d.w(win::kFlushCmd, 55);
    d.run();

    // Raw page stream as the NAND holds it: headers, data, fill.
    u64 raw = d.read_page(g, 1, 0);
    d.run();
    std::vector<u8> got = d.host_bytes(raw, 4 * 520 + 8);
    for (u32 k = 0; k < 4; ++k) {
        const u8 *h = got.data() + 520 * k;
        u32 glo = h[4] | h[5] << 8 | h[6] << 16 | u32(h[7]) << 24;
        u32 ghi = h[0] | h[1] << 8 | h[2] << 16 | u32(h[3]) << 24;
        EXPECT_EQ(glo, lo + k) << "packet " << k;
        EXPECT_EQ(ghi, hi);
        EXPECT_TRUE(std::equal(h + 8, h + 520, host.begin() + 512 * k));
    }
    for (u32 k = 0; k < 8; ++k)
        EXPECT_EQ(0xF0 + k, got[4 * 520 + k]) << "fill byte " << k;

    // The same packets through the header check: once matching, once not.
    struct Row {
        u32 expect_lo;
        bool mismatch;
    };
    // Depacketizer commands so far: the full-page read's split.
    const u32 tag = static_cast<u32>(split(g.data_cap(), 0).size());
    for (Row r : {Row{lo, false}, Row{lo + 1, true}}) {
        std::string msg = r.mismatch ? "expected LBA off by one" : "matching headers";
        d.w(win::kReadPlaneDesc, kR * 4 / 8);
        d.w(win::kReadPlaneMask, g.dmask);
        d.w(win::kReadPlaneStart, 0);
        d.col(0);
        d.row(g.row(1, 0, 0));
        d.w(win::kParam, g.pads);
        d.w(win::kBankCmd, kRead);
        d.w(win::kDepktHdrLo, r.expect_lo);
        d.w(win::kDepktHdrHi, hi);
        d.w(win::kDepktCmd, sw(512, 3, 2));
        d.w(win::kDepktCmd, sw(4 * kD - 3 * 520, 1, 3));  // the rest of the four chunks
        u64 out = d.host.alloc(3 * 512);
        d.desc(true, out, 3 * 512, true);
        auto es = d.run();
        EXPECT_EQ(d.host_bytes(out, 3 * 512), std::vector<u8>(host.begin(), host.begin() + 3 * 512)) << msg;
        if (!r.mismatch) {
            EXPECT_EQ(types(es).size(), 1u) << msg;
            continue;
        }
        ASSERT_EQ(es.size(), 2u) << msg;
        EXPECT_EQ(es[0].type & 0xFF, 0x2Cu);
        EXPECT_EQ((es[0].type >> 8) & 0xFF, 0u) << "cycle: the first packet";
        EXPECT_EQ(es[0].type >> 16, tag + 2) << "tag: the depacketizer command's number, from 0";
        EXPECT_EQ(es[0].record, (std::vector<u32>{lo, hi, lo + 1, hi}));
        EXPECT_EQ(es[0].status, 0);
        EXPECT_EQ(es[1].type & 0xFF, kCplDmaReadCount) << "the record comes before the count";
    }
}

TEST(CardDataPath, ReadResidueAndColumnChangeReadFromThePageRegister)
{
    const Geo &g = kOnePlane;
    Drv d = Drv::small();
    std::vector<u8> data = pattern(g.data_cap(), 11);
    d.erase(g, 2);
    d.program(g, 2, 0, data);
    d.run();

    // Chunk 0 by a full read: 104 discarded, 296 delivered, 112 left over.
    d.w(win::kReadPlaneDesc, kR / 8);
    d.w(win::kReadPlaneMask, g.dmask);
    d.w(win::kReadPlaneStart, 0);
    d.col(0);
    d.row(g.row(2, 0, 0));
    d.w(win::kParam, g.pads);
    d.w(win::kBankCmd, kRead);
    d.w(win::kDepktCmd, sw(104, 1, 3));
    d.w(win::kDepktCmd, sw(296, 1, 0));
    u64 a = d.host.alloc(296);
    d.desc(true, a, 296, true);
    d.run();
    EXPECT_EQ(d.host_bytes(a, 296), std::vector<u8>(data.begin() + 104, data.begin() + 400));
    EXPECT_EQ(d.card->data_path().read_stream_bytes, kD - 400);

    // The NAND bus moved the program's columns in and the read's out: only
    // the columns its descriptor asked for.
    EXPECT_EQ(d.card->counters().bus_columns, (g.raw[0] + 6) / 7 + (kR + 6) / 7);

    // Chunk 1 from the page register (column only): the residue goes first.
    struct Row {
        const char *name;
        int invalidate;  // 0 none, 1 erase of another block, 2 program on the bank
        bool ok;
    };
    for (Row r : {Row{"loaded", 0, true}, Row{"after_erase", 1, false}, Row{"after_program", 2, false}}) {
        if (r.invalidate == 1) d.erase(g, 9);
        if (r.invalidate == 2) d.program(g, 9, 0, pattern(g.data_cap(), 5));
        d.w(win::kReadPlaneDesc, kR / 8);
        d.w(win::kReadPlaneMask, g.dmask);
        d.w(win::kReadPlaneStart, kR % 7);
        d.col(kR / 7);
        d.w(win::kParam, g.pads);
        d.w(win::kBankCmd, kRandRead);
        u32 residue = static_cast<u32>(d.card->data_path().read_stream_bytes);
        if (residue) d.w(win::kDepktCmd, sw(residue, 1, 3));
        d.w(win::kDepktCmd, sw(kD, 1, 0));
        u64 b = d.host.alloc(kD);
        d.desc(true, b, kD, true);
        u64 bus_before = d.card->counters().bus_columns;
        d.run();
        // A column-change read moves its skip and chunk only.
        if (r.ok) {
            EXPECT_EQ(d.card->counters().bus_columns - bus_before, (kR % 7 + kR + 6) / 7) << r.name;
        }
        std::vector<u8> want(data.begin() + kD, data.begin() + 2 * kD);
        EXPECT_EQ(d.host_bytes(b, kD) == want, r.ok) << r.name;
        EXPECT_EQ(d.card->errors().empty(), r.ok) << r.name;
        if (!r.ok) {
            EXPECT_NE(d.card->errors().back().find("invalidated"), std::string::npos) << r.name;
        }
    }
}

// Pads of a masked pad group take no program (the start-up flush pass runs
// programs through the write path that must not reach the chips): their
// pages stay as they were and the program passes.
TEST(CardDataPath, MaskedPadGroupsTakeNoProgram)
{
    const Geo &g = kOnePlane;
    Drv d = Drv::small();
    std::vector<u8> data = pattern(g.data_cap(), 3);
    d.erase(g, 3);
    d.run();
    d.card->write_reg(win::kPadGroup, 0xFFFFFFFEu);  // group 0: pads 0 .. 3
    d.program(g, 3, 5, data);
    auto es = d.run();
    for (const auto &e : es) EXPECT_NE(e.type & 0xF0, kCplCmdFailure) << "a masked pad passes";
    for (unsigned pad = 0; pad < 4; ++pad) EXPECT_EQ(d.chip(pad, g.row(3, 5, 0))[0], 0xFF) << pad;
    EXPECT_EQ(d.chip(4, g.row(3, 5, 0))[0], data[4]);
    d.card->write_reg(win::kPadGroup, 0);
    d.program(g, 3, 6, data);
    d.run();
    for (unsigned pad = 0; pad < 8; ++pad) EXPECT_EQ(d.chip(pad, g.row(3, 6, 0))[0], 0xFF) << pad;
    EXPECT_TRUE(d.card->errors().empty());
}

TEST(CardDataPath, SubstitutedPadReadsFromParity)
{
    const Geo &g = kOnePlane;
    Drv d = Drv::small();
    std::vector<u8> data = pattern(g.data_cap(), 13);
    d.erase(g, 4);
    d.program(g, 4, 0, data);
    d.run();
    // Pad 2 goes bad after the program: its chip now reads as zeros.
    std::vector<u8> zero(kChipPage, 0);
    d.card->nand().program(0, 2, g.row(4, 0, 0) >> 8, 0, 0, zero.data(), kChipPage);
    d.w(win::kIntrMask, kMaskEccCheckBytes);   // the flagged chunks of the first read post nothing
    for (u32 subst : {31u, 2u}) {
        d.w(win::kReadPlaneDesc, g.raw[0] / 8);
        d.w(win::kReadPlaneMask, g.dmask);
        d.w(win::kReadPlaneStart, 0);
        d.col(0);
        d.row(g.row(4, 0, 0));
        d.w(win::kParam, g.pads);
        d.w(win::kBankCmd, 0x7e07c00 | subst << 15 | subst << 5);
        u64 out = d.host.alloc(g.data_cap());
        for (u32 word : split(g.data_cap(), 0)) d.w(win::kDepktCmd, word);
        d.desc(true, out, g.data_cap(), true);
        d.run();
        EXPECT_EQ(d.host_bytes(out, data.size()) == data, subst == 2) << "substituted pad " << subst;
    }
}

// Each injected fault, driven through the rings, and what the driver sees.
TEST(CardDataPath, FaultsAsTheDriverSeesThem)
{
    const Geo &g = kOnePlane;
    struct Row {
        const char *name;
        std::function<void(Faults &)> inject;
        bool program;  // else erase
        int status;    // drained record status
        bool fails;    // a failure record before the count
    };
    const Row rows[] = {
        {"erase_fail_pad2", [](Faults &f) { f.set_erase_fail(0, 2, true); }, false, 0, true},
        {"program_fail_pad3", [](Faults &f) { f.set_program_fail(0, 3, true); }, true, 0, true},
        {"bad_trailer", [](Faults &f) { f.set_erase_fail(0, 2, true), f.corrupt_next_record(Faults::RecordCorruption::bad_trailer); }, false, -5, true},
        {"missing_trailer", [](Faults &f) { f.set_erase_fail(0, 2, true), f.corrupt_next_record(Faults::RecordCorruption::missing_trailer); }, false, -11, true},
    };
    for (const Row &r : rows) {
        Drv d = Drv::small();
        r.inject(d.card->faults());
        u32 pad = r.program ? 3 : 2;
        if (r.program) {
            d.erase(g, 6);
            d.run();
            d.program(g, 6, 0, pattern(g.data_cap(), 1));
        } else {
            d.erase(g, 6);
        }
        auto es = d.run();
        if (r.program) {  // packetizer counts come first
            ASSERT_FALSE(es.empty());
            EXPECT_EQ(es.front().type, 1u << 8 | kCplPktCount);
            while (!es.empty() && (es.front().type & 0xFF) == kCplPktCount) es.erase(es.begin());
        }
        u32 seq = r.program ? 2 : 1;
        ASSERT_EQ(es.size(), 2u) << r.name << std::hex << " " << es[0].type << " " << es.back().type;
        EXPECT_EQ(es[0].type, 0x10u) << r.name;
        EXPECT_EQ(es[0].status, r.status) << r.name;
        if (r.status == 0) {
            ASSERT_EQ(es[0].record.size(), 5u);
            EXPECT_EQ(es[0].record[0], seq) << r.name << ": failure word = the command's number";
            auto byte = [&](unsigned p) { return (es[0].record[1 + p / 4] >> (8 * (p % 4))) & 0xFF; };
            for (unsigned p = 0; p < 8; ++p) EXPECT_EQ(byte(p), p == pad ? 0xE1u : 0xE0u) << r.name << " pad " << p;
        }
        EXPECT_EQ(es.back().type, seq << 8 | 0x20) << r.name << ": the count after the record";
        if (r.program) {
            EXPECT_EQ(d.chip(pad, g.row(6, 0, 0))[0], 0xFF) << "the failed pad stays unprogrammed";
        }
    }
}

TEST(CardDataPath, StalledRingCompletesNothingUntilReleased)
{
    Drv d = Drv::small();
    d.card->faults().set_ring_stalled(true);
    d.noop_report();
    EXPECT_TRUE(d.run().empty());
    d.card->faults().set_ring_stalled(false);
    EXPECT_EQ(types(d.run()), (std::vector<u32>{1u << 8 | 0x20}));
}

// Held erases wait at the front of their bank, the commands behind them
// too, while another bank goes on; let go, they run in order and the block
// is erased. Without a hold an erase runs at once.
TEST(CardDataPath, HeldErasesWaitWithTheCommandsBehindThemWhileOtherBanksGoOn)
{
    Settings s = small_card_settings();
    s.banks = s.fw_banks = 2;
    Drv d(Card::create(s));
    d.card->write_reg(win::kBankEnable, 3);
    const Geo &g = kOnePlane;
    for (unsigned b = 0; b < 2; ++b) {
        d.bank = b;
        d.erase(g, 2);
        d.program(g, 2, 0, pattern(g.data_cap(), 11 + b));
    }
    d.run();
    const std::vector<u8> programmed = d.chip(1, g.row(2, 0, 0));
    ASSERT_NE(programmed, std::vector<u8>(kChipPage, 0xFF));
    auto noop = [&](u32 bank) {
        d.w(win::kParam, 0xFFFFFFFF);
        d.w(win::kBankCmd, bank << 28 | 0x7effffb);
    };
    // Bank counts after the two of the set-up (erase, flush).
    auto counts = [&](const std::vector<RingClient::Entry> &es, u32 bank) {
        std::vector<u32> n;
        for (const auto &e : es)
            if ((e.type & 0xFF) == kCplBankCount + bank) n.push_back(e.type >> 8);
        return n;
    };
    d.card->faults().set_erases_held(true);
    d.bank = 0;
    d.erase(g, 2);
    noop(0);
    noop(1);
    auto es = d.run();
    EXPECT_EQ(counts(es, 0), std::vector<u32>{}) << "a held erase, or the command behind it, ran";
    EXPECT_EQ(counts(es, 1), std::vector<u32>{3});
    EXPECT_EQ(d.card->faults().held_erases(), 1u);
    EXPECT_EQ(d.chip(1, g.row(2, 0, 0)), programmed);
    d.card->faults().set_erases_held(false);
    es = d.run();
    EXPECT_EQ(counts(es, 0), (std::vector<u32>{3, 4}));
    EXPECT_EQ(d.card->faults().held_erases(), 0u);
    EXPECT_EQ(d.chip(1, g.row(2, 0, 0)), std::vector<u8>(kChipPage, 0xFF));
    // A program is no erase: it runs while erases are held.
    d.card->faults().set_erases_held(true);
    d.program(g, 2, 0, pattern(g.data_cap(), 13));
    EXPECT_EQ(counts(d.run(), 0), std::vector<u32>{5});
    EXPECT_TRUE(d.card->errors().empty()) << d.card->errors().front();
}

TEST(CardDataPath, RefusedDmaAndFlushPageOverflowAreLoud)
{
    const Geo &g = kOnePlane;
    {
        Drv d = Drv::small();
        d.setup(g, 0, 0);
        d.w(win::kPktCmd, sw(512, 1, 0, true));
        d.desc(false, 0x10000, 512);  // not host memory
        d.run();
        ASSERT_FALSE(d.card->errors().empty());
        EXPECT_NE(d.card->errors().front().find("refused"), std::string::npos);
    }
    {
        Settings s;  // four banks, so that no bank runs out of parameter slots first
        s.exec = ExecMode::inline_;
        Drv d(Card::create(s));
        d.card->write_reg(win::kBankEnable, 0xF);
        for (unsigned i = 0; i < 127; ++i) d.setup(g, 0, i / 4, i % 4);
        d.run();
        ASSERT_EQ(d.card->errors().size(), 1u) << d.card->errors().front();
        EXPECT_NE(d.card->errors().front().find("flush page"), std::string::npos);
    }
}

// A descriptor the host refuses ends in an error the driver sees (type
// 0x60), never in a program or a read counted as done: its direction's
// engine stops, so a later descriptor's bytes cannot take the dropped
// one's place in a page (nor in a read), and the refused read is not
// counted. The next program (or read), queued behind it, waits.
TEST(CardDataPath, ARefusedDescriptorFailsLoudlyAndCompletesNothing)
{
    const Geo &g = kOnePlane;
    const std::vector<u8> data = pattern(g.data_cap(), 5), next = pattern(g.data_cap(), 6);
    struct Case {
        const char *name;
        int program_piece;  // the refused piece of the program, -1 none
        bool read;          // the read's descriptor is refused
    } cases[] = {
        {"a program's first piece", 0, false},
        {"a program's middle piece", 1, false},
        {"a program's last piece", 2, false},
        {"a read", -1, true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Drv d = Drv::small();
        d.erase(g, 3);
        if (k.read) d.program(g, 3, 5, data);
        d.run();
        if (k.read) {
            d.read_page(g, 3, 5, 0, 0, true);
            d.read_page(g, 3, 5);
        } else {
            d.program(g, 3, 5, data, true, k.program_piece);
            d.program(g, 3, 6, next);
        }
        auto es = d.run();
        bool error = false;
        for (const auto &e : es) {
            EXPECT_NE(e.type & 0xFF, kCplDmaReadCount) << "a read counted as done";
            EXPECT_NE(e.type & 0xFF, 0x20u) << "a program counted as done";
            error |= e.type == kCplBadHostTransfer;
        }
        EXPECT_TRUE(error) << "no error completion";
        ASSERT_FALSE(d.card->errors().empty());
        EXPECT_NE(d.card->errors().front().find("refused"), std::string::npos);
        for (u32 page : {5u, 6u}) {
            if (k.read) continue;
            auto chip = d.chip(0, g.row(3, page, 0));
            EXPECT_TRUE(std::all_of(chip.begin(), chip.end(), [](u8 b) { return b == 0xFF; }))
                << "page " << page << " was programmed";
        }
    }
}

TEST(CardDataPath, PowerCutDropsPageBuffersAndCanTearTheProgram)
{
    const Geo &g = kOnePlane;
    for (bool tear : {false, true}) {
        std::string dir = "/tmp/card_powercut_" + std::to_string(::getpid()) + (tear ? "_t" : "_n");
        std::filesystem::remove_all(dir);
        std::string err;
        ASSERT_EQ(create_card_dir(dir, small_card_settings(), &err), 0) << err;
        std::vector<u8> a = pattern(g.data_cap(), 21), b = pattern(g.data_cap(), 22);
        {
            Drv d(Card::open(dir, &err));
            d.erase(g, 5);
            d.program(g, 5, 0, a);
            d.run();
            d.card->faults().power_cut_after(0, tear);
            d.program(g, 5, 1, b);                     // cut during its program
            d.program(g, 5, 2, pattern(g.data_cap(), 23), false);  // never flushed
            d.rings->ring();
            EXPECT_TRUE(d.card->data_path().powered_off);
            EXPECT_EQ(d.card->data_path().page_buffers, 0u);
            EXPECT_EQ(d.card->read_reg(win::kFwBuild), 0xFFFFFFFFu) << "a dead card answers all ones";
        }
        Drv d(Card::open(dir, &err));
        u32 r0 = g.row(5, 0, 0), r1 = g.row(5, 1, 0), r2 = g.row(5, 2, 0);
        EXPECT_EQ(d.chip(0, r0)[0], a[0]);
        std::vector<u8> p1 = d.chip(1, r1);
        u32 cols = (g.raw[0] + 6) / 7;
        EXPECT_EQ(p1[0] == b[1], tear) << "tear " << tear;
        EXPECT_EQ(p1[cols - 1], 0xFF) << "the second half is never programmed";
        EXPECT_EQ(d.chip(0, r2), std::vector<u8>(kChipPage, 0xFF)) << "unflushed page lost";
        std::filesystem::remove_all(dir);
    }
}

// In memory, erased pages keep their room but read erased: a torn erase
// leaves the block's first half erased (such a page is claimed whole and a
// program stores its bytes as they come, never ANDed with what the page
// held before the erase) and its second half as programmed (a program ANDs).
TEST(CardDataPath, TornEraseInMemoryKeepsTheSecondHalfAndErasesTheFirst)
{
    const Geo &g = kOnePlane;
    Drv d = Drv::small();
    std::vector<u8> a = pattern(g.data_cap(), 31), b = pattern(g.data_cap(), 32);
    d.erase(g, 5);
    d.program(g, 5, 0, a);
    d.program(g, 5, 200, b);
    d.run();
    const u32 r0 = g.row(5, 0, 0), r1 = g.row(5, 200, 0);
    const std::vector<u8> old0 = d.chip(2, r0), old1 = d.chip(2, r1);
    ASSERT_NE(old0, std::vector<u8>(kChipPage, 0xFF));
    d.card->faults().power_cut_after(0, true);
    d.erase(g, 5);
    d.rings->ring();
    ASSERT_TRUE(d.card->data_path().powered_off);
    NandStore &st = d.card->nand();
    EXPECT_EQ(d.chip(2, r0), std::vector<u8>(kChipPage, 0xFF));
    EXPECT_EQ(d.chip(2, r1), old1);
    EXPECT_EQ(nullptr, st.claim(0, 2, r1 >> 8, r1 & 0xFF)) << "the kept half reads programmed";
    std::vector<u8> now = pattern(kChipPage, 33), want = old1;
    for (u32 i = 0; i < kChipPage; ++i) want[i] &= now[i];
    ASSERT_EQ(0, st.program(0, 2, r1 >> 8, r1 & 0xFF, 0, now.data(), kChipPage));
    EXPECT_EQ(d.chip(2, r1), want);
    ASSERT_EQ(0, st.program(0, 2, r0 >> 8, r0 & 0xFF, 0, now.data(), kChipPage));
    EXPECT_EQ(d.chip(2, r0), now) << "an erased page takes the new bytes as they are";
    ASSERT_EQ(0, st.erase(0, 2, r0 >> 8));
    EXPECT_NE(nullptr, st.claim(0, 2, r0 >> 8, r0 & 0xFF)) << "erased again: claimed whole";
}

}  // namespace
}  // namespace card
