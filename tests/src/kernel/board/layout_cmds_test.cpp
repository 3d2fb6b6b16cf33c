// Layout, geometry and address commands through the control device's
// dispatch on a card the driver brought up: the LEB layout, reserve and
// groomer answers detached and attached, the mapped-range query with its
// caller-sized record, the write-mode switch and the address conversions.
#include "bringup_fixture.h"

#include <zamtrel/zmt_ioctl.h>

#include <cstring>
#include <string>

#include "channel/zmt_geometry.h"
#include "control/zmt_control.h"
#include "datapath/zmt_attach.h"
#include "datapath/zmt_bio.h"
#include "datapath/zmt_device.h"
#include "datapath/zmt_gc.h"
#include "store/log/zmt_log.h"
#include "store/log/zmt_log_init.h"
#include "store/log/zmt_log_pool.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace zmt_test {
namespace {

// Every test here starts from the same state: one card plugged, probed, formatted and left
// detached. A test that attaches must detach again before it ends, as the two that call attach()
// do.
class LayoutCommands : public bringup_fixture {
protected:
    // A fatal failure at any step here makes gtest skip the test body, so the tests use d_ and ch_
    // without checking them again.
    void SetUp() override
    {
        bringup_fixture::SetUp();
        c_ = &plug(small());
        // The card is plugged before the load so that the probe finds it. Without
        // brevon_load_midprom=0 this simulated card comes up in minimal mode and keeps no channel,
        // and auto_attach=0 keeps a background attach from racing the checks made while detached.
        ASSERT_TRUE(load({"brevon_load_midprom=0", "auto_attach=0"}));
        d_ = dev_of(*c_);
        ASSERT_NE(nullptr, d_) << host_log();
        ch_ = chan(d_);
        // A fatal assertion inside a helper only returns from that helper. The wrapper turns it
        // into a failure here, so no test runs on a card whose format failed.
        ASSERT_NO_FATAL_FAILURE(format(ch_)) << host_log();
    }
    // Hands back the dispatch's result unchanged, so the tests compare it with 0 or a negative
    // error number.
    int ioctl(u32 cmd, void *arg)
    {
        zmt_ctl_caller who = {1, 1};
        return zamtrel_control_ioctl(d_, cmd, arg, &who);
    }
    // A failed attach is recorded as a non-fatal failure, because a function that returns a value
    // cannot use ASSERT. Callers must therefore check the result for null before using it.
    zmt_device *attach()
    {
        zmt_device *dev = nullptr;
        EXPECT_EQ(0, zmt_attach_device(ch_, d_->devnum, 0, &dev)) << host_log();
        return dev;
    }
    // A mapped-range record with room for `room` ranges.
    static std::vector<u8> ranges_record(u64 start, u64 length, u32 capacity, u32 room)
    {
        // The header already includes the first range, so only room - 1 more are added: room 3
        // allocates the header and two further ranges. room must be at least 1, since 0 would wrap
        // the unsigned subtraction.
        std::vector<u8> buf(sizeof(zamtrel_ioctl_mapped_ranges) + (room - 1) * sizeof(zmt_mapped_range), 0xEE);
        zamtrel_ioctl_mapped_ranges h = {};
        h.start = start;
        h.length = length;
        // capacity is what the command is told and room is what is really allocated. They are
        // separate so that a test can claim a capacity its buffer does not have.
        h.capacity = capacity;
        h.vsu = 0xFFFFFFFFu;
        // This overwrites the 0xEE fill over the whole header, first range included, so that range
        // starts as zeroes and only the later ones keep the fill.
        std::memcpy(buf.data(), &h, sizeof h);
        return buf;
    }
    // Copies the header out, because the buffer is plain bytes and reading it through a cast
    // pointer would break the aliasing rules.
    static zamtrel_ioctl_mapped_ranges head(const std::vector<u8> &b)
    {
        zamtrel_ioctl_mapped_ranges h;
        std::memcpy(&h, b.data(), sizeof h);
        return h;
    }
    // The index is not checked: i must be below the room the record was built with.
    static zmt_mapped_range range(const std::vector<u8> &b, u32 i)
    {
        zmt_mapped_range r;
        std::memcpy(&r, b.data() + offsetof(zamtrel_ioctl_mapped_ranges, range) + i * sizeof r, sizeof r);
        return r;
    }

