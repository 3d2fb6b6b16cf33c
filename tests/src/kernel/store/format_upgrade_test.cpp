// A format of a card that holds the older media format: the start writes the
// map with the older map's retirements, the format runs as a full scrub, and
// the retired pads stay retired across a power cycle.
#include <gtest/gtest.h>

#include "src/kernel/channel/card_session.h"
#include "src/kernel/store/old_media_fixture.h"

#include "kzmt_config.h"
#include "zmt_init.h"
#include "channel/lebmap/zmt_lebmap.h"
#include "channel/lebmap/zmt_upgrade.h"
#include "channel/zmt_channel.h"
#include "store/format/zmt_format.h"
#include "store/log/zmt_log_state.h"

#include <vmk/log.h>

namespace {

using zmt_test::host_log;

class FormatUpgrade : public ::testing::Test, protected zmt_test::card_session {
protected:
    bool bypass = false;

    void SetUp() override {
        configure = [this](zamtrel_channel *c) {
            c->params.bypass_ecc = bypass;
            c->board.old_format_check = 1;
            c->board.default_capacity_mb = 80000;
        };
        open("zmt-format-upgrade");
        ASSERT_EQ(0, init_zmt_obj());   // the format registry and the metadata block cache
    }
    void TearDown() override {
        if (ch)
            zmt_format_cancel_wait(ch);
        cleanup_zmt_obj();
        close();
        brevon_load_eb_map = 1;
    }
    u32 usable(u16 leb) { return ch->lebmap->rec[leb].usable_mask[0]; }
};

TEST_F(FormatUpgrade, OlderMediaFormatKeepsItsRetiredPads)
{
    // The older map on LEB 0 retires chip 2 of LEB 3 and chip 1 of LEB 9.
    bypass = true;
    ASSERT_NE(nullptr, power_on());
    const u32 pl = ch->geom.planes ? ch->geom.planes : 1;
    {
        zmt_test::old_map_spec spec;
        spec.leb = 0;
        spec.records.push_back(zmt_test::old_retire({{2, (u16)(3 * pl)}, {1, (u16)(9 * pl)}}));
        spec.records.push_back(zmt_test::old_end());
        zmt_test::old_media_writer w(ch);
        ASSERT_TRUE(w.ok());
        ASSERT_EQ(0, w.write(spec)) << host_log();
    }
    power_off();
    bypass = false;
    brevon_load_eb_map = 1;
    vmk::log_clear();
    ASSERT_NE(nullptr, power_on());
    ASSERT_EQ(1u, ch->upgrade_pending) << host_log();
    ASSERT_EQ(1, ch->attach_disabled);

    zamtrel_ioctl_format q = {};
    q.sector_count = 156250000;
    q.fast_rescan = 1;
    q.quick = 1;
    ASSERT_EQ(0, zmt_format_start(ch, &q)) << host_log();
    zmt_wait_on_states(&ch->client_state, 1, ZMT_CLIENT_DETACHED);
    zamtrel_spin_unlock_irqrestore(&ch->client_state.lock);
    ASSERT_EQ(0, ch->format_status_result) << host_log();
    const std::string p = std::string(zmt_chan_name(ch)) + ": ";
    EXPECT_TRUE(vmk::log_contains(p + "Upgrade: Wrote new LEB map, attach enabled")) << host_log();
    EXPECT_TRUE(vmk::log_contains(p + "WARNING: Upgrade is pending, disallowing quick format, forcing scrub mode."));
    EXPECT_TRUE(vmk::log_contains(p + "Upgrade: successfully completed.")) << host_log();
    EXPECT_EQ(0, ch->attach_disabled);
    EXPECT_EQ(0u, ch->upgrade_pending);

    const u32 all = (1u << ch->geom.total_pads) - 1;
    auto expect_retired = [&]() {
        EXPECT_EQ(all & ~(1u << 2), usable(3));
        EXPECT_EQ(all & ~(1u << 1), usable(9));
        EXPECT_EQ(all, usable(4));
    };
    expect_retired();
    power_off();
    vmk::log_clear();
    ASSERT_NE(nullptr, power_on());
    EXPECT_EQ(0, start_rc) << host_log();
    EXPECT_EQ(0u, ch->upgrade_pending);
    expect_retired();
}

}  // namespace
