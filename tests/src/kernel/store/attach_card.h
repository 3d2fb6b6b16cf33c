// A formatted card on the card model whose log is attached the way the
// device attaches it, and a stand-in for the data path: it appends host
// packets through the real log, keeps the forward map the data path would
// keep, and knows where every acknowledged sector is (the reference map). A
// stand-in for the detach writes the metadata checkpoint through the real
// log as the detach does: the metadata header, every metadata block (the
// forward map's and the LEB records'), the checkpoint note and the
// shut-down note, then a flush.
//
// A power cycle is the card closed and opened again from its directory:
// pages the card had not programmed are gone.
#ifndef TESTS_SRC_KERNEL_STORE_ATTACH_CARD_H
#define TESTS_SRC_KERNEL_STORE_ATTACH_CARD_H

#include <gtest/gtest.h>

#include "src/kernel/channel/card_session.h"

#include "src/kernel/store/append_place.h"
#include "src/kernel/store/checkpoint_writer.h"

#include "kzmt_config.h"
#include "kzmt_mem.h"
#include "channel/zmt_channel.h"
#include "channel/zmt_req_engine.h"
#include "channel/zmt_request.h"
#include "store/format/zmt_format.h"
#include "store/log/zmt_eb_header.h"
#include "store/log/zmt_log.h"
#include "store/log/zmt_log_init.h"
#include "store/log/zmt_log_leb.h"
#include "store/log/zmt_log_note_write.h"
#include "store/log/zmt_log_pool.h"
#include "store/log/zmt_log_req.h"
#include "store/log/zmt_log_state.h"
#include "store/meta/zmt_leb_record.h"
#include "store/meta/zmt_mblk.h"
#include "store/meta/zmt_mdtree.h"
#include "store/meta/zmt_vbm.h"
#include "store/meta/zmt_vbm_rec.h"
#include "store/scan/zmt_eb_scan.h"
#include "store/scan/zmt_log_scan.h"
#include "datapath/zmt_device.h"

#include <vmk/log.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace zmt_test {

class AttachCard : public ::testing::Test, protected card_session {
protected:
    static constexpr u64 kSectors = 200000;  // the device's capacity
    zmt_log log{};
    zmt_log_info info[4]{};
    zmt_mdtree *map = nullptr;
    zmt_device dev{};
    bool up = false;
    bool cache_device = false;  // the device says it is cache-formatted
    u32 fast_rescan = 1;        // of the format: 1 every packet noted in the index lists, 0 none
    // Where each acknowledged sector is: LBA -> log address.
    std::map<u64, u64> ref;
    u32 generation = 0;   // bumps with every write, so rewritten sectors differ

    void SetUp() override {
        ASSERT_EQ(0, zmt_format_registry_init());
        // The model is far smaller than any entry of the capacity table.
        configure = [](zamtrel_channel *c) { c->board.default_capacity_mb = 80000; };
        open("zmt-attach");
        ASSERT_EQ(0, zmt_mblk_cache_init());
        ASSERT_NE(nullptr, power_on());
        zamtrel_ioctl_format q = {};
        q.sector_size = 512;
        q.sector_count = kSectors;
        q.fast_rescan = fast_rescan;
        q.store_sectors = ZMT_FORMAT_STORE_RESERVE_MIN;
        for (u32 i = 0; i < 16; i++)
            q.uuid[i] = (u8)(0xA0 + i);
        ASSERT_EQ(0, zmt_format_start(ch, &q)) << host_log();
        zmt_wait_on_states(&ch->client_state, 1, ZMT_CLIENT_DETACHED);
        zamtrel_spin_unlock_irqrestore(&ch->client_state.lock);
        ASSERT_EQ(0, ch->format_status_result) << host_log();
    }
    void TearDown() override {
        down();
        if (ch)
            zmt_format_cancel_wait(ch);
        zmt_mblk_cache_cleanup();
        close();
        zmt_format_registry_cleanup();
    }

