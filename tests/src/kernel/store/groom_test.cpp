// The groomer's move preparations over a hand-built two-bank channel whose
// bank 1 of LEB 5 lost two pads (so its pages are shorter), and the LEB
// extent walks over a real forward map: reads at packet positions, masked
// page reads from the page start, runs cut at page ends with the split
// packet continued on the next page, and ranges found by the LEB that holds
// their first packet.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <vmk/log.h>

#include "kzmt_mem.h"
#include "channel/lebmap/zmt_lebmap.h"
#include "channel/zmt_brevon_chan.h"
#include "channel/zmt_channel.h"
#include "channel/zmt_geometry.h"
#include "channel/zmt_request.h"
#include "store/log/zmt_groom.h"
#include "store/meta/zmt_mdtree.h"
#include "src/kernel/store/mem_log.h"

namespace {

constexpr u32 L = 1024 + 16384, S = 520;  // header bytes, packet stride

struct GroomChannel : ::testing::Test {
    std::unique_ptr<zamtrel_channel> ch{new zamtrel_channel{}};
    std::vector<u32> regs = std::vector<u32>(0x8000 / 4, 0);
    zmt_log log{};
    brevon_request req{};
    u32 cap0 = 0, cap1 = 0;  // pages of LEB 5: bank 0 whole, bank 1 short

