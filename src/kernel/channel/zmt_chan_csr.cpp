// Register access of a channel through its copy of the register window.
#include "channel/zmt_chan_csr.h"

#include "kzmt_pci.h"
#include "channel/zmt_channel.h"

u32 zmt_csr_read(const struct zamtrel_channel *ch, u32 off)
{
    return kzmt_csr_read_reg((volatile void *)ch->win.regs, off, ch->win.paged);
}

void zmt_csr_write(const struct zamtrel_channel *ch, u32 off, u32 value)
{
    kzmt_csr_write_reg((volatile void *)ch->win.regs, off, value);
}

void zmt_blk0_write(const struct zamtrel_channel *ch, u32 off, u32 value)
{
    kzmt_csr_write(value, ch->win.blk0 + off);
}

u32 zmt_blk0_read(const struct zamtrel_channel *ch, u32 off)
{
    return kzmt_csr_read_direct(ch->win.blk0 + off);
}

void zmt_blk1_write(const struct zamtrel_channel *ch, u32 off, u32 value)
{
    kzmt_csr_write(value, ch->win.blk1 + off);
}

u32 zmt_blk1_read(const struct zamtrel_channel *ch, u32 off)
{
    return kzmt_csr_read_direct(ch->win.blk1 + off);
}

void zmt_dma_write(const struct zamtrel_channel *ch, u32 off, u32 value)
{
    kzmt_csr_write(value, ch->win.dma + off);
}

u32 zmt_dma_read(const struct zamtrel_channel *ch, u32 off)
{
    return kzmt_csr_read_direct(ch->win.dma + off);
}
