// Relink of the used chain from the LEBs' headers, and unlink.
#include "store/log/zmt_log_relink.h"

#include <errno.h>

#include "kzmt_log.h"
#include "store/log/zmt_log.h"
#include "store/log/zmt_log_leb.h"
#include "store/log/zmt_log_pool.h"
#include "store/meta/zmt_leb_record.h"
#include "store/zmt_store_upper_ops.h"

namespace {

u32 func_state(const zmt_log *log, u32 l) { return log->lebs[l].functional_state.state; }

// Not part of any chain: out of service, out of use, or erased.
bool outside(u32 s) {
    return s == ZMT_LEB_FUNC_RETIRED || s == ZMT_LEB_FUNC_USELESS || s == ZMT_LEB_FUNC_ERASED;
}

// The transition accepts a move from any other state and its result is ignored, so an LEB that is
// already CLOSED is still counted. The caller zeroes both totals first and passes each chained LEB
// once.
void close_leb(zmt_log *log, u16 l) {
    zmt_leb_func_transition(l, log, ZMT_LEB_FUNC_CLOSED, 0);
    log->used_count++;
    log->used_packets += zmt_log_eb_data_packets(log, l);
}

}  // namespace

int zmt_log_leb_valid(const zmt_log *log, u16 l) {
    return l != 0xFFFF && l >= log->first_leb && (u32)l < (u32)log->first_leb + log->leb_count;
}

int zmt_log_leb_check(const zmt_log *log, u16 leb) {
    if (zmt_log_leb_valid(log, leb))
        return 0;
    kzmt_print(KZMT_ERR "%s: invalid LEB %u (valid range %u-%u).\n", zmt_log_device_name(log), leb,
               log->first_leb, log->first_leb + log->leb_count - 1);
    return -EINVAL;
}

int zmt_log_leb_in_range(u16 leb, zmt_log *log) {
    if (leb == 0 || leb == 0xFFFF)
        return 0;
    return leb >= log->first_leb && (u32)leb < (u32)log->first_leb + log->leb_count;
}

// Works in two passes. The first only reads the records, finds both ends of the chain and returns
// its errors before any state or link changes. The second closes and links LEBs in rising
// sequence, rescanning the range for each successor. With sequences 7, 5 and 9 in LEBs 3, 4 and 5,
// oldest is 4, append is 5 and the chain becomes 4, 3, 5.
int zmt_relink_leb_headers(zmt_log *log, u8 quiet) {
    const u32 first = log->first_leb, end = first + log->leb_count;
    u32 corrupt = 0, foreign = 0;
    u16 oldest = 0xFFFF, append = 0xFFFF;
    for (u32 l = first; l < end; l++) {
        u32 s = func_state(log, l);
        if (outside(s))
            continue;
        if (s == ZMT_LEB_FUNC_CORRUPT) {
            // One corrupt LEB is tolerated and stays out of the chain. It is counted before its
            // format sequence is looked at.
            if (++corrupt > 1) {
                if (!quiet)
                    kzmt_print(KZMT_ERR "%s: Unable to relink log -- too many corrupt lebs\n",
                               zmt_log_device_name(log));
                return -EINVAL;
            }
            continue;
        }
        const zmt_log_leb &r = log->lebs[l];
        if (r.format_sequence != log->format_sequence) {
            foreign++;
            continue;
        }
        if (oldest == 0xFFFF || r.sequence < log->lebs[oldest].sequence)
            oldest = (u16)l;
        if (append == 0xFFFF || r.sequence > log->lebs[append].sequence)
            append = (u16)l;
    }
    if (foreign && !quiet)
        return -EINVAL;
    // Nothing to chain: the counts and both chain ends keep the values they had.
    if (oldest == 0xFFFF)
        return 0;
    log->used_count = 0;
    log->used_packets = 0;
    close_leb(log, oldest);
    log->lebs[oldest].prev = 0xFFFF;
    u16 cur = oldest;
    const u64 last_seq = log->lebs[append].sequence;
    while (cur != append) {
        u16 pick = 0xFFFF;
        u64 cur_seq = log->lebs[cur].sequence;
        for (u32 l = first; l < end; l++) {
            u32 s = func_state(log, l);
            u64 q = log->lebs[l].sequence;
            // Only sequences above the current one and up to the append LEB's qualify, so each
            // step moves strictly forward and the loop ends. An LEB that repeats the current
            // sequence is not linked.
            if (outside(s) || s == ZMT_LEB_FUNC_CORRUPT || q <= cur_seq || q > last_seq)
                continue;
            if (pick == 0xFFFF || q < log->lebs[pick].sequence)
                pick = (u16)l;
        }
        if (pick == 0xFFFF)
            break;
        close_leb(log, pick);
        log->lebs[cur].next = pick;
        log->lebs[pick].prev = cur;
        cur = pick;
    }
    log->lebs[cur].next = 0xFFFF;
    log->oldest_leb = oldest;
    log->append_leb = cur;
    return 0;
}

// The LEB must be in the used chain, because the count and packet sum drop without a check.
int zmt_log_unlink_leb(zmt_log *log, u16 leb) {
    if (zmt_log_leb_check(log, leb))
        return -EINVAL;
    zmt_log_leb *r = &log->lebs[leb];
    zamtrel_spin_lock(&log->pool_lock);
    // Called under the pool lock while the LEB's links and both chain ends are still as they were.
    if (log->cache_format)
        zmt_store_up_destager_leb_released(log, leb);
    // A missing neighbour is 0xFFFF, which fails the range check, so the array is never indexed
    // with it.
    if (zmt_log_leb_valid(log, r->prev))
        log->lebs[r->prev].next = r->next;
    if (zmt_log_leb_valid(log, r->next))
        log->lebs[r->next].prev = r->prev;
    // Taking 4 out of the chain 4, 3, 5 makes 3 the oldest; taking out 5 makes 3 the append LEB.
    // For a lone LEB with both links 0xFFFF, both ends become 0xFFFF.
    if (log->oldest_leb == leb) {
        log->oldest_leb = r->next;
        if (log->append_leb == leb)
            log->append_leb = r->prev;
    } else if (log->append_leb == leb) {
        log->append_leb = r->prev;
    }
    log->used_count--;
    log->used_packets -= zmt_log_eb_data_packets(log, leb);
    r->next = r->prev = 0xFFFF;
    zamtrel_spin_unlock(&log->pool_lock);
    // Its counts and bitmap describe the data it held, which is gone.
    zmt_leb_record_reset(&log->md_layout, leb);
    return 0;
}