    // The attach up to the scan: the header scan, the log over the channel,
    // the relink, an empty forward map of the device's capacity.
    void bring_up() {
        log = zmt_log{};
        ASSERT_EQ(0, zmt_log_lebs_create(&log, ch->geom.num_erase_blocks));
        zmt_log_info_clear(info, 4);
        ASSERT_EQ(0, zmt_read_eb_headers(ch, log.lebs, info, 4, 0)) << host_log();
        log.dev_name = "zmc7";
        ASSERT_EQ(0, zmt_log_init(&log, "data", ch, log.lebs, &info[0])) << host_log();
        up = true;
        ASSERT_EQ(0, zmt_log_attach_relink(&log)) << host_log();
        ASSERT_EQ(0, zmt_vbm_start(&log));
        ASSERT_EQ(0, zmt_mdtree_create(&map, &log, log.info.capacity, log.info.capacity));
        log.mdtree = map;
        // The channel's client is a block device from before the attach's
        // first state on: the log it recovers keeps its EB notes live.
        ch->client_kind = ZMT_CLIENT_KIND_BLOCK;
        ASSERT_TRUE(zmt_transition_state(&ch->client_state, ZMT_CLIENT_ATTACHING, 1, ZMT_CLIENT_DETACHED));
        dev = {};
        dev.name = "zmc7";
        dev.log = &log;
        dev.channel = ch;
        dev.cache_format = cache_device ? 1 : log.info.cache_format;
    }
    // The scan, then what the attach does after it: the erased LEBs into
    // the free pool, the log running. The scan's result.
    int attach(u32 flags = 0) {
        bring_up();
        if (HasFatalFailure())
            return -999;
        int rc = zmt_log_scan(&dev, flags);
        if (rc)
            return rc;
        EXPECT_EQ(0, zmt_log_attach_erased_lebs(&log));
        zmt_transition_state(&log.state, ZMT_LOG_RUNNING, 0);
        zmt_transition_state(&ch->client_state, ZMT_CLIENT_ATTACHED, 0);
        return 0;
    }
    // Undoes the attach (nothing more reaches the media), once the
    // metadata block writes in flight are done with the blocks' pages.
    void down() {
        if (!up)
            return;
        zmt_log_md_writes_wait(&log);
        zmt_vbm_release_requests(&log);
        if (map)
            zmt_mdtree_destroy(map);
        map = nullptr;
        log.mdtree = nullptr;
        zmt_log_teardown(&log);
        zmt_log_lebs_destroy(&log);
        zmt_transition_state(&ch->client_state, ZMT_CLIENT_DETACHED, 0);
        ch->client_kind = ZMT_CLIENT_KIND_NONE;
        up = false;
    }
    // Power cut: whatever the card had not programmed is lost.
    void power_cycle() {
        down();
        zmt_format_cancel_wait(ch);
        power_off();
        ASSERT_NE(nullptr, power_on());
    }

    // The bytes of sector i of a write of the given generation.
    static void fill_sector(u8 *p, u64 lba, u32 gen) {
        for (u32 i = 0; i < 512; i++)
            p[i] = (u8)(lba * 13 + gen * 7 + i);
    }
    // Appends n host sectors from lba on as the data path does and maps
    // them; a flush makes the card program them before it completes. The
    // sectors' bytes are the generation's, or n x 512 bytes of data.
    void write(u64 lba, u32 n, bool flush = false, const u8 *data = nullptr) {
        std::vector<u8> buf((size_t)n * 512);
        generation++;
        for (u32 i = 0; i < n; i++)
            fill_sector(&buf[(size_t)i * 512], lba + i, generation);
        if (data)
            std::copy(data, data + buf.size(), buf.begin());
        zamtrel_ioctx *ctx = brevon_request_get(ch, 1);
        ASSERT_NE(nullptr, ctx);
        brevon_request *r = ctx->request;
        r->type = BREVON_REQ_APPEND;
        zmt_request_set_flush_queue(r, flush ? 2 : 3);
        zmt_log_request_packets(r, &log.eb_layout, ZMT_OP_DATA, n, lba);
        ASSERT_EQ(0, kzmt_sgl_map_bytes(r->sgl, buf.data(), r->length));
        r->flags |= BREVON_RF_SYNC | BREVON_RF_IOCTX_DONE;
        const zmt_test::append_place at = zmt_test::submit_and_place(log, ch->eb_layout, ctx, n);
        ASSERT_EQ(0, at.status) << host_log();
        ASSERT_LE(at.rest_count, n);
        for (u32 i = 0; i < n; i++) {
            u64 a = i < at.first_count ? at.first + i : at.rest + (i - at.first_count);
            ref[lba + i] = a;
            u64 net = 0;
            ASSERT_EQ(0, zmt_mdtree_add(map, lba + i, 1, a, &net, nullptr));
        }
    }
    // A barrier on the flush queue: everything appended so far is programmed.
    void flush() { ASSERT_EQ(0, flush_barrier(ch)) << host_log(); }
    // Seeded writes over the device: extents of 1 to 64 sectors, some of
    // them rewriting earlier ones.
    void write_seeded(u32 seed, u32 extents, u64 span = 20000) {
        u32 x = seed * 2654435761u + 1;
        for (u32 e = 0; e < extents && !HasFatalFailure(); e++) {
            x = x * 1103515245u + 12345u;
            u64 lba = (x >> 8) % span;
            x = x * 1103515245u + 12345u;
            u32 n = 1 + (x >> 10) % 64;
            write(lba, n);
        }
    }

