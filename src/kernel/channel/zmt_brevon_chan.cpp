// Channel set-up and release.
#include "channel/zmt_brevon_chan.h"
#include "channel/zmt_req_engine.h"

#include "kzmt_log.h"
#include "kzmt_mem.h"
#include "kzmt_time.h"
#include "kscatter.h"
#include "channel/lebmap/zmt_lebmap.h"
#include "channel/lebmap/zmt_upgrade.h"
#include "channel/zmt_chan_fail.h"
#include "channel/zmt_chan_log_ops.h"
#include "channel/zmt_chan_reset.h"
#include "channel/zmt_channel.h"
#include "channel/zmt_cmd_ring.h"
#include "channel/zmt_completion.h"

void brevon_channel_locks_init(struct zamtrel_channel *ch)
{
    zamtrel_init_spin(&ch->issue_lock, "zmt_issue");
    zamtrel_init_spin(&ch->intr_lock, "zmt_intr");
    zamtrel_init_spin(&ch->intr_mask_lock, "zmt_intr_mask");
    zamtrel_init_spin(&ch->res_lock, "zmt_res");
    zamtrel_init_spin(&ch->req_comp_lock, "zmt_req_comp");
    zamtrel_init_spin(&ch->flush_lock, "zmt_flush_compl");
    zamtrel_init_spin(&ch->app_lock, "zmt_app_compl");
    zamtrel_init_spin(&ch->orq_lock, "zmt_orq");
    zamtrel_init_spin(&ch->parity_sub_lock, "zmt_parity_sub");
    zamtrel_init_spin(&ch->eq.lock, "zmt_equalization_map");
    zamtrel_init_spin(&ch->work_lock, "zmt_work_lk");
    zamtrel_condvar_init(&ch->work_cv, "zmt_work_cv");
    zamtrel_mutex_init(&ch->ecc_solve_mutex, "zmt_ecc_solve");
    ch->locks_ready = 1;
}

void brevon_channel_locks_destroy(struct zamtrel_channel *ch)
{
    if (!ch->locks_ready)
        return;
    zamtrel_mutex_destroy(&ch->ecc_solve_mutex);
    zamtrel_condvar_destroy(&ch->work_cv);
    zamtrel_destroy_spin(&ch->work_lock);
    zamtrel_destroy_spin(&ch->eq.lock);
    zamtrel_destroy_spin(&ch->parity_sub_lock);
    zamtrel_destroy_spin(&ch->orq_lock);
    zamtrel_destroy_spin(&ch->app_lock);
    zamtrel_destroy_spin(&ch->flush_lock);
    zamtrel_destroy_spin(&ch->req_comp_lock);
    zamtrel_destroy_spin(&ch->res_lock);
    zamtrel_destroy_spin(&ch->intr_mask_lock);
    zamtrel_destroy_spin(&ch->intr_lock);
    zamtrel_destroy_spin(&ch->issue_lock);
    ch->locks_ready = 0;
}

