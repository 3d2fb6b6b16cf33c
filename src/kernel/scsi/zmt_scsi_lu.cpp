// The logical units: the global unit list, expose and unexpose, the submit
// queue and its "scsi_submit" thread, the in-flight list, aborts and resets.
#include "scsi/zmt_scsi.h"

#include <errno.h>

#include "kzmt_log.h"
#include "kzmt_mem.h"
#include "kzmt_scsi_port.h"
#include "kzmt_storage_if.h"
#include "kzmt_thread.h"
#include "kzmt_time.h"
#include "channel/zmt_channel.h"
#include "datapath/zmt_attach.h"
#include "datapath/zmt_bio.h"
#include "datapath/zmt_device.h"
#include "datapath/zmt_frontend.h"
#include "store/log/zmt_log.h"

char zmt_scsi_abort_unsubmitted;
char zmt_scsi_abort_in_flight;
u64 zmt_scsi_abort_wait_usecs = 30ull * 1000 * 1000;

namespace {

// Longest wait for one aborted command's end before it is logged again.
constexpr u64 k_abort_log_usecs = 10 * 1000 * 1000;

kzmt_scsi_list g_lus = {&g_lus, &g_lus};
zamtrel_spinlock g_lus_lock;  // "scsi_lus_lock"
bool g_lus_ready = false;

void list_init(kzmt_scsi_list *l) { l->next = l->prev = l; }
bool list_empty(const kzmt_scsi_list *l) { return l->next == l; }
void list_add_tail(kzmt_scsi_list *n, kzmt_scsi_list *head) {
    n->prev = head->prev;
    n->next = head;
    head->prev->next = n;
    head->prev = n;
}
void list_del_init(kzmt_scsi_list *n) {
    if (n->next == n)
        return;
    n->prev->next = n->next;
    n->next->prev = n->prev;
    n->next = n->prev = n;
}

kzmt_scsi_lu *lu_of_link(kzmt_scsi_list *l) {
    return reinterpret_cast<kzmt_scsi_lu *>(reinterpret_cast<char *>(l) - offsetof(kzmt_scsi_lu, link));
}
kzmt_scsi_cmd *cmd_of_list(kzmt_scsi_list *l) {
    return reinterpret_cast<kzmt_scsi_cmd *>(reinterpret_cast<char *>(l) - offsetof(kzmt_scsi_cmd, list));
}
bool on_list(const kzmt_scsi_list *head, const kzmt_scsi_cmd *cmd) {
    for (const kzmt_scsi_list *l = head->next; l != head; l = l->next)
        if (l == &cmd->list)
            return true;
    return false;
}

// Whether seq lies in [lo, hi] (seqs wrap).
bool seq_in(u32 seq, u32 lo, u32 hi) { return static_cast<u32>(seq - lo) <= static_cast<u32>(hi - lo); }

// Widens [lo, hi] to hold seq (first: the range is empty yet).
void seq_widen(u32 seq, u32 *lo, u32 *hi, bool *first) {
    if (*first) {
        *lo = *hi = seq;
        *first = false;
        return;
    }
    if (static_cast<s32>(seq - *lo) < 0)
        *lo = seq;
    if (static_cast<s32>(seq - *hi) > 0)
        *hi = seq;
}

// submit_lock held: the marked commands of [lo, hi] still on the unit's
// lists, those taken off the queue whose end is on its way included.
u32 marked_left(kzmt_scsi_lu *lu, u32 lo, u32 hi) {
    u32 n = 0;
    const kzmt_scsi_list *heads[4] = {&lu->queue, &lu->inflight, &lu->ending, &lu->handling};
    for (const kzmt_scsi_list *head : heads)
        for (kzmt_scsi_list *l = head->next; l != head; l = l->next) {
            kzmt_scsi_cmd *c = cmd_of_list(l);
            if (c->abort_mark && seq_in(c->seq, lo, hi))
                n++;
        }
    return n;
}

// Waits until every marked command of [lo, hi] has ended at the mid-layer
// (thread context): 0, or -ETIMEDOUT after limit_usecs (0: no limit). A
// long wait is logged every k_abort_log_usecs.
int wait_ends(kzmt_scsi_lu *lu, u32 lo, u32 hi, u64 limit_usecs) {
    const u64 start = zamtrel_getmicrotime();
    u64 logged = start;
    int rc = 0;
    // The ends broadcast under submit_lock, after which they touch the
    // unit no more: a reset that returns may free it.
    zamtrel_spin_lock_irqsave(&lu->submit_lock);
    for (;;) {
        const u32 left = marked_left(lu, lo, hi);
        if (!left)
            break;
        const u64 now = zamtrel_getmicrotime();
        const u64 waited = now - start;
        if (limit_usecs && waited >= limit_usecs) {
            kzmt_print("<4>zmtwrn %s: SCSI abort gave up after %lu ms waiting for %u command(s) "
                       "[tid %u, lun %u]\n",
                       lu->bus_name, (unsigned long)(waited / 1000), left, lu->target_id, lu->lun);
            rc = -ETIMEDOUT;
            break;
        }
        if (now - logged >= k_abort_log_usecs) {
            kzmt_print("<4>zmtwrn %s: SCSI abort still waits for %u command(s) [tid %u, lun %u]\n",
                       lu->bus_name, left, lu->target_id, lu->lun);
            logged = now;
        }
        u64 slice = k_abort_log_usecs;
        if (limit_usecs && limit_usecs - waited < slice)
            slice = limit_usecs - waited;
        zamtrel_condvar_timedwait(&lu->abort_cv, &lu->submit_lock, slice);
    }
    zamtrel_spin_unlock_irqrestore(&lu->submit_lock);
    return rc;
}

// Waits until no command holds a record of the stopped unit (thread
// context), in flight, ending or in its handler. Nothing of the unit may go
// before: past the abort bound the wait is reported once and goes on.
void wait_commands(kzmt_scsi_lu *lu) {
    const u64 start = zamtrel_getmicrotime();
    bool reported = false;
    zamtrel_spin_lock_irqsave(&lu->submit_lock);
    while (lu->commands) {
        const u64 waited = zamtrel_getmicrotime() - start;
        u64 slice = k_abort_log_usecs;
        if (!reported && waited >= zmt_scsi_abort_wait_usecs) {
            kzmt_print(KZMT_ERR "%s: SCSI unit timed out waiting for %u command(s) to end [tid %u, lun %u]; "
                       "it is kept until they have\n",
                       lu->bus_name, lu->commands, lu->target_id, lu->lun);
            reported = true;
        } else if (!reported && zmt_scsi_abort_wait_usecs - waited < slice) {
            slice = zmt_scsi_abort_wait_usecs - waited;
        }
        zamtrel_condvar_timedwait(&lu->abort_cv, &lu->submit_lock, slice);
    }
    zamtrel_spin_unlock_irqrestore(&lu->submit_lock);
}

// Maps a media command's data for its bio's DMA: 0, or the failure (the
// mapping of a transfer of no blocks does not matter).
int map_data(kzmt_scsi_cmd *cmd, kzmt_bio *bio) {
    int rc = kzmt_port_scsi_cmd_map_sgl(cmd->port_cmd, bio->sgl);
    if (rc == 0) {
        const u32 dir = bio->cmd == KZMT_BIO_READ ? KZMT_DMA_READ : KZMT_DMA_WRITE;
        const int mapped = kzmt_sgl_dma_map(bio->sgl, bio->dmap, dir);
        rc = mapped < 0 ? mapped : 0;
    }
    if (rc == 0 || bio->size == 0)
        return 0;
    kzmt_print(KZMT_ERR "%s: SCSI opcode %02x - its data could not be mapped (ret %d)\n", cmd->lu->bus_name,
               cmd->cdb[0], rc);
    return rc;
}

int submit_thread(void *arg) {
    auto *lu = static_cast<kzmt_scsi_lu *>(arg);
    zamtrel_spin_lock_irqsave(&lu->submit_lock);
    lu->state = ZMT_SCSI_LU_STARTING;
    zamtrel_condvar_broadcast(&lu->submit_cv);
    while (lu->state == ZMT_SCSI_LU_STARTING)
        zamtrel_condvar_wait(&lu->submit_cv, &lu->submit_lock);
    zamtrel_spin_unlock_irqrestore(&lu->submit_lock);
    for (;;) {
        zamtrel_spin_lock_irqsave(&lu->submit_lock);
        if (lu->state != ZMT_SCSI_LU_RUNNING) {
            zamtrel_spin_unlock_irqrestore(&lu->submit_lock);
            break;
        }
        if (list_empty(&lu->queue)) {
            zamtrel_condvar_timedwait(&lu->submit_cv, &lu->submit_lock, 100000);
            zamtrel_spin_unlock_irqrestore(&lu->submit_lock);
            continue;
        }
        kzmt_scsi_cmd *cmd = cmd_of_list(lu->queue.next);
        list_del_init(&cmd->list);
        list_add_tail(&cmd->list, &lu->inflight);
        zamtrel_spin_unlock_irqrestore(&lu->submit_lock);
        kzmt_bio *bio = cmd->bio;
        if ((bio->cmd == KZMT_BIO_READ || bio->cmd == KZMT_BIO_WRITE) && map_data(cmd, bio) != 0) {
            // The blocks have nowhere to go: the command fails, and its bio,
            // which never reaches the data path, goes back with its end.
            cmd->free_bio = 1;
            kzmt_scsi_cmd_complete(cmd, 0, -EIO, 0);
            continue;
        }
        kzmt_bio_submit(bio);
        zamtrel_cond_resched();
    }
    zamtrel_spin_lock_irqsave(&lu->submit_lock);
    lu->state = ZMT_SCSI_LU_STOPPED;
    zamtrel_condvar_broadcast(&lu->submit_cv);
    zamtrel_spin_unlock_irqrestore(&lu->submit_lock);
    return 0;
}

// submit_lock held: cmd moves from the queue to the ending list, to be
// ended by the caller.
void mark_unsubmitted(kzmt_scsi_lu *lu, kzmt_scsi_cmd *cmd) {
    cmd->abort_mark = &zmt_scsi_abort_unsubmitted;
    list_del_init(&cmd->list);
    list_add_tail(&cmd->list, &lu->ending);
}

void end_unsubmitted(kzmt_scsi_cmd *cmd) { kzmt_scsi_cmd_bio_done(cmd->bio, 0, 0); }


// The front end's entries for the host port.
void *fe_lookup(u32 tid, u32 lun) { return kzmt_scsi_lu_lookup_from_tid_lun(tid, lun); }
void fe_set_port_lu(void *lu, void *sdev) { static_cast<kzmt_scsi_lu *>(lu)->port_lu = sdev; }
int fe_cmd_alloc(void **out, const u8 *cdb, void *lu, kzmt_port_cmd *pc) {
    kzmt_scsi_cmd *cmd = nullptr;
    int rc = kzmt_scsi_cmd_alloc(&cmd, cdb, static_cast<kzmt_scsi_lu *>(lu), pc);
    *out = cmd;
    return rc;
}
int fe_cmd_rcvd(void *cmd) { return kzmt_scsi_cmd_rcvd(static_cast<kzmt_scsi_cmd *>(cmd)); }
void *fe_cmd_get_lu(void *cmd) { return static_cast<kzmt_scsi_cmd *>(cmd)->lu; }
u32 fe_cmd_get_seq(void *cmd) { return static_cast<kzmt_scsi_cmd *>(cmd)->seq; }
int fe_abort(void *lu, void *cmd, u32 seq) {
    return kzmt_scsi_lu_abort_cmd(static_cast<kzmt_scsi_lu *>(lu), static_cast<kzmt_scsi_cmd *>(cmd), seq);
}
void fe_hold(void *lu) { kzmt_scsi_lu_hold(static_cast<kzmt_scsi_lu *>(lu)); }
void fe_release(void *lu) { kzmt_scsi_lu_release(static_cast<kzmt_scsi_lu *>(lu)); }
int fe_start(void) { return kzmt_scsi_init(); }
void fe_stop(void) { kzmt_scsi_cleanup(); }

const kzmt_storage_frontend_ops g_ops = {
    fe_start, fe_stop, fe_lookup, fe_set_port_lu, fe_cmd_alloc, fe_cmd_rcvd, fe_cmd_get_lu, fe_cmd_get_seq, fe_abort,
    kzmt_scsi_lu_reset_all_in_target, fe_hold, fe_release,
};

}  // namespace

