// The card's info nodes: bus id, channels, request statistics, geometry.
#include "board/zmt_nand_kinfo.h"

#include "kzmt_info.h"
#include "kzmt_log.h"
#include "zmt_init.h"
#include "channel/zmt_channel.h"
#include "channel/zmt_req_engine.h"

namespace {

// Publishes a card as a tree of info nodes: a card directory with the bus id, and below it one
// directory per channel with statistics and geometry. Creation stores pointers in the card's
// record and hands the nodes that record, or a channel slot inside it, as context; the print
// functions follow these pointers when a node is read. The record, the bus id string and the
// channels must therefore outlive the nodes, and zmt_nand_kinfo_remove has to run before they are
// freed.
typedef unsigned long ul;

int print_bus_id(void *context, u32, struct kzmt_info_data *dh)
{
    const struct zmt_card_kinfo *ki = (const struct zmt_card_kinfo *)context;
    kzmt_info_printf(dh, "%s\n", ki->bus_id ? ki->bus_id : "");
    return 0;
}

// The channel's client has no name of its own yet: an empty line.
int print_client(void *, u32, struct kzmt_info_data *dh)
{
    kzmt_info_printf(dh, "\n");
    return 0;
}

// Prints one row per request type. A channel without an engine still gets all its rows, filled
// with zeros.
int print_stats(void *context, u32, struct kzmt_info_data *dh)
{
    const struct zmt_chan_kinfo *ck = (const struct zmt_chan_kinfo *)context;
    const struct zmt_chan_engine *e = ck->ch->engine;
    for (u32 t = 0; t < ZMT_KINFO_REQ_TYPES; t++) {
        struct brevon_type_stats s = {};
        u64 submitted = 0;
        if (e) {
            s = e->type_stats[t];
            submitted = e->type_submits[t];
        }
        // The second number is the requests submitted but not yet counted as done: 12 submitted
        // and 10 counted shows 2. The two constant zeros hold their columns' places.
        kzmt_info_printf(dh, "%d %20.lu %5.lu %20.lu %20.lu %20.lu %20.lu %20.lu %20.lu\n", (int)t, (ul)s.count,
                         (ul)(submitted - s.count), (ul)s.latency_us, 0ul, 0ul, (ul)s.bytes, (ul)s.host_bytes,
                         (ul)s.groomer_bytes);
    }
    return 0;
}

// Shows the change since the last delivered read: a count saved as 100 and now 130 prints 30, and
// 130 is saved. The saved values belong to the channel, not to a reader, so two readers share the
// intervals between them.
int print_interval_stats(void *context, u32, struct kzmt_info_data *dh)
{
    struct zmt_chan_kinfo *ck = (struct zmt_chan_kinfo *)context;
    const struct zmt_chan_engine *e = ck->ch->engine;
    for (u32 t = 0; t < ZMT_KINFO_REQ_TYPES; t++) {
        struct brevon_type_stats s = {};
        if (e)
            s = e->type_stats[t];
        // The order must match the indexes into was. Groomer bytes come before host bytes here,
        // the reverse of print_stats. Printing and saving use this one copy, so activity in
        // between falls into the next interval.
        const u64 now[5] = {s.count, s.latency_us, s.bytes, s.groomer_bytes, s.host_bytes};
        u64 *was = ck->saved[t];
        kzmt_info_printf(dh, "%d %20.lu %20.lu %20.lu %20.lu %20.lu %20.lu %20.lu\n", (int)t, (ul)(now[0] - was[0]),
                         (ul)(now[1] - was[1]), 0ul, 0ul, (ul)(now[2] - was[2]), (ul)(now[3] - was[3]),
                         (ul)(now[4] - was[4]));
        // The info request renders twice, first only to measure the text:
        // the values are kept for the next read only by the rendering that
        // delivers the text, or every read would show zeros.
        if (dh->buffer)
            for (u32 i = 0; i < 5; i++)
                was[i] = now[i];
    }
    return 0;
}

// The nodes get pointers to the channel's own geometry fields, not copies. The first failure ends
// the loop and leaves the nodes already made in place.
int geom_nodes(struct kzmt_info_node *dir, struct zamtrel_channel *ch)
{
    struct zmt_nand_geometry *g = &ch->geom;
    const struct {
        const char *name;
        u32 *value;
    } nodes[] = {
        {"num-erase-blocks", &g->num_erase_blocks}, {"block-num-pages", &g->block_num_pages},
        {"page-size", &g->page_size},               {"planes", &g->planes},
        {"data-pads", &g->data_pads},               {"total-pads", &g->total_pads},
        {"banks", &g->banks},                       {"ecc_correctable", &g->ecc_correctable},
        {"ecc_chunk_size", &g->ecc_chunk_size},     {"ecc_chunk_size_raw", &g->ecc_chunk_size_raw},
        {"ecc_expected_bits", &g->ecc_expected_bits}, {"ecc_hw_correction", &g->ecc_hw_correction},
    };
    for (const auto &n : nodes) {
        int rc = kzmt_info_create_value(dir, n.name, KZMT_INFO_TYPE_INT32, KZMT_INFO_MODE_RO, n.value, 0);
        if (rc)
            return rc;
    }
    return 0;
}

}  // namespace

