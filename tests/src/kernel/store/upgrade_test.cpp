// Upgrade of older-format media on the card model: a card directory is
// written in the older layout by our own fixture tool with the channel in
// ECC bypass, then powered on as a current card that checks for the older
// format; the map load hands the older map to the upgrade.
#include <gtest/gtest.h>

#include "src/kernel/channel/card_session.h"
#include "src/kernel/store/old_media_fixture.h"

#include "kzmt_config.h"
#include "kzmt_mem.h"
#include "channel/lebmap/zmt_lebmap.h"
#include "channel/lebmap/zmt_upgrade.h"
#include "channel/zmt_channel.h"
#include "channel/zmt_equalization.h"
#include "store/format/zmt_format.h"
#include "store/log/zmt_log_state.h"

#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace {

using zmt_test::host_log;
using zmt_test::log_has;

class Upgrade : public ::testing::Test, protected zmt_test::card_session {
protected:
    bool bypass = false;
    bool old_check = true;

    void SetUp() override {
        configure = [this](zamtrel_channel *c) {
            c->params.bypass_ecc = bypass;
            c->board.old_format_check = old_check;
            c->board.default_capacity_mb = 80000;   // the model is far smaller than any capacity of the table
        };
        open("zmt-upgrade");
    }
    void TearDown() override {
        close();
        brevon_load_eb_map = 1;
    }
    zamtrel_channel *power_on() {
        vmk::log_clear();
        return card_session::power_on();
    }
    // Writes the older map with our own tool, on a channel in ECC bypass;
    // then powers the card on as a current card that checks for the older
    // format (the map load runs the upgrade's recovery).
    void write_old_media(const zmt_test::old_map_spec &spec) {
        power_off();
        bypass = true;
        ASSERT_NE(nullptr, power_on());
        {
            zmt_test::old_media_writer w(ch);
            ASSERT_TRUE(w.ok());
            ASSERT_EQ(0, w.write(spec)) << host_log();
        }
        power_off();
        bypass = false;
        brevon_load_eb_map = 1;   // ECC bypass switched map loading off
    }
    bool retired(u16 leb, u32 chip) {
        return ch->upgrade_retired &&
               (ch->upgrade_retired[leb * ZMT_OLD_RETIRED_WORDS + chip / 32] >> (chip % 32) & 1);
    }
    u32 retired_count() {
        u32 n = 0;
        for (u32 i = 0; ch->upgrade_retired && i < ch->upgrade_retired_lebs * ZMT_OLD_RETIRED_WORDS; i++)
            n += (u32)__builtin_popcount(ch->upgrade_retired[i]);
        return n;
    }
    u32 planes() { return ch->geom.planes ? ch->geom.planes : 1; }
    u32 chips() { return ch->geom.banks * planes() * ch->geom.total_pads; }
    u32 usable(u16 leb) { return ch->lebmap->rec[leb].usable_mask[0]; }
    // The channel is back in its current layout after the recovery.
    void expect_current_layout(u32 page_size) {
        EXPECT_EQ(0, ch->params.bypass_ecc);
        EXPECT_EQ(0, ch->params.raw_media);
        EXPECT_EQ(page_size, ch->geom.page_size);
        EXPECT_EQ(ZAMTREL_CHANNEL_RUNNING, (int)zmt_chan_state(ch));
    }
};

