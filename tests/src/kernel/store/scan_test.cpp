// The rebuild of a forward map from the log on the card model: seeded
// writes laid out as the log writes them, a power cut (the pages after the
// cut never programmed, the page being programmed torn), then the stream
// scan's second pass with each collector (none, reverse map, reverse sort)
// must give the map that replaying every packet still on media gives.
#include "src/kernel/store/scan_log.h"

#include "store/log/zmt_log_state.h"
#include "store/log/zmt_logf.h"
#include "store/meta/zmt_mblk.h"
#include "store/meta/zmt_mdtree.h"
#include "store/meta/zmt_vbm.h"
#include "store/meta/zmt_vbm_rec.h"
#include "store/scan/zmt_rmap.h"
#include "store/scan/zmt_rsort.h"
#include "store/scan/zmt_scan.h"
#include "store/scan/zmt_scan_prescan.h"

#include <cstdlib>
#include <functional>
#include <map>
#include <random>

namespace {

using zmt_test::LebImage;

enum Collector { kDirect, kRmap, kRsort };

constexpr u64 kLbas = zmt_test::kScanLbas;  // the device's sectors

// Every packet or note laid into the log, in log order.
struct Laid {
    zmt_nv_addr pos;
    u64 lba;
    u32 count;  // packets of a data extent, 0 for a trim note
    u64 trim_first = 0, trim_count = 0;
};

// A group of packets of one kind with consecutive LBAs, as the channel
// notes it in an LEB's index lists.
struct Group {
    u8 type;
    u64 lba;
    u32 n;
    u32 pos;
};

class ScanRebuild : public zmt_test::ScanLog {
protected:
    std::vector<Laid> laid;
    std::vector<u16> order;
    bool with_index = false;       // closed LEBs get their index lists and footer
    u32 list_capacity = 8;         // entries per index list
    std::vector<Group> groups;     // of the LEB being written
    std::vector<u32> list_at;      // positions of the lists of the last index written

    // The index of an LEB: its lists written at the cursor, then (after
    // the packet area) the footer whose ring names the newest 32 lists.
    void write_index(LebImage &im) {
        std::vector<std::vector<u64>> lists(1);
        u32 expected = 0;
        for (const Group &g : groups) {
            std::vector<u64> &l = lists.back();
            u64 lba = g.lba & 0x00FFFFFFFFFFFFFFull;
            if (g.type == 0x90 && g.n >= 2 && g.n <= 128 && g.pos == expected) {
                l.push_back(lba | ((u64)(g.n - 1) << 56));
            } else {
                if (g.n > 1 || g.pos != expected)
                    l.push_back((0x8Cull << 56) | ((u64)(g.n & 0xFFFF) << 32) | g.pos);
                l.push_back(lba | ((u64)g.type << 56));
            }
            expected = g.pos + g.n * P;
            if (l.size() + 3 >= list_capacity) {
                lists.emplace_back();
                expected = 0;
            }
        }
        if (lists.back().empty())
            lists.pop_back();
        groups.clear();
        list_at.clear();
        u32 D = kSector;
        u32 ppl = (40 + 8 * list_capacity + D - 1) / D;
        std::vector<u8> ring(8 * 32, 0);
        for (u16 seq = 0; seq < lists.size(); seq++) {
            const std::vector<u64> &l = lists[seq];
            std::vector<u8> img(ppl * D, 0);
            img[0] = img[1] = 1;
            std::memcpy(&img[2], &im.leb, 2);
            u32 w[5] = {0, list_capacity, (u32)l.size(), P, im.cursor};
            std::memcpy(&img[4], w, sizeof(w));
            std::memcpy(&img[24], &ring[8 * (seq % 32)], 8);
            std::memcpy(&img[32], &seq, 2);
            std::memcpy(&img[40], l.data(), 8 * l.size());
            u16 pkts = (u16)((40 + 8 * l.size() + D - 1) / D);
            u32 at = im.cursor;
            list_at.push_back(at);
            for (u32 k = 0; k < pkts; k++) {
                std::vector<u8> pk(P, 0);
                zmt_packet_header_put(pk.data(), 0xA0, 0x00FFFFFFFFFF7A00ull + k);
                std::memcpy(&pk[8], &img[k * D], D);
                put_bytes(im, pk.data(), P);
            }
            std::memcpy(&ring[8 * (seq % 32)], &seq, 2);
            std::memcpy(&ring[8 * (seq % 32) + 2], &pkts, 2);
            std::memcpy(&ring[8 * (seq % 32) + 4], &at, 4);
        }
        while (im.cursor + P <= packet_end(im.leb))
            put_entry(im, 0xF7, P, 0xF7);
        im.cursor = packet_end(im.leb);
        std::vector<u8> ft(T, 0);
        zmt_packet_header_put(ft.data(), 0x85, 0x00FFFFFFFAF60000ull + im.leb);
        u16 h[3] = {(u16)lists.size(), (u16)ppl, 32};
        std::memcpy(&ft[18], h, sizeof(h));
        std::memcpy(&ft[24], ring.data(), ring.size());
        put_bytes(im, ft.data(), T);
    }

