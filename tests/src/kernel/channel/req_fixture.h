// A channel for request-engine unit tests: geometry, LEB map, request pools,
// budgets, IOC pools and engine state are real; the register blocks and both
// rings are plain memory, so tests read the command ring the engine wrote and
// fake the completion counters the interrupt path would advance.
#ifndef TESTS_SRC_KERNEL_REQ_FIXTURE_H
#define TESTS_SRC_KERNEL_REQ_FIXTURE_H

#include <gtest/gtest.h>

#include "kzmt_mem.h"
#include "channel/lebmap/zmt_lebmap.h"
#include "channel/zmt_brevon_chan.h"
#include "channel/zmt_channel.h"
#include "channel/zmt_cmd_ring.h"
#include "channel/zmt_completion.h"
#include "channel/zmt_req_engine.h"
#include "channel/zmt_request.h"
#include "channel/zmt_resources.h"
#include "src/kernel/channel/mem_regs.h"

#include <vmk/clock.h>
#include <vmk/log.h>

#include <memory>
#include <string>
#include <vector>

// Builds a running channel over the MemRegs buffers and lets a test play the hardware. A test
// calls setup() once, submits requests, runs the engine with service(), reads what it wrote with
// entries(), then calls complete_all() and service() again to see the completions. Done and
// log_has() catch what the engine reports by callback and log. The buffers sit in the base class,
// so they outlive ch and the destructor body.
struct EngineChannel : MemRegs {
    std::unique_ptr<zamtrel_channel> ch{new zamtrel_channel{}};
    bool ready = false;

    // 7 data pads + parity, 4 pages per bank, 16 LEBs, 512-byte ECC chunks.
    int setup(u32 banks = 1, u32 max_requests = 64) {
        if (izmt_init_memory() || brevon_request_caches_init())
            return -12;
        zamtrel_channel *c = ch.get();
        c->bus_name = "engch";
        attach(c);
        zmt_chan_board_defaults(c);
        zmt_chan_params_load(c);
        // Set after zmt_chan_params_load, so the test's values stand whatever was loaded.
        c->params.max_requests = (int)max_requests;
        c->params.read_pipe_depth = 32;
        c->params.bypass_ecc = 0;
        zmt_nand_geometry &g = c->geom;
        g.banks = banks;
        g.planes = 1;
        g.data_pads = 7;
        g.parity_width = 1;
        g.total_pads = 8;
        g.hw_lanes = 8;
        g.used_lanes = 8;
        g.alignment = 8;
        g.second_alignment = 8;
        g.num_erase_blocks = 16;
        g.block_num_pages = 4 * banks;
        g.nand_page_data_bytes = 8192;
        g.nand_spare_bytes = 448;
        g.nand_raw_page_bytes = 8640;
        g.ecc_chunk_size = 512;
        g.ecc_chunk_size_raw = 568;
        g.max_transfer_size = 8 * 0xFFFFFF;
        // Base-2 logarithm of the bank count: 1, 2, 4 and 8 give 0, 1, 2 and 3. Any other count
        // also gets 3, so pass one of these four.
        c->bank_shift = banks == 1 ? 0 : banks == 2 ? 1 : banks == 4 ? 2 : 3;
        brevon_channel_locks_init(c);
        if (zmt_chan_state_init(c))
            return -12;
        // A starting size for creating the map: 7 pads x 8640 raw bytes are 60480, which hold 106
        // whole chunks of 568, and 106 x 512 is 54272.
        g.page_size = 54272;
        if (zmt_leb_map_create(c))
            return -12;
        // The map's own figure for bank 0 replaces the starting size, and the LEB sizes below
        // derive from it.
        g.page_size = zmt_leb_map_bank_data_bytes(c, 0, 0);
        g.min_page_size = g.page_size;
        g.leb_data_bytes = g.page_size * g.block_num_pages;
        g.min_leb_data_bytes = g.leb_data_bytes;
        if (brevon_initialize_request_allocator(c))
            return -12;
        brevon_resources_init(c);
        if (brevon_ioc_pool_create(&c->ioc_ebh, 8, 17408, nullptr, "t") ||
            brevon_ioc_pool_create(&c->ioc_footer, 10, 18200, nullptr, "t") ||
            brevon_ioc_pool_create(&c->ioc_ctrl, 32, 16384, nullptr, "t"))
            return -12;
        zmt_eb_layout lay = {1024, 0, 512, 520};
        c->eb_layout = lay;
        if (zmt_engine_create(c))
            return -12;
        zmt_transition_state(&c->state, ZAMTREL_CHANNEL_RUNNING, 0);
        zmt_engine(c)->last_state = ZAMTREL_CHANNEL_RUNNING;
        // Set last: the destructor takes the channel apart only after a complete setup.
        ready = true;
        return 0;
    }
    ~EngineChannel() {
        zamtrel_channel *c = ch.get();
        if (ready) {
            // The reverse of the order in setup(), so no part is freed before the parts built on
            // top of it.
            zmt_engine_destroy(c);
            brevon_ioc_pool_free(&c->ioc_ctrl);
            brevon_ioc_pool_free(&c->ioc_footer);
            brevon_ioc_pool_free(&c->ioc_ebh);
            brevon_teardown_request_allocator(c);
            zmt_leb_map_destroy(c);
            zmt_chan_state_destroy(c);
            brevon_channel_locks_destroy(c);
        }
        brevon_request_caches_destroy();
        izmt_cleanup_memory();
    }
    zamtrel_channel *get() { return ch.get(); }
    zamtrel_channel *operator->() { return ch.get(); }
    zmt_chan_engine *eng() { return zmt_engine(ch.get()); }