namespace {
const zmt_device_frontend_ops g_dev_ops = {zmt_expose_device, zmt_unexpose_device, nullptr, nullptr, nullptr};
}

void zmt_scsi_register_frontend(void) {
    kzmt_storage_set_frontend(&g_ops);
    zmt_set_device_frontend(&g_dev_ops);
}

void zmt_scsi_unregister_frontend(void) {
    zmt_set_device_frontend(nullptr);
    kzmt_storage_set_frontend(nullptr);
}

int kzmt_scsi_init(void) {
    list_init(&g_lus);
    zamtrel_init_spin(&g_lus_lock, "scsi_lus_lock");
    g_lus_ready = true;
    return 0;
}

void kzmt_scsi_cleanup(void) {
    if (g_lus_ready)
        zamtrel_destroy_spin(&g_lus_lock);
    g_lus_ready = false;
}

int kzmt_scsi_lu_for_each(int (*fn)(kzmt_scsi_lu *, void *), void *arg) {
    zamtrel_spin_lock(&g_lus_lock);
    for (kzmt_scsi_list *l = g_lus.next; l != &g_lus; l = l->next) {
        int rc = fn(lu_of_link(l), arg);
        if (rc) {
            zamtrel_spin_unlock(&g_lus_lock);
            return rc;
        }
    }
    zamtrel_spin_unlock(&g_lus_lock);
    return 0;
}