    // An LEB of seeded data extents of 1..max_n packets, closed by its index
    // (not yet programmed). With broken_stream a walk through its stream
    // fails after the extents.
    LebImage lay_indexed_leb(u16 leb, u32 seed, int extents, u32 max_n = 30, bool broken_stream = false) {
        LebImage im = open_leb(leb);
        std::mt19937 rng(seed);
        for (int e = 0; e < extents; e++) {
            u32 n = 1 + rng() % max_n;
            u64 lba = rng() % (kLbas - n);
            laid.push_back({zmt_nv_pack(leb, im.cursor, 0), lba, n});
            groups.push_back({0x90, lba, n, im.cursor});
            for (u32 i = 0; i < n; i++)
                put_packet(im, 0x90, lba + i);
        }
        if (broken_stream)
            put_entry(im, 0x86, P);
        write_index(im);
        return im;
    }

    // A closing LEB of 30 plain data packets for LBAs 10..39.
    void lay_plain_leb(u16 leb) {
        LebImage im = open_leb(leb);
        for (u64 i = 0; i < 30; i++)
            put_packet(im, 0x90, 10 + i);
        laid.push_back({zmt_nv_pack(leb, H, 0), 10, 30});
        program(im);
    }

    // Rebuilds the log: it succeeds, `index_lebs` LEBs go by their index,
    // and the forward map is the replay of every run laid.
    void expect_rebuilt(u32 index_lebs) {
        vmk::log_clear();
        ASSERT_EQ(0, rebuild()) << zmt_test::host_log();
        EXPECT_EQ(index_lebs, sc.index_lebs);
        std::vector<u64> want = replay([](zmt_nv_addr) { return true; });
        std::vector<u64> got = forward_map();
        EXPECT_TRUE(want == got) << diff(want, got);
    }

    // expect_rebuilt with every request of the channel held but `free`.
    void expect_rebuilt_short_of_requests(u32 free, u32 index_lebs) {
        std::vector<zamtrel_ioctx *> held;
        zamtrel_ioctx *x;
        while (ch->req.free_req_count > free && (x = brevon_request_get(ch, 0)))
            held.push_back(x);
        EXPECT_EQ(free, ch->req.free_req_count);
        expect_rebuilt(index_lebs);
        for (zamtrel_ioctx *h : held)
            brevon_request_put(h->request);
    }

    // A trim note packet whose header claims `count` entries, holding the
    // `n` entries given.
    void put_trim_note(LebImage &im, u16 count, const u64 (*entries)[3], u32 n) {
        std::vector<u8> p(P, 0);
        zmt_packet_header_put(p.data(), 0xA0, ZMT_SYS_LBA_TRIM_NOTE);
        std::memcpy(&p[10], &count, 2);
        std::memcpy(&p[16], entries, 24 * n);
        put_bytes(im, p.data(), P);
    }

    // One LEB: data for LBAs 100..149, the trim notes `notes` lays, then
    // data for LBAs 1000..1004; rebuilt with persistent trims kept, the
    // oldest record's stamp from `oldest` when given (else the LEB's start).
    template <typename Notes>
    int rebuild_around_trim_notes(Notes notes, const std::function<u64()> &oldest = {}) {
        order = {5};
        chain(order);
        LebImage im = open_leb(5);
        for (u64 i = 0; i < 50; i++)
            put_packet(im, 0x90, 100 + i);
        laid.push_back({zmt_nv_pack(5, H, 0), 100, 50});
        notes(im);
        laid.push_back({zmt_nv_pack(5, im.cursor, 0), 1000, 5});
        for (u64 i = 0; i < 5; i++)
            put_packet(im, 0x90, 1000 + i);
        program(im);
        keep_trims();
        if (oldest)
            log.lebs[order.front()].vbm_committed = oldest();
        vmk::log_clear();
        return rebuild();
    }

    // Persistent trims: the bitmap record of the oldest LEB is older than
    // every note, so every trim note of the log is applied.
    void keep_trims() {
        log.vbm_keep = 1;
        log.lebs[order.front()].vbm_committed = 1;
        zmt_vbm_leb_link(&log, order.front());
    }