// An older map whose records run over several pages (a record split across
// a page boundary, a page-end tag, chunks with bit errors to correct) comes
// up as an upgrade: attach disabled, the retired pads recovered; the
// preserved map keeps them across a power cycle.
TEST_F(Upgrade, OlderMapUpgradesWithItsRetirementsPreserved) {
    // The current page size, from a plain start of the blank card.
    old_check = false;
    ASSERT_NE(nullptr, power_on());
    const u32 page_size = ch->geom.page_size;
    const u32 pl = planes(), pads = ch->geom.total_pads;
    power_off();
    old_check = true;

    zmt_test::old_map_spec spec;
    spec.leb = 0;
    u32 data;
    {
        bypass = true;
        ASSERT_NE(nullptr, power_on());
        data = zmt_test::old_media_writer(ch).data_bytes();
        power_off();
        bypass = false;
    }
    // chip 2 of LEB 3, pad 1 of LEB 5 (on plane 1 when there is one: the
    // block names the plane), and a record that straddles pages 1 and 2.
    const u16 chip5 = (u16)(pl > 1 ? pads + 1 : 1);
    spec.records.push_back(zmt_test::old_retire({{2, (u16)(3 * pl)}, {chip5, (u16)(5 * pl + pl - 1)}}));
    for (u32 fill = data - 22 - 18; fill;) {   // records of no action up to 18 bytes before the page end
        u32 n = fill > 2048 ? (fill - 2000 >= 8 ? 2000 : 1000) : fill;
        spec.records.push_back(zmt_test::old_filler(n));
        fill -= n;
    }
    spec.records.push_back(zmt_test::old_retire({{4, (u16)(7 * pl)}, {5, (u16)(7 * pl)}}));
    spec.records.push_back(zmt_test::old_page_end());
    spec.records.push_back(zmt_test::old_retire({{1, (u16)(9 * pl)}}));
    spec.records.push_back(zmt_test::old_end());
    // Bit errors the legacy code corrects: in the copy header's chunk and in
    // a record chunk.
    spec.flips = {{0, 70, 3}, {0, 300, 0}, {1, 5, 6}, {1, 239, 7}, {2, 100, 1}};
    write_old_media(spec);

    ASSERT_NE(nullptr, power_on());
    EXPECT_EQ(-22, start_rc) << host_log();
    EXPECT_TRUE(log_has("Upgrade: Detected 11bit ECC media via probe of EB 0.")) << host_log();
    EXPECT_TRUE(log_has("Upgrade: Found old LEB map revision 7 in EB 0.")) << host_log();
    EXPECT_TRUE(log_has("reading old LEB map page 1/")) << host_log();
    EXPECT_TRUE(log_has("old LEB map recovered successfully.")) << host_log();
    EXPECT_TRUE(log_has("Upgrade: attach disabled.")) << host_log();
    EXPECT_EQ(1u, ch->upgrade_pending);
    EXPECT_EQ(7u, ch->upgrade_old_revision);
    EXPECT_EQ(1, ch->attach_disabled);
    expect_current_layout(page_size);
    EXPECT_EQ(5u, retired_count());
    EXPECT_TRUE(retired(3, 2));
    EXPECT_TRUE(retired(5, chip5));
    EXPECT_TRUE(retired(7, 4));
    EXPECT_TRUE(retired(7, 5));
    EXPECT_TRUE(retired(9, 1));

    // The format start writes the preserved map.
    vmk::log_clear();
    ASSERT_EQ(0, zmt_upgrade_write_preserved_map(ch)) << host_log();
    EXPECT_TRUE(log_has("wrote preserved LEB map.")) << host_log();
    EXPECT_EQ(0u, ch->upgrade_pending);
    EXPECT_EQ(nullptr, ch->upgrade_retired);
    const u32 all = (1u << pads) - 1;
    auto expect_retirements = [&]() {
        EXPECT_EQ(all & ~(1u << 2), usable(3));
        EXPECT_EQ(all & ~(1u << 1), usable(5));
        EXPECT_EQ(all & ~(1u << 4 | 1u << 5), usable(7));
        EXPECT_EQ(all & ~(1u << 1), usable(9));
        EXPECT_EQ(all, usable(4));
    };
    expect_retirements();

    // Power cycle: the current map loads, the older check finds nothing.
    power_off();
    ASSERT_NE(nullptr, power_on());
    EXPECT_EQ(0, start_rc) << host_log();
    EXPECT_FALSE(log_has("Found old LEB map")) << host_log();
    EXPECT_EQ(0u, ch->upgrade_pending);
    expect_retirements();
}

