// Per-LEB whitening seed and scheme, the controller's whitening control
// registers and the channel's pseudo-random generator. The per-transfer
// whitening commands of the command builders live beside them.
//
// Seeds and schemes change only while the LEB is not being written (erase,
// header write, map load); no lock is taken here.
#ifndef ZMT_WHITENING_H
#define ZMT_WHITENING_H

#include <zamtrel/zmt_types.h>

struct zamtrel_channel;

u16 zmt_leb_whitening_seed(const struct zamtrel_channel *ch, u16 leb);
// Stores the seed and chooses the scheme (0 legacy, 1 first generation, 2
// second generation) from the requested one and the hardware; returns the
// scheme in effect. A request above 2 stores the seed and returns 0.
u32 zmt_leb_set_whitening(struct zamtrel_channel *ch, u16 leb, u16 seed, u32 requested);
void zmt_leb_reset_whitening_seed(struct zamtrel_channel *ch, u16 leb);
void zmt_whitening_enable(struct zamtrel_channel *ch);
void zmt_whitening_disable(struct zamtrel_channel *ch);
void zmt_whitening_seed_generator(struct zamtrel_channel *ch);
u32 zmt_whitening_generator_step(struct zamtrel_channel *ch);

// Whitening command word: unit count in bits 0-14, mode flag bit 15, seed in
// bits 16-30, enable bit 31.
enum {
    ZMT_WHITEN_COUNT_MAX = 0x7FFF,
    ZMT_WHITEN_MODE = 1u << 15,
    ZMT_WHITEN_SEED_SHIFT = 16,
    ZMT_WHITEN_ENABLE = 1u << 31,
};

// One step of a generator state (a linear congruential word plus a xorshift
// word); the channel's generator is the one in the channel record.
u32 zmt_whitening_gen_next(u32 state[2]);

// Eight bytes of the software scrambler from the low 15 bits of `seed`; a
// longer stream continues with the block of seed + 1 (mod 2^15).
void zmt_whitening_scramble_block(u16 seed, u8 out[8]);
// XORs `n` bytes with the scrambler stream of `seed`.
void zmt_whitening_scramble(u16 seed, u8 *buf, u32 n);

// XORs bytes from .. to - 1 of a buffer that starts at byte 0 of an LEB with
// the whitening of the older media format: block k (bytes 8k .. 8k + 7) takes
// the eight bytes of its register started at (seed + k) mod 2^15. Applying it
// twice gives the bytes back.
void zmt_whitening_old_scramble(u16 seed, u8 *buf, u32 from, u32 to);

// Seed offset of an LEB page under the second-generation scheme.
u32 zmt_whitening_page_offset(u32 page, u32 banks);

// What the commands of one transfer are made of.
struct zmt_whitening_plan {
    u32 seed;            // LEB seed; 0 = unwhitened
    u32 page_offset;     // added to the seed (second-generation LEBs)
    u32 unit;            // bytes per unit
    u32 seed_step;       // bytes per seed increment
    u32 mode;            // 0 or ZMT_WHITEN_MODE
    u32 first_boundary;  // end of the page's unwhitened first chunk
};
// Command words of a transfer of n bytes at page offset o (n a multiple of
// the unit); writes at most `max` words and returns how many there are.
u32 zmt_whitening_words(const struct zmt_whitening_plan *plan, u32 o, u32 n, u32 *words, u32 max);
// The plan of a transfer on this channel's LEB and page (program when
// `write`); 0 when no command is sent (raw media mode).
int zmt_whitening_plan_for(const struct zamtrel_channel *ch, u16 leb, u32 page, u32 o, int write,
                           struct zmt_whitening_plan *plan);
// Appends the whitening commands of one transfer to the command ring (under
// the ring's issue lock): before a program, and before a read.
void zmt_whitening_cmds(struct zamtrel_channel *ch, u16 leb, u32 o, u32 n, u32 page, int write);
void zmt_whitening_write_cmds(struct zamtrel_channel *ch, u16 leb, u32 o, u32 n, u32 page);
void zmt_whitening_read_cmds(struct zamtrel_channel *ch, u16 leb, u32 o, u32 n, u32 page);

#endif
