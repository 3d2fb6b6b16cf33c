// Channel failure, command failures and the channel reset.
#include "channel/zmt_chan_fail.h"

#include <zamtrel/zmt_errno.h>

#include "kzmt_log.h"
#include "kzmt_time.h"
#include "channel/lebmap/zmt_lebmap.h"
#include "channel/zmt_chan_reset.h"
#include "channel/zmt_channel.h"
#include "channel/zmt_cmd_ring.h"
#include "channel/zmt_req_engine.h"
#include "channel/zmt_resources.h"
#include "channel/zmt_seq.h"

void brevon_dump_registers(struct zamtrel_channel *ch, const char *reason)
{
    const char *name = zmt_chan_name(ch);
    if (reason && reason[0])
        kzmt_print(KZMT_ERR "%s: %s\n", name, reason);
    kzmt_print(KZMT_ERR "%s: intr_mask 0x%08x intr_status 0x%08x power 0x%08x\n", name,
               zmt_csr_read(ch, CSR_INTR_MASK), zmt_csr_read(ch, CSR_INTR_STATUS),
               zmt_csr_read(ch, CSR_POWER_STATUS));
}

// Queues the failure when the start-up window is open: 1 when queued. The
// test and the queueing are one step under "zmt_intr", the lock under which
// closing the window reads and clears the queued bits, so a failure racing
// worker start is either queued before the window closes (and performed by
// the start) or sees it closed (and is performed here).
static bool queue_failure(struct zamtrel_channel *ch, int dump)
{
    bool queued = false;
    zamtrel_spin_lock_irqsave(&ch->intr_lock);
    if (__atomic_load_n(&ch->startup_flags, __ATOMIC_SEQ_CST) & ZMT_STARTUP_WINDOW) {
        __atomic_or_fetch(&ch->startup_flags, ZMT_STARTUP_FAIL_QUEUED | (dump ? ZMT_STARTUP_FAIL_DUMP : 0),
                          __ATOMIC_SEQ_CST);
        queued = true;
    }
    zamtrel_spin_unlock_irqrestore(&ch->intr_lock);
    return queued;
}

void brevon_fail_channel_ex(struct zamtrel_channel *ch, int dump)
{
    if (queue_failure(ch, dump)) {
        kzmt_print(KZMT_ERR "%s: queueing channel failure.\n", zmt_chan_name(ch));
        return;
    }
    if (!ch->state_ready)
        return;
    if (!zmt_transition_state(&ch->state, ZAMTREL_CHANNEL_BAD, 0))
        return;   // already failed: silent
    if (dump)
        brevon_dump_registers(ch, "Failing channel.");
    else
        kzmt_print(KZMT_ERR "%s: Failing channel.\n", zmt_chan_name(ch));
    brevon_wake_worker(ch);
}

int brevon_fail_channel(struct zamtrel_channel *ch)
{
    brevon_fail_channel_ex(ch, 0);
    return 0;
}

int brevon_close_startup_window(struct zamtrel_channel *ch)
{
    __atomic_and_fetch(&ch->flags, ~(u32)ZMT_CHAN_STARTING, __ATOMIC_SEQ_CST);
    zamtrel_spin_lock_irqsave(&ch->intr_lock);
    u32 old = __atomic_fetch_and(&ch->startup_flags, ~(u32)(ZMT_STARTUP_WINDOW | ZMT_STARTUP_FAIL_QUEUED),
                                 __ATOMIC_SEQ_CST);
    zamtrel_spin_unlock_irqrestore(&ch->intr_lock);
    if (!(old & ZMT_STARTUP_FAIL_QUEUED))
        return 0;
    if (old & ZMT_STARTUP_FAIL_DUMP) {
        __atomic_and_fetch(&ch->startup_flags, ~(u32)ZMT_STARTUP_FAIL_DUMP, __ATOMIC_SEQ_CST);
        brevon_dump_registers(ch, "Failing Channel due to error interrupt during initialization.");
    }
    return -1028;
}

// Requests the engine holds: queued for issue, waiting for a flush or a
// parity substitution, or issued and not yet retired.
static bool requests_outstanding(struct zamtrel_channel *ch)
{
    struct zmt_chan_engine *e = zmt_engine(ch);
    if (!e)
        return false;
    return __atomic_load_n(&e->queued, __ATOMIC_SEQ_CST) || e->flush_q.count || e->rr_q.count ||
           brevon_ordered_in_flight_count(ch) || brevon_read_in_flight_count(ch);
}

