// Interrupt lines and handlers.
//
// Each interrupt number in use has one interrupt thread of the host. The
// thread runs the installed handlers of its line, one at a time, marked as
// interrupt context (vmk::irq_enter, vmk/sync.h): a handler never runs twice
// at once, nor concurrently with another handler of its line. Lines are
// level (INTx: handlers run while the line is asserted, again after each
// pass that handled it) or edge (messages: each raise is one delivery;
// raises that come while one is pending merge into it).
#ifndef VMK_IRQ_H
#define VMK_IRQ_H

#include <zamtrel/zmt_types.h>

typedef int irqreturn_t;
#define IRQ_NONE 0
#define IRQ_HANDLED 1
typedef irqreturn_t (*irq_handler_t)(int irq, void *dev_id);

#define IRQF_SHARED 0x80ul

extern "C" {

// Installs `handler` on line `irq` with `dev_id` as its cookie. 0, -EINVAL
// (no such line, null handler, or a shared install with a null cookie) or
// -EBUSY (the line holds a handler and either install is not shared, or the
// cookie is already installed). May sleep; not from an interrupt handler.
int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *name,
                void *dev_id);
// Removes the handler installed with `dev_id`, after waiting for a run of the
// line that is in progress. May sleep; not from a handler of the same line.
void free_irq(unsigned int irq, void *dev_id);
// Waits until no handler of the line is running.
void synchronize_irq(unsigned int irq);
// Masks / unmasks the line (nestable); a masked line holds its deliveries.
// disable_irq waits for a running handler; disable_irq_nosync does not.
void disable_irq(unsigned int irq);
void disable_irq_nosync(unsigned int irq);
void enable_irq(unsigned int irq);

}  // extern "C"

namespace vmk {

// The interrupt source side (the PCI core, tests).
// Allocates a line number: INTx lines from 16, message vectors from 64.
unsigned int irq_alloc_line();
unsigned int irq_alloc_vector();
// Reserves a given number (for a line several sources share); reservations
// count, and irq_release drops one. False for 0 or a number of 1024 or more.
bool irq_reserve(unsigned int irq);
// Drops one reservation; the number is forgotten with its last one (a line
// that still has handlers is kept and the fault logged).
void irq_release(unsigned int irq);
// Edge delivery: one run of the handlers soon (merged with a pending one).
void irq_raise(unsigned int irq);
// Level: the line is asserted while any source asserts it; `source` tells
// the sources of one shared line apart.
void irq_set_level(unsigned int irq, const void *source, bool asserted);
// Waits until no line has a delivery pending or a handler running (a level
// line still asserted after an unhandled pass counts as idle). Tests use it
// to make delivery deterministic; not from a handler.
void irq_drain();
// Completed runs of the line's handlers, and of those the runs in which no
// handler answered IRQ_HANDLED.
u64 irq_count(unsigned int irq);
u64 irq_unhandled_count(unsigned int irq);

}  // namespace vmk

#endif