    void collector(Collector c) {
        if (c == kRmap) {
            ASSERT_EQ(0, zmt_rmap_create(&log.scan_rmap, kLbas + 2, &log));
        } else if (c == kRsort) {
            ASSERT_EQ(0, zmt_rsort_create(&log.scan_rsort, 1u << 20, &log, 0, log.oldest_leb, log.used_count));
        }
    }

    // Lays seeded writes (and, with trims, trim notes) over the LEBs in
    // order, closing each full LEB with its footer. Returns the images.
    std::vector<LebImage> lay_out(u32 seed, u32 extents, bool trims) {
        std::mt19937 rng(seed);
        std::vector<LebImage> ims;
        chain(order);
        ims.push_back(open_leb(order[0]));
        auto room = [&](u32 n) {
            LebImage &im = ims.back();
            // Room for the index lists of what the LEB holds so far.
            u32 reserve = with_index ? (u32)((2 * groups.size() + 2) / (list_capacity - 3) + 4) * P : 0;
            if (im.cursor + n * P + reserve <= packet_end(im.leb))
                return true;
            if (with_index) {
                write_index(im);
            } else {
                // Fill the rest of the packet area, then the footer.
                while (im.cursor + P <= packet_end(im.leb))
                    put_entry(im, 0xF7, P, 0xF7);
                im.cursor = packet_end(im.leb);
                put_entry(im, ZMT_OP_EB_FOOTER, T);
            }
            if (ims.size() == order.size())
                return false;
            ims.push_back(open_leb(order[ims.size()]));
            return true;
        };
        for (u32 e = 0; e < extents; e++) {
            // The append LEB is left half written.
            if (ims.size() == order.size() && ims.back().cursor > packet_end(ims.back().leb) / 2)
                break;
            if (trims && rng() % 8 == 0) {
                if (!room(1))
                    break;
                LebImage &im = ims.back();
                u64 first = rng() % kLbas, n = 1 + rng() % 300;
                if (first + n > kLbas)
                    n = kLbas - first;
                std::vector<u8> p(P, 0);
                zmt_packet_header_put(p.data(), 0xA0, ZMT_SYS_LBA_TRIM_NOTE);
                u16 one = 1;
                std::memcpy(&p[10], &one, 2);
                u64 entry[3] = {n, first, 0};
                std::memcpy(&p[16], entry, sizeof(entry));
                laid.push_back({zmt_nv_pack(im.leb, im.cursor, 0), 0, 0, first, n});
                groups.push_back({0xA0, ZMT_SYS_LBA_TRIM_NOTE, 1, im.cursor});
                put_bytes(im, p.data(), P);
                continue;
            }
            u32 n = 1 + rng() % 40;
            u64 lba = rng() % (kLbas - n);
            if (!room(n))
                break;
            LebImage &im = ims.back();
            laid.push_back({zmt_nv_pack(im.leb, im.cursor, 0), lba, n});
            groups.push_back({0x90, lba, n, im.cursor});
            for (u32 i = 0; i < n; i++)
                put_packet(im, 0x90, lba + i);
        }
        return ims;
    }

    // The map that replaying every extent whose packet headers made it to
    // media gives, one log address per LBA (0 unmapped).
    std::vector<u64> replay(const std::function<bool(zmt_nv_addr)> &on_media) {
        std::vector<u64> ref(kLbas, 0);
        for (const Laid &l : laid) {
            u16 leb = (u16)(l.pos >> 32);
            u32 p = ((u32)l.pos - H) / P;
            if (!l.count) {
                if (on_media(l.pos))
                    for (u64 k = 0; k < l.trim_count; k++)
                        ref[l.trim_first + k] = 0;
                continue;
            }
            for (u32 i = 0; i < l.count; i++)
                if (on_media(l.pos + (u64)i * P))
                    ref[l.lba + i] = 16 + (u64)log.addr_stride * leb + p + i;
        }
        return ref;
    }

    std::vector<u64> forward_map() {
        std::vector<u64> got(kLbas, 0);
        struct C {
            static int data(u64 lba, u64 n, void *ctx, u64 addr, lrbtree_run *) {
                auto *g = static_cast<std::vector<u64> *>(ctx);
                for (u64 k = 0; k < n && lba + k < g->size(); k++)
                    (*g)[lba + k] = addr + k;
                return 0;
            }
        };
        zmt_mdtree_range_ops ops = {C::data, nullptr, nullptr};
        EXPECT_EQ(0, zmt_mdtree_enumerate(log.mdtree, 0, kLbas, &ops, &got, 0));
        return got;
    }

    int rebuild() {
        int rc = zmt_scan_log(&sc, zmt_nv_pack(log.oldest_leb, H, 0), zmt_nv_pack(ZMT_NO_LEB, 0, 0), 1);
        int frc = zmt_scan_flush_sort(&log);
        return rc ? rc : frc;
    }