// Packetizer commands for the pending write bytes (held back until a page
// boundary): whole 4096-byte blocks, then the rest. Caller holds "zmt_issue".
static void push_pending_writes(struct zamtrel_channel *ch)
{
    u32 w = ch->pending_write_bytes;
    u32 s = ch->geom.default_sector_size ? ch->geom.default_sector_size : 512;
    if (!w)
        return;
    u32 n = 0;
    if (w >= 4096) {
        brevon_push_window(ch, CSR_PKT_CMD, 0x10000003u | ((4096 / s) << 18) | ((w / 4096) * 8));
        n++;
    }
    if (w % 4096) {
        brevon_push_window(ch, CSR_PKT_CMD, 0x10000003u | (((w % 4096) / s) << 18) | 8);
        n++;
    }
    ch->pkt_cmd_counter += n;
    ch->pending_write_bytes = 0;
}

int brevon_quiesce_channel(struct zamtrel_channel *ch)
{
    for (int i = 0; i < 800 && zmt_chan_state(ch) != ZAMTREL_CHANNEL_BAD; i++) {
        if (!requests_outstanding(ch))
            break;
        kzmt_msleep(1);
        brevon_channel_service(ch, 1);
    }
    zamtrel_spin_lock_irqsave(&ch->issue_lock);
    push_pending_writes(ch);
    brevon_flush_pad_page(ch, nullptr);
    brevon_ring_doorbell_locked(ch);
    zamtrel_spin_unlock_irqrestore(&ch->issue_lock);
    brevon_flush_records_drain(ch);
    return 0;
}

int brevon_reset_channel(struct zamtrel_channel *ch)
{
    if (zmt_chan_state(ch) != ZAMTREL_CHANNEL_BAD)
        brevon_quiesce_channel(ch);
    zmt_soft_ecc_free(ch);
    ch->res.write_pos.leb = ZMT_NO_LEB;
    ch->res.write_pos.position = 0;
    ch->pending_write_bytes = 0;
    int rc = brevon_reset_and_configure_channel(ch);
    if (rc < 0) {
        // Reset-and-configure closed the window it had opened, so the
        // failure is performed: the channel is left failed.
        brevon_fail_channel_ex(ch, 1);
        return rc;
    }
    if (ch->state_ready)
        zmt_transition_state(&ch->state, ZAMTREL_CHANNEL_RUNNING, 0);
    // Reset-and-configure reopened the start-up window. A reset of a
    // channel whose worker runs closes it again, or every later failure
    // would only be queued and never performed; a failure queued during
    // the reset is performed now. Before worker start the start itself
    // closes the window and reports what was queued.
    if (ch->worker_started && brevon_close_startup_window(ch) < 0) {
        brevon_fail_channel_ex(ch, 0);
        return -1028;
    }
    return rc;
}

static inline void set_bit_(u32 *bm, u32 bit) { bm[bit / 32] |= 1u << (bit % 32); }
static inline bool test_bit_(const u32 *bm, u32 bit) { return bm[bit / 32] & (1u << (bit % 32)); }

static bool bitmap_empty(const u32 *bm)
{
    for (u32 i = 0; i < ZMT_CHIP_WORDS; i++)
        if (bm[i])
            return false;
    return true;
}

int zmt_drop_masked_pads(struct zamtrel_channel *ch, u32 *bitmap)
{
    u32 masked[ZMT_CHIP_WORDS];
    brevon_get_masked_pads(ch, masked);
    u32 total = ch->geom.total_pads, planes = ch->geom.planes ? ch->geom.planes : 1;
    for (u32 pad = 0; pad < total; pad++) {
        if (!test_bit_(masked, pad))
            continue;
        for (u32 b = 0; b < ch->geom.banks; b++)
            for (u32 pl = 0; pl < planes; pl++) {
                u32 chip = zmt_chip_index(b, pl, pad, planes, total);
                if (chip < ZMT_CHIPS_MAX)
                    bitmap[chip / 32] &= ~(1u << (chip % 32));
            }
    }
    return bitmap_empty(bitmap);
}

int zmt_drop_unusable_pads(struct zamtrel_channel *ch, u16 leb, u32 *bitmap)
{
    struct zmt_leb_map_record *rec = zmt_leb_map_get_record(ch, leb);
    u32 total = ch->geom.total_pads, planes = ch->geom.planes ? ch->geom.planes : 1;
    for (u32 b = 0; b < ch->geom.banks && b < ZMT_BANKS_MAX; b++)
        for (u32 pl = 0; pl < planes; pl++) {
            u32 mask = rec ? rec->pad_mask[2 * b + pl] : 0;
            for (u32 pad = 0; pad < total; pad++) {
                u32 chip = zmt_chip_index(b, pl, pad, planes, total);
                if (chip < ZMT_CHIPS_MAX && !(mask & (1u << pad)))
                    bitmap[chip / 32] &= ~(1u << (chip % 32));
            }
        }
    return bitmap_empty(bitmap);
}

