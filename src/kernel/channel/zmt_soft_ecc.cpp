// Parameters of the controller's ECC code, the field tables and the fixed
// workspace of the software correction, the record queue between the
// completion drain and the solver, and the correction of the chunks the
// controller flags.
#include "channel/zmt_soft_ecc.h"

#include <zamtrel/zmt_errno.h>

#include "kzmt_lock.h"
#include "kzmt_log.h"
#include "kzmt_mem.h"
#include "kzmt_time.h"
#include "channel/zmt_chan_fail.h"
#include "channel/zmt_channel.h"
#include "channel/zmt_request.h"
#include "channel/zmt_seq.h"

static inline u32 align_up(u32 v, u32 a) { return a ? (v + a - 1) / a * a : v; }
static inline size_t align8(size_t v) { return (v + 7) & ~(size_t)7; }

size_t zmt_soft_ecc_layout(struct zamtrel_channel *ch, void *buf)
{
    struct zmt_soft_ecc *e = &ch->ecc;
    const u32 t = e->t;
    size_t bytes = 0;
    size_t synd_at = bytes;
    bytes += align8(2 * (size_t)t * sizeof(u16));
    size_t lambda_at = bytes;
    bytes += align8((size_t)(t + 2) * sizeof(u16));
    size_t loc_at = bytes;
    bytes += align8((size_t)ZMT_BCH_LOCATOR_WORK(t) * sizeof(u16));
    size_t roots_at = bytes;
    bytes += align8((size_t)ZMT_BCH_ROOTS_WORK(t) * sizeof(u32));
    size_t pos_at = bytes;
    bytes += align8((size_t)(t + 1) * sizeof(u32));
    size_t record_at = bytes;
    const u32 stride = (u32)align8((size_t)e->record_size + 4);
    bytes += (size_t)ZMT_SOFT_ECC_QUEUE * stride;
    if (buf) {
        u8 *base = (u8 *)buf;
        e->synd = (u16 *)(base + synd_at);
        e->lambda = (u16 *)(base + lambda_at);
        e->locator_work = (u16 *)(base + loc_at);
        e->roots_work = (u32 *)(base + roots_at);
        e->positions = (u32 *)(base + pos_at);
        e->queue = base + record_at;
        e->record_stride = stride;
    }
    return bytes;
}

size_t zmt_soft_ecc_size(struct zamtrel_channel *ch)
{
    return zmt_soft_ecc_layout(ch, nullptr);
}

static void solver_lock(struct zamtrel_channel *ch)
{
    if (ch->locks_ready)
        zamtrel_mutex_lock(&ch->ecc_solve_mutex);
}

static void solver_unlock(struct zamtrel_channel *ch)
{
    if (ch->locks_ready)
        zamtrel_mutex_unlock(&ch->ecc_solve_mutex);
}

// Opens or closes the queue to the drain. Closing waits for a drain inside
// its exclusive section, which may be posting into the workspace about to be
// freed; after it no drain reads the queue.
static void set_open(struct zamtrel_channel *ch, u32 open)
{
    struct zmt_soft_ecc *e = &ch->ecc;
    if (!ch->locks_ready) {
        __atomic_store_n(&e->open, open, __ATOMIC_SEQ_CST);
        return;
    }
    zamtrel_spin_lock_irqsave(&ch->intr_lock);
    __atomic_store_n(&e->open, open, __ATOMIC_SEQ_CST);
    for (u32 waited = 0; !open && ch->cpl_draining && waited < 2000000; waited++) {
        zamtrel_spin_unlock_irqrestore(&ch->intr_lock);
        kzmt_udelay(1);
        zamtrel_spin_lock_irqsave(&ch->intr_lock);
    }
    zamtrel_spin_unlock_irqrestore(&ch->intr_lock);
}

// Records still queued when the workspace goes: their chunks were never
// corrected, so their reads (when still issued) fail as uncorrectable.
// Solver lock held, queue closed.
static void discard_queued(struct zamtrel_channel *ch)
{
    struct zmt_soft_ecc *e = &ch->ecc;
    u32 posted = __atomic_load_n(&e->posted, __ATOMIC_ACQUIRE);
    for (u32 i = e->solved; e->queue && i != posted; i++) {
        // A failed channel fails its reads itself; at teardown (no engine,
        // no state) no read is left to find.
        if (!ch->locks_ready || !ch->engine || zmt_chan_state(ch) != ZAMTREL_CHANNEL_RUNNING)
            continue;
        u32 hdr;
        kzmt_memcpy(&hdr, e->queue + (size_t)(i % ZMT_SOFT_ECC_QUEUE) * e->record_stride, 4);
        u32 tag = hdr & 0xFFFFFF;
        u8 counts[ZMT_CHIPS_MAX];
        zamtrel_spin_lock_irqsave(&ch->issue_lock);
        struct brevon_request *req = brevon_request_find_by_ecc_chunk(ch, tag);
        if (req && req->status != -EUNCORRECTABLEECC)
            brevon_ecc_correction_accounting(ch, req, tag, 0, nullptr, counts);
        zamtrel_spin_unlock_irqrestore(&ch->issue_lock);
    }
    __atomic_store_n(&e->solved, posted, __ATOMIC_RELEASE);
}

