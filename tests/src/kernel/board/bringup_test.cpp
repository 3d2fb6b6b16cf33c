// Card bring-up through the driver's PCI probe on the in-process host: one
// and two cards, the firmware gate and the other minimal-mode reasons, the
// card reset's waits, and failures of every bring-up step with the host,
// the other card and the memory accounting left as they were.
#include "bringup_fixture.h"

#include <card/regs.h>
#include <zamtrel/zmt_ioctl.h>

#include "channel/zmt_req_engine.h"
#include "kzmt_config.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

namespace zmt_test {
namespace {

class CardBringup : public bringup_fixture {};

constexpr u32 fw(u32 ma, u32 mi, u32 mu) { return (ma << 20) | (mi << 10) | mu; }

TEST_F(CardBringup, OneCardComesUpRunningAndGoesAway)
{
    slot &c = plug(small());
    ASSERT_TRUE(load({"brevon_load_midprom=0"}));
    zamtrel_nand_device *d = dev_of(c);
    ASSERT_NE(d, nullptr) << host_log();
    EXPECT_EQ(d->flags, 0u) << host_log();
    EXPECT_EQ(d->minimal, 0u);
    EXPECT_STREQ(d->name, "zmc0");
    EXPECT_STREQ(d->channel.name, "zmc0:0");
    EXPECT_EQ(zmt_chan_state(&d->channel), (u32)ZAMTREL_CHANNEL_RUNNING);
    EXPECT_EQ(zmt_card_list_count(), 1u);
    EXPECT_EQ(zmt_started_device_list, d);
    EXPECT_TRUE(d->fw_archive.valid);
    EXPECT_EQ(d->fw_archive.version[0], 7u);
    EXPECT_EQ(d->fw_archive.version[3], small().fw_build);
    EXPECT_TRUE(worker_alive()) << host_log();
    EXPECT_TRUE(logged("Brevon " + std::string(pci_name(c.pdev)) + ": probed zmc0")) << host_log();
    // The automatic attach runs and finds a card that was never formatted.
    zmt_auto_attach_wait();
    EXPECT_TRUE(logged("auto attach failed with error EINVAL")) << host_log();
    EXPECT_EQ(c.card->reg_image(card::win::kPadGroup), 0xFFFFFFFFu) << "the flush pass unmasks the pads";

    vmk::unload_report rep = unload();
    EXPECT_EQ(rep.leaked_allocations, 0u);
    EXPECT_EQ(vmk::kthread_count(), 0u);
    EXPECT_EQ(pci_get_drvdata(c.pdev), nullptr);
    EXPECT_TRUE(c.card->errors().empty()) << c.card->errors().front();
}

// The driver-version record's two flags: +36 says the first channel's LEB
// map is on the media (what QUERY_LEB_MAP_PRESENT answers), +37 that an
// interrupted virtual-controller merge or split waits for its format; while
// one waits both are set, and the format that completes the change clears
// the wait.
TEST_F(CardBringup, DriverVersionTellsTheMapOnMediaAndAPendingReconfiguration)
{
    slot &c = plug(small());
    ASSERT_TRUE(load({"brevon_load_midprom=0"}));
    zamtrel_nand_device *d = dev_of(c);
    ASSERT_NE(d, nullptr) << host_log();
    zamtrel_channel *ch = chan(d);
    zmt_auto_attach_wait();
    auto flags = [&](u32 *present) {
        zamtrel_ioctl_driver_version v = {};
        EXPECT_EQ(0, control(d, ZAMTREL_IOCTL_GET_DRIVER_VERSION, &v));
        zamtrel_ioctl_leb_map_present p = {};
        EXPECT_EQ(0, control(d, ZAMTREL_IOCTL_QUERY_LEB_MAP_PRESENT, &p));
        *present = p.present;
        return std::make_pair(v.leb_map_present, v.upgrade_in_progress);
    };
    u32 present = 9;
    // A blank card: a map in memory, none on the media.
    EXPECT_EQ(flags(&present), std::make_pair(u8{0}, u8{0}));
    EXPECT_EQ(present, 0u);
    ch->vc_merge_split = 1;
    EXPECT_EQ(flags(&present), std::make_pair(u8{1}, u8{1}));
    ch->vc_merge_split = 0;
    ASSERT_EQ(0, control(d, ZAMTREL_IOCTL_WRITE_LEB_MAP, nullptr));
    EXPECT_EQ(flags(&present), std::make_pair(u8{1}, u8{0}));
    EXPECT_EQ(present, 1u);
    ch->vc_merge_split = 1;
    EXPECT_EQ(flags(&present), std::make_pair(u8{1}, u8{1}));
    format(ch);
    EXPECT_EQ(ch->vc_merge_split, 0u);
    EXPECT_EQ(flags(&present), std::make_pair(u8{1}, u8{0}));
    EXPECT_EQ(present, 1u);
}

// A card removed while its automatic attach waits for the card (the card
// holds its command ring and answers nothing): the removal stops the attach,
// whose waits end with an error, and returns; nothing is attached and
// nothing is left behind.
TEST_F(CardBringup, RemovalDuringAnAutomaticAttachOnAStalledCardEndsTheAttach)
{
    slot &c = plug(small());
    ASSERT_TRUE(load({"brevon_load_midprom=0", "auto_attach=0"}));
    zamtrel_nand_device *d = dev_of(c);
    ASSERT_NE(d, nullptr) << host_log();
    zamtrel_channel *ch = chan(d);
    ASSERT_NO_FATAL_FAILURE(format(ch)) << host_log();
    c.card->faults().set_ring_stalled(true);
    auto_attach = 1;
    vmk::log_clear();
    ASSERT_EQ(0, zmt_auto_attach(d));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (brevon_read_in_flight_count(ch) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_NE(0u, brevon_read_in_flight_count(ch)) << "the attach reads the card" << host_log();
    EXPECT_EQ((u32)ZMT_CLIENT_ATTACHING, ch->client_state.state);

    std::atomic<bool> removed{false};
    std::thread remover([&] {
        unplug(c);
        removed = true;
    });
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!removed && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!removed) {
        // The removal is stuck for good: report it instead of hanging.
        fprintf(stderr, "the removal did not return\n%s", host_log().c_str());
        fflush(stderr);
        std::_Exit(1);
    }
    remover.join();
    // The removal ended the attach's wait; the channel's watchdog did not
    // have to.
    EXPECT_TRUE(logged("card removed while a request was outstanding")) << host_log();
    EXPECT_TRUE(logged("auto attach failed with error")) << host_log();
    EXPECT_FALSE(logged("Attach succeeded")) << host_log();
    EXPECT_EQ(zmt_card_list_count(), 0u);
    c.card->faults().set_ring_stalled(false);
    auto_attach = 0;
    vmk::unload_report rep = unload();
    EXPECT_EQ(rep.leaked_allocations, 0u);
    EXPECT_EQ(vmk::kthread_count(), 0u);
}

TEST_F(CardBringup, TwoCardsComeUpWithTheirOwnNumbersAndInterrupts)
{
    card::Settings legacy = small();
    legacy.msi = false;  // the second card runs on INTx
    slot &a = plug(small());
    slot &b = plug(legacy);
    ASSERT_TRUE(load({"brevon_load_midprom=0"}));
    zamtrel_nand_device *da = dev_of(a), *db = dev_of(b);
    ASSERT_NE(da, nullptr) << host_log();
    ASSERT_NE(db, nullptr) << host_log();
    EXPECT_STREQ(da->name, "zmc0");
    EXPECT_STREQ(db->name, "zmc1");
    EXPECT_TRUE(card_of(a)->msi_enabled);
    EXPECT_FALSE(card_of(b)->msi_enabled);
    EXPECT_TRUE(logged("Brevon " + std::string(pci_name(b.pdev)) + ": using legacy interrupts"));
    EXPECT_EQ(b.card->reg_image(card::win::kLegacyIrq), 0u);
    for (zamtrel_nand_device *d : {da, db}) {
        EXPECT_EQ(d->flags, 0u) << d->name << host_log();
        EXPECT_EQ(zmt_chan_state(&d->channel), (u32)ZAMTREL_CHANNEL_RUNNING);
    }
    EXPECT_EQ(zmt_card_list_count(), 2u);
    // Each channel's worker is named after its card.
    EXPECT_TRUE(thread_named("zmc0-worker")) << threads();
    EXPECT_TRUE(thread_named("zmc1-worker")) << threads();
    // The LEB map load at start ran I/O through each card's interrupt path.
    EXPECT_GT(a.card->counters().irqs_raised, 0u);
    EXPECT_GT(b.card->counters().irqs_raised, 0u);

    // Card numbers are never given back: the second card comes back as zmc2.
    unplug(b);
    EXPECT_EQ(zmt_card_list_count(), 1u);
    b.pdev = b.card->plug(2, 0);
    b.plugged = true;
    ASSERT_NE(dev_of(b), nullptr) << host_log();
    EXPECT_STREQ(dev_of(b)->name, "zmc2");
    EXPECT_TRUE(thread_named("zmc2-worker")) << threads();
    EXPECT_EQ(unload().leaked_allocations, 0u);
}

// The firmware gate: build and version as the card's registers give them,
// and the minimal reason (or none) each gives.
TEST_F(CardBringup, FirmwareGateTable)
{
    struct Row {
        const char *what;
        u32 version, build, build_ext;
        bool pass;
        const char *message;
    } rows[] = {
        {"7.1.12", fw(7, 1, 12), 110500, 10500, false, "Minimum firmware version supported is 7.1.13. Current firmware version is 7.1.12."},
        {"7.1.13", fw(7, 1, 13), 110500, 10500, true, nullptr},
        {"7.1.1023", fw(7, 1, 1023), 110500, 10500, true, nullptr},
        {"7.2.0", fw(7, 2, 0), 110500, 10500, false, "Unsupported firmware version 7.2.0 detected, version must be less than 7.2.0."},
        {"8.0.0", fw(8, 0, 0), 110500, 10500, false, "Unsupported firmware version 8.0.0"},
        {"6.9.9", fw(6, 9, 9), 110500, 10500, false, "Minimum firmware version supported is 7.1.13"},
        {"build 109321", fw(7, 1, 20), 109321, 1, false, "Firmware version 109322 or greater is required. Current firmware version is 109321."},
        {"build 109322", fw(7, 1, 20), 109322, 1, true, nullptr},
        {"build 105900 + 9321", fw(7, 1, 20), 105900, 9321, false, "Current firmware version is 109321."},
        {"build 105900 + 9322", fw(7, 1, 20), 105900, 9322, true, nullptr},
        {"build from 0x120C: 109321", fw(7, 1, 20), 0xCAFECAFE, 109321, false, "Current firmware version is 109321."},
        {"build from 0x120C: 109322", fw(7, 1, 20), 0xCAFECAFE, 109322, true, nullptr},
        {"poisoned bit 30", fw(7, 1, 20), 0x40000000u | 109322, 1, false, "poisoned version - Internal use only! ver = 0x4001AB0A."},
        {"poisoned bit 31", fw(7, 1, 20), 0x80000000u | 109322, 1, false, "poisoned version - Internal use only! ver = 0x8001AB0A."},
        {"poisoned with an old version", fw(7, 1, 0), 0xC0000000u, 1, false, "poisoned version"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        vmk::log_clear();
        card::Settings s = small();
        s.fw_version = r.version;
        s.fw_build = r.build;
        s.fw_build_ext = r.build_ext;
        slot &c = plug(s);
        ASSERT_TRUE(load({"brevon_load_midprom=0"}));
        zamtrel_nand_device *d = dev_of(c);
        ASSERT_NE(d, nullptr) << host_log();
        EXPECT_EQ(d->flags, r.pass ? 0u : 0x3u) << host_log();
        EXPECT_EQ(d->minimal, r.pass ? 0u : 1u);
        EXPECT_EQ(logged("MINIMAL MODE DRIVER: firmware is incompatible."), !r.pass);
        if (r.message) {
            EXPECT_TRUE(logged(r.message)) << host_log();
        }
        // A poisoned build is reported before anything else is checked.
        if (std::string(r.what).rfind("poisoned", 0) == 0) {
            EXPECT_FALSE(logged("Firmware version 7.1.")) << host_log();
        }
        EXPECT_EQ(zmt_card_list_count(), 1u) << "a minimal device still registers";
        EXPECT_EQ(unload().leaked_allocations, 0u);
        unplug(c);
    }
}

// The other reasons of controller start, alone and together.
TEST_F(CardBringup, MinimalModeReasons)
{
    struct Row {
        const char *what;
        std::vector<std::string> params;
        int core_mv;
        u32 flags;
        const char *message;
    } rows[] = {
        {"board EEPROM unreadable", {}, -1, 0x201, "MINIMAL MODE DRIVER: failed to load midprom data"},
        {"forced", {"brevon_load_midprom=0", "force_minimal_mode=1"}, -1, 0x11, "forced by module parameter."},
        {"core supply low", {"brevon_load_midprom=0"}, 900, 0x1001, "MINIMAL MODE DRIVER: hardware failure."},
        {"forced and unreadable", {"force_minimal_mode=1"}, -1, 0x211, "forced by module parameter."},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        vmk::log_clear();
        slot &c = plug(small());
        c.card->faults().set_supplies_mv(r.core_mv, -1);
        ASSERT_TRUE(load(r.params));
        zamtrel_nand_device *d = dev_of(c);
        ASSERT_NE(d, nullptr) << host_log();
        EXPECT_EQ(d->flags, r.flags) << host_log();
        EXPECT_EQ(d->minimal, 1u);
        EXPECT_TRUE(logged(r.message)) << host_log();
        EXPECT_FALSE(worker_alive());
        EXPECT_EQ(d->channel.cmd_ring, nullptr) << "a minimal device keeps no channel";
        EXPECT_EQ(zmt_card_list_count(), 1u);
        // The state, reserve and geometry commands answer on a device
        // without a channel.
        zamtrel_ioctl_device_state st = {};
        ASSERT_EQ(0, control(d, ZAMTREL_IOCTL_QUERY_DEVICE_STATE, &st)) << host_log();
        EXPECT_EQ(1u, st.minimal);
        EXPECT_EQ(((r.flags >> 1) & 0x7Fu) | (r.flags & 0x3F00u), st.minimal_reasons);
        EXPECT_EQ(-1, st.progress);
        zamtrel_ioctl_reserve rs = {};
        EXPECT_EQ(-EINVAL, control(d, ZAMTREL_IOCTL_QUERY_RESERVE, &rs));
        EXPECT_EQ(0u, rs.flags);
        zamtrel_ioctl_geometry geo = {};
        EXPECT_EQ(0, control(d, ZAMTREL_IOCTL_QUERY_GEOMETRY, &geo));
        if (r.core_mv > 0) {
            EXPECT_TRUE(logged("Invalid FPGA core voltage: 9")) << host_log();
        }
        EXPECT_EQ(unload().leaked_allocations, 0u);
        unplug(c);
    }
}

TEST_F(CardBringup, MinimalModeWritesTheHoldWordsInsteadOfChannelInit)
{
    slot &c = plug(small());
    ASSERT_TRUE(load({"brevon_load_midprom=0", "force_minimal_mode=1"}));
    // 0x20000000 then 0: the image keeps the last word, and no channel init
    // ran (it would have programmed the rings).
    EXPECT_EQ(c.card->reg_image(card::win::kResetCtl), 0u);
    EXPECT_EQ(c.card->counters().doorbells, 0u);
}

TEST_F(CardBringup, ToolBusyIsWaitedForAndBounded)
{
    // A tool that lets go: the probe waits, logging once, then goes on.
    slot &a = plug(small());
    a.card->write_reg(card::win::kToolBusy, 1);
    std::thread tool([&] {
        // Lets go once the probe is seen waiting (however late it starts).
        while (!logged("waiting for userspace tool(s)"))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        a.card->write_reg(card::win::kToolBusy, 0);
    });
    // No automatic attach: its thread would blur the thread count below.
    ASSERT_TRUE(load({"brevon_load_midprom=0", "auto_attach=0"}));
    tool.join();
    EXPECT_NE(dev_of(a), nullptr) << host_log();
    EXPECT_EQ(count_logged("waiting for userspace tool(s)"), 2u) << host_log();  // the wait and its end
    EXPECT_TRUE(logged("done waiting for userspace tool(s)"));

    // A tool that never lets go fails only its card's probe, cleanly.
    brevon_tool_busy_limit_ms = 200;
    mem_snapshot before = memory();
    card::Settings s = small();
    s.name = "stuck";
    cards_.emplace_back();
    slot &b = cards_.back();
    b.card = card::Card::create(s);
    b.card->write_reg(card::win::kToolBusy, 1);
    ASSERT_NE(vmk::pci_add_bridge(nullptr, 0, 2, 0, 2), nullptr);
    b.pdev = b.card->plug(2, 0);
    b.plugged = true;
    EXPECT_EQ(card_of(b), nullptr);
    EXPECT_TRUE(logged("userspace tool(s) still busy after 200 ms")) << host_log();
    EXPECT_TRUE(logged("Driver probe failed on all pipelines"));
    unplug(b);
    EXPECT_EQ(memory(), before);
    EXPECT_NE(dev_of(a), nullptr);
    EXPECT_EQ(zmt_card_list_count(), 1u);
}

TEST_F(CardBringup, CardResetFlushesAnIncompleteResetAndClearsPcieErrors)
{
    slot &c = plug(small());
    c.card->faults().set_incomplete_reset();
    ASSERT_TRUE(c.card->faults().raise_pcie_errors(0x2 | 0x1));
    ASSERT_TRUE(load({"brevon_load_midprom=0"}));
    EXPECT_TRUE(logged("incomplete reset detected - flushing.")) << host_log();
    EXPECT_EQ(c.card->read_reg(card::win::kResetState), 0u);
    EXPECT_TRUE(logged("01:00.00: Clearing PCIe errors (0x3)")) << host_log();
    EXPECT_EQ(c.card->faults().pcie_error_status(), 0);
    // A correctable error alone is cleared without a message.
    vmk::log_clear();
    EXPECT_NE(dev_of(c), nullptr);
}

TEST_F(CardBringup, SecondPipelineThatIsNotConfiguredLeavesTheCardUp)
{
    card::Settings s = small();
    s.controller_count = 2;
    slot &c = plug(s);
    ASSERT_TRUE(load({"brevon_load_midprom=0"}));
    ASSERT_NE(dev_of(c), nullptr) << host_log();
    EXPECT_EQ(dev_of(c, 1), nullptr);
    EXPECT_EQ(card_of(c)->pipeline_count, 1u);
    EXPECT_TRUE(logged("pipeline 1 not fully configured")) << host_log();
    EXPECT_TRUE(logged("Driver probe on pipeline 1 failed with error -22"));
    EXPECT_TRUE(logged("This firmware indicates support for dual pipeline"));
    EXPECT_EQ(zmt_card_list_count(), 1u);
    EXPECT_STREQ(dev_of(c)->name, "zmc0");
}

TEST_F(CardBringup, DeviceListsChooseTheCards)
{
    struct Row {
        const char *name, *list;
        int match;
    } rows[] = {
        {"0000:01:00.0", "0000:01:00.0", 1},
        {"0000:01:00.0", "0000:02:00.0,0000:01:00.0", 1},
        {"0000:01:00.0", "0000:01:00.00", 0},
        {"0000:01:00.0", "0000:01:00.", 0},
        {"0000:01:00.0", "", 0},
        {"", "0000:01:00.0", 0},
        {"0000:01:00.0", ",0000:01:00.0,", 1},
    };
    for (const Row &r : rows)
        EXPECT_EQ(kzmt_device_list_match(r.name, r.list), r.match) << r.name << " in " << r.list;
    EXPECT_EQ(kzmt_device_list_match(nullptr, "x"), 0);

    slot &a = plug(small());
    slot &b = plug(small());
    std::string an = pci_name(a.pdev), bn = pci_name(b.pdev);
    ASSERT_TRUE(load({"brevon_load_midprom=0", "include_devices=" + an + "," + bn, "exclude_devices=" + bn}));
    EXPECT_NE(dev_of(a), nullptr);
    EXPECT_EQ(card_of(b), nullptr) << "exclude wins over include";
    EXPECT_TRUE(logged("ignoring device " + bn));
    EXPECT_TRUE(logged("Parameter 'exclude_devices' takes precedence over 'include_devices'"));
}

}  // namespace
}  // namespace zmt_test
