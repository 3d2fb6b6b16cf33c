// Memory-mapped I/O.
//
// ioremap of a BAR's bus range gives a cookie address: a reserved range of
// the host's address space that faults on a plain load or store. Every
// access through the accessors below is handed at once, on the calling
// thread and in program order, to the register handlers of the device model
// behind the BAR (vmk/pci_model.h). Accessors on an address that is not a
// cookie (a mapping of host memory such as the BIOS area) load and store
// directly. A cookie of a removed device reads all ones and drops writes.
//
// Any context, interrupt handlers included; nothing here sleeps except
// ioremap and iounmap (thread context).
#ifndef VMK_MMIO_H
#define VMK_MMIO_H

#include <stddef.h>
#include <zamtrel/zmt_types.h>

extern "C" {

// Maps bus range [phys, phys + len) uncached: a range inside one BAR gives a
// cookie; a range inside the BIOS area gives host memory holding its bytes.
// Null for anything else, or for len 0.
void *ioremap_nocache(u64 phys, size_t len);
void *ioremap(u64 phys, size_t len);
void iounmap(volatile void *addr);

u8 readb(const volatile void *addr);
u16 readw(const volatile void *addr);
u32 readl(const volatile void *addr);
u64 readq(const volatile void *addr);
void writeb(u8 value, volatile void *addr);
void writew(u16 value, volatile void *addr);
void writel(u32 value, volatile void *addr);
void writeq(u64 value, volatile void *addr);
void memcpy_fromio(void *dst, const volatile void *src, size_t len);
void memcpy_toio(volatile void *dst, const void *src, size_t len);

}  // extern "C"

namespace vmk {

// The BIOS area: physical 0xE0000 .. 0xFFFFF (where a PC BIOS keeps its
// tables). The host starts with it zero-filled. bios_area_set copies `len`
// bytes (at most BIOS_AREA_SIZE) to its start and zeroes the rest, creating
// it again if it was removed; bios_area_remove takes it away, so that mapping
// it fails. Not while a mapping of it is live.
constexpr u64 BIOS_AREA_START = 0xe0000;
constexpr u64 BIOS_AREA_SIZE = 0x20000;
void bios_area_set(const void *bytes, size_t len);
void bios_area_remove();

// Number of live mappings (for leak checks in tests).
size_t ioremap_count();

// The bus side: a range of bus addresses served by register handlers (the
// PCI core registers each BAR of a device model as one region).
class mmio_region_ops {
public:
    virtual ~mmio_region_ops() = default;
    // `offset` from the region start; width 1, 2, 4 or 8 bytes.
    virtual u64 mmio_read(u64 offset, unsigned width) = 0;
    virtual void mmio_write(u64 offset, unsigned width, u64 value) = 0;
};
// Registers [phys, phys + len); `ops` must stay valid until the region is
// removed. 0, or -EBUSY when the range overlaps a region or the BIOS area.
int mmio_add_region(u64 phys, u64 len, mmio_region_ops *ops);
// Waits for accesses in progress; afterwards cookies into the region read all
// ones and drop writes (they stay mapped until iounmap).
void mmio_remove_region(u64 phys);

}  // namespace vmk

#endif
