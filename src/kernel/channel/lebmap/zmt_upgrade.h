// Upgrade of media written in the older format (224 data bytes in every
// 240-byte chunk under an 11-bit BCH code, older whitening, older LEB map):
// before such a card is formatted, the pads its old map retired are
// recovered so that the new map keeps them retired.
//
// Everything here runs at channel start or format start, on one thread,
// before any log exists on the channel; the reads are synchronous media
// requests (thread context, sleeps).
#ifndef ZMT_UPGRADE_H
#define ZMT_UPGRADE_H

#include <zamtrel/zmt_types.h>

struct zamtrel_channel;
struct zmt_bch;

enum {
    ZMT_OLD_CHUNK_BYTES = 240,
    ZMT_OLD_CHUNK_DATA = 224,
    ZMT_OLD_RETIRED_WORDS = 15,            // 480 chip bits per LEB
    ZMT_OLD_RECORD_MIN = 8,
    ZMT_OLD_RECORD_MAX = 2048,
    ZMT_OLD_PROBE_NONE = 0,
    ZMT_OLD_PROBE_CURRENT = 1,
    ZMT_OLD_PROBE_OLD = 2,
};
#define ZMT_OLD_MAC_MAGIC 0x5F624C654163485Full
#define ZMT_OLD_MAP_MAGIC 0x0123456789ABCDEFull
#define ZMT_OLD_MAP_MAGIC2 0x5AA54B6C47215AA5ull
#define ZMT_OLD_TAG_END 0xFFFFFFFFu
#define ZMT_OLD_TAG_PAGE_END 0x03002121u

// The legacy codec of the channel, created at channel init and freed at
// teardown: 0, or -1 when it cannot be created.
int zmt_upgrade_probe_ecc_init(struct zamtrel_channel *ch);
void zmt_upgrade_probe_ecc_free(struct zamtrel_channel *ch);

// True when the first two words of `p` are an older-format MAC header; its
// first word goes to *w0.
bool zmt_upgrade_old_mac_header(const u8 *p, u64 *w0);

// Corrects one 240-byte chunk in place: 0, or the decoder's failure.
int zmt_upgrade_correct_chunk(struct zmt_bch *bch, u8 *chunk);

// Reads `length` bytes (a multiple of 8, at most 448) from byte 0 of the LEB
// in the older layout once the channel is known to hold older media, else as
// they lie; bytes from `offset` on lose their older whitening. The first call
// on a channel probes the LEB for older media. 0, or the read's failure.
int zmt_upgrade_probe_11bit(struct zamtrel_channel *ch, u16 leb, u8 *buf, u32 length, u32 offset);

// 0 with the upgrade pending when the LEB holds a copy of an older map (the
// seed to read it with in *seed); -22 when it does not, or the read failure.
// `buf` holds at least 448 bytes.
int zmt_upgrade_find_old_map(struct zamtrel_channel *ch, u16 leb, u16 *seed, u8 *buf);

// Reads the older map in the LEB and records the pads its action records
// retire. 0, or the failure (the retired pads are then forgotten).
int upgrade_process_old_leb_map(struct zamtrel_channel *ch, u16 leb, u16 seed);

// Marks chip `bit` of the LEB retired: 0, or -22 for a chip or LEB the
// channel does not have (or no recovery under way).
int zmt_upgrade_mark_pad(struct zamtrel_channel *ch, u16 leb, u32 bit);

// Resets the LEB map, retires the recovered pads in it and commits it with a
// full rewrite; the recovered pads are forgotten. 0, -22 when a retirement
// could not be applied (the rest are committed), or the commit's failure.
int zmt_upgrade_write_preserved_map(struct zamtrel_channel *ch);

// What the newest NV data record of older media holds, for the device's NV
// data to take over: the magic (0xC0FFEE01 to 0xC0FFEE06), five words, and
// for magic 0xC0FFEE03 and above four later fields (zero otherwise).
struct zmt_upgrade_nv {
    u32 magic;
    u64 words[5];
    u64 extra0;
    u32 extra1;
    u64 extra2;
    u64 extra3;
};

// Recovers the erase counts of the LEBs below the highest in service from
// their older headers (LEBs without one get the average) and the newest NV
// data record into *nv. 0, -ENOENT when there is no usable record, -ENOMEM.
int zmt_upgrade_recover_nv_data(struct zamtrel_channel *ch, struct zmt_upgrade_nv *nv);

// The LEB map load's older-format check of one LEB: true when the LEB held an
// older map, which has then been handed to the upgrade (whether its records
// could be recovered or not). Called with the map's mutex held.
bool zmt_upgrade_check_leb(struct zamtrel_channel *ch, u16 leb);

#endif
