// Freezing and thawing LEBs, and releasing the reads parked on them.
#include "store/log/zmt_log_freeze.h"

#include <errno.h>

#include "kzmt_lock.h"
#include "store/log/zmt_log.h"
#include "store/log/zmt_log_leb.h"
#include "store/log/zmt_log_relink.h"
#include "store/zmt_store_upper_ops.h"

namespace {

bool empty(const zmt_log_leb_link *l) { return !l->next || l->next == l; }

int set_frozen(zmt_log *log, u16 leb, u8 on) {
    if (zmt_log_leb_check(log, leb))
        return -EINVAL;
    zmt_log_leb *r = &log->lebs[leb];
    zamtrel_spin_lock(&r->freeze_data_lock);
    r->frozen = on;
    zamtrel_spin_unlock(&r->freeze_data_lock);
    return 0;
}

}  // namespace

void zmt_log_leb_freeze(zmt_log *log, u16 leb) { set_frozen(log, leb, 1); }

void zmt_log_leb_thaw(zmt_log *log, u16 leb) {
    if (!set_frozen(log, leb, 0))
        zmt_leb_release_parked(&log->lebs[leb], 0);
}

int zmt_log_leb_park(zmt_log_leb *r, zmt_log_leb_link *read) {
    zamtrel_spin_lock(&r->freeze_data_lock);
    int parked = r->frozen != 0;
    if (parked) {
        zmt_log_leb_link *head = &r->parked;
        if (!head->next)
            head->next = head->prev = head;
        read->prev = head->prev;
        read->next = head;
        head->prev->next = read;
        head->prev = read;
    }
    zamtrel_spin_unlock(&r->freeze_data_lock);
    return parked;
}

void zmt_leb_release_parked(zmt_log_leb *r, int status) {
    zmt_log_leb_link mine;
    zamtrel_spin_lock(&r->freeze_data_lock);
    if (empty(&r->parked)) {
        zamtrel_spin_unlock(&r->freeze_data_lock);
        return;
    }
    mine.next = r->parked.next;
    mine.prev = r->parked.prev;
    mine.next->prev = mine.prev->next = &mine;
    r->parked.next = r->parked.prev = &r->parked;
    zamtrel_spin_unlock(&r->freeze_data_lock);
    // Resumed in parking order, outside the lock: a resume may sleep.
    while (mine.next != &mine) {
        zmt_log_leb_link *read = mine.next;
        mine.next = read->next;
        read->next->prev = &mine;
        read->next = read->prev = read;
        zmt_store_up_read_resume(read, status);
    }
}

void zmt_log_release_all_parked(zmt_log *log, int status) {
    if (!log->lebs)
        return;
    for (u32 l = log->first_leb; l < (u32)log->first_leb + log->leb_count && l < log->chan_lebs; l++)
        zmt_leb_release_parked(&log->lebs[l], status);
}