    void SetUp() override {
        ASSERT_EQ(0, izmt_init_memory());
        ch->win.regs = reinterpret_cast<volatile u8 *>(regs.data());
        zmt_nand_geometry &g = ch->geom;
        g.num_erase_blocks = 16;
        g.planes = 1;
        g.banks = 2;
        g.data_pads = 24;
        g.parity_width = 1;
        g.total_pads = 25;
        g.alignment = 8;
        g.ecc_chunk_size = 1024;
        g.ecc_chunk_size_raw = 1088;
        g.nand_raw_page_bytes = 8640;
        g.block_num_pages = 2 * 256;
        g.page_size = 194560;
        ch->whiten_gen2 = 1;
        ASSERT_EQ(0, zmt_chan_state_init(ch.get()));
        ASSERT_EQ(0, zmt_leb_map_create(ch.get()));
        zmt_leb_map_record *rec = zmt_leb_map_get_record(ch.get(), 5);
        rec->pad_mask[2] &= ~((1u << 3) | (1u << 24));
        zmt_leb_map_recompute_bank(ch.get(), 1, 5);
        ch->eb_layout = {L, 4096, 512, S};
        log.channel = ch.get();
        cap0 = zmt_page_capacity(ch.get(), 5, 0);
        cap1 = zmt_page_capacity(ch.get(), 5, 1);
        ASSERT_GT(cap0, cap1);
    }
    void TearDown() override {
        zmt_leb_map_destroy(ch.get());
        zmt_chan_state_destroy(ch.get());
        izmt_cleanup_memory();
    }
};

TEST_F(GroomChannel, AReadStartsAtThePacketsBytePosition) {
    brevon_request *slot = &req;
    req.first_lba = 99;
    req.length = 4096;
    ASSERT_EQ(0, zmt_groom_prep_read(&log, &slot, 5, 700, 24));
    EXPECT_EQ((u32)BREVON_REQ_READ, req.type);
    EXPECT_EQ(5u, req.leb);
    EXPECT_EQ(700u * S + L + 24, req.offset);
    EXPECT_EQ((u32)BREVON_OP_RAW_DATA, req.data_op);
    EXPECT_EQ(0u, req.first_lba);
    EXPECT_EQ(0u, req.length);
    EXPECT_EQ((u64)L | (4096ull << 32), req.layout);
    EXPECT_EQ(512u, req.packet_size);
    EXPECT_EQ(S, req.packet_stride);
}

TEST_F(GroomChannel, AMaskedReadCoversThePageFromItsStart) {
    struct Case {
        u32 p, o;
        u32 start;         // byte position of the page read
        u32 first_packet;  // first packet with bytes in the page
    } cases[] = {
        {0, 0, 0, 0},                                    // right behind the header
        {5, 100, 0, 0},
        {(cap0 - L) / S, 0, 0, 0},                       // straddles into page 1: starts in page 0
        {(cap0 - L) / S + 1, 0, cap0, (cap0 - L) / S},   // page 1 begins inside that packet
        {(cap0 + cap1 - L) / S + 1, 8, cap0 + cap1, (cap0 + cap1 - L) / S},  // page 2 after the short page
    };
    for (const Case &c : cases) {
        zmt_groom_move mv{};
        mv.req = &req;
        memset(mv.mask, 0xA5, sizeof mv.mask);
        ASSERT_EQ(0, zmt_groom_prep_masked_read(&log, &mv, 5, c.p, c.o));
        SCOPED_TRACE(c.p);
        EXPECT_EQ((u32)BREVON_REQ_MASKED_PAGE_READ, req.type);
        EXPECT_EQ(5u, req.leb);
        EXPECT_EQ(c.start, req.offset);
        EXPECT_EQ(c.first_packet, mv.first_packet);
        EXPECT_EQ((u64)(uintptr_t)mv.mask, req.packet_mask);
        EXPECT_EQ(0u, req.length);
        for (u8 b : mv.mask)
            ASSERT_EQ(0u, b);
    }
}

TEST_F(GroomChannel, RunsAreCutAtThePageEndAndTheSplitPacketGoesOn) {
    struct Case {
        u32 count, remainder, offset;   // in: packets, split bytes, cursor offset in page 0
        u32 out_count, carry, out_remainder;
        u16 out_page;
        u32 out_offset;
        u8 fills;
    } cases[] = {
        {3, 0, 0, 3, 0, 0, 0, 0, 0},                       // fits
        {2, 0, cap0 - 1040, 2, 0, 0, 0, cap0 - 1040, 1},   // ends right at the page end
        {2, 0, cap0 - 1000, 2, 0, 40, 0, cap0 - 1000, 1},  // the second packet straddles
        {5, 0, cap0 - 1000, 2, 0, 40, 0, cap0 - 1000, 1},  // three more packets do not start here
        {3, 40, 0, 3, 480, 0, 1, 0, 0},                    // continues the split packet on page 1
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.count * 1000 + c.remainder);
        u32 count = c.count, carry = 77, rem = c.remainder;
        zmt_groom_cursor cur{5, 0, c.offset}, out{};
        u8 fills = 9;
        zmt_groom_fit_window(&log, &count, &carry, &rem, &out, &cur, &fills);
        EXPECT_EQ(c.out_count, count);
        EXPECT_EQ(c.carry, carry);
        EXPECT_EQ(c.out_remainder, rem);
        EXPECT_EQ(c.out_page, out.page);
        EXPECT_EQ(c.out_offset, out.offset);
        EXPECT_EQ(5u, out.leb);
        EXPECT_EQ(c.fills, fills);
        EXPECT_EQ(out.page, cur.page);
    }
    // A packet split at the end of the long page 0 continues on the short
    // page 1, whose capacity is the room of the continuation.
    u32 count = (cap1 + 480) / S + 2, carry = 0, rem = 40;
    zmt_groom_cursor cur{5, 0, cap0 - 480}, out{};
    u8 fills = 0;
    zmt_groom_fit_window(&log, &count, &carry, &rem, &out, &cur, &fills);
    u64 want = ((cap1 + 480) / S + 2) * (u64)S - 480;
    EXPECT_EQ(1u, fills);
    EXPECT_EQ((u32)((want - cap1) % S), rem);
    EXPECT_EQ((cap1 + 480) / S + 2 - (u32)((want - cap1) / S), count);
}

