// Completion-ring drain, record reader, completion dispatch, interrupt
// masks and error interrupts.
#include "channel/zmt_completion.h"

#include <zamtrel/zmt_errno.h>

#include "kzmt_log.h"
#include "kzmt_pci.h"
#include "kzmt_time.h"
#include "channel/lebmap/zmt_lebmap.h"
#include "channel/zmt_chan_fail.h"
#include "channel/zmt_channel.h"
#include "channel/zmt_seq.h"

// Walks a channel's completion ring, hands every consumed type word to a handler and tells the
// controller how many words were used. A caller of brevon_drain_completions claims the ring by
// setting cpl_draining under intr_lock; after that it moves cpl_read and cpl_clean without a lock.
// The drain steps over the type word first, because a handler that expects a record reads it from
// cpl_read onward and moves the index past the trailer. Counts and solver records end in a wake of
// the worker, while many of the error types fail the channel. The closing acknowledge decides
// whether the interrupt is armed again.
static inline u32 ring_word(const struct zamtrel_channel *ch, u32 idx)
{
    return __atomic_load_n(&ch->cpl_ring[idx & (ZMT_CPL_RING_WORDS - 1)], __ATOMIC_ACQUIRE);
}

// A set bit masks its source. The register is read, changed and written back under intr_mask_lock,
// so two callers cannot lose each other's bits; the lock disables interrupts because the drain may
// come here from interrupt context.
void brevon_intr_mask(struct zamtrel_channel *ch, u32 bits)
{
    zamtrel_spin_lock_irqsave(&ch->intr_mask_lock);
    zmt_csr_write(ch, CSR_INTR_MASK, zmt_csr_read(ch, CSR_INTR_MASK) | bits);
    zamtrel_spin_unlock_irqrestore(&ch->intr_mask_lock);
}

// The counterpart of brevon_intr_mask, under the same lock. The drain uses it to let upset reports
// through again once seu_holdoff has run out.
void brevon_intr_unmask(struct zamtrel_channel *ch, u32 bits)
{
    zamtrel_spin_lock_irqsave(&ch->intr_mask_lock);
    zmt_csr_write(ch, CSR_INTR_MASK, zmt_csr_read(ch, CSR_INTR_MASK) & ~bits);
    zamtrel_spin_unlock_irqrestore(&ch->intr_mask_lock);
}

// Register and intr_on change together under intr_lock, the lock that also covers the drain's
// closing acknowledge.
void brevon_pipeline_intr_on(struct zamtrel_channel *ch)
{
    zamtrel_spin_lock_irqsave(&ch->intr_lock);
    zmt_dma_write(ch, ZMT_CPL_ACK, 0);
    ch->intr_on = 1;
    zamtrel_spin_unlock_irqrestore(&ch->intr_lock);
}

// A drain takes the keep-off bit of its closing acknowledge from ZMT_CHAN_INTR_ENABLED, not from
// intr_on, so one that ends later with that flag set writes the bit as clear again.
void brevon_pipeline_intr_off(struct zamtrel_channel *ch)
{
    zamtrel_spin_lock_irqsave(&ch->intr_lock);
    zmt_dma_write(ch, ZMT_CPL_ACK, 0x80000000u);
    ch->intr_on = 0;
    zamtrel_spin_unlock_irqrestore(&ch->intr_lock);
}

// Once the flag is set, drains finish with the keep-off bit clear; without it they leave the
// interrupt off.
void brevon_intr_enable(struct zamtrel_channel *ch)
{
    brevon_pipeline_intr_on(ch);
    __atomic_or_fetch(&ch->flags, ZMT_CHAN_INTR_ENABLED, __ATOMIC_SEQ_CST);
}

void brevon_clear_error_regs(struct zamtrel_channel *ch)
{
    zmt_csr_write(ch, CSR_ERR0, 0);
    zmt_csr_write(ch, CSR_ERR1, 0);
}

// Writes 0 to the register that brevon_drain_completions sets to 1 when it begins a walk; the
// drain does not put it back itself.
void brevon_clear_dma_halt(struct zamtrel_channel *ch)
{
    zmt_dma_write(ch, ZMT_CPL_DRAIN_START, 0);
}

