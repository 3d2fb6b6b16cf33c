// A log on the card model for reader and scan tests: one small card in a
// card directory (reopening it is a power cycle), its channel up with the
// LEB map committed, the log's EB layout on the channel, and a log whose
// used chain the test lays out. LEBs are written the way the log writes
// them: the MAC header chunk and the erase-block header, then entries at a
// cursor; pages are programmed in order, and a power cut is a page that is
// never programmed or one programmed torn.
#ifndef TESTS_SRC_KERNEL_STORE_CARD_LOG_H
#define TESTS_SRC_KERNEL_STORE_CARD_LOG_H

#include <gtest/gtest.h>

#include "src/kernel/channel/card_session.h"

#include "channel/lebmap/zmt_lebmap.h"
#include "channel/zmt_geometry.h"
#include "channel/zmt_req_engine.h"
#include "store/log/zmt_eb_header.h"
#include "store/log/zmt_log.h"
#include "store/log/zmt_log_leb.h"
#include "store/log/zmt_log_pool.h"

#include <cstring>
#include <vector>

namespace zmt_test {

// One LEB image being written: entries go at the cursor.
struct LebImage {
    u16 leb = 0;
    std::vector<u8> bytes;  // the LEB's data space, erased
    u32 cursor = 0;
    u8 last_op = 0;         // of the entry before the cursor
};

class CardLog : public ::testing::Test {
protected:
    static constexpr u32 kSector = 512;
    card_session cs;
    zamtrel_channel *ch = nullptr;
    zmt_log log{};
    u32 H = 0, T = 0, P = 0;  // header bytes, trailer bytes, packet media bytes

    void SetUp() override {
        cs.open("zmt-cardlog");
        if (HasFatalFailure())
            return;
        ch = cs.power_on();
        ASSERT_NE(nullptr, ch);
        set_layout();
        // A blank card holds no map: the first commit writes it to LEBs 0 and 1.
        ASSERT_EQ(0, zmt_leb_map_commit(ch, 0)) << host_log();
        log_init();
    }
    void TearDown() override {
        log_teardown();
        cs.close();
    }

    // The layout the log starts with: 512-byte sectors.
    void set_layout() {
        u32 chunk = ch->geom.ecc_chunk_size;
        u32 ovh = ch->geom.alignment ? ch->geom.alignment : 8;
        P = kSector + ovh;
        H = chunk + chunk * ((ZMT_EB_HEADER_BYTES + chunk - 1) / chunk);
        T = P * ((10016 + P - 1) / P);
        zmt_eb_layout l = {H, T, kSector, P};
        zmt_set_eb_layout(ch, &l);
    }

    void log_init() {
        log.dev_name = "zmc3";
        log.channel = ch;
        ASSERT_EQ(0, zmt_log_lebs_create(&log, ch->geom.num_erase_blocks));
        zamtrel_init_spin(&log.pool_lock, "zmt_leb");
        log.oldest_leb = log.append_leb = ZMT_NO_LEB;
        log.first_leb = 2;
        log.leb_count = (u16)(ch->geom.num_erase_blocks - 2);
        log.addr_stride = packets_per_leb(2) + 1;
        log.sector_size = kSector;
    }
    void log_teardown() {
        if (!log.lebs)
            return;
        zamtrel_destroy_spin(&log.pool_lock);
        zmt_log_lebs_destroy(&log);
    }

    // The used chain in log order, oldest first.
    void chain(const std::vector<u16> &lebs) {
        u16 prev = ZMT_NO_LEB;
        u64 seq = 64;
        for (u16 l : lebs) {
            log.lebs[l].prev = prev;
            log.lebs[l].next = ZMT_NO_LEB;
            log.lebs[l].sequence = seq;
            seq += 64;
            log.lebs[l].functional_state.state = ZMT_LEB_FUNC_CLOSED;
            if (prev != ZMT_NO_LEB)
                log.lebs[prev].next = l;
            prev = l;
        }
        log.oldest_leb = lebs.empty() ? (u16)ZMT_NO_LEB : lebs.front();
        log.append_leb = lebs.empty() ? (u16)ZMT_NO_LEB : lebs.back();
        log.used_count = (u32)lebs.size();
    }