// The format of a card awaiting its upgrade writes the preserved map first:
// attach is enabled again and the retirements outlive the format and a
// power cycle.
TEST_F(Upgrade, FormatWritesThePreservedMapFirst) {
    zmt_test::old_map_spec spec;
    const u32 pl = 1;
    spec.records = {zmt_test::old_retire({{3, (u16)(6 * pl)}, {5, (u16)(11 * pl)}}), zmt_test::old_end()};
    write_old_media(spec);
    ASSERT_NE(nullptr, power_on());
    ASSERT_EQ(1u, planes()) << "the small card has one plane";
    ASSERT_EQ(1u, ch->upgrade_pending) << host_log();
    ASSERT_EQ(1, ch->attach_disabled);
    ASSERT_EQ(0, zmt_format_registry_init());
    zamtrel_ioctl_format q = {};
    q.sector_size = 512;
    q.sector_count = 156250000;
    q.fast_rescan = 1;
    vmk::log_clear();
    ASSERT_EQ(0, zmt_format_start(ch, &q)) << host_log();
    zmt_wait_on_states(&ch->client_state, 1, ZMT_CLIENT_DETACHED);
    zamtrel_spin_unlock_irqrestore(&ch->client_state.lock);
    EXPECT_TRUE(log_has("Upgrade: Wrote new LEB map, attach enabled")) << host_log();
    EXPECT_TRUE(log_has("Vexmar format complete.")) << host_log();
    EXPECT_EQ(0, ch->attach_disabled);
    EXPECT_EQ(0u, ch->upgrade_pending);
    const u32 all = (1u << ch->geom.total_pads) - 1;
    EXPECT_EQ(all & ~(1u << 3), usable(6));
    EXPECT_EQ(all & ~(1u << 5), usable(11));
    zmt_format_registry_cleanup();

    power_off();
    ASSERT_NE(nullptr, power_on());
    EXPECT_EQ(0, start_rc) << host_log();
    EXPECT_EQ(0, ch->attach_disabled);
    EXPECT_EQ(all & ~(1u << 3), usable(6));
    EXPECT_EQ(all & ~(1u << 5), usable(11));
    EXPECT_EQ(all, usable(7));
}

// Damaged older records: a clear error, nothing recovered, and the channel
// back in its current layout.
TEST_F(Upgrade, DamagedOlderRecordsAreRefusedWhole) {
    old_check = false;
    ASSERT_NE(nullptr, power_on());
    const u32 page_size = ch->geom.page_size;
    const u32 chip_count = chips(), lebs = ch->geom.num_erase_blocks, pl = planes();
    power_off();
    old_check = true;

    using zmt_test::old_record;
    using zmt_test::old_retire;
    const old_record good = old_retire({{1, (u16)(2 * pl)}});
    old_record tiny{1u << 24 | 2, {}, 4};
    old_record huge{0x02000001u, std::vector<u8>(16, 0), 4000};
    struct Case {
        const char *what;
        std::vector<old_record> records;
        std::vector<std::array<u32, 3>> flips;
        const char *message;
    } cases[] = {
        {"first record of length 4", {tiny, good}, {}, "impossibly small entity"},
        {"record above 2048 bytes", {good, huge}, {}, "impossibly large entity"},
        {"chip at the channel's chip count", {good, old_retire({{1, 0}, {(u16)chip_count, 0}})}, {},
         "invalid chip"},
        {"chip 480", {old_retire({{480, 0}})}, {}, "invalid chip"},
        {"LEB at the LEB count", {good, old_retire({{1, (u16)(lebs * pl)}})}, {}, "invalid chip"},
        {"entry count past the record", {good, old_retire({{1, 0}}, 50)}, {}, "holds no 50 entries"},
        {"uncorrectable chunk", {good, zmt_test::old_end()},
         {{1, 0, 0}, {1, 1, 0}, {1, 2, 0}, {1, 3, 0}, {1, 4, 0}, {1, 5, 0}, {1, 6, 0}, {1, 7, 0}, {1, 8, 0},
          {1, 9, 0}, {1, 10, 0}, {1, 11, 0}, {1, 12, 0}, {1, 13, 0}},
         "old LEB map page 0:1 uncorrectable @ offset 0."},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        fresh_card();
        zmt_test::old_map_spec spec;
        spec.records = k.records;
        spec.flips = k.flips;
        write_old_media(spec);
        ASSERT_NE(nullptr, power_on());
        EXPECT_EQ(-22, start_rc);
        EXPECT_TRUE(log_has(k.message)) << host_log();
        EXPECT_TRUE(log_has("could not recover old LEB map. Formatting may result in unusable device."))
            << host_log();
        EXPECT_EQ(nullptr, ch->upgrade_retired);
        EXPECT_EQ(1u, ch->upgrade_pending);
        EXPECT_EQ(1, ch->attach_disabled);
        expect_current_layout(page_size);
        // The format can still run: the map written holds no retirement.
        EXPECT_EQ(0, zmt_upgrade_write_preserved_map(ch)) << host_log();
        for (u32 leb = 2; leb < lebs; leb++)
            ASSERT_EQ((1u << ch->geom.total_pads) - 1, usable((u16)leb)) << leb;
        power_off();
    }
}