// On a card with two pipelines, brevon_intr_fast drains a channel when either of these two bits is
// set.
u32 brevon_pipeline_intr_status(struct zamtrel_channel *ch)
{
    return zmt_csr_read(ch, CSR_PIPE_INTR_STATUS) & 3;
}

// Copies the record that follows an already consumed type word, once its trailer has arrived.
// Returns 0, -5 when another word stands where the trailer belongs, or -11 when none came in time;
// on failure cpl_read stays where it was. len should be a multiple of 4, as a remainder is
// dropped.
int brevon_read_completion_record(struct zamtrel_channel *ch, void *buf, u32 len, int flag)
{
    u32 words = len / 4;
    // The trailer sits right behind the record, wrapped at the ring end. With len 16 and cpl_read
    // 0x3FFFE its index is 2; the data is taken from 0x3FFFE, 0x3FFFF, 0 and 1, and cpl_read ends
    // at 3.
    u32 trailer_idx = (ch->cpl_read + words) & (ZMT_CPL_RING_WORDS - 1);
    u64 deadline = zamtrel_get_lbolt() + zamtrel_HZ();
    // One second of the tick counter, and at most a million 1 us polls (a
    // frozen test clock must not turn a lost trailer into a hang).
    for (u32 polls = 0;; polls++) {
        // The trailer is the last word of a record, so seeing it means the data before it is
        // there; the acquire load keeps the copy below from being read earlier.
        u32 w = ring_word(ch, trailer_idx);
        if (w == ZMT_CPL_TRAILER)
            break;
        // Neither trailer nor empty marker: the record does not have the length the caller
        // expects.
        if (w != ZMT_CPL_EMPTY)
            return -5;
        if (zamtrel_get_lbolt() > deadline || polls >= 1000000)
            return -11;
        kzmt_udelay(1);
    }
    u32 *out = (u32 *)buf;
    for (u32 i = 0; i < words; i++)
        out[i] = ring_word(ch, ch->cpl_read + i);
    // The extra word is the trailer. The used words are not blanked here; give_back does that on a
    // later pass of the drain.
    ch->cpl_read = (ch->cpl_read + words + 1) & (ZMT_CPL_RING_WORDS - 1);
    return 0;
}

// Logs first and then fails the channel. fmt must take the channel name, an int length and the
// type word, in that order; the do-while makes the macro a single statement.
#define record_failed(ch, fmt, len, word)                         \
    do {                                                          \
        kzmt_print(fmt, zmt_chan_name(ch), (int)(len), (word));   \
        brevon_fail_channel_ex((ch), 1);                          \
    } while (0)

// "Out of sequence" is reported once for the driver's lifetime, whichever
// channel sees it first.
static u8 rber_sequence_warned;

