// Register blocks and rings of a channel as plain host memory: register
// writes land in these buffers, reads return what the test put there.
#ifndef TESTS_SRC_KERNEL_MEM_REGS_H
#define TESTS_SRC_KERNEL_MEM_REGS_H

#include "channel/zmt_channel.h"
#include "channel/zmt_cmd_ring.h"
#include "channel/zmt_completion.h"

#include <vector>

struct MemRegs {
    std::vector<u32> window = std::vector<u32>(0x8000 / 4, 0);
    std::vector<u32> blk0 = std::vector<u32>(0x2000 / 4, 0);
    std::vector<u32> blk1 = std::vector<u32>(0x2000 / 4, 0);
    std::vector<u32> dma = std::vector<u32>(0x1000 / 4, 0);
    std::vector<u64> cmd_ring = std::vector<u64>(ZMT_CMD_RING_ENTRIES, 0);
    std::vector<u32> cpl_ring = std::vector<u32>(ZMT_CPL_RING_WORDS, ZMT_CPL_EMPTY);

    // Points the channel's register window and rings at these buffers.
    void attach(zamtrel_channel *c) {
        c->win.regs = reinterpret_cast<volatile u8 *>(window.data());
        c->win.blk0 = reinterpret_cast<volatile u8 *>(blk0.data());
        c->win.blk1 = reinterpret_cast<volatile u8 *>(blk1.data());
        c->win.dma = reinterpret_cast<volatile u8 *>(dma.data());
        c->cmd_ring = cmd_ring.data();
        c->cpl_ring = cpl_ring.data();
    }
};

#endif