    slot *c_ = nullptr;
    zamtrel_nand_device *d_ = nullptr;
    zamtrel_channel *ch_ = nullptr;
};

TEST_F(LayoutCommands, LayoutReserveAndGroomerDetachedAndAttached)
{
    const u32 n = ch_->geom.num_erase_blocks;
    zamtrel_ioctl_leb_layout lay;
    // The 0x5A fill makes a field the command forgets to write stand out from a genuine zero.
    std::memset(&lay, 0x5A, sizeof lay);
    ASSERT_EQ(0, ioctl(ZAMTREL_IOCTL_QUERY_LEB_LAYOUT, &lay));
    // The detached answer is derived from the erase block count alone. With 64 blocks it would be
    // 63 data LEBs starting at 1 and one meta LEB at 63.
    EXPECT_EQ(0u, lay.capacity);
    EXPECT_EQ(n, lay.leb_count);
    EXPECT_EQ(1u, lay.first_data_leb);
    EXPECT_EQ(n - 1, lay.data_leb_count);
    EXPECT_EQ(n - 1, lay.first_meta_leb);
    EXPECT_EQ(1u, lay.meta_leb_count);
    EXPECT_EQ(0u, lay.free_lebs);

    zamtrel_ioctl_groomer g;
    std::memset(&g, 0x5A, sizeof g);
    // The query fails, yet the zeroes below replace the 0x5A fill, so the record is written on
    // this failure too.
    EXPECT_EQ(-1, ioctl(ZAMTREL_IOCTL_QUERY_GROOMER, &g)) << "nothing attached";
    EXPECT_EQ(0u, g.state);
    EXPECT_EQ(0u, g.low_water);

    zamtrel_ioctl_reserve r;
    std::memset(&r, 0x5A, sizeof r);
    ASSERT_EQ(0, ioctl(ZAMTREL_IOCTL_QUERY_RESERVE, &r));
    // While detached, the reserve is what a format with 512-byte sectors could offer; once
    // attached, it comes from the log's available packets instead.
    EXPECT_EQ(zmt_format_max_sectors(ch_, 512), r.available);
    EXPECT_NE(0u, r.available);

    vmk::log_clear();
    zamtrel_ioctl_reduced_write wm = {};
    // Mode 0 is accepted further down once a device is attached, so this refusal comes from the
    // detached state and not from the value.
    EXPECT_EQ(-EINVAL, ioctl(ZAMTREL_IOCTL_SET_REDUCED_WRITE, &wm));
    EXPECT_TRUE(logged("Cannot set reduced-write mode: device not attached.")) << host_log();

    // IDENTIFY names the channel's client: none while detached, the
    // attached device once there is one.
    zamtrel_ioctl_identify id;
    std::memset(&id, 0x5A, sizeof id);
    ASSERT_EQ(0, ioctl(ZAMTREL_IOCTL_IDENTIFY, &id));
    // Compares the whole array, not just up to the first NUL, so leftover bytes behind an empty
    // name would fail too.
    EXPECT_EQ(std::string(sizeof id.client_name, '\0'), std::string(id.client_name, sizeof id.client_name));

    zmt_device *dev = attach();
    ASSERT_NE(nullptr, dev);
    ASSERT_EQ(0, ioctl(ZAMTREL_IOCTL_QUERY_LEB_LAYOUT, &lay));
    // The log counts 512-byte sectors while the layout reports bytes.
    EXPECT_EQ(dev->log->info.capacity * 512, lay.capacity);
    EXPECT_STREQ(dev->dev_name, lay.client_name);
    std::memset(&id, 0x5A, sizeof id);
    ASSERT_EQ(0, ioctl(ZAMTREL_IOCTL_IDENTIFY, &id));
    EXPECT_STREQ(dev->dev_name, id.client_name);
    EXPECT_EQ(2u, id.kind);
    EXPECT_EQ(dev->log->first_leb, lay.first_data_leb);
    // The expected figure is the number of the log's last LEB: a log of 60 LEBs starting at 1
    // gives 60, and one starting at 2 gives 61.
    EXPECT_EQ((u32)dev->log->first_leb + dev->log->leb_count - 1, lay.data_leb_count);
    EXPECT_EQ(0u, lay.first_meta_leb);
    EXPECT_NE(0u, lay.usable_lebs);
    EXPECT_GE(lay.usable_lebs, lay.pooled_lebs);
    EXPECT_EQ(dev->log->free_count, lay.free_lebs);
    // The running free-space control's figures: grooming on, the thread
    // starting, busy or waiting, the water marks above the runway and the averages
    // of the last 1, 10 and 100 groomed LEBs.
    zmt_gc_control *gc = dev->log->gc;
    ASSERT_NE(nullptr, gc);
    ASSERT_EQ((u32)ZMT_GCS_RUNNING, gc->state.state);
    std::memset(&g, 0x5A, sizeof g);
    EXPECT_EQ(0, ioctl(ZAMTREL_IOCTL_QUERY_GROOMER, &g));
    EXPECT_EQ(1u, g.enabled);
    // The groomer thread runs alongside the test, so which of these states the query catches is a
    // matter of timing.
    EXPECT_TRUE(g.state == 0 || g.state == 3 || g.state == 5) << g.state;
    const u64 runway = zmt_gc_runway(dev->log);
    EXPECT_NE(0u, runway);
    // The marks are stored as distances above the runway: a runway of 100 and a low delta of 20
    // must be reported as 120.
    EXPECT_EQ(runway + gc->info.low_water_delta, g.low_water);
    EXPECT_EQ(runway + gc->info.high_water_delta, g.high_water);
    const u32 windows[3] = {1, 10, 100};
    for (u32 i = 0; i < 3; i++) {
        EXPECT_EQ(windows[i], g.samples[i]) << i;
        EXPECT_EQ(gc->info.effectiveness[i], g.effectiveness[i]) << i;
    }
    ASSERT_EQ(0, ioctl(ZAMTREL_IOCTL_QUERY_RESERVE, &r));
    EXPECT_EQ(zmt_log_available_packets(dev->log), r.available);

    for (u32 mode : {1u, 0u}) {
        wm.mode = mode;
        EXPECT_EQ(0, ioctl(ZAMTREL_IOCTL_SET_REDUCED_WRITE, &wm)) << mode;
    }
    // The device is still attached here, so this time it is the mode value that is refused.
    wm.mode = 3;
    EXPECT_EQ(-EINVAL, ioctl(ZAMTREL_IOCTL_SET_REDUCED_WRITE, &wm));
    EXPECT_EQ(0, zmt_detach_device(ch_, 0));
    // The detached channel names no client again.
    std::memset(&id, 0x5A, sizeof id);
    ASSERT_EQ(0, ioctl(ZAMTREL_IOCTL_IDENTIFY, &id));
    EXPECT_EQ(std::string(sizeof id.client_name, '\0'), std::string(id.client_name, sizeof id.client_name));
}

TEST_F(LayoutCommands, MappedRangesMergeTruncateAndRefuseBadSpansAndSizes)
{
    zmt_device *dev = attach();
    ASSERT_NE(nullptr, dev);
    std::vector<u8> data(16 * 512, 0x33);
    ASSERT_EQ(0, zmt_device_write_sync(dev, 100, 8, data.data()));
    // The first write covers sectors 100 to 107, so this one continues at 108 and the two must be
    // reported as {100, 12}.
    ASSERT_EQ(0, zmt_device_write_sync(dev, 108, 4, data.data()));   // adjacent: one range
    ASSERT_EQ(0, zmt_device_write_sync(dev, 1000, 4, data.data()));
    const u64 cap = dev->log->info.capacity;

    // Room for three ranges with only two mapped, so the list cannot fill and truncated must stay
    // 0.
    std::vector<u8> b = ranges_record(0, 2000, 3, 3);
    ASSERT_EQ(0, ioctl(ZAMTREL_IOCTL_QUERY_MAPPED_RANGES, b.data()));
    EXPECT_EQ(2u, head(b).count);
    EXPECT_EQ(0u, head(b).truncated);
    EXPECT_EQ(100u, range(b, 0).start);
    EXPECT_EQ(12u, range(b, 0).length);
    EXPECT_EQ(1000u, range(b, 1).start);
    EXPECT_EQ(4u, range(b, 1).length);

    b = ranges_record(0, 2000, 1, 1);
    ASSERT_EQ(0, ioctl(ZAMTREL_IOCTL_QUERY_MAPPED_RANGES, b.data()));
    EXPECT_EQ(1u, head(b).count);
    EXPECT_EQ(1u, head(b).truncated) << "the list filled before the span ended";

    // The last mapped sector is 1003, so this span is empty, which is a success with count 0 and
    // not an error.
    b = ranges_record(2000, 100, 1, 1);
    ASSERT_EQ(0, ioctl(ZAMTREL_IOCTL_QUERY_MAPPED_RANGES, b.data()));
    EXPECT_EQ(0u, head(b).count);

    // A record reused from an earlier answer: its first entry is output
    // only, whether it lies apart from the data, ends where a run starts, or
    // the span holds nothing mapped.
    struct stale_case {
        u64 start, length;
        zmt_mapped_range old;
        u32 count;
        zmt_mapped_range first;
    };
    // In the second case the old entry covers 90 to 99 and touches the run at 100. Treating it as
    // a range in progress would give {90, 22} instead of {100, 12}. In the third nothing is found,
    // and the old entry must still be cleared to {0, 0}.
    const stale_case stale[] = {
        {0, 2000, {5, 5}, 2, {100, 12}},
        {0, 2000, {90, 10}, 2, {100, 12}},
        {2000, 100, {5, 5}, 0, {0, 0}},
    };
    for (const stale_case &c : stale) {
        SCOPED_TRACE(testing::Message() << "old entry {" << c.old.start << "," << c.old.length << "}, span "
                                        << c.start << "+" << c.length);
        b = ranges_record(c.start, c.length, 3, 3);
        // Must follow ranges_record, which zeroes the first entry.
        std::memcpy(b.data() + offsetof(zamtrel_ioctl_mapped_ranges, range), &c.old, sizeof c.old);
        ASSERT_EQ(0, ioctl(ZAMTREL_IOCTL_QUERY_MAPPED_RANGES, b.data()));
        EXPECT_EQ(c.count, head(b).count);
        EXPECT_EQ(c.first.start, range(b, 0).start);
        EXPECT_EQ(c.first.length, range(b, 0).length);
    }

    // The largest record is accepted; one range more, none, or a count whose
    // size would wrap is refused, and so is a span past the LBA space.
    b = ranges_record(0, cap, 1022, 1022);
    EXPECT_EQ(0, ioctl(ZAMTREL_IOCTL_QUERY_MAPPED_RANGES, b.data()));
    // The span ends exactly at the capacity, which is allowed, and the whole LBA space holds just
    // the two runs written above.
    EXPECT_EQ(2u, head(b).count);
    struct bad_case {
        u64 start, length;
        u32 capacity;
        const char *what;
    };
    // In the last case 1 + ~0ull wraps to 0 in 64 bits, so a check that only compared the sum with
    // the capacity would let it through.
    const bad_case bad[] = {
        {0, 100, 1023, "one range past the largest record"},
        {0, 100, 0, "no room"},
        {0, 100, 0xFFFFFFFFu, "a size that wraps in 32 bits"},
        {0x10000001u, 100, 0x10000001u, "a size that wraps to a small one"},
        {cap, 1, 1, "start past the LBA space"},
        {cap - 1, 2, 1, "end past the LBA space"},
        {1, ~0ull, 1, "end that wraps"},
    };
    for (const bad_case &c : bad) {
        // The buffer has room for one range whatever capacity claims, so an oversized request has
        // to be refused before any entry past the first is touched.
        b = ranges_record(c.start, c.length, c.capacity, 1);
        const std::vector<u8> sent = b;
        EXPECT_EQ(-EINVAL, ioctl(ZAMTREL_IOCTL_QUERY_MAPPED_RANGES, b.data())) << c.what;
        EXPECT_EQ(sent, b) << c.what << ": nothing copied back";
    }
    EXPECT_EQ(0, zmt_detach_device(ch_, 0));
}

TEST_F(LayoutCommands, GeometryBlockAndAddressConversions)
{
    const u32 n = ch_->geom.num_erase_blocks;
    zamtrel_ioctl_geometry geo = {};
    geo.channel = 1;
    EXPECT_EQ(-EINVAL, ioctl(ZAMTREL_IOCTL_QUERY_GEOMETRY, &geo));
    geo.channel = 0;
    ASSERT_EQ(0, ioctl(ZAMTREL_IOCTL_QUERY_GEOMETRY, &geo));
    EXPECT_EQ(n, geo.geometry.leb_count);
    EXPECT_EQ(ch_->geom.planes, geo.geometry.planes);

    zamtrel_ioctl_geom_leb_info li = {};
    // LEB numbers run from 0 to n - 1, so n is the first invalid one. The cast relies on n fitting
    // in 16 bits.
    li.leb = (u16)n;
    EXPECT_EQ(-EINVAL, ioctl(ZAMTREL_IOCTL_GEOM_LEB_INFO, &li));
    li.leb = 5;
    ASSERT_EQ(0, ioctl(ZAMTREL_IOCTL_GEOM_LEB_INFO, &li));
    EXPECT_EQ(zmt_leb_capacity(ch_, 5), li.capacity);
    EXPECT_EQ(zmt_leb_raw_capacity(ch_, 5), li.raw_capacity);
    EXPECT_EQ(zmt_leb_usable_pages(ch_, 5), li.pages);

    zamtrel_ioctl_geom_page_info pi = {};
    pi.leb = (u16)n;
    // Unlike the LEB query, the page query succeeds for a LEB out of range and marks its fields
    // with all ones.
    ASSERT_EQ(0, ioctl(ZAMTREL_IOCTL_GEOM_PAGE_INFO, &pi));
    EXPECT_EQ(0xFFFFFFFFu, pi.capacity);
    EXPECT_EQ(0xFFFFFFFFu, pi.plane_raw_capacity[1]);
    pi = {};
    pi.leb = 5;
    pi.page = 3;
    ASSERT_EQ(0, ioctl(ZAMTREL_IOCTL_GEOM_PAGE_INFO, &pi));
    EXPECT_EQ(zmt_page_capacity(ch_, 5, 3), pi.capacity);
    EXPECT_EQ(zmt_page_nv_offset(ch_, 5, 3), pi.nv_offset);
    EXPECT_NE(0u, pi.plane_capacity[0]);
    // For a valid LEB, a plane the card lacks reads as 0, distinct from the all ones of an invalid
    // address.
    if (ch_->geom.planes < 2) {
        EXPECT_EQ(0u, pi.plane_capacity[1]);
        EXPECT_EQ(0u, pi.plane_raw_capacity[1]);
    }

    zamtrel_ioctl_geom_packet_info pk = {};
    pk.nv_addr = zmt_nv_pack((u16)n, 0, 0);
    ASSERT_EQ(0, ioctl(ZAMTREL_IOCTL_GEOM_PACKET_INFO, &pk));
    EXPECT_EQ(0xFFFFFFFFu, pk.chip);
    EXPECT_EQ(0xFFFFFFFFu, pk.pad_offset);
    // Valid offsets stop at the capacity minus one, so this is the first one outside.
    pk.nv_addr = zmt_nv_pack(5, zmt_leb_capacity(ch_, 5), 0);
    ASSERT_EQ(0, ioctl(ZAMTREL_IOCTL_GEOM_PACKET_INFO, &pk));
    EXPECT_EQ(0xFFFFFFFFu, pk.chip) << "an offset at the capacity is outside the LEB";
    pk.nv_addr = zmt_nv_pack(5, 4096, 0);
    ASSERT_EQ(0, ioctl(ZAMTREL_IOCTL_GEOM_PACKET_INFO, &pk));
    EXPECT_NE(0xFFFFFFFFu, pk.pad_offset);

    // Packed to linear and raw: the packed field stays as given; the others
    // agree with the direct conversions.
    const zmt_nv_addr nv = zmt_nv_pack(5, 8192, 0);
    // The direct conversions provide the expected values for the command's answers below.
    zmt_paddr_rec pr;
    zmt_nv_addr_to_paddr(ch_, nv, &pr);
    const zmt_paddr packed = zmt_paddr_rec_pack(&pr);
    zmt_paddr_rec raw;
    (void)zmt_nv_addr_to_raw_paddr(ch_, nv, &raw);
    zamtrel_ioctl_geom_convert_addr cv = {};
    // The low bits select the source form (1 linear, 2 packed, 3 raw), and bits 16, 17 and 18
    // request the linear, packed and raw results. Here packed goes in, and linear and raw come
    // out.
    cv.control = 2 | (1u << 16) | (1u << 18);
    cv.paddr = packed;
    ASSERT_EQ(0, ioctl(ZAMTREL_IOCTL_GEOM_CONVERT_ADDR, &cv));
    EXPECT_EQ(packed, cv.paddr);
    EXPECT_EQ(nv, cv.nv_addr);
    EXPECT_EQ(zmt_paddr_rec_pack(&raw), cv.raw_paddr);
    // Raw back to the other two forms.
    cv = {};
    cv.control = 3 | (1u << 16) | (1u << 17);
    cv.raw_paddr = zmt_paddr_rec_pack(&raw);
    ASSERT_EQ(0, ioctl(ZAMTREL_IOCTL_GEOM_CONVERT_ADDR, &cv));
    EXPECT_EQ(nv, cv.nv_addr);
    EXPECT_EQ(packed, cv.paddr);
    // Linear with nothing requested leaves every field.
    cv = {};
    cv.control = 1;
    cv.nv_addr = nv;
    // A marker that must survive, since bit 17 is not set.
    cv.paddr = 0x1234;
    ASSERT_EQ(0, ioctl(ZAMTREL_IOCTL_GEOM_CONVERT_ADDR, &cv));
    EXPECT_EQ(0x1234u, cv.paddr);
    // 0 and 4 lie just outside the three source forms. A result is requested as well, so only the
    // selector can cause the refusal.
    for (u32 sel : {0u, 4u}) {
        cv.control = sel | (1u << 16);
        EXPECT_EQ(-EINVAL, ioctl(ZAMTREL_IOCTL_GEOM_CONVERT_ADDR, &cv)) << sel;
    }
}

}  // namespace
}  // namespace zmt_test