// Adds one bit-flip report's lane counts to the request's per-chip totals.
// rec: the report's {u16 A; u16 B} pairs, `lanes` of them (at most 32).
static void bitflip_account(struct zamtrel_channel *ch, struct brevon_request *req, const u32 *rec, u32 lanes)
{
    // Entry n is how many times n data pads appear across the lanes. With n = 3 and 9 lanes the
    // factor is 3: lane 0 also collects lanes 3 and 6, lane 1 lanes 4 and 7, lane 2 lanes 5 and 8.
    static const u32 fold_factor[8] = {0, 8, 4, 3, 2, 2, 2, 2};
    struct zmt_paddr_rec a = zmt_paddr_unpack(req->paddr);
    u32 banks = ch->geom.banks ? ch->geom.banks : 1;
    u32 bank = a.page % banks;
    // Stays outside the range of pad numbers unless the request reads around a failed pad in this
    // bank.
    u32 failed_pad = 0xFFFFFFFFu;
    if ((req->flags & BREVON_RF_SUBST) && bank < 8)
        failed_pad = req->subst_pad[bank];
    u32 n = (u32)__builtin_popcount(zmt_leb_map_data_mask(ch, a.leb, bank));
    // Used as it stands when no folding applies. A report can hold more lanes than the hardware
    // has: with hw_lanes 13 it carries 14, and the last one is not counted.
    u32 count = lanes < ch->geom.hw_lanes ? lanes : ch->geom.hw_lanes;
    u32 sum_a[32], sum_b[32];
    for (u32 l = 0; l < lanes && l < 32; l++) {
        sum_a[l] = rec[l] & 0xFFFF;
        sum_b[l] = rec[l] >> 16;
    }
    if (n >= 1 && n <= 7) {
        // Lanes beyond the data pads repeat them: gather every repeat into
        // its data-pad lane and count only those, so that nothing is counted
        // twice.
        for (u32 i = 0; i < n && i < lanes; i++)
            for (u32 k = 1; k < fold_factor[n] && i + k * n < lanes; k++) {
                sum_a[i] += sum_a[i + k * n];
                sum_b[i] += sum_b[i + k * n];
            }
        count = n < lanes ? n : lanes;
    }
    // A request that did not ask for per-chip counts, or has no table for them, takes nothing from
    // the report.
    if (!(req->flags & BREVON_RF_CHIP_COUNTS) || !req->chip_counts)
        return;
    struct brevon_chip_counts *cc = (struct brevon_chip_counts *)req->chip_counts;
    // Lane l is the l-th pad of the bank's data-pad mask, wherever in the
    // stripe the read began; a failed pad's lane is read from parity.
    u32 planes = ch->geom.planes ? ch->geom.planes : 1;
    // The plane follows from where the request starts, and the whole report is charged to that
    // plane.
    u32 plane = planes > 1 && a.offset >= zmt_bank_plane0_raw_bytes(ch, a.leb, bank) ? 1 : 0;
    u32 mask = zmt_leb_map_data_mask(ch, a.leb, bank);
    u32 parity = zmt_leb_map_parity_pad(ch, a.leb, bank);
    // One report counts what the controller corrected in one read command:
    // its sum stands with the corrected chunks' sums for the read's highest.
    u32 sum = 0, best = 0, best_chip = 0;
    for (u32 l = 0; l < count && l < 32; l++) {
        u32 pad = zmt_nth_set_bit(mask, l);
        if (pad == failed_pad)
            pad = parity;
        if (pad >= 32)
            continue;
        u32 chip = zmt_chip_index(bank, plane, pad, planes, ch->geom.total_pads);
        // Keeps the index inside cc->total; the flips of such a lane are left out of the sum as
        // well.
        if (chip >= ZMT_CHIPS_MAX)
            continue;
        u32 flips = sum_a[l] + sum_b[l];
        cc->total[chip] += flips;
        sum += flips;
        // A strict comparison, so on a tie the earlier lane's chip is kept.
        if (flips > best) {
            best = flips;
            best_chip = chip;
        }
    }
    // Keeps the report with the largest sum and that report's worst chip. Lanes of 3, 9 and 2
    // flips give a sum of 14 and name the second lane's chip; a later report with a single lane of
    // 12 does not replace it.
    if (sum > cc->largest_sum) {
        cc->largest_sum = sum;
        cc->largest_chip = best_chip;
    }
}

// Matches a report to its request by sequence number. rber_offset is the distance between the
// controller's numbering and the driver's, and rber_expected is the next driver number; they are
// compared in 24 bits.
static void bitflip_report(struct zamtrel_channel *ch, u32 word)
{
    static const u32 small_lanes[14] = {0, 8, 8, 9, 9, 10, 12, 14, 14, 14, 14, 14, 14, 14};
    u32 n = ch->geom.hw_lanes;
    // The record holds more lanes than the hardware has when there are few: 6 hardware lanes give
    // 12 in the report, so len is 4 + 48 = 52 bytes.
    u32 lanes = n < 14 ? small_lanes[n] : n;
    u32 rec[1 + 32];
    u32 len = 4 + 4 * lanes;
    // The lane limit is tested first, since rec has room for the sequence word and 32 lanes.
    if (lanes > 32 || brevon_read_completion_record(ch, rec, len, 0) != 0) {
        record_failed(ch, KZMT_ERR "%s: Failed to read bitflip count record of %d bytes cr=0x%08x\n", len, word);
        return;
    }
    ch->bitflip_last_seq = rec[0];
    u32 seq = rec[0] - ch->rber_offset;
    if ((seq & 0xFFFFFF) != (ch->rber_expected & 0xFFFFFF)) {
        if (!__atomic_exchange_n(&rber_sequence_warned, 1, __ATOMIC_RELAXED))
            kzmt_print(KZMT_INFO "%s: %s: RBER report out of sequence: expected %u, got %u.\n", zmt_chan_name(ch),
                       "brevon_bitflip_intr_fast", ch->rber_expected, seq);
        // Out of step, the report is matched by arrival order instead of by its own number.
        // rber_offset stays as it is.
        seq = ch->rber_expected;
    }
    ch->rber_expected++;
    struct brevon_request *req = brevon_request_find_by_report(ch, seq & 0xFFFFFF);
    if (!req) {
        // A report without a request takes a controller number but no driver number. With offset 0
        // and expected 5, an unclaimed report 5 leaves offset 1 and expected 5, so the next
        // report, 6, again maps to 5.
        ch->rber_offset++;
        ch->rber_expected--;
        return;
    }
    bitflip_account(ch, req, rec + 1, lanes);
}

