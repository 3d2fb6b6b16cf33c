// The LEB map and its media event log on the card model: the card lives in a
// card directory, so unplugging it and opening the directory again is a
// power cycle; the channel comes up through the post-registration start,
// which loads the map.
#include <gtest/gtest.h>

#include "src/kernel/channel/card_session.h"

#include "kzmt_config.h"
#include "kzmt_mem.h"
#include "kzmt_pci.h"
#include "channel/lebmap/zmt_lebmap.h"
#include "channel/zmt_brevon_chan.h"
#include "channel/zmt_chan_fail.h"
#include "channel/zmt_channel.h"
#include "channel/zmt_geometry.h"
#include "channel/zmt_mac_header.h"
#include "channel/zmt_req_engine.h"
#include "channel/zmt_request.h"
#include "channel/zmt_whitening.h"

#include <card/card.h>
#include <card/faults.h>
#include <card/nand_parts.h>
#include <card/nand_store.h>
#include <card/pci_ids.h>
#include <vmk/log.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

u32 g_module_kind = 1;

using zmt_test::host_log;
using zmt_test::log_has;

class LebMapMedia : public ::testing::Test, protected zmt_test::card_session {
protected:
    void SetUp() override {
        configure = [](zamtrel_channel *c) { c->board.module_kind = g_module_kind; };
        open("zmt-lebmap");
    }
    void TearDown() override {
        close();
        g_module_kind = 1;
    }
    zamtrel_channel *power_cycle() {
        power_off();
        vmk::log_clear();
        return power_on();
    }
    zmt_leb_map *map() { return ch->lebmap; }
    bool not_on_media() { return ch->flags & ZMT_CHAN_MAP_NOT_ON_MEDIA; }

