// A channel whose register blocks and rings are plain host memory: register
// writes land in the buffers, reads return what the test put there. For unit
// tests of the channel engine that need no card behind the registers.
#ifndef TESTS_SRC_KERNEL_MEM_CHANNEL_H
#define TESTS_SRC_KERNEL_MEM_CHANNEL_H

#include "kzmt_mem.h"
#include "zmt_brevon_chan.h"
#include "zmt_channel.h"
#include "zmt_cmd_ring.h"
#include "zmt_completion.h"

#include <memory>
#include <vector>

struct MemChannel {
    std::unique_ptr<zamtrel_channel> ch{new zamtrel_channel{}};
    std::vector<u32> window = std::vector<u32>(0x8000 / 4, 0);
    std::vector<u32> blk0 = std::vector<u32>(0x2000 / 4, 0);
    std::vector<u32> blk1 = std::vector<u32>(0x2000 / 4, 0);
    std::vector<u32> dma = std::vector<u32>(0x1000 / 4, 0);
    std::vector<u64> cmd_ring = std::vector<u64>(ZMT_CMD_RING_ENTRIES, 0);
    std::vector<u32> cpl_ring = std::vector<u32>(ZMT_CPL_RING_WORDS, ZMT_CPL_EMPTY);

    // Builds the channel in state 3 with an open start-up window closed (as
    // after worker start) unless `window_open`.
    int setup(u32 banks = 1, u32 data_pads = 7, bool window_open = false) {
        int rc = izmt_init_memory();
        if (rc)
            return rc;
        zamtrel_channel *c = ch.get();
        c->bus_name = "memch";
        c->win.regs = reinterpret_cast<volatile u8 *>(window.data());
        c->win.blk0 = reinterpret_cast<volatile u8 *>(blk0.data());
        c->win.blk1 = reinterpret_cast<volatile u8 *>(blk1.data());
        c->win.dma = reinterpret_cast<volatile u8 *>(dma.data());
        c->cmd_ring = cmd_ring.data();
        c->cpl_ring = cpl_ring.data();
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