// Follows the tags of validator reports. An unknown tag fails the channel and leaves
// ecc_validator_tag alone.
static void ecc_validator(struct zamtrel_channel *ch, u32 word)
{
    u32 tag = word >> 8;
    struct brevon_request *req = brevon_request_find_by_ecc_chunk(ch, tag);
    if (!req) {
        kzmt_print(KZMT_ERR "%s: request not found for ECC validator interrupt tag %u.\n", zmt_chan_name(ch), tag);
        brevon_fail_channel(ch);
        return;
    }
    // A tag one past the previous one is accepted: after 7, tag 8 passes and 9 marks the request;
    // after 0xFFFFFF comes 0. A request that already carries one of the two ECC results keeps it.
    if (req->status != -EUNCORRECTABLEECC && req->status != -EUECC_BMOK && tag != ((ch->ecc_validator_tag + 1) & 0xFFFFFF)) {
        kzmt_print(KZMT_ERR "%s: ECC chunk %u failed validation.\n", zmt_chan_name(ch), tag);
        req->status = -EECC_VALIDATION_FAIL;
    }
    ch->ecc_validator_tag = tag;
}

// Turns the per-pad status bytes of a failed bank command into a chip bitmap and offers it first
// to the requests, then to the flush records. The first word of the record is passed to both as it
// came.
static void command_failure(struct zamtrel_channel *ch, u32 bank, u32 word)
{
    u32 total = ch->geom.total_pads;
    // Each plane's status bytes are padded to a multiple of 4. With 25 pads a group is 28 bytes
    // and the record 4 + 56 = 60; two groups are read even on a single-plane chip.
    u32 group = (total + 3) & ~3u;
    u32 buf[17];
    u32 len = 4 + 2 * group;
    if (len > sizeof(buf) || brevon_read_completion_record(ch, buf, len, 0) != 0) {
        record_failed(ch, KZMT_ERR "%s: Failed to read command failure record size = %d  cr=0x%08x\n", len, word);
        return;
    }
    const u8 *status = (const u8 *)&buf[1];
    u32 planes = ch->geom.planes ? ch->geom.planes : 1;
    u32 bm[ZMT_CHIP_WORDS] = {};
    bool any = false;
    for (u32 pl = 0; pl < planes && pl < 2; pl++)
        for (u32 pad = 0; pad < total; pad++) {
            u8 s = status[pl * group + pad];
            // These two status values pass; any other marks the chip.
            if (s != 0xC0 && s != 0xE0) {
                u32 chip = zmt_chip_index(bank, pl, pad, planes, total);
                if (chip < ZMT_CHIPS_MAX) {
                    bm[chip / 32] |= 1u << (chip % 32);
                    any = true;
                }
            }
        }
    if (!any)
        return;
    // While pads are being probed, failures are gathered in failed_pads for the prober, and no
    // request, flush or channel is failed for them.
    if (__atomic_load_n(&ch->flags, __ATOMIC_SEQ_CST) & ZMT_CHAN_PAD_PROBE) {
        for (u32 i = 0; i < ZMT_CHIP_WORDS; i++)
            __atomic_or_fetch(&ch->failed_pads[i], bm[i], __ATOMIC_SEQ_CST);
        return;
    }
    // The flush handler gets its own copy, so it sees the full bitmap whatever the request handler
    // did to bm.
    u32 copy[ZMT_CHIP_WORDS];
    kzmt_memcpy(copy, bm, sizeof(copy));
    if (brevon_request_pad_failure(ch, bank, buf[0], bm))
        return;
    if (brevon_flush_pad_failure(ch, bank, buf[0], copy))
        return;
    // Nobody claimed the failure. Bit 30 of the type word spares the channel in that case.
    if (!(word & (1u << 30)))
        brevon_fail_channel(ch);
}

