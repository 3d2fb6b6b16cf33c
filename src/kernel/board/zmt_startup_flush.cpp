// The start-up flush pass and the power-cut flush enable of worker start.
//
// The pass pushes one flush's worth of page programs through the write path
// with every pad group masked (nothing reaches the chips) and waits for the
// flush records: a program that fails is a flush request stuck from before
// the start, which the probe answers by starting the controller again.
// Thread context, after the worker started; sleeps.
#include <errno.h>

#include "board/zmt_nand_device.h"
#include "channel/zmt_chan_csr.h"
#include "channel/zmt_chan_regs.h"
#include "channel/zmt_geometry.h"
#include "channel/zmt_req_engine.h"
#include "channel/zmt_resources.h"
#include "kzmt_log.h"
#include "kzmt_mem.h"
#include "kzmt_time.h"
#include "channel/lebmap/zmt_lebmap.h"

int brevon_startup_flush_pass(struct zamtrel_channel *ch)
{
    const char *name = zmt_chan_name(ch);
    u32 n = ch->geom.num_erase_blocks;
    u32 leb = 0;
    for (u32 l = n ? n - 1 : 0; l >= 1; l--) {
        if (zmt_leb_map_is_in_service(ch, (u16)l)) {
            leb = l;
            break;
        }
    }
    if (!leb) {
        kzmt_print(KZMT_ERR "%s: cannot find any mapped EBs\n", name);
        return -EINVAL;
    }
    u32 bytes = ch->geom.page_size;
    void *buf = bytes ? kzmt_vmalloc(bytes) : nullptr;
    if (!buf) {
        kzmt_print(KZMT_ERR "%s: out of memory (page_buffer).\n", name);
        return -ENOMEM;
    }
    zmt_csr_write(ch, CSR_PAD_GROUP, 0);
    u32 mask = zmt_csr_read(ch, CSR_INTR_MASK);
    zmt_csr_write(ch, CSR_INTR_MASK, mask | 0x400000u);
    ch->startup_flush_pass = 1;
    int rc = 0;
    u32 left = ch->flush_bytes;
    for (u16 page = 0; left > 0 && page < ch->geom.block_num_pages; page++) {
        u32 cap = zmt_page_capacity(ch, (u16)leb, page);
        if (!cap)
            continue;
        u32 len = cap < bytes ? cap : bytes;
        u64 pos = ((u64)leb << 32) | zmt_page_nv_offset(ch, (u16)leb, page);
        if (zmt_page_program_sync(ch, pos, buf, len, nullptr) != 0) {
            rc = -EAGAIN;
            break;
        }
        left = left > cap ? left - cap : 0;
    }
    brevon_flush_records_drain(ch);
    zmt_csr_write(ch, CSR_PAD_GROUP, 0xFFFFFFFFu);
    zmt_csr_write(ch, CSR_INTR_MASK, zmt_csr_read(ch, CSR_INTR_MASK) & ~0x400000u);
    ch->startup_flush_pass = 0;
    kzmt_vfree(buf, bytes);
    return rc;
}

bool brevon_get_powercut_flush_state(const struct zamtrel_channel *ch, u8 *supported, u8 *enabled)
{
    *supported = ch->board.powercut_capability != 0 ? 1 : 0;
    *enabled = ch->powercut_flush ? 1 : 0;
    return *supported && *enabled;
}

void brevon_powercut_flush_enable(struct zamtrel_channel *ch)
{
    if (!ch->powercut_flush)
        return;
    zmt_csr_write(ch, CSR_ERR0, 0xFFFFFFFFu);
    zmt_csr_write(ch, CSR_ERR1, 1);
}
