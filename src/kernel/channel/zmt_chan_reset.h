// Channel reset and configuration: bank probe over the direct NAND bus, pad
// selection, ECC engine, module layout, NAND identification and timing, and
// the geometry block.
//
// Runs on the thread that starts or resets the channel, with the worker
// quiesced or not yet started; sleeps (microsecond and millisecond waits).
#ifndef ZMT_CHAN_RESET_H
#define ZMT_CHAN_RESET_H

#include <zamtrel/zmt_types.h>

struct zamtrel_channel;

struct brevon_bank_entry {
    u32 present;
    u32 id_valid;
    u32 write_protected;
    u32 consistent;
    s32 reference;
    u8 id[8][30];
    u8 status[30];
};

struct brevon_bank_probe {
    u32 answered;
    u32 timed_out;
    u32 present_union;
    u32 id_valid_union;
    u32 wp_union;
    u32 consistent_union;
    u32 banks_probed;
    u32 total_pads;
    u32 highest_bank;   // highest answering bank + 1
    u32 highest_pad;    // highest present pad + 1
    struct brevon_bank_entry bank[8];
};

// Brings the channel's NAND array from power-on to a usable state: runs the
// steps of brevon_reset_steps in order and, when step k fails, undoes steps
// k-1 .. 0 in reverse and returns step k's negative code (the channel state
// is left as it was; the start-up window is closed again). 0 on success,
// with the start-up window open.
int brevon_reset_and_configure_channel(struct zamtrel_channel *ch);

// What the steps of one reset-and-configure share.
struct brevon_reset_ctx {
    struct zamtrel_channel *ch;
    const char *name;
    struct brevon_bank_probe *probe;  // from the bank probe to the pad check
    u32 probe_pads;    // pads per bank the probe numbered the failed-pad bits with
    u32 probe_banks;   // banks the probe examined
    u32 pad_limit;     // pads the module limit allows
};

// One named step: action does one thing and returns 0 or a negative code;
// a failing action leaves nothing behind. undo (null when there is nothing
// to take back) reverses a successful action and is safe when the action
// never ran. The table is writable so that a test can make any step fail.
struct brevon_reset_step {
    const char *name;
    int (*action)(struct brevon_reset_ctx *c);
    void (*undo)(struct brevon_reset_ctx *c);
};
#define BREVON_RESET_STEPS 38
extern struct brevon_reset_step brevon_reset_steps[BREVON_RESET_STEPS];
void brevon_configure_ecc_engine(struct zamtrel_channel *ch);
void brevon_get_masked_pads(struct zamtrel_channel *ch, u32 *bitmap);
void brevon_set_pad_mask(struct zamtrel_channel *ch, u32 *bitmap);
void brevon_probe_banks(struct zamtrel_channel *ch, struct brevon_bank_probe *probe);
// Rings the doorbell for what the ring holds; the caller holds "zmt_issue".
void brevon_ring_doorbell_locked(struct zamtrel_channel *ch);

#endif