    static std::string diff(const std::vector<u64> &want, const std::vector<u64> &got) {
        std::string s;
        int shown = 0;
        for (size_t i = 0; i < want.size() && shown < 8; i++)
            if (want[i] != got[i]) {
                s += " lba " + std::to_string(i) + ": want " + std::to_string(want[i]) + " got " +
                     std::to_string(got[i]) + "\n";
                shown++;
            }
        return s;
    }
};

struct CutCase {
    const char *name;
    Collector collector;
    bool trims;
    bool torn;
    bool index = false;
};

class ScanPowerCut : public ScanRebuild, public ::testing::WithParamInterface<CutCase> {};

TEST_P(ScanPowerCut, RebuildsWhatTheMediaHolds) {
    const CutCase &tc = GetParam();
    order = {6, 2, 9};
    with_index = tc.index;
    log.info.fast_rescan = tc.index ? 1 : 0;
    std::vector<LebImage> ims = lay_out(tc.trims ? 11 : 7, 100000, tc.trims);
    ASSERT_EQ(order.size(), ims.size()) << "the writes must reach the last LEB";
    // The cut: the append LEB keeps its pages up to the cut page; that one
    // is torn halfway (or never programmed either).
    LebImage &last = ims.back();
    u32 used_pages = page_of(last.leb, last.cursor - 1) + 1;
    ASSERT_GE(used_pages, 3u);
    u32 cut = used_pages - 2;
    for (size_t i = 0; i + 1 < ims.size(); i++)
        program(ims[i]);
    program(last, cut + (tc.torn ? 1 : 0), tc.torn ? cut : ~0u);
    if (tc.trims)
        keep_trims();
    collector(tc.collector);

    // A packet is rebuilt when it reached media whole, on a page programmed
    // whole: one that runs into the torn page or onto the first page never
    // programmed lost its tail to the cut, and what the torn page holds,
    // whether its first half reads clean or not at all (a pad dead at one
    // power-on and not at the next), is never acknowledged: the page reads
    // as unwritten.
    u32 end = page_start(last.leb, cut);
    std::vector<u64> want = replay([&](zmt_nv_addr a) {
        return (u16)(a >> 32) != last.leb || (u32)a + P <= end;
    });
    ASSERT_EQ(0, rebuild()) << zmt_test::host_log();
    EXPECT_EQ(nullptr, log.scan_rmap);
    EXPECT_EQ(nullptr, log.scan_rsort);
    std::vector<u64> got = forward_map();
    EXPECT_TRUE(want == got) << diff(want, got);
    EXPECT_EQ(0u, f.error_count);
    EXPECT_EQ(order.size(), log.attach_scanned);
    // Every closed LEB went through its index; the append LEB has none.
    EXPECT_EQ(tc.index ? order.size() - 1 : 0u, sc.index_lebs);
}

INSTANTIATE_TEST_SUITE_P(Cases, ScanPowerCut,
                         ::testing::Values(CutCase{"direct", kDirect, false, false},
                                           CutCase{"direct_torn", kDirect, false, true},
                                           CutCase{"rmap_torn", kRmap, false, true},
                                           CutCase{"rsort_torn", kRsort, false, true},
                                           CutCase{"direct_trims", kDirect, true, true},
                                           CutCase{"rmap_trims", kRmap, true, false},
                                           CutCase{"rsort_trims", kRsort, true, true},
                                           CutCase{"index_torn", kDirect, false, true, true},
                                           CutCase{"index_rmap", kRmap, false, true, true},
                                           CutCase{"index_rsort", kRsort, false, false, true}),
                         [](const ::testing::TestParamInfo<CutCase> &i) { return std::string(i.param.name); });

// Trim notes whose entry count does not fit their packet are skipped with
// a message; the rest of the log is rebuilt.
TEST_F(ScanRebuild, TrimNoteWithTooManyEntriesIsSkipped) {
    ASSERT_EQ(0, rebuild_around_trim_notes([&](LebImage &im) {
        // The first entries would trim what was written.
        const u64 entry[1][3] = {{50, 100, 0}};
        for (u16 count : {(u16)0xFFFF, (u16)((P - 16) / 24 + 1)})
            put_trim_note(im, count, entry, 1);
    })) << zmt_test::host_log();
    EXPECT_TRUE(zmt_test::log_has("note skipped")) << zmt_test::host_log();
    std::vector<u64> want = replay([](zmt_nv_addr) { return true; });
    EXPECT_TRUE(want == forward_map());
}

// Entries of a trim note that name no host range (no LBAs, a first LBA at
// or past 2^48, a count that runs past it) are skipped with a message; the
// note's good entry still trims, and nothing outside it is lost.
TEST_F(ScanRebuild, TrimNoteEntriesOutOfRangeAreSkipped) {
    const u64 entries[][3] = {
        {0, 100, 0},                         // no LBAs
        {10, 1ull << 48, 0},                 // first LBA past the host space
        {1ull << 63, 120, 0},                // a count past it
        {(1ull << 48) - 109, 110, 0},        // one LBA past 2^48
        {10, 130, 0},                        // good
    };
    const u16 count = (u16)(sizeof(entries) / sizeof(entries[0]));
    ASSERT_EQ(0, rebuild_around_trim_notes([&](LebImage &im) {
        laid.push_back({zmt_nv_pack(5, im.cursor, 0), 0, 0, 130, 10});
        put_trim_note(im, count, entries, count);
    })) << zmt_test::host_log();
    for (int i : {0, 1, 2, 3})
        EXPECT_TRUE(zmt_test::log_has("entry " + std::to_string(i) + " out of range; skipped"))
            << i << zmt_test::host_log();
    EXPECT_FALSE(zmt_test::log_has("entry 4 out of range"));
    std::vector<u64> want = replay([](zmt_nv_addr) { return true; });
    std::vector<u64> got = forward_map();
    EXPECT_TRUE(want == got) << diff(want, got);
}

// A bitmap record covers what was appended before its stamp, the end of the
// last append completed when it was taken; a note appended at the stamp
// completed later, so its trim is not in the record. A note at or after the
// oldest record's stamp trims; one before it is the records' to keep.
struct StampCase {
    const char *name;
    s32 stamp_from_note;  // the oldest record's stamp, relative to the note's
    bool trims;
};

class ScanTrimNoteStamp : public ScanRebuild, public ::testing::WithParamInterface<StampCase> {};

TEST_P(ScanTrimNoteStamp, ANoteTheOldestRecordDoesNotCoverTrims) {
    const StampCase &tc = GetParam();
    u64 note = 0;
    ASSERT_EQ(0, rebuild_around_trim_notes(
                     [&](LebImage &im) {
                         note = zmt_vbm_stamp(log.lebs[5].sequence, (im.cursor - H) / P);
                         if (tc.trims)
                             laid.push_back({zmt_nv_pack(5, im.cursor, 0), 0, 0, 110, 20});
                         const u64 entry[1][3] = {{20, 110, 0}};
                         put_trim_note(im, 1, entry, 1);
                     },
                     [&] { return note + tc.stamp_from_note; }))
        << zmt_test::host_log();
    std::vector<u64> want = replay([](zmt_nv_addr) { return true; });
    std::vector<u64> got = forward_map();
    EXPECT_TRUE(want == got) << diff(want, got);
}

INSTANTIATE_TEST_SUITE_P(Cases, ScanTrimNoteStamp,
                         ::testing::Values(StampCase{"record_before_the_note", -1, true},
                                           StampCase{"record_stamped_at_the_note", 0, true},
                                           StampCase{"record_after_the_note", 1, false}),
                         [](const ::testing::TestParamInfo<StampCase> &i) { return std::string(i.param.name); });

TEST_F(ScanRebuild, BrokenEntryFailsThePass) {
    order = {8};
    chain(order);
    LebImage im = open_leb(8);
    for (u64 i = 0; i < 10; i++)
        put_packet(im, 0x90, i);
    put_entry(im, 0x86, P);
    program(im);
    vmk::log_clear();
    EXPECT_EQ(-EINVAL, rebuild());
    EXPECT_TRUE(zmt_test::log_has("Unknown opcode 134 @ 8:")) << zmt_test::host_log();
    EXPECT_TRUE(zmt_test::log_has("scan log failed with error -22"));
    // A walk that leaves the scanning state stops at the next entry.
    log.state.state = ZMT_LOG_RUNNING;
    zmt_scan_ctx_init(&sc, &f, &zmt_scan_pass2_ops);
    ASSERT_EQ(0, zmt_log_file_begin(&f, 1, zmt_nv_pack(8, H, 0), ZMT_LOGF_FORWARD));
    EXPECT_EQ(-EINTR, zmt_scan_log_stream(&sc, zmt_nv_pack(ZMT_NO_LEB, 0, 0)));
}

TEST_F(ScanRebuild, PowerCutFillIsReported) {
    order = {3};
    chain(order);
    LebImage im = open_leb(3);
    for (u64 i = 0; i < 10; i++)
        put_packet(im, 0x90, 40 + i);
    laid.push_back({zmt_nv_pack(3, H, 0), 40, 10});
    put_entry(im, 0xF3, P, 0xF3);
    program(im);
    vmk::log_clear();
    ASSERT_EQ(0, rebuild()) << zmt_test::host_log();
    EXPECT_TRUE(zmt_test::log_has("zmc3: Powercut detected"));
    EXPECT_TRUE(log.flags & ZMT_LOG_FLAG_POWER_CUT);
    EXPECT_TRUE(replay([](zmt_nv_addr) { return true; }) == forward_map());
}

}  // namespace