// Offers a magic mismatch to brevon_magic_mismatch; one it does not take over ends the channel. A
// word of 0x0012072C gives tag 18 and cycle 7.
static void depacketizer_failure(struct zamtrel_channel *ch, u32 word)
{
    u32 rec[4];
    if (brevon_read_completion_record(ch, rec, 16, 0) != 0) {
        kzmt_print(KZMT_ERR "%s Failed to read depacketizer failure record of %ld bytes cr=0x%08x\nKilling channel\n",
                   zmt_chan_name(ch), 16L, word);
        brevon_fail_channel_ex(ch, 1);
        return;
    }
    u32 tag = word >> 16, cycle = (word >> 8) & 0xFF;
    if (brevon_magic_mismatch(ch, tag, rec))
        return;
    kzmt_print(KZMT_ERR "%s: magic mismatch tag %u slipped by us -  magic expected: %x:%x received: %x:%x "
                        "cycle: %u\n", zmt_chan_name(ch), tag, rec[3], rec[2], rec[1], rec[0], cycle);
    brevon_dump_registers(ch, "");
    brevon_fail_channel_ex(ch, 1);
}

static void unexpected(struct zamtrel_channel *ch, u32 word)
{
    kzmt_print(KZMT_ERR "%s: Unexpected interrupt on pipeline: %08x\n", zmt_chan_name(ch), word);
}

// Handles an error for one channel; card_error calls it for a whole chain. Types without a case
// have no effect.
void brevon_error_interrupt(struct zamtrel_channel *ch, u32 word)
{
    const char *name = zmt_chan_name(ch);
    const char *text = nullptr;
    switch (word & 0xFF) {
    case 0x5C:
        kzmt_print(KZMT_ERR "%s: Write Path Parity Error Detected-  interrupt: val[0]: %8.8x\n", name, word);
        brevon_clear_error_regs(ch);
        brevon_fail_channel_ex(ch, 1);
        return;
    case 0x5F:
        brevon_intr_mask(ch, 0x2000000);
        kzmt_print(KZMT_ERR "%s: Nand DCM lost lock....DCM Lock = %d\n", name,
                   (int)(zmt_csr_read(ch, CSR_POWER_STATUS) >> 31));
        // Spins for 10 ms before the channel is failed, as the two cases below also do. Through
        // card_error the wait is repeated for each channel of the chain, so two channels take 20
        // ms.
        kzmt_udelay(10000);
        brevon_fail_channel_ex(ch, 1);
        return;
    case 0x60:
        brevon_dump_registers(ch, "Poison Pkt detected from host...channel shutdown");
        kzmt_udelay(10000);
        brevon_fail_channel_ex(ch, 1);
        return;
    case 0x61:
        kzmt_print(KZMT_ERR "%s: Lost PCIE BAR mapping...channel shutdown\n", name);
        kzmt_udelay(10000);
        brevon_fail_channel_ex(ch, 1);
        return;
    case 0x63:
        // Bits 20 to 31 choose the case: all clear is a parity error that ends the channel,
        // anything else an upset that is counted and acknowledged while the channel keeps running.
        if ((word >> 20) == 0) {
            brevon_clear_error_regs(ch);
            brevon_fail_channel_ex(ch, 1);
            text = "Write Path Page Buffer Parity Error Detected";
            kzmt_print(KZMT_ERR "%s: %s - interrupt: val[0]: %8.8x\n", name, text, word);
        } else {
            __atomic_add_fetch(&ch->seu_pending[0], 1, __ATOMIC_SEQ_CST);
            zmt_csr_write(ch, CSR_SEU_ACK, 1);
            text = "Single Bit Event Upset Error Detected";
            kzmt_print(KZMT_ERR "%s: %s - interrupt: val[0]: %8.8x\n", name, text, word);
        }
        return;
    case 0x64:
        // During the hold-off the report is dropped whole: not counted, logged or acknowledged.
        if (ch->seu_holdoff)
            return;
        // Bit 10 is looked at before bit 9, so a word with both counts as a multi-bit upset. No
        // hold-off time is set here, so the drain does not lift this mask.
        if (word & (1u << 10)) {
            brevon_intr_mask(ch, 0x8000000);
            __atomic_add_fetch(&ch->seu_pending[2], 1, __ATOMIC_SEQ_CST);
            text = "Multi Bit Event Upset Error Detected";
        } else {
            if (word & (1u << 9)) {
                __atomic_add_fetch(&ch->seu_pending[1], 1, __ATOMIC_SEQ_CST);
                text = "SEU Fatal Error Detected";
            } else {
                __atomic_add_fetch(&ch->seu_pending[0], 1, __ATOMIC_SEQ_CST);
                text = "Single Bit Event Upset Error Detected";
            }
            // With this option set, further reports stay masked for ten seconds; the first drain
            // after that clears seu_holdoff and unmasks the same bit.
            if (ch->iface_opt[0]) {
                brevon_intr_mask(ch, 0x8000000);
                ch->seu_holdoff = zamtrel_get_lbolt() + 10 * zamtrel_HZ();
            }
        }
        kzmt_print(KZMT_ERR "%s: %s - interrupt: val[0]: %8.8x\n", name, text, word);
        zmt_csr_write(ch, CSR_SEU_ACK, 1);
        return;
    }
}