kzmt_scsi_lu *kzmt_scsi_lu_lookup_from_dev(zmt_device *dev) {
    kzmt_scsi_lu *found = nullptr;
    zamtrel_spin_lock(&g_lus_lock);
    for (kzmt_scsi_list *l = g_lus.next; l != &g_lus && !found; l = l->next)
        if (lu_of_link(l)->dev == dev)
            found = lu_of_link(l);
    zamtrel_spin_unlock(&g_lus_lock);
    return found;
}

kzmt_scsi_lu *kzmt_scsi_lu_lookup_from_tid_lun(u32 tid, u32 lun) {
    kzmt_scsi_lu *found = nullptr;
    zamtrel_spin_lock(&g_lus_lock);
    for (kzmt_scsi_list *l = g_lus.next; l != &g_lus && !found; l = l->next) {
        kzmt_scsi_lu *lu = lu_of_link(l);
        if (lu->state == ZMT_SCSI_LU_RUNNING && lu->target_id == tid && lu->lun == lun)
            found = lu;
    }
    zamtrel_spin_unlock(&g_lus_lock);
    return found;
}

zmt_device *kzmt_scsi_lu_get_dev(kzmt_scsi_lu *lu) {
    return lu->state == ZMT_SCSI_LU_RUNNING ? lu->dev : nullptr;
}

