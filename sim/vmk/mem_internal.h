// Shared between the host's memory and DMA services (not a public header).
#ifndef VMK_MEM_INTERNAL_H
#define VMK_MEM_INTERNAL_H

#include <vmk/mem.h>

namespace vmk::memi {

// Takes one fault of the kind when one is due.
bool fault_due(MemFault kind);
// Machine-contiguous pages outside every pool (coherent DMA); 0 when none.
vmk_MPN machine_alloc_run(u32 n);
void machine_free_run(vmk_MPN mpn, u32 n);
// Direct-map address of a machine page (null for a page that is not machine
// memory) and the reverse translations, without locks.
void *direct_map(vmk_MPN mpn);
// Notes a waiting call in interrupt context.
void note_sleep_in_irq(const char *what);
// The memory figures of vmk::mem_report() and their reset.
void fill_mem_report(MemReport *r);
void reset_mem_counters();
void count_bad_free();

}  // namespace vmk::memi

#endif