int zmt_nand_kinfo_create(struct zmt_card_kinfo *ki, const char *card_name, const char *bus_id,
                          struct zamtrel_channel *const *channels, u32 count)
{
    // Without a root directory there is nowhere to publish, which counts as success and leaves the
    // record untouched.
    if (!zmt_kinfo_root)
        return 0;
    ki->bus_id = bus_id;
    int rc = kzmt_info_create_dir(zmt_kinfo_root, card_name, &ki->card);
    // Failures from here on return without undoing anything; the record tells
    // zmt_nand_kinfo_remove what to take back.
    if (rc)
        return rc;
    kzmt_info_create_text(ki->card, "bus_id", KZMT_INFO_MODE_RO, print_bus_id, ki);
    rc = kzmt_info_create_dir(ki->card, "channels", &ki->channels);
    if (rc)
        return rc;
    // The record has a fixed number of channel slots, so channels beyond it get no nodes.
    if (count > ZMT_CARD_KINFO_CHANNELS)
        count = ZMT_CARD_KINFO_CHANNELS;
    for (u32 i = 0; i < count; i++) {
        struct zmt_chan_kinfo *ck = &ki->chan[i];
        char name[12];
        kzmt_snprintf(name, sizeof(name), "%d", (int)i);
        ck->ch = channels[i];
        rc = kzmt_info_create_dir(ki->channels, name, &ck->dir);
        if (rc)
            return rc;
        // Counted as soon as the channel's directory exists, so that removal covers it even if the
        // geometry directory fails next.
        ki->channel_count = i + 1;
        kzmt_info_create_text(ck->dir, "client", KZMT_INFO_MODE_RO, print_client, ck);
        kzmt_info_create_text(ck->dir, "stats", KZMT_INFO_MODE_RO, print_stats, ck);
        kzmt_info_create_text(ck->dir, "interval-stats", KZMT_INFO_MODE_RO, print_interval_stats, ck);
        rc = kzmt_info_create_dir(ck->dir, "geom", &ck->geom);
        if (rc)
            return rc;
        // The result is dropped on purpose of flow: an incomplete geometry directory does not stop
        // the remaining channels.
        geom_nodes(ck->geom, ck->ch);
    }
    return 0;
}

// Takes nodes down from the inside out: geometry, channel, the channels directory, then the card.
int zmt_nand_kinfo_remove(struct zmt_card_kinfo *ki)
{
    if (zmt_kinfo_root) {
        for (u32 i = 0; i < ki->channel_count; i++) {
            kzmt_info_remove_node(&ki->chan[i].geom);
            kzmt_info_remove_node(&ki->chan[i].dir);
        }
        kzmt_info_remove_node(&ki->channels);
        kzmt_info_remove_node(&ki->card);
    }
    // Without a root the nodes went with it.
    for (u32 i = 0; i < ki->channel_count; i++)
        ki->chan[i].geom = ki->chan[i].dir = nullptr;
    // Reset only after both loops have used it; a repeated call then finds no channels to visit.
    ki->channel_count = 0;
    ki->channels = ki->card = nullptr;
    return 0;
}