// An index the scan cannot use costs only its LEB: that LEB is rebuilt
// through its stream. A usable one is read instead of the stream (whose
// broken entry would otherwise fail the pass).
struct IndexCase {
    const char *name;
    std::function<void(std::vector<u8> &img, u32 footer, const std::vector<u32> &lists, u32 P)> damage;
    bool used;
};

class IndexFallback : public ScanRebuild, public ::testing::WithParamInterface<IndexCase> {};

TEST_P(IndexFallback, OnlyTheDamagedLebGoesThroughItsStream) {
    const IndexCase &tc = GetParam();
    order = {5, 7};
    with_index = true;
    log.info.fast_rescan = 1;
    chain(order);
    LebImage a = open_leb(5);
    std::mt19937 rng(5);
    for (int e = 0; e < 170; e++) {
        u32 n = 1 + rng() % 30;
        u64 lba = rng() % (kLbas - n);
        laid.push_back({zmt_nv_pack(5, a.cursor, 0), lba, n});
        groups.push_back({0x90, lba, n, a.cursor});
        for (u32 i = 0; i < n; i++)
            put_packet(a, 0x90, lba + i);
    }
    if (tc.used)
        put_entry(a, 0x86, P);  // a stream walk fails here
    write_index(a);
    ASSERT_GT(list_at.size(), 32u) << "older lists are reached through the chain";
    tc.damage(a.bytes, packet_end(5), list_at, P);
    program(a);
    lay_plain_leb(7);
    expect_rebuilt(tc.used ? 1u : 0u);
}

