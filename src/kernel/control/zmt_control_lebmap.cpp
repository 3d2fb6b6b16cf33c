// LEB map and media event log commands: the event log read whole, events
// played back into the map, the map reset, held, written, forgotten and
// asked about, one LEB's map record, the LEBs in service of a range, and
// the per-LEB erase and read counts.
//
// Every command acts on the device's first channel; the map operations take
// the map's own mutex. Records are copied whole; a failed copy answers
// -EFAULT.
#include <errno.h>

#include <zamtrel/zmt_ioctl.h>
#include <zamtrel/zmt_ioctl_records.h>
#include <zamtrel/zmt_mel.h>

#include "board/zmt_nand_device.h"
#include "channel/lebmap/zmt_lebmap.h"
#include "channel/zmt_channel.h"
#include "channel/zmt_equalization.h"
#include "channel/zmt_leb_info.h"
#include "control/zmt_control.h"
#include "kzmt_log.h"

namespace {

const char *name_of(const struct zamtrel_nand_device *dev)
{
    return dev && dev->bus_name[0] ? dev->bus_name : KZMT_NODEV;
}

u32 channel_count(const struct zamtrel_nand_device *dev)
{
    return dev->channel_count ? dev->channel_count : 1;
}

// A command's channel index names one of the card's channels (with_map: one
// that has its LEB map); otherwise -EINVAL, with the reason logged.
int check_channel(const struct zamtrel_nand_device *dev, const struct zamtrel_channel *ch, u32 channel,
                  bool with_map)
{
    if (channel >= channel_count(dev)) {
        kzmt_print(KZMT_ERR "%s: Channel number too high\n", name_of(dev));
        return -EINVAL;
    }
    if (with_map && !ch->lebmap) {
        kzmt_print(KZMT_ERR "%s: Invalid channel - no eb map\n", name_of(dev));
        return -EINVAL;
    }
    return 0;
}

}  // namespace

int zmt_ctl_query_mel(void *arg, struct zamtrel_nand_device *, struct zamtrel_nand_device *,
                      struct zamtrel_channel *ch)
{
    return zmt_leb_map_query_mel(ch, arg);
}

int zmt_ctl_playback_mel_event(void *arg, struct zamtrel_nand_device *, struct zamtrel_nand_device *,
                               struct zamtrel_channel *ch)
{
    struct zamtrel_ioctl_mel_event rec;
    if (kzmt_copy_from_user(&rec, arg, sizeof rec))
        return -EFAULT;
    return zmt_leb_map_ecc_event(ch, &rec);
}

int zmt_ctl_query_leb_info(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *,
                           struct zamtrel_channel *ch)
{
    struct zamtrel_ioctl_leb_info rec;
    if (kzmt_copy_from_user(&rec, arg, sizeof rec))
        return -EFAULT;
    if (int rc = check_channel(dev, ch, rec.channel, true))
        return rc;
    const u32 lebs = ch->geom.num_erase_blocks;
    if (rec.leb >= lebs || rec.leb >= ch->lebmap->leb_count) {
        kzmt_print(KZMT_ERR "%s: Invalid LEB %d passed in (%d blocks)\n", name_of(dev), (int)rec.leb, (int)lebs);
        return -EINVAL;
    }
    const struct zmt_leb_map_record *r = zmt_leb_map_get_record(ch, rec.leb);
    if (!r)
        return -EINVAL;
    rec.state = r->state;
    u32 flags = 0;
    if (ch->leb_info && rec.leb < ch->leb_info_count)
        flags = __atomic_load_n(&ch->leb_info[rec.leb].flags, __ATOMIC_SEQ_CST);
    rec.lwl_retired = flags & ZMT_LEB_INFO_FOOTER_RESERVED;
    for (u32 i = 0; i < 16; i++)
        rec.pad_mask[i] = r->pad_mask[i];
    kzmt_memcpy(rec.extra, r->parity_pad, sizeof rec.extra);
    return kzmt_copy_to_user(arg, &rec, sizeof rec) ? -EFAULT : 0;
}

int zmt_ctl_set_leb_map_hold(void *arg, struct zamtrel_nand_device *, struct zamtrel_nand_device *,
                             struct zamtrel_channel *ch)
{
    u32 hold = 0;
    if (kzmt_copy_from_user(&hold, arg, sizeof hold))
        return -EFAULT;
    return zmt_leb_map_hold_commits(ch, hold != 0);
}

int zmt_ctl_reset_leb_map(void *, struct zamtrel_nand_device *, struct zamtrel_nand_device *,
                          struct zamtrel_channel *ch)
{
    zmt_leb_map_reset(ch);
    return 0;
}

