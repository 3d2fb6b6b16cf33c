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

int brevon_reset_and_configure_channel(struct zamtrel_channel *ch);
void brevon_configure_ecc_engine(struct zamtrel_channel *ch);
void brevon_get_masked_pads(struct zamtrel_channel *ch, u32 *bitmap);
void brevon_set_pad_mask(struct zamtrel_channel *ch, u32 *bitmap);
void brevon_probe_banks(struct zamtrel_channel *ch, struct brevon_bank_probe *probe);
// Rings the doorbell for what the ring holds; the caller holds "zmt_issue".
void brevon_ring_doorbell_locked(struct zamtrel_channel *ch);

#endif