void put16_at(std::vector<u8> &v, u32 at, u16 x) { std::memcpy(&v[at], &x, 2); }
void put32_at(std::vector<u8> &v, u32 at, u32 x) { std::memcpy(&v[at], &x, 4); }

INSTANTIATE_TEST_SUITE_P(
    Cases, IndexFallback,
    ::testing::Values(
        IndexCase{"usable", [](std::vector<u8> &, u32, const std::vector<u32> &, u32) {}, true},
        IndexCase{"dropped_list",
                  [](std::vector<u8> &v, u32 f, const std::vector<u32> &, u32) { v[f + 12] |= 1; }, false},
        IndexCase{"no_packets_per_list",
                  [](std::vector<u8> &v, u32 f, const std::vector<u32> &, u32) { put16_at(v, f + 20, 0); }, false},
        IndexCase{"ring_too_large",
                  [](std::vector<u8> &v, u32 f, const std::vector<u32> &, u32) { put16_at(v, f + 22, 33); }, false},
        IndexCase{"lists_past_the_leb",
                  [](std::vector<u8> &v, u32 f, const std::vector<u32> &, u32) { put16_at(v, f + 18, 60000); },
                  false},
        IndexCase{"ring_sequence_too_high",
                  [](std::vector<u8> &v, u32 f, const std::vector<u32> &l, u32) {
                      put16_at(v, f + 24 + 8 * ((l.size() - 1) % 32), (u16)l.size());
                  },
                  false},
        IndexCase{"entry_of_opcode_0",
                  [](std::vector<u8> &v, u32, const std::vector<u32> &l, u32) {
                      // The first entry of the newest list: byte 7 of entry 0 (at list byte 40).
                      v[l.back() + 8 + 40 + 7] = 0x00;
                      v[l.back() + 8 + 40 + 6] = 0x00;
                  },
                  false},
        IndexCase{"entries_past_capacity",
                  [](std::vector<u8> &v, u32, const std::vector<u32> &l, u32) { put32_at(v, l[3] + 8 + 12, 4000); },
                  false},
        IndexCase{"list_of_another_stride",
                  [](std::vector<u8> &v, u32, const std::vector<u32> &l, u32 P) { put32_at(v, l[3] + 8 + 16, P + 8); },
                  false},
        IndexCase{"chain_link_loops",
                  [](std::vector<u8> &v, u32, const std::vector<u32> &l, u32) {
                      // The list in ring slot 0 names itself as the one before it.
                      u32 at = l[32] + 8;
                      u16 seq = 32, one = 1;
                      std::memcpy(&v[at + 24], &seq, 2);
                      std::memcpy(&v[at + 26], &one, 2);
                      std::memcpy(&v[at + 28], &l[32], 4);
                  },
                  false}),
    [](const ::testing::TestParamInfo<IndexCase> &i) { return std::string(i.param.name); });