    u32 leb_bytes(u16 leb) { return zmt_leb_capacity(ch, leb); }
    u32 packet_end(u16 leb) { return zmt_leb_packet_end(ch, leb); }
    u32 packets_per_leb(u16 leb) { return (packet_end(leb) - H) / P; }
    u32 page_bytes(u16 leb, u32 page) { return zmt_page_capacity(ch, leb, (u16)page); }
    u32 page_start(u16 leb, u32 page) { return zmt_page_nv_offset(ch, leb, (u16)page); }
    u32 page_of(u16 leb, u32 pos) {
        zmt_paddr_rec r;
        zmt_nv_addr_to_paddr(ch, zmt_nv_pack(leb, pos, 0), &r);
        return r.page;
    }

    // A fresh image of an LEB: the erase-block header area and nothing else.
    LebImage open_leb(u16 leb, u64 sequence = 0) {
        LebImage im;
        im.leb = leb;
        im.bytes.assign(leb_bytes(leb), 0xFF);
        zmt_eb_header_fields f{};
        f.leb = leb;
        f.header_bytes = H;
        f.header_tag = ZMT_EB_HEADER_NO_TAG;
        f.sequence = sequence ? sequence : log.lebs[leb].sequence;
        f.trailer_bytes = T;
        EXPECT_EQ(0, zmt_build_eb_header(im.bytes.data(), H, ch->geom.ecc_chunk_size, &f));
        im.cursor = H;
        return im;
    }
    // Raw bytes at the cursor.
    void put_bytes(LebImage &im, const void *p, u32 n) {
        ASSERT_LE(im.cursor + n, im.bytes.size()) << "LEB " << im.leb << " entry of " << n;
        std::memcpy(im.bytes.data() + im.cursor, p, n);
        im.cursor += n;
    }
    // A packet: header and one sector whose bytes follow from the LBA.
    void put_packet(LebImage &im, u8 op, u64 lba) {
        std::vector<u8> p(P);
        zmt_packet_header_put(p.data(), op, lba);
        for (u32 i = 8; i < P; i++)
            p[i] = (u8)(lba * 7 + i);
        put_bytes(im, p.data(), P);
        im.last_op = op;
    }
    // An entry of n bytes that opens with the opcode (a note).
    void put_entry(LebImage &im, u8 op, u32 n, u8 fill = 0x11) {
        std::vector<u8> e(n, fill);
        e[0] = op;
        put_bytes(im, e.data(), n);
        im.last_op = op;
    }

    // Erases the LEB and programs its pages up to the one that holds the
    // cursor (`pages` limits the count: the pages after it never made it),
    // the rest of that page filled as a flush fills it (but after the
    // power-cut fill, which ends what a card's power-cut flush programs).
    // A torn page is programmed with only its first half: the rest stays
    // erased.
    void program(const LebImage &im, u32 pages = ~0u, u32 torn_page = ~0u) {
        u16 leb = im.leb;
        ASSERT_EQ(0, zmt_erase_sync(ch, leb, nullptr, 0)) << host_log();
        u8 mac[65536];
        ASSERT_LE(ch->geom.ecc_chunk_size, sizeof(mac));
        ASSERT_EQ(0, zmt_leb_map_build_leb_header(ch, mac, leb));
        std::vector<u8> img = im.bytes;
        std::memcpy(img.data(), mac, ch->geom.ecc_chunk_size);
        u32 last = im.cursor ? page_of(leb, im.cursor - 1) : 0;
        for (u32 pg = 0; pg <= last && pg < pages; pg++) {
            u32 at = page_start(leb, pg), n = page_bytes(leb, pg);
            std::vector<u8> page(img.begin() + at, img.begin() + at + n);
            if (pg == last && im.cursor > at && im.cursor < at + n && im.last_op != 0xF3)
                std::memset(page.data() + (im.cursor - at), 0xF7, at + n - im.cursor);
            if (pg == torn_page)
                std::memset(page.data() + (n / 2 & ~7u), 0xFF, n - (n / 2 & ~7u));
            ASSERT_EQ(0, zmt_page_program_sync(ch, zmt_nv_pack(leb, at, 0), page.data(), n, nullptr))
                << host_log();
        }
    }
};

}  // namespace zmt_test

#endif
