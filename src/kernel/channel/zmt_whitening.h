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

#endif
