// The format on the card model: the format thread turns a channel with old
// data into an empty log (headers, notes, stamp), refused requests leave the
// media and the channel as they were, and a cancelled format ends cleanly.
#include <gtest/gtest.h>

#include "src/kernel/channel/card_session.h"

#include "kzmt_mem.h"
#include "kzmt_pci.h"
#include "zmt_init.h"
#include "channel/lebmap/zmt_lebmap.h"
#include "channel/zmt_brevon_chan.h"
#include "channel/zmt_channel.h"
#include "channel/zmt_equalization.h"
#include "channel/zmt_geometry.h"
#include "channel/zmt_req_engine.h"
#include "channel/zmt_request.h"
#include "store/format/zmt_format.h"
#include "store/log/zmt_eb_header.h"
#include "store/log/zmt_eb_note.h"
#include "store/log/zmt_log_state.h"

#include <card/card.h>
#include <card/pci_ids.h>
#include <vmk/log.h>
#include <vmk/usercopy.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using zmt_test::host_log;

u64 pos(u16 leb, u32 offset) { return (u64)offset | ((u64)leb << 32); }

constexpr u64 kSectors = 156250000;   // 80,000,000,000 bytes of 512

class FormatCard : public ::testing::Test, protected zmt_test::card_session {
protected:
    void SetUp() override {
        // The model is far smaller than any entry of the capacity table.
        configure = [](zamtrel_channel *c) { c->board.default_capacity_mb = 80000; };
        open("zmt-format");
        ASSERT_EQ(0, init_zmt_obj());   // the format registry and the metadata block cache
        start();
    }
    void TearDown() override {
        if (ch)
            zmt_format_cancel_wait(ch);
        cleanup_zmt_obj();
        close();
    }
    // The post-registration start runs the worker; on a blank card the map
    // exists but is not yet on media.
    void start() {
        ASSERT_NE(nullptr, power_on());
        ASSERT_NE(nullptr, ch->lebmap);
    }
    void power_cycle() {
        zmt_format_cancel_wait(ch);
        power_off();
        start();
    }
    // A blank card of other settings in the same directory, started.
    void fresh_card_of(const card::Settings &st) {
        power_off();
        (void)std::system(("rm -rf '" + dir + "'").c_str());
        std::string err;
        ASSERT_EQ(0, card::create_card_dir(dir, st, &err)) << err;
        start();
    }

    zamtrel_ioctl_format request() {
        zamtrel_ioctl_format q = {};
        q.sector_size = 512;
        q.sector_count = kSectors;
        q.fast_rescan = 1;
        q.store_sectors = 0x5A5A0001;
        for (u32 i = 0; i < 16; i++)
            q.uuid[i] = (u8)(0xC0 + i);
        return q;
    }
    void wait_detached() {
        zmt_wait_on_states(&ch->client_state, 1, ZMT_CLIENT_DETACHED);
        zamtrel_spin_unlock_irqrestore(&ch->client_state.lock);
    }
    // A page of old data in an LEB, as a previous format would have left.
    std::vector<u8> write_old(u16 leb, u8 seed) {
        u32 cap = zmt_page_capacity(ch, leb, 0);
        std::vector<u8> data(cap);
        for (u32 i = 0; i < cap; i++)
            data[i] = (u8)(seed + i * 31);
        EXPECT_EQ(0, zmt_erase_sync(ch, leb, nullptr, 0));
        EXPECT_EQ(0, zmt_page_program_sync(ch, pos(leb, 0), data.data(), cap, nullptr));
        return data;
    }
    std::vector<u8> read_page(u16 leb) {
        std::vector<u8> back(zmt_page_capacity(ch, leb, 0));
        EXPECT_EQ(0, zmt_read_raw_sync(ch, pos(leb, 0), back.data(), (u32)back.size(), 0x40000));
        return back;
    }
    zmt_eb_header header_of(u16 leb) {
        std::vector<u8> area(zmt_format_header_bytes(ch));
        EXPECT_EQ(0, zmt_read_raw_sync(ch, pos(leb, 0), area.data(), (u32)area.size(), 0));
        zmt_eb_header h;
        std::memcpy(&h, area.data() + ch->geom.ecc_chunk_size, sizeof h);
        return h;
    }
    u16 first_in_service() {
        for (u32 l = 0; l < ch->geom.num_erase_blocks; l++)
            if (zmt_leb_map_is_in_service(ch, (u16)l))
                return (u16)l;
        return 0xFFFF;
    }
};