int kzmt_scsi_lu_create(zmt_device *dev, u32 tid, u32 lun, u32 sector_size, u64 capacity, u32 sparse,
                        const char *bus_name, const char *serial, const u8 *uuid, pci_dev *pdev) {
    auto *lu = static_cast<kzmt_scsi_lu *>(kzmt_malloc(sizeof(kzmt_scsi_lu)));
    if (!lu)
        return -ENOMEM;
    kzmt_memset(lu, 0, sizeof *lu);
    lu->dev = dev;
    lu->bus_name = bus_name;
    lu->target_id = tid;
    lu->lun = lun;
    lu->uuid = uuid;
    lu->serial = serial;
    lu->sector_size = sector_size;
    lu->capacity = capacity;
    lu->sparse = sparse;
    lu->state = ZMT_SCSI_LU_NEW;
    lu->pci_dev = pdev;
    zamtrel_condvar_init(&lu->submit_cv, "zmt_scsi_submit_cv");
    zamtrel_init_spin(&lu->submit_lock, "zmt_scsi_submit_lk");
    zamtrel_condvar_init(&lu->abort_cv, "zmt_scsi_abort_done_cv");
    list_init(&lu->queue);
    list_init(&lu->inflight);
    list_init(&lu->ending);
    list_init(&lu->handling);
    list_init(&lu->link);
    zamtrel_spin_lock(&g_lus_lock);
    list_add_tail(&lu->link, &g_lus);
    zamtrel_spin_unlock(&g_lus_lock);
    long th = zamtrel_create_kthread(submit_thread, lu, -1, "scsi_submit");
    if (th < 0) {
        // No thread: the unit never runs; the caller takes it down again.
        lu->state = ZMT_SCSI_LU_STOPPED;
        return static_cast<int>(th);
    }
    zamtrel_spin_lock_irqsave(&lu->submit_lock);
    while (lu->state != ZMT_SCSI_LU_STARTING)
        zamtrel_condvar_wait(&lu->submit_cv, &lu->submit_lock);
    lu->state = ZMT_SCSI_LU_RUNNING;
    zamtrel_condvar_broadcast(&lu->submit_cv);
    zamtrel_spin_unlock_irqrestore(&lu->submit_lock);
    return kzmt_port_scsi_new_lu(lu, tid, lun, pdev);
}

