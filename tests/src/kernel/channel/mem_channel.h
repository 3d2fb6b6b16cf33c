// A channel whose register blocks and rings are plain host memory: register
// writes land in the buffers, reads return what the test put there. For unit
// tests of the channel engine that need no card behind the registers.
#ifndef TESTS_SRC_KERNEL_MEM_CHANNEL_H
#define TESTS_SRC_KERNEL_MEM_CHANNEL_H

#include "kzmt_mem.h"
#include "channel/zmt_brevon_chan.h"
#include "channel/zmt_channel.h"
#include "channel/zmt_cmd_ring.h"
#include "channel/zmt_completion.h"
#include "src/kernel/channel/mem_regs.h"

#include <memory>
#include <vector>

struct MemChannel : MemRegs {
    std::unique_ptr<zamtrel_channel> ch{new zamtrel_channel{}};

    // Builds the channel in state 3 with an open start-up window closed (as
    // after worker start) unless `window_open`.
    int setup(u32 banks = 1, u32 data_pads = 7, bool window_open = false) {
        int rc = izmt_init_memory();
        if (rc)
            return rc;
        zamtrel_channel *c = ch.get();
        c->bus_name = "memch";
        attach(c);
        zmt_nand_geometry &g = c->geom;
        g.banks = banks;
        g.planes = 1;
        g.data_pads = data_pads;
        g.parity_width = 1;
        g.total_pads = data_pads + 1;
        g.hw_lanes = g.total_pads;
        g.used_lanes = g.total_pads;
        g.alignment = 8;
        g.pad_grouping = 4;
        g.num_erase_blocks = 16;
        c->params.read_pipe_depth = 32;
        c->params.max_requests = 0;
        brevon_channel_locks_init(c);
        rc = zmt_chan_state_init(c);
        if (rc)
            return rc;
        zmt_transition_state(&c->state, ZAMTREL_CHANNEL_RUNNING, 0);
        brevon_resources_init(c);
        if (window_open)
            c->startup_flags = ZMT_STARTUP_WINDOW;
        return 0;
    }
    // The page layout most engine tests share: 1024-byte ECC chunks of 1088
    // raw bytes on 8640-byte raw pages, 256 pages a block, and as many whole
    // chunks a page as the data pads hold. Call after setup().
    void chunked_pages() {
        zmt_nand_geometry &g = ch->geom;
        g.ecc_chunk_size = 1024;
        g.ecc_chunk_size_raw = 1088;
        g.nand_raw_page_bytes = 8640;
        g.page_size = g.data_pads * 8640 / 1088 * 1024;
        g.block_num_pages = 256;
    }
    ~MemChannel() {
        zamtrel_channel *c = ch.get();
        c->cmd_ring = nullptr;
        c->cpl_ring = nullptr;
        zmt_chan_state_destroy(c);
        brevon_channel_locks_destroy(c);
        izmt_cleanup_memory();
    }
    zamtrel_channel *operator->() { return ch.get(); }
    zamtrel_channel *get() { return ch.get(); }
    u32 &reg(u32 off) { return window[off / 4]; }
};

#endif
