// The completion ring of a channel and its interrupt path.
//
// The controller appends 32-bit words (a type word, optionally a record
// ended by the trailer 0x00C0FFEE) to a 1 MiB ring; unseen and used words
// hold the empty marker. The drain runs in interrupt context, on the worker
// and in the bank probe; the "draining" flag, taken under "zmt_intr", lets
// only one caller walk the ring at a time (a second returns at once).
#ifndef ZMT_COMPLETION_H
#define ZMT_COMPLETION_H

#include <zamtrel/zmt_types.h>

#include "channel/zmt_chan_regs.h"

struct zamtrel_channel;

enum {
    ZMT_CPL_RING_WORDS = 0x40000,
    ZMT_CPL_RING_BYTES = ZMT_CPL_RING_WORDS * 4,
    ZMT_CPL_EMPTY = 0xFFAA55FFu,
    ZMT_CPL_TRAILER = 0x00C0FFEEu,
};

// The card-level record the interrupt entry receives as its context: the
// channels of the card's two pipeline slots (null when empty) and how many
// are present. PCI attach fills it.
struct zmt_irq_card {
    struct zamtrel_channel *pipeline[2];
    u32 pipeline_count;
};

int brevon_drain_completions(struct zamtrel_channel *ch);
int brevon_intr_fast_pipeline(int irq, struct zamtrel_channel *ch);
// The card's fast interrupt entry (interrupt context): drains the completions
// of every pipeline of the zmt_irq_card `context`; non-zero when any was
// handled. The board layer hands it to the platform's PCI client
// (kzmt_pci_set_client).
int brevon_intr_fast(int irq, void *context);
int brevon_read_completion_record(struct zamtrel_channel *ch, void *buf, u32 len, int flag);
void brevon_intr_mask(struct zamtrel_channel *ch, u32 bits);
void brevon_intr_unmask(struct zamtrel_channel *ch, u32 bits);
// Arms the card's completion interrupt (an acknowledge of no words that does
// not keep it off) and marks the pipeline as taking interrupts; never fails.
// Takes "zmt_intr"; may not be called with it held.
void brevon_pipeline_intr_on(struct zamtrel_channel *ch);
// Leaves the card's interrupt off (an acknowledge of no words with the
// keep-off bit) and clears `intr_on`. Takes "zmt_intr".
void brevon_pipeline_intr_off(struct zamtrel_channel *ch);
// Arms the interrupt and sets channel flag 0x10000000 (interrupts enabled).
void brevon_intr_enable(struct zamtrel_channel *ch);
void brevon_clear_error_regs(struct zamtrel_channel *ch);
void brevon_clear_dma_halt(struct zamtrel_channel *ch);
void brevon_error_interrupt(struct zamtrel_channel *ch, u32 word);
u32 brevon_pipeline_intr_status(struct zamtrel_channel *ch);

// What the board layer handles for the drain (interrupt context, no sleep):
// a system-monitor alert (type 0x5E, the whole word) and, on a master
// channel, the power alarm (type 0x62). Registered at module start and
// cleared at its end; without a table both reports are dropped.
struct zmt_chan_board_ops {
    void (*sysmon_alert)(struct zamtrel_channel *ch, u32 word);
    void (*power_alarm)(struct zamtrel_channel *ch);
};
void zmt_chan_set_board_ops(const struct zmt_chan_board_ops *ops);

#endif