void kzmt_scsi_lu_queue_cmd(kzmt_scsi_lu *lu, kzmt_scsi_cmd *cmd) {
    kzmt_bio *bio = cmd->bio;
    bio->submit_time = zamtrel_getmicrotime();
    bio->callback = kzmt_scsi_cmd_bio_done;
    bio->callback_arg = cmd;
    zamtrel_spin_lock_irqsave(&lu->submit_lock);
    if (lu->state == ZMT_SCSI_LU_RUNNING && cmd->abort_mark && on_list(&lu->handling, cmd)) {
        // An abort or reset came while the command was in its handler: it
        // ends before the media, and the abort waiting for it sees it end.
        mark_unsubmitted(lu, cmd);
        zamtrel_spin_unlock_irqrestore(&lu->submit_lock);
        end_unsubmitted(cmd);
        return;
    }
    if (lu->state == ZMT_SCSI_LU_RUNNING) {
        // An UNMAP's next range comes from its previous range's end while
        // the command is still in flight: it moves to the queue at once.
        list_del_init(&cmd->list);
        list_add_tail(&cmd->list, &lu->queue);
        zamtrel_condvar_broadcast(&lu->submit_cv);
        zamtrel_spin_unlock_irqrestore(&lu->submit_lock);
        return;
    }
    zamtrel_spin_unlock_irqrestore(&lu->submit_lock);
    // Its bio never reached the data path: the end gives it back, an
    // UNMAP range's here and the record's own with the record.
    if (cmd->bio != cmd->own_bio) {
        kzmt_bio_free(cmd->bio);
        cmd->bio = cmd->own_bio;
    }
    cmd->free_bio = 1;
    kzmt_scsi_cmd_complete(cmd, 0, -ENOENT, 0);
}

// The command leaves its list in kzmt_scsi_cmd_complete, once its end has
// reached the mid-layer.
void kzmt_scsi_cmd_bio_done(kzmt_bio *bio, u64 bytes, s32 status) {
    auto *cmd = static_cast<kzmt_scsi_cmd *>(bio->callback_arg);
    kzmt_scsi_cmd_complete(cmd, bytes, 0, status);
}

int kzmt_scsi_lu_abort_cmd(kzmt_scsi_lu *lu, kzmt_scsi_cmd *cmd, u32 seq) {
    zamtrel_spin_lock_irqsave(&lu->submit_lock);
    // The record is checked to still be the command the mid-layer named:
    // one that ended has nothing to abort, whatever its record serves now.
    if (on_list(&lu->queue, cmd) && cmd->seq == seq) {
        mark_unsubmitted(lu, cmd);
        zamtrel_spin_unlock_irqrestore(&lu->submit_lock);
        end_unsubmitted(cmd);
        return 0;
    }
    // Every abort waits for its command's end, also when another abort or
    // a reset marked it first, and when that one already took it off the
    // queue and is ending it.
    if ((on_list(&lu->inflight, cmd) || on_list(&lu->ending, cmd) || on_list(&lu->handling, cmd)) &&
        cmd->seq == seq) {
        if (!cmd->abort_mark)
            cmd->abort_mark = &zmt_scsi_abort_in_flight;
        // The unit is held across the wait: a detach waiting for the same
        // end may wake first, and it frees the unit once no one holds it.
        // Taken before the command can end, which needs the submit lock.
        kzmt_scsi_lu_hold(lu);
        zamtrel_spin_unlock_irqrestore(&lu->submit_lock);
        const int rc = wait_ends(lu, seq, seq, zmt_scsi_abort_wait_usecs);
        kzmt_scsi_lu_release(lu);
        return rc;
    }
    zamtrel_spin_unlock_irqrestore(&lu->submit_lock);
    return 0;
}