// The extent walks over a forward map of a memory log of 1000 packets per
// LEB whose used chain runs 3 -> 7 -> 2.
struct Extents : ::testing::Test {
    MemLog ml;
    std::vector<zmt_log_leb> lebs;
    zmt_mdtree *map = nullptr;
    struct Seen {
        zmt_leb_extent_ctx ext;  // first
        std::vector<std::pair<u64, u64>> ranges;  // lba, count
        static int on(u64 lba, u64 n, void *ctx, u64, lrbtree_run *) {
            static_cast<Seen *>(ctx)->ranges.push_back({lba, n});
            return 0;
        }
    };
    void SetUp() override {
        ASSERT_EQ(0, ml.init());
        ASSERT_EQ(0, ml.give_lebs(lebs, 16));
        for (auto &l : lebs)
            l.next = l.prev = 0xFFFF;
        lebs[3].next = 7;
        lebs[7].prev = 3;
        lebs[7].next = 2;
        lebs[2].prev = 7;
        ASSERT_EQ(0, zmt_mdtree_create(&map, &ml.log, 1u << 20, 1u << 20));
        ASSERT_EQ(0, zmt_mdtree_format(map));
        ml.log.mdtree = map;
        // LBA runs: 100+4 at LEB 7 packet 10; 200+2 at LEB 3 packet 998
        // (its last two); 300+1 at LEB 3 packet 997; 400+3 at LEB 2 packet 0;
        // 500+1 at LEB 7 packet 999.
        add(100, 4, 7, 10);
        add(200, 2, 3, 998);
        add(300, 1, 3, 997);
        add(400, 3, 2, 0);
        add(500, 1, 7, 999);
    }
    void TearDown() override {
        zmt_mdtree_destroy(map);
        ml.teardown();
    }
    void add(u64 lba, u64 n, u32 leb, u32 packet) {
        u64 net = 0;
        ASSERT_EQ(0, zmt_mdtree_add(map, lba, n, ml.addr(leb, packet), &net, nullptr));
    }
    std::vector<std::pair<u64, u64>> walk(u16 leb, u32 n) {
        Seen s{};
        s.ext.fn = Seen::on;
        EXPECT_EQ(0, zmt_leb_lba_extent(&ml.log, leb, 0, 1000, n, &s.ext));
        return s.ranges;
    }
};

using Ranges = std::vector<std::pair<u64, u64>>;

TEST_F(Extents, RangesAreFoundByTheLebOfTheirFirstPacket) {
    EXPECT_EQ((Ranges{{100, 4}, {500, 1}}), walk(7, 1));
    // n = 3: the last two packets of LEB 3 (the predecessor) count too, the
    // third-last does not.
    EXPECT_EQ((Ranges{{100, 4}, {200, 2}, {500, 1}}), walk(7, 3));
    EXPECT_EQ((Ranges{{400, 3}}), walk(2, 1));
    EXPECT_EQ((Ranges{{400, 3}, {500, 1}}), walk(2, 2));
    // LEB 3 has no predecessor: window 0 only, whatever n is.
    EXPECT_EQ((Ranges{{200, 2}, {300, 1}}), walk(3, 1));
    EXPECT_EQ((Ranges{{200, 2}, {300, 1}}), walk(3, 3));
    EXPECT_EQ(Ranges{}, walk(9, 3));
}

TEST_F(Extents, TheDumpPrintsTheRangesOfTheLeb) {
    vmk::log_clear();
    ASSERT_EQ(0, zmt_leb_lba_dump(&ml.log, 7));
    EXPECT_TRUE(vmk::log_contains("zmc7: LEB    7 contains data from LBA 100 through LBA 103 (device: zmc7)."));
    EXPECT_TRUE(vmk::log_contains("zmc7: LEB    7 contains data from LBA 500 (device: zmc7)."));
    EXPECT_FALSE(vmk::log_contains("LBA 200"));
}

TEST_F(Extents, ALebOutsideTheChannelOrNoMapIsRefused) {
    Seen s{};
    s.ext.fn = Seen::on;
    EXPECT_EQ(-EINVAL, zmt_leb_lba_extent(&ml.log, 16, 0, 1000, 1, &s.ext));
    ml.log.mdtree = nullptr;
    EXPECT_EQ(-EINVAL, zmt_leb_lba_extent(&ml.log, 7, 0, 1000, 1, &s.ext));
    ml.log.mdtree = map;
}

} // namespace
