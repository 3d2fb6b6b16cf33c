// The info nodes of one card: "<card>" under the root with its "bus_id" and,
// in "channels", one directory per channel ("0", "1", ...) holding the
// channel's client name, its request statistics (totals and differences
// since the last read) and its geometry.
//
// Built at card registration and removed at unregistration (thread context,
// may sleep). The nodes render under the tree mutex "zmt_kinfo", which also
// guards the values the interval statistics keep between reads; the request
// counters themselves are read without a lock (u64 words that only the
// channel's completion path advances).
#ifndef ZMT_NAND_KINFO_H
#define ZMT_NAND_KINFO_H

#include <zamtrel/zmt_types.h>

struct kzmt_info_node;
struct zamtrel_channel;

enum { ZMT_CARD_KINFO_CHANNELS = 8, ZMT_KINFO_REQ_TYPES = 10 };

struct zmt_chan_kinfo {
    struct zamtrel_channel *ch;
    struct kzmt_info_node *dir;
    struct kzmt_info_node *geom;
    // At the previous "interval-stats" read, per request type: completed,
    // latency sum, bytes, groomer bytes, host bytes.
    u64 saved[ZMT_KINFO_REQ_TYPES][5];
};

// Embedded in the card; zeroed before the first create.
struct zmt_card_kinfo {
    const char *bus_id;                    // the card's PCI name, kept by the card
    struct kzmt_info_node *card;
    struct kzmt_info_node *channels;
    u32 channel_count;
    struct zmt_chan_kinfo chan[ZMT_CARD_KINFO_CHANNELS];
};

// Builds the card's subtree under the root for the channels given (the
// card's name is "zmc%d"); stops at the first directory that cannot be
// created and returns its code, leaving what was built for the remove.
// Without a root nothing is built: 0.
int zmt_nand_kinfo_create(struct zmt_card_kinfo *ki, const char *card_name, const char *bus_id,
                          struct zamtrel_channel *const *channels, u32 count);
// Removes each channel's geom and channel directory, then "channels", then
// the card directory. 0.
int zmt_nand_kinfo_remove(struct zmt_card_kinfo *ki);

#endif
