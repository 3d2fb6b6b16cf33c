// A log for store and forward-map tests: the block store is real; the LEB
// chain, the sequence numbers, the packet counts and the media that
// metadata blocks are written to are plain memory.
#ifndef TESTS_SRC_KERNEL_STORE_MEM_LOG_H
#define TESTS_SRC_KERNEL_STORE_MEM_LOG_H

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "kzmt_lock.h"
#include "kzmt_mem.h"
#include "store/log/zmt_log.h"
#include "store/log/zmt_log_leb.h"
#include "store/meta/zmt_mblk.h"

struct MemLog {
    zmt_log log{};
    u32 packets = 1000;       // per LEB
    u16 lebs = 4096;
    std::map<u64, std::vector<u8>> media;  // written blocks by key
    std::vector<u32> failures;
    int write_result = 0;

    static MemLog *of(zmt_log *l) { return static_cast<MemLog *>(l->owner); }

    static int next_leb(zmt_log *l, u16 leb, u16 *next) {
        MemLog *m = of(l);
        if (leb + 1u >= m->lebs) {
            *next = 0xFFFF;
            return -EIO;
        }
        *next = (u16)(leb + 1);
        return 0;
    }
    static u32 leb_packets(zmt_log *l, u16) { return of(l)->packets; }
    static u64 leb_sequence(zmt_log *, u16 leb) { return leb + 1u; }
    static int write_block(zmt_log *l, zmt_mblk *b) {
        MemLog *m = of(l);
        if (m->write_result)
            return m->write_result;
        const u8 *p = static_cast<const u8 *>(zmt_mblk_data(b));
        m->media[zmt_mblk_key(b)] = std::vector<u8>(p, p + ZMT_MBLK_PAGE);
        return 0;
    }
    static void fail(zmt_log *l, u32 reason) { of(l)->failures.push_back(reason); }

    static const zmt_log_store_ops *ops() {
        static const zmt_log_store_ops o = {next_leb, leb_packets, leb_sequence, write_block, fail};
        return &o;
    }

    // Once per process: the page pool, the heaps and the structure cache.
    static void global_init() {
        static bool done = false;
        if (done)
            return;
        ASSERT_EQ(0, izmt_init_memory());
        ASSERT_EQ(0, zmt_mblk_cache_init());
        done = true;
    }

    int init(u8 prealloc = 0) {
        global_init();
        log.dev_name = "zmc7";
        log.ops = ops();
        log.owner = this;
        log.addr_stride = packets + 1;
        log.sector_size = 512;
        log.prealloc = prealloc;
        log.alloc_flag = 1;
        return zmt_mblk_log_init(&log);
    }
    void teardown() { zmt_mblk_log_teardown(&log); }

    // Gives the log `count` fresh per-LEB records (their bitmap locks made)
    // and lays its metadata out over them. 0 or the layout's code.
    int give_lebs(std::vector<zmt_log_leb> &records, u16 count) {
        records.assign(count, zmt_log_leb{});
        for (auto &l : records)
            zamtrel_init_spin(&l.bitmap_data_lock, "bitmap_data_lock");
        log.lebs = records.data();
        log.chan_lebs = count;
        return zmt_log_md_layout_init(&log.md_layout, &log, 0, count);
    }

    u64 addr(u32 leb, u32 packet) const { return 16 + (u64)leb * (packets + 1) + packet; }

    // Writes every block of the store to the media map.
    int write_all() { return zmt_mblk_for_each(&log, zmt_mblk_write, nullptr); }

    // A restart: every cached block goes, then the written ones come back
    // the way the scan loads metadata packets.
    void reload() {
        zmt_mblk_drop_all(&log);
        for (auto &kv : media) {
            zmt_mblk *b = nullptr;
            ASSERT_EQ(0, zmt_mblk_get(&b, &log, ZMT_MD_REGION_ANY, kv.first, ZMT_MBLK_FIND_OR_CREATE));
            memcpy(zmt_mblk_data(b), kv.second.data(), ZMT_MBLK_PAGE);
            zmt_mblk_set_dirty(b);
            zmt_mblk_put(&log, b);
        }
    }
};

#endif