int zmt_chan_state_init(struct zamtrel_channel *ch)
{
    ch->client_name = nullptr;
    ch->log_ops = nullptr;
    ch->log = nullptr;
    zmt_state_object_init(&ch->state, ZAMTREL_CHANNEL_INITIALIZING, "zmt_chan_state", "zmt_chan_state");
    zmt_state_object_init(&ch->client_state, 1 /* detached */, "zmt_clnt_state", "zmt_clnt_state");
    ch->client_kind = ZMT_CLIENT_KIND_NONE;
    ch->client = nullptr;
    zamtrel_mutex_init(&ch->coarse_mutex, "zmt_coarse_rwlock");
    ch->ll_users = 0;
    ch->client_attached = 0;
    ch->busy_count = 0;
    zamtrel_init_spin(&ch->ecc_count_lock, "ecc-count-lock");
    zamtrel_condvar_init(&ch->req_wait_cv, "zmt_req");
    zamtrel_mutex_init(&ch->attach_mutex, "zmt_attach");
    zamtrel_init_spin(&ch->client_lock, "zmt_client");
    ch->state_ready = 1;

    ch->scratch = kzmt_vmalloc(ZMT_CHAN_SCRATCH_BYTES);
    if (!ch->scratch) {
        zmt_chan_state_destroy(ch);
        return -12;
    }
    ch->scratch_size = ZMT_CHAN_SCRATCH_BYTES;
    int rc = kzmt_sgl_alloc_nvec(ch->pdev, -1, &ch->scratch_sgl, ZMT_CHAN_SCRATCH_BYTES / 4096 + 2);
    if (rc) {
        ch->scratch_sgl = nullptr;
        zmt_chan_state_destroy(ch);
        return rc;
    }

    u32 n = ch->geom.num_erase_blocks;
    size_t bytes = (size_t)n * sizeof(struct zmt_leb_info);
    ch->leb_info = n ? (struct zmt_leb_info *)kzmt_vmalloc(bytes) : nullptr;
    if (n && !ch->leb_info) {
        // No colon after the bus name: this line has always read so.
        kzmt_print(KZMT_ERR "%s Failed to allocate EB info table\n", zmt_chan_name(ch));
        zmt_chan_state_destroy(ch);
        return -12;
    }
    if (ch->leb_info) {
        kzmt_memset(ch->leb_info, 0, bytes);
        // A fresh channel takes its LEBs as written an hour ago, so nothing
        // counts as just written before the map or the log says otherwise.
        u32 written = (u32)(kzmt_get_seconds() - 3600);
        for (u32 i = 0; i < n; i++) {
            ch->leb_info[i].erase_count = 0xFFFFFFFFu;
            ch->leb_info[i].last_write_time = written;
            for (u32 b = 0; b < ZMT_BANKS_MAX; b++)
                ch->leb_info[i].failed_pad[b] = 0xFFFFFFFFu;
        }
    }
    ch->leb_info_count = n;
    kzmt_memset(ch->pad_marks, 0, sizeof(ch->pad_marks));
    return 0;
}

void zmt_chan_state_destroy(struct zamtrel_channel *ch)
{
    if (ch->leb_info) {
        kzmt_vfree(ch->leb_info, (size_t)ch->leb_info_count * sizeof(struct zmt_leb_info));
        ch->leb_info = nullptr;
        ch->leb_info_count = 0;
    }
    if (ch->scratch_sgl) {
        kzmt_sgl_destroy(ch->scratch_sgl);
        ch->scratch_sgl = nullptr;
    }
    if (ch->scratch) {
        kzmt_vfree(ch->scratch, ZMT_CHAN_SCRATCH_BYTES);
        ch->scratch = nullptr;
        ch->scratch_size = 0;
    }
    if (!ch->state_ready)
        return;
    ch->state_ready = 0;
    zamtrel_destroy_spin(&ch->client_lock);
    zamtrel_mutex_destroy(&ch->attach_mutex);
    zamtrel_condvar_destroy(&ch->req_wait_cv);
    zamtrel_destroy_spin(&ch->ecc_count_lock);
    zamtrel_mutex_destroy(&ch->coarse_mutex);
    // Anyone still waiting on the client state learns the channel is gone.
    zmt_transition_state(&ch->client_state, 9 /* stopped */, 0);
    zamtrel_condvar_destroy(&ch->client_state.cv);
    zamtrel_destroy_spin(&ch->client_state.lock);
    zamtrel_condvar_destroy(&ch->state.cv);
    zamtrel_destroy_spin(&ch->state.lock);
    ch->client_kind = ZMT_CLIENT_KIND_NONE;
}

