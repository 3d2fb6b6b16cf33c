// Host DMA services: coherent buffers and streaming mappings of machine
// memory for a PCI device, and the card model's view of bus addresses.
//
// There is no IOMMU: a bus address is the machine address of the memory
// (vmk_VA2MA), so the card model turns a bus address back into host memory
// with vmk::dma_bus_to_host(). The host keeps every live mapping; an access by
// the card outside every live mapping finds nothing (null), which is how a
// use after unmap or a stray address shows up in tests.
//
// All calls are thread safe and never sleep (they may be called with spin
// locks held and in interrupt context), except dma_alloc_coherent with a
// waiting gfp flag (VMK_GFP_WAIT). None makes a system call.
#ifndef VMK_DMA_H
#define VMK_DMA_H

#include <stddef.h>
#include <vmk/mem.h>

struct pci_dev;

typedef u64 dma_addr_t;

// The host's invalid DMA address: what a failed mapping answers.
#define VMK_DMA_ERROR_CODE (~(dma_addr_t)0)

// Host directions.
#define DMA_BIDIRECTIONAL 0
#define DMA_TO_DEVICE 1    // the card reads host memory
#define DMA_FROM_DEVICE 2  // the card writes host memory
#define DMA_NONE 3

extern "C" {

// Coherent memory: zeroed, page aligned, machine-contiguous. *handle gets the
// bus address. Null on failure. dev may be null (no device checks).
void *dma_alloc_coherent(struct pci_dev *dev, size_t size, dma_addr_t *handle, u32 gfp);
void dma_free_coherent(struct pci_dev *dev, size_t size, void *cpu_addr, dma_addr_t handle);

// Streaming mappings. The range must lie in one page for dma_map_page
// (offset + size <= 4096) and be machine-contiguous for dma_map_single.
// Each answers the bus address or VMK_DMA_ERROR_CODE.
dma_addr_t dma_map_page(struct pci_dev *dev, vmk_MPN page, size_t offset, size_t size,
                        int direction);
dma_addr_t dma_map_single(struct pci_dev *dev, void *cpu_addr, size_t size, int direction);
// Removes one live mapping of exactly (addr, size); an unknown mapping is
// counted as a bad free and logged. The direction is not checked.
void dma_unmap_single(struct pci_dev *dev, dma_addr_t addr, size_t size, int direction);
void dma_unmap_page(struct pci_dev *dev, dma_addr_t addr, size_t size, int direction);
int dma_mapping_error(struct pci_dev *dev, dma_addr_t addr);

}  // extern "C"

namespace vmk {

// How the card accesses a mapping.
enum class DmaAccess { any, read, write };

// Host memory behind [bus, bus + len) when the whole range lies inside one
// live mapping (streaming or coherent) that allows the access: the card reads
// (DmaAccess::read) from TO_DEVICE or BIDIRECTIONAL mappings and writes
// (DmaAccess::write) into FROM_DEVICE or BIDIRECTIONAL ones; coherent buffers
// allow both. Null otherwise (also for len 0 outside every mapping).
void *dma_bus_to_host(u64 bus, size_t len, DmaAccess access = DmaAccess::any);
// True when [bus, bus + len) lies inside one live mapping.
bool dma_mapping_live(u64 bus, size_t len);
// Number of live streaming mappings and coherent buffers.
size_t dma_live_mappings();
// Accesses the card attempted outside every live mapping (dma_bus_to_host
// answering null); tests check it stays 0.
u64 dma_bad_accesses();
void dma_reset_counters();

}  // namespace vmk

#endif