namespace {

// Ends what is queued and marks what is in flight: whether anything is left
// to wait for, and then its seqs in [*lo, *hi].
bool abort_queued_mark_rest(kzmt_scsi_lu *lu, u32 *lo_out, u32 *hi_out) {
    zamtrel_spin_lock_irqsave(&lu->submit_lock);
    // Every command in flight is waited for, those that another abort or
    // reset marked before included, and so is every command another abort
    // took off the queue and is still ending.
    u32 lo = 0, hi = 0;
    bool none = true;
    for (kzmt_scsi_list *l = lu->inflight.next; l != &lu->inflight; l = l->next) {
        kzmt_scsi_cmd *cmd = cmd_of_list(l);
        if (!cmd->abort_mark)
            cmd->abort_mark = &zmt_scsi_abort_in_flight;
        seq_widen(cmd->seq, &lo, &hi, &none);
    }
    for (kzmt_scsi_list *l = lu->ending.next; l != &lu->ending; l = l->next)
        seq_widen(cmd_of_list(l)->seq, &lo, &hi, &none);
    // So is every command still in its handler: it ends there, or at its
    // queueing, as aborted.
    for (kzmt_scsi_list *l = lu->handling.next; l != &lu->handling; l = l->next) {
        kzmt_scsi_cmd *cmd = cmd_of_list(l);
        if (!cmd->abort_mark)
            cmd->abort_mark = &zmt_scsi_abort_in_flight;
        seq_widen(cmd->seq, &lo, &hi, &none);
    }
    // The queued commands move to the end of the ending list, in order,
    // and are ended here one after the other. Nothing else ends them, and
    // the list only grows at its tail: each one's successor stays the next
    // of them until it is ended.
    kzmt_scsi_list *mine = list_empty(&lu->queue) ? nullptr : lu->queue.next;
    u32 count = 0;
    while (!list_empty(&lu->queue)) {
        mark_unsubmitted(lu, cmd_of_list(lu->queue.next));
        count++;
    }
    zamtrel_spin_unlock_irqrestore(&lu->submit_lock);
    for (u32 i = 0; i < count; i++) {
        zamtrel_spin_lock_irqsave(&lu->submit_lock);
        kzmt_scsi_list *next = mine->next;
        zamtrel_spin_unlock_irqrestore(&lu->submit_lock);
        end_unsubmitted(cmd_of_list(mine));
        mine = next;
    }
    *lo_out = lo;
    *hi_out = hi;
    return !none;
}

}  // namespace

int kzmt_scsi_lu_abort_all(kzmt_scsi_lu *lu, u64 limit_usecs) {
    u32 lo = 0, hi = 0;
    return abort_queued_mark_rest(lu, &lo, &hi) ? wait_ends(lu, lo, hi, limit_usecs) : 0;
}

int kzmt_scsi_lu_reset(kzmt_scsi_lu *lu, u64 limit_usecs) {
    kzmt_print(KZMT_INFO "%s: SCSI LUN Reset, target %u, LUN %u\n", lu->bus_name, lu->target_id,
               lu->lun);
    return kzmt_scsi_lu_abort_all(lu, limit_usecs);
}

int kzmt_scsi_lu_reset_all_in_target(u32 tid, int last_resort) {
    // Each reset may sleep: the units are taken one at a time under the list
    // lock with a reference, and reset after it is released. Every unit is
    // reset; the first failure is the answer.
    kzmt_scsi_lu *done_upto = nullptr;
    int result = 0;
    for (;;) {
        kzmt_scsi_lu *next = nullptr;
        zamtrel_spin_lock(&g_lus_lock);
        kzmt_scsi_list *l = done_upto ? done_upto->link.next : g_lus.next;
        if (done_upto)
            done_upto->refs--;
        for (; l != &g_lus; l = l->next)
            if (lu_of_link(l)->target_id == tid) {
                next = lu_of_link(l);
                next->refs++;
                break;
            }
        zamtrel_spin_unlock(&g_lus_lock);
        if (!next)
            return result;
        int rc = kzmt_scsi_lu_reset(next, last_resort ? 0 : zmt_scsi_abort_wait_usecs);
        if (rc && !result)
            result = rc;
        done_upto = next;
    }
}