static const struct zmt_chan_board_ops *g_board_ops;

// The release store pairs with the acquire loads in dispatch, so a drain that sees the table sees
// its contents. A drain that loaded the old table may still call through it after this returns.
void zmt_chan_set_board_ops(const struct zmt_chan_board_ops *ops)
{
    __atomic_store_n(&g_board_ops, ops, __ATOMIC_RELEASE);
}

// These errors concern the whole card, so every channel from the master down the chain handles
// them. Arrival on another channel is logged as unexpected but handled all the same.
static void card_error(struct zamtrel_channel *ch, u32 word)
{
    struct zamtrel_channel *master = ch->master ? ch->master : ch;
    if (master != ch)
        unexpected(ch, word);
    for (struct zamtrel_channel *c = master; c; c = c->chain_next)
        brevon_error_interrupt(c, word);
}

// Dispatches one entry whose type word was just consumed; returns true when
// it was a count entry (the worker has completion work).
static bool dispatch(struct zamtrel_channel *ch, u32 word)
{
    u32 type = word & 0xFF;
    u32 banks = ch->geom.banks;
    if (type == 0x5B) {
        ch->dma_read_completed = word >> 8;
        return true;
    }
    if (type == 0x2D) {
        // With bit 31 set the count is left alone, though the worker is still woken. The count has
        // 23 bits, the same width as the pkt_last kept in requests.
        if (!(word & 0x80000000u))
            ch->pkt_completed = (word >> 8) & 0x7FFFFF;
        return true;
    }
    // Type 0x23 is bank 3. The second bound keeps the index inside the per-bank arrays whatever
    // the geometry says.
    if (type >= 0x20 && type < 0x20 + banks && type - 0x20 < ZMT_BANKS_MAX) {
        u32 b = type - 0x20;
        __atomic_store_n(&ch->bank_completed[b], word >> 8, __ATOMIC_RELEASE);
        brevon_flush_record_complete(ch, b, word >> 8);
        return true;
    }
    if (type == 0x30) {
        bitflip_report(ch, word);
        return true;
    }
    // The whole word is compared, so the same type byte with any higher bit set ends up among the
    // unknown types.
    if (word == 0x0000000F) {
        // Posted to the solver, which runs in thread context (a record may
        // take 100 us); the drain never waits for it.
        u32 len = ch->ecc.record_size + 4;
        int full;
        u8 *buf = zmt_soft_ecc_slot(ch, &full);
        if (!buf || brevon_read_completion_record(ch, buf, len, 0) != 0) {
            record_failed(ch, KZMT_ERR "%s: Failed to read ECC checkbytes record of %d bytes cr=0x%08x\n", len,
                          word);
            return false;
        }
        // Posted after the copy is complete, so the solver cannot be handed a half-filled slot.
        zmt_soft_ecc_post(ch);
        return true;
    }
    if (type >= 0x10 && type < 0x10 + banks && type - 0x10 < ZMT_BANKS_MAX) {
        command_failure(ch, type - 0x10, word);
        return false;
    }
    switch (type) {
    case 0x2C:
        depacketizer_failure(ch, word);
        return false;
    case 0x5C:
        brevon_error_interrupt(ch, word);
        return false;
    case 0x5D:
        kzmt_print(KZMT_ERR "%s: Read Path Parity Error Detected-  interrupt: val[0]: %8.8x\n", zmt_chan_name(ch),
                   word);
        brevon_fail_channel_ex(ch, 1);
        return false;
    case 0x5E: {
        const struct zmt_chan_board_ops *ops = __atomic_load_n(&g_board_ops, __ATOMIC_ACQUIRE);
        if (ops && ops->sysmon_alert)
            ops->sysmon_alert(ch, word);
        return false;
    }
    case 0x62: {
        if (ch->master && ch->master != ch) {
            unexpected(ch, word);
            return false;
        }
        const struct zmt_chan_board_ops *ops = __atomic_load_n(&g_board_ops, __ATOMIC_ACQUIRE);
        if (ops && ops->power_alarm)
            ops->power_alarm(ch);
        return false;
    }
    case 0x5F:
    case 0x60:
    case 0x61:
    case 0x63:
    case 0x64:
        card_error(ch, word);
        return false;
    case 0x67:
        return false;
    case 0x31:
        ecc_validator(ch, word);
        return false;
    default: {
        // Read before the channel is failed, so that the line below shows the state at the time of
        // the unknown word.
        u32 st = zmt_csr_read(ch, CSR_INTR_STATUS);
        kzmt_print(KZMT_ERR "%s: unknown interrupt: val[0]: %8.8x\n", zmt_chan_name(ch), word);
        brevon_fail_channel(ch);
        kzmt_print(KZMT_ERR "%s: intr_status: pending: %d ovr: %d undr: %d full: %d empty: %d bytes: %d\n",
                   zmt_chan_name(ch), (int)(st & 1), (int)((st >> 1) & 15), (int)((st >> 5) & 15),
                   (int)((st >> 9) & 1), (int)((st >> 10) & 1), (int)(st >> 16));
        return false;
    }
    }
}

