// The rebuild's first pass and the note callbacks on the card model: an
// erase cut short is found and finished, EB notes give erased LEBs their
// erase counts back, a torn atomic write at the tail is not mapped, and a
// loaded validity-bitmap record limits what the second pass rebuilds.
#include "src/kernel/store/scan_log.h"

#include "channel/lebmap/zmt_lebmap.h"
#include "channel/zmt_leb_info.h"
#include "store/log/zmt_atomic_note.h"
#include "store/log/zmt_eb_note.h"
#include "store/log/zmt_log_init.h"
#include "store/log/zmt_log_state.h"
#include "store/log/zmt_logf.h"
#include "store/meta/zmt_mblk.h"
#include "store/meta/zmt_mdtree.h"
#include "store/meta/zmt_vbm.h"
#include "store/meta/zmt_vbm_rec.h"
#include "store/scan/zmt_scan.h"
#include "store/scan/zmt_scan_prescan.h"
#include "store/scan/zmt_vbm_scan.h"
#include "store/zmt_store_upper_ops.h"

#include <functional>
#include <map>

namespace {

using zmt_test::LebImage;

constexpr u64 kLbas = zmt_test::kScanLbas;

// VBM records served by the device read stand-in: LBA -> sector.
std::map<u64, std::vector<u8>> g_sectors;

}  // namespace

int zmt_device_read_sync(zmt_device *, u64 lba, u32 sectors, void *buf) {
    u8 *out = static_cast<u8 *>(buf);
    for (u32 i = 0; i < sectors; i++) {
        auto it = g_sectors.find(lba + i);
        if (it == g_sectors.end())
            return -ENODATA;
        std::memcpy(out + (size_t)i * 512, it->second.data(), 512);
    }
    return 0;
}

// The stand-in above, registered as the data path over the store.
const zmt_store_upper_ops k_upper_ops = {.device_read_sync = zmt_device_read_sync};
const bool k_upper_registered = (zmt_store_set_upper_ops(&k_upper_ops), true);

namespace {

class Prescan : public zmt_test::ScanLog {
protected:

    void SetUp() override {
        ScanLog::SetUp();
        if (HasFatalFailure())
            return;
        g_sectors.clear();
        zmt_scan_ctx_destroy(&sc);
        ASSERT_EQ(0, zmt_scan_ctx_init(&sc, &f, &zmt_scan_pass1_ops));
        for (u32 l = 0; l < log.chan_lebs; l++)
            log.lebs[l].eb_note_addr = ~0ull;
    }
    void TearDown() override {
        zmt_atomic_discard_note_free(&log);
        ScanLog::TearDown();
    }

    void data(LebImage &im, u64 lba, u32 n, u8 op = 0x90) {
        for (u32 i = 0; i < n; i++)
            put_packet(im, op, lba + i);
    }
    zmt_erase_note erase_note(u16 leb, bool masks, u32 ec = 41, u32 written = 777) {
        zmt_erase_note n;
        u32 m[16] = {};
        const zmt_leb_map_record *r = zmt_leb_map_get_record(ch, leb);
        for (u32 i = 0; i < 16 && r; i++)
            m[i] = r->pad_mask[i];
        zmt_erase_note_build(&n, leb, ec, written, masks ? m : nullptr);
        return n;
    }
    // A note in a packet of its own.
    void put_note(LebImage &im, const void *note, u32 bytes) {
        std::vector<u8> p(P, 0);
        std::memcpy(p.data(), note, bytes);
        put_bytes(im, p.data(), P);
    }
    u32 state(u16 leb) { return log.lebs[leb].functional_state.state; }
    void set_state(u16 leb, u32 s) { log.lebs[leb].functional_state.state = s; }

    int pass2() {
        zmt_scan_ctx_destroy(&sc);
        EXPECT_EQ(0, zmt_scan_ctx_init(&sc, &f, &zmt_scan_pass2_ops));
        return zmt_scan_log(&sc, zmt_nv_pack(log.oldest_leb, H, 0), zmt_nv_pack(ZMT_NO_LEB, 0, 0), 0);
    }
    int prescan() { return zmt_scan_prescan(&sc, zmt_nv_pack(log.oldest_leb, H, 0), zmt_nv_pack(ZMT_NO_LEB, 0, 0)); }

