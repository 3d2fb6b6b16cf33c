// A card the driver brought up, formatted, attached and detached from
// another process through its control device, the way the utilities do it,
// while writer and reader threads use the attached device: writers over
// overlapping ranges, readers checking every sector they read against the
// history of writes; the detach writes the checkpoint and the attach loads
// it without a rescan; a detach with flag 0x1 leaves none and the attach
// rescans; every sector stays right, and sectors never written read zeros.
// The client also sees the format's progress, trims, and reads the card's
// lifetime byte counters, which go on growing across the cycles.
#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include <card/faults.h>
#include <shell/shell.h>
#include <zamtrel/zmt_ioctl.h>

#include "src/kernel/board/bringup_fixture.h"
#include "src/kernel/datapath/io_checks.h"
#include "src/kernel/datapath/io_history.h"
#include "support/client_process.h"
#include "channel/zmt_channel.h"
#include "datapath/zmt_attach.h"
#include "datapath/zmt_bio.h"
#include "datapath/zmt_device.h"
#include "board/zmt_nv_data.h"
#include "store/format/zmt_format.h"
#include "store/log/zmt_log_state.h"

namespace zmt_test {
namespace {

constexpr u64 kSectors = 200000;
constexpr u64 kWritten = 4096;            // LBAs the writers use
constexpr u64 kChecked = kWritten + 512;  // and the never-written ones after them

// errno of a failed request, 0 on success.
int call(int fd, u32 cmd, void *rec)
{
    return shell_dev_ioctl(fd, cmd, rec) < 0 ? errno : 0;
}

// ATTACH, retried while the channel is busy (a format still running), for
// at most a minute: 0 or the errno.
int attach_when_ready(int fd, u32 flags)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        int e = call(fd, ZAMTREL_IOCTL_ATTACH, &flags);
        if (e != EBUSY || std::chrono::steady_clock::now() > until)
            return e;
        usleep(20000);
    }
}

// The client's steps; 0 when every one held, else the number of the first
// that failed (100 + errno for an attach).
int format_card()
{
    int fd = shell_dev_open("/dev/zmc0");
    if (fd < 0)
        return 1;
    zamtrel_ioctl_format q;
    std::memset(&q, 0, sizeof q);
    q.sector_size = 512;
    q.sector_count = kSectors;
    q.fast_rescan = 1;
    q.store_sectors = ZMT_FORMAT_STORE_RESERVE_MIN;
    for (u32 i = 0; i < 16; i++)
        q.uuid[i] = (u8)(0x30 + i);
    if (call(fd, ZAMTREL_IOCTL_FORMAT, &q) || q.format_id == 0)
        return 2;
    shell_dev_close(fd);
    return 0;
}

// QUERY_DEVICE_STATE of channel 0 into *st: 0 or the errno.
int device_state(int fd, zamtrel_ioctl_device_state *st)
{
    std::memset(st, 0, sizeof *st);
    return call(fd, ZAMTREL_IOCTL_QUERY_DEVICE_STATE, st);
}

// While the format runs (the card holds its command ring, so it cannot end),
// the state shows a format client with its progress in per cent.
int query_format_running()
{
    int fd = shell_dev_open("/dev/zmc0");
    if (fd < 0)
        return 1;
    zamtrel_ioctl_device_state st;
    if (device_state(fd, &st))
        return 2;
    if (st.client_kind != 2)
        return 3;
    if (st.progress < 0 || st.progress >= 100)
        return 4;
    if (st.format_result != 0)
        return 5;
    shell_dev_close(fd);
    return 0;
}

// Once it has ended: no client, no progress, the format's result 0.
int query_format_ended()
{
    int fd = shell_dev_open("/dev/zmc0");
    if (fd < 0)
        return 1;
    zamtrel_ioctl_device_state st;
    if (device_state(fd, &st))
        return 2;
    if (st.client_kind != 0)
        return 3;
    if (st.progress != -1)
        return 4;
    if (st.format_result != 0)
        return 5;
    shell_dev_close(fd);
    return 0;
}

// TRIM of [first, first + count), waiting for it: 0 or the step.
int trim(u64 first, u64 count)
{
    int fd = shell_dev_open("/dev/zmc0");
    if (fd < 0)
        return 1;
    struct {
        u64 first, count;
        u8 wait, rest[7];
    } t = {first, count, 1, {}};
    if (int e = call(fd, ZAMTREL_IOCTL_TRIM, &t))
        return 100 + e;
    shell_dev_close(fd);
    return 0;
}

// The card's lifetime byte counters as QUERY_STATISTICS reports them: 0 when
// both have reached their floors.
int counters_at_least(u64 written, u64 read)
{
    int fd = shell_dev_open("/dev/zmc0");
    if (fd < 0)
        return 1;
    zamtrel_ioctl_statistics st;
    std::memset(&st, 0, sizeof st);
    if (call(fd, ZAMTREL_IOCTL_QUERY_STATISTICS, &st))
        return 2;
    if (st.logical_bytes_written < written)
        return 3;
    if (st.logical_bytes_read < read)
        return 4;
    shell_dev_close(fd);
    return 0;
}

