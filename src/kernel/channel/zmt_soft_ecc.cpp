// Parameters of the controller's ECC code, the field tables and the fixed
// workspace of the software correction.
#include "zmt_soft_ecc.h"

#include "kzmt_log.h"
#include "kzmt_mem.h"
#include "zmt_chan_fail.h"
#include "zmt_channel.h"

static inline u32 align_up(u32 v, u32 a) { return a ? (v + a - 1) / a * a : v; }

u32 zmt_soft_ecc_layout(struct zamtrel_channel *ch, void *buf)
{
    struct zmt_soft_ecc *e = &ch->ecc;
    u32 t = e->t;
    u32 rows = 2 * t + 2;
    size_t bytes = 0;
    size_t row_ptrs = bytes;
    bytes += rows * sizeof(u32 *);
    size_t rows_at = bytes;
    bytes += (size_t)rows * rows * sizeof(u32);
    size_t arrays_at = bytes;
    bytes += 5 * (size_t)rows * sizeof(u32);
    size_t final_at = bytes;
    bytes += 2 * (size_t)(t + 1) * sizeof(u32);
    size_t record_at = bytes;
    bytes += e->record_size + 4;
    if (buf) {
        u8 *base = (u8 *)buf;
        u32 **ptrs = (u32 **)(base + row_ptrs);
        for (u32 i = 0; i < rows; i++)
            ptrs[i] = (u32 *)(base + rows_at) + (size_t)i * rows;
        (void)arrays_at;
        (void)final_at;
        e->record_buf = base + record_at;
    }
    return (u32)bytes;
}

u32 zmt_soft_ecc_size(struct zamtrel_channel *ch)
{
    return zmt_soft_ecc_layout(ch, nullptr);
}

void zmt_soft_ecc_free(struct zamtrel_channel *ch)
{
    struct zmt_soft_ecc *e = &ch->ecc;
    if (e->antilog)
        kzmt_free(e->antilog, (e->q + 1) * sizeof(u16));
    if (e->log)
        kzmt_free(e->log, (e->q + 1) * sizeof(u16));
    if (e->workspace)
        kzmt_free(e->workspace, e->workspace_bytes);
    e->antilog = nullptr;
    e->log = nullptr;
    e->workspace = nullptr;
    e->workspace_bytes = 0;
    e->record_buf = nullptr;
}

int zmt_soft_ecc_setup(struct zamtrel_channel *ch)
{
    struct zmt_soft_ecc *e = &ch->ecc;
    zmt_soft_ecc_free(ch);
    kzmt_memset(e, 0, sizeof(*e));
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
    if (e->m == 0 || e->m > 15) {
        kzmt_print(KZMT_ERR "%s: invalid ECC polynomial 0x%x\n", zmt_chan_name(ch), e->poly);
        return -22;
    }
    e->q = (1u << e->m) - 1;
    e->expected_bits = e->t / 3;
    e->fourth = e->t / 4;
    e->record_size = align_up((e->m * e->t + 7) / 8, align);
    e->antilog = (u16 *)kzmt_malloc((e->q + 1) * sizeof(u16));
    e->log = (u16 *)kzmt_malloc((e->q + 1) * sizeof(u16));
    if (!e->antilog || !e->log) {
        zmt_soft_ecc_free(ch);
        return -12;
    }
    u32 a = 1;
    for (u32 i = 0; i < e->q; i++) {
        e->antilog[i] = (u16)a;
        a <<= 1;
        if (a & (1u << e->m))
            a ^= e->poly;
    }
    e->antilog[e->q] = e->antilog[0];
    e->log[0] = 0xFFFF;
    for (u32 i = 0; i < e->q; i++)
        e->log[e->antilog[i]] = (u16)i;
    e->workspace_bytes = zmt_soft_ecc_size(ch);
    e->workspace = kzmt_malloc(e->workspace_bytes);
    if (!e->workspace) {
        zmt_soft_ecc_free(ch);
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

// Until the software decoder comes with the request engine, a flagged chunk
// is reported uncorrectable to its read (never silently passed as good).
// Runs in the completion drain, under the channel's interrupt lock.
void zmt_soft_ecc_correct(struct zamtrel_channel *ch)
{
    u32 hdr;
    kzmt_memcpy(&hdr, ch->ecc.record_buf, 4);
    u32 tag = hdr & 0xFFFFFF;
    struct brevon_request *req = brevon_request_find_by_ecc_chunk(ch, tag);
    if (!req) {
        kzmt_print(KZMT_ERR "%s: read not found for ECC event at chunk %u.\n", zmt_chan_name(ch), tag);
        brevon_fail_channel(ch);
    } else if (req->status != -1024) {
        u8 counts[ZMT_CHIPS_MAX];
        brevon_ecc_correction_accounting(ch, req, tag, 0, nullptr, counts);
    }
    if (ch->ecc.corr_mode == 1) {
        zmt_csr_write(ch, CSR_ECC_POSITION, 0xFFFFFFFFu);
        zmt_soft_ecc_pulse(ch);
    }
}