// Puts the empty marker back into used words. The walk knows a new entry by its not being empty,
// so a stale word would be taken for one when the ring comes round.
static void give_back(struct zamtrel_channel *ch)
{
    // The read index has wrapped: everything up to the ring end is used, so it is blanked and
    // cleaning restarts at 0.
    if (ch->cpl_read < ch->cpl_clean) {
        for (u32 i = ch->cpl_clean; i < ZMT_CPL_RING_WORDS; i++)
            __atomic_store_n(&ch->cpl_ring[i], ZMT_CPL_EMPTY, __ATOMIC_RELEASE);
        ch->cpl_clean = 0;
    }
    // The newest 64 used words are left for a later pass. With cpl_clean 0 and cpl_read 100, words
    // 0 to 35 are blanked and cpl_clean becomes 36.
    if (ch->cpl_read > ch->cpl_clean + 64) {
        for (u32 i = ch->cpl_clean; i < ch->cpl_read - 64; i++)
            __atomic_store_n(&ch->cpl_ring[i], ZMT_CPL_EMPTY, __ATOMIC_RELEASE);
        ch->cpl_clean = ch->cpl_read - 64;
    }
}

// Called with intr_lock held. Each thousandth drain in a row without work, including those turned
// away because another caller walks the ring, writes the idle kick.
static void count_idle(struct zamtrel_channel *ch, bool consumed)
{
    if (consumed) {
        ch->cpl_idle_drains = 0;
        return;
    }
    if (++ch->cpl_idle_drains % 1000 == 0)
        zmt_dma_write(ch, ZMT_CPL_IDLE_KICK, 1);
}

