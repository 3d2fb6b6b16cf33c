// IOC buffer pools: driver-owned DMA buffers lent to requests.
#include "channel/zmt_ioc.h"

#include "kzmt_lock.h"
#include "kzmt_log.h"
#include "kzmt_mem.h"
#include "kzmt_pci.h"
#include "channel/zmt_channel.h"
#include "channel/zmt_cmd_ring.h"
#include "channel/zmt_request.h"

u32 brevon_ioc_buffer_nvecs(const struct brevon_ioc_pool *pool)
{
    return (pool->size + 4095) / 4096 + 2;
}

void brevon_ioc_release(struct brevon_ioc_pool *pool, s32 index)
{
    if (index < 0 || (u32)index >= pool->count)
        return;
    u32 *st = &pool->state[index];
    if (!(__atomic_load_n(st, __ATOMIC_SEQ_CST) & BREVON_IOC_IN_USE))
        return;
    if (__atomic_fetch_and(st, ~(u32)BREVON_IOC_MAPPED, __ATOMIC_SEQ_CST) & BREVON_IOC_MAPPED)
        kzmt_sgl_dma_unmap(pool->sgl[index]);
    __atomic_and_fetch(st, ~(u32)BREVON_IOC_IN_USE, __ATOMIC_SEQ_CST);
}

void brevon_ioc_release_mask(struct brevon_ioc_pool *pool, u32 mask)
{
    for (u32 i = 0; i < BREVON_IOC_MAX; i++)
        if (mask & (1u << i))
            brevon_ioc_release(pool, (s32)i);
}

u32 brevon_ioc_acquire(struct brevon_ioc_pool *pool)
{
    for (u32 i = 0; i < pool->count; i++)
        if (!(__atomic_fetch_or(&pool->state[i], BREVON_IOC_IN_USE, __ATOMIC_SEQ_CST) & BREVON_IOC_IN_USE))
            return i;
    return 0xFFFFFFFFu;
}

void brevon_ioc_pool_free(struct brevon_ioc_pool *pool)
{
    for (u32 i = 0; i < pool->count && i < BREVON_IOC_MAX; i++) {
        brevon_ioc_release(pool, (s32)i);
        if (pool->map[i])
            kzmt_dma_map_free(pool->map[i]);
        if (pool->sgl[i])
            kzmt_sgl_destroy(pool->sgl[i]);
        if (pool->buf[i])
            kzmt_vfree(pool->buf[i], pool->size);
        pool->map[i] = nullptr;
        pool->sgl[i] = nullptr;
        pool->buf[i] = nullptr;
        pool->state[i] = 0;
    }
    pool->spare = 0xFFFFFFFFu;
    pool->size = 0;
    pool->count = 0;
}

int brevon_ioc_pool_create(struct brevon_ioc_pool *pool, u32 count, u32 size, struct pci_dev *pdev,
                           const char *name)
{
    kzmt_memset(pool, 0, sizeof(*pool));
    pool->spare = 0xFFFFFFFFu;
    if (count == 0 || size == 0)
        return 0;
    if (count > BREVON_IOC_MAX)
        count = BREVON_IOC_MAX;
    pool->size = size;
    pool->count = count;
    int node = pdev ? kzmt_pci_get_node(pdev) : -1;
    for (u32 i = 0; i < count; i++) {
        pool->buf[i] = (u8 *)kzmt_vmalloc(size);
        if (!pool->buf[i]) {
            kzmt_print(KZMT_ERR "%s: Failed to allocate IOC buffer\n", name);
            brevon_ioc_pool_free(pool);
            return -12;
        }
        kzmt_memset(pool->buf[i], 0, size);
        if (kzmt_sgl_alloc_nvec(pdev, node, &pool->sgl[i], brevon_ioc_buffer_nvecs(pool)) != 0 ||
            kzmt_sgl_map_bytes(pool->sgl[i], pool->buf[i], size) != 0) {
            kzmt_print(KZMT_ERR "%s: Failed to allocate IOC sgl\n", name);
            brevon_ioc_pool_free(pool);
            return -12;
        }
        pool->map[i] = kzmt_dma_map_alloc(1, node);
        if (!pool->map[i]) {
            kzmt_print(KZMT_ERR "%s: Failed to map IOC DMA map\n", name);
            brevon_ioc_pool_free(pool);
            return -12;
        }
    }
    return 0;
}

int brevon_ioc_map_for_request(struct brevon_request *req, struct brevon_ioc_pool *pool, u32 index, u32 length)
{
    if (index >= pool->count)
        return -22;
    struct zamtrel_channel *ch = req->channel;
    if (kzmt_sgl_dma_map(pool->sgl[index], pool->map[index], 0) < 0)
        return -22;
    __atomic_or_fetch(&pool->state[index], BREVON_IOC_MAPPED, __ATOMIC_SEQ_CST);
    // The buffer goes through the request's write-descriptor builder (which
    // joins contiguous segments and charges the request's budget), over the
    // buffer's own map instead of the request's data view.
    struct brevon_dma_cursor cur;
    brevon_dma_cursor_init(&cur, req, 0);
    cur.view = pool->map[index];
    brevon_emit_request_dma(&cur, length);
    if (cur.sent != length && zmt_chan_state(ch) != ZAMTREL_CHANNEL_BAD) {
        kzmt_print(KZMT_ERR "%s: Mismatch in request transferred versus size: sent: %ld size: %d\n",
                   zmt_chan_name(ch), (long)cur.sent, (int)length);
        return -5;
    }
    return 0;
}