// The realistic geometry: 24 data pads, whose 289-bit MAC header code needs
// more bytes for its copies than the header's ECC chunk holds. The map the
// format writes is found again at the next start.
TEST_F(FormatCard, RealisticGeometryFindsItsLebMapAtTheNextStart)
{
    card::Settings st;
    st.leb_range_num = 24;
    fresh_card_of(st);
    ASSERT_EQ(24u, ch->geom.data_pads);
    zamtrel_ioctl_format q = request();
    q.sector_count = 1000000;
    ASSERT_EQ(0, zmt_format_start(ch, &q)) << host_log();
    wait_detached();
    ASSERT_EQ(0, ch->format_status_result) << host_log();
    vmk::log_clear();
    power_cycle();
    EXPECT_FALSE(zmt_test::log_has("no LEB map found")) << host_log();
    EXPECT_FALSE(zmt_test::log_has("Disabling attach")) << host_log();
    EXPECT_EQ(0u, ch->attach_disabled);
}

TEST_F(FormatCard, FormatsTheChannelIntoAnEmptyLog)
{
    const u16 old_leb = 9;
    write_old(old_leb, 3);
    zamtrel_ioctl_format q = request();
    ASSERT_EQ(0, zmt_format_start(ch, &q)) << host_log();
    EXPECT_EQ(101u, q.format_id);
    wait_detached();
    ASSERT_EQ(0, ch->format_status_result) << host_log();
    EXPECT_EQ(ZMT_FORMAT_STATUS_MAGIC, ch->format_status_magic);
    EXPECT_EQ(101u, ch->format_status_id);
    EXPECT_EQ(0u, ch->client_kind);
    EXPECT_EQ(0u, ch->busy_count);
    EXPECT_EQ(nullptr, ch->formatter);
    EXPECT_EQ(nullptr, ch->log_ops);
    const std::string p = std::string("<6>zmtinf ") + zmt_chan_name(ch) + ": ";
    long start = vmk::log_find(p + "Format thread starting");
    long done = vmk::log_find(p + "Vexmar format complete.");
    long cap = vmk::log_find(p + "  80000000000 bytes, 156250000 sectors, 512 bytes per sector");
    long exit = vmk::log_find(p + "Format thread exiting");
    ASSERT_GE(start, 0) << host_log();
    EXPECT_LT(start, done);
    EXPECT_EQ(done + 1, cap) << host_log();
    EXPECT_EQ(cap + 1, exit) << host_log();

    // The old data is gone.
    std::vector<u8> page = read_page(old_leb);
    EXPECT_TRUE(zmt_bytes_erased(page.data(), (u32)page.size()));

    // The first in-service LEB opens with the new format's header.
    const u16 first = first_in_service();
    const u32 hbytes = zmt_format_header_bytes(ch);
    EXPECT_EQ(hbytes, ch->eb_layout.leading_bytes);
    EXPECT_EQ(520u, ch->eb_layout.packet_stride);
    std::vector<u8> area(hbytes);
    ASSERT_EQ(0, zmt_read_raw_sync(ch, pos(first, 0), area.data(), hbytes, 0));
    zmt_eb_header h;
    std::memcpy(&h, area.data() + ch->geom.ecc_chunk_size, sizeof h);
    const char *why = nullptr;
    ASSERT_EQ(0, zmt_eb_header_check(&h, first, &why)) << why;
    zmt_log_info info;
    zmt_log_info_from_header(&info, &h);
    EXPECT_EQ(kSectors, info.capacity);
    EXPECT_EQ(512u, info.sector_size);
    EXPECT_EQ(0x5A5A0001u, info.format_word);
    EXPECT_EQ(1u, info.format_sequence);
    EXPECT_EQ(1u, info.fast_rescan);
    EXPECT_EQ(0, std::memcmp(info.volume_id, q.uuid, 16));

    // Behind the header: a note for every in-service LEB with its erase
    // count, then one for each LEB but the append LEB with the count it has
    // after the format's erase, then the stamp, each at a packet boundary. A
    // flush fills the rest of its page: fill packets lie between them.
    const u32 page_bytes = zmt_page_capacity(ch, first, 0);
    const u32 lebs = ch->geom.num_erase_blocks;
    std::vector<int> plain(lebs), erased(lebs);
    std::vector<u8> pkt(520);
    u32 at = hbytes, stamps = 0, pads = 0;
    bool in_fill = false;
    while (at + 520 <= 4 * page_bytes) {
        ASSERT_EQ(0, zmt_read_raw_sync(ch, pos(first, at), pkt.data(), 520, 0x40000)) << at;
        zmt_packet_header ph = zmt_packet_header_get(pkt.data());
        if (ph.opcode == ZMT_OP_ERASED)
            break;
        if (ph.opcode == ZMT_OP_FORMAT_NOTE) {
            EXPECT_EQ(0u, ph.lba);
            stamps++;
        } else if (ph.opcode == ZMT_OP_SYSTEM) {
            EXPECT_EQ(0u, stamps) << "a note after the stamp at " << at;
            u16 leb;
            ASSERT_EQ(0, zmt_eb_note_parse(pkt.data(), ZMT_NOTE_BYTES, lebs, &leb, &why)) << why;
            zmt_eb_note n;
            std::memcpy(&n, pkt.data(), sizeof n);
            // The append LEB and the prepared next LEB were erased before
            // the notes; every other one is erased once after them.
            bool early = leb == first || leb == first + 1;
            if (plain[leb] == 0) {
                plain[leb]++;
                EXPECT_EQ(early ? 1u : 0u, n.erase_count) << "first note of LEB " << leb;
            } else {
                erased[leb]++;
                EXPECT_EQ(1u, n.erase_count) << "erase note of LEB " << leb;
            }
        } else {
            pads += in_fill ? 0 : 1;
            in_fill = true;
            at += 520;
            continue;
        }
        in_fill = false;
        at += 520;
    }
    EXPECT_EQ(1u, stamps);
    EXPECT_LE(pads, 2u);
    for (u32 l = 0; l < lebs; l++) {
        bool s = zmt_leb_map_is_in_service(ch, (u16)l);
        EXPECT_EQ(s ? 1 : 0, plain[l]) << l;
        EXPECT_EQ(s && l != first ? 1 : 0, erased[l]) << l;
        if (s) {
            EXPECT_EQ(1u, ch->leb_info[l].erase_count) << l;
        }
    }
}