    // Entries the engine wrote to the ring since `from`, as {target, value}.
    std::vector<std::pair<u32, u32>> entries(u32 from, u32 to) const {
        std::vector<std::pair<u32, u32>> out;
        // Covers from up to but not including to, wrapping by mask, so both must be slot indices
        // below the ring size. Equal indices give an empty list, not a full ring.
        for (u32 i = from; i != to; i = (i + 1) & (ZMT_CMD_RING_ENTRIES - 1))
            out.push_back({(u32)(cmd_ring[i] >> 32), (u32)cmd_ring[i]});
        return out;
    }
    // What the interrupt path would do once the hardware finished all
    // commands issued so far.
    void complete_all() {
        zamtrel_channel *c = ch.get();
        for (u32 b = 0; b < 8; b++)
            c->bank_completed[b] = c->bank_cmd[b];
        // The packet count is cut to 23 bits and the DMA count to 24: a packet counter of 0x800005
        // completes as 5.
        c->pkt_completed = c->pkt_cmd_counter & 0x7FFFFF;
        c->dma_read_completed = c->dma_desc_count[1] & 0xFFFFFF;
        for (u32 b = 0; b < 8; b++)
            if (c->geom.banks > b)
                brevon_flush_record_complete(c, b, c->bank_cmd[b]);
        // Raised last, so that whoever sees the flag finds the counters already moved.
        __atomic_or_fetch(&c->flags, ZMT_CHAN_COMPLETION_WORK, __ATOMIC_SEQ_CST);
    }
    void service() { brevon_channel_service(ch.get(), 1); }
};

// Completion callback that records the status and counts calls.
struct Done {
    static int calls;
    // Starts at 1, neither success (0) nor a negative error, so an untouched value shows that no
    // callback ran.
    static int last_status;
    static void cb(brevon_request *r) {
        calls++;
        last_status = r->status;
    }
    static void reset() { calls = 0; last_status = 1; }
};
inline int Done::calls = 0;
inline int Done::last_status = 1;

inline bool log_has(const std::string &needle) {
    for (const auto &l : vmk::log_lines())
        if (l.find(needle) != std::string::npos)
            return true;
    return false;
}

#endif
