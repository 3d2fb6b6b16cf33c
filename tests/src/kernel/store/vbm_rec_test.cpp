// Validity-bitmap records over a memory log of 1000 packets per LEB with a
// real forward map, bitmap and channel request pool: the threshold at the
// middle of the log and its cursor as LEBs leave, the kick that writes the
// oldest record once, completion that maps, marks and commits it (or fails
// the log), invalidation at reclaim, and recovery of record locations and
// stamps with torn, misplaced and damaged records.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include <vmk/log.h>

#include "kzmt_mem.h"
#include "channel/zmt_brevon_chan.h"
#include "channel/zmt_channel.h"
#include "channel/zmt_request.h"
#include "store/log/zmt_log_pool.h"
#include "store/log/zmt_log_state.h"
#include "store/meta/zmt_mdtree.h"
#include "store/meta/zmt_vbm.h"
#include "store/meta/zmt_vbm_rec.h"
#include "store/zmt_store_upper_ops.h"
#include "src/kernel/store/mem_log.h"

// The data path's services, as far as these tests need them.
namespace {
std::vector<brevon_request *> g_issued;
u32 g_removed = 0;
std::map<u64, std::vector<u8>> g_sectors;  // first record sector by LBA
int g_read_rc = 0;
} // namespace

int zmt_inflight_insert_and_issue(brevon_request *req) {
    g_issued.push_back(req);
    return 0;
}
void zmt_inflight_remove(brevon_request *) { g_removed++; }
int zmt_device_read_sync(zmt_device *, u64 lba, u32 sectors, void *buf) {
    if (g_read_rc)
        return g_read_rc;
    auto it = g_sectors.find(lba);
    if (it == g_sectors.end())
        return -EIO;
    memcpy(buf, it->second.data(), sectors * 512u);
    return 0;
}

// The stand-ins above, registered as the data path over the store.
const zmt_store_upper_ops k_upper_ops = {.inflight_insert_and_issue = zmt_inflight_insert_and_issue,
                                         .inflight_remove = zmt_inflight_remove,
                                         .device_read_sync = zmt_device_read_sync};
const bool k_upper_registered = (zmt_store_set_upper_ops(&k_upper_ops), true);

namespace {

constexpr u32 P = 1000, L = 1024, S = 520, RECORD = 9;  // 512-byte sectors: 1 + 4096 / 512
constexpr u16 NONE = 0xFFFF;

u64 seq(u16 leb) { return 64ull * leb; }
u64 stamp(u16 leb, u32 packet) { return zmt_vbm_stamp(seq(leb), packet); }

struct VbmRec : ::testing::Test {
    MemLog ml;
    zmt_log &log = ml.log;
    std::vector<zmt_log_leb> lebs;
    std::unique_ptr<zamtrel_channel> ch{new zamtrel_channel{}};
    zmt_mdtree *map = nullptr;

    void SetUp() override {
        g_issued.clear();
        g_removed = 0;
        g_sectors.clear();
        g_read_rc = 0;
        ml.packets = P;
        ml.lebs = 16;
        ASSERT_EQ(0, ml.init());
        ASSERT_EQ(0, ml.give_lebs(lebs, 16));
        ASSERT_EQ(RECORD + 1, log.md_layout.vbm_lbas_per_leb);
        ASSERT_EQ(0, zmt_vbm_create(&log));
        for (u16 i = 0; i < 16; i++) {
            lebs[i].sequence = seq(i);
            lebs[i].next = lebs[i].prev = NONE;
        }
        zamtrel_init_spin(&log.pool_lock, "zmt_leb");
        zmt_log_state_init(&log);
        ASSERT_EQ(0, brevon_request_caches_init());
        ch->geom.page_size = 194560;
        ch->geom.num_erase_blocks = 16;
        ch->params.max_requests = 64;
        ch->eb_layout = {L, 1024, 512, S};
        ASSERT_EQ(0, zmt_chan_state_init(ch.get()));
        ASSERT_EQ(0, brevon_initialize_request_allocator(ch.get()));
        zamtrel_init_spin(&ch->app_lock, "zmt_app_compl");
        log.channel = ch.get();
        log.vbm_keep = 1;
        ASSERT_EQ(0, zmt_mdtree_create(&map, &log, 1u << 20, 1u << 20));
        ASSERT_EQ(0, zmt_mdtree_format(map));
        log.mdtree = map;
        vmk::log_clear();
    }
    void TearDown() override {
        zmt_vbm_release_requests(&log);
        zmt_mdtree_destroy(map);
        brevon_teardown_request_allocator(ch.get());
        zmt_chan_state_destroy(ch.get());
        brevon_request_caches_destroy();
        zmt_log_state_destroy(&log);
        zmt_vbm_destroy(&log);
        ml.teardown();
    }