// Requests that would leave an unusable format are refused before anything
// changes: no formatter, no thread, the media and the channel as they were.
TEST_F(FormatCard, RefusedRequestsLeaveTheMediaAsTheyWere)
{
    std::vector<u8> old5 = write_old(5, 11), old6 = write_old(6, 17);
    struct Case {
        const char *what;
        void (*edit)(zamtrel_ioctl_format &);
        int rc;
    } cases[] = {
        {"sector size 516", [](zamtrel_ioctl_format &q) { q.sector_size = 516; }, -22},
        {"sector size 256", [](zamtrel_ioctl_format &q) { q.sector_size = 256; }, -22},
        {"sector size 16384 (more than one transfer can carry)", [](zamtrel_ioctl_format &q) { q.sector_size = 16384; },
         -22},
        {"sector size 2^16 (x 2^48 wraps)", [](zamtrel_ioctl_format &q) { q.sector_size = 0x10000; }, -22},
        {"sector size all ones", [](zamtrel_ioctl_format &q) { q.sector_size = 0xFFFFFFFFu; }, -22},
        {"no capacity", [](zamtrel_ioctl_format &q) { q.sector_count = 0; }, -22},
        {"capacity above the maximum", [](zamtrel_ioctl_format &q) { q.sector_count = ~0ull; }, -22},
        {"atomic writes at level 0",
         [](zamtrel_ioctl_format &q) {
             q.fast_rescan = 0;
             q.atomic_writes = 1;
         },
         -22},
        {"persistent trim at level 0",
         [](zamtrel_ioctl_format &q) {
             q.fast_rescan = 0;
             q.ptrim = 1;
         },
         -22},
    };
    u32 expected_id = 100;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        zamtrel_ioctl_format q = request();
        c.edit(q);
        EXPECT_EQ(c.rc, zmt_format_start(ch, &q));
        EXPECT_EQ(++expected_id, q.format_id);
        EXPECT_EQ(ZMT_CLIENT_DETACHED, ch->client_state.state);
        EXPECT_EQ(0u, ch->client_kind);
        EXPECT_EQ(0u, ch->busy_count);
        EXPECT_EQ(nullptr, ch->formatter);
        EXPECT_EQ(nullptr, ch->log_ops);
        EXPECT_EQ(0u, ch->format_status_magic);
        EXPECT_FALSE(vmk::log_contains("Format thread starting"));
    }
    // A device attached, and a channel without an LEB map.
    {
        zamtrel_ioctl_format q = request();
        ch->client = reinterpret_cast<zmt_device *>(ch);
        EXPECT_EQ(-16, zmt_format_start(ch, &q));
        ch->client = nullptr;
        zmt_leb_map *map = ch->lebmap;
        ch->lebmap = nullptr;
        EXPECT_EQ(-11, zmt_format_start(ch, &q));
        ch->lebmap = map;
        // More reserved footer pages than one request can fill.
        const u16 reserved = ch->geom.reserved_footer_pages;
        ch->geom.reserved_footer_pages = 124;
        EXPECT_EQ(-22, zmt_format_start(ch, &q));
        EXPECT_TRUE(vmk::log_contains("124 reserved footer pages do not fit the resources of an erase-block transition."));
        ch->geom.reserved_footer_pages = reserved;
        EXPECT_EQ(0u, ch->busy_count);
        EXPECT_EQ(ZMT_CLIENT_DETACHED, ch->client_state.state);
    }
    EXPECT_EQ(old5, read_page(5));
    EXPECT_EQ(old6, read_page(6));
}