// Returns 1 when something was consumed or another caller is already draining, and 0 when there is
// no ring or nothing was waiting.
int brevon_drain_completions(struct zamtrel_channel *ch)
{
    if (!ch->cpl_ring)
        return 0;
    zamtrel_spin_lock_irqsave(&ch->intr_lock);
    if (ch->cpl_draining) {
        count_idle(ch, false);
        zamtrel_spin_unlock_irqrestore(&ch->intr_lock);
        return 1;
    }
    zmt_dma_write(ch, ZMT_CPL_DRAIN_START, 1);
    ch->cpl_draining = 1;
    // The lock is dropped for the walk, which may wait up to a second for a trailer; cpl_draining
    // keeps others out meanwhile.
    zamtrel_spin_unlock_irqrestore(&ch->intr_lock);

    if (ch->seu_holdoff && zamtrel_get_lbolt() >= ch->seu_holdoff) {
        ch->seu_holdoff = 0;
        brevon_intr_unmask(ch, 0x8000000);
    }
    u32 consumed = 0;
    bool any = false, counts = false;
    for (;;) {
        give_back(ch);
        u32 start = ch->cpl_read;
        u32 word = ring_word(ch, start);
        if (word == ZMT_CPL_EMPTY)
            break;
        int full = 0;
        // A missing slot for a reason other than a full queue is not held back here: it goes to
        // dispatch, which fails the channel.
        if (word == 0x0000000F && !zmt_soft_ecc_slot(ch, &full) && full) {
            // Every queue slot waits for the solver: the record and what
            // follows it stay on the ring until the solver frees one (it
            // drains again).
            counts = true;
            break;
        }
        ch->cpl_read = (start + 1) & (ZMT_CPL_RING_WORDS - 1);
        if (dispatch(ch, word))
            counts = true;
        // Counts the type word, the record and its trailer across the wrap. A 16-byte record whose
        // type word is at 0x3FFFF leaves cpl_read at 5, and the masked difference is 6.
        consumed += (ch->cpl_read - start) & (ZMT_CPL_RING_WORDS - 1);
        // On a long walk, space is returned once half the ring or more has been used. Bit 31 keeps
        // the interrupt off, as the walk goes on.
        if (consumed > 0x1FFFF) {
            zmt_dma_write(ch, ZMT_CPL_ACK, consumed | 0x80000000u);
            consumed = 0;
        }
        any = true;
    }
    if (counts) {
        // Set before the wake, so that the worker finds it; one wake covers the whole walk.
        __atomic_or_fetch(&ch->flags, ZMT_CHAN_COMPLETION_WORK, __ATOMIC_SEQ_CST);
        brevon_wake_worker(ch);
    }
    zamtrel_spin_lock_irqsave(&ch->intr_lock);
    ch->cpl_draining = 0;
    bool enabled = __atomic_load_n(&ch->flags, __ATOMIC_SEQ_CST) & ZMT_CHAN_INTR_ENABLED;
    // Sent even when consumed is 0, since this write also settles whether the interrupt is armed.
    zmt_dma_write(ch, ZMT_CPL_ACK, consumed | (enabled ? 0 : 0x80000000u));
    count_idle(ch, any);
    zamtrel_spin_unlock_irqrestore(&ch->intr_lock);
    return any ? 1 : 0;
}

int brevon_intr_fast_pipeline(int irq, struct zamtrel_channel *ch)
{
    return brevon_drain_completions(ch);
}

int brevon_intr_fast(int irq, void *context)
{
    struct zmt_irq_card *card = (struct zmt_irq_card *)context;
    if (!card)
        return 0;
    int handled = 0;
    for (int i = 0; i < 2; i++) {
        struct zamtrel_channel *ch = card->pipeline[i];
        if (!ch || !ch->cpl_ring)
            continue;
        // With a single pipeline the status register is not consulted. The results are or-ed, so a
        // first pipeline that had work does not keep the second from being drained.
        if (card->pipeline_count == 1 || brevon_pipeline_intr_status(ch))
            handled |= brevon_intr_fast_pipeline(irq, ch);
    }
    return handled;
}
