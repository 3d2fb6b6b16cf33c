// Attach and detach of a card's device: the refusals before and after the
// header scan, the block node's openers, and one owner of the device's state
// change at a time when a detach meets an attach still recovering its log.
#include "src/kernel/datapath/device_fixture.h"

#include "board/zmt_nand_device.h"
#include "channel/lebmap/zmt_lebmap.h"
#include "channel/zmt_packet_header.h"
#include "store/log/zmt_eb_header.h"
#include "store/log/zmt_eb_note.h"
#include "store/log/zmt_log_note_write.h"
#include "store/log/zmt_log_pool.h"
#include "channel/zmt_chan_log_ops.h"
#include "control/zmt_control.h"
#include "datapath/zmt_attach.h"
#include "datapath/zmt_frontend.h"
#include "store/log/zmt_log_state.h"

#include <card/faults.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

namespace zmt_test {
namespace {

class Attach : public DeviceCard {};

TEST_F(Attach, IndexAboveTheLimitAndASecondAttachAreRefused) {
    vmk::log_clear();
    EXPECT_EQ(-EBUSY, zmt_attach_device(ch, 1025, 0, nullptr));
    EXPECT_TRUE(log_has("invalid device index 1025.")) << host_log();
    EXPECT_EQ(nullptr, ch->client);
    attach(0, 1024);
    EXPECT_STREQ("zmtvxm1024", dev->dev_name);
    vmk::log_clear();
    EXPECT_EQ(-EBUSY, zmt_attach_device(ch, 0, 0, nullptr));
    EXPECT_TRUE(log_has("cannot attach -- channel already locked")) << host_log();
    EXPECT_EQ(1u, zmt_attached_device_count());
}

// A low-level access bracket and an attached device both drive the media:
// one owner at a time. An attach is refused while a bracket is open, a
// bracket does not open while a device is attached, and each side goes on
// once the other has ended.
TEST_F(Attach, LowLevelAccessAndAnAttachedDeviceExcludeEachOther) {
    std::unique_ptr<zamtrel_nand_device> nd(new zamtrel_nand_device());
    nd->channel_count = 1;
    u32 index = 0;
    auto begin = [&] { return zmt_ctl_ll_access_begin(&index, nd.get(), nd.get(), ch); };
    auto end = [&] { return zmt_ctl_ll_access_end(&index, nd.get(), nd.get(), ch); };
    ASSERT_EQ(0, begin());
    vmk::log_clear();
    EXPECT_EQ(-EBUSY, zmt_attach_device(ch, 0, 0, nullptr));
    EXPECT_TRUE(log_has("cannot attach -- channel already locked")) << host_log();
    EXPECT_EQ(nullptr, ch->client);
    ASSERT_EQ(0, end());
    attach();
    EXPECT_EQ(-EBUSY, begin());
    EXPECT_EQ(0u, ch->ll_users);
    detach();
    ASSERT_EQ(0, begin());
    ASSERT_EQ(0, end());
    attach();
}

TEST_F(Attach, OpenBlockNodeKeepsTheDeviceUnlessForced) {
    attach();
    __atomic_add_fetch(&dev->open_count, 1, __ATOMIC_SEQ_CST);
    u32 ready = 1;
    ASSERT_EQ(0, zmt_device_detach_ready(ch, &ready));
    EXPECT_EQ(0u, ready);
    EXPECT_EQ(-EBUSY, zmt_detach_device(ch, 0));
    ASSERT_EQ(dev, ch->client);
    EXPECT_EQ(0, zmt_detach_device(ch, ZMT_DETACH_FORCE));
    dev = nullptr;
    EXPECT_EQ(nullptr, ch->client);
    EXPECT_EQ(-EINVAL, zmt_device_detach_ready(ch, &ready));
    EXPECT_EQ(-ENODEV, zmt_detach_device(ch, 0));
}

// The attach counts its scan against the log's LEB count: while the channel
// is in a scanning state its progress slot answers that share, not -1.
TEST_F(Attach, TheScanCountsItsProgressAgainstTheLebCount) {
    struct Case {
        const char *name;
        u32 detach_flags;
    } cases[] = {{"from a checkpoint", 0}, {"rebuilt by a scan", ZMT_DETACH_NO_CHECKPOINT}};
    attach();
    for (u64 lba = 0; lba < kSectors; lba += 4096)
        ASSERT_EQ(0, write(lba, 8, 1));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        detach(c.detach_flags);
        attach();
        zmt_log *log = &dev->data_log;
        EXPECT_EQ((u32)log->leb_count, log->attach_total);
        EXPECT_GT(log->attach_scanned, 0u);
        const s32 want = (s32)std::min<u64>(100, (u64)log->attach_scanned * 100 / log->leb_count);
        s32 progress = 12345;
        ASSERT_EQ(0, zmt_log_op_attach_progress(ch, &progress));
        EXPECT_EQ(-1, progress) << "attached";
        ASSERT_EQ(1, zmt_transition_state(&ch->client_state, ZMT_CLIENT_SCANNING_DATA, 1, (int)ZMT_CLIENT_ATTACHED));
        EXPECT_EQ(0, zmt_log_op_attach_progress(ch, &progress));
        ASSERT_EQ(1, zmt_transition_state(&ch->client_state, ZMT_CLIENT_ATTACHED, 1, (int)ZMT_CLIENT_SCANNING_DATA));
        EXPECT_EQ(want, progress);
    }
}

// An exposed attach with the read-only flag starts read-only for the
// user's request; without exposure, or without the flag, writes go through.
TEST_F(Attach, ReadOnlyFlagStartsAnExposedDeviceReadOnly) {
    struct Case {
        u32 flags;
        u32 mode, reason;
        s32 write;
    } cases[] = {
        {ZMT_ATTACH_EXPOSE | ZMT_ATTACH_READ_ONLY, ZMT_WRITE_MODE_READ_ONLY, 1, -EROFS},
        {ZMT_ATTACH_READ_ONLY, ZMT_WRITE_MODE_NORMAL, 0, 0},
        {ZMT_ATTACH_EXPOSE, ZMT_WRITE_MODE_NORMAL, 0, 0},
    };
    for (const Case &c : cases) {
        attach(c.flags);
        EXPECT_EQ(c.mode, dev->write_mode) << c.flags;
        EXPECT_EQ(c.reason, dev->write_mode_reason) << c.flags;
        EXPECT_EQ(c.write, write(0, 8, 1)) << c.flags;
        detach();
    }
}

// A format larger than the host can address, or a channel whose limits
// cannot be computed, is refused with its message and nothing attached.
TEST_F(Attach, GeometryTheHostCannotServeIsRefused) {
    zmt_log_info info = {};
    info.sector_size = 512;
    struct Case {
        u64 sectors;
        int want;
    } cases[] = {
        {kSectors, 0},
        {1ull << 48, 0},
        {(1ull << 48) + 1, -EFBIG},
        {(1ull << 55) + 1, -EFBIG},   // the byte count would wrap to 512
    };
    for (const Case &c : cases) {
        info.capacity = c.sectors;
        vmk::log_clear();
        EXPECT_EQ(c.want, zmt_attach_check_geometry(&info, ch)) << c.sectors;
        EXPECT_EQ(c.want != 0, log_has("Unable to attach, formatted too big for OS limit of 144115188075855872 bytes"))
            << c.sectors << host_log();
    }
    ch->board.default_capacity_mb = 0;   // no capacity the small model fits
    vmk::log_clear();
    EXPECT_EQ(-EINVAL, zmt_attach_device(ch, 0, 0, nullptr));
    EXPECT_TRUE(log_has("*** Unable to attach, invalid geometry limits.")) << host_log();
    EXPECT_EQ(nullptr, ch->client);
    ch->board.default_capacity_mb = 80000;
    attach();
}

// The reboot's shut-down: nothing more is written, and the device goes down
// even with its block node open, writing its checkpoint on the way. The
// read-only flag refuses writes whatever the write mode, and lifts.
TEST_F(Attach, RebootShutdownMakesDevicesReadOnlyAndDetachesThemEvenWhenOpen) {
    attach();
    ASSERT_EQ(0, write(100, 8, 1));
    zmt_device_set_read_only(dev, true);
    EXPECT_EQ(-EROFS, write(100, 8, 2));
    zmt_device_set_read_only(dev, false);
    ASSERT_EQ(0, write(200, 8, 3));

    __atomic_add_fetch(&dev->open_count, 1, __ATOMIC_SEQ_CST);
    const std::string bus = zmt_device_get_bus_name(dev);
    vmk::log_clear();
    EXPECT_EQ(0, zmt_shutdown_devices());
    dev = nullptr;
    EXPECT_EQ(nullptr, ch->client);
    EXPECT_EQ(0u, zmt_attached_device_count());
    // The whole line, level and prefix once.
    bool read_only_line = false;
    for (std::string l : vmk::log_lines()) {
        if (!l.empty() && l.back() == '\n')
            l.pop_back();
        read_only_line |= l == "<6>zmtinf " + bus + ": setting device zmtvxm0 to read-only";
    }
    EXPECT_TRUE(read_only_line) << host_log();
    EXPECT_TRUE(log_has("detached zmtvxm0")) << host_log();
    EXPECT_FALSE(log_has("checkpoint write failed")) << host_log();

    attach();
    for (auto [lba, gen] : {std::pair<u64, u32>{100, 1}, {200, 3}}) {
        std::vector<u8> got(8 * 512);
        ASSERT_EQ(0, zmt_device_read_sync(dev, lba, 8, got.data()));
        EXPECT_EQ(pattern(lba, 8, gen), got) << "lba " << lba;
    }
    EXPECT_EQ(0u, dev->flags & ZMT_DEVICE_FLAG_READ_ONLY);
}

// One device's shut-down: read-only first, then down even with its block
// node open; everything written before comes back.
TEST_F(Attach, ShutdownOfOneDeviceDetachesItEvenWhenOpen) {
    attach();
    ASSERT_EQ(0, write(300, 8, 4));
    __atomic_add_fetch(&dev->open_count, 1, __ATOMIC_SEQ_CST);
    vmk::log_clear();
    EXPECT_EQ(0, zmt_shutdown_device(dev));
    dev = nullptr;
    EXPECT_TRUE(log_has("setting device zmtvxm0 to read-only")) << host_log();
    EXPECT_EQ(nullptr, ch->client);
    attach();
    std::vector<u8> got(8 * 512);
    ASSERT_EQ(0, zmt_device_read_sync(dev, 300, 8, got.data()));
    EXPECT_EQ(pattern(300, 8, 4), got);
}

// A device whose reserve is used up goes read-only as it attaches, exposed
// or not: the warning says so, writes are refused as on a read-only device,
// and what was written before still reads back. Exposing the device keeps
// the stricter mode (and its reason) whatever the user asked. The board's
// read-only margin is set past what the pool of this format holds.
TEST_F(Attach, ADevicePastItsReserveGoesReadOnlyAndStillReads) {
    attach();
    ASSERT_EQ(0, write(100, 8, 1));
    EXPECT_EQ((u32)ZMT_WRITE_MODE_NORMAL, dev->write_mode);
    const u64 avail = zmt_log_available_packets(&dev->data_log);
    const u64 cap = dev->data_log.info.capacity;
    ASSERT_GT(cap, 0u);
    ASSERT_GT(avail, cap);
    detach();
    // Margins in hundredths of a percent over the capacity.
    ch->reserve_figures[2] = (u32)(avail * 10000 / cap - 10000 + 100);
    ch->reserve_figures[0] = ch->reserve_figures[2] + 200;
    for (u32 flags : {0u, (u32)ZMT_ATTACH_EXPOSE, (u32)(ZMT_ATTACH_EXPOSE | ZMT_ATTACH_READ_ONLY)}) {
        vmk::log_clear();
        attach(flags);
        const std::string bus = zmt_device_get_bus_name(dev);
        EXPECT_TRUE(log_has("<3>zmterr " + bus + ": WARNING: Entering read-only mode.")) << flags << host_log();
        EXPECT_EQ((u32)ZMT_WRITE_MODE_READ_ONLY, dev->write_mode) << flags;
        EXPECT_EQ((u32)ZMT_LOG_WRITE_MODE_RESERVE, dev->write_mode_reason) << flags;
        EXPECT_EQ(-EROFS, write(100, 8, 2)) << flags;
        EXPECT_EQ(-EROFS, write(5000, 8, 2)) << flags;
        std::vector<u8> got(8 * 512);
        ASSERT_EQ(0, zmt_device_read_sync(dev, 100, 8, got.data())) << flags;
        EXPECT_EQ(pattern(100, 8, 1), got) << flags;
        detach();
    }
}

// An atomic write that a power cut left unfinished at the log's tail is
// stepped over by the attach's scan. New writes then follow it, so the
// next scan no longer meets it at the tail: the note the attach wrote into
// the log keeps its packets unmapped, and the sectors keep the data
// acknowledged before. The unfinished write's packets are appended as the
// media of another driver of the format would carry them.
TEST_F(Attach, AnUnfinishedAtomicWriteStaysDiscardedOnceNewWritesFollowIt) {
    atomic_writes = true;
    format();
    attach();
    ASSERT_EQ(0, write(300, 4, 1));
    for (u32 i = 0; i < 4; i++) {
        u8 p[ZMT_NOTE_BYTES];
        std::memset(p, 0xE7, sizeof p);
        zmt_packet_header_put(p, ZMT_OP_DATA | ZMT_OP_ATOMIC_MORE, 300 + i);
        ASSERT_EQ(0, zmt_append_note_sync(&dev->data_log, p, sizeof p, ZMT_APPEND_FLUSH, nullptr, nullptr, nullptr));
    }
    std::vector<u8> got(4 * 512);
    for (int cut = 0; cut < 2; cut++) {
        power_cut();
        attach();
        ASSERT_EQ(0, zmt_device_read_sync(dev, 300, 4, got.data()));
        EXPECT_EQ(pattern(300, 4, 1), got) << "after cut " << cut;
        ASSERT_EQ(0, write(5000, 4, 2 + cut));
    }
    ASSERT_EQ(0, zmt_device_read_sync(dev, 5000, 4, got.data()));
    EXPECT_EQ(pattern(5000, 4, 3), got);
}

// Programs failed on one pad while writes went in: those whose pages lost
// data failed, and every flush after them fails. The detach then writes no
// shut-down note behind its checkpoint (the map it holds is not what the
// media holds), and the next attach rebuilds the log from the media. What
// was written before the failure reads back.
TEST_F(Attach, ADetachAfterProgramsLostDataLeavesTheNextAttachARebuild) {
    attach();
    ASSERT_EQ(0, write(100, 64, 1));
    card::Faults &f = slot->card->faults();
    f.set_program_fail(0, 3, true);
    u32 failed = 0;
    for (u32 i = 0; i < 24; i++)
        failed += write(1000 + 100 * i, 64, 2) != 0;
    ASSERT_LT(0u, failed) << host_log();
    f.set_program_fail(0, 3, false);
    vmk::log_clear();
    detach();
    EXPECT_TRUE(log_has("checkpoint write failed")) << host_log();
    power_off();
    ASSERT_NE(nullptr, power_on());
    attach();
    EXPECT_EQ(0u, dev->flags & ZMT_DEVICE_FLAG_FROM_CHECKPOINT) << "the checkpoint was loaded\n" << host_log();
    std::vector<u8> got(64 * 512);
    ASSERT_EQ(0, zmt_device_read_sync(dev, 100, 64, got.data()));
    EXPECT_EQ(pattern(100, 64, 1), got);
}

// The same failure, then a re-attach on the running channel (no power
// cycle), after a detach that tried its checkpoint or one that did not: the
// attach rebuilds the log from the media and the device comes up, every
// acknowledged write in place, and a detach and attach after it agree.
class AttachAfterLostPrograms : public Attach {
protected:
    void reattach(u32 detach_flags) {
        attach();
        ASSERT_EQ(0, write(100, 64, 1));
        card::Faults &f = slot->card->faults();
        f.set_program_fail(0, 3, true);
        std::vector<s32> rc(24);
        u32 failed = 0;
        for (u32 i = 0; i < rc.size(); i++)
            failed += (rc[i] = write(1000 + 100 * i, 64, 2)) != 0;
        f.set_program_fail(0, 3, false);
        ASSERT_LT(0u, failed) << host_log();
        detach(detach_flags);
        for (int round = 0; round < 2; round++) {
            vmk::log_clear();
            zmt_device *d = nullptr;
            ASSERT_EQ(0, zmt_attach_device(ch, 0, 0, &d)) << "round " << round << "\n" << host_log();
            dev = d;
            std::vector<u8> got(64 * 512);
            ASSERT_EQ(0, zmt_device_read_sync(dev, 100, 64, got.data()));
            EXPECT_EQ(pattern(100, 64, 1), got) << "round " << round;
            for (u32 i = 0; i < rc.size(); i++) {
                if (rc[i])
                    continue;
                ASSERT_EQ(0, zmt_device_read_sync(dev, 1000 + 100 * i, 64, got.data()));
                EXPECT_EQ(pattern(1000 + 100 * i, 64, 2), got) << "round " << round << " range " << i;
            }
            detach(round ? ZMT_DETACH_NO_CHECKPOINT : 0);
        }
    }
};

TEST_F(AttachAfterLostPrograms, ADetachThatTriedItsCheckpoint) { reattach(0); }
TEST_F(AttachAfterLostPrograms, ADetachWithoutCheckpoint) { reattach(ZMT_DETACH_NO_CHECKPOINT); }

// A detach saves the map only when it is sound: a map that failed part way
// through a change (its tree in an error state) is not checkpointed, and the
// next attach rebuilds it from the media, every written sector in place.
TEST_F(Attach, OnlyASoundMapIsCheckpointed) {
    for (bool broken : {false, true}) {
        SCOPED_TRACE(broken ? "map in an error state" : "sound map");
        attach();
        ASSERT_EQ(0, write(10, 8, 1));
        if (broken)
            lrbtree_set_error(dev->mdtree->sub[0].tree, -ENOMEM, "test", 1);
        ASSERT_EQ(broken, zmt_mdtree_error(dev->mdtree) != 0);
        vmk::log_clear();
        detach();
        EXPECT_EQ(broken, log_has("metadata is not in a consistent state -- refusing to checkpoint.")) << host_log();
        EXPECT_EQ(!broken, log_has("Writing metadata starting at EB ")) << host_log();
        attach();
        EXPECT_EQ(!broken, (dev->flags & ZMT_DEVICE_FLAG_FROM_CHECKPOINT) != 0) << host_log();
        EXPECT_EQ(0, zmt_mdtree_error(dev->mdtree));
        std::vector<u8> got(8 * 512);
        ASSERT_EQ(0, zmt_device_read_sync(dev, 10, 8, got.data()));
        EXPECT_EQ(pattern(10, 8, 1), got);
        detach();
    }
}

// A detach that meets an attach still reading the card (the card holds its
// command ring) stops it: the detach returns once the attach has unwound,
// the attach fails, and no device is left behind. The attach can then run
// again and finds every sector of before.
TEST_F(Attach, DetachDuringAnAttachAbortsItAndLeavesNoDevice) {
    attach();
    ASSERT_EQ(0, write(100, 8, 1));
    detach();
    slot->card->faults().set_ring_stalled(true);
    std::atomic<int> attach_rc{1};
    std::thread attacher([&] { attach_rc = zmt_attach_device(ch, 0, 0, nullptr); });
    // The attach holds the channel and waits for the card.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (ch->client_state.state != ZMT_CLIENT_ATTACHING && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ((u32)ZMT_CLIENT_ATTACHING, ch->client_state.state);
    std::atomic<int> detach_rc{1};
    std::thread detacher([&] { detach_rc = zmt_detach_device(ch, ZMT_DETACH_FORCE); });
    while (ch->client_state.state != ZMT_CLIENT_ABORT_ATTACH && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ((u32)ZMT_CLIENT_ABORT_ATTACH, ch->client_state.state);
    EXPECT_EQ(1, detach_rc.load());   // waits for the attach to unwind
    slot->card->faults().set_ring_stalled(false);
    detacher.join();
    attacher.join();
    EXPECT_EQ(0, detach_rc.load());
    EXPECT_NE(0, attach_rc.load());
    EXPECT_EQ(nullptr, ch->client);
    EXPECT_EQ(0u, zmt_attached_device_count());
    EXPECT_EQ((u32)ZMT_CLIENT_DETACHED, ch->client_state.state);
    attach();
    std::vector<u8> got(8 * 512), want = pattern(100, 8, 1);
    ASSERT_EQ(0, zmt_device_read_sync(dev, 100, 8, got.data()));
    EXPECT_EQ(want, got);
}

// A failed attach whose log was already up fails that log before it stops
// its agents, and hands the client state back as DETACHED. An attach that
// finds the client state neither DETACHED nor its own leaves it as found.
namespace failing_attach {
zmt_device *g_dev = nullptr;
u32 g_fail_reason = 0;
int expose_fails(zmt_device *d) {
    g_dev = d;
    return -EIO;
}
void unexpose(zmt_device *) {}
// Runs in the unwinding, after the log was torn down and before the device
// is freed.
void seen_result(zamtrel_channel *, int) {
    if (g_dev) {
        g_fail_reason = g_dev->data_log.fail_reason;
    }
}
const zmt_device_frontend_ops kFrontend = {expose_fails, unexpose, nullptr, nullptr, nullptr};
const zmt_attach_card_ops kCardOps = {seen_result, nullptr, nullptr};
}  // namespace failing_attach

TEST_F(Attach, AFailedAttachFailsItsLogAndLeavesAClientStateItDidNotSetAsItWas) {
    using namespace failing_attach;
    {
        const zmt_device_frontend_ops *fe = zmt_device_frontend();
        zmt_set_device_frontend(&kFrontend);
        const zmt_attach_card_ops *card = zmt_set_attach_card_ops(&kCardOps);
        g_dev = nullptr;
        g_fail_reason = 0;
        const int rc = zmt_attach_device(ch, 0, ZMT_ATTACH_EXPOSE, nullptr);
        zmt_set_attach_card_ops(card);
        zmt_set_device_frontend(fe);
        EXPECT_EQ(-EIO, rc);
        ASSERT_NE(nullptr, g_dev) << host_log();
        EXPECT_EQ(7u, g_fail_reason) << "the log was not failed";
        EXPECT_EQ((u32)ZMT_CLIENT_DETACHED, ch->client_state.state);
        EXPECT_EQ(nullptr, ch->client);
    }
    const u32 found[] = {ZMT_CLIENT_STOPPED, ZMT_CLIENT_FAILED};
    for (u32 state : found) {
        SCOPED_TRACE(state);
        zmt_transition_state(&ch->client_state, state, 0);
        EXPECT_EQ(-EBUSY, zmt_attach_device(ch, 0, 0, nullptr));
        EXPECT_EQ(state, ch->client_state.state);
        EXPECT_EQ(nullptr, ch->client);
        zmt_transition_state(&ch->client_state, ZMT_CLIENT_DETACHED, 0);
    }
    // Nothing of the failed attempts stays in the way.
    attach();
    ASSERT_EQ(0, write(100, 8, 1));
    std::vector<u8> got(8 * 512);
    ASSERT_EQ(0, zmt_device_read_sync(dev, 100, 8, got.data()));
    EXPECT_EQ(pattern(100, 8, 1), got);
}

// A detach that comes once the attach has recovered its log waits for the
// attach to return and then takes the whole device down.
TEST_F(Attach, DetachesRacingAnAttachNeverShareTheDevice) {
    for (int round = 0; round < 6; round++) {
        std::atomic<int> attach_rc{1}, detach_rc{1};
        std::thread attacher([&] { attach_rc = zmt_attach_device(ch, 0, 0, nullptr); });
        std::thread detacher([&] {
            // Until the attach has begun there is nothing to detach.
            int rc;
            while ((rc = zmt_detach_device(ch, ZMT_DETACH_FORCE)) == -ENODEV && attach_rc.load() == 1)
                std::this_thread::yield();
            detach_rc = rc;
        });
        attacher.join();
        detacher.join();
        if (detach_rc == -ENODEV) {   // the attach failed before the detach saw it
            EXPECT_NE(0, attach_rc.load());
        } else {
            EXPECT_EQ(0, detach_rc.load()) << round;
        }
        if (attach_rc == 0 && detach_rc != 0) {
            ASSERT_EQ(0, zmt_detach_device(ch, 0));
        }
        EXPECT_EQ(nullptr, ch->client) << round;
        EXPECT_EQ(0u, zmt_attached_device_count()) << round;
        EXPECT_EQ((u32)ZMT_CLIENT_DETACHED, ch->client_state.state) << round;
    }
}

class BlankCard : public DeviceCard {
protected:
    BlankCard() { format_at_setup = false; }
};

TEST_F(BlankCard, AttachIsRefusedUntilAFormatWritesTheMap) {
    vmk::log_clear();
    EXPECT_EQ(-EINVAL, zmt_attach_device(ch, 0, 0, nullptr));
    EXPECT_TRUE(log_has("Attaching explicitly disabled")) << host_log();
    format();
    EXPECT_TRUE(log_has("Format wrote a new LEB map.  Attach enabled.")) << host_log();
    attach();
}

// A map written to the media on its own (what WRITE_LEB_MAP does) does not
// make the media match it: attach stays refused until a format has run, and
// that format, which finds the map already there, enables it.
TEST_F(BlankCard, AMapWrittenBeforeTheFormatStillWaitsForTheFormat) {
    ASSERT_EQ(0, zmt_leb_map_commit(ch, 1)) << host_log();
    ASSERT_EQ(1, zmt_leb_map_on_media(ch));
    vmk::log_clear();
    EXPECT_EQ(-EINVAL, zmt_attach_device(ch, 0, 0, nullptr));
    EXPECT_TRUE(log_has("Attaching explicitly disabled")) << host_log();
    format();
    EXPECT_FALSE(log_has("Format wrote a new LEB map.")) << host_log();
    EXPECT_TRUE(log_has("Format complete on a channel that started without its LEB map.  Attach enabled."))
        << host_log();
    attach();
}

TEST_F(BlankCard, FourKilobyteSectorsAreRefused) {
    format(4096);
    vmk::log_clear();
    EXPECT_EQ(-EIO, zmt_attach_device(ch, 0, 0, nullptr));
    EXPECT_TRUE(log_has("*** Unable to attach device formatted with 4096 byte sectors.")) << host_log();
    EXPECT_TRUE(log_has("*** Please reformat this device with supported sector size instead.")) << host_log();
    EXPECT_EQ(nullptr, ch->client);
    EXPECT_EQ(0u, zmt_attached_device_count());
}

}  // namespace
}  // namespace zmt_test
