// Dynamic equalization on a card whose part has it: the read-level retry
// walks the part's settings around the middle of its range, the setting
// that read is kept for the LEB and bank and sent with the next reads, and
// an erase presets the LEB again.
#include <gtest/gtest.h>

#include "src/kernel/channel/card_session.h"

#include "channel/zmt_equalization.h"
#include "channel/zmt_inspect.h"
#include "channel/zmt_req_engine.h"

#include <card/faults.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace {

using zmt_test::host_log;

class Equalization : public ::testing::Test, protected zmt_test::card_session {
protected:
    void SetUp() override { open("zmt-eq"); }
    void TearDown() override { close(); }
    // A blank small card, with or without the part's equalization, powered on.
    void plug(bool dyn_eq)
    {
        power_off();
        card::Settings st = card::small_card_settings();
        st.dyn_eq = dyn_eq;
        std::string err;
        (void)std::system(("rm -rf '" + dir + "'").c_str());
        ASSERT_EQ(0, card::create_card_dir(dir, st, &err)) << err;
        ASSERT_NE(nullptr, power_on());
    }
    card::Faults &faults() { return slot->card->faults(); }
    u32 row() const { return ch->eq.row_bytes; }
    // The LEB's values of bank 0, as the tables hold them.
    std::vector<s8> leb_values(u16 leb)
    {
        std::vector<u8> all((size_t)ch->eq.banks * row());
        zmt_equalization_compute_leb(ch, leb, all.data());
        return std::vector<s8>(all.begin(), all.begin() + row());
    }
    // Erases the LEB and writes its first page with a pattern.
    std::vector<u8> write_page(u16 leb)
    {
        u32 rec[15];
        EXPECT_EQ(0, zmt_erase_sync(ch, leb, rec, 0));
        std::vector<u8> page(zmt_page_capacity(ch, leb, 0));
        for (size_t i = 0; i < page.size(); i++)
            page[i] = (u8)(i * 7 + leb);
        EXPECT_EQ(0, zmt_page_program_sync(ch, (u64)leb << 32, page.data(), (u32)page.size(), rec)) << host_log();
        return page;
    }
};

// The part's settings give 19 read levels from -24 to 12 by 2: the retry
// first takes the LEB's own values, then the levels from the middle
// outwards, and after the last one the request carries no values.
TEST_F(Equalization, RetryWalksThePartsReadLevelsFromTheMiddle)
{
    plug(true);
    ASSERT_TRUE(zmt_equalization_on(ch));
    EXPECT_EQ(4u, ch->eq.values_per_pad);
    EXPECT_EQ(-8, ch->eq.preset);
    write_page(3);   // the erase presets the LEB
    brevon_request req{};
    req.channel = ch;
    auto st = std::make_unique<brevon_retry_state>();
    st->leb = 3;
    st->page = 0;
    ASSERT_TRUE(zmt_equalization_start_retry(ch, &req, st.get()));
    EXPECT_TRUE(req.flags & BREVON_RF_EQ_VALUES);
    EXPECT_EQ(1u, req.eq_banks);
    ASSERT_NE(nullptr, req.eq_values);
    for (u32 i = 0; i < row(); i++)
        ASSERT_EQ(-8, (s8)req.eq_values[i]) << "value " << i << ": the LEB's own first";
    const s8 levels[19] = {-6, -8, -4, -10, -2, -12, 0, -14, 2, -16, 4, -18, 6, -20, 8, -22, 10, -24, 12};
    for (s8 want : levels) {
        ASSERT_EQ(1u, zmt_equalization_next_retry(ch, &req, st.get()));
        for (u32 i = 0; i < row(); i++)
            ASSERT_EQ(want, (s8)req.eq_values[i]) << "level " << (int)want << " value " << i;
    }
    EXPECT_EQ(0u, zmt_equalization_next_retry(ch, &req, st.get()));
    EXPECT_FALSE(req.flags & BREVON_RF_EQ_VALUES);
    EXPECT_EQ(0u, req.eq_banks);
}

// A bank whose data reads only at a shifted read level: the retry finds the
// level, the read returns the data, the level is kept for that LEB (its next
// read needs no retry) while another LEB still starts from its own values;
// a level the part cannot reach leaves the read uncorrectable; an erase
// presets the LEB's values again.
TEST_F(Equalization, RetryRecoversAShiftedReadLevelAndTheLebKeepsIt)
{
    plug(true);
    const std::vector<u8> page3 = write_page(3), page4 = write_page(4);
    write_page(5);
    // One chunk per read: what the retry needs, and quick to decode.
    std::vector<u8> in(ch->geom.ecc_chunk_size);
    // Ten errors per chunk on every pad outside levels 1 .. 3: beyond the
    // code, and parity cannot rebuild more than one pad.
    faults().set_read_level_errors(0, 10, 1, 3);
    struct Read {
        const char *what;
        u16 leb;
        int rc;
        u64 retries;    // equalization retries started
        u64 attempts;   // read-level settings tried
        s8 kept;        // the LEB's values afterwards
    } reads[] = {
        {"first read: the own values, then -6 .. 2", 3, 0, 1, 10, 2},
        {"the same LEB again: sent the kept level", 3, 0, 0, 0, 2},
        {"another LEB starts from its own values", 4, 0, 1, 10, 2},
    };
    for (const Read &r : reads) {
        SCOPED_TRACE(r.what);
        const u64 started = ch->ecc_stats[2], tried = ch->ecc_stats[3];
        const std::vector<u8> &want = r.leb == 3 ? page3 : page4;
        ASSERT_EQ(r.rc, zmt_read_raw_sync(ch, (u64)r.leb << 32, in.data(), (u32)in.size(), 0)) << host_log();
        EXPECT_TRUE(std::equal(in.begin(), in.end(), want.begin()));
        EXPECT_EQ(r.retries, ch->ecc_stats[2] - started);
        EXPECT_EQ(r.attempts, ch->ecc_stats[3] - tried);
        for (s8 v : leb_values(r.leb))
            ASSERT_EQ(r.kept, v);
    }
    vmk::log_clear();
    faults().set_read_level_errors(0, 10, 40, 45);
    const u64 tried = ch->ecc_stats[3];
    EXPECT_EQ(-1024, zmt_read_raw_sync(ch, 5ull << 32, in.data(), (u32)in.size(), 0));
    EXPECT_EQ(20u, ch->ecc_stats[3] - tried) << "the own values and all 19 levels";
    EXPECT_TRUE(vmk::log_contains("read failed")) << host_log();
    for (s8 v : leb_values(5))
        ASSERT_EQ(-8, v) << "nothing that read is kept";
    faults().clear();
    zmt_leb_reset_inspection(ch, 4);
    for (s8 v : leb_values(4))
        ASSERT_EQ(-8, v) << "an inspection reset presets the LEB";
    write_page(3);
    for (s8 v : leb_values(3))
        ASSERT_EQ(-8, v) << "the erase presets the LEB again";
    ASSERT_EQ(0, zmt_read_raw_sync(ch, 3ull << 32, in.data(), (u32)in.size(), 0)) << host_log();
}

// Without the part's equalization no retry starts and nothing is kept.
TEST_F(Equalization, CardWithoutEqualizationStartsNoRetry)
{
    plug(false);
    EXPECT_FALSE(zmt_equalization_on(ch));
    brevon_request req{};
    req.channel = ch;
    auto st = std::make_unique<brevon_retry_state>();
    st->leb = 3;
    EXPECT_FALSE(zmt_equalization_start_retry(ch, &req, st.get()));
    EXPECT_FALSE(req.flags & BREVON_RF_EQ_VALUES);
}

}  // namespace