// Queue closed, solver lock held.
static void free_locked(struct zamtrel_channel *ch)
{
    struct zmt_soft_ecc *e = &ch->ecc;
    discard_queued(ch);
    if (e->tables)
        kzmt_free(e->tables, e->tables_bytes);
    if (e->workspace)
        kzmt_free(e->workspace, e->workspace_bytes);
    e->tables = nullptr;
    e->tables_bytes = 0;
    e->antilog = nullptr;
    e->log = nullptr;
    e->gf.log = e->gf.antilog = e->gf.quad = nullptr;
    e->workspace = nullptr;
    e->workspace_bytes = 0;
    e->synd = e->lambda = e->locator_work = nullptr;
    e->roots_work = e->positions = nullptr;
    e->queue = nullptr;
}

// The queue is closed before the solver lock is taken: a solver busy with a
// stream of records then finishes what is queued and lets go.
void zmt_soft_ecc_free(struct zamtrel_channel *ch)
{
    set_open(ch, 0);
    solver_lock(ch);
    free_locked(ch);
    solver_unlock(ch);
}

static int setup_locked(struct zamtrel_channel *ch);

int zmt_soft_ecc_setup(struct zamtrel_channel *ch)
{
    set_open(ch, 0);
    solver_lock(ch);
    free_locked(ch);
    int rc = setup_locked(ch);
    if (rc == 0 && ch->ecc.queue)
        set_open(ch, 1);
    solver_unlock(ch);
    return rc;
}

static int setup_locked(struct zamtrel_channel *ch)
{
    struct zmt_soft_ecc *e = &ch->ecc;
    // The queue's counts survive (equal, nothing queued): the retire walk
    // reads them without a lock.
    const u32 posted = e->posted, solved = e->solved;
    kzmt_memset(e, 0, sizeof(*e));
    e->posted = posted;
    e->solved = solved;
    e->corr_mode = zmt_csr_read(ch, CSR_ECC_CORR_MODE) & 0xFFFF;
    e->poly = zmt_csr_read(ch, CSR_ECC_POLY) & 0xFFFF;
    u32 code = zmt_csr_read(ch, CSR_ECC_CODE);
    e->n = code >> 16;
    e->k = code & 0xFFFF;
    u32 strength = zmt_csr_read(ch, CSR_ECC_STRENGTH);
    e->t = strength & 0xFFFF;
    e->hw_t = strength >> 16;
    u32 align = ch->geom.alignment ? ch->geom.alignment : 8;
    if (e->t == 0) {
        // No ECC in the controller: this channel runs in ECC bypass.
        ch->params.bypass_ecc = 1;
        e->n = e->k = 8 * align;
        return 0;
    }
    e->m = e->poly ? 31 - (u32)__builtin_clz(e->poly) : 0;
    if (e->m < 2 || e->m > ZMT_BCH_M_MAX) {
        kzmt_print(KZMT_ERR "%s: invalid ECC polynomial 0x%x\n", zmt_chan_name(ch), e->poly);
        return -22;
    }
    e->q = (1u << e->m) - 1;
    // The code must fit the field and the decoder's work areas: a register
    // that says otherwise never sizes a table or a record.
    if (e->t > ZMT_BCH_T_MAX || e->hw_t > e->t || e->k == 0 || e->k % 8 || e->k >= e->n || e->n > e->q ||
        e->n - e->k > e->m * e->t) {
        kzmt_print(KZMT_ERR "%s: ECC parameters out of range: n %u k %u t %u hardware %u m %u\n", zmt_chan_name(ch),
                   e->n, e->k, e->t, e->hw_t, e->m);
        return -22;
    }
    e->expected_bits = e->t / 3;
    e->fourth = e->t / 4;
    e->record_size = align_up((e->m * e->t + 7) / 8, align);
    e->tables_bytes = zmt_gf_table_bytes(e->m);
    e->tables = kzmt_malloc(e->tables_bytes);
    if (!e->tables) {
        free_locked(ch);
        return -12;
    }
    if (zmt_gf_init(&e->gf, e->m, e->poly, e->tables) != 0) {
        kzmt_print(KZMT_ERR "%s: invalid ECC polynomial 0x%x\n", zmt_chan_name(ch), e->poly);
        free_locked(ch);
        return -22;
    }
    e->antilog = e->gf.antilog;
    e->log = e->gf.log;
    e->workspace_bytes = zmt_soft_ecc_size(ch);
    e->workspace = kzmt_malloc(e->workspace_bytes);
    if (!e->workspace) {
        free_locked(ch);
        return -12;
    }
    kzmt_memset(e->workspace, 0, e->workspace_bytes);
    zmt_soft_ecc_layout(ch, e->workspace);
    return 0;
}

