// The channel's start after its device registered: the worker starts, the
// start-up window closes, and the LEB map is loaded from media.
//
// Probe context (thread context, sleeps: the load issues synchronous media
// requests through the worker it has just started).
#include "kzmt_config.h"
#include "channel/lebmap/zmt_lebmap.h"
#include "channel/zmt_brevon_chan.h"
#include "channel/zmt_channel.h"

int brevon_channel_post_register(struct zamtrel_channel *ch)
{
    int rc = brevon_start_worker(ch);
    if (rc)
        return rc;
    if (ch->params.bypass_ecc) {
        // ECC bypass turns the map off for every channel started later too.
        brevon_load_eb_map = 0;
        ch->attach_disabled = 1;
    }
    if (brevon_load_eb_map)
        return zmt_leb_map_load_at_start(ch);
    return 0;
}
