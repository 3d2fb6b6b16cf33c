// The LEB records of the metadata checkpoint: where each record lives, a
// save and load through written and reloaded blocks for both record sizes,
// damaged and missing records refused, and the per-LEB reset.
#include <cstring>
#include <memory>
#include <vector>

#include "channel/zmt_channel.h"
#include "channel/zmt_equalization.h"
#include "channel/zmt_leb_info.h"
#include "store/log/zmt_log_leb.h"
#include "store/log/zmt_log_relink.h"
#include "store/meta/zmt_cachebits.h"
#include "store/meta/zmt_leb_record.h"
#include "store/meta/zmt_vbm.h"
#include "src/kernel/store/mem_log.h"

namespace {

TEST(LebRecordLocate, RecordsFillBlocksByRecordSize) {
    struct Case {
        u32 size;
        u16 leb;
        u64 block;
        u32 offset;
    } cases[] = {
        {72, 0, 0, 0},   {72, 55, 0, 55 * 72},   {72, 56, 1, 0},   {72, 113, 2, 72},
        {200, 19, 0, 19 * 200}, {200, 20, 1, 0}, {200, 0xFFFE, 0xFFFE / 20, (0xFFFE % 20) * 200},
    };
    for (const Case &c : cases) {
        zmt_md_layout l{};
        l.leb_record_size = c.size;
        l.leb_records_per_block = 4096 / c.size;
        u64 key = 0;
        u32 off = ~0u;
        EXPECT_EQ(0, zmt_leb_record_locate(&l, c.leb, &key, &off));
        EXPECT_EQ(ZMT_SYS_LBA_LEB_RECORDS + c.block, key) << c.size << " " << c.leb;
        EXPECT_EQ(c.offset, off) << c.size << " " << c.leb;
        EXPECT_LE(off + c.size, 4096u);
    }
}

struct Records : ::testing::TestWithParam<bool> {
    static constexpr u16 kLebs = 130;  // three blocks of short records, seven of long ones
    MemLog m;
    std::unique_ptr<zamtrel_channel> ch{new zamtrel_channel{}};
    std::vector<zmt_leb_info> info = std::vector<zmt_leb_info>(kLebs);
    std::vector<zmt_log_leb> recs;

    void SetUp() override {
        m.packets = 2000;
        m.log.cache_format = GetParam();
        ASSERT_EQ(0, m.init());
        ASSERT_EQ(0, zmt_cachebits_log_init(&m.log));
        ch->leb_info = info.data();
        ch->leb_info_count = kLebs;
        m.log.channel = ch.get();
        ASSERT_EQ(0, m.give_lebs(recs, kLebs));
    }
    void TearDown() override {
        zmt_cachebits_log_teardown(&m.log);
        m.teardown();
    }
    zmt_md_layout *layout() { return &m.log.md_layout; }