int zmt_ctl_write_leb_map(void *, struct zamtrel_nand_device *, struct zamtrel_nand_device *,
                          struct zamtrel_channel *ch)
{
    if (!ch->lebmap)
        return -EINVAL;
    return zmt_leb_map_commit(ch, 1);
}

int zmt_ctl_query_leb_map_present(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *,
                                  struct zamtrel_channel *ch)
{
    struct zamtrel_ioctl_leb_map_present rec;
    if (kzmt_copy_from_user(&rec, arg, sizeof rec))
        return -EFAULT;
    if (int rc = check_channel(dev, ch, rec.channel, false))
        return rc;
    rec.present = (u32)zmt_leb_map_on_media(ch);
    return kzmt_copy_to_user(arg, &rec, sizeof rec) ? -EFAULT : 0;
}

namespace {

// The counters of every LEB the caller asked for that the channel has,
// one entry of `words` u32 each, behind the 16-byte header; the header
// carries the channel's LEB count at +8. Entries past the LEB count are
// not written (the caller's buffer keeps what it held).
int query_counters(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_channel *ch, u32 words)
{
    struct zamtrel_ioctl_leb_counters head;
    if (kzmt_copy_from_user(&head, arg, sizeof head))
        return -EFAULT;
    if (head.channel >= channel_count(dev))
        return -EINVAL;
    const u32 lebs = ch->leb_info ? ch->leb_info_count : 0;
    head.reserved8[0] = lebs;
    if (kzmt_copy_to_user(arg, &head, sizeof head))
        return -EFAULT;
    u8 *out = static_cast<u8 *>(arg) + sizeof head;
    for (u32 i = 0; i < lebs && i < head.wanted; i++) {
        const struct zmt_leb_info *li = &ch->leb_info[i];
        const void *entry = words == 1 ? static_cast<const void *>(&li->erase_count) : li->bank_reads;
        if (kzmt_copy_to_user(out + (size_t)i * words * 4, entry, words * 4))
            return -EFAULT;
    }
    return 0;
}

}  // namespace

int zmt_ctl_query_erase_counts(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *,
                               struct zamtrel_channel *ch)
{
    return query_counters(arg, dev, ch, 1);
}

int zmt_ctl_query_read_counts(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *,
                              struct zamtrel_channel *ch)
{
    static_assert(sizeof(((struct zmt_leb_info *)0)->bank_reads) == 32, "eight per-bank read counts");
    return query_counters(arg, dev, ch, 8);
}

int zmt_ctl_set_erase_count(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *,
                            struct zamtrel_channel *ch)
{
    // Only while an interrupted split or merge waits for its format.
    if (!ch->vc_merge_split)
        return -EINVAL;
    struct zamtrel_ioctl_set_erase_count rec;
    if (kzmt_copy_from_user(&rec, arg, sizeof rec))
        return -EFAULT;
    if (rec.channel >= channel_count(dev) || !ch->leb_info)
        return -EINVAL;
    const u32 lebs = ch->leb_info_count;
    const u32 first = rec.first_leb == 0xFFFF ? 0 : rec.first_leb;
    const u32 last = rec.last_leb == 0xFFFF ? lebs - 1 : rec.last_leb;
    if (lebs == 0 || first > last || first >= lebs || last >= lebs)
        return -EINVAL;
    for (u32 leb = first; leb <= last; leb++) {
        ch->leb_info[leb].erase_count = rec.erase_count;
        zmt_equalization_reset_leb(ch, (u16)leb);
    }
    return 0;
}

int zmt_ctl_invalidate_leb_map(void *, struct zamtrel_nand_device *, struct zamtrel_nand_device *,
                               struct zamtrel_channel *ch)
{
    zmt_leb_map_clear(ch);
    return 0;
}

int zmt_ctl_count_good_lebs(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *,
                            struct zamtrel_channel *ch)
{
    struct zamtrel_ioctl_leb_count rec;
    if (kzmt_copy_from_user(&rec, arg, sizeof rec))
        return -EFAULT;
    if (int rc = check_channel(dev, ch, rec.channel, true))
        return rc;
    const u32 lebs = ch->lebmap->leb_count;
    if (rec.first_leb >= lebs) {
        kzmt_print(KZMT_ERR "%s: Invalid LEB %d passed in (%d blocks)\n", name_of(dev), (int)rec.first_leb,
                   (int)lebs);
        return -EINVAL;
    }
    rec.good = zmt_leb_map_count_in_service(ch->lebmap, rec.first_leb, rec.count);
    return kzmt_copy_to_user(arg, &rec, sizeof rec) ? -EFAULT : 0;
}
