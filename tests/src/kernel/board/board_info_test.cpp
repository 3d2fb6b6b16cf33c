// The info files of a started device ("brevon.zmc<N>"): the board summary
// and the counters as the management tools read them through info-key
// requests, the power-monitor directory on a board that has the chip, the
// interval counters and the software-ECC correction histogram.
#include "bringup_fixture.h"

#include "../kinfo_read.h"

#include "board/zmt_sysmon.h"
#include "channel/zmt_chan_csr.h"
#include "channel/zmt_channel.h"
#include "control/zmt_control.h"
#include "board/zmt_nv_data.h"
#include "datapath/zmt_bio.h"
#include "datapath/zmt_device.h"
#include "store/log/zmt_log.h"

#include <zamtrel/zmt_csr_regs.h>
#include <zamtrel/zmt_ioctl.h>

#include <card/board_bus.h>

#include <errno.h>

#include <cstring>
#include <ctime>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace zmt_test {
namespace {

class BoardInfo : public bringup_fixture {
protected:
    zamtrel_nand_device *up(bool monitor, u32 die_c = 45)
    {
        card::Settings s = small();
        s.board_eeproms = true;
        s.product_name = "Brevon-C";
        s.board_serial = "77001";
        s.power_monitor = monitor;
        s.board_power_mw = 15000;
        s.die_temp_c = die_c;
        slot &c = plug(s);
        card_ = &c;
        EXPECT_TRUE(load());
        return dev_of(c);
    }
    static std::string file(const std::string &name) { return kinfo_text("zamtrel.brevon.zmc0." + name); }
    static int ioctl(zamtrel_nand_device *d, u32 cmd, void *rec)
    {
        zmt_ctl_caller caller{1, 1};
        return zamtrel_control_ioctl(d, cmd, rec, &caller);
    }
    // Formats the card (default sector size, a capacity its media holds) and waits for the end.
    static int format(zamtrel_nand_device *d)
    {
        zamtrel_ioctl_format_defaults def{};
        int rc = ioctl(d, ZAMTREL_IOCTL_FORMAT_DEFAULTS, &def);
        if (rc)
            return rc;
        zamtrel_ioctl_format q{};
        q.sector_size = def.sector_size;
        // Well inside the small card's media, so the reserve check leaves
        // the device writable.
        q.sector_count = std::min<u64>(def.factory_bytes / def.sector_size, 100000);
        for (u32 i = 0; i < sizeof q.uuid; i++)
            q.uuid[i] = static_cast<u8>(0x40 + i);
        rc = ioctl(d, ZAMTREL_IOCTL_FORMAT, &q);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (rc == 0 && std::chrono::steady_clock::now() < end) {
            zamtrel_ioctl_device_state st{};
            rc = ioctl(d, ZAMTREL_IOCTL_QUERY_DEVICE_STATE, &st);
            if (rc == 0 && st.client_kind == 0)
                return st.format_result;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return rc ? rc : -ETIMEDOUT;
    }
    slot *card_ = nullptr;
};

TEST_F(BoardInfo, BoardSummaryAndCounters)
{
    zamtrel_nand_device *d = up(true);
    ASSERT_NE(d, nullptr) << host_log();
    EXPECT_EQ(file("board_info"), "Zamtrel Brevon-C\n"
                                  "   Size:         0 GBytes unformatted\n"
                                  "   Product:      Brevon-C\n"
                                  "   SN:           77001\n"
                                  "   Curr FW Ver:  110500\n"
                                  "   NAND type:    MLC (1)\n"
                                  "   Internal temp: 45 C avg, 45 C max\n");
    EXPECT_EQ(file("firmware_version"), "110500\n");
    EXPECT_EQ(file("bus_id"), "0000:01:00.0\n");
    EXPECT_EQ(file("fpga_upsets"), "SBEU  : 0\nSBEU-F: 0\nMBEU  : 0\n");
    EXPECT_EQ(file("mem_stats.high_bytes"), "0\n");
    // Bring-up issued one program.
    EXPECT_EQ(file("program"), "programs issued:                    1\n"
                               "page pads:                          0\n"
                               "page pad bytes:                     0\n");
    EXPECT_EQ(file("completions_queued_for_offline_cpu"), "0\n");

    // The power monitor's readings at 15 W on the 12.15 V bus.
    EXPECT_EQ(file("power_monitor.bus_millivolts"), "12150\n");
    EXPECT_EQ(file("power_monitor.bus_peaks_millivolts"), "12150 12150\n");
    EXPECT_EQ(file("power_monitor.current_milliamps"), "1234\n");
    EXPECT_EQ(file("power_monitor.power_milliwatts"), "14993\n");
    EXPECT_EQ(file("power_monitor.event_counter"), "0\n0\n");
    EXPECT_EQ(file("power_monitor.shunt_microvolts"), "2460\n");
    EXPECT_EQ(file("power_monitor.power_peak_milliwatts"), "14990\n");
    // The peaks after 20 W and then 10 W: the lowest shunt reading first.
    card_->card->board().set_power_draw(20000);
    card_->card->board().set_power_draw(10000);
    EXPECT_EQ(file("power_monitor.shunt_microvolts"), "1640\n");
    EXPECT_EQ(file("power_monitor.shunt_peaks_microvolts"), "1640 3290\n");
    EXPECT_EQ(file("power_monitor.power_peak_milliwatts"), "19995\n");

    // Interval counters: the difference since the previous read.
    d->channel.ecc_stats[0] += 5;
    d->channel.ecc_stats[5] += 2;
    const std::string first = file("interval-ecc");
    EXPECT_NE(first.find("ecc errors: 5\n"), std::string::npos) << first;
    EXPECT_NE(first.find("total parity sub attempts: 2\n"), std::string::npos) << first;
    EXPECT_EQ(file("interval-ecc"), "ecc errors: 0\n"
                                    "ecc bits corrected: 0\n"
                                    "total equalization retry: 0\n"
                                    "total equalization retry attempts: 0\n"
                                    "total parity substitutions: 0\n"
                                    "total parity sub attempts: 0\n");
    EXPECT_NE(file("ecc").find("ecc errors: 5\n"), std::string::npos);

    EXPECT_EQ(file("bus_enumerated"), "yes\n");
    d->channel.bus_enum_check = 0;
    EXPECT_EQ(file("bus_enumerated"), "no\n");

    // The interrupt line, and none to be had on a device without one.
    const unsigned irq = d->pdev->irq;
    ASSERT_NE(irq, 0u);
    EXPECT_EQ(file("irqs"), std::to_string(irq) + "\n");
    d->pdev->irq = 0;
    EXPECT_EQ(file("irqs"), "not available.\n");
    d->pdev->irq = irq;
}

// The DMA pipes' files on a quiet formatted card: pipe 0 writes, pipe 1
// reads, each with its completed count (for writes the packetizer's, which
// completes them) and then its issued descriptor count; the read pipe has
// completed every descriptor it was given.
TEST_F(BoardInfo, DmaPipeFiles)
{
    zamtrel_nand_device *d = up(false);
    ASSERT_NE(d, nullptr) << host_log();
    ASSERT_EQ(format(d), 0) << host_log();
    const zamtrel_channel *ch = &d->channel;
    const u32 writes = ch->dma_desc_count[0] & 0xFFFFFF, reads = ch->dma_desc_count[1] & 0xFFFFFF;
    const u32 packets = ch->pkt_completed;
    ASSERT_GT(writes, 0u);
    ASSERT_GT(reads, 0u);
    ASSERT_NE(packets, writes) << "the two counts of the write pipe must differ for the order to show";
    EXPECT_EQ(file("dma0"), "write " + std::to_string(packets) + " " + std::to_string(writes) + "\n");
    EXPECT_EQ(file("dma1"), "read " + std::to_string(reads) + " " + std::to_string(reads) + "\n");
}

TEST_F(BoardInfo, NoPowerMonitorNoDirectory)
{
    zamtrel_nand_device *d = up(false);
    ASSERT_NE(d, nullptr) << host_log();
    EXPECT_EQ(file("power_monitor.bus_millivolts").substr(0, 1), "<");
    EXPECT_EQ(file("bus_enumerated"), "yes\n");
}

// An average at the controller's "off" limit (85 - 7 = 78 C) asks for more
// fan; one degree below it does not.
TEST_F(BoardInfo, OverThresholdLine)
{
    for (u32 c : {78u, 77u}) {
        SCOPED_TRACE(c);
        zamtrel_nand_device *d = up(false, c);
        ASSERT_NE(d, nullptr) << host_log();
        const std::string t = file("board_info");
        EXPECT_NE(t.find("   Internal temp: " + std::to_string(c) + " C avg"), std::string::npos) << t;
        EXPECT_EQ(t.find("*** temperature over threshold") != std::string::npos, c >= 78) << t;
        TearDown();
    }
}

// Row text of the histogram: " b=count" for b = 1..bits and the total.
std::string row(const char *head, const std::vector<u64> &counts, u64 total)
{
    std::string s = head;
    for (size_t b = 1; b <= counts.size(); b++)
        s += " " + std::to_string(b) + "=" + std::to_string(counts[b - 1]);
    return s + " total=" + std::to_string(total) + "\n";
}

TEST_F(BoardInfo, CorrectionHistogram)
{
    zamtrel_nand_device *d = up(false);
    ASSERT_NE(d, nullptr) << host_log();
    zamtrel_channel *ch = &d->channel;
    const u32 t = ch->ecc.t ? ch->ecc.t : 1, bits = std::min(ch->geom.ecc_correctable, t);
    const u32 pads = ch->geom.total_pads;
    ASSERT_GE(bits, 5u);
    ASSERT_GE(pads, 4u);
    ch->soft_ecc_corrections[1 * t + 1] = 3;    // pad 1: three events of 2 bits
    ch->soft_ecc_corrections[3 * t + 0] = 4;    // pad 3: four events of 1 bit
    ch->soft_ecc_corrections[32 * t + 4] = 2;   // two events of 5 bits in all
    std::vector<u64> zero(bits, 0), p1 = zero, p3 = zero, tot = zero, ev = zero;
    p1[1] = 3;
    p3[0] = 4;
    tot[0] = 4;
    tot[1] = 3;
    ev[4] = 2;
    std::string want;
    for (u32 p = 0; p < pads; p++) {
        const std::string head = "pad " + std::to_string(p) + ":";
        want += p == 1 ? row(head.c_str(), p1, 6) : p == 3 ? row(head.c_str(), p3, 4) : row(head.c_str(), zero, 0);
    }
    want += row("totals:", tot, 10);
    want += row("events:", ev, 2);
    EXPECT_EQ(file("soft_ecc_corrections"), want);
}

// The memory statistic: what the attached device's store takes from the
// system, its peak kept after the detach gives it back; lock mode taken and
// left while the device is attached.
// The device information record: names and serial numbers from the board
// EEPROM, the board block with its power settings, the nil UUID until a
// block device is attached and then that device's UUID, nil again after
// the detach.
TEST_F(BoardInfo, DeviceInformationRecord)
{
    zamtrel_nand_device *d = up(true);
    ASSERT_NE(d, nullptr) << host_log();
    const u8 nil[16] = {};
    auto query = [&](zamtrel_ioctl_device_info *rec) {
        std::memset(rec, 0x5A, sizeof *rec);
        rec->word0 = 0;
        return ioctl(d, ZAMTREL_IOCTL_QUERY_DEVICE_INFO, rec);
    };
    zamtrel_ioctl_device_info rec;
    ASSERT_EQ(query(&rec), 0) << host_log();
    EXPECT_EQ(rec.word0, 0u);
    EXPECT_STREQ(rec.card_name, "zmc0");
    EXPECT_STREQ(rec.serial, "77001");
    EXPECT_STREQ(rec.text37, d->adapter_serial);
    EXPECT_STREQ(rec.bus_name, d->bus_name);
    EXPECT_NE(rec.bus_name[0], 0);
    EXPECT_EQ(rec.hardware_generation, (zmt_csr_read(&d->channel, CSR_BOARD_ID) & 0x7F) == 2 ? 1 : 2);
    EXPECT_EQ(std::memcmp(rec.uuid, nil, sizeof nil), 0);
    EXPECT_EQ(rec.board.board_kind, d->board_type);
    EXPECT_EQ(rec.board.port, d->mid.board_position);
    EXPECT_EQ(rec.board.power_valid, 1);
    EXPECT_EQ(rec.board.power_monitor_present, 1);
    EXPECT_EQ(rec.board.power_limit_mw, d->power_limit_mw);
    EXPECT_NE(rec.board.power_limit_mw, 0u);
    EXPECT_EQ(rec.plp_available, d->channel.board.powercut_capability != 0 ? 1 : 0);
    EXPECT_EQ(rec.plp_enabled, d->channel.powercut_flush ? 1 : 0);
    EXPECT_EQ(rec.master_channel, 1);
    EXPECT_EQ(rec.vc_number, 0);
    EXPECT_EQ(rec.vc_active_count, 1);
    const u8 *bytes = reinterpret_cast<const u8 *>(&rec);
    for (size_t i : {size_t{890}, size_t{895}, size_t{899}, size_t{903}, size_t{728}, size_t{887}})
        EXPECT_EQ(bytes[i], 0) << "byte " << i;

    ASSERT_EQ(format(d), 0) << host_log();
    u32 flags = 0;
    ASSERT_EQ(ioctl(d, ZAMTREL_IOCTL_ATTACH, &flags), 0) << host_log();
    ASSERT_EQ(query(&rec), 0);
    ASSERT_NE(d->channel.client, nullptr);
    EXPECT_NE(std::memcmp(rec.uuid, nil, sizeof nil), 0);
    EXPECT_EQ(std::memcmp(rec.uuid, d->channel.client->log->info.volume_id, sizeof rec.uuid), 0);
    ASSERT_EQ(ioctl(d, ZAMTREL_IOCTL_DETACH, &flags), 0) << host_log();
    ASSERT_EQ(query(&rec), 0);
    EXPECT_EQ(std::memcmp(rec.uuid, nil, sizeof nil), 0);
}

// The governor as the board's four switches allow it: each change either
// happens whole or is refused with its line and changes nothing (an enable
// or disable with a date that is refused included), and the query follows.
TEST_F(BoardInfo, GovernorFollowsTheBoardsPermissions)
{
    zamtrel_nand_device *d = up(false);
    ASSERT_NE(d, nullptr) << host_log();
    zamtrel_ioctl_governor g{};
    ASSERT_EQ(ioctl(d, ZAMTREL_IOCTL_QUERY_GOVERNOR, &g), 0);
    zmt_nv_history h;
    ASSERT_EQ(zmt_nv_data_read_history(d, &h), 0);
    EXPECT_EQ(g.target_date, h.first_use_time + 1825ull * 86400) << "first use plus the rated lifespan";

    const u64 now = static_cast<u64>(std::time(nullptr));
    const u64 year = 365ull * 86400;
    struct Case {
        const char *name;
        u8 allow[4];  // extender, disable, enable, target date
        u32 enable;
        u64 date;
        int rc;
        u8 disabled;  // the query afterwards
        bool date_taken;
        const char *line;
    };
    // A date of 1 stands for the target the governor has.
    const Case cases[] = {
        {"disable with a date a year ahead", {1, 1, 1, 1}, 0, now + year, 0, 1, true, nullptr},
        {"enable again", {1, 1, 1, 1}, 1, now + 2 * year, 0, 0, true, nullptr},
        {"a date seven years ahead is refused and changes nothing", {1, 1, 1, 1}, 0, now + 7 * year, -EFAULT, 0,
         false, nullptr},
        {"a date in the past is refused", {1, 1, 1, 1}, 1, now - year, -EFAULT, 0, false, nullptr},
        {"enable not allowed", {1, 1, 0, 1}, 1, now + year, -EINVAL, 0, false,
         "Governor enable not allowed with this product."},
        {"disable not allowed", {1, 0, 1, 1}, 0, now + year, -EINVAL, 0, false,
         "Governor disable not allowed with this product."},
        {"date not configurable: a new date is refused and changes nothing", {1, 1, 1, 0}, 0, now + year, -EINVAL,
         0, false, "Target date can not be configured."},
        {"date not configurable: a disable with the date it has is taken", {1, 1, 1, 0}, 0, 1, 0, 1, false,
         nullptr},
        {"no extender on the board", {0, 1, 1, 1}, 1, now + year, 0, 1, true, nullptr},
    };
    // Each case starts from an enabled governor.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (u8 &a : d->mid.lifetime_allow)
            a = 1;
        ASSERT_EQ(zmt_nv_data_clear_flags(d, ZMT_NV_FLAG_GOVERNOR_BYPASS), 1);
        zmt_lifetime_configure(&d->channel);
        ASSERT_EQ(d->mid.lifetime_enabled, 1);
        std::memcpy(d->mid.lifetime_allow, c.allow, sizeof c.allow);
        ASSERT_EQ(ioctl(d, ZAMTREL_IOCTL_QUERY_GOVERNOR, &g), 0);
        const u64 before = g.target_date;
        vmk::log_clear();
        zamtrel_ioctl_governor_set set{c.enable, 0, c.date == 1 ? before : c.date};
        EXPECT_EQ(ioctl(d, ZAMTREL_IOCTL_SET_GOVERNOR, &set), c.rc);
        if (c.line) {
            EXPECT_TRUE(logged(c.line)) << host_log();
        }
        ASSERT_EQ(ioctl(d, ZAMTREL_IOCTL_QUERY_GOVERNOR, &g), 0);
        EXPECT_EQ(g.disabled, c.disabled);
        EXPECT_EQ(g.supported, c.allow[0]);
        EXPECT_EQ(g.disable_allowed, c.allow[1]);
        EXPECT_EQ(g.enable_allowed, c.allow[2]);
        EXPECT_EQ(g.target_configurable, c.allow[3]);
        EXPECT_EQ(g.target_date, c.date_taken ? c.date : before);
    }
}

// Lifetime statistics: the channel's physical counters and memory, the
// board's rated lifespan, and, with a device attached, the device's own
// logical counters.
TEST_F(BoardInfo, StatisticsOfTheCardAndItsAttachedDevice)
{
    zamtrel_nand_device *d = up(false);
    ASSERT_NE(d, nullptr) << host_log();
    zamtrel_ioctl_statistics st;
    std::memset(&st, 0x5A, sizeof st);
    ASSERT_EQ(ioctl(d, ZAMTREL_IOCTL_QUERY_STATISTICS, &st), 0);
    EXPECT_EQ(st.phys_bytes_written, d->channel.nv_phys_written);
    EXPECT_EQ(st.logical_bytes_written, 0u);
    EXPECT_EQ(st.write_ops, 0u);
    EXPECT_EQ(st.read_ops, 0u);
    EXPECT_EQ(st.rated_endurance_days, 1825u);

    ASSERT_EQ(format(d), 0) << host_log();
    u32 flags = 0;
    ASSERT_EQ(ioctl(d, ZAMTREL_IOCTL_ATTACH, &flags), 0) << host_log();
    zmt_device *dev = d->channel.client;
    ASSERT_NE(dev, nullptr);
    std::vector<u8> buf(8 * 512, 0xA5);
    ASSERT_EQ(zmt_device_write_sync(dev, 0, 8, buf.data()), 0);
    ASSERT_EQ(zmt_device_read_sync(dev, 0, 8, buf.data()), 0);
    ASSERT_EQ(ioctl(d, ZAMTREL_IOCTL_QUERY_STATISTICS, &st), 0);
    EXPECT_EQ(st.logical_bytes_written, 8u * 512);
    EXPECT_EQ(st.logical_bytes_read, 8u * 512);
    EXPECT_EQ(st.write_ops, 1u);
    EXPECT_EQ(st.read_ops, 1u);
    EXPECT_GT(st.phys_bytes_written, 0u);
    EXPECT_GT(st.mem_in_use, 0u);
    EXPECT_GE(st.mem_peak, st.mem_in_use);
    ASSERT_EQ(ioctl(d, ZAMTREL_IOCTL_DETACH, &flags), 0) << host_log();
}

TEST_F(BoardInfo, MemoryStatisticFollowsTheAttachedDevice)
{
    zamtrel_nand_device *d = up(false);
    ASSERT_NE(d, nullptr) << host_log();
    EXPECT_EQ(file("mem_stats.alloced_bytes"), "0\n");
    ASSERT_EQ(format(d), 0) << host_log();
    u32 flags = 0;
    u32 expose = 1;
    ASSERT_EQ(ioctl(d, ZAMTREL_IOCTL_ATTACH, &expose), 0) << host_log();
    // The SCSI host the exposed device sits on names the PCI device.
    EXPECT_EQ(file("bus_id"), "zmt0\n");
    EXPECT_EQ(kinfo_text("zamtrel.zmc0.bus_id"), "zmt0\n");
    const unsigned long held = std::stoul(file("mem_stats.alloced_bytes"));
    EXPECT_GT(held, 0ul);
    EXPECT_GE(std::stoul(file("mem_stats.high_bytes")), held);
    // Lock mode with the device attached: its writes reach the media first,
    // and the device serves again after the release.
    zamtrel_ioctl_lock lk{};
    lk.op = 1;
    ASSERT_EQ(ioctl(d, ZAMTREL_IOCTL_LOCK, &lk), 0) << host_log();
    EXPECT_EQ(zmt_csr_read(&d->channel, ZMT_THROTTLE_REG1), ZMT_LOCK_THROTTLE_DELAY);
    EXPECT_FALSE(logged("lock mode: barrier")) << host_log();
    lk.op = 0;
    ASSERT_EQ(ioctl(d, ZAMTREL_IOCTL_LOCK, &lk), 0);
    ASSERT_EQ(ioctl(d, ZAMTREL_IOCTL_DETACH, &flags), 0) << host_log();
    EXPECT_LT(std::stoul(file("mem_stats.alloced_bytes")), held);
    EXPECT_GE(std::stoul(file("mem_stats.high_bytes")), held);
    // The failed automatic attach, the attach and the detach log their
    // lines with the level's prefix once.
    EXPECT_TRUE(logged("<3>zmterr Brevon-C 0000:01:00.0: auto attach failed with error EINVAL")) << host_log();
    EXPECT_FALSE(logged("zmtinf zmtinf")) << host_log();
    EXPECT_FALSE(logged("zmterr zmterr")) << host_log();
}

}  // namespace
}  // namespace zmt_test