    // Runs op while a watcher does what the watchdog does to a channel whose
    // card went away (fails it at once, without waiting); op's result.
    template <class Op>
    int run_until_power_cut(Op op) {
        std::atomic<bool> done{false};
        zmt_test::probed_card *s = slot.get();
        zamtrel_channel *c = ch;
        std::thread watcher([&] {
            while (!done) {
                if (s->card->data_path().powered_off) {
                    brevon_fail_channel(c);
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        int rc = op();
        done = true;
        watcher.join();
        return rc;
    }

    // The QUERY_MEL reply as the management side gets it.
    std::vector<u8> query() {
        std::vector<u8> buf(1 << 20);
        u32 size = (u32)buf.size();
        std::memcpy(buf.data(), &size, 4);
        EXPECT_EQ(0, zmt_leb_map_query_mel(ch, buf.data()));
        u32 total;
        std::memcpy(&total, buf.data(), 4);
        buf.resize(total);
        return buf;
    }
    // Appends an entity kept as stored (the management side's own kind)
    // of `len` bytes whose body is a pattern.
    void append_injected(u16 len, u8 seed) {
        zamtrel_mutex_lock(&map()->mutex);
        u8 *e = zmt_mel_append(map(), ZMT_MEL_INFO_INJECTED, len, 0);
        ASSERT_NE(nullptr, e);
        for (u32 i = 4; i < len; i++)
            e[i] = (u8)(seed + i);
        zamtrel_mutex_unlock(&map()->mutex);
    }
    // Zeros part of one LEB page on every pad: what a damaged page reads as.
    void damage_page(u16 leb, u32 page, u32 offset, u32 len) {
        std::vector<u8> zeros(len, 0);
        for (u32 pad = 0; pad < ch->geom.total_pads; pad++)
            slot->card->nand().program(0, pad, ch->geom.block_range_base + leb, page, offset, zeros.data(), len);
    }
    zamtrel_ioctl_mel_event pad_retire(u16 leb, std::vector<u32> chips) {
        zamtrel_ioctl_mel_event ev;
        std::memset(&ev, 0, sizeof(ev));
        ev.leb = leb;
        ev.type = ZMT_MEL_EVENT_PAD_RETIRE;
        for (u16 &v : ev.u.pad_values)
            v = 0xFFFF;
        for (u32 c : chips)
            ev.u.pad_values[c] = 1;
        ev.info.erase_count = ~0ull;
        std::memcpy(ev.tool, "zmt-test", 8);
        std::memcpy(ev.reason, "retired", 7);
        return ev;
    }
    u32 usable(u16 leb, u32 bank = 0) { return map()->rec[leb].usable_mask[bank]; }
    u32 all_pads() { return (1u << ch->geom.total_pads) - 1; }
};

TEST_F(LebMapMedia, BlankCardThenFirstCommitThenPowerCycle) {
    ASSERT_NE(nullptr, power_on());
    // A blank card holds no map: the load fails, attach is disabled.
    EXPECT_EQ(-2, start_rc) << host_log();
    EXPECT_TRUE(not_on_media());
    EXPECT_EQ(1, ch->attach_disabled);
    EXPECT_TRUE(log_has("Unable to read LEB map.  Disabling attach."));
    EXPECT_EQ(ZMT_NO_LEB, map()->copy[0].leb);

    // The first commit writes the primary to LEB 0 and the shadow to LEB 1.
    ASSERT_EQ(0, zmt_leb_map_commit(ch, 0)) << host_log();
    EXPECT_FALSE(not_on_media());
    EXPECT_EQ(0u, map()->copy[0].leb);
    EXPECT_EQ(1u, map()->copy[1].leb);
    EXPECT_EQ(1u, map()->copy_valid[0]);
    EXPECT_EQ(1u, map()->copy_valid[1]);
    EXPECT_EQ((u32)ZMT_LEB_STATE_MAP_COPY, zmt_leb_map_get_state(ch, 0));
    EXPECT_EQ((u32)ZMT_LEB_STATE_MAP_COPY, zmt_leb_map_get_state(ch, 1));
    u8 user[ZMT_LEB_MAP_USER_BYTES];
    for (u32 i = 0; i < sizeof(user); i++)
        user[i] = (u8)(i * 31 + 7);
    ASSERT_EQ(0, zmt_leb_map_set_user_area(ch, user));
    zamtrel_ioctl_mel_event ev = pad_retire(5, {3});
    ASSERT_EQ(0, zmt_leb_map_ecc_event(ch, &ev)) << host_log();
    EXPECT_EQ(all_pads() & ~(1u << 3), usable(5));
    std::vector<u8> before = query();

    ASSERT_NE(nullptr, power_cycle());
    EXPECT_EQ(0, start_rc) << host_log();
    EXPECT_FALSE(not_on_media());
    EXPECT_EQ(0, ch->attach_disabled);
    EXPECT_EQ(0u, map()->copy[0].leb);
    EXPECT_EQ(1u, map()->copy[1].leb);
    EXPECT_EQ(all_pads() & ~(1u << 3), usable(5));
    EXPECT_EQ(all_pads(), usable(6));
    EXPECT_EQ((u32)ZMT_LEB_STATE_MAP_COPY, zmt_leb_map_get_state(ch, 0));
    EXPECT_EQ(0, std::memcmp(user, map()->images + 104, sizeof(user)));
    std::vector<u8> after = query();
    ASSERT_EQ(before.size(), after.size());
    // The day stamp may have moved; everything else is the same.
    EXPECT_EQ(0, std::memcmp(before.data() + 28, after.data() + 28, before.size() - 28));
    // A commit after the load appends only what is new.
    u16 pages = map()->copy[0].pages_written;
    ASSERT_EQ(0, zmt_mel_log_fpga_upset(ch, 1234, 1, 0, 0));
    EXPECT_EQ(pages + 1, map()->copy[0].pages_written);
}

// Every NAND part of the card model on the small card: the map's first
// commit, a user area, an event and a power cycle bring back the same map.
// The 4 KiB- and 2 KiB-page parts give page 0 less room than the LEB
// header and the copy need, so their copies run on into the next pages and
// the event log starts after them.
TEST_F(LebMapMedia, EveryNandPartCommitsAndLoadsTheMap) {
    u8 user[ZMT_LEB_MAP_USER_BYTES];
    for (u32 i = 0; i < sizeof(user); i++)
        user[i] = (u8)(i * 29 + 5);
    // Some parts' timing tables leave the NAND clock to the board.
    configure = [](zamtrel_channel *c) { c->board.clock_period_ps = 15000; };
    for (const card::NandPart &part : card::nand_parts()) {
        char what[32];
        std::snprintf(what, sizeof what, "%02x %02x %02x %02x %02x", part.id[0], part.id[1], part.id[2], part.id[3],
                      part.id[4]);
        SCOPED_TRACE(what);
        if (part.id[0] == 0x45 || part.id[0] == 0xad)
            continue;   // parts the driver's identification refuses: no channel comes up
        std::copy(part.id.begin(), part.id.end(), settings.nand_id.begin());
        fresh_card();
        ASSERT_NE(nullptr, power_on());
        ASSERT_EQ(0, zmt_leb_map_commit(ch, 0)) << host_log();
        ASSERT_EQ(0, zmt_leb_map_set_user_area(ch, user)) << host_log();
        zamtrel_ioctl_mel_event ev = pad_retire(5, {2});
        ASSERT_EQ(0, zmt_leb_map_ecc_event(ch, &ev)) << host_log();
        const u32 first_mel = zmt_leb_map_mel_first_page(ch, 0);
        ASSERT_LE(1u, first_mel);
        std::vector<u8> before = query();

        ASSERT_NE(nullptr, power_cycle());
        EXPECT_EQ(0, start_rc) << host_log();
        EXPECT_FALSE(not_on_media());
        EXPECT_EQ(0, std::memcmp(user, map()->images + 104, sizeof(user)));
        EXPECT_EQ(all_pads() & ~(1u << 2), usable(5));
        // Both copies end where the commits left them.
        for (u32 c = 0; c < 2; c++) {
            s32 count = -1;
            u32 next = 0;
            ASSERT_EQ(0, zmt_leb_map_find_copy_end(ch, map()->copy[c].leb, &count, &next)) << c;
            EXPECT_EQ(map()->copy[c].pages_written, next) << c;
            EXPECT_LT(first_mel, next) << c;
        }
        std::vector<u8> after = query();
        ASSERT_EQ(before.size(), after.size());
        EXPECT_EQ(0, std::memcmp(before.data() + 28, after.data() + 28, before.size() - 28));
        power_off();
    }
}

// A copy that runs over several pages, cut before its last page: the load
// takes the other copy, whose user area is whole, old or new, never the
// torn copy's new head over erased flash.
TEST_F(LebMapMedia, CopyCutBetweenItsPagesIsNotLoaded) {
    configure = [](zamtrel_channel *c) { c->board.clock_period_ps = 15000; };
    u8 old_user[ZMT_LEB_MAP_USER_BYTES], new_user[ZMT_LEB_MAP_USER_BYTES];
    for (u32 i = 0; i < sizeof(old_user); i++) {
        old_user[i] = (u8)(i * 29 + 5);
        new_user[i] = (u8)(i * 13 + 1);
    }
    bool found = false;
    for (const card::NandPart &part : card::nand_parts()) {
        if (part.id[0] == 0x45 || part.id[0] == 0xad)
            continue;   // refused by the driver's identification
        std::copy(part.id.begin(), part.id.end(), settings.nand_id.begin());
        fresh_card();
        ASSERT_NE(nullptr, power_on());
        const u32 copy_pages = zmt_leb_map_mel_first_page(ch, 0);
        if (copy_pages < 2) {
            power_off();
            continue;
        }
        found = true;
        // A forced commit of an empty event log: per copy its erase, then
        // its pages. Cuts in the first copy's pages after page 0.
        for (u32 cut = 2; cut <= copy_pages; cut++) {
            for (int tear = 0; tear < 2; tear++) {
                SCOPED_TRACE("cut at " + std::to_string(cut) + (tear ? " torn" : ""));
                ASSERT_NO_FATAL_FAILURE(fresh_card());
                ASSERT_NE(nullptr, power_on());
                ASSERT_EQ(0, zmt_leb_map_set_user_area(ch, old_user)) << host_log();
                ASSERT_EQ(0u, map()->mel_entities);
                slot->card->faults().power_cut_after(cut, tear != 0);
                int rc = run_until_power_cut([&] { return zmt_leb_map_set_user_area(ch, new_user); });
                EXPECT_NE(0, rc);
                ASSERT_NE(nullptr, power_cycle());
                EXPECT_EQ(0, start_rc) << host_log();
                const std::vector<u8> user(map()->images + 104, map()->images + 104 + sizeof(old_user));
                EXPECT_TRUE(std::memcmp(user.data(), old_user, sizeof(old_user)) == 0 ||
                            std::memcmp(user.data(), new_user, sizeof(new_user)) == 0)
                    << "user area mixed: byte 0 " << (int)user[0] << ", last byte " << (int)user.back();
                // Whatever copy was taken was rewritten from it: the next
                // load finds the same area.
                ASSERT_NE(nullptr, power_cycle());
                EXPECT_EQ(0, start_rc) << host_log();
                EXPECT_EQ(0, std::memcmp(user.data(), map()->images + 104, sizeof(old_user)));
                power_off();
            }
        }
        break;
    }
    EXPECT_TRUE(found) << "no part whose map copy spans pages";
}

// Damage to one copy: the other keeps the map and the damaged one is
// rewritten whole.
TEST_F(LebMapMedia, DamagedCopyFallsBackToTheOtherAndIsRewritten) {
    struct Case {
        const char *what;
        u16 leb;
        u32 page;
        const char *line;  // what the load says about it
    } cases[] = {
        {"primary header page", 0, 0, "is *not* primary, assuming primary @ 0 is corrupted"},
        {"primary event log page", 0, 1, "map sizes differ, selected 1"},
        {"shadow header page", 1, 0, "points to invalid shadow LEB @ 1"},
        {"shadow event log page", 1, 1, "map sizes differ, selected 0"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        ASSERT_NE(nullptr, power_on());
        ASSERT_EQ(0, zmt_leb_map_commit(ch, 1)) << host_log();
        zamtrel_ioctl_mel_event ev = pad_retire(7, {2, 4});
        ASSERT_EQ(0, zmt_leb_map_ecc_event(ch, &ev));
        damage_page(k.leb, k.page, 0, 4096);
        ASSERT_NE(nullptr, power_cycle());
        EXPECT_EQ(0, start_rc) << host_log();
        EXPECT_TRUE(log_has(k.line)) << host_log();
        EXPECT_EQ(all_pads() & ~0x14u, usable(7));
        EXPECT_EQ(1u, map()->copy_valid[0]);
        EXPECT_EQ(1u, map()->copy_valid[1]);
        // Rewritten: the next load finds two whole copies again.
        ASSERT_NE(nullptr, power_cycle());
        EXPECT_EQ(0, start_rc) << host_log();
        EXPECT_FALSE(log_has("map sizes differ")) << host_log();
        EXPECT_FALSE(log_has("not* primary")) << host_log();
        EXPECT_EQ(all_pads() & ~0x14u, usable(7));
        ASSERT_NO_FATAL_FAILURE(fresh_card());
    }
}

// Copies whose last page pads name different entity counts: the larger
// wins, whichever copy it is, and the other is rewritten.
TEST_F(LebMapMedia, LargerEntityCountWins) {
    for (u32 ahead = 0; ahead < 2; ahead++) {
        SCOPED_TRACE(ahead ? "shadow ahead" : "primary ahead");
        ASSERT_NE(nullptr, power_on());
        ASSERT_EQ(0, zmt_leb_map_commit(ch, 1));
        append_injected(40, 1);
        zamtrel_mutex_lock(&map()->mutex);
        ASSERT_EQ(0, zmt_mel_write(map(), ch, ahead, nullptr));
        zamtrel_mutex_unlock(&map()->mutex);
        u32 entities = map()->mel_entities;
        ASSERT_NE(nullptr, power_cycle());
        EXPECT_EQ(0, start_rc) << host_log();
        EXPECT_TRUE(log_has("map sizes differ, selected " + std::to_string(ahead))) << host_log();
        EXPECT_EQ(entities, map()->mel_entities);
        ASSERT_NE(nullptr, power_cycle());
        EXPECT_EQ(0, start_rc) << host_log();
        EXPECT_FALSE(log_has("map sizes differ")) << host_log();
        EXPECT_EQ(entities, map()->mel_entities);
        ASSERT_NO_FATAL_FAILURE(fresh_card());
    }
}

// A copy whose last written page does not end with a page pad is not used.
TEST_F(LebMapMedia, MissingPagePadMakesACopyUnreadable) {
    ASSERT_NE(nullptr, power_on());
    ASSERT_EQ(0, zmt_leb_map_commit(ch, 1));
    append_injected(100, 9);
    ASSERT_EQ(0, zmt_leb_map_commit(ch, 0));
    s32 count = -7;
    u32 next = 0;
    ASSERT_EQ(0, zmt_leb_map_find_copy_end(ch, 1, &count, &next));
    EXPECT_EQ((s32)map()->mel_entities, count);
    EXPECT_EQ(map()->copy[1].pages_written, next);
    // A page without a pad behind the shadow's last write.
    u32 cap = zmt_page_capacity(ch, 1, (u16)next);
    std::vector<u8> junk(cap, 0xFF);
    for (u32 i = 0; i < 64; i++)
        junk[i] = (u8)(i + 1);
    ASSERT_EQ(0, zmt_page_program_sync(ch, zmt_nv_pack(1, zmt_page_nv_offset(ch, 1, (u16)next), 0), junk.data(),
                                       cap, nullptr));
    EXPECT_EQ(-1, zmt_leb_map_find_copy_end(ch, 1, &count, &next));
    ASSERT_NE(nullptr, power_cycle());
    EXPECT_EQ(0, start_rc) << host_log();
    EXPECT_TRUE(log_has("map sizes differ, selected 0")) << host_log();
    EXPECT_EQ(0, zmt_leb_map_find_copy_end(ch, 1, &count, &next));
}

// Every commit takes at least one page of each copy; at the page limit the
// copy reports full and is rewritten from scratch, keeping every entity.
TEST_F(LebMapMedia, FullCopyIsRewrittenFromScratch) {
    ASSERT_NE(nullptr, power_on());
    ASSERT_EQ(0, zmt_leb_map_commit(ch, 1));
    u32 limit = zmt_leb_map_page_limit(ch, 0);
    ASSERT_GT(limit, 3u);
    u32 highest = 0;
    bool rewritten = false;
    for (u32 i = 0; i < limit + 2 && !rewritten; i++) {
        u16 before = map()->copy[0].pages_written;
        ASSERT_EQ(0, zmt_mel_log_fpga_upset(ch, 1000 + i, 1, 0, 0)) << host_log();
        highest = before > highest ? before : highest;
        rewritten = map()->copy[0].pages_written < before;
    }
    EXPECT_TRUE(rewritten);
    EXPECT_EQ(limit - 1, highest);
    EXPECT_LE(map()->copy[0].pages_written, 3u);
    u32 entities = map()->mel_entities;
    ASSERT_NE(nullptr, power_cycle());
    EXPECT_EQ(0, start_rc) << host_log();
    EXPECT_EQ(entities, map()->mel_entities);
}

// Playback records retire chips, or a whole LEB when its bank falls to the
// minimum pads, and the result survives a power cycle. Records that name
// chips or LEBs the channel does not have are refused whole.
TEST_F(LebMapMedia, PlaybackEventsRetireChipsAndLebsAcrossPowerCycles) {
    ASSERT_NE(nullptr, power_on());
    ASSERT_EQ(0, zmt_leb_map_commit(ch, 1));
    const u32 min = ch->geom.min_pads;
    const u32 total = ch->geom.total_pads;
    ASSERT_LT(min, total);
    // ECC counts on two chips of LEB 9.
    zamtrel_ioctl_mel_event ecc;
    std::memset(&ecc, 0, sizeof(ecc));
    ecc.leb = 9;
    ecc.type = ZMT_MEL_EVENT_ECC_COUNTS;
    ecc.u.ecc_counts[1] = 3;
    ecc.u.ecc_counts[6] = 9;
    ecc.info.erase_count = ~0ull;
    ASSERT_EQ(0, zmt_leb_map_ecc_event(ch, &ecc)) << host_log();
    EXPECT_EQ(all_pads() & ~0x42u, usable(9));
    EXPECT_EQ(all_pads() & ~0x42u, zmt_leb_map_bank_pad_mask(ch, 9, 0));
    // Pads of LEB 11 one by one: retire-chips actions down to the minimum,
    // then the LEB itself.
    u32 retired = 0;
    for (u32 pad = 0; pad < total; pad++) {
        zamtrel_ioctl_mel_event ev = pad_retire(11, {pad});
        ASSERT_EQ(0, zmt_leb_map_ecc_event(ch, &ev));
        retired++;
        if (zmt_leb_map_get_state(ch, 11) == ZMT_LEB_STATE_RETIRED)
            break;
    }
    EXPECT_EQ(total - min + 1, retired);
    EXPECT_EQ((u32)ZMT_LEB_STATE_RETIRED, zmt_leb_map_get_state(ch, 11));
    u32 lost11 = usable(11);
    EXPECT_EQ(min, (u32)__builtin_popcount(lost11));

    // Outside input: a chip past the channel's chips, an LEB past the map.
    std::vector<u8> before = query();
    zamtrel_ioctl_mel_event bad = pad_retire(12, {2, total * ch->geom.planes * ch->geom.banks});
    EXPECT_EQ(-22, zmt_leb_map_ecc_event(ch, &bad));
    zamtrel_ioctl_mel_event bad_ecc = ecc;
    bad_ecc.leb = 12;
    bad_ecc.u.ecc_counts[479] = 1;
    EXPECT_EQ(-22, zmt_leb_map_ecc_event(ch, &bad_ecc));
    zamtrel_ioctl_mel_event bad_leb = pad_retire((u16)ch->geom.num_erase_blocks, {2});
    EXPECT_EQ(-22, zmt_leb_map_ecc_event(ch, &bad_leb));
    EXPECT_EQ(all_pads(), usable(12));
    EXPECT_EQ(before, query());

    ASSERT_NE(nullptr, power_cycle());
    EXPECT_EQ(0, start_rc) << host_log();
    EXPECT_EQ(all_pads() & ~0x42u, usable(9));
    EXPECT_EQ(lost11, usable(11));
    EXPECT_EQ((u32)ZMT_LEB_STATE_RETIRED, zmt_leb_map_get_state(ch, 11));
    EXPECT_EQ((u32)ZMT_LEB_STATE_IN_SERVICE, zmt_leb_map_get_state(ch, 12));
    EXPECT_EQ(before, query());
}

// A pad whose erase failed still holds the LEB header it held, while the
// LEB's other pads read erased. The map retired the pad, but a power-on
// reads every LEB's header from all pads: that one copy must not give an
// erased LEB the seed and pads it had when it last held data, nor an LEB
// written again without the pad its old seed.
TEST_F(LebMapMedia, AnOldHeaderLeftOnAPadWhoseEraseFailedIsOutvoted) {
    const u16 leb = 6;
    struct Case {
        const char *what;
        u32 pad_rank;        // among the pads that are neither parity nor the highest
        bool written_again;  // a new header on the pads the map leaves
    } cases[] = {
        {"erased, the first pad kept the old header", 0, false},
        {"erased, a middle pad kept it", 3, false},
        {"written again, the first pad kept the old header", 0, true},
        {"written again, a middle pad kept it", 3, true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        ASSERT_NE(nullptr, power_on());
        ASSERT_EQ(0, zmt_leb_map_commit(ch, 1)) << host_log();
        auto write_header = [&] {
            std::vector<u8> page(zmt_page_capacity(ch, leb, 0), 0x5A);
            ASSERT_EQ(0, zmt_leb_map_build_leb_header(ch, page.data(), leb));
            ASSERT_EQ(0, zmt_page_program_sync(ch, zmt_nv_pack(leb, 0, 0), page.data(), (u32)page.size(), nullptr))
                << host_log();
        };
        ASSERT_EQ(0, zmt_erase_sync(ch, leb, nullptr, 0));
        ASSERT_NO_FATAL_FAILURE(write_header());
        const u16 old_seed = zmt_leb_whitening_seed(ch, leb);
        ASSERT_NE(0u, old_seed);
        const u32 parity = zmt_leb_map_parity_pad(ch, leb, 0);
        u32 pad = 0;
        for (u32 p = 0, rank = 0; p + 1 < ch->geom.total_pads; p++)
            if (p != parity && rank++ == k.pad_rank) {
                pad = p;
                break;
            }
        slot->card->faults().set_erase_fail(0, pad, true);
        (void)zmt_erase_sync(ch, leb, nullptr, 0);
        slot->card->faults().set_erase_fail(0, pad, false);
        std::vector<u32> chips;
        for (u32 pl = 0; pl < ch->geom.planes; pl++)
            chips.push_back(zmt_chip_index(0, pl, pad, ch->geom.planes, ch->geom.total_pads));
        zamtrel_ioctl_mel_event ev = pad_retire(leb, chips);
        ASSERT_EQ(0, zmt_leb_map_ecc_event(ch, &ev)) << host_log();
        ASSERT_EQ(all_pads() & ~(1u << pad), usable(leb));
        u16 seed = 0;
        if (k.written_again) {
            ASSERT_NO_FATAL_FAILURE(write_header());
            seed = zmt_leb_whitening_seed(ch, leb);
            ASSERT_NE(old_seed, seed);
        }

        ASSERT_NE(nullptr, power_cycle());
        EXPECT_EQ(0, start_rc) << host_log();
        EXPECT_EQ(seed, zmt_leb_whitening_seed(ch, leb)) << "old seed " << old_seed;
        for (u32 pl = 0; pl < ch->geom.planes; pl++)
            EXPECT_EQ(all_pads() & ~(1u << pad), map()->rec[leb].pad_mask[pl]) << "plane " << pl;
        EXPECT_EQ(0, map()->rec[leb].flags & ZMT_LEB_FLAG_HEADER_BAD);
        ASSERT_NO_FATAL_FAILURE(fresh_card());
    }
}

// The reply is the header and the entity stream in memory; it survives the
// media round trip even when an entity header lies across a page end. A
// buffer too small is told the size it needs.
TEST_F(LebMapMedia, QueryReplyMatchesTheEntityStream) {
    ASSERT_NE(nullptr, power_on());
    ASSERT_EQ(0, zmt_leb_map_commit(ch, 1));
    u32 cap = zmt_page_capacity(ch, 0, 1);
    // Entities up to two bytes before the end of page 1, then one more: its
    // header is split over pages 1 and 2.
    u32 left = cap - 2;
    u8 seed = 0;
    while (left) {
        u32 len = left > 3000 ? 2000 : left <= ZMT_MEL_ENTITY_MAX ? left : left / 2;
        append_injected((u16)len, seed++);
        left -= len;
    }
    append_injected(50, 0x77);
    ASSERT_EQ(0, zmt_leb_map_commit(ch, 0));
    std::vector<u8> reply = query();
    zmt_mel_header h;
    std::memcpy(&h, reply.data(), sizeof(h));
    EXPECT_EQ(3u, h.log_version);
    EXPECT_EQ(cap - 2 + 50 + 165, h.total_bytes);
    EXPECT_EQ(ch->geom.total_pads, h.pads);
    EXPECT_EQ(0u, h.primary_copy_eb);
    EXPECT_EQ(1u, h.shadow_copy_eb);
    // The stream holds the entities back to back, no page pads.
    u32 n = 0;
    for (u32 off = 165; off < reply.size(); n++) {
        u16 code, len;
        std::memcpy(&code, &reply[off], 2);
        std::memcpy(&len, &reply[off + 2], 2);
        EXPECT_EQ(ZMT_MEL_INFO_INJECTED, code);
        ASSERT_GE(len, 4u);
        off += len;
    }
    EXPECT_EQ(map()->mel_entities, n);

    u32 small[2] = {8, 0};
    EXPECT_EQ(-28, zmt_leb_map_query_mel(ch, small));
    EXPECT_EQ(h.total_bytes + 4096, small[0]);

    ASSERT_NE(nullptr, power_cycle());
    EXPECT_EQ(0, start_rc) << host_log();
    std::vector<u8> again = query();
    ASSERT_EQ(reply.size(), again.size());
    EXPECT_EQ(0, std::memcmp(reply.data() + 28, again.data() + 28, reply.size() - 28));
}

// A commit that cannot write a copy does not report success.
TEST_F(LebMapMedia, CommitThatCannotWriteACopyFails) {
    ASSERT_NE(nullptr, power_on());
    ASSERT_EQ(0, zmt_leb_map_commit(ch, 1));
    for (u32 pad = 0; pad < ch->geom.total_pads; pad++)
        slot->card->faults().set_program_fail(0, pad, true);
    append_injected(20, 3);
    EXPECT_LT(zmt_leb_map_commit(ch, 1), 0) << host_log();
    // The shadow, the only whole copy left, is not erased for a rewrite.
    EXPECT_EQ(0u, map()->copy_valid[0]);
    EXPECT_EQ(1u, map()->copy_valid[1]);
    EXPECT_TRUE(log_has("too few valid copies of EB map -- not erasing")) << host_log();
    for (u32 pad = 0; pad < ch->geom.total_pads; pad++)
        slot->card->faults().set_program_fail(0, pad, false);
    ASSERT_NE(nullptr, power_cycle());
    EXPECT_EQ(0, start_rc) << host_log();
    EXPECT_EQ(1u, map()->copy_valid[0]);
}

// Damaged streams on media are refused for that copy; the other copy keeps
// the map.
TEST_F(LebMapMedia, DamagedEntityStreamIsAnErrorForItsCopy) {
    ASSERT_NE(nullptr, power_on());
    ASSERT_EQ(0, zmt_leb_map_commit(ch, 1));
    zamtrel_ioctl_mel_event ev = pad_retire(4, {5});
    ASSERT_EQ(0, zmt_leb_map_ecc_event(ch, &ev));
    // The shadow's next page: an entity of an impossible length, ended
    // with a good page pad so that its copy is selected first.
    zmt_leb_map *m = map();
    u16 next = m->copy[1].pages_written;
    u32 cap = zmt_page_capacity(ch, 1, next);
    std::vector<u8> page(cap, 0xFF);
    u8 ent[] = {0x04, 0x02, 0x02, 0x00};   // length 2
    std::memcpy(page.data(), ent, 4);
    u32 bigger = m->mel_entities + 5;
    u8 pad[8] = {0x21, 0x03, 0x08, 0x00, (u8)bigger, (u8)(bigger >> 8), 0, 0};
    std::memcpy(page.data() + 4, pad, 8);
    ASSERT_EQ(0, zmt_page_program_sync(ch, zmt_nv_pack(1, zmt_page_nv_offset(ch, 1, next), 0), page.data(), cap,
                                       nullptr));
    ASSERT_NE(nullptr, power_cycle());
    EXPECT_EQ(0, start_rc) << host_log();
    EXPECT_TRUE(log_has("impossibly small entity")) << host_log();
    EXPECT_EQ(all_pads() & ~(1u << 5), usable(4));
}

// The shadow's next page ends inside an entity whose body happens to end
// like a page pad with a larger count, and the page after it is erased: a
// torn write. The shadow is refused and the primary keeps the map.
TEST_F(LebMapMedia, EntityCutByErasedFlashIsAnErrorForItsCopy) {
    ASSERT_NE(nullptr, power_on());
    ASSERT_EQ(0, zmt_leb_map_commit(ch, 1));
    zamtrel_ioctl_mel_event ev = pad_retire(4, {5});
    ASSERT_EQ(0, zmt_leb_map_ecc_event(ch, &ev));
    zmt_leb_map *m = map();
    const u32 entities = m->mel_entities;
    u16 next = m->copy[1].pages_written;
    u32 cap = zmt_page_capacity(ch, 1, next);
    std::vector<u8> page(cap, 0x5A);
    auto header = [&](u32 off, u32 len) {
        const u8 h[4] = {(u8)ZMT_MEL_INFO_INJECTED, (u8)(ZMT_MEL_INFO_INJECTED >> 8), (u8)len, (u8)(len >> 8)};
        std::memcpy(page.data() + off, h, 4);
    };
    u32 off = 0;
    for (; cap - off > 3000; off += 3000)
        header(off, 3000);
    ASSERT_GE(cap - off, 12u);
    header(off, cap - off + 50);   // runs 50 bytes into the next page
    u32 bigger = entities + 5;
    const u8 pad[8] = {0x21, 0x03, 0x08, 0x00, (u8)bigger, (u8)(bigger >> 8), 0, 0};
    std::memcpy(page.data() + cap - 8, pad, 8);
    ASSERT_EQ(0, zmt_page_program_sync(ch, zmt_nv_pack(1, zmt_page_nv_offset(ch, 1, next), 0), page.data(), cap,
                                       nullptr));
    ASSERT_NE(nullptr, power_cycle());
    EXPECT_EQ(0, start_rc) << host_log();
    EXPECT_TRUE(log_has("entity cut off at page")) << host_log();
    EXPECT_EQ(entities, map()->mel_entities);
    EXPECT_EQ(all_pads() & ~(1u << 5), usable(4));
}
}  // namespace
namespace {
// A power cut at every array operation of a commit (whole rewrite or
// append), with the operation skipped or torn: the next power-on loads a
// map that holds either the old or the new content.
TEST_F(LebMapMedia, PowerCutInsideACommitLeavesOldOrNewMap) {
    struct Case {
        int force;
        u32 ops;   // array operations of the commit: erase + pages per copy, or pages per copy
    } cases[] = {{1, 6}, {0, 2}};
    for (const Case &k : cases) {
        for (u32 cut = 0; cut < k.ops; cut++) {
            for (int tear = 0; tear < 2; tear++) {
                SCOPED_TRACE(std::string(k.force ? "rewrite" : "append") + " cut at " + std::to_string(cut) +
                             (tear ? " torn" : ""));
                ASSERT_NO_FATAL_FAILURE(fresh_card());
                ASSERT_NE(nullptr, power_on());
                ASSERT_EQ(0, zmt_leb_map_commit(ch, 1));
                zamtrel_ioctl_mel_event ev = pad_retire(6, {1});
                ASSERT_EQ(0, zmt_leb_map_ecc_event(ch, &ev));
                const u32 old_count = map()->mel_entities;
                const u32 old_mask = usable(6);
                zamtrel_mutex_lock(&map()->mutex);
                ASSERT_EQ(1, zmt_leb_map_retire_chip(ch, 6, 3));
                zamtrel_mutex_unlock(&map()->mutex);
                const u32 new_count = map()->mel_entities;
                const u32 new_mask = usable(6);
                slot->card->faults().power_cut_after(cut, tear != 0);
                int rc = run_until_power_cut([&] { return zmt_leb_map_commit(ch, k.force); });
                EXPECT_NE(0, rc);
                ASSERT_NE(nullptr, power_cycle());
                EXPECT_EQ(0, start_rc) << host_log();
                u32 count = map()->mel_entities;
                EXPECT_TRUE(count == old_count || count == new_count) << count;
                EXPECT_EQ(count == old_count ? old_mask : new_mask, usable(6));
                power_off();
            }
        }
    }
}
}  // namespace

namespace {
std::vector<std::pair<u16, u32>> g_applied;
int record_apply(zamtrel_channel *, u16 leb, u32 chip)
{
    g_applied.push_back({leb, chip});
    return 0;
}

// Chips and LEBs from old action records and replayed bitmaps index per-bank
// arrays: anything the channel does not have is refused before the first
// entry is applied.
TEST_F(LebMapMedia, OutsideChipsAndLebsAreRefusedWhole) {
    ASSERT_NE(nullptr, power_on());
    const u32 chips = ch->geom.banks * ch->geom.planes * ch->geom.total_pads;
    const u32 lebs = ch->geom.num_erase_blocks;
    auto type2 = [](std::vector<std::pair<u16, u16>> entries, u32 count) {
        std::vector<u8> r(14 + 4 * entries.size(), 0);
        u32 code = 1u << 24 | 2;
        std::memcpy(&r[0], &code, 4);
        u32 len = (u32)r.size();
        std::memcpy(&r[4], &len, 4);
        std::memcpy(&r[10], &count, 4);
        for (size_t i = 0; i < entries.size(); i++) {
            std::memcpy(&r[14 + 4 * i], &entries[i].first, 2);
            std::memcpy(&r[16 + 4 * i], &entries[i].second, 2);
        }
        return r;
    };
    struct Case {
        const char *what;
        std::vector<u8> rec;
        int rc;
        size_t applied;
    } cases[] = {
        {"good", type2({{1, 3}, {2, 4}}, 2), 0, 2},
        {"chip past the channel", type2({{1, 3}, {(u16)chips, 4}}, 2), -22, 0},
        {"chip 480", type2({{1, 3}, {480, 4}}, 2), -22, 0},
        {"LEB past the map", type2({{1, 3}, {2, (u16)(lebs * ch->geom.planes)}}, 2), -22, 0},
        {"count past the record", type2({{1, 3}}, 40), -22, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        g_applied.clear();
        EXPECT_EQ(k.rc, zmt_old_mel_replay_action(ch, k.rec.data(), (u32)k.rec.size(), record_apply));
        EXPECT_EQ(k.applied, g_applied.size());
    }
    // A type-3 record naming a bank the channel does not have.
    std::vector<u8> r3(18, 0);
    u32 code = 1u << 24 | 3, one = 1;
    std::memcpy(&r3[0], &code, 4);
    std::memcpy(&r3[8], &one, 4);
    u16 pad = 2, banks = (u16)(1u << ch->geom.banks);
    std::memcpy(&r3[12], &pad, 2);
    std::memcpy(&r3[14], &banks, 2);
    g_applied.clear();
    EXPECT_EQ(-22, zmt_old_mel_replay_action(ch, r3.data(), (u32)r3.size(), record_apply));
    EXPECT_TRUE(g_applied.empty());

    // A retire-chips action whose bitmap names a chip past the channel.
    zmt_mel_action_retire_chips act;
    std::memset(&act, 0, sizeof(act));
    act.hdr.code = ZMT_MEL_ACTION_RETIRE_CHIPS;
    act.hdr.length = sizeof(act);
    act.leb = 3;
    act.chips[0] = 1u << 2;
    act.chips[chips / 32] |= 1u << (chips % 32);
    EXPECT_EQ(-22, zmt_mel_apply_action(ch, reinterpret_cast<const u8 *>(&act)));
    EXPECT_EQ(all_pads(), usable(3));
    act.chips[chips / 32] &= ~(1u << (chips % 32));
    EXPECT_EQ(0, zmt_mel_apply_action(ch, reinterpret_cast<const u8 *>(&act)));
    EXPECT_EQ(all_pads() & ~4u, usable(3));
}
}  // namespace

namespace {
// Held commits keep appends in memory; the 1001st upset report still counts
// but keeps no entity; a release commits what was held, and the replay
// rebuilds the counts.
TEST_F(LebMapMedia, UpsetsHeldCommitsAndTheirLimit) {
    ASSERT_NE(nullptr, power_on());
    ASSERT_EQ(0, zmt_leb_map_commit(ch, 1));
    ASSERT_EQ(0, zmt_leb_map_hold_commits(ch, 1));
    u16 pages = map()->copy[0].pages_written;
    u32 single = ch->seu_single;
    for (u32 i = 0; i < ZMT_MEL_FPGA_UPSETS_MAX; i++)
        ASSERT_EQ(0, zmt_mel_log_fpga_upset(ch, 100 + i, 1, 0, 2));
    EXPECT_EQ(pages, map()->copy[0].pages_written);   // held: nothing written
    EXPECT_EQ(-7, zmt_mel_log_fpga_upset(ch, 5000, 1, 0, 0));
    EXPECT_EQ(single + ZMT_MEL_FPGA_UPSETS_MAX + 1, ch->seu_single);
    EXPECT_EQ(0, zmt_mel_log_fpga_upset(ch, 5000, 0, 0, 0));
    EXPECT_EQ((u32)ZMT_MEL_FPGA_UPSETS_MAX, map()->fpga_upsets);
    ASSERT_EQ(0, zmt_leb_map_hold_commits(ch, 0));
    EXPECT_LT(pages, map()->copy[0].pages_written);
    ASSERT_NE(nullptr, power_cycle());
    EXPECT_EQ(0, start_rc) << host_log();
    EXPECT_EQ((u32)ZMT_MEL_FPGA_UPSETS_MAX, map()->fpga_upsets);
    EXPECT_EQ((u32)ZMT_MEL_FPGA_UPSETS_MAX, ch->seu_single);
    EXPECT_EQ(2u * ZMT_MEL_FPGA_UPSETS_MAX, ch->seu_multi);
    EXPECT_EQ(-7, zmt_mel_log_fpga_upset(ch, 5000, 1, 0, 0));
}

// Stored info entities of another length replay as 12 bytes: cut, or
// extended with zeros; a commit with one copy invalid rewrites that copy
// and appends to the other.
TEST_F(LebMapMedia, ReplayNormalisesInfoLengthsAndCommitRewritesOnlyInvalidCopies) {
    ASSERT_NE(nullptr, power_on());
    ASSERT_EQ(0, zmt_leb_map_commit(ch, 1));
    zamtrel_mutex_lock(&map()->mutex);
    u8 *longer = zmt_mel_append(map(), ZMT_MEL_INFO_ERASE_COUNT, 20, 0);
    ASSERT_NE(nullptr, longer);
    for (u32 i = 4; i < 20; i++)
        longer[i] = (u8)i;
    u8 *shorter = zmt_mel_append(map(), ZMT_MEL_INFO_TIMESTAMP, 8, 0);
    ASSERT_NE(nullptr, shorter);
    for (u32 i = 4; i < 8; i++)
        shorter[i] = 0xAB;
    zamtrel_mutex_unlock(&map()->mutex);
    map()->copy_valid[1] = 0;
    u16 pages0 = map()->copy[0].pages_written;
    ASSERT_EQ(0, zmt_leb_map_commit(ch, 0));
    EXPECT_EQ(pages0 + 1, map()->copy[0].pages_written);   // appended
    EXPECT_EQ(2u, map()->copy[1].pages_written);            // header page and the whole log
    ASSERT_NE(nullptr, power_cycle());
    EXPECT_EQ(0, start_rc) << host_log();
    std::vector<u8> reply = query();
    ASSERT_EQ(165u + 24u, reply.size());
    const u8 *e = reply.data() + 165;
    EXPECT_EQ(ZMT_MEL_INFO_ERASE_COUNT, (u32)(e[0] | e[1] << 8));
    EXPECT_EQ(12u, (u32)(e[2] | e[3] << 8));
    for (u32 i = 4; i < 12; i++)
        EXPECT_EQ(i, e[i]);
    e += 12;
    EXPECT_EQ(ZMT_MEL_INFO_TIMESTAMP, (u32)(e[0] | e[1] << 8));
    EXPECT_EQ(12u, (u32)(e[2] | e[3] << 8));
    for (u32 i = 4; i < 12; i++)
        EXPECT_EQ(i < 8 ? 0xAB : 0, e[i]);
}
}  // namespace

namespace {
// An LEB header whose pad mask names pads the channel does not have is the
// mark of an interrupted virtual-controller split: the start refuses the
// map and disables attach; a merge is told by no pad in the upper half.
TEST_F(LebMapMedia, InterruptedSplitOrMergeDisablesAttach) {
    struct Case {
        const char *what;
        u32 kind;
        u32 mask;
        int rc;
    } cases[] = {
        {"split: pad past the channel", 2, 0x1FF, -1026},
        {"merge: no pad in the upper half", 1, 0x0F, -1026},
        {"whole mask", 2, 0xFF, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        ASSERT_NO_FATAL_FAILURE(fresh_card());
        ASSERT_NE(nullptr, power_on());
        ASSERT_EQ(0, zmt_leb_map_commit(ch, 1));
        // LEB 3 is the third LEB whose header decodes (after the two
        // copies); its header carries the case's mask.
        u32 cap = zmt_page_capacity(ch, 3, 0);
        std::vector<u8> page(cap, 0);
        zmt_mac_header h = {1234, 3, {(u8)k.mask, (u8)(k.mask >> 8), 0, 0}};
        zmt_mac_header_build(map()->mac_bch, &h, page.data(), ch->geom.data_pads, ch->geom.ecc_chunk_size,
                             ch->whiten_gen_state, 1);
        ASSERT_EQ(0, zmt_erase_sync(ch, 3, nullptr, 0));
        ASSERT_EQ(0, zmt_page_program_sync(ch, zmt_nv_pack(3, 0, 0), page.data(), cap, nullptr));
        g_module_kind = k.kind;
        ASSERT_NE(nullptr, power_cycle());
        EXPECT_EQ(k.rc, start_rc) << host_log();
        EXPECT_EQ(k.rc ? 1 : 0, ch->attach_disabled);
        EXPECT_EQ(k.rc ? 1 : 0, ch->vc_merge_split);
        g_module_kind = 1;
    }
}
}  // namespace

// The weekly refresh rewrites both copies once the primary's day stamp is a
// week old, and only then; the new stamp is what the next load finds.
TEST_F(LebMapMedia, WeeklyRefreshRewritesAWeekOldMap) {
    ASSERT_NE(nullptr, power_on());
    ASSERT_EQ(0, zmt_leb_map_commit(ch, 1)) << host_log();
    // Three event-log pages on each copy: a forced rewrite leaves fewer.
    for (u32 i = 0; i < 3; i++)
        ASSERT_EQ(0, zmt_mel_log_fpga_upset(ch, 100 + i, 1, 0, 0)) << host_log();
    u16 appended = map()->copy[0].pages_written;
    ASSERT_EQ(appended, map()->copy[1].pages_written);
    auto *img0 = reinterpret_cast<zmt_leb_map_copy *>(map()->images);
    const u32 today = img0->day_stamp;
    ASSERT_GT(today, 7u);

    img0->day_stamp = today - 6;
    EXPECT_EQ(0, zmt_leb_map_refresh_weekly(ch));
    EXPECT_EQ(today - 6, img0->day_stamp) << "six days old is not due";
    EXPECT_EQ(appended, map()->copy[0].pages_written);

    img0->day_stamp = today - 7;
    ch->upgrade_pending = 1;
    EXPECT_EQ(0, zmt_leb_map_refresh_weekly(ch));
    EXPECT_EQ(today - 7, img0->day_stamp) << "an older-format upgrade is pending: not now";
    EXPECT_EQ(appended, map()->copy[0].pages_written);
    ch->upgrade_pending = 0;
    EXPECT_EQ(0, zmt_leb_map_refresh_weekly(ch)) << host_log();
    EXPECT_EQ(today, img0->day_stamp);
    EXPECT_GT(appended, map()->copy[0].pages_written) << "both copies rewritten whole";
    EXPECT_GT(appended, map()->copy[1].pages_written);
    EXPECT_EQ(1u, map()->copy_valid[0]);
    EXPECT_EQ(1u, map()->copy_valid[1]);

    ASSERT_NE(nullptr, power_cycle());
    EXPECT_EQ(0, start_rc) << host_log();
    img0 = reinterpret_cast<zmt_leb_map_copy *>(map()->images);
    EXPECT_EQ(today, img0->day_stamp);
    auto *img1 = reinterpret_cast<zmt_leb_map_copy *>(map()->images + ZMT_LEB_MAP_COPY_BYTES);
    EXPECT_EQ(today, img1->day_stamp);
}

// Usable capacity in percent: retired LEBs and lost pads count against it,
// the reserve is taken off the whole, and the result never passes 100.
TEST_F(LebMapMedia, UsablePercentCountsPadsAndReserve) {
    ASSERT_NE(nullptr, power_on());
    ASSERT_EQ(1u, map()->banks);
    ASSERT_EQ(8u, map()->total_pads);
    ASSERT_EQ(32u, map()->leb_count);
    struct Case {
        const char *what;
        bool half_pads;     // every LEB keeps 4 of its 8 pads
        bool retire_one;    // one LEB of the 32 retired
        u32 reserve;        // hundredths of a percent
        int rc;
        u32 percent;
    } cases[] = {
        {"everything usable", false, false, 0, 0, 100},
        {"half the pads", true, false, 0, 0, 50},
        {"one LEB retired", false, true, 0, 0, 96},
        {"half the pads, 20% reserve", true, false, 2000, 0, 62},
        {"half the pads, reserve of exactly what is lost", true, false, 5000, 0, 100},
        {"half the pads, reserve past what is lost", true, false, 6000, 0, 100},
        {"a reserve of everything", false, false, 10000, -2, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        for (u32 leb = 0; leb < 32; leb++) {
            map()->rec[leb].usable_mask[0] = k.half_pads ? 0x0Fu : 0xFFu;
            map()->rec[leb].state = (k.retire_one && leb == 9) ? ZMT_LEB_STATE_RETIRED : ZMT_LEB_STATE_IN_SERVICE;
        }
        ch->reserve_hpcnt = k.reserve;
        u32 pct = 12345;
        EXPECT_EQ(k.rc, zmt_leb_map_usable_percent(ch, &pct));
        if (k.rc == 0) {
            EXPECT_EQ(k.percent, pct);
        }
    }
}

// Reads of a map copy LEB that need attention go to the map, which marks the
// copy for a rewrite, instead of to the groomer; without errors nothing
// happens to either.
TEST_F(LebMapMedia, CopyLebReadErrorsGoToTheMapNotTheGroomer) {
    struct Case {
        const char *what;
        u16 leb;
        bool attention;   // the LEB already needs attention
        bool copy_error;  // copy 0 marked for a rewrite
        bool groomed;
    } cases[] = {
        {"copy LEB without errors", 0, false, false, false},
        {"copy LEB that needs attention", 0, true, true, false},
        {"other LEB that needs attention", 5, true, false, true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        ASSERT_NE(nullptr, power_on());
        ASSERT_EQ(0, zmt_leb_map_commit(ch, 1)) << host_log();
        ASSERT_NE(nullptr, ch->leb_info);
        // A page of the LEB that the map leaves alone, written whole.
        const u32 cap = zmt_page_capacity(ch, k.leb, 2);
        const u64 at = ((u64)k.leb << 32) | (2 * cap);
        std::vector<u8> buf(cap, 0x3C);
        u32 rec[15];
        if (k.leb != 0) {
            ASSERT_EQ(0, zmt_erase_sync(ch, k.leb, rec, 0));
        }
        ASSERT_EQ(0, zmt_page_program_sync(ch, at, buf.data(), cap, rec)) << host_log();
        ASSERT_EQ(0u, map()->copy_error[0]);
        ch->leb_info[k.leb].flags = k.attention ? ZMT_LEB_INFO_NEEDS_ATTENTION : 0;
        // Corrected in software, above the expected bits: the LEB is noted.
        slot->card->faults().set_read_bit_errors(0, 2, 35);
        EXPECT_EQ(0, zmt_read_raw_sync(ch, at, buf.data(), cap, 0)) << host_log();
        slot->card->faults().clear();
        // The map applies a copy's read error later, under its mutex: the
        // channel's worker may have taken the note already and be applying
        // it, so the check waits for the mutex and applies what is left.
        zamtrel_mutex_lock(&map()->mutex);
        EXPECT_EQ(0, zmt_leb_map_apply_copy_read_errors_locked(ch));
        zamtrel_mutex_unlock(&map()->mutex);
        EXPECT_EQ(k.copy_error, map()->copy_error[0] != 0);
        EXPECT_EQ(k.groomed, (ch->leb_info[k.leb].flags & ZMT_LEB_INFO_DEFER_GROOM) != 0);
        ASSERT_NO_FATAL_FAILURE(fresh_card());
    }
}

// Copy read errors arrive from completions on any thread while another
// thread appends and commits under the map mutex: no entity is lost or torn,
// each applied error gives its ECC correction and retire-chips pair, and a
// power cycle replays exactly what the map held.
TEST_F(LebMapMedia, CopyReadErrorsRacingMutexHoldersKeepTheEventLog) {
    ASSERT_NE(nullptr, power_on());
    ASSERT_EQ(0, zmt_leb_map_commit(ch, 1)) << host_log();
    ASSERT_NE(nullptr, ch->leb_info);
    const u16 leb = map()->copy[0].leb;
    ch->leb_info[leb].marked_chips[0] = 1u << 1;
    ch->leb_info[leb].marks[1] = 0x85;
    const u32 before = map()->mel_entities;
    constexpr u32 appends = 10000, reads = 10000;
    std::atomic<bool> go{false};
    std::thread holder([&] {
        while (!go.load())
            std::this_thread::yield();
        for (u32 i = 0; i < appends; i++) {
            append_injected(12, (u8)i);
            if (i % 2500 == 2499) {
                zamtrel_mutex_lock(&map()->mutex);
                // Forced: the copies' writes complete through the worker
                // while this thread holds the mutex.
                EXPECT_EQ(0, zmt_leb_map_commit_locked(ch, 1)) << host_log();
                zamtrel_mutex_unlock(&map()->mutex);
            }
        }
    });
    go.store(true);
    for (u32 i = 0; i < reads; i++)
        EXPECT_EQ(0, zmt_leb_map_copy_read_error(ch, leb, 1));
    holder.join();
    EXPECT_EQ(0, zmt_leb_map_apply_copy_read_errors(ch, 1));
    // Walk the chunk list: every entity whole and counted.
    u32 walked = 0, injected = 0, corrections = 0, retires = 0;
    zamtrel_mutex_lock(&map()->mutex);
    for (const zmt_mel_chunk *c = &map()->mel; c; c = c->next) {
        ASSERT_LE(c->used, (u32)ZMT_MEL_CHUNK_BYTES);
        for (u32 off = 0; off < c->used;) {
            const u16 code = (u16)(c->data[off] | c->data[off + 1] << 8);
            const u16 len = (u16)(c->data[off + 2] | c->data[off + 3] << 8);
            ASSERT_GE(len, 4u) << "torn entity at " << off;
            ASSERT_LE(off + len, c->used);
            walked++;
            injected += code == ZMT_MEL_INFO_INJECTED;
            corrections += code == ZMT_MEL_ECC_CORRECTION;
            retires += code == ZMT_MEL_ACTION_RETIRE_CHIPS;
            off += len;
        }
    }
    const u32 entities = map()->mel_entities;
    zamtrel_mutex_unlock(&map()->mutex);
    EXPECT_EQ(entities, walked);
    EXPECT_EQ(appends, injected);
    EXPECT_GE(corrections, 1u);
    EXPECT_EQ(corrections, retires);
    EXPECT_EQ(before + appends + corrections + retires, entities);
    ASSERT_EQ(0, zmt_leb_map_commit(ch, 1)) << host_log();
    ASSERT_NE(nullptr, power_cycle());
    EXPECT_EQ(0, start_rc) << host_log();
    EXPECT_EQ(entities, map()->mel_entities);
}