    // A packet of another LEB: where the LEB's newest EB note lies.
    u64 note_addr(u32 l) const { return m.addr((l * 7 + 1) % kLebs, l * 13); }
    // Distinct values in every field the records carry.
    void stamp() {
        for (u32 l = 0; l < kLebs; l++) {
            zmt_log_leb &r = recs[l];
            r.valid_packets = 100 + l;
            r.peak_valid_packets = l % 3 ? 150 + l : 50;  // below valid for every third LEB
            r.eb_note_addr = note_addr(l);
            r.vbm_committed = 0x7700000000ull + 3 * l;
            for (u32 s = 0; s < 16; s++)
                r.cache_counters[s] = (u64)l << 20 | s;
            zmt_leb_info &i = info[l];
            i.erase_count = 4000 + l;
            i.last_write_time = 0x60000000u + l;
            i.index_list_packets = 8 * (l % 5);
            for (u32 b = 0; b < 8; b++)
                i.bank_reads[b] = l * 10 + b;
        }
    }
    // What a fresh attach has before the load: nothing but reads counted
    // meanwhile.
    void forget() {
        for (u32 l = 0; l < kLebs; l++) {
            zmt_log_leb &r = recs[l];
            r.valid_packets = r.peak_valid_packets = 0;
            r.eb_note_addr = ~0ull;
            r.vbm_committed = r.vbm_in_flight = 0;
            memset(r.cache_counters, 0, sizeof(r.cache_counters));
            zmt_leb_info &i = info[l];
            i.erase_count = i.last_write_time = i.index_list_packets = 0;
            for (u32 b = 0; b < 8; b++)
                i.bank_reads[b] = 1;
        }
        memset(m.log.cache_totals, 0, sizeof(m.log.cache_totals));
    }
    void save_and_restart() {
        ASSERT_EQ(0, zmt_leb_records_save(layout()));
        ASSERT_EQ(0, m.write_all());
        m.reload();
        forget();
    }
    void expect_restored(u32 l) {
        const zmt_log_leb &r = recs[l];
        EXPECT_EQ(100 + l, r.valid_packets) << l;
        EXPECT_EQ(l % 3 ? 150 + l : 100 + l, r.peak_valid_packets) << l;
        EXPECT_EQ(note_addr(l), r.eb_note_addr) << l;
        EXPECT_EQ(0x7700000000ull + 3 * l, r.vbm_committed) << l;
        EXPECT_EQ(r.vbm_committed, r.vbm_in_flight) << l;
        EXPECT_EQ(4000 + l, info[l].erase_count) << l;
        EXPECT_EQ(0x60000000u + l, info[l].last_write_time) << l;
        EXPECT_EQ(8 * (l % 5), info[l].index_list_packets) << l;
        for (u32 b = 0; b < 8; b++)
            EXPECT_EQ(l * 10 + b + 1, info[l].bank_reads[b]) << l << " bank " << b;
        for (u32 s = 0; s < 16; s++)
            EXPECT_EQ(GetParam() ? (u64)l << 20 | s : 0, r.cache_counters[s]) << l;
    }
    // The stored bytes of the LEB's record.
    u8 *stored(u16 leb) {
        u64 key;
        u32 off;
        zmt_leb_record_locate(layout(), leb, &key, &off);
        auto it = m.media.find(key);
        return it == m.media.end() ? nullptr : it->second.data() + off;
    }
};

TEST_P(Records, SaveAndLoadRoundTrip) {
    const u32 size = GetParam() ? 200 : 72;
    EXPECT_EQ(size, layout()->leb_record_size);
    stamp();
    ASSERT_EQ(0, zmt_leb_records_save(layout()));
    ASSERT_EQ(0, m.write_all());
    EXPECT_EQ((kLebs + 4096 / size - 1) / (4096 / size), m.media.size());
    // The short record ends at 72 bytes: the next LEB's magic follows it.
    u8 *p = stored(1);
    ASSERT_NE(nullptr, p);
    u32 magic;
    memcpy(&magic, p + size, 4);
    EXPECT_EQ((u32)ZMT_LEB_RECORD_MAGIC, magic);
    memcpy(&magic, p, 4);
    EXPECT_EQ((u32)ZMT_LEB_RECORD_MAGIC, magic);
    m.reload();
    forget();
    ASSERT_EQ(0, zmt_leb_records_load(layout()));
    for (u32 l = 0; l < kLebs; l++)
        expect_restored(l);
    for (u32 s = 0; s < 16; s++) {
        u64 want = 0;
        for (u32 l = 0; GetParam() && l < kLebs; l++)
            want += (u64)l << 20 | s;
        EXPECT_EQ(want, m.log.cache_totals[s]) << s;
    }
}

// A loaded LEB's read-level offsets start again from 0: they were learnt
// for reads before the restart.
TEST_P(Records, LoadResetsTheLebsEqualization) {
    zmt_eq_state &q = ch->eq;
    std::vector<u8> block(2 * kLebs, 0x05);
    q.capable = 1;
    q.banks = q.pads = q.values_per_pad = 1;
    q.row_bytes = 1;
    q.lebs = kLebs;
    q.lo = -64;
    q.hi = 63;
    q.block = block.data();
    q.block_bytes = block.size();
    zamtrel_init_spin(&q.lock, "zmt_equalization_map");
    stamp();
    save_and_restart();
    ASSERT_EQ(0, zmt_leb_records_load(layout()));
    for (u32 l = 0; l < kLebs; l++) {
        EXPECT_EQ(0, block[l]) << "offset of LEB " << l;
        EXPECT_EQ(0, block[kLebs + l]) << "value of LEB " << l;
    }
    zamtrel_destroy_spin(&q.lock);
    q = zmt_eq_state{};
}

TEST_P(Records, DamagedOrMissingRecordStopsTheLoad) {
    // An EB note address is cleared in the bitmap later: one that names no
    // packet (past the channel's LEBs, even where its LEB number cut to 16
    // bits would name one, past the LEB's packets, below 16) is damage.
    const u64 stride = m.log.addr_stride;
    struct Case {
        const char *what;
        u16 leb;
        int rc;
        u64 note_addr = 0;  // written into the record when not 0
    } cases[] = {{"bad magic", 61, -EIO},
                 {"magic off by a bit", 0, -EIO},
                 {"missing block", 77, 1},
                 {"EB note address past the channel", 40, -EIO, 16 + stride * (0x10000 + 5)},
                 {"EB note address past the LEB's packets", 41, -EIO, 16 + stride * 6 + stride - 1},
                 {"EB note address below the first packet", 42, -EIO, 5}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        stamp();
        save_and_restart();
        u64 key;
        u32 off;
        zmt_leb_record_locate(layout(), c.leb, &key, &off);
        if (c.rc == 1) {
            ASSERT_EQ(0, zmt_mblk_remove(&m.log, key));
        } else {
            zmt_mblk *b = nullptr;
            ASSERT_EQ(0, zmt_mblk_get(&b, &m.log, ZMT_MD_REGION_ANY, key, ZMT_MBLK_LOOKUP));
            u8 *rec = static_cast<u8 *>(zmt_mblk_data(b)) + off;
            if (c.note_addr)
                memcpy(rec + offsetof(zmt_leb_record, eb_note_addr), &c.note_addr, 8);
            else
                rec[c.leb ? 3 : 0] ^= c.leb ? 0x43 : 0x01;
            zmt_mblk_put(&m.log, b);
        }
        EXPECT_EQ(c.rc, zmt_leb_records_load(layout()));
        // Records before the block's first LEB (or before the damaged one)
        // are restored; the damaged LEB and those after it are not.
        u32 stop = c.rc == 1 ? c.leb - c.leb % layout()->leb_records_per_block : c.leb;
        for (u32 l = 0; l < stop; l++)
            expect_restored(l);
        for (u32 l = stop; l < kLebs; l++) {
            EXPECT_EQ(0u, recs[l].valid_packets) << l;
            EXPECT_EQ(~0ull, recs[l].eb_note_addr) << l;
            EXPECT_EQ(1u, info[l].bank_reads[0]) << l;
        }
    }
}

TEST_P(Records, SaveFailsWhenABlockCannotBeHad) {
    stamp();
    m.log.max_md_blocks = 2;
    EXPECT_EQ(1, zmt_leb_records_save(layout()));
    m.log.max_md_blocks = 0;
    // With a layout that has no log behind it, save and load refuse too.
    zmt_md_layout none{};
    EXPECT_EQ(1, zmt_leb_records_save(&none));
    EXPECT_EQ(1, zmt_leb_records_load(&none));
}

TEST_P(Records, ResetClearsCountsAndBitmapWithoutCreatingBlocks) {
    stamp();
    // LEB 3 has its bitmap (and cache bits): they are zero-filled. LEB 4
    // has neither: nothing is created for it.
    const u32 per = layout()->vbm_blocks_per_leb;
    ASSERT_EQ(1u, per);
    zmt_mblk *vb = nullptr;
    ASSERT_EQ(0, zmt_mblk_get(&vb, &m.log, ZMT_MD_REGION_VBM, ZMT_SYS_LBA_VBM + 3 * per,
                              ZMT_MBLK_FIND_OR_CREATE));
    memset(zmt_mblk_data(vb), 0xFF, ZMT_MBLK_PAGE);
    if (GetParam()) {
        ASSERT_EQ(0, zmt_cachebits_record_range(&m.log, 3, 0, 40, 0));
    }
    u64 before = zmt_log_mblk_count(&m.log);
    recs[3].valid_packets = 100;
    EXPECT_EQ(0, zmt_leb_record_reset(layout(), 3));
    EXPECT_EQ(0, zmt_leb_record_reset(layout(), 4));
    EXPECT_GE(before, zmt_log_mblk_count(&m.log));
    EXPECT_EQ(-ENOENT, zmt_mblk_get(nullptr, &m.log, ZMT_MD_REGION_VBM, ZMT_SYS_LBA_VBM + 4 * per,
                                    ZMT_MBLK_LOOKUP));
    for (u16 l : {3, 4}) {
        EXPECT_EQ(0u, recs[l].valid_packets);
        EXPECT_EQ(0u, recs[l].peak_valid_packets);
        for (u64 c : recs[l].cache_counters)
            EXPECT_EQ(0u, c);
    }
    const u8 *bits = static_cast<const u8 *>(zmt_mblk_data(vb));
    for (u32 k = 0; k < ZMT_MBLK_PAGE; k++)
        ASSERT_EQ(0, bits[k]) << k;
    zmt_mblk_put(&m.log, vb);
    // The checkpointed address and stamp are kept: they are not counts.
    EXPECT_EQ(note_addr(3), recs[3].eb_note_addr);
    EXPECT_EQ(0, zmt_leb_records_reset(layout()));
    for (u32 l = 0; l < kLebs; l++)
        EXPECT_EQ(0u, recs[l].valid_packets) << l;
}

// An LEB leaving the used chain takes its checkpointed counts and its
// bitmap with it; its neighbours keep theirs.
TEST_P(Records, UnlinkResetsTheLebsCheckpointedState) {
    stamp();
    zamtrel_init_spin(&m.log.pool_lock, "zmt_leb");
    m.log.first_leb = 0;
    m.log.leb_count = kLebs;
    for (u16 l : {4, 5, 6}) {
        recs[l].prev = (u16)(l - 1);
        recs[l].next = (u16)(l + 1);
    }
    recs[4].prev = recs[6].next = 0xFFFF;
    m.log.oldest_leb = 4;
    m.log.append_leb = 6;
    m.log.used_count = 3;
    const u32 per = layout()->vbm_blocks_per_leb;
    zmt_mblk *vb = nullptr;
    ASSERT_EQ(0, zmt_mblk_get(&vb, &m.log, ZMT_MD_REGION_VBM, ZMT_SYS_LBA_VBM + 5 * per,
                              ZMT_MBLK_FIND_OR_CREATE));
    memset(zmt_mblk_data(vb), 0xFF, ZMT_MBLK_PAGE);
    EXPECT_EQ(0, zmt_log_unlink_leb(&m.log, 5));
    EXPECT_EQ(6, recs[4].next);
    EXPECT_EQ(0u, recs[5].valid_packets);
    EXPECT_EQ(0u, recs[5].peak_valid_packets);
    EXPECT_EQ(0, static_cast<const u8 *>(zmt_mblk_data(vb))[0]);
    EXPECT_EQ(104u, recs[4].valid_packets);
    EXPECT_EQ(106u, recs[6].valid_packets);
    zmt_mblk_put(&m.log, vb);
    zamtrel_destroy_spin(&m.log.pool_lock);
}

INSTANTIATE_TEST_SUITE_P(RecordSizes, Records, ::testing::Bool(),
                         [](const auto &p) { return p.param ? "Cache200" : "Plain72"; });

}  // namespace