// A list whose entries reach past the packets its ring entry names is
// refused, and its LEB goes through its stream: the list buffer past those
// packets still holds the same list of the LEB indexed before.
TEST_F(ScanRebuild, ListEntriesPastThePacketsReadAreRefused) {
    order = {5, 6, 7};
    with_index = true;
    list_capacity = 100;  // lists of two packets
    log.info.fast_rescan = 1;
    chain(order);
    std::mt19937 rng(11);
    auto fill = [&](LebImage &im, int extents) {
        for (int e = 0; e < extents; e++) {
            u32 n = 1 + rng() % 20;
            u64 lba = rng() % (kLbas - n);
            laid.push_back({zmt_nv_pack(im.leb, im.cursor, 0), lba, n});
            groups.push_back({0x90, lba, n, im.cursor});
            for (u32 i = 0; i < n; i++)
                put_packet(im, 0x90, lba + i);
        }
        write_index(im);
    };
    LebImage a = open_leb(5);
    fill(a, 200);
    program(a);
    LebImage b = open_leb(6);
    fill(b, 120);
    ASSERT_GE(list_at.size(), 2u);
    ASSERT_LE(list_at.size(), 32u) << "every list named by the ring";
    u32 entries;
    std::memcpy(&entries, &b.bytes[list_at[0] + 8 + 12], 4);
    ASSERT_GT(40 + 8 * entries, kSector) << "list 0 needs its second packet";
    put16_at(b.bytes, packet_end(6) + 24 + 2, 1);  // ring slot 0: one packet
    program(b);
    lay_plain_leb(7);
    expect_rebuilt(1u);
}

// Index entries of the log's own notes and checkpoint records are passed
// over: the LEB is still rebuilt from its index (its stream, broken here,
// is never read).
TEST_F(ScanRebuild, IndexEntriesOfNotesAndCheckpointsArePassedOver) {
    order = {5, 7};
    with_index = true;
    log.info.fast_rescan = 1;
    chain(order);
    LebImage a = open_leb(5);
    std::mt19937 rng(3);
    const u8 passed[] = {0x87, 0x88, 0x89, 0x8A, 0x8B, 0x8E, 0x8F};
    for (int e = 0; e < 40; e++) {
        u32 n = 1 + rng() % 30;
        u64 lba = rng() % (kLbas - n);
        laid.push_back({zmt_nv_pack(5, a.cursor, 0), lba, n});
        groups.push_back({0x90, lba, n, a.cursor});
        for (u32 i = 0; i < n; i++)
            put_packet(a, 0x90, lba + i);
        if (e < (int)sizeof(passed)) {
            // Named by the index at a packet of its own; its bytes are fill.
            groups.push_back({passed[e], 0x00FFFFFFFFFF7A00ull, 1, a.cursor});
            put_entry(a, 0xF7, P, 0xF7);
        }
    }
    put_entry(a, 0x86, P);  // a stream walk fails here
    write_index(a);
    program(a);
    lay_plain_leb(7);
    expect_rebuilt(1u);
}

// Every list of an LEB is read, the older ones only through the chain of
// the list that took their ring slot: however deep the chains, the index
// gives the map the media holds (the LEB's stream is broken: it is never
// read).
struct ChainCase {
    const char *name;
    u32 list_capacity;
    int extents;
    size_t min_lists, max_lists;
};

class IndexChains : public ScanRebuild, public ::testing::WithParamInterface<ChainCase> {};