// A blank card probes as current media; an older-looking first page that
// is not an older map copy is left to the normal load.
TEST_F(Upgrade, ProbeOfErasedOrForeignPagesFindsNoOlderMap) {
    ASSERT_NE(nullptr, power_on());
    EXPECT_EQ(-2, start_rc) << host_log();
    EXPECT_EQ((u32)ZMT_OLD_PROBE_CURRENT, ch->upgrade_probe_state);
    EXPECT_EQ(0u, ch->upgrade_pending);
    EXPECT_FALSE(log_has("Detected 11bit ECC media")) << host_log();
    power_off();

    // Older chunks in LEB 0, but their copy header names LEB 1.
    fresh_card();
    bypass = true;
    ASSERT_NE(nullptr, power_on());
    {
        zmt_test::old_media_writer w(ch);
        zmt_test::old_map_spec other;
        other.leb = 1;
        other.records = {zmt_test::old_end()};
        auto pages = w.image(other);
        std::vector<u8> buf(ch->geom.page_size, 0xFF);
        std::memcpy(buf.data(), pages[0].data(), pages[0].size());
        ASSERT_EQ(0, zmt_page_program_sync(ch, zmt_nv_pack(0, 0, 0), buf.data(), (u32)buf.size(), nullptr));
    }
    power_off();
    bypass = false;
    brevon_load_eb_map = 1;
    ASSERT_NE(nullptr, power_on());
    EXPECT_EQ((u32)ZMT_OLD_PROBE_OLD, ch->upgrade_probe_state) << host_log();
    EXPECT_EQ(0u, ch->upgrade_pending);
    EXPECT_FALSE(log_has("Found old LEB map")) << host_log();
    EXPECT_NE(0, start_rc);
}