void zmt_soft_ecc_pulse(struct zamtrel_channel *ch)
{
    for (int i = 0; i < 3; i++)
        zmt_csr_write(ch, CSR_PIPE_INTR_STATUS, 0);
}

int zmt_soft_ecc_solve(struct zmt_soft_ecc *e, const u8 *record, u32 *positions)
{
    const u32 t = e->t, m = e->m;
    if (!e->workspace || !e->gf.log || t == 0)
        return -1;
    // The odd syndromes, m bits each, upward from bit 0 after the header
    // (m t bits: never past the record).
    const u8 *bits = record + 4;
    const u32 mask = (1u << m) - 1;
    u16 *synd = e->synd;
    u64 acc = 0;
    u32 have = 0, any = 0;
    for (u32 j = 0; j < t; j++) {
        while (have < m) {
            acc |= (u64)*bits++ << have;
            have += 8;
        }
        u32 s = (u32)acc & mask;
        acc >>= m;
        have -= m;
        synd[j] = (u16)s;
        any |= s;
    }
    if (!any)
        return 0;   // a clean chunk: nothing to solve
    int deg = zmt_bch_locator(&e->gf, t, synd, e->lambda, e->locator_work);
    if (deg <= 0)
        return -1;   // syndromes without a locator name more than t errors
    int found = zmt_bch_roots(&e->gf, e->n <= e->q ? e->n : e->q, e->lambda, (u32)deg, positions, e->roots_work);
    if (found < 0)
        return -1;
    for (int i = 0; i < found; i++) {
        // Exponent e is chunk bit n - e - 1, mirrored inside its 64-bit word.
        u32 b = e->n - positions[i] - 1;
        positions[i] = (b & ~63u) + (63 - (b & 63));
    }
    return found;
}

// Folds one corrected chunk's per-chip counts into the channel histogram:
// per pad and error count, then the corrected-bit totals.
static void ecc_histogram(struct zamtrel_channel *ch, const u8 *counts, u32 n)
{
    const u32 t = ch->ecc.t;
    const u32 total = ch->geom.total_pads, planes = ch->geom.planes ? ch->geom.planes : 1;
    const u32 banks = ch->geom.banks ? ch->geom.banks : 1;
    const u32 entries = ch->soft_ecc_corrections_bytes / 8;
    if (!ch->soft_ecc_corrections || t == 0)
        return;
    for (u32 p = 0; p < total && p < 32; p++) {
        u32 s = 0;
        for (u32 bank = 0; bank < banks; bank++)
            for (u32 pl = 0; pl < planes; pl++) {
                u32 chip = bank * planes * total + pl * total + p;
                if (chip < ZMT_CHIPS_MAX)
                    s += counts[chip];
            }
        if (s && s <= t && p * t + s - 1 < entries)
            ch->soft_ecc_corrections[p * t + s - 1]++;
    }
    if (n && n <= t && 32 * t + n - 1 < entries)
        ch->soft_ecc_corrections[32 * t + n - 1]++;
}

u8 *zmt_soft_ecc_slot(struct zamtrel_channel *ch, int *full)
{
    struct zmt_soft_ecc *e = &ch->ecc;
    *full = 0;
    if (!__atomic_load_n(&e->open, __ATOMIC_ACQUIRE) || !e->queue)
        return nullptr;
    u32 posted = e->posted;
    if (posted - __atomic_load_n(&e->solved, __ATOMIC_ACQUIRE) >= ZMT_SOFT_ECC_QUEUE) {
        *full = 1;
        return nullptr;
    }
    return e->queue + (size_t)(posted % ZMT_SOFT_ECC_QUEUE) * e->record_stride;
}

void zmt_soft_ecc_post(struct zamtrel_channel *ch)
{
    __atomic_store_n(&ch->ecc.posted, ch->ecc.posted + 1, __ATOMIC_RELEASE);
}