int zmt_chan_pos_advance(struct zamtrel_channel *ch, const struct zmt_eb_layout *layout,
                         struct zmt_request_position *pos, u32 n)
{
    const u32 p = layout->packet_stride;
    if (!p)
        return -22;
    // Packets from the position to the end of its LEB.
    auto left_in_leb = [&]() -> u32 {
        u32 cap = zmt_leb_capacity(ch, pos->leb);
        u32 room = cap > layout->leading_bytes + layout->trailing_bytes
                       ? cap - layout->leading_bytes - layout->trailing_bytes
                       : 0;
        u64 end = (u64)layout->leading_bytes + (u64)p * (room / p);
        return end > pos->position ? (u32)((end - pos->position) / p) : 0;
    };
    u32 left = left_in_leb();
    while (left < n + 1) {
        if (!zmt_log_op_present(ch, 0))
            return -25;   // -ENOTTY: no log to order the LEBs
        u16 next = 0xFFFF;
        int rc = zmt_log_op_next_leb(ch, pos->leb, &next);
        if (rc)
            return rc;
        n -= left;
        pos->leb = next;
        pos->position = layout->leading_bytes;
        left = left_in_leb();
        // An LEB in the log order without room for one packet is a layout
        // that does not fit the channel; going on could circle such LEBs
        // forever.
        if (!left)
            return -22;
    }
    pos->position += n * p;
    return 0;
}

void brevon_start_dma(struct zamtrel_channel *ch)
{
    zmt_blk0_write(ch, ZMT_BLK_CMD_RING_LO, (u32)ch->cmd_ring_bus);
    zmt_blk0_write(ch, ZMT_BLK_CMD_RING_HI, (u32)(ch->cmd_ring_bus >> 32));
    zmt_blk0_write(ch, ZMT_BLK_CMD_RING_BYTES, ZMT_CMD_RING_BYTES);
    zmt_dma_write(ch, ZMT_CPL_RING_LO, (u32)ch->cpl_ring_bus);
    zmt_dma_write(ch, ZMT_CPL_RING_HI, (u32)(ch->cpl_ring_bus >> 32));
    zmt_dma_write(ch, ZMT_CPL_RING_SIZE, ZMT_CPL_RING_BYTES);
    zmt_blk0_write(ch, ZMT_BLK_ENGINE_CTRL, 0xF903);
    zmt_blk0_write(ch, ZMT_BLK_ENGINE1_CTRL, 0xF903);
    zmt_blk1_write(ch, ZMT_BLK_ENGINE_CTRL, 0xF903);
    zmt_dma_write(ch, ZMT_CPL_ENABLE, 1);
    zmt_dma_write(ch, ZMT_CPL_DRAIN_START, 1);
    ch->dma_started = 1;
}

static u32 engine_read(struct zamtrel_channel *ch, int which)
{
    switch (which) {
    case 0: return zmt_blk0_read(ch, ZMT_BLK_ENGINE_CTRL);
    case 1: return zmt_blk0_read(ch, ZMT_BLK_ENGINE1_CTRL);
    default: return zmt_blk1_read(ch, ZMT_BLK_ENGINE_CTRL);
    }
}

static void engine_write(struct zamtrel_channel *ch, int which, u32 v)
{
    switch (which) {
    case 0: zmt_blk0_write(ch, ZMT_BLK_ENGINE_CTRL, v); break;
    case 1: zmt_blk0_write(ch, ZMT_BLK_ENGINE1_CTRL, v); break;
    default: zmt_blk1_write(ch, ZMT_BLK_ENGINE_CTRL, v); break;
    }
}

void brevon_stop_dma(struct zamtrel_channel *ch)
{
    if (!ch->dma_started)
        return;
    for (int e = 0; e < 3; e++) {
        if (ch->interface_kind != 2) {
            engine_write(ch, e, 0xFA02);
            for (int i = 0; i < 10 && (engine_read(ch, e) & (3u << 9)); i++)
                kzmt_msleep(10);
            engine_write(ch, e, 0x800000);
            for (int i = 0; i < 10 && (engine_read(ch, e) & (1u << 23)); i++)
                kzmt_msleep(10);
        }
        engine_write(ch, e, 0);
    }
    zmt_dma_write(ch, ZMT_CPL_DRAIN_START, 1);
    zmt_dma_write(ch, ZMT_CPL_ENABLE, 0);
    ch->dma_started = 0;
}