// Erase counts and the newest NV data record come back from the older
// erase-block headers; headers of other LEBs, records with a sequence of all
// ones, impossible times or an unsupported magic are passed over.
TEST_F(Upgrade, NvDataAndEraseCountsComeBackFromOlderHeaders) {
    using H = zmt_test::old_eb_header;
    auto nv = [](u16 leb, u32 erases, u32 magic, u64 seq) {
        H h;
        h.leb = leb;
        h.erases = erases;
        h.nv_magic = magic;
        h.nv_seq = seq;
        for (u32 i = 0; i < 5; i++)
            h.words[i] = 10 * leb + i;
        h.extra0 = 1000 + leb;
        h.extra1 = 2000 + leb;
        h.extra2 = 3000 + leb;
        h.extra3 = 4000 + leb;
        return h;
    };
    std::vector<H> headers = {
        nv(0, 100, 0, 0),
        nv(7, 5000, 0xC0FFEE03, 90),            // LEB 1 holds the header of LEB 7
        nv(2, 200, 0xC0FFEE03, 5),              // the newest usable record
        nv(3, 300, 0xC0FFEE01, 4),
        nv(4, 400, 0xC0FFEE03, ~0ull),          // sequence all ones
        nv(5, 500, 0xC0FFEE03, 50),             // a time past 25,000 years
        nv(6, 600, 0xC0FFEE05, 60),             // magic 5 with a limit of 16
        nv(8, 800, 0xC0FFEE03, 70),             // header version 3
    };
    headers[4 + 1].words[3] = 0x0AF0F59F74EB0001ull;
    headers[6].limit = 16;
    headers[7].version = 3;
    // Reserved footer pages out: only a header of version 1024 on with the
    // flag, and only while the board has a wear threshold.
    headers[3].version = 1024;
    headers[3].flags = 4;
    headers[2].flags = 4;
    headers[6].version = 1024;
    bypass = true;
    ASSERT_NE(nullptr, power_on());
    {
        zmt_test::old_media_writer w(ch);
        const u16 at[] = {0, 1, 2, 3, 4, 5, 6, 8};
        for (size_t i = 0; i < headers.size(); i++)
            ASSERT_EQ(0, w.write_page(at[i], 0, w.first_page(0x1200 + at[i], headers[i].bytes())));
        ASSERT_EQ(0, w.write_page(9, 0, w.plain_first_page(nv(9, 900, 0, 0).bytes())));   // no MAC header
    }
    power_off();
    bypass = false;
    brevon_load_eb_map = 1;

    ASSERT_NE(nullptr, power_on());
    EXPECT_EQ((u32)ZMT_OLD_PROBE_OLD, ch->upgrade_probe_state) << host_log();
    vmk::log_clear();
    ch->erase_count_threshold = 1000;
    ch->geom.reserved_footer_pages = 4;  // a board that sets footer pages aside
    const u32 full = zmt_leb_capacity(ch, 3);
    zmt_upgrade_nv got;
    std::memset(&got, 0x5A, sizeof(got));
    ASSERT_EQ(0, zmt_upgrade_recover_nv_data(ch, &got)) << host_log();
    for (u16 leb : {0, 2, 3, 6})
        EXPECT_EQ(leb == 3, (ch->leb_info[leb].flags & ZMT_LEB_INFO_FOOTER_RESERVED) != 0) << leb;
    EXPECT_LT(zmt_leb_capacity(ch, 3), full) << "the cached capacity was forgotten";
    EXPECT_TRUE(log_has("Upgrade: Scanning for old NV data...")) << host_log();
    // 100 + 200 + ... + 600 + 800 + 900 over eight headers.
    EXPECT_TRUE(log_has("Upgrade: Average erase count is 475")) << host_log();
    EXPECT_TRUE(log_has("Upgrade: Retrieving old NV data from block 2")) << host_log();
    EXPECT_EQ(0xC0FFEE03u, got.magic);
    for (u32 i = 0; i < 5; i++)
        EXPECT_EQ(20u + i, got.words[i]);
    EXPECT_EQ(1002u, got.extra0);
    EXPECT_EQ(2002u, got.extra1);
    EXPECT_EQ(3002u, got.extra2);
    EXPECT_EQ(4002u, got.extra3);
    const u32 want[] = {100, 475, 200, 300, 400, 500, 600, 475, 800, 900, 475};
    for (u32 leb = 0; leb < 11; leb++)
        EXPECT_EQ(want[leb], ch->leb_info[leb].erase_count) << leb;

    // A blank card has no record.
    power_off();
    fresh_card();
    ASSERT_NE(nullptr, power_on());
    vmk::log_clear();
    EXPECT_EQ(-2, zmt_upgrade_recover_nv_data(ch, &got));
    EXPECT_TRUE(log_has("Upgrade: No old NV data available")) << host_log();
    EXPECT_EQ(0u, got.magic);
}