    // Where a checkpoint write is cut short.
    enum Cut { kComplete, kAfterHeader, kBeforeShutdownNote };
    // The detach's checkpoint (checkpoint_writer.h) of the forward map,
    // the shut-down note's sequence raised by seq_delta. A cut checkpoint
    // is flushed only with flush_cut (else its last page is lost to the
    // power cut that follows).
    void checkpoint(u32 version = ZMT_METADATA_VERSION, Cut cut = kComplete, u64 seq_delta = 0,
                    bool flush_cut = true) {
        static constexpr CheckpointStop kStops[] = {kCheckpointWhole, kCheckpointAfterHeader,
                                                    kCheckpointBeforeShutdownNote};
        // Appends complete in log order: behind the note every block write
        // has completed, and the detach learns how they went.
        u32 in_flight = 0;
        ASSERT_EQ(0, write_checkpoint(&log, map, version, kStops[cut], seq_delta, flush_cut, &in_flight))
            << host_log();
        EXPECT_EQ(0u, in_flight);
    }
    // A clean detach: the checkpoint, then the card powered off.
    void clean_detach(u32 version = ZMT_METADATA_VERSION, u64 seq_delta = 0) {
        checkpoint(version, kComplete, seq_delta);
        if (HasFatalFailure())
            return;
        power_cycle();
    }

    // The forward map's host sectors as LBA -> log address.
    std::map<u64, u64> mapped() {
        struct Collect {
            std::map<u64, u64> *out;
            static int on(u64 lba, u64 n, void *c, u64 a, lrbtree_run *) {
                for (u64 i = 0; i < n; i++)
                    (*static_cast<Collect *>(c)->out)[lba + i] = a + i;
                return 0;
            }
        };
        std::map<u64, u64> out;
        Collect c{&out};
        static const zmt_mdtree_range_ops ops = {Collect::on, zmt_mdtree_skip_empty, nullptr};
        EXPECT_EQ(0, zmt_mdtree_enumerate(map, 0, log.info.capacity, &ops, &c, 0));
        return out;
    }
    // Every mapped sector reads back from the media with the bytes of its
    // last acknowledged write.
    void expect_reads_back(u32 stride = 1) {
        std::vector<u8> pkt(ch->eb_layout.packet_stride), want(512);
        const u32 H = ch->eb_layout.leading_bytes, P = ch->eb_layout.packet_stride;
        u32 k = 0, bad = 0;
        for (const auto &[lba, a] : mapped()) {
            if (k++ % stride)
                continue;
            u16 leb = (u16)zmt_log_addr_leb(&log, a);
            u32 off = H + zmt_log_addr_packet(&log, a) * P;
            ASSERT_EQ(0, zmt_read_raw_sync(ch, (u64)off | ((u64)leb << 32), pkt.data(), P, 0x40000)) << lba;
            zmt_packet_header h = zmt_packet_header_get(pkt.data());
            if (h.lba != lba && bad++ < 5)
                ADD_FAILURE() << "sector " << lba << " at " << leb << "+" << off << " holds LBA " << h.lba;
        }
        EXPECT_EQ(0u, bad);
    }
    long log_at(const std::string &needle, size_t from = 0) { return vmk::log_find(needle, from); }
};

}  // namespace zmt_test

#endif