void kzmt_scsi_lu_hold(kzmt_scsi_lu *lu) {
    zamtrel_spin_lock(&g_lus_lock);
    lu->refs++;
    zamtrel_spin_unlock(&g_lus_lock);
}

void kzmt_scsi_lu_release(kzmt_scsi_lu *lu) {
    zamtrel_spin_lock(&g_lus_lock);
    lu->refs--;
    zamtrel_spin_unlock(&g_lus_lock);
}

int kzmt_scsi_lu_self_test(kzmt_scsi_lu *lu) {
    zmt_device *dev = kzmt_scsi_lu_get_dev(lu);
    if (!dev || !dev->channel)
        return 0;
    const zamtrel_channel *ch = dev->channel;
    if (zmt_chan_state(ch) == ZAMTREL_CHANNEL_BAD || !ch->device)
        return 0;
    // The card in minimal mode fails, whatever state its channel reached;
    // so does a card whose mode is not known.
    return ch->card_flags && !(*ch->card_flags & 0x1);
}

void kzmt_scsi_lu_hide(zmt_device *dev) {
    kzmt_scsi_lu *lu = kzmt_scsi_lu_lookup_from_dev(dev);
    if (!lu)
        return;
    zamtrel_spin_lock_irqsave(&lu->submit_lock);
    if (lu->state != ZMT_SCSI_LU_STOPPED)
        lu->state = ZMT_SCSI_LU_STOPPING;
    zamtrel_condvar_broadcast(&lu->submit_cv);
    while (lu->state != ZMT_SCSI_LU_STOPPED)
        zamtrel_condvar_wait(&lu->submit_cv, &lu->submit_lock);
    zamtrel_spin_unlock_irqrestore(&lu->submit_lock);
    kzmt_port_scsi_lu_hidden(lu, lu->target_id, lu->lun);
}

void kzmt_scsi_lu_destroy(zmt_device *dev) {
    kzmt_scsi_lu *lu = kzmt_scsi_lu_lookup_from_dev(dev);
    if (!lu)
        return;
    // The unit is freed below: its commands' ends are waited for however
    // long they take, those still in their handlers (answered commands,
    // media commands not yet queued) too, whose ends go out through the
    // host that goes next.
    u32 lo = 0, hi = 0;
    abort_queued_mark_rest(lu, &lo, &hi);
    wait_commands(lu);
    kzmt_port_scsi_lu_gone(lu, lu->target_id, lu->lun);
    for (;;) {
        zamtrel_spin_lock(&g_lus_lock);
        if (lu->refs == 0) {
            list_del_init(&lu->link);
            zamtrel_spin_unlock(&g_lus_lock);
            break;
        }
        zamtrel_spin_unlock(&g_lus_lock);
        kzmt_msleep(1);
    }
    zamtrel_condvar_destroy(&lu->submit_cv);
    zamtrel_destroy_spin(&lu->submit_lock);
    zamtrel_condvar_destroy(&lu->abort_cv);
    kzmt_free(lu, sizeof *lu);
}

int zmt_expose_device(zmt_device *dev) {
    zamtrel_channel *ch = dev->channel;
    zmt_log *log = &dev->data_log;
    u64 capacity = (log->info.cache_format || log->info.sparse_format) ? (1ull << 48) : log->info.capacity;
    int rc = kzmt_scsi_lu_create(dev, dev->index, 0, log->sector_size, capacity, log->info.sparse_format,
                                 zmt_device_get_bus_name(dev), ch ? ch->board.serial : "",
                                 log->info.volume_id, ch ? ch->pdev : nullptr);
    if (rc) {
        zmt_unexpose_device(dev);
        return rc;
    }
    kzmt_set_dev_state_running(dev);
    return 0;
}

void zmt_unexpose_device(zmt_device *dev) {
    if (!dev)
        return;
    kzmt_scsi_lu_hide(dev);
    kzmt_set_dev_state_quiescing(dev);
    kzmt_scsi_lu_destroy(dev);
}