// On a part with dynamic equalization, every LEB whose erase count the
// recovery sets (from its older header or as the average) starts again from
// zero offsets; the last in-service LEB, which it does not read, keeps its.
TEST_F(Upgrade, RecoveredEraseCountsResetEqualization) {
    close();
    settings.dyn_eq = true;
    open("zmt-upgrade-eq");
    bypass = true;
    ASSERT_NE(nullptr, power_on());
    {
        zmt_test::old_media_writer w(ch);
        zmt_test::old_eb_header h;
        h.leb = 2;
        h.erases = 70;
        ASSERT_EQ(0, w.write_page(2, 0, w.first_page(0x1202, h.bytes())));
    }
    power_off();
    bypass = false;
    brevon_load_eb_map = 1;
    ASSERT_NE(nullptr, power_on());
    zmt_eq_state &q = ch->eq;
    ASSERT_TRUE(zmt_equalization_on(ch));
    ASSERT_NE(0, q.preset) << "offsets that a reset changes";
    u16 last = 0;
    for (u16 leb = 0; leb < ch->lebmap->leb_count; leb++)
        if (zmt_leb_map_is_in_service(ch, leb))
            last = leb;
    auto offsets = [&](u16 leb) {
        return std::vector<u8>(q.block + (size_t)leb * q.banks * q.row_bytes,
                               q.block + (size_t)(leb + 1) * q.banks * q.row_bytes);
    };
    for (u16 leb : {(u16)2, (u16)5, last})
        zmt_equalization_preset_leb(ch, leb);
    const std::vector<u8> preset = offsets(last), zero(preset.size(), 0);
    ASSERT_NE(zero, preset);
    zmt_upgrade_nv got;
    EXPECT_EQ(-2, zmt_upgrade_recover_nv_data(ch, &got)) << host_log();
    EXPECT_EQ(70u, ch->leb_info[2].erase_count);
    EXPECT_EQ(70u, ch->leb_info[5].erase_count) << "the average";
    EXPECT_EQ(zero, offsets(2));
    EXPECT_EQ(zero, offsets(5));
    EXPECT_EQ(preset, offsets(last));
}

// A recovered retirement that the map refuses is reported, not lost in a
// success; the others are still committed.
TEST_F(Upgrade, PreservedMapReportsARetirementItCannotApply) {
    ASSERT_NE(nullptr, power_on());
    const u32 lebs = ch->lebmap->leb_count;
    ch->upgrade_retired = (u32 *)kzmt_malloc((size_t)lebs * ZMT_OLD_RETIRED_WORDS * 4);
    ASSERT_NE(nullptr, ch->upgrade_retired);
    std::memset(ch->upgrade_retired, 0, (size_t)lebs * ZMT_OLD_RETIRED_WORDS * 4);
    ch->upgrade_retired_lebs = lebs;
    ch->upgrade_pending = 1;
    EXPECT_EQ(0, zmt_upgrade_mark_pad(ch, 4, 3));
    EXPECT_EQ(-22, zmt_upgrade_mark_pad(ch, 4, chips()));
    EXPECT_EQ(-22, zmt_upgrade_mark_pad(ch, (u16)lebs, 3));
    // A bit past the channel's chips, as a damaged bitmap would hold it.
    ch->upgrade_retired[6 * ZMT_OLD_RETIRED_WORDS + chips() / 32] |= 1u << (chips() % 32);
    vmk::log_clear();
    EXPECT_EQ(-22, zmt_upgrade_write_preserved_map(ch));
    EXPECT_TRUE(log_has("cannot write upgraded LEB map.")) << host_log();
    EXPECT_FALSE(log_has("wrote preserved LEB map.")) << host_log();
    EXPECT_EQ(((1u << ch->geom.total_pads) - 1) & ~(1u << 3), usable(4));
    EXPECT_EQ(nullptr, ch->upgrade_retired);
}

}  // namespace