    // LBA -> log address of the forward map.
    std::map<u64, u64> mapped() {
        std::map<u64, u64> got;
        struct C {
            static int on(u64 lba, u64 n, void *ctx, u64 addr, lrbtree_run *) {
                for (u64 k = 0; k < n; k++)
                    (*static_cast<std::map<u64, u64> *>(ctx))[lba + k] = addr + k;
                return 0;
            }
        };
        zmt_mdtree_range_ops ops = {C::on, nullptr, nullptr};
        EXPECT_EQ(0, zmt_mdtree_enumerate(log.mdtree, 0, kLbas, &ops, &got, 0));
        return got;
    }
    bool has_range(const std::map<u64, u64> &m, u64 lba, u64 n) {
        for (u64 i = 0; i < n; i++)
            if (!m.count(lba + i))
                return false;
        return true;
    }
    bool has_none(const std::map<u64, u64> &m, u64 lba, u64 n) {
        for (u64 i = 0; i < n; i++)
            if (m.count(lba + i))
                return false;
        return true;
    }
    bool erased_on_media(u16 leb) {
        std::vector<u8> b(H);
        EXPECT_EQ(0, zmt_read_raw_sync(ch, zmt_nv_pack(leb, 0, 0), b.data(), (u32)b.size(), 0x20));
        for (u8 x : b)
            if (x != 0xFF)
                return false;
        return true;
    }
    bool in_chain(u16 leb) {
        for (u16 l = log.oldest_leb; l != ZMT_NO_LEB; l = log.lebs[l].next)
            if (l == leb)
                return true;
        return false;
    }