// A format cancelled by a channel stop ends with -EINTR and the channel
// back without a client; a new format afterwards runs to its end.
TEST_F(FormatCard, CancelledFormatEndsWithInterruptedAndCanRunAgain)
{
    // Every request of the channel held: the thread waits at its first
    // erase, so the cancel is seen before the format can finish.
    std::vector<zamtrel_ioctx *> held;
    while (zamtrel_ioctx *c = brevon_request_get(ch, 0))
        held.push_back(c);
    ASSERT_FALSE(held.empty());
    zamtrel_ioctl_format q = request();
    ASSERT_EQ(0, zmt_format_start(ch, &q));
    EXPECT_EQ(2u, ch->client_kind);
    EXPECT_EQ(1u, ch->busy_count);
    zmt_format_cancel(ch);
    for (zamtrel_ioctx *c : held)
        brevon_request_put(c->request);
    ASSERT_EQ(0, zmt_format_cancel_wait(ch));
    EXPECT_EQ(ZMT_CLIENT_DETACHED, ch->client_state.state);
    EXPECT_EQ(-4, ch->format_status_result) << host_log();
    EXPECT_EQ(q.format_id, ch->format_status_id);
    EXPECT_EQ(0u, ch->busy_count);
    EXPECT_EQ(0u, ch->client_kind);
    EXPECT_FALSE(vmk::log_contains("Vexmar format complete."));

    zamtrel_ioctl_format again = request();
    ASSERT_EQ(0, zmt_format_start(ch, &again));
    EXPECT_EQ(q.format_id + 1, again.format_id);
    wait_detached();
    EXPECT_EQ(0, ch->format_status_result) << host_log();
    EXPECT_TRUE(vmk::log_contains("Vexmar format complete."));
}

// A chip whose erase fails: the format tests it, and the LEB map retires it
// where it does not read back erased (or, in a quick format, wherever its
// erase failed). The format still completes.
TEST_F(FormatCard, ChipsThatFailTheirEraseAreRetiredInTheLebMap)
{
    struct Case {
        const char *what;
        u8 quick;
        bool every_leb;   // the chip leaves every LEB, else only the one with old data
    } cases[] = {
        {"full format: only where old data stayed", 0, false},
        {"quick format: wherever the erase failed", 1, true},
    };
    const unsigned pad = 2;
    const u16 old_leb = 9;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        slot->card->faults().set_erase_fail(0, pad, false);
        ASSERT_EQ(0, zmt_leb_map_commit(ch, 1));   // the map's own LEBs are placed before the fault
        for (u32 l = 0; l < ch->geom.num_erase_blocks; l++)
            if (zmt_leb_map_is_in_service(ch, (u16)l))
                zmt_leb_map_restore_leb_pads(ch, (u16)l);
        write_old(old_leb, 5);
        slot->card->faults().set_erase_fail(0, pad, true);
        zamtrel_ioctl_format q = request();
        q.quick = c.quick;
        ASSERT_EQ(0, zmt_format_start(ch, &q));
        wait_detached();
        slot->card->faults().set_erase_fail(0, pad, false);
        ASSERT_EQ(0, ch->format_status_result) << host_log();
        for (u32 l = 0; l < ch->geom.num_erase_blocks; l++) {
            if (!zmt_leb_map_is_in_service(ch, (u16)l))
                continue;
            bool retired = c.every_leb || l == old_leb;
            u32 usable = ch->lebmap->rec[l].usable_mask[0];
            EXPECT_EQ(retired, !(usable >> pad & 1)) << "LEB " << l << " usable " << std::hex << usable;
        }
    }
}