static void free_rings(struct zamtrel_channel *ch)
{
    if (ch->cpl_ring) {
        kzmt_dma_free_coherent(ch->pdev, ZMT_CPL_RING_BYTES, ch->cpl_ring, &ch->cpl_ring_bus);
        ch->cpl_ring = nullptr;
    }
    if (ch->cmd_ring) {
        kzmt_dma_free_coherent(ch->pdev, ZMT_CMD_RING_BYTES, ch->cmd_ring, &ch->cmd_ring_bus);
        ch->cmd_ring = nullptr;
    }
}

void brevon_channel_release(struct zamtrel_channel *ch)
{
    brevon_worker_thread_stop(ch);
    zmt_engine_destroy(ch);
    zmt_leb_map_destroy(ch);
    zmt_upgrade_probe_ecc_free(ch);
    brevon_ioc_pool_free(&ch->ioc_ctrl);
    brevon_ioc_pool_free(&ch->ioc_footer);
    brevon_ioc_pool_free(&ch->ioc_ebh);
    brevon_teardown_request_allocator(ch);
    zmt_chan_state_destroy(ch);
    brevon_stop_dma(ch);
    if (ch->intr_on)
        brevon_pipeline_intr_off(ch);
    free_rings(ch);
    zmt_soft_ecc_free(ch);
    zmt_equalization_free(ch);
    if (ch->soft_ecc_corrections) {
        kzmt_free(ch->soft_ecc_corrections, ch->soft_ecc_corrections_bytes);
        ch->soft_ecc_corrections = nullptr;
    }
    if (ch->lwl_table) {
        kzmt_free(ch->lwl_table, ch->lwl_table_entries * sizeof(u16));
        ch->lwl_table = nullptr;
    }
    brevon_channel_locks_destroy(ch);
}

void brevon_channel_teardown(struct zamtrel_channel *ch)
{
    // A format still running needs the worker for its requests: it is
    // cancelled and waited for before the worker stops.
    zmt_chan_format_cancel_wait(ch);
    brevon_worker_thread_stop(ch);   // sets the stop bit and waits for the worker
    __atomic_or_fetch(&ch->flags, ZMT_CHAN_STOP, __ATOMIC_SEQ_CST);
    if (zmt_chan_state(ch) != ZAMTREL_CHANNEL_BAD && zmt_chan_state(ch) != ZAMTREL_CHANNEL_MINIMAL_MODE &&
        ch->locks_ready)
        brevon_quiesce_channel(ch);
    zmt_csr_write(ch, CSR_INTR_MASK, 0xFFFFFFFFu);
    zmt_csr_write(ch, CSR_CMD_ERR_MASK, 0xFFFFFFFFu);
    brevon_stop_dma(ch);
    zmt_dma_write(ch, ZMT_CPL_IDLE_KICK, 1);
}

static inline u32 div_up(u32 a, u32 b) { return b ? (a + b - 1) / b : 0; }