int zmt_parity_pad_failures(struct zamtrel_channel *ch, const u32 *bitmap, u32 *out)
{
    for (u32 i = 0; i < ZMT_CHIP_WORDS; i++)
        out[i] = 0;
    if (!ch->iface_opt[0] || ch->geom.data_pads != 24 || ch->geom.parity_width != 1)
        return 0;
    u32 total = ch->geom.total_pads, planes = ch->geom.planes ? ch->geom.planes : 1;
    bool any = false;
    for (u32 b = 0; b < ch->geom.banks; b++)
        for (u32 pl = 0; pl < planes; pl++) {
            u32 chip = zmt_chip_index(b, pl, 24, planes, total);
            if (chip < ZMT_CHIPS_MAX && test_bit_(bitmap, chip)) {
                set_bit_(out, chip);
                any = true;
            }
        }
    return any;
}

void zmt_request_leb_groom(struct zamtrel_channel *ch, u16 leb)
{
    if (ch->leb_info && leb < ch->geom.num_erase_blocks)
        __atomic_or_fetch(&ch->leb_info[leb].flags, ZMT_LEB_INFO_DEFER_GROOM, __ATOMIC_SEQ_CST);
    __atomic_or_fetch(&ch->flags, ZMT_CHAN_DEFERRED_LEB_WORK, __ATOMIC_SEQ_CST);
    brevon_wake_worker(ch);
}

int brevon_request_pad_failure(struct zamtrel_channel *ch, u32 bank, u32 seq, u32 *bitmap)
{
    struct brevon_request *req = brevon_request_find_by_bank_command(ch, bank, seq);
    if (!req)
        return 0;
    if (req->type == BREVON_REQ_ERASE || req->type == BREVON_REQ_APPEND || req->type == BREVON_REQ_PAGE_PROGRAM) {
        if (zmt_drop_masked_pads(ch, bitmap))
            return 1;
        if (zmt_drop_unusable_pads(ch, req->leb, bitmap))
            return 1;
    }
    if (req->flags & BREVON_RF_FAILED) {
        for (u32 i = 0; i < ZMT_CHIP_WORDS; i++)
            req->failure[i] |= bitmap[i];
    } else {
        req->flags |= BREVON_RF_FAILED;
        for (u32 i = 0; i < ZMT_CHIP_WORDS; i++)
            req->failure[i] = bitmap[i];
        req->status = -5;
    }
    u32 parity[ZMT_CHIP_WORDS];
    if (!zmt_parity_pad_failures(ch, bitmap, parity))
        return 1;
    u32 total = ch->geom.total_pads ? ch->geom.total_pads : 1;
    for (u32 chip = 0; chip < ZMT_CHIPS_MAX; chip++) {
        if (!test_bit_(parity, chip))
            continue;
        zamtrel_spin_lock_irqsave(&ch->ecc_count_lock);
        if (ch->leb_info && req->leb < ch->geom.num_erase_blocks) {
            struct zmt_leb_info *info = &ch->leb_info[req->leb];
            if (info->marks[chip] < 144)
                info->marks[chip] = 144;
            set_bit_(info->marked_chips, chip);
        }
        u32 pad = chip % total;
        if (bank < ZMT_BANKS_MAX && pad < ZMT_PADS_MAX && ch->pad_errors[bank][pad] != 255)
            ch->pad_errors[bank][pad]++;
        zamtrel_spin_unlock_irqrestore(&ch->ecc_count_lock);
    }
    zmt_request_leb_groom(ch, req->leb);
    return 1;
}