// The figures of a format survive a power cycle in its EB headers: the
// first header lends its erase count to every LEB, and the next format
// counts its sequence on from the one found.
TEST_F(FormatCard, NextFormatCarriesTheFiguresOfTheHeadersOnMedia)
{
    card::Settings st = card::small_card_settings();
    st.dyn_eq = true;
    fresh_card_of(st);
    ASSERT_TRUE(zmt_equalization_on(ch));
    zamtrel_ioctl_format q = request();
    ASSERT_EQ(0, zmt_format_start(ch, &q));
    wait_detached();
    ASSERT_EQ(0, ch->format_status_result) << host_log();
    const u16 first = first_in_service();
    EXPECT_EQ(1u, header_of(first).format_sequence);
    EXPECT_EQ(1u, header_of(first).erase_count);

    // The start loads the figures with the LEB map; an LEB with a header
    // has its banks set up as the header says.
    power_cycle();
    EXPECT_EQ(0, start_rc) << host_log();
    EXPECT_FALSE(vmk::log_contains("Adaptive initialization problem."));
    for (u32 l = 0; l < ch->leb_info_count; l++)
        ASSERT_EQ(1u, ch->leb_info[l].erase_count) << "LEB " << l << " after the start";
    EXPECT_NE(0u, ch->leb_info[first].flags & ZMT_LEB_INFO_TRANSITIONED);

    // Loading again resets the equalization of every LEB, with a header or
    // not.
    for (u32 l = 0; l < ch->leb_info_count; l++) {
        ch->leb_info[l].erase_count = 0xFFFFFFFFu;
        zmt_equalization_preset_leb(ch, (u16)l);
    }
    ASSERT_NE(0, ch->eq.preset);
    u32 seq = 0;
    ASSERT_EQ(0, zmt_leb_info_from_headers(ch, 0, &seq));
    EXPECT_EQ(1u, seq);
    std::vector<u8> values((size_t)ch->eq.banks * ch->eq.row_bytes);
    for (u32 l = 0; l < ch->leb_info_count; l++) {
        EXPECT_EQ(1u, ch->leb_info[l].erase_count) << l;
        zmt_equalization_compute_leb(ch, (u16)l, values.data());
        EXPECT_EQ(std::vector<u8>(values.size(), 0), values) << "equalization of LEB " << l;
    }

    vmk::log_clear();
    zamtrel_ioctl_format again = request();
    ASSERT_EQ(0, zmt_format_start(ch, &again));
    wait_detached();
    ASSERT_EQ(0, ch->format_status_result) << host_log();
    zmt_eb_header h = header_of(first);
    EXPECT_EQ(2u, h.format_sequence);
    EXPECT_EQ(2u, h.erase_count);
    for (u32 l = 0; l < ch->leb_info_count; l++)
        if (zmt_leb_map_is_in_service(ch, (u16)l)) {
            EXPECT_EQ(2u, ch->leb_info[l].erase_count) << l;
        }
}

