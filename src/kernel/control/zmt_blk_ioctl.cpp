// The block node's command set.
#include "control/zmt_blk_ioctl.h"

#include <errno.h>
#include <stddef.h>

#include <zamtrel/zmt_blk_ioctl.h>

#include "kzmt_log.h"
#include "board/zmt_nand_device.h"
#include "control/zmt_control.h"
#include "datapath/zmt_blk_node.h"
#include "datapath/zmt_device.h"
#include "datapath/zmt_discard.h"
#include "datapath/zmt_velnix.h"
#include "store/log/zmt_log.h"
#include "store/meta/zmt_mblk.h"
#include "zmt_init.h"

namespace {

static_assert(ZMT_MBLK_PAGE == ZMT_BLK_MD_BLOCK_BYTES, "a metadata block is one page");

int put(void *arg, const void *rec, unsigned long len)
{
    return kzmt_copy_to_user(arg, rec, len) ? -EFAULT : 0;
}

// The card whose pipeline carries the channel: every channel is embedded
// in its controller's record.
struct zamtrel_nand_device *card_of(struct zamtrel_channel *ch)
{
    return reinterpret_cast<struct zamtrel_nand_device *>(reinterpret_cast<u8 *>(ch) -
                                                          offsetof(struct zamtrel_nand_device, channel));
}

u32 channel_count(const struct zamtrel_nand_device *card)
{
    return card->channel_count ? card->channel_count : 1;
}

int identify(struct zamtrel_nand_device *card, void *arg)
{
    struct zamtrel_ioctl_identify id;
    if (kzmt_copy_from_user(&id, arg, sizeof id))
        return -EFAULT;
    if (id.reserved0 >= channel_count(card))
        return -EINVAL;
    struct zamtrel_channel *ch = card->channels ? card->channels[id.reserved0] : &card->channel;
    zmt_ctl_identify_fill(&id, card, ch, ZMT_IDENTIFY_BLOCK_NODE);
    return put(arg, &id, sizeof id);
}

int read_md_block(struct zmt_device *dev, void *arg)
{
    u64 block = 0;
    if (kzmt_copy_from_user(&block, arg, sizeof block))
        return -EFAULT;
    struct zmt_mblk *b = nullptr;
    const int rc = zmt_mblk_get(&b, &dev->data_log, ZMT_MD_REGION_ANY, block, ZMT_MBLK_LOOKUP);
    if (rc < 0)
        return rc;
    const bool copied = !kzmt_copy_to_user(static_cast<u8 *>(arg) + 8, zmt_mblk_data(b), ZMT_BLK_MD_BLOCK_BYTES);
    zmt_mblk_put(&dev->data_log, b);
    return copied ? rc : -EFAULT;
}

int get_size(struct zmt_device *dev, void *arg)
{
    struct zamtrel_blk_size s = {};
    s.sectors = dev->data_log.info.cache_format ? 1ull << 48 : dev->data_log.info.capacity;
    s.sector_size = dev->data_log.sector_size;
    return put(arg, &s, sizeof s);
}

int beacon(struct zamtrel_nand_device *card, void *arg)
{
    u8 rec[8];
    if (kzmt_copy_from_user(rec, arg, sizeof rec))
        return -EFAULT;
    if (!card->ops || !card->ops->beacon)
        return -ENOTTY;
    return card->ops->beacon(card, rec);
}

int get_build(void *arg)
{
    u32 n = 0;
    while (n < ZMT_BLK_BUILD_BYTES - 1 && zmt_build_string[n])
        n++;
    return put(arg, zmt_build_string, n + 1);
}

int get_write_mode(struct zmt_device *dev, void *arg)
{
    struct zamtrel_blk_write_mode m = {};
    m.mode = zmt_device_get_write_mode(dev);
    m.reason = zmt_device_get_write_mode_reason(dev);
    return put(arg, &m, sizeof m);
}

int set_write_mode(struct zmt_device *dev, void *arg)
{
    struct zamtrel_blk_write_mode m;
    if (kzmt_copy_from_user(&m, arg, sizeof m))
        return -EFAULT;
    return zmt_device_set_write_mode(dev, m.mode, m.reason);
}

}  // namespace

int zmt_ioctl(struct zmt_device *dev, u32 cmd, void *arg)
{
    struct zamtrel_channel *ch = dev->data_log.channel;
    struct zamtrel_nand_device *card = card_of(ch);
    switch (cmd) {
    case ZAMTREL_IOCTL_GET_CHANNEL_COUNT: {
        const u32 n = channel_count(card);
        return put(arg, &n, sizeof n);
    }
    case ZAMTREL_IOCTL_IDENTIFY:
        return identify(card, arg);
    case ZAMTREL_IOCTL_BLK_READ_MD_BLOCK:
        return read_md_block(dev, arg);
    case ZAMTREL_IOCTL_BLK_GET_SIZE:
        return get_size(dev, arg);
    case ZAMTREL_IOCTL_BLK_BEACON:
        return beacon(card, arg);
    case ZAMTREL_IOCTL_BLK_GET_PCI_ID: {
        struct zamtrel_ioctl_pci_id id = {};
        (void)brevon_get_pci_id(card, &id);
        return put(arg, &id, sizeof id);
    }
    case ZAMTREL_IOCTL_BLK_GET_BUILD:
        return get_build(arg);
    case ZAMTREL_IOCTL_BLK_GET_WRITE_MODE:
        return get_write_mode(dev, arg);
    case ZAMTREL_IOCTL_BLK_SET_WRITE_MODE:
        return set_write_mode(dev, arg);
    case ZAMTREL_IOCTL_BLK_QUERY_RANGES:
        return zmt_blk_query_ranges(dev, arg);
    case ZAMTREL_IOCTL_TRIM:
        return zmt_device_trim_from_user(dev, arg);
    case ZAMTREL_IOCTL_ATOMIC_WRITE:
        return zmt_atomic_write_from_user(dev, arg);
    case ZAMTREL_IOCTL_RESERVED_6A:
        return zmt_ioctl_reserved_6a(dev->channel, arg);
    case ZAMTREL_IOCTL_RETIRE_LEB:
        return zmt_ioctl_retire_leb(dev->channel, arg);
    case ZAMTREL_IOCTL_RETIRE_APPEND_LEB:
        return zmt_ioctl_retire_append_leb(dev->channel, arg);
    case ZAMTREL_IOCTL_GET_APPEND_LEB:
        return zmt_ioctl_get_append_leb(dev->channel, arg);
    default:
        if (!dev->data_log.info.cache_format)
            return -ENOTTY;
        return zmt_velnix_ioctl(dev, cmd, arg);
    }
}