int brevon_channel_init(struct zamtrel_channel *ch, void *device)
{
    const char *name = zmt_chan_name(ch);
    int rc;
    ch->device = device;
    ch->flags = 0;
    ch->startup_flags = 0;
    ch->lebmap = nullptr;
    ch->ecc_threshold = 100;
    ch->cmd_prod = ch->cmd_rung = 0;
    ch->cpl_read = ch->cpl_clean = 0;
    ch->cpl_draining = 0;
    ch->pending_write_bytes = 0;
    // Programming the rings restarts the controller's command numbers.
    for (u32 b = 0; b < ZMT_BANKS_MAX; b++) {
        ch->bank_cmd[b] = 0;
        ch->bank_notified[b] = 0;
        ch->bank_issued[b] = 0;
        ch->bank_completed[b] = 0;
    }
    ch->report_counter = 0;
    brevon_channel_locks_init(ch);

    ch->cmd_ring = (u64 *)kzmt_dma_alloc_coherent(ch->pdev, ZMT_CMD_RING_BYTES, &ch->cmd_ring_bus);
    if (!ch->cmd_ring) {
        kzmt_print(KZMT_ERR "%s: failed to allocate hardware command queue\n", name);
        rc = -12;
        goto fail;
    }
    kzmt_memset(ch->cmd_ring, 0, ZMT_CMD_RING_BYTES);
    ch->cpl_ring = (u32 *)kzmt_dma_alloc_coherent(ch->pdev, ZMT_CPL_RING_BYTES, &ch->cpl_ring_bus);
    if (!ch->cpl_ring) {
        kzmt_print(KZMT_ERR "%s: failed to allocate hardware completions queue\n", name);
        rc = -12;
        goto fail;
    }
    for (u32 i = 0; i < ZMT_CPL_RING_WORDS; i++)
        ch->cpl_ring[i] = ZMT_CPL_EMPTY;
    brevon_start_dma(ch);

    __atomic_or_fetch(&ch->flags, ZMT_CHAN_STARTING, __ATOMIC_SEQ_CST);
    rc = brevon_reset_and_configure_channel(ch);
    if (rc < 0)
        goto fail;
    brevon_pipeline_intr_on(ch);
    __atomic_or_fetch(&ch->flags, ZMT_CHAN_INTR_ENABLED, __ATOMIC_SEQ_CST);
    brevon_clear_dma_halt(ch);

    rc = zmt_chan_state_init(ch);
    if (rc)
        goto fail;
    if (brevon_initialize_request_allocator(ch) != 0) {
        kzmt_print(KZMT_ERR "%s: brevon_initialize_request_allocator failed\n", name);
        rc = -12;
        goto fail;
    }
    brevon_resources_init(ch);
    rc = zmt_engine_create(ch);   // the request engine's queues and counters
    if (rc)
        goto fail;
    {
        u32 c = ch->geom.ecc_chunk_size ? ch->geom.ecc_chunk_size : 1;
        u32 u = ch->geom.alignment ? ch->geom.alignment : 8;
        u32 p = ch->geom.page_size;
        rc = brevon_ioc_pool_create(&ch->ioc_ebh, 8, c * div_up(16584, c) + c, ch->pdev, name);
        if (!rc)
            rc = brevon_ioc_pool_create(&ch->ioc_footer, 10, 18200, ch->pdev, name);
        if (!rc)
            rc = brevon_ioc_pool_create(&ch->ioc_ctrl, 32, div_up(p * 15 / 100 + 8184, u) * u, ch->pdev, name);
        if (rc)
            goto fail;
    }
    if (zmt_leb_map_create(ch) != 0) {
        kzmt_print(KZMT_ERR "%s MINIMAL MODE DRIVER: Failed to create LEB map\n", name);
        zmt_transition_state(&ch->state, ZAMTREL_CHANNEL_MINIMAL_MODE, 0);
        return -12;
    }
    rc = zmt_upgrade_probe_ecc_init(ch);
    if (rc)
        goto fail;
    if (!zmt_transition_state(&ch->state, ZAMTREL_CHANNEL_RUNNING, 1, ZAMTREL_CHANNEL_INITIALIZING)) {
        if (zmt_chan_state(ch) == ZAMTREL_CHANNEL_BAD) {
            kzmt_print(KZMT_ERR "%s: channel failed during startup.\n", name);
            rc = -5;
        } else {
            kzmt_print(KZMT_ERR "%s: channel in unexpected state during startup.\n", name);
            rc = -22;
        }
        goto fail;
    }
    return 0;
fail:
    brevon_channel_release(ch);
    return rc;
}

int brevon_start_worker(struct zamtrel_channel *ch)
{
    ch->worker_started = 1;
    int rc = brevon_close_startup_window(ch);
    // The worker runs even on a channel that failed inside the window: it
    // completes what is outstanding.
    int wrc = brevon_worker_thread_start(ch);   // "%s-worker"
    if (rc)
        return rc;
    if (ch->params.bypass_ecc)
        kzmt_print(KZMT_INFO "%s: ECC bypass mode, disabling LEB map and attach.\n", zmt_chan_name(ch));
    return wrc;
}
