// Scatter lists: the page pieces of one data transfer between host memory and
// a card, with the bus addresses the card uses.
//
// A list is filled (kernel buffers, single pages, or pieces the host has
// already mapped), mapped for one direction, handed to the channel engine and
// unmapped after completion. Pieces are kept 8-byte aligned for DMA: a piece
// that does not start on an 8-byte boundary goes through a private bounce page
// (filled before a write mapping, copied back when a read is unmapped).
// A kzmt_dma_map describes a byte range of a mapped list so that one list can
// feed several requests.
//
// A list belongs to one request at a time; nothing here locks. Filling with
// bounce pages may wait for the page pool (thread context). Mapping and
// unmapping never sleep and make no system call.
#ifndef KSCATTER_H
#define KSCATTER_H

#include <zamtrel/zmt_types.h>

struct pci_dev;

// Directions of a mapping.
#define KZMT_DMA_WRITE 0u  // the card reads host memory
#define KZMT_DMA_READ 1u   // the card writes host memory

// Entry flags.
#define KZMT_SGL_BOUNCED 0x1u    // a bounce page stands in for the caller's memory
#define KZMT_SGL_PREMAPPED 0x2u  // given by bus address, already mapped

typedef struct kzmt_sgl_entry {
    u64 page;            // frame the card accesses (the bounce page when bounced; 0 when given by bus address)
    u32 offset;          // byte offset in that page
    u32 length;          // bytes
    u64 dma_addr;        // bus address; 0 while not mapped
    u64 caller_page;     // bounced piece: the caller's frame, else 0
    u32 caller_offset;   // byte offset in the caller's page
    u64 caller_dma_addr; // bounced piece given by bus address: the caller's address
    u32 flags;           // KZMT_SGL_*
} kzmt_sgl_entry;

typedef struct kzmt_sgl {
    u32 max_entries;      // fixed at allocation
    u32 num_entries;      // entries filled
    u32 num_mapped;       // entries mapped; 0 when not mapped
    u32 size;             // bytes of all entries
    struct pci_dev *pdev; // device whose DMA mappings are used
    u32 direction;        // KZMT_DMA_READ or KZMT_DMA_WRITE of the current mapping
    kzmt_sgl_entry entry[];
} kzmt_sgl;

// A byte range of a mapped list.
typedef struct kzmt_dma_map {
    u32 offset;            // first byte of the range within the list
    u32 length;            // bytes in the range
    u32 count;             // entries in the range
    u32 skip;              // bytes of the first entry before the range
    u32 trim;              // bytes of the last entry after the range
    kzmt_sgl_entry *first;
    kzmt_sgl_entry *last;
} kzmt_dma_map;

// A piece given by bus address, and a segment handed to a caller.
typedef struct kzmt_dma_seg {
    u64 addr;
    u32 len;
} kzmt_dma_seg;

// ---- lifecycle ------------------------------------------------------------------
// A list of n entries from the private heap: 0 or -ENOMEM. May sleep.
int kzmt_sgl_alloc_nvec(struct pci_dev *pdev, int node, kzmt_sgl **out, u32 n);
// Unmaps when mapped, then frees. Null is ignored.
void kzmt_sgl_destroy(kzmt_sgl *sgl);
// Unmaps when mapped and empties the list for refilling.
void kzmt_sgl_reset(kzmt_sgl *sgl);
u32 kzmt_sgl_size(const kzmt_sgl *sgl);
u32 kzmt_sgl_num_mapped(const kzmt_sgl *sgl);

// ---- filling (each appends and adds to size) -------------------------------------
// One entry per page piece of [va, va + len): 0, or -ENOMEM when the list
// fills first (the entries added so far stay). Kernel buffers are expected
// to be 8-byte aligned; nothing is bounced here.
int kzmt_sgl_map_bytes(kzmt_sgl *sgl, const void *va, u32 len);
// One piece of a page: 0; -EINVAL when the list is full or offset + len
// exceeds a page; -ENOMEM when a bounce page is needed and none can be had.
int kzmt_sgl_map_page(kzmt_sgl *sgl, u64 pfn, u32 offset, u32 len);
// n pieces the host has already mapped: 0 (-EINVAL when they do not fit).
// The list owns those mappings from now on and unmaps them.
int kzmt_sgl_map_scatter(kzmt_sgl *sgl, const kzmt_dma_seg *segs, u32 n, void *unused);
// The segments of a host block request, given as bus-address pieces: a
// length that is not a multiple of 8 rejects the whole request (-EINVAL,
// nothing added); a piece whose address is not 8-byte aligned is bounced
// (-ENOMEM when its memory or a bounce page cannot be had). The block front
// end calls it with the request's segments.
int kzmt_sgl_map_bio(kzmt_sgl *sgl, const kzmt_dma_seg *segs, u32 n);

// ---- mapping ------------------------------------------------------------------------
// Maps every entry for direction (KZMT_DMA_READ / KZMT_DMA_WRITE), filling
// bounce pages first for a write; fills *map (when given) with the whole
// list. The number of mapped entries, or -EINVAL with nothing left mapped.
int kzmt_sgl_dma_map(kzmt_sgl *sgl, kzmt_dma_map *map, u32 direction);
// Unmaps every entry (copying bounce pages back for a read and returning
// them to the pool): 0.
int kzmt_sgl_dma_unmap(kzmt_sgl *sgl);
// Describes [offset, offset + len) of a mapped list in *map: 0, or -EINVAL
// when the list is not mapped or the range does not lie inside it.
int kzmt_sgl_dma_slice(kzmt_sgl *sgl, kzmt_dma_map *map, u32 offset, u32 len);
// A zeroed range record (kzmt_malloc when may_sleep, else the atomic form),
// or null. Free with kzmt_dma_map_free (null ignored).
kzmt_dma_map *kzmt_dma_map_alloc(int may_sleep, int node);
void kzmt_dma_map_free(kzmt_dma_map *map);

// ---- walking ---------------------------------------------------------------------------
// First entry of the range (seg gets its part of it), or null.
kzmt_sgl_entry *kzmt_dma_map_first(const kzmt_dma_map *map, kzmt_dma_seg *seg);
// Entry after ent within the range (seg gets its part), or null past the last.
kzmt_sgl_entry *kzmt_dma_map_next(const kzmt_dma_map *map, const kzmt_sgl_entry *ent,
                                  kzmt_dma_seg *seg);
u32 kzmt_dma_map_nvecs(const kzmt_dma_map *map);
// The same over all mapped entries of the list, whole.
kzmt_sgl_entry *kzmt_sgl_phys_first(kzmt_sgl *sgl, kzmt_dma_seg *seg);
kzmt_sgl_entry *kzmt_sgl_phys_next(kzmt_sgl *sgl, const kzmt_sgl_entry *ent,
                                   kzmt_dma_seg *seg);

// ---- diagnosis --------------------------------------------------------------------------
// Logs the list (and the range when given); with dump_data the bytes too.
void kzmt_sgl_dump(const kzmt_sgl *sgl, const kzmt_dma_map *map, const char *prefix,
                   int dump_data);

// ---- fault injection (tests) -------------------------------------------------------------
// The next `count` fills by kzmt_sgl_map_bytes of a range that overlaps
// [lo, lo + bytes), of min_len bytes or more, after `skip` such fills that
// succeed, stop after their first page piece with -ENOMEM, as a list that
// fills up does. count 0 clears the injection.
void kzmt_sgl_inject_fill_failures(const void *lo, u32 bytes, u32 count, u32 min_len = 0, u32 skip = 0);

#endif