int brevon_flush_pad_failure(struct zamtrel_channel *ch, u32 bank, u32 seq, u32 *bitmap)
{
    if (zmt_drop_masked_pads(ch, bitmap))
        return 1;
    struct zmt_chan_resources *r = &ch->res;
    zamtrel_spin_lock_irqsave(&ch->flush_lock);
    struct brevon_flush_record *found = nullptr;
    for (u32 n = 0, i = (r->flush_alloc + ZMT_FLUSH_RECORDS - 1) % ZMT_FLUSH_RECORDS; n < ZMT_FLUSH_RECORDS;
         n++, i = (i + ZMT_FLUSH_RECORDS - 1) % ZMT_FLUSH_RECORDS) {
        struct brevon_flush_record *f = &r->flush[i];
        if (f->bank == bank && (f->cmd & 0xFFFFFF) == (seq & 0xFFFFFF)) {
            found = f;
            break;
        }
    }
    if (!found) {
        zamtrel_spin_unlock_irqrestore(&ch->flush_lock);
        return 0;
    }
    if (!zmt_drop_unusable_pads(ch, found->leb, bitmap)) {
        u8 *map = found->fail_map;
        for (u32 w = 0; w < 14; w++) {
            u32 cur;
            kzmt_memcpy(&cur, map + 4 * w, 4);
            cur = found->failed ? cur | bitmap[w] : bitmap[w];
            kzmt_memcpy(map + 4 * w, &cur, 4);
        }
        found->fail_word = found->failed ? found->fail_word | bitmap[14] : bitmap[14];
        found->failed = 1;
    }
    zamtrel_spin_unlock_irqrestore(&ch->flush_lock);
    return 1;
}

int brevon_magic_mismatch(struct zamtrel_channel *ch, u32 tag, const u32 *r)
{
    const char *name = zmt_chan_name(ch);
    struct brevon_request *req = brevon_request_find_by_depacketizer_command(ch, tag);
    if (!req)
        return 0;
    if (req->flags & BREVON_RF_FAILED)
        return 1;
    struct zmt_paddr_rec a = zmt_paddr_unpack(req->paddr);
    kzmt_print(KZMT_ERR "%s: magic mismatch %s %s %u+%u size: %u tags [%u %u) (%u) magic request: %lx expected: "
                        "%x:%x received: %x:%x\n",
               name, zmt_request_type_name(req->type), zmt_request_data_op_name(req->data_op), req->leb, req->offset,
               req->length, req->depkt_first, req->depkt_last, tag, (unsigned long)req->magic, r[3], r[2], r[1],
               r[0]);
    kzmt_print(KZMT_ERR "%s: addr = %u:%u:%u.\n", name, a.leb, a.page, a.offset);
    if (zmt_leb_map_get_record(ch, req->leb))
        for (u32 b = 0; b < 8; b++)
            kzmt_print(KZMT_ERR "EB%u[%u] valid = 0x%x.\n", req->leb, b, zmt_leb_map_bank_pad_mask(ch, req->leb, b));
    kzmt_print(KZMT_INFO "mismatcher %s request %p\n", zmt_request_type_name(req->type), (void *)req);
    req->flags |= BREVON_RF_FAILED;
    kzmt_memset(req->failure, 0, sizeof(req->failure));
    req->status = -5;
    brevon_dump_registers(ch, "");
    if (req->flags2 & BREVON_RF2_NO_RETRY) {
        brevon_fail_channel(ch);
        return 1;
    }
    kzmt_print(KZMT_ERR "%s: retrying magic mismatch request.\n", name);
    req->status = -EUNCORRECTABLEECC;
    req->retry_pos = a;
    return 1;
}