int attach()
{
    int fd = shell_dev_open("/dev/zmc0");
    if (fd < 0)
        return 1;
    if (int e = attach_when_ready(fd, 0))
        return 100 + e;
    shell_dev_close(fd);
    return 0;
}

int detach_and_attach(u32 detach_flags)
{
    int fd = shell_dev_open("/dev/zmc0");
    if (fd < 0)
        return 1;
    if (call(fd, ZAMTREL_IOCTL_DETACH, &detach_flags))
        return 2;
    u32 none = 0;
    if (call(fd, ZAMTREL_IOCTL_DETACH, &none) != EINVAL)
        return 3;   // nothing attached now
    if (int e = attach_when_ready(fd, 0))
        return 100 + e;
    shell_dev_close(fd);
    return 0;
}

class DeviceControl : public bringup_fixture {
protected:
    int in_child(const std::function<int()> &body)
    {
        const std::string sysroot = root();
        return run_client([&] {
            ::setenv("ZMT_SYSROOT", sysroot.c_str(), 1);
            return body();
        });
    }
    zamtrel_channel *channel() const
    {
        zamtrel_nand_device *d = dev_of(*card_);
        return d && d->channel_count ? d->channels[0] : nullptr;
    }
    zmt_device *device() const
    {
        zamtrel_channel *ch = channel();
        return ch ? ch->client : nullptr;
    }
    bool from_checkpoint() const
    {
        return __atomic_load_n(&device()->flags, __ATOMIC_SEQ_CST) & ZMT_DEVICE_FLAG_FROM_CHECKPOINT;
    }

    struct seen {
        u64 lba;
        u32 gen;
        u64 start, end;
    };

    // 8 writers over overlapping ranges of [0, kWritten) and 2 readers that
    // keep what they saw; checked once all are done.
    void run_load(io_history &h)
    {
        zmt_device *dev = device();
        std::atomic<u32> writers_left{8};
        std::atomic<u32> failures{0};
        std::vector<std::vector<seen>> reads(2);
        std::vector<std::thread> ts;
        for (u32 t = 0; t < 8; t++)
            ts.emplace_back([&, t] {
                std::mt19937 rng(1000 + t);
                std::vector<u8> buf(64 * 512);
                // Each writer has a home range of 1024 LBAs; neighbours share half.
                const u64 home = (u64)t * 384;
                for (u32 i = 0; i < 40; i++) {
                    const u32 n = 1 + rng() % 64;
                    const u64 lba = std::min<u64>(home + rng() % 1024, kWritten - n);
                    if (write_recorded(dev, h, lba, n, buf.data()))
                        failures++;
                    else
                        bytes_written += (u64)n * 512;
                }
                writers_left--;
            });
        for (u32 r = 0; r < 2; r++)
            ts.emplace_back([&, r] {
                std::mt19937 rng(2000 + r);
                std::vector<u8> buf(64 * 512);
                while (writers_left.load()) {
                    const u64 lba = rng() % (kChecked - 64);
                    const u64 start = h.tick();
                    if (zmt_device_read_sync(dev, lba, 64, buf.data())) {
                        failures++;
                        return;
                    }
                    bytes_read += 64 * 512;
                    const u64 end = h.tick();
                    for (u32 s = 0; s < 64; s++)
                        reads[r].push_back({lba + s, io_history::decode(&buf[(size_t)s * 512], lba + s), start, end});
                }
            });
        for (std::thread &t : ts)
            t.join();
        EXPECT_EQ(0u, failures.load()) << host_log();
        u32 bad = 0;
        for (const auto &list : reads)
            for (const seen &s : list) {
                const std::string why = h.check(s.lba, s.gen, s.start, s.end);
                if (!why.empty() && bad++ < 5)
                    ADD_FAILURE() << "a read during the writes found sector " << s.lba << " holding " << why;
            }
        EXPECT_EQ(0u, bad);
    }
    // Every checked sector now; what it holds becomes the base.
    void verify(io_history &h, const char *where)
    {
        zmt_device *dev = device();
        ASSERT_NE(nullptr, dev) << where;
        verify_span(dev, h, 256, where, [this] { return host_log(); }, [](u64 lba, u32 gen) {
            return lba >= kWritten && gen != 0 ? std::string("data, though it was never written") : std::string();
        });
    }

    // The card's lifetime counters must have grown by what the loads moved
    // since `base`, as a client reads them and as the NV record holds them.
    void expect_counters_grew(const zmt_nv_history &base, const char *where)
    {
        const u64 w = base.logical_written + bytes_written.load(), r = base.logical_read + bytes_read.load();
        EXPECT_EQ(0, in_child([w, r] { return counters_at_least(w, r); })) << where;
        zmt_nv_history now = {};
        ASSERT_EQ(0, zmt_nv_data_read_history(dev_of(*card_), &now)) << where;
        EXPECT_GE(now.logical_written, w) << where;
        EXPECT_GE(now.logical_read, r) << where;
    }

    slot *card_ = nullptr;
    std::atomic<u64> bytes_written{0}, bytes_read{0};
};