    // Oldest LEB 4 with data 0..9 was being erased: its erase note with
    // masks is the last note in the append LEB 6, after what `first` lays
    // there.
    void cut_erase(const std::vector<bool> &notes, const std::function<void(LebImage &)> &first = nullptr) {
        chain({4, 5, 6});
        LebImage a = open_leb(4);
        data(a, 0, 10);
        program(a);
        LebImage b = open_leb(5);
        data(b, 10, 10);
        program(b);
        LebImage c = open_leb(6);
        if (first)
            first(c);
        data(c, 20, 5);
        for (bool masks : notes) {
            zmt_erase_note n = erase_note(4, masks);
            put_note(c, &n, sizeof n);
        }
        data(c, 25, 5);
        program(c);
    }
};

TEST_F(Prescan, EraseCutShortIsFinishedByTheSecondPass) {
    cut_erase({true});
    zmt_leb_map_record *rec = zmt_leb_map_get_record(ch, 4);
    ASSERT_NE(nullptr, rec);
    // The map's view before the erase; the note remembers the masks.
    rec->flags |= ZMT_LEB_FLAG_HEADER_BAD;
    ch->leb_info[4].marks[3] = 2;
    ch->leb_info[4].marked_chips[0] = 8;
    ch->leb_info[4].erase_count = 9;
    vmk::log_clear();
    ASSERT_EQ(0, prescan()) << zmt_test::host_log();
    EXPECT_EQ((u32)ZMT_LEB_FUNC_CORRUPT, state(4));
    EXPECT_FALSE(in_chain(4));
    EXPECT_EQ(5, log.oldest_leb);
    EXPECT_EQ(1u, log.info.corrupt_headers);

    zmt_log_unknown_erase_counts(&log, 0, (u16)log.chan_lebs);
    EXPECT_EQ(0xFFFFFFFFu, ch->leb_info[4].erase_count);
    ASSERT_EQ(0, pass2()) << zmt_test::host_log();
    EXPECT_TRUE(zmt_test::log_has("re-erasing partially erased EB 4")) << zmt_test::host_log();
    EXPECT_EQ((u32)ZMT_LEB_FUNC_ERASED, state(4));
    EXPECT_EQ(0u, log.info.corrupt_headers);
    EXPECT_TRUE(erased_on_media(4));
    // The note's count, and the erase it finished.
    EXPECT_EQ(42u, ch->leb_info[4].erase_count);
    EXPECT_EQ(777u, ch->leb_info[4].last_write_time);
    EXPECT_EQ(0, rec->flags & ZMT_LEB_FLAG_HEADER_BAD);
    EXPECT_EQ(0, ch->leb_info[4].marks[3]);
    EXPECT_EQ(0u, ch->leb_info[4].marked_chips[0]);
    std::map<u64, u64> m = mapped();
    EXPECT_TRUE(has_none(m, 0, 10));
    EXPECT_TRUE(has_range(m, 10, 20));
}

// A re-erase the card refuses retires the LEB and the pass goes on: nothing
// is ever written onto flash that still holds old pages, and an LEB whose
// erase keeps failing does not make the log unattachable.
TEST_F(Prescan, FailedReEraseRetiresTheLeb) {
    cut_erase({true});
    ASSERT_EQ(0, prescan()) << zmt_test::host_log();
    cs.slot->card->faults().set_erase_fail(0, 2, true);
    vmk::log_clear();
    int rc = pass2();
    cs.slot->card->faults().set_erase_fail(0, 2, false);
    EXPECT_EQ(0, rc) << zmt_test::host_log();
    EXPECT_TRUE(zmt_test::log_has("re-erase of EB 4 failed")) << zmt_test::host_log();
    EXPECT_EQ((u32)ZMT_LEB_FUNC_RETIRED, state(4));
    EXPECT_EQ(0u, log.info.corrupt_headers);
}

// The last erase note of the end LEB decides; a note without masks was
// written after the erase finished.
TEST_F(Prescan, LastEraseNoteDecidesTheCandidate) {
    struct Case {
        std::vector<bool> notes;
        bool candidate;
    };
    for (const Case &k : {Case{{true}, true}, Case{{true, false}, false}, Case{{false, true}, true},
                          Case{{}, false}}) {
        SCOPED_TRACE(k.notes.size());
        log.info.corrupt_headers = 0;
        for (u16 l : {4, 5, 6})
            set_state(l, ZMT_LEB_FUNC_UNKNOWN);
        cut_erase(k.notes);
        ASSERT_EQ(0, prescan()) << zmt_test::host_log();
        EXPECT_EQ(k.candidate, state(4) == ZMT_LEB_FUNC_CORRUPT);
        EXPECT_EQ(!k.candidate, in_chain(4));
        EXPECT_EQ(k.candidate ? 1u : 0u, log.info.corrupt_headers);
    }
}

// The header tag of the append LEB names the LEB a reclaim was erasing; a
// tag past the channel's LEBs names none.
TEST_F(Prescan, HeaderTagOfTheAppendLebNamesTheCandidate) {
    for (u32 tag : {4u, (u32)log.chan_lebs + 5}) {
        SCOPED_TRACE(tag);
        log.info.corrupt_headers = 0;
        for (u16 l : {4, 5})
            set_state(l, ZMT_LEB_FUNC_UNKNOWN);
        chain({4, 5});
        LebImage a = open_leb(4);
        data(a, 0, 10);
        program(a);
        LebImage b = open_leb(5);
        std::memcpy(b.bytes.data() + ch->geom.ecc_chunk_size + 24, &tag, 4);
        data(b, 10, 10);
        program(b);
        vmk::log_clear();
        ASSERT_EQ(0, prescan()) << zmt_test::host_log();
        EXPECT_EQ(tag == 4, state(4) == ZMT_LEB_FUNC_CORRUPT);
        EXPECT_EQ(tag != 4, in_chain(4));
        EXPECT_EQ(tag != 4, zmt_test::log_has("names no EB of the channel")) << zmt_test::host_log();
    }
}

TEST_F(Prescan, SecondCorruptLebFails) {
    // A candidate with another LEB already corrupt, and a corrupt LEB
    // without a candidate.
    for (bool candidate : {true, false}) {
        SCOPED_TRACE(candidate);
        for (u16 l : {4, 5, 6})
            set_state(l, ZMT_LEB_FUNC_UNKNOWN);
        cut_erase({candidate});
        set_state(9, ZMT_LEB_FUNC_CORRUPT);
        log.info.corrupt_headers = 1;
        vmk::log_clear();
        EXPECT_EQ(-EIO, prescan());
        EXPECT_TRUE(zmt_test::log_has("too many corrupt ebs")) << zmt_test::host_log();
        EXPECT_TRUE(zmt_test::log_has("pre-scan log failed with error -5"));
    }
}

TEST_F(Prescan, EraseNoteForALebThatIsNotCorruptIsIgnored) {
    chain({4, 5});
    LebImage a = open_leb(4);
    data(a, 0, 10);
    program(a);
    LebImage b = open_leb(5);
    zmt_erase_note n = erase_note(4, true);
    put_note(b, &n, sizeof n);
    data(b, 10, 10);
    program(b);
    vmk::log_clear();
    ASSERT_EQ(0, pass2()) << zmt_test::host_log();
    EXPECT_FALSE(zmt_test::log_has("re-erasing"));
    EXPECT_EQ((u32)ZMT_LEB_FUNC_CLOSED, state(4));
    EXPECT_FALSE(erased_on_media(4));
    EXPECT_TRUE(has_range(mapped(), 0, 20));
}

// Damaged erase notes naming or describing the corrupt LEB are skipped:
// the LEB stays corrupt and the pass fails on the count.
TEST_F(Prescan, DamagedEraseNotesAreSkipped) {
    struct Case {
        const char *name;
        std::function<void(zmt_erase_note &)> damage;
        const char *message;
    };
    const Case cases[] = {
        {"leb_past_channel", [&](zmt_erase_note &n) { n.leb = (u16)log.chan_lebs; }, "outside the channel"},
        {"leb_none", [](zmt_erase_note &n) { n.leb = 0xFFFF; }, "outside the channel"},
        {"mask_flag", [](zmt_erase_note &n) { n.with_masks = 7; }, "bad mask flag"},
        {"pad_past_chips", [](zmt_erase_note &n) { n.pad_mask[0] |= 0x80000000u; }, "pad mask outside"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        chain({5});
        set_state(4, ZMT_LEB_FUNC_CORRUPT);
        log.info.corrupt_headers = 1;
        LebImage b = open_leb(5);
        zmt_erase_note n = erase_note(4, true);
        k.damage(n);
        put_note(b, &n, sizeof n);
        data(b, 10, 3);
        program(b);
        vmk::log_clear();
        EXPECT_EQ(-EINVAL, pass2());
        EXPECT_TRUE(zmt_test::log_has(k.message)) << zmt_test::host_log();
        EXPECT_FALSE(zmt_test::log_has("re-erasing"));
        EXPECT_EQ((u32)ZMT_LEB_FUNC_CORRUPT, state(4));
        EXPECT_EQ(1u, log.info.corrupt_headers);
    }
}

TEST_F(Prescan, EbNoteRestoresAnErasedLebsFigures) {
    chain({5});
    set_state(9, ZMT_LEB_FUNC_ERASED);
    set_state(8, ZMT_LEB_FUNC_CLOSED);
    set_state(7, ZMT_LEB_FUNC_WRITING);
    for (u16 l : {7, 8, 9})
        ch->leb_info[l].erase_count = 0xFFFFFFFFu;
    LebImage b = open_leb(5);
    data(b, 0, 2);
    for (u16 l : {9, 8, 7}) {
        zmt_eb_note n;
        zmt_eb_note_build(&n, l, 77, 0, 1234, nullptr);
        put_note(b, &n, sizeof n);
    }
    // A note of an LEB past the channel's is refused, nothing indexed by it.
    zmt_eb_note bad;
    zmt_eb_note_build(&bad, 0, 5, 0, 5, nullptr);
    zmt_packet_header_put(bad.header, 0xA0, ZMT_SYS_LBA_EB_NOTES + log.chan_lebs + 3);
    put_note(b, &bad, sizeof bad);
    data(b, 2, 2);
    program(b);
    vmk::log_clear();
    ASSERT_EQ(0, pass2()) << zmt_test::host_log();
    EXPECT_EQ(77u, ch->leb_info[9].erase_count);
    EXPECT_EQ(1234u, ch->leb_info[9].last_write_time);
    EXPECT_EQ(16 + (u64)log.addr_stride * 5 + 2, log.lebs[9].eb_note_addr);
    EXPECT_TRUE(zmt_vbm_test(&log, 5, 2));
    EXPECT_EQ(0xFFFFFFFFu, ch->leb_info[8].erase_count);
    EXPECT_EQ(0xFFFFFFFFu, ch->leb_info[7].erase_count);
    EXPECT_TRUE(zmt_test::log_has("strange state")) << zmt_test::host_log();
    EXPECT_TRUE(zmt_test::log_has("outside the channel"));
    EXPECT_TRUE(has_range(mapped(), 0, 4));
}

// Atomic writes: packets with the continue bit until the last one. The
// write cut short at the tail is discarded; the complete ones are mapped.
TEST_F(Prescan, TornAtomicWriteAtTheTailIsDiscarded) {
    chain({5});
    LebImage b = open_leb(5);
    data(b, 100, 2, 0x98);
    data(b, 102, 1, 0x90);
    data(b, 200, 5);
    data(b, 300, 4, 0x98);
    program(b);
    log.lebs[5].functional_state.state = ZMT_LEB_FUNC_WRITING;
    ASSERT_EQ(0, zmt_scan_atomic_tail(&log, &f, zmt_nv_pack(5, H, 0))) << zmt_test::host_log();
    ASSERT_NE(nullptr, log.discard_note);
    EXPECT_EQ(1, log.discard_note->count);
    EXPECT_EQ(8u, log.lebs[5].skip_first_packet);
    EXPECT_EQ(12u, log.lebs[5].skip_end_packet);
    std::map<u64, u64> m = mapped();
    ASSERT_EQ(0, pass2()) << zmt_test::host_log();
    m = mapped();
    EXPECT_TRUE(has_range(m, 100, 3));
    EXPECT_TRUE(has_range(m, 200, 5));
    EXPECT_TRUE(has_none(m, 300, 4));
}

// A note the attach did not write goes with the log.
TEST_F(Prescan, PendingDiscardNoteGoesWithTheLog) {
    chain({5});
    ASSERT_EQ(0, zmt_atomic_discard_note_build(&log, zmt_nv_pack(5, H, 0), zmt_nv_pack(5, H + 2 * P, 0)));
    ASSERT_NE(nullptr, log.discard_note);
    EXPECT_EQ(2u, log.discard_note->entry[0].last_packet);
    zmt_log_teardown(&log);
    EXPECT_EQ(nullptr, log.discard_note);
}

TEST_F(Prescan, CompleteTailLeavesNoNote) {
    chain({5});
    LebImage b = open_leb(5);
    data(b, 100, 2, 0x98);
    data(b, 102, 1, 0x90);
    program(b);
    ASSERT_EQ(0, zmt_scan_atomic_tail(&log, &f, zmt_nv_pack(5, H, 0))) << zmt_test::host_log();
    EXPECT_EQ(nullptr, log.discard_note);
    EXPECT_EQ(0u, log.lebs[5].skip_end_offset);
}

TEST_F(Prescan, DamagedDiscardNotesAreSkipped) {
    chain({5});
    log.lebs[5].functional_state.state = ZMT_LEB_FUNC_WRITING;
    u32 per = packets_per_leb(5);
    struct Case {
        const char *name;
        u16 count;
        u16 leb;
        u32 first, last;
    };
    for (const Case &k : {Case{"count", 3, 5, 1, 2}, Case{"leb", 1, (u16)log.chan_lebs, 1, 2},
                          Case{"reversed", 1, 5, 4, 2}, Case{"past_leb", 1, 5, 1, per}}) {
        SCOPED_TRACE(k.name);
        zmt_discard_note n{};
        zmt_packet_header_put(n.header, 0xA0, ZMT_SYS_LBA_DISCARD_NOTE);
        n.count = k.count;
        n.entry[0] = {log.lebs[5].sequence, k.first, k.last, 0, k.leb, 0};
        vmk::log_clear();
        EXPECT_EQ(0, zmt_atomic_discard_note_apply(&log, reinterpret_cast<const u8 *>(&n)));
        EXPECT_TRUE(zmt_test::log_has("skipped")) << zmt_test::host_log();
        EXPECT_EQ(0u, log.lebs[5].skip_end_offset);
    }
}

// A VBM record of LEB 5 loaded into the scratch LEB: only the packets it
// marks valid are rebuilt, and a trim note it marks invalid is not applied.
class PrescanVbm : public Prescan {
protected:
    // Record of LEB 5 marking the given packets valid.
    void record(const std::vector<u32> &valid) {
        u32 per = log.md_layout.vbm_lbas_per_leb;
        ASSERT_GT(per, 1u);
        u64 first = ZMT_SYS_LBA_VBM + 5ull * per;
        std::vector<u8> rec((size_t)(per - 1) * 512, 0);
        for (u32 p : valid)
            rec[512 + p / 8] |= (u8)(1u << (p % 8));
        for (u32 s = 0; s < per - 1; s++)
            g_sectors[first + s] = std::vector<u8>(rec.begin() + s * 512, rec.begin() + (s + 1) * 512);
        log.lebs[5].vbm_rec_leb = 5;
    }
    void trim_case(bool note_valid) {
        chain({5});
        log.lebs[5].vbm_committed = 1;
        LebImage b = open_leb(5);
        data(b, 0, 10);
        std::vector<u8> p(P, 0);
        zmt_packet_header_put(p.data(), 0xA0, ZMT_SYS_LBA_TRIM_NOTE);
        u16 count = 1;
        std::memcpy(&p[10], &count, 2);
        u64 e[3] = {10, 0, 0};
        std::memcpy(&p[16], e, sizeof e);
        put_bytes(b, p.data(), P);
        program(b);
        std::vector<u32> valid;
        for (u32 q = 0; q < 10; q++)
            valid.push_back(q);
        if (note_valid)
            valid.push_back(10);
        record(valid);
        ASSERT_EQ(0, pass2()) << zmt_test::host_log();
        EXPECT_EQ(note_valid, has_none(mapped(), 0, 10));
        EXPECT_EQ(!note_valid, has_range(mapped(), 0, 10));
    }
    void SetUp() override {
        Prescan::SetUp();
        if (HasFatalFailure())
            return;
        log.vbm_keep = 1;
        set_state(0, ZMT_LEB_FUNC_ERASED);  // the scratch LEB
        log.lebs[5].vbm_committed = 1;
        zmt_vbm_leb_link(&log, 5);
    }
};

TEST_F(PrescanVbm, LoadedRecordLimitsTheRebuiltRuns) {
    chain({5});
    LebImage b = open_leb(5);
    data(b, 0, 20);
    program(b);
    std::vector<u32> valid;
    for (u32 p = 0; p < 20; p++)
        if (p < 5 || (p >= 10 && p < 15))
            valid.push_back(p);
    record(valid);
    ASSERT_EQ(0, pass2()) << zmt_test::host_log();
    std::map<u64, u64> m = mapped();
    EXPECT_TRUE(has_range(m, 0, 5));
    EXPECT_TRUE(has_none(m, 5, 5));
    EXPECT_TRUE(has_range(m, 10, 5));
    EXPECT_TRUE(has_none(m, 15, 5));
    EXPECT_EQ(16 + (u64)log.addr_stride * 5 + 12, m[12]);
}

// The record was written after the trim note: a note it marks invalid was
// already applied to the bitmap the record holds and is not applied again.
TEST_F(PrescanVbm, TrimNoteOlderThanTheRecordChangesNothing) { trim_case(false); }
TEST_F(PrescanVbm, TrimNoteTheRecordKeepsIsApplied) { trim_case(true); }

}  // namespace

namespace {

// Pass 1 of a log with atomic writes applies the discard notes it meets;
// it walks from the oldest LEB left once the erase candidate is unlinked.
TEST_F(Prescan, FirstPassAppliesDiscardNotes) {
    log.info.atomic_writes = 1;
    log.info.fast_rescan = 1;
    cut_erase({true}, [&](LebImage &c) {
        zmt_discard_note d{};
        zmt_packet_header_put(d.header, 0xA0, ZMT_SYS_LBA_DISCARD_NOTE);
        d.count = 1;
        d.entry[0] = {log.lebs[5].sequence, 5, 9, 0, 5, 0};
        put_note(c, &d, sizeof d);
    });
    ASSERT_EQ(0, prescan()) << zmt_test::host_log();
    EXPECT_FALSE(in_chain(4));
    EXPECT_EQ(H + 5 * P, log.lebs[5].skip_first_offset);
    EXPECT_EQ(10u, log.lebs[5].skip_end_packet);
    ASSERT_EQ(0, pass2()) << zmt_test::host_log();
    std::map<u64, u64> m = mapped();
    EXPECT_TRUE(has_range(m, 10, 5));
    EXPECT_TRUE(has_none(m, 15, 5));
    EXPECT_TRUE(has_range(m, 20, 5));
}

TEST_F(Prescan, WithoutFastRescanTheFeaturesAreRefused) {
    chain({5});
    LebImage b = open_leb(5);
    data(b, 0, 3);
    program(b);
    log.info.atomic_writes = 1;
    log.info.persistent_trim = 1;
    vmk::log_clear();
    ASSERT_EQ(0, prescan()) << zmt_test::host_log();
    EXPECT_TRUE(zmt_test::log_has("Drive does not support atomic writes"));
    EXPECT_TRUE(zmt_test::log_has("Drive does not support persistent trim"));
}

}  // namespace

namespace {

// Pass 1 of a log with persistent trims ends with the records' recovery,
// which reads whole records.
TEST_F(PrescanVbm, FirstPassRecoversTheRecords) {
    log.info.persistent_trim = 1;
    log.info.fast_rescan = 1;
    chain({5});
    LebImage b = open_leb(5);
    data(b, 0, 3);
    program(b);
    vmk::log_clear();
    EXPECT_EQ(0, prescan()) << zmt_test::host_log();
}

}  // namespace

namespace {

// A torn write that began in the LEB before the tail's: both LEBs' parts
// are discarded, unless that LEB opens with a discard note (the walk does
// not enter it).
TEST_F(Prescan, TornAtomicWriteAcrossLebs) {
    for (bool note_first : {false, true}) {
        SCOPED_TRACE(note_first);
        for (u16 l : {5, 6}) {
            zmt_log_leb &r = log.lebs[l];
            r.skip_first_offset = r.skip_end_offset = r.skip_first_packet = r.skip_end_packet = 0;
        }
        chain({5, 6});
        u32 per = packets_per_leb(5);
        LebImage a = open_leb(5);
        u32 lead = 0;
        if (note_first) {
            zmt_discard_note d{};
            zmt_packet_header_put(d.header, 0xA0, ZMT_SYS_LBA_DISCARD_NOTE);
            put_note(a, &d, sizeof d);
            lead = 1;
        }
        data(a, 1000, per - 2 - lead);
        data(a, 3000, 2, 0x98);
        program(a);
        LebImage b = open_leb(6);
        data(b, 3002, 3, 0x98);
        program(b);
        ASSERT_EQ(0, zmt_scan_atomic_tail(&log, &f, zmt_nv_pack(6, H, 0))) << zmt_test::host_log();
        ASSERT_NE(nullptr, log.discard_note);
        EXPECT_EQ(note_first ? 1 : 2, log.discard_note->count);
        EXPECT_EQ(3u, log.lebs[6].skip_end_packet);
        EXPECT_EQ(note_first ? 0u : per, log.lebs[5].skip_end_packet);
        EXPECT_EQ(note_first ? 0u : per - 2, log.lebs[5].skip_first_packet);
    }
}

}  // namespace
