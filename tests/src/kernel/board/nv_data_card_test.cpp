// A card's NV data through bring-up: a blank card starts a fresh record;
// a format writes the record's history into every erase-block header; the
// next bring-up loads it from the media and continues it (same origin, a
// larger generation, the physical counters carried on).
#include "bringup_fixture.h"

#include <zamtrel/zmt_nv_history.h>

#include "board/zmt_nv_data.h"
#include "control/zmt_control.h"
#include "datapath/zmt_attach.h"
#include "datapath/zmt_bio.h"
#include "datapath/zmt_device.h"

#include <zamtrel/zmt_ioctl.h>
#include "channel/lebmap/zmt_lebmap.h"
#include "store/format/zmt_format.h"
#include "store/log/zmt_eb_header.h"
#include "store/log/zmt_log_state.h"
#include "store/scan/zmt_eb_scan.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace zmt_test {
namespace {

class NvDataCard : public bringup_fixture {
protected:
    // The history blocks of every formatted LEB's header.
    static std::vector<zmt_nv_history> headers(zamtrel_channel *ch) {
        std::vector<zmt_nv_history> out;
        std::vector<u8> buf(zmt_eb_header_read_bytes(ch));
        for (u32 l = 0; l < ch->lebmap->leb_count; l++) {
            zmt_eb_header *h = nullptr;
            if (zmt_leb_map_get_state(ch, (u16)l) != 0 || zmt_read_eb_header_area(ch, buf.data(), (u16)l, &h, 0) ||
                !h || h->opcode != ZMT_OP_EB_OPENER)
                continue;
            zmt_nv_history nv;
            memcpy(&nv, h->nv_history, sizeof nv);
            out.push_back(nv);
        }
        return out;
    }
    static int ioctl(zamtrel_nand_device *d, u32 cmd, void *arg) {
        zmt_ctl_caller who = {1, 1};
        return zamtrel_control_ioctl(d, cmd, arg, &who);
    }
    // The history commands on a formatted card.
    static void commands(zamtrel_nand_device *d) {
        zamtrel_channel *ch = chan(d);
        // A caller-sized entry count is bounded by the largest table: the
        // answer is every entry there is, never a huge allocation.
        std::vector<u8> buf(sizeof(zmt_history_query) + ZMT_NV_USAGE_CAPACITY * sizeof(zmt_history_entry));
        zmt_history_query q = {};
        q.type = ZMT_HISTORY_PHYS_WRITTEN;
        q.wanted = 0xFFFFFFFFu;
        memcpy(buf.data(), &q, sizeof q);
        ASSERT_EQ(0, ioctl(d, ZAMTREL_IOCTL_QUERY_HISTORY, buf.data()));
        memcpy(&q, buf.data(), sizeof q);
        EXPECT_GE(q.copied, 1u);
        EXPECT_EQ(0u, q.remaining);
        EXPECT_NE(0u, q.origin);
        zmt_history_entry e0;
        memcpy(&e0, buf.data() + sizeof q, sizeof e0);
        EXPECT_GE(e0.a, q.origin);

        zmt_history_query sum = {};
        sum.type = ZMT_HISTORY_FPGA_TEMP;
        ASSERT_EQ(0, ioctl(d, ZAMTREL_IOCTL_QUERY_HISTORY, &sum));
        EXPECT_GE(sum.wanted, 1u) << "the summary answers the table's entry count";
        EXPECT_EQ(sum.wanted, sum.copied);
        for (u32 type : {0u, 6u}) {
            zmt_history_query bad = {};
            bad.type = type;
            EXPECT_EQ(-EINVAL, ioctl(d, ZAMTREL_IOCTL_QUERY_HISTORY, &bad));
        }
        EXPECT_TRUE(vmk::log_contains("Unknown history type 6"));
        memset(buf.data(), 0, buf.size());
        q = {};
        q.type = ZMT_HISTORY_PHYS_READ;
        q.wanted = 4;
        q.start = 5;
        q.end = 6;
        memcpy(buf.data(), &q, sizeof q);
        EXPECT_EQ(-ERANGE, ioctl(d, ZAMTREL_IOCTL_QUERY_HISTORY, buf.data()));

        std::unique_ptr<zmt_nv_history> block(new zmt_nv_history{});
        ASSERT_EQ(0, ioctl(d, ZAMTREL_IOCTL_GET_HISTORY_DATA, block.get()));
        EXPECT_EQ(ZMT_NV_MAGIC, block->magic);
        EXPECT_EQ(ZMT_NV_MAGIC, block->trailing_magic);
        EXPECT_EQ(-EINVAL, ioctl(d, ZAMTREL_IOCTL_SET_HISTORY_DATA, block.get())) << "only while reconfiguring";
        ch->vc_merge_split = 1;
        for (u16 cap : {491, 1000}) {
            zmt_nv_history bad = *block;
            bad.usage_capacity = cap;
            EXPECT_EQ(-EINVAL, ioctl(d, ZAMTREL_IOCTL_SET_HISTORY_DATA, &bad)) << cap;
        }
        zmt_nv_history bad = *block;
        bad.temp_capacity = 200;
        EXPECT_EQ(-EINVAL, ioctl(d, ZAMTREL_IOCTL_SET_HISTORY_DATA, &bad));
        zmt_nv_history good = *block;
        good.phys_written += 1ull << 30;
        EXPECT_EQ(0, ioctl(d, ZAMTREL_IOCTL_SET_HISTORY_DATA, &good));
        EXPECT_EQ(good.phys_written, ch->nv_phys_written) << "the live counter continues from the block";
        ch->vc_merge_split = 0;

        zamtrel_ioctl_format_info fi = {};
        EXPECT_EQ(0, ioctl(d, ZAMTREL_IOCTL_QUERY_FORMAT_INFO, &fi));
        EXPECT_EQ(ZMT_EB_HEADER_VERSION, fi.version);
        EXPECT_EQ(512u, fi.sector_size);
        EXPECT_NE(0u, fi.sector_count);
        EXPECT_EQ(0x40, fi.uuid[0]);
        EXPECT_EQ(1u, fi.type);
        zamtrel_ioctl_timestamps ts = {};
        EXPECT_EQ(0, ioctl(d, ZAMTREL_IOCTL_QUERY_TIMESTAMPS, &ts));
        EXPECT_EQ(block->origin_time, ts.origin);
        EXPECT_EQ(block->first_use_time, ts.first_use);
        zamtrel_ioctl_nv_flags nf = {};
        nf.reserved2[0] = 9;
        EXPECT_EQ(0, ioctl(d, ZAMTREL_IOCTL_QUERY_NV_FLAGS, &nf));
        EXPECT_EQ(0, nf.nv_scan_skipped);
        EXPECT_EQ(0, nf.reserved2[0]);
    }
};

// An attach keeps its result in the card, and the attached device's byte
// counters go on from the card's lifetime totals; the record's update
// takes them (and the seconds attached) from the device.
TEST_F(NvDataCard, AttachKeepsItsResultAndContinuesTheLifetimeCounters) {
    slot &c = plug(small());
    ASSERT_TRUE(load({"brevon_load_midprom=0", "auto_attach=0"}));
    zamtrel_nand_device *d = dev_of(c);
    ASSERT_NE(nullptr, d) << host_log();
    zamtrel_channel *ch = chan(d);
    ASSERT_NO_FATAL_FAILURE(format(ch));
    const u64 total_w = 1000 * 4096ull, total_r = 300 * 4096ull;
    zamtrel_spin_lock(&d->nv_lock);
    d->nv_data->history.logical_written = total_w;
    d->nv_data->history.logical_read = total_r;
    zamtrel_spin_unlock(&d->nv_lock);
    d->last_attach_result = 1;
    EXPECT_EQ(-EBUSY, zmt_attach_device(ch, 1025, 0, nullptr));
    EXPECT_EQ(-EBUSY, d->last_attach_result);
    zmt_device *dev = nullptr;
    ASSERT_EQ(0, zmt_attach_device(ch, d->devnum, 0, &dev)) << host_log();
    EXPECT_EQ(0, d->last_attach_result);
    std::vector<u8> buf(8 * 512, 0x3C);
    ASSERT_EQ(0, zmt_device_write_sync(dev, 10, 8, buf.data()));
    ASSERT_EQ(0, zmt_device_read_sync(dev, 10, 8, buf.data()));
    zamtrel_ioctl_statistics st = {};
    ASSERT_EQ(0, ioctl(d, ZAMTREL_IOCTL_QUERY_STATISTICS, &st));
    EXPECT_EQ(total_w + buf.size(), st.logical_bytes_written);
    EXPECT_EQ(total_r + buf.size(), st.logical_bytes_read);
    zmt_nv_history h = {};
    ASSERT_EQ(0, zmt_nv_data_read_history(d, &h));
    EXPECT_EQ(total_w + buf.size(), h.logical_written);
    EXPECT_EQ(total_r + buf.size(), h.logical_read);
    EXPECT_GE((u64)h.attached_seconds, d->nv_attached_base);
    EXPECT_EQ(0, zmt_detach_device(ch, 0));
}

TEST_F(NvDataCard, FormatWritesTheHistoryAndTheNextBringUpContinuesIt) {
    slot &c = plug(small());
    ASSERT_TRUE(load({"brevon_load_midprom=0"}));
    zamtrel_nand_device *d = dev_of(c);
    ASSERT_NE(nullptr, d) << host_log();
    ASSERT_NE(nullptr, d->nv_data);
    EXPECT_TRUE(logged("No NV data available")) << host_log();
    EXPECT_TRUE(logged("Init NV data"));
    zmt_nv_history first;
    ASSERT_EQ(0, zmt_nv_data_read_history(d, &first));
    EXPECT_EQ(ZMT_NV_MAGIC, first.magic);
    EXPECT_NE(0u, first.first_use_time);
    EXPECT_EQ(first.first_use_time + 94608000ull, first.target_time);

    ASSERT_NO_FATAL_FAILURE(format(chan(d)));
    std::vector<zmt_nv_history> on_media = headers(chan(d));
    ASSERT_FALSE(on_media.empty()) << host_log();
    u64 newest = 0, stored_written = 0;
    for (const zmt_nv_history &h : on_media) {
        EXPECT_EQ(ZMT_NV_MAGIC, h.magic);
        EXPECT_EQ(ZMT_NV_MAGIC, h.trailing_magic);
        EXPECT_EQ(first.origin_time, h.origin_time);
        EXPECT_GE(h.usage_count, 1u);
        EXPECT_EQ(490u, h.usage_capacity);
        if (h.generation > newest) {
            newest = h.generation;
            stored_written = h.phys_written;
        }
    }
    EXPECT_GT(chan(d)->nv_phys_written, 0u) << "the format's programs are counted";

    ASSERT_NO_FATAL_FAILURE(commands(d));

    EXPECT_EQ(unload().leaked_allocations, 0u);
    ASSERT_TRUE(load({"brevon_load_midprom=0"}));
    d = dev_of(c);
    ASSERT_NE(nullptr, d);
    zmt_nv_history again;
    ASSERT_EQ(0, zmt_nv_data_read_history(d, &again));
    EXPECT_EQ(first.origin_time, again.origin_time) << "loaded, not made afresh";
    EXPECT_EQ(first.first_use_time, again.first_use_time);
    EXPECT_GT(again.generation, newest);
    EXPECT_GE(again.phys_written, stored_written) << "the physical written count goes on from the stored one";
    EXPECT_GT(stored_written, 0u);
    EXPECT_GE(chan(d)->nv_phys_written, stored_written);
}

}  // namespace
}  // namespace zmt_test