bool zmt_soft_ecc_read_pending(struct zamtrel_channel *ch, const struct brevon_request *req)
{
    struct zmt_soft_ecc *e = &ch->ecc;
    // Solved first: a slot between the two counts keeps its record until
    // the solver has moved past it.
    u32 solved = __atomic_load_n(&e->solved, __ATOMIC_ACQUIRE);
    u32 posted = __atomic_load_n(&e->posted, __ATOMIC_ACQUIRE);
    if (solved == posted || !e->queue)
        return false;
    for (u32 i = solved; i != posted; i++) {
        u32 hdr;
        kzmt_memcpy(&hdr, e->queue + (size_t)(i % ZMT_SOFT_ECC_QUEUE) * e->record_stride, 4);
        if (zmt_seq_in_closed_open(hdr & 0xFFFFFF, req->chunk_first, req->chunk_last, ZMT_SEQ_BITS_CMD))
            return true;
    }
    return false;
}

// Handles one queued record (solver lock held): solves it with no lock held,
// then under "zmt_issue" (which keeps a failing channel from taking the read
// off its table meanwhile) finds the read, in correction mode 1 hands the
// error positions to the controller, which corrects the held chunk before it
// is delivered, and charges the chips. A chunk that cannot be corrected is
// marked -EUNCORRECTABLEECC on its read before the controller lets the chunk go, so it is
// never delivered as good data.
static void correct_record(struct zamtrel_channel *ch, const u8 *record)
{
    struct zmt_soft_ecc *e = &ch->ecc;
    u32 hdr;
    kzmt_memcpy(&hdr, record, 4);
    u32 tag = hdr & 0xFFFFFF;
    ch->soft_ecc_events++;
    int n = e->positions ? zmt_soft_ecc_solve(e, record, e->positions) : -1;
    u8 counts[ZMT_CHIPS_MAX];
    zamtrel_spin_lock_irqsave(&ch->issue_lock);
    struct brevon_request *req = brevon_request_find_by_ecc_chunk(ch, tag);
    if (req && req->status != -EUNCORRECTABLEECC) {
        if (n > 0) {
            ch->soft_ecc_bits += (u32)n;
            if (e->corr_mode == 1)
                for (int i = 0; i < n; i++) {
                    zmt_csr_write(ch, CSR_ECC_POSITION, e->positions[i]);
                    zmt_soft_ecc_pulse(ch);
                }
            kzmt_memset(counts, 0, sizeof(counts));
            if (brevon_ecc_correction_accounting(ch, req, tag, (u32)n, e->positions, counts) == 1)
                ecc_histogram(ch, counts, (u32)n);
        } else if (n < 0) {
            brevon_ecc_correction_accounting(ch, req, tag, 0, nullptr, counts);
        }
        // n == 0: the syndromes name no error; the chunk is delivered as read.
    }
    zamtrel_spin_unlock_irqrestore(&ch->issue_lock);
    if (!req && zmt_chan_state(ch) != ZAMTREL_CHANNEL_BAD) {
        kzmt_print(KZMT_ERR "%s: read not found for ECC event at chunk %u.\n", zmt_chan_name(ch), tag);
        brevon_fail_channel(ch);
    }
    if (e->corr_mode == 1) {
        zmt_csr_write(ch, CSR_ECC_POSITION, 0xFFFFFFFFu);
        zmt_soft_ecc_pulse(ch);
    }
}

void zmt_soft_ecc_run(struct zamtrel_channel *ch)
{
    struct zmt_soft_ecc *e = &ch->ecc;
    if (__atomic_load_n(&e->solved, __ATOMIC_ACQUIRE) == __atomic_load_n(&e->posted, __ATOMIC_ACQUIRE))
        return;
    if (ch->locks_ready && !zamtrel_mutex_trylock(&ch->ecc_solve_mutex))
        return;   // the holder solves what is queued
    bool any = false;
    for (;;) {
        u32 solved = e->solved;
        if (!e->queue || solved == __atomic_load_n(&e->posted, __ATOMIC_ACQUIRE))
            break;
        correct_record(ch, e->queue + (size_t)(solved % ZMT_SOFT_ECC_QUEUE) * e->record_stride);
        __atomic_store_n(&e->solved, solved + 1, __ATOMIC_RELEASE);
        any = true;
    }
    solver_unlock(ch);
    if (any) {
        // The reads these records held back can retire, and a record left on
        // the ring for want of a slot can be taken.
        __atomic_or_fetch(&ch->flags, ZMT_CHAN_COMPLETION_WORK, __ATOMIC_SEQ_CST);
        brevon_wake_worker(ch);
    }
}