// A card whose notes do not fit in one LEB: the engine asks the format for
// its next append LEB, and the prepared LEB becomes it, opened with the next
// header of the format; the notes go on there and the stamp ends it.
TEST_F(FormatCard, NotesThatOutgrowAnLebGoOnInThePreparedNextLeb)
{
    card::Settings st = card::small_card_settings();
    st.leb_range_num = 160;
    fresh_card_of(st);
    ASSERT_EQ(0, zmt_leb_map_commit(ch, 1)) << host_log();   // the map's copies keep all their pads
    // LEBs of one data pad and the parity pad, and sectors as large as a
    // packet may be: some hundred notes fill an LEB.
    for (u32 l = 0; l < ch->geom.num_erase_blocks; l++)
        if (zmt_leb_map_is_in_service(ch, (u16)l)) {
            ch->lebmap->rec[l].usable_mask[0] = 0x81;
            zmt_leb_map_restore_leb_pads(ch, (u16)l);
        }
    zamtrel_ioctl_format q = request();
    q.sector_size = 8176;
    q.sector_count = 80000000000ull / 8176;
    q.quick = 1;
    ASSERT_EQ(0, zmt_format_start(ch, &q));
    wait_detached();
    ASSERT_EQ(0, ch->format_status_result) << host_log();

    const u16 first = first_in_service();
    const zmt_eb_header a = header_of(first);
    u16 second = 0xFFFF;
    for (u32 l = first + 1; l < ch->geom.num_erase_blocks && second == 0xFFFF; l++)
        if (zmt_leb_map_is_in_service(ch, (u16)l))
            second = (u16)l;
    ASSERT_NE(0xFFFF, second);
    const zmt_eb_header b = header_of(second);
    const char *why = nullptr;
    ASSERT_EQ(0, zmt_eb_header_check(&b, second, &why)) << why;
    EXPECT_EQ(a.sequence + 1, b.sequence);
    EXPECT_EQ(a.format_sequence, b.format_sequence);
    EXPECT_EQ(1u, b.erase_count);
    zmt_log_info ai, bi;
    zmt_log_info_from_header(&ai, &a);
    zmt_log_info_from_header(&bi, &b);
    EXPECT_EQ(ai.capacity, bi.capacity);
    EXPECT_EQ(0, std::memcmp(ai.volume_id, bi.volume_id, 16));

    // The second LEB holds notes and, last, the stamp.
    const u32 P = ch->eb_layout.packet_stride;
    const u32 hbytes = zmt_format_header_bytes(ch);
    std::vector<u8> pkt(P);
    u32 notes = 0, stamps = 0;
    for (u32 at = hbytes; at + P <= zmt_leb_packet_end(ch, second); at += P) {
        ASSERT_EQ(0, zmt_read_raw_sync(ch, pos(second, at), pkt.data(), P, 0x40000)) << at;
        zmt_packet_header ph = zmt_packet_header_get(pkt.data());
        if (ph.opcode == ZMT_OP_ERASED)
            break;
        notes += ph.opcode == ZMT_OP_SYSTEM && stamps == 0;
        stamps += ph.opcode == ZMT_OP_FORMAT_NOTE;
    }
    EXPECT_GT(notes, 0u);
    EXPECT_EQ(1u, stamps);
}

// LEBs without a header keep their own erase counts across formats: the
// next format walks the previous log and takes each erased LEB's count
// from its newest EB note, where the headers alone would give every such
// LEB the count of the first header.
TEST_F(FormatCard, NextFormatTakesTheCountsOfErasedLebsFromTheirNotes)
{
    for (u32 l = 0; l < ch->leb_info_count; l++)
        ch->leb_info[l].erase_count = 10 + l;
    zamtrel_ioctl_format q = request();
    ASSERT_EQ(0, zmt_format_start(ch, &q));
    wait_detached();
    ASSERT_EQ(0, ch->format_status_result) << host_log();

    power_cycle();
    const u16 first = first_in_service();
    for (u32 l = 0; l < ch->leb_info_count; l++)
        ASSERT_EQ(11u + first, ch->leb_info[l].erase_count) << "the start lends the first header's count to " << l;
    vmk::log_clear();
    zamtrel_ioctl_format again = request();
    ASSERT_EQ(0, zmt_format_start(ch, &again));
    wait_detached();
    ASSERT_EQ(0, ch->format_status_result) << host_log();
    EXPECT_EQ(2u, header_of(first).format_sequence);
    for (u32 l = 0; l < ch->leb_info_count; l++)
        if (zmt_leb_map_is_in_service(ch, (u16)l)) {
            EXPECT_EQ(12u + l, ch->leb_info[l].erase_count) << l;
        }
    EXPECT_FALSE(vmk::log_contains("cannot recover existing LEB records.")) << host_log();
}