int brevon_ecc_correction_accounting(struct zamtrel_channel *ch, struct brevon_request *req, u32 tag, u32 n,
                                     const u32 *positions, u8 *counts)
{
    const char *name = zmt_chan_name(ch);
    const u64 entry_flags = req->flags;
    const u32 raw_chunk = ch->geom.ecc_chunk_size_raw;
    const u32 planes = ch->geom.planes ? ch->geom.planes : 1;
    const u32 total = ch->geom.total_pads ? ch->geom.total_pads : 1;
    const u32 banks = ch->geom.banks ? ch->geom.banks : 1;
    u32 index = (tag - req->chunk_first) & 0xFFFFFF;
    struct zmt_paddr_rec chunk = zmt_paddr_unpack(req->raw_addr);
    int rc = zmt_raw_paddr_advance(ch, &chunk, index * raw_chunk);
    bool uncorrectable = false;
    if (rc) {
        kzmt_print(KZMT_ERR "%s: Unable to offset address (%d,%d,%d): %d\n", name, chunk.leb, chunk.page,
                   (int)chunk.offset, rc);
        uncorrectable = true;
    } else if (n == 0) {
        req->flags |= BREVON_RF_FAILED;
        if (req->status != -EUNCORRECTABLEECC) {
            req->fail_chunks += index;
            req->status = -EUNCORRECTABLEECC;
            req->retry_pos = chunk;
        }
        uncorrectable = true;
    } else {
        for (u32 i = 0; i < ZMT_CHIPS_MAX; i++)
            counts[i] = 0;
        u32 bank = chunk.page % banks;
        u32 failed_pad = 0xFFFFFFFFu;
        if ((req->flags & BREVON_RF_SUBST) && bank < 8 && req->subst_pad[bank] < 0xFFFFFFFEu)
            failed_pad = req->subst_pad[bank];
        zmt_paddr raw = zmt_paddr_rec_pack(&chunk);
        if (failed_pad == 0xFFFFFFFFu) {
            for (u32 i = 0; i < n; i++) {
                u32 chip = zmt_paddr_to_chip(ch, raw, positions[i] / 8, failed_pad, nullptr);
                if (chip < ZMT_CHIPS_MAX && counts[chip] != 255)
                    counts[chip]++;
            }
        } else {
            u32 sorted[64];
            u32 cnt = n < 64 ? n : 64;
            for (u32 i = 0; i < cnt; i++)
                sorted[i] = positions[i];
            for (u32 i = 1; i < cnt; i++)
                for (u32 j = i; j > 0 && sorted[j - 1] > sorted[j]; j--) {
                    u32 t = sorted[j];
                    sorted[j] = sorted[j - 1];
                    sorted[j - 1] = t;
                }
            u32 dmask = zmt_leb_map_data_mask(ch, chunk.leb, bank);
            u32 d = (u32)__builtin_popcount(dmask);
            u32 parity = zmt_leb_map_parity_pad(ch, chunk.leb, bank);
            u32 first_col = 0xFFFFFFFFu, last_col = 0xFFFFFFFFu, idx;
            u32 chip0 = zmt_paddr_to_chip(ch, raw, 0, 0xFFFFFFFFu, &idx);
            if (chip0 % total != zmt_nth_set_bit(dmask, 0))
                first_col = idx;
            u32 chipn = zmt_paddr_to_chip(ch, raw, ch->geom.ecc_chunk_size_raw - 1, 0xFFFFFFFFu, &idx);
            if (d && chipn % total != zmt_nth_set_bit(dmask, d - 1))
                last_col = idx;
            u8 pattern[2] = {0, 0};
            u32 prev_col = 0xFFFFFFFFu;
            auto flush = [&]() {
                for (u32 pl = 0; pl < planes && pl < 2; pl++) {
                    if (!pattern[pl])
                        continue;
                    u32 pc = zmt_chip_index(bank, pl, parity, planes, total);
                    if (pc < ZMT_CHIPS_MAX)
                        counts[pc] = (u8)(counts[pc] + __builtin_popcount(pattern[pl]));
                    pattern[pl] = 0;
                }
            };
            for (u32 i = 0; i < cnt; i++) {
                u32 col;
                u32 chip = zmt_paddr_to_chip(ch, raw, sorted[i] / 8, failed_pad, &col);
                if (chip >= ZMT_CHIPS_MAX)
                    continue;
                u32 pad = chip % total;
                u32 plane = (chip / total) % planes;
                if (col == first_col || col == last_col) {
                    if (pad != parity)
                        counts[chip]++;
                    continue;
                }
                if (col != prev_col) {
                    flush();
                    prev_col = col;
                }
                pattern[plane < 2 ? plane : 0] ^= (u8)(1u << (sorted[i] % 8));
                if (pad != parity)
                    counts[chip]++;
            }
            flush();
        }
        if ((req->flags & BREVON_RF_CHIP_COUNTS) && req->chip_counts) {
            struct brevon_chip_counts *cc = (struct brevon_chip_counts *)req->chip_counts;
            u32 sum = 0, best = 0, best_chip = 0;
            for (u32 i = 0; i < ZMT_CHIPS_MAX; i++) {
                cc->total[i] += counts[i];
                sum += counts[i];
                if (counts[i] > best) {
                    best = counts[i];
                    best_chip = i;
                }
            }
            if (sum > cc->largest_sum) {
                cc->largest_sum = sum;
                cc->largest_chip = best_chip;
            }
        }
        if (n > ch->geom.ecc_expected_bits && !(req->flags & 0x100040200ull))
            brevon_request_note_leb(ch, req, chunk.leb);
    }
    if (uncorrectable) {
        req->fail_chunks = 0;
        for (struct brevon_request *next = req->contig_next; next; next = next->contig_next) {
            if (next->status == -EUNCORRECTABLEECC)
                break;
            next->flags |= BREVON_RF_FAILED;
            next->status = -EUNCORRECTABLEECC;
            next->retry_pos = req->retry_pos;
        }
    }
    return (entry_flags & 0x41200ull) ? 0 : 1;
}