    // A used chain of LEBs first .. first + n - 1, all closed, the last the
    // append LEB; then the records' init and start.
    void chain(u16 first, u16 n) {
        for (u16 i = 0; i < n; i++) {
            zmt_log_leb &l = lebs[first + i];
            l.prev = i ? (u16)(first + i - 1) : NONE;
            l.next = i + 1 < n ? (u16)(first + i + 1) : NONE;
            l.functional_state.state = ZMT_LEB_FUNC_CLOSED;
        }
        log.oldest_leb = first;
        log.append_leb = (u16)(first + n - 1);
        log.used_count = n;
        zmt_vbm_init(&log);
    }
    // Takes the LEB out of the chain the way reclaim does after the records.
    void leave(u16 leb) {
        zmt_vbm_leb_unlink(&log, leb, 0);
        zmt_log_leb &l = lebs[leb];
        if (l.prev != NONE)
            lebs[l.prev].next = l.next;
        else
            log.oldest_leb = l.next;
        if (l.next != NONE)
            lebs[l.next].prev = l.prev;
        l.next = l.prev = NONE;
        log.used_count--;
    }
    std::vector<u16> queue() {
        std::vector<u16> q;
        for (zmt_log_leb_link *n = log.vbm_queue.next; n && n != &log.vbm_queue; n = n->next)
            q.push_back((u16)(reinterpret_cast<zmt_log_leb *>(reinterpret_cast<char *>(n) -
                                                              offsetof(zmt_log_leb, vbm_link)) -
                              lebs.data()));
        return q;
    }
    u32 reserve() {
        u32 n = 0;
        for (zmt_vbm_write *w = log.vbm_reserve; w; w = w->next)
            n++;
        return n;
    }
    u64 rec_lba(u16 leb) const { return ZMT_SYS_LBA_VBM + (u64)leb * (RECORD + 1); }
    // Mapped pieces {lba, addr, count} of [lba, lba + n).
    struct Piece {
        u64 lba, addr, n;
        bool operator==(const Piece &o) const { return lba == o.lba && addr == o.addr && n == o.n; }
    };
    std::vector<Piece> mapped(u64 lba, u64 n) {
        struct W {
            std::vector<Piece> v;
            static int on(u64 l, u64 c, void *ctx, u64 a, lrbtree_run *) {
                static_cast<W *>(ctx)->v.push_back({l, a, c});
                return 0;
            }
        } w;
        static const zmt_mdtree_range_ops ops = {W::on, zmt_mdtree_skip_empty, nullptr};
        EXPECT_EQ(0, zmt_mdtree_enumerate(map, lba, n, &ops, &w, 0));
        return w.v;
    }
    void map_range(u64 lba, u64 n, u16 leb, u32 packet) {
        u64 net = 0;
        ASSERT_EQ(0, zmt_mdtree_add(map, lba, n, ml.addr(leb, packet), &net, nullptr));
    }
    // The first sector of the record of LEB `leb` as the device reads it.
    void header(u16 leb, u64 st, u16 named = NONE, u32 reserved = 0) {
        std::vector<u8> s(512, 0);
        zmt_vbm_rec_header h{};
        h.leb = named == NONE ? leb : named;
        h.stamp = st;
        h.zero4 = reserved;
        memcpy(s.data(), &h, sizeof h);
        g_sectors[rec_lba(leb)] = s;
    }
};

using Leb = std::vector<u16>;

TEST_F(VbmRec, TheThresholdSitsAtTheMiddleOfTheLog) {
    struct Case {
        u16 n;
        u64 threshold;
    } cases[] = {
        {1, stamp(2, 0)},    // the append LEB's own committed stamp bounds it
        {2, stamp(3, 0)},
        {3, stamp(3, 500)},
        {4, stamp(4, 0)},    // the start of the third-oldest
        {5, stamp(4, 500)},  // the middle of the third-oldest
        {6, stamp(5, 0)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.n);
        zmt_vbm_release_requests(&log);
        chain(2, c.n);
        ASSERT_EQ(0, zmt_vbm_start(&log));
        EXPECT_EQ(c.threshold, log.vbm_threshold);
        Leb want;
        for (u16 i = 0; i < c.n; i++)
            want.push_back((u16)(2 + i));
        EXPECT_EQ(want, queue());
        EXPECT_EQ(4u, reserve());
    }
}

TEST_F(VbmRec, TheCursorKeepsItsPlaceAsLebsLeave) {
    chain(2, 6);  // 2..7, cursor on LEB 5 at position 3
    ASSERT_EQ(0, zmt_vbm_start(&log));
    EXPECT_EQ(5u, log.vbm_cursor_leb);
    EXPECT_EQ(3u, log.vbm_cursor_pos);
    leave(2);  // an older LEB: the cursor's position goes down, its LEB stays
    EXPECT_EQ(5u, log.vbm_cursor_leb);
    EXPECT_EQ(2u, log.vbm_cursor_pos);
    EXPECT_EQ(stamp(5, 500), log.vbm_threshold);  // five LEBs: the middle of the third-oldest
    leave(5);  // the cursor's own LEB: the cursor moves to its successor
    EXPECT_EQ(6u, log.vbm_cursor_leb);
    EXPECT_EQ(stamp(6, 0), log.vbm_threshold);  // 3, 4, 6, 7: the start of the third-oldest
    EXPECT_EQ((Leb{3, 4, 6, 7}), queue());
    // A new append LEB joins the tail with stamps at its own start.
    lebs[7].next = 9;
    lebs[9].prev = 7;
    lebs[9].next = NONE;
    lebs[9].vbm_committed = 1;
    log.append_leb = 9;
    log.used_count++;
    zamtrel_spin_lock(&log.pool_lock);
    zmt_vbm_leb_link(&log, 9);
    zamtrel_spin_unlock(&log.pool_lock);
    EXPECT_EQ((Leb{3, 4, 6, 7, 9}), queue());
    EXPECT_EQ(stamp(9, 0), lebs[9].vbm_committed);
    EXPECT_EQ(NONE, lebs[9].vbm_rec_leb);
    EXPECT_EQ(stamp(6, 500), log.vbm_threshold);
}

TEST_F(VbmRec, AKickWritesTheOldestRecordOnceAndItsCompletionCommitsIt) {
    chain(2, 4);  // threshold: the start of LEB 4
    ASSERT_EQ(0, zmt_vbm_start(&log));
    ch->res.last_append = {L + 37 * S, 5, 0};
    zmt_vbm_write_due(&log);
    zmt_vbm_write_due(&log);  // no completion in between: LEB 2 is not written again
    ASSERT_EQ(1u, g_issued.size());
    brevon_request *req = g_issued[0];
    EXPECT_EQ((u32)BREVON_REQ_APPEND, req->type);
    EXPECT_EQ((u32)BREVON_OP_PACKETS, req->data_op);
    EXPECT_EQ(rec_lba(2), req->first_lba);
    EXPECT_EQ(RECORD * 512u, req->length);
    EXPECT_EQ(0xA0u, req->packet_type);
    EXPECT_EQ(0x880ull | 0x2040ull, req->flags & (0x880ull | 0x2040ull));
    EXPECT_EQ(RECORD * 512u, kzmt_sgl_size(req->sgl));  // header, padding, one bitmap block
    EXPECT_EQ(1u, lebs[2].vbm_pending);
    EXPECT_EQ(stamp(5, 37), lebs[2].vbm_in_flight);
    EXPECT_EQ(stamp(2, 0), lebs[2].vbm_committed);
    EXPECT_EQ(3u, reserve());
    // LEB 2's committed stamp leaves out what was appended there and after.
    EXPECT_EQ(1, zmt_vbm_write_pending_before(&log, stamp(3, 0)));
    EXPECT_EQ(1, zmt_vbm_write_pending_before(&log, stamp(2, 0)));
    EXPECT_EQ(0, zmt_vbm_write_pending_before(&log, stamp(2, 0) - 1));

    // The record went to LEB 5 from packet 40.
    req->status = 0;
    req->leb = 5;
    req->offset = L + 40 * S;
    req->callback(req);
    EXPECT_EQ((std::vector<Piece>{{rec_lba(2), ml.addr(5, 40), RECORD}}), mapped(rec_lba(2), RECORD + 1));
    for (u32 p = 39; p <= 40 + RECORD; p++)
        EXPECT_EQ(p >= 40 && p < 40 + RECORD, zmt_vbm_test(&log, 5, p) == 1) << p;
    EXPECT_EQ(stamp(5, 37), lebs[2].vbm_committed);
    EXPECT_EQ(5u, lebs[2].vbm_rec_leb);
    EXPECT_EQ(L + 40 * S, lebs[2].vbm_rec_offset);
    EXPECT_EQ(0u, lebs[2].vbm_pending);
    EXPECT_EQ((Leb{3, 4, 5, 2}), queue());  // behind LEB 5, whose stamp is older
    EXPECT_EQ(4u, reserve());
    EXPECT_EQ(1u, g_removed);
    EXPECT_EQ((u32)ZMT_LOG_SETUP, log.state.state);
    // The next kick writes the next oldest.
    zmt_vbm_write_due(&log);
    ASSERT_EQ(2u, g_issued.size());
    EXPECT_EQ(rec_lba(3), g_issued[1]->first_lba);

    // Reclaim of LEB 2 unmaps its record and forgets it.
    EXPECT_EQ(0, zmt_vbm_leb_invalidate(&log, 2));
    EXPECT_TRUE(mapped(rec_lba(2), RECORD).empty());
    EXPECT_EQ(NONE, lebs[2].vbm_rec_leb);
    EXPECT_EQ(0u, lebs[2].vbm_committed);
}

TEST_F(VbmRec, AFailedWriteFailsTheLogAndKeepsThePreviousRecord) {
    chain(2, 4);
    ASSERT_EQ(0, zmt_vbm_start(&log));
    lebs[2].vbm_rec_leb = 4;
    lebs[2].vbm_rec_offset = 1234;
    ch->res.last_append = {L + 37 * S, 5, 0};
    zmt_vbm_write_due(&log);
    ASSERT_EQ(1u, g_issued.size());
    brevon_request *req = g_issued[0];
    req->status = -EIO;
    req->callback(req);
    EXPECT_EQ((u32)ZMT_LOG_UNRECOVERABLE_ERROR, log.state.state);
    EXPECT_TRUE(vmk::log_contains("VBMFAIL: "));
    EXPECT_EQ(4u, lebs[2].vbm_rec_leb);
    EXPECT_EQ(1234u, lebs[2].vbm_rec_offset);
    EXPECT_EQ(stamp(2, 0), lebs[2].vbm_committed);
    EXPECT_EQ(0u, lebs[2].vbm_pending);
    EXPECT_EQ(4u, reserve());
    EXPECT_TRUE(mapped(rec_lba(2), RECORD).empty());
}

TEST_F(VbmRec, AFailedPreparationWithdrawsTheStampAndKeepsTheRequest) {
    chain(2, 4);
    ASSERT_EQ(0, zmt_vbm_start(&log));
    zmt_vbm_destroy(&log);  // no bitmap blocks to map
    zmt_vbm_write_due(&log);
    EXPECT_TRUE(g_issued.empty());
    EXPECT_TRUE(vmk::log_contains("zmc7: unable to get bitmap data block 0"));
    EXPECT_EQ(lebs[2].vbm_committed, lebs[2].vbm_in_flight);
    EXPECT_EQ(0u, lebs[2].vbm_pending);
    EXPECT_EQ(4u, reserve());
    EXPECT_EQ((u32)ZMT_LOG_SETUP, log.state.state);
}

TEST_F(VbmRec, ALogWithoutRecordsOrWithAnEmptyQueueDoesNothing) {
    log.vbm_keep = 0;
    chain(2, 4);
    EXPECT_EQ(0, zmt_vbm_start(&log));
    EXPECT_EQ(0u, reserve());
    EXPECT_EQ(0, zmt_vbm_write_pending_before(&log, ~0ull >> 1));
    zmt_vbm_write_due(&log);
    EXPECT_EQ(0, zmt_vbm_recover(&log, 0, nullptr, 0));
    EXPECT_EQ(0, zmt_vbm_leb_invalidate(&log, 2));
    EXPECT_TRUE(g_issued.empty());

    log.vbm_keep = 1;
    chain(2, 0);
    log.oldest_leb = log.append_leb = NONE;
    ASSERT_EQ(0, zmt_vbm_start(&log));
    EXPECT_EQ(0, zmt_vbm_write_pending_before(&log, ~0ull >> 1));
    zmt_vbm_write_due(&log);
    EXPECT_TRUE(g_issued.empty());
}

TEST_F(VbmRec, RecoveryFindsWholeRecordsAndTheirStamps) {
    chain(2, 6);  // 2..7
    ASSERT_EQ(0, zmt_vbm_start(&log));
    // LEB 3's record in LEB 5; LEB 2's across the edge of LEB 4 into 5;
    // LEB 4's torn (5 of 9 packets); LEB 6's in LEB 3, older than LEB 6.
    map_range(rec_lba(3), RECORD, 5, 100);
    map_range(rec_lba(2), 5, 4, 995);
    map_range(rec_lba(2) + 5, 4, 5, 0);
    map_range(rec_lba(4), 5, 6, 10);
    map_range(rec_lba(6), RECORD, 3, 10);
    header(3, stamp(5, 90));
    header(2, stamp(4, 990));
    std::vector<u8> scratch(8192);
    ASSERT_EQ(0, zmt_vbm_recover(&log, 0, scratch.data(), (u32)scratch.size()));
    EXPECT_EQ(5u, lebs[3].vbm_rec_leb);
    EXPECT_EQ(L + 100 * S, lebs[3].vbm_rec_offset);
    EXPECT_EQ(4u, lebs[2].vbm_rec_leb);
    EXPECT_EQ(L + 995 * S, lebs[2].vbm_rec_offset);
    for (u16 l : {4, 5, 6, 7}) {
        EXPECT_EQ(NONE, lebs[l].vbm_rec_leb) << l;
        EXPECT_EQ(stamp(l, 0), lebs[l].vbm_committed) << l;
    }
    EXPECT_TRUE(mapped(rec_lba(4), RECORD).empty());
    EXPECT_TRUE(mapped(rec_lba(6), RECORD).empty());
    EXPECT_EQ(1u, mapped(rec_lba(3), RECORD).size());
    EXPECT_EQ(stamp(5, 90), lebs[3].vbm_committed);
    EXPECT_EQ(stamp(5, 90), lebs[3].vbm_in_flight);
    EXPECT_EQ(stamp(4, 990), lebs[2].vbm_committed);
    EXPECT_EQ((Leb{4, 2, 5, 3, 6, 7}), queue());
    // Without stamps the locations come back and the stamps stay.
    for (u16 l = 2; l < 8; l++)
        lebs[l].vbm_rec_leb = NONE;
    g_read_rc = -EIO;
    ASSERT_EQ(0, zmt_vbm_recover(&log, 1, scratch.data(), (u32)scratch.size()));
    EXPECT_EQ(5u, lebs[3].vbm_rec_leb);
    // With them a failed read is returned.
    EXPECT_EQ(-EIO, zmt_vbm_recover(&log, 0, scratch.data(), (u32)scratch.size()));
}

// The forward map may hand a record over in more than one range inside the
// LEB that holds it (runs end at leaf and run-length limits): the pieces
// make one record.
TEST_F(VbmRec, ARecordInTwoRangesOfOneLebIsWhole) {
    chain(2, 6);
    zmt_vbm_recover_ctx c{};
    c.log = &log;
    c.rec_leb = NONE;
    ASSERT_EQ(0, zmt_vbm_recover_range(rec_lba(3), 4, &c, ml.addr(5, 100), nullptr));
    ASSERT_EQ(0, zmt_vbm_recover_range(rec_lba(3) + 4, 5, &c, ml.addr(5, 104), nullptr));
    EXPECT_EQ(5u, lebs[3].vbm_rec_leb);
    EXPECT_EQ(L + 100 * S, lebs[3].vbm_rec_offset);
    // A gap between the pieces drops the record.
    ASSERT_EQ(0, zmt_vbm_recover_range(rec_lba(2), 4, &c, ml.addr(6, 0), nullptr));
    ASSERT_EQ(0, zmt_vbm_recover_gap(rec_lba(2) + 4, 1, &c));
    ASSERT_EQ(0, zmt_vbm_recover_range(rec_lba(2) + 4, 5, &c, ml.addr(6, 4), nullptr));
    EXPECT_EQ(NONE, lebs[2].vbm_rec_leb);
}

TEST_F(VbmRec, DamagedRecordsGiveTheirClearError) {
    struct Case {
        const char *what;
        u16 named;           // LEB named in the header (NONE: its own)
        u32 reserved;
        u64 stamp;
        u32 scratch;
        int rc;
        const char *message;
    } cases[] = {
        {"another LEB", 4, 0, stamp(5, 90), 8192, 0, "zmc7: VBM record of LEB 3 dropped: header names another LEB"},
        {"reserved field", NONE, 7, stamp(5, 90), 8192, 0, "zmc7: VBM record of LEB 3 dropped: non-zero reserved fields"},
        {"stamp too old", NONE, 0, stamp(2, 999), 8192, 0, "zmc7: VBM record of LEB 3 dropped: stamp before the LEB's start"},
        {"scratch too small", NONE, 0, stamp(5, 90), 4096, -EINVAL,
         "zmc7: VBM record of 4608 bytes does not fit the 4096-byte scratch page"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        vmk::log_clear();
        chain(2, 6);
        map_range(rec_lba(3), RECORD, 5, 100);
        header(3, c.stamp, c.named, c.reserved);
        std::vector<u8> scratch(c.scratch);
        EXPECT_EQ(c.rc, zmt_vbm_recover(&log, 0, scratch.data(), c.scratch));
        EXPECT_TRUE(vmk::log_contains(c.message));
        if (c.rc == 0) {
            EXPECT_EQ(NONE, lebs[3].vbm_rec_leb);
            EXPECT_EQ(stamp(3, 0), lebs[3].vbm_committed);
            EXPECT_TRUE(mapped(rec_lba(3), RECORD).empty());
        }
        u64 net = 0;
        zmt_mdtree_update(map, ZMT_SYS_LBA_VBM, ZMT_SYS_LBA_VBM_SPAN, 0, ~0ull, &net, nullptr);
    }
    // Forward-map entries that point outside the channel fail the walk.
    struct Bad {
        u64 lba, addr;
        const char *message;
    } bad[] = {
        {ZMT_SYS_LBA_VBM + 20ull * (RECORD + 1), ml.addr(5, 0), "names LEB 20 beyond the channel's 16"},
        {rec_lba(3), ml.addr(40, 0), "maps to log address"},
    };
    for (const Bad &b : bad) {
        vmk::log_clear();
        chain(2, 6);
        u64 net = 0;
        ASSERT_EQ(0, zmt_mdtree_add(map, b.lba, RECORD, b.addr, &net, nullptr));
        std::vector<u8> scratch(8192);
        EXPECT_EQ(-EINVAL, zmt_vbm_recover(&log, 0, scratch.data(), 8192));
        EXPECT_TRUE(vmk::log_contains(b.message)) << b.message;
        zmt_mdtree_update(map, b.lba, RECORD, 0, ~0ull, &net, nullptr);
    }
    // A record read into a buffer it does not fit is refused before reading.
    u8 small[1024];
    EXPECT_EQ(-EINVAL, zmt_vbm_record_read(&log, 3, 3, small, sizeof small));
    EXPECT_TRUE(vmk::log_contains("zmc7: VBM record of LEB 3 needs 1536 bytes, more than the 1024-byte buffer"));
}

} // namespace
