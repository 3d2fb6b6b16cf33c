// A formatted small card on the card model and its attached device: bios
// through the real dispatch, attach and detach through the real data path.
// A power cycle is the card closed and opened again from its directory.
#ifndef TESTS_SRC_KERNEL_DATAPATH_DEVICE_FIXTURE_H
#define TESTS_SRC_KERNEL_DATAPATH_DEVICE_FIXTURE_H

#include <gtest/gtest.h>

#include "src/kernel/channel/card_session.h"

#include "kzmt_time.h"
#include "channel/zmt_chan_fail.h"
#include "channel/zmt_channel.h"
#include "datapath/zmt_attach.h"
#include "datapath/zmt_bio.h"
#include "datapath/zmt_device.h"
#include "datapath/zmt_fwdmap.h"
#include "store/format/zmt_format.h"
#include "store/log/zmt_log_state.h"
#include "store/meta/zmt_mblk.h"
#include "store/meta/zmt_mdtree.h"
#include "zmt-lrbtree/lrbtree.h"

#include <vector>

namespace zmt_test {

class DeviceCard : public ::testing::Test, protected card_session {
protected:
    static constexpr u64 kSectors = 200000;
    zmt_device *dev = nullptr;
    bool format_at_setup = true;   // false: the card stays blank
    int max_requests = 0;          // the channel's request pools; 0: the module's default
    bool atomic_writes = false;    // formats offer atomic writes

    void SetUp() override {
        ASSERT_EQ(0, zmt_format_registry_init());
        ASSERT_EQ(0, zmt_lrbtree_global_init());
        configure = [this](zamtrel_channel *c) {
            c->board.default_capacity_mb = 80000;
            if (max_requests)
                c->params.max_requests = max_requests;
        };
        open("zmt-device");
        ASSERT_EQ(0, zmt_mblk_cache_init());
        zmt_attach_layer_init();
        zmt_datapath_register_upper();
        ASSERT_NE(nullptr, power_on());
        if (format_at_setup)
            format();
    }
    void TearDown() override {
        if (ch && ch->client)
            zmt_detach_device(ch, ZMT_DETACH_NO_CHECKPOINT);
        dev = nullptr;
        if (ch)
            zmt_format_cancel_wait(ch);
        zmt_datapath_unregister_upper();
        zmt_attach_layer_cleanup();
        zmt_mblk_cache_cleanup();
        close();
        zmt_format_registry_cleanup();
    }
    void format(u32 sector_size = 512) {
        zamtrel_ioctl_format q = {};
        q.sector_size = sector_size;
        q.sector_count = kSectors;
        q.fast_rescan = 1;
        q.atomic_writes = atomic_writes;
        q.store_sectors = ZMT_FORMAT_STORE_RESERVE_MIN;
        for (u32 i = 0; i < 16; i++)
            q.uuid[i] = (u8)(0xA0 + i);
        ASSERT_EQ(0, zmt_format_start(ch, &q)) << host_log();
        zmt_wait_on_states(&ch->client_state, 1, ZMT_CLIENT_DETACHED);
        zamtrel_spin_unlock_irqrestore(&ch->client_state.lock);
        ASSERT_EQ(0, ch->format_status_result) << host_log();
    }
    void attach(u32 flags = 0, u32 index = 0) {
        ASSERT_EQ(0, zmt_attach_device(ch, index, flags, &dev)) << host_log();
        ASSERT_NE(nullptr, dev);
    }
    void detach(u32 flags = 0) {
        ASSERT_EQ(0, zmt_detach_device(ch, flags)) << host_log();
        dev = nullptr;
    }
    // A power cut: nothing more reaches the media, the card loses what it
    // had not programmed.
    void power_cut() {
        slot->card->faults().power_cut();
        brevon_fail_channel(ch);
        if (ch && ch->client)
            zmt_detach_device(ch, ZMT_DETACH_NO_CHECKPOINT);
        dev = nullptr;
        zmt_format_cancel_wait(ch);
        power_off();
        ASSERT_NE(nullptr, power_on());
    }

    static void fill(u8 *p, u64 lba, u32 gen) {
        for (u32 i = 0; i < 512; i++)
            p[i] = (u8)(lba * 13 + gen * 7 + i + (i >> 8));
    }
    std::vector<u8> pattern(u64 lba, u32 n, u32 gen) {
        std::vector<u8> b((size_t)n * 512);
        for (u32 i = 0; i < n; i++)
            fill(&b[(size_t)i * 512], lba + i, gen);
        return b;
    }
    s32 write(u64 lba, u32 n, u32 gen) {
        std::vector<u8> b = pattern(lba, n, gen);
        return zmt_device_write_sync(dev, lba, n, b.data());
    }
    // A bio of the given form, submitted and waited for: its result; the
    // submit's result in *submit.
    s32 bio_io(u8 cmd, u64 offset, u64 size, void *buf, u32 flags = 0, s32 *submit = nullptr) {
        kzmt_bio *bio = kzmt_bio_alloc(dev);
        EXPECT_NE(nullptr, bio);
        if (!bio)
            return -ENOMEM;
        bio->cmd = cmd;
        bio->flags = KZMT_BIO_WAIT | flags;
        bio->offset = offset;
        bio->size = size;
        if (buf && size) {
            EXPECT_EQ(0, kzmt_sgl_map_bytes(bio->sgl, buf, (u32)size));
        }
        s32 rc = kzmt_bio_submit(bio);
        if (submit)
            *submit = rc;
        s32 res = zmt_bio_wait(bio);
        kzmt_bio_free(bio);
        return res;
    }
};

}  // namespace zmt_test

#endif
