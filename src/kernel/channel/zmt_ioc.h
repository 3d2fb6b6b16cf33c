// IOC buffers: small per-channel pools of driver-owned DMA buffers (EB
// headers, EB footers, control pages), each buffer paired for life with a
// scatter list and a DMA map so that borrowing one allocates nothing.
//
// Acquire and release are lock-free (atomic bit operations on the state
// words) and may run on the issue and the completion path at once; create
// and free run only while the channel is not issuing.
#ifndef ZMT_IOC_H
#define ZMT_IOC_H

#include <zamtrel/zmt_types.h>

#include "kscatter.h"

struct pci_dev;
struct brevon_request;

enum { BREVON_IOC_MAX = 32 };
enum { BREVON_IOC_IN_USE = 1u << 0, BREVON_IOC_MAPPED = 1u << 1 };

struct brevon_ioc_pool {
    u32 spare;                       // -1 at creation and at free
    u32 size;
    u32 count;
    u32 state[BREVON_IOC_MAX];
    u8 *buf[BREVON_IOC_MAX];
    kzmt_sgl *sgl[BREVON_IOC_MAX];
    kzmt_dma_map *map[BREVON_IOC_MAX];
};

int brevon_ioc_pool_create(struct brevon_ioc_pool *pool, u32 count, u32 size, struct pci_dev *pdev,
                           const char *name);
u32 brevon_ioc_buffer_nvecs(const struct brevon_ioc_pool *pool);
u32 brevon_ioc_acquire(struct brevon_ioc_pool *pool);   // 0xFFFFFFFF when none
void brevon_ioc_release(struct brevon_ioc_pool *pool, s32 index);
void brevon_ioc_release_mask(struct brevon_ioc_pool *pool, u32 mask);
int brevon_ioc_map_for_request(struct brevon_request *req, struct brevon_ioc_pool *pool, u32 index,
                               u32 length);
void brevon_ioc_pool_free(struct brevon_ioc_pool *pool);

#endif