TEST_P(IndexChains, EveryListIsReadThroughTheRingAndItsChains) {
    const ChainCase &tc = GetParam();
    order = {5, 7};
    with_index = true;
    list_capacity = tc.list_capacity;
    log.info.fast_rescan = 1;
    chain(order);
    LebImage a = lay_indexed_leb(5, 17, tc.extents, 4, true);
    ASSERT_GE(list_at.size(), tc.min_lists);
    ASSERT_LE(list_at.size(), tc.max_lists);
    program(a);
    lay_plain_leb(7);
    expect_rebuilt(1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, IndexChains,
                         ::testing::Values(ChainCase{"one_list", 100, 20, 1, 1},
                                           ChainCase{"ring_part_full", 8, 40, 8, 31},
                                           ChainCase{"chains_of_two", 8, 200, 33, 64},
                                           ChainCase{"chains_of_many", 6, 400, 200, 2000}),
                         [](const ::testing::TestParamInfo<ChainCase> &i) { return std::string(i.param.name); });

// A ring entry whose read cannot be started (no free request) stops the
// issuing of reads; the LEB goes through its stream once every read issued
// has ended. The next LEB's larger lists replace the buffers those reads
// filled, and with free requests it is read through its index.
class IndexRefused : public ScanRebuild, public ::testing::WithParamInterface<u32> {};

TEST_P(IndexRefused, RefusedRingEntrySendsTheLebToItsStream) {
    const u32 free_requests = GetParam();
    order = {5, 6, 7};
    with_index = true;
    log.info.fast_rescan = 1;
    chain(order);
    list_capacity = 8;
    LebImage a = lay_indexed_leb(5, 23, 150);
    ASSERT_GT(list_at.size(), 32u) << "every ring entry in use";
    program(a);
    list_capacity = 400;  // four-packet lists: larger buffers
    LebImage b = lay_indexed_leb(6, 29, 100);
    // One list: a request is left for it while the stream reader still holds
    // its four.
    ASSERT_EQ(1u, list_at.size());
    program(b);
    lay_plain_leb(7);

    expect_rebuilt_short_of_requests(free_requests, 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, IndexRefused, ::testing::Values(5u, 12u),
                         [](const ::testing::TestParamInfo<u32> &i) { return std::to_string(i.param) + "_free"; });

// With no request left once the ring's reads are issued, a finished read
// cannot start the read of the list before it: the walk starts it when it
// has given a finished read's request back, and the LEB is still read
// through its index (its stream is broken: it is never read).
TEST_F(ScanRebuild, ChainedReadsWaitForFreeRequests) {
    order = {5, 7};
    with_index = true;
    log.info.fast_rescan = 1;
    chain(order);
    list_capacity = 6;
    LebImage a = lay_indexed_leb(5, 41, 300, 3, true);
    ASSERT_GT(list_at.size(), 96u) << "chains of more than two lists";
    program(a);
    lay_plain_leb(7);
    expect_rebuilt_short_of_requests(32, 1u);
}

// The rebuild's first pass, whose table has no data slot, goes through the
// closed LEB's footer and index lists as well, and so does a walk whose
// table fills only the EB-note slot (the format's walk for figures): no
// table reads the packets of an LEB with a usable index.
TEST_F(ScanRebuild, EveryTableWalksAClosedLebThroughItsIndex) {
    order = {5, 7};
    with_index = true;
    log.info.fast_rescan = 1;
    chain(order);
    program(lay_indexed_leb(5, 77, 40));
    lay_plain_leb(7);
    static const zmt_scan_ops notes_only = {nullptr, nullptr, nullptr, zmt_scan_cb_ignore, nullptr,
                                            nullptr, nullptr, nullptr, nullptr};
    for (const zmt_scan_ops *ops : {&zmt_scan_pass1_ops, &notes_only}) {
        zmt_scan_ctx c{};
        ASSERT_EQ(0, zmt_scan_ctx_init(&c, &f, ops));
        EXPECT_EQ(0, zmt_scan_by_index(&c, 5, zmt_nv_pack(ZMT_NO_LEB, 0, 0), 0)) << zmt_test::host_log();
        EXPECT_EQ(1u, c.index_lebs);
        zmt_scan_ctx_destroy(&c);
    }
}

// A list that cannot be read costs its LEB the index: the LEB goes to its
// stream, which reads the same page in the middle of written pages and
// refuses it as damage, as the stream road does.
TEST_F(ScanRebuild, UnreadableListEndsTheWalk) {
    order = {5, 7};
    with_index = true;
    log.info.fast_rescan = 1;
    chain(order);
    list_capacity = 30;
    LebImage a = lay_indexed_leb(5, 31, 60);
    ASSERT_GE(list_at.size(), 2u);
    program(a);
    lay_plain_leb(7);
    // The page of the lists programmed again over itself: its bytes and
    // check bytes no longer agree.
    u32 pg = page_of(5, list_at[0]);
    ASSERT_NE(pg, page_of(5, packet_end(5))) << "the footer stays readable";
    u32 at = page_start(5, pg), n = page_bytes(5, pg);
    std::vector<u8> junk(n);
    for (u32 i = 0; i < n; i++)
        junk[i] = (u8)(0x5A ^ (i * 37));
    ASSERT_EQ(0, zmt_page_program_sync(ch, zmt_nv_pack(5, at, 0), junk.data(), n, nullptr));
    vmk::log_clear();
    int rc = rebuild();
    EXPECT_NE(0, rc);
    EXPECT_EQ(0u, sc.index_lebs);
    EXPECT_TRUE(zmt_test::log_has("page " + std::to_string(pg) + " of EB 5 cannot be read")) << zmt_test::host_log();
    // Every failed read has left the channel's retry queue.
    EXPECT_EQ(0u, zmt_engine(ch)->rr_q.count);
}