// A channel stop while a format runs cancels the format and waits for its
// thread: nothing of the format outlives the channel, and the card comes
// back ready for the next format.
TEST_F(FormatCard, ChannelStopEndsARunningFormat)
{
    zamtrel_ioctl_format q = request();
    ASSERT_EQ(0, zmt_format_start(ch, &q));
    power_off();
    EXPECT_FALSE(vmk::log_contains("Vexmar format complete.")) << host_log();
    start();
    zamtrel_ioctl_format again = request();
    ASSERT_EQ(0, zmt_format_start(ch, &again));
    wait_detached();
    EXPECT_EQ(0, ch->format_status_result) << host_log();
}

// The two control commands copy the caller's record in and back; a refused
// command or a bad caller address leaves the caller's record as sent.
TEST_F(FormatCard, ControlCommandsRoundTripTheCallersRecord)
{
    struct Case {
        const char *what;
        bool format;                       // else the defaults question
        void (*edit)(zamtrel_ioctl_format &);
        vmk::copy_dir fault;               // from_user / to_user / both = none
        int rc;
    } cases[] = {
        {"defaults copied back", false, nullptr, vmk::copy_dir::both, 0},
        {"defaults: record unreadable", false, nullptr, vmk::copy_dir::from_user, -14},
        {"defaults: answer cannot be copied back", false, nullptr, vmk::copy_dir::to_user, -14},
        {"format: record unreadable", true, nullptr, vmk::copy_dir::from_user, -14},
        {"format: refused request", true, [](zamtrel_ioctl_format &q) { q.sector_count = 0; }, vmk::copy_dir::both,
         -22},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        vmk::log_clear();
        union {
            zamtrel_ioctl_format q;
            zamtrel_ioctl_format_defaults d;
        } rec;
        std::memset(&rec, 0, sizeof rec);
        if (c.format) {
            rec.q = request();
            if (c.edit)
                c.edit(rec.q);
        } else {
            rec.d.create_store = 1;
            rec.d.store_reserve = 4096;
        }
        const std::vector<u8> sent((u8 *)&rec, (u8 *)&rec + sizeof rec);
        if (c.fault != vmk::copy_dir::both)
            vmk::usercopy_fail_next(c.fault, 0, 1);
        int rc = c.format ? zmt_ctl_format(ch, &rec) : zmt_ctl_format_defaults(ch, &rec);
        vmk::usercopy_clear_faults();
        EXPECT_EQ(c.rc, rc);
        if (rc == 0) {
            EXPECT_EQ(512u, rec.d.sector_size);
            EXPECT_EQ(0x10000u, rec.d.store_reserve);
            EXPECT_EQ(80000000000ull, rec.d.factory_bytes);
            EXPECT_EQ(512ull << 48, rec.d.lba_space_bytes);
        } else {
            EXPECT_EQ(sent, std::vector<u8>((u8 *)&rec, (u8 *)&rec + sizeof rec));
        }
        EXPECT_FALSE(vmk::log_contains("Format thread starting"));
        EXPECT_EQ(ZMT_CLIENT_DETACHED, ch->client_state.state);
    }

    // A format through the command on a channel whose virtual-controller
    // conversion was interrupted: the id comes back, and the finished format
    // lets the channel attach again.
    ch->vc_merge_split = 1;
    ch->attach_disabled = 1;
    zamtrel_ioctl_format q = request();
    ASSERT_EQ(0, zmt_ctl_format(ch, &q)) << host_log();
    EXPECT_NE(0u, q.format_id);
    wait_detached();
    ASSERT_EQ(0, ch->format_status_result) << host_log();
    EXPECT_EQ(q.format_id, ch->format_status_id);
    const std::string p = std::string("<6>zmtinf ") + zmt_chan_name(ch) + ": ";
    long done = vmk::log_find(p + "Vexmar format complete.");
    long conv = vmk::log_find(p + "Virtual controller conversion successfully completed.  Attach enabled.");
    long exit = vmk::log_find(p + "Format thread exiting");
    EXPECT_LT(done, conv) << host_log();
    EXPECT_LT(conv, exit);
    EXPECT_EQ(0, ch->vc_merge_split);
    EXPECT_EQ(0, ch->attach_disabled);
}

}  // namespace