TEST_F(DeviceControl, FormatAttachDetachRescanAndRemovalFromAnotherProcess)
{
    card::Settings s = small();
    s.board_eeproms = true;
    card_ = &plug(s);
    ASSERT_TRUE(load());
    ASSERT_NE(nullptr, channel()) << host_log();

    // The format runs on its own thread: held at the card, it is seen
    // running with its progress; attach is enabled again once it has
    // written the LEB map and ended.
    card_->card->faults().set_ring_stalled(true);
    ASSERT_EQ(0, in_child(format_card)) << host_log();
    EXPECT_EQ(0, in_child(query_format_running)) << host_log();
    card_->card->faults().set_ring_stalled(false);
    zamtrel_channel *ch = channel();
    zmt_wait_on_states(&ch->client_state, 1, ZMT_CLIENT_DETACHED);
    zamtrel_spin_unlock_irqrestore(&ch->client_state.lock);
    ASSERT_EQ(0, ch->format_status_result) << host_log();
    EXPECT_EQ(0, in_child(query_format_ended)) << host_log();
    ASSERT_EQ(0, in_child(attach)) << host_log();
    ASSERT_NE(nullptr, device()) << host_log();
    zmt_nv_history base = {};
    ASSERT_EQ(0, zmt_nv_data_read_history(dev_of(*card_), &base));
    io_history h(kChecked);
    run_load(h);
    verify(h, "after the writes");

    ASSERT_EQ(0, in_child([] { return detach_and_attach(0); })) << host_log();
    EXPECT_TRUE(from_checkpoint()) << host_log();
    verify(h, "after a detach with its checkpoint");
    expect_counters_grew(base, "after a detach with its checkpoint");

    // More writes and a trim from the client, then a detach that saves
    // nothing: the attach rebuilds from the media, the trimmed range still
    // zeros.
    run_load(h);
    {
        constexpr u64 first = 1000, count = 700;
        const u64 start = h.tick();
        ASSERT_EQ(0, in_child([] { return trim(first, count); })) << host_log();
        h.record_write(first, (u32)count, 0, start, h.tick(), true);
    }
    verify(h, "after more writes and a trim");
    for (u64 lba = 1000; lba < 1700; lba++)
        ASSERT_EQ(0u, h.base(lba)) << "sector " << lba << " not trimmed";
    ASSERT_EQ(0, in_child([] { return detach_and_attach(ZMT_DETACH_NO_CHECKPOINT); })) << host_log();
    EXPECT_FALSE(from_checkpoint()) << host_log();
    verify(h, "after a detach without a checkpoint");
    expect_counters_grew(base, "after a detach without a checkpoint");

    // The card's removal detaches the device while its channel still runs,
    // with its checkpoint; plugged again, the card attaches from it.
    vmk::log_clear();
    unplug(*card_);
    EXPECT_TRUE(logged("detached zmtvxm")) << host_log();
    card_->pdev = card_->card->plug(1, 0);
    card_->plugged = card_->pdev != nullptr;
    ASSERT_TRUE(card_->plugged);
    // The automatic attach runs on its own thread: wait for its end.
    zamtrel_channel *back = channel();
    ASSERT_NE(nullptr, back) << host_log();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (__atomic_load_n(&back->client_state.state, __ATOMIC_SEQ_CST) != ZMT_CLIENT_ATTACHED &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_NE(nullptr, device()) << host_log();
    EXPECT_TRUE(from_checkpoint()) << host_log();
    verify(h, "after the card came back");
}

class TwoCards : public bringup_fixture {};

// The module's stop detaches every device: one that refuses (its block
// node is open) is logged and the walk goes on to the others.
TEST_F(TwoCards, DetachingEveryDeviceGoesPastOneThatRefuses)
{
    slot &a = plug(small());
    slot &b = plug(small());
    ASSERT_TRUE(load({"brevon_load_midprom=0", "auto_attach=0"}));
    zmt_device *devs[2] = {};
    zamtrel_channel *chs[2] = {};
    int i = 0;
    for (slot *s : {&a, &b}) {
        zamtrel_nand_device *d = dev_of(*s);
        ASSERT_NE(nullptr, d) << host_log();
        chs[i] = chan(d);
        ASSERT_NO_FATAL_FAILURE(format(chs[i])) << host_log();
        ASSERT_EQ(0, zmt_attach_device(chs[i], d->devnum, 0, &devs[i])) << host_log();
        i++;
    }
    // The newest device is the first the walk meets.
    __atomic_add_fetch(&devs[1]->open_count, 1, __ATOMIC_SEQ_CST);
    vmk::log_clear();
    EXPECT_EQ(1, zmt_detach_all_devices(0));
    EXPECT_EQ(nullptr, chs[0]->client) << host_log();
    EXPECT_EQ(devs[1], chs[1]->client);
    EXPECT_TRUE(logged(std::string(zmt_chan_name(chs[1])) + ": failed to detach: EBUSY: ")) << host_log();
    __atomic_sub_fetch(&devs[1]->open_count, 1, __ATOMIC_SEQ_CST);
    EXPECT_EQ(0, zmt_detach_device(chs[1], 0));
}

}  // namespace
}  // namespace zmt_test
