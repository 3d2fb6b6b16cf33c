// The device-state and geometry commands of the control device: which
// state the channel's client is in, the progress of a running attach or
// format, the last format's status words, minimal mode with its reasons,
// and the channel's media layout in the shared geometry record. They read
// and change nothing.
#include <errno.h>

#include <zamtrel/zmt_ioctl.h>
#include <zamtrel/zmt_ioctl_records.h>

#include "board/zmt_nand_device.h"
#include "channel/zmt_chan_log_ops.h"
#include "channel/zmt_channel.h"
#include "control/zmt_control.h"
#include "kzmt_log.h"

namespace {

// Both handlers copy the caller's whole record in, accept only channel 0, fill in the answer and
// copy the record back, so a field they do not assign returns as it was sent. The device state is
// gathered under the client lock if the channel was set up, and from fixed values otherwise. The
// geometry is taken from the channel's own fields without a lock.
constexpr u32 kClientStateFailed = 10;

}  // namespace

int zmt_ctl_query_device_state(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *,
                               struct zamtrel_channel *ch)
{
    struct zamtrel_ioctl_device_state rec;
    if (kzmt_copy_from_user(&rec, arg, sizeof rec))
        return -EFAULT;
    if (rec.channel >= 1)
        return -EINVAL;
    // A bad channel overrides whatever state its client is in.
    const bool bad = __atomic_load_n(&ch->state.state, __ATOMIC_SEQ_CST) == ZAMTREL_CHANNEL_BAD;
    // Stays -1 for a channel that was never set up.
    s32 progress = -1;
    int rc = 0;
    if (ch->state_ready) {
        // Attach and detach change the client kind under this lock. The result of the progress
        // call is judged only after the unlock, so the error return cannot leave with the lock
        // held.
        zamtrel_spin_lock_irqsave(&ch->client_lock);
        rec.client_state = bad ? kClientStateFailed : ch->client_state.state;
        rc = zmt_log_op_attach_progress(ch, &progress);
        rec.reserved12[0] = ch->format_status_magic;
        rec.reserved12[1] = ch->format_status_id;
        rec.format_result = ch->format_status_result;
        rec.client_kind = ch->client_kind;
        zamtrel_spin_unlock_irqrestore(&ch->client_lock);
    } else {
        // A channel never set up (minimal mode) has no client.
        rec.client_state = bad ? kClientStateFailed : 1;
        rec.reserved12[0] = rec.reserved12[1] = 0;
        rec.format_result = 0;
        rec.client_kind = 0;
    }
    if (rc)
        return -EINVAL;
    rec.progress = progress;
    const u32 flags = dev->flags;
    const bool no_memory = dev->last_attach_result == -ENOMEM;
    // Flag bits 1..7 move down to 0..6 and bits 8..13 keep their place, which leaves bit 7 for the
    // failed allocation. Flags 0x104 give 0x102, or 0x182 if the last attach ran out of memory.
    rec.minimal_reasons = ((flags >> 1) & 0x7Fu) | (flags & 0x3F00u) | (no_memory ? 0x80u : 0u);
    // An attach that ran out of memory counts as minimal even without the flag.
    rec.minimal = (flags & ZMT_MINIMAL) || no_memory ? 1 : 0;
    return kzmt_copy_to_user(arg, &rec, sizeof rec) ? -EFAULT : 0;
}

int zmt_ctl_query_geometry(void *arg, struct zamtrel_nand_device *, struct zamtrel_nand_device *,
                           struct zamtrel_channel *ch)
{
    struct zamtrel_ioctl_geometry rec;
    if (kzmt_copy_from_user(&rec, arg, sizeof rec))
        return -EFAULT;
    if (rec.channel >= 1)
        return -EINVAL;
    const struct zmt_nand_geometry *g = &ch->geom;
    // Points into the record, so clearing it replaces what the caller sent there, and members not
    // assigned below go out as zero.
    struct zmt_channel_geometry *o = &rec.geometry;
    *o = zmt_channel_geometry{};
    o->leb_count = g->num_erase_blocks & 0xFFFFu;
    o->planes = g->planes;
    o->banks = g->banks;
    o->data_pads = g->data_pads;
    o->parity_pads = g->parity_width;
    o->total_pads = g->total_pads;
    o->pages_per_eb = g->block_num_pages;
    o->eb_bytes = g->leb_data_bytes;
    o->raw_eb_bytes = g->leb_raw_bytes;
    o->phys_page_bytes = g->nand_page_data_bytes;
    o->oob_bytes = g->nand_spare_bytes;
    o->page_bytes = g->page_size;
    o->raw_page_bytes = g->raw_page_bytes;
    // The one figure that is computed here rather than copied from a field.
    o->packet_overhead_bytes = zmt_packet_overhead(g);
    o->default_sector_size = g->default_sector_size;
    o->ecc_correctable_bits = g->ecc_correctable;
    o->ecc_hw_correctable_bits = g->ecc_hw_correction;
    o->ecc_chunk_data_bytes = g->ecc_chunk_size;
    o->ecc_chunk_bytes = g->ecc_chunk_size_raw;
    o->ecc_expected_bits = g->ecc_expected_bits;
    // The four figures are told apart only by index, so their order must match the code that fills
    // them.
    o->write_reduced_threshold = ch->reserve_figures[0];
    o->reserve_warning_threshold = ch->reserve_figures[1];
    o->read_only_threshold = ch->reserve_figures[2];
    o->manufacturer_reserve = ch->reserve_figures[3];
    return kzmt_copy_to_user(arg, &rec, sizeof rec) ? -EFAULT : 0;
}
