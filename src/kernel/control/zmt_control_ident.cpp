// Identity, version and firmware commands: what lets a client recognise a
// control device, check the interface version and learn the card's
// firmware. All read-only and cheap; each copies nothing in unless it says
// so, fills its record and copies it out (-EFAULT when that fails). Caller
// context; may sleep.
#include <errno.h>

#include <zamtrel/zmt_csr_regs.h>
#include <zamtrel/zmt_ioctl.h>

#include "board/zmt_nand_device.h"
#include "board/zmt_nv_data.h"
#include "channel/lebmap/zmt_lebmap.h"
#include "datapath/zmt_attach.h"
#include "datapath/zmt_device.h"
#include "control/zmt_control.h"
#include "kzmt_log.h"
#include "kzmt_mem.h"
#include "kzmt_pci.h"
#include "store/log/zmt_log_state.h"
#include "zmt_init.h"

namespace {

int put(void *arg, const void *rec, unsigned long len)
{
    return kzmt_copy_to_user(arg, rec, len) ? -EFAULT : 0;
}

size_t text_len(const char *s, size_t max)
{
    size_t n = 0;
    while (n < max && s[n])
        ++n;
    return n;
}

void copy_text(char *dst, size_t cap, const char *src)
{
    size_t n = src ? text_len(src, cap - 1) : 0;
    for (size_t i = 0; i < n; ++i)
        dst[i] = src[i];
    dst[n] = 0;
}

// The four numbers of the driver's version text ("a.b.c.d ...").
void parse_version(u32 out[4])
{
    const char *p = zmt_build_string;
    for (int i = 0; i < 4; ++i) {
        u32 v = 0;
        while (*p >= '0' && *p <= '9')
            v = v * 10 + (u32)(*p++ - '0');
        out[i] = v;
        if (*p == '.')
            ++p;
    }
}

constexpr u32 k_reg_fw_version = 0x1208;
constexpr u32 k_reg_unactivated[4] = {0x1258, 0x125C, 0x1260, 0x1268};

}  // namespace

int zmt_ctl_get_channel_count(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *,
                              struct zamtrel_channel *)
{
    u32 n = dev->channel_count ? dev->channel_count : 1;
    return put(arg, &n, sizeof n);
}

int zmt_ctl_query_pci_id(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *,
                         struct zamtrel_channel *)
{
    struct zamtrel_ioctl_pci_id id = {};
    (void)brevon_get_pci_id(dev, &id);
    return put(arg, &id, sizeof id);
}

// Only the string and its NUL: the rest of the caller's buffer stays as it
// was.
int zmt_ctl_get_build_string(void *arg, struct zamtrel_nand_device *, struct zamtrel_nand_device *,
                             struct zamtrel_channel *)
{
    size_t n = text_len(zmt_build_string, sizeof(struct zamtrel_ioctl_build_string) - 1);
    return put(arg, zmt_build_string, n + 1);
}

int zmt_ctl_get_api_version(void *arg, struct zamtrel_nand_device *, struct zamtrel_nand_device *,
                            struct zamtrel_channel *)
{
    struct zamtrel_ioctl_api_version v = {ZMT_IOCTL_API_MAJOR, ZMT_IOCTL_API_MINOR_MIN};
    return put(arg, &v, sizeof v);
}

// +0..+3 and +74..+79 stay as the caller wrote them.
void zmt_ctl_identify_fill(struct zamtrel_ioctl_identify *id, struct zamtrel_nand_device *dev,
                           struct zamtrel_channel *ch, u32 kind)
{
    id->kind = kind;
    // The channel's client name (the attached device's); a channel without
    // one names none. The name is read under the client lock, which a
    // detach takes to drop the client before the device goes.
    for (char &c : id->client_name)
        c = 0;
    if (ch && ch->state_ready) {
        zamtrel_spin_lock_irqsave(&ch->client_lock);
        copy_text(id->client_name, sizeof id->client_name, ch->client_name);
        zamtrel_spin_unlock_irqrestore(&ch->client_lock);
    }
    copy_text(id->card_name, sizeof id->card_name, dev->name);
    id->api_major = ZMT_IOCTL_API_MAJOR;
    id->api_minor = ZMT_IOCTL_API_MINOR_MIN;
}

int zmt_ctl_identify(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *,
                     struct zamtrel_channel *ch)
{
    struct zamtrel_ioctl_identify id;
    if (kzmt_copy_from_user(&id, arg, sizeof id))
        return -EFAULT;
    zmt_ctl_identify_fill(&id, dev, ch, ZMT_IDENTIFY_CONTROL_DEVICE);
    return put(arg, &id, sizeof id);
}

// The card's names, serial numbers and board information. The UUID is the
// attached block device's (its format's volume id as the newest header
// keeps it, so nothing of the device itself is touched while it may go);
// a card without one answers the nil UUID.
int zmt_ctl_query_device_info(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *fdev,
                              struct zamtrel_channel *ch)
{
    struct zamtrel_ioctl_device_info *rec =
        static_cast<struct zamtrel_ioctl_device_info *>(kzmt_malloc(sizeof *rec));
    if (!rec)
        return -ENOMEM;
    kzmt_memset(rec, 0, sizeof *rec);
    copy_text(rec->card_name, sizeof rec->card_name, dev->name);
    copy_text(rec->text37, sizeof rec->text37, dev->adapter_serial);
    copy_text(rec->serial, sizeof rec->serial, dev->board_serial);
    rec->hardware_generation = (brevon_win_read(&dev->csr, CSR_BOARD_ID) & 0x7F) == 2 ? 1 : 2;
    copy_text(rec->bus_name, sizeof rec->bus_name, dev->bus_name);
    if (ch && ch->state_ready && ch->client_kind == ZMT_CLIENT_KIND_BLOCK &&
        __atomic_load_n(&ch->client_state.state, __ATOMIC_SEQ_CST) == ZMT_CLIENT_ATTACHED) {
        zmt_nv_format_info fi;
        if (zmt_nv_data_get_format_info(dev, &fi) == 0)
            kzmt_memcpy(rec->uuid, fi.uuid, sizeof rec->uuid);
    }
    const struct zamtrel_nand_device *master = dev->master ? dev->master : dev;
    brevon_board_info_block(master, &rec->board);
    if (ch && !(fdev->flags & ZMT_MINIMAL))
        (void)brevon_get_powercut_flush_state(ch, &rec->plp_available, &rec->plp_enabled);
    rec->master_channel = ch && ch->master == ch ? 1 : 0;
    rec->vc_number = (u8)dev->pipeline;
    rec->vc_active_count = dev->card && dev->card->pipeline_count ? dev->card->pipeline_count : 1;
    int rc = put(arg, rec, sizeof *rec);
    kzmt_free(rec, sizeof *rec);
    return rc;
}

int zmt_ctl_query_firmware_version(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *,
                                   struct zamtrel_channel *ch)
{
    if (ch && ch->state_ready && zmt_state_in_one_of(&ch->state, 1, (u32)ZAMTREL_CHANNEL_BAD))
        return -ENXIO;
    struct zamtrel_ioctl_firmware_version v = {};
    v.running = brevon_win_read(&dev->csr, k_reg_fw_version);
    v.running_revision = brevon_firmware_build(&dev->csr);
    v.lowest_supported = BREVON_FW_MIN_VERSION;
    v.highest_supported = BREVON_FW_BAD_VERSION;
    v.lowest_revision = BREVON_FW_MIN_BUILD;
    return put(arg, &v, sizeof v);
}

int zmt_ctl_query_firmware_archive(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *,
                                   struct zamtrel_channel *)
{
    if (!dev->fw_archive.valid)
        return -ENOENT;
    struct zamtrel_ioctl_firmware_archive a;
    a.major = dev->fw_archive.version[0];
    a.minor = dev->fw_archive.version[1];
    a.micro = dev->fw_archive.version[2];
    a.fourth = dev->fw_archive.version[3];
    a.day = dev->fw_archive.date[0];
    a.month = dev->fw_archive.date[1];
    a.year = dev->fw_archive.date[2];
    a.revision = dev->fw_archive.date[3];
    return put(arg, &a, sizeof a);
}

int zmt_ctl_get_driver_version(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *fdev,
                               struct zamtrel_channel *ch)
{
    struct zamtrel_ioctl_driver_version v = {};
    v.mode = (fdev->flags & ZMT_MINIMAL) || dev->last_attach_result == -ENOMEM ? ZMT_DRIVER_MODE_MINIMAL
                                                                             : ZMT_DRIVER_MODE_NORMAL;
    v.api_major = ZMT_IOCTL_API_MAJOR;
    v.api_minor = ZMT_IOCTL_API_MINOR_MIN;
    u32 parts[4];
    parse_version(parts);
    v.major = parts[0];
    v.minor = parts[1];
    v.micro = parts[2];
    v.build = parts[3];
    // +36: the first channel's LEB map is on the media, as QUERY_LEB_MAP_PRESENT
    // answers. +37 is set only while an interrupted virtual-controller merge
    // or split waits for its format (both bytes then): the library restores
    // the card's NOR backup before such a format, and nothing else here
    // leaves a backup for it to find.
    v.leb_map_present = ch ? (u8)zmt_leb_map_on_media(ch) : 0;
    if (ch && ch->vc_merge_split) {
        v.leb_map_present = 1;
        v.upgrade_in_progress = 1;
    }
    copy_text(v.build_string, sizeof v.build_string, zmt_build_string);
    return put(arg, &v, sizeof v);
}

int zmt_ctl_query_unactivated_firmware(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *,
                                       struct zamtrel_channel *)
{
    struct zamtrel_ioctl_unactivated_firmware f;
    f.fpga_version = brevon_win_read(&dev->csr, k_reg_unactivated[0]);
    f.smp0_version = brevon_win_read(&dev->csr, k_reg_unactivated[1]);
    f.smp1_version = brevon_win_read(&dev->csr, k_reg_unactivated[2]);
    f.fpga_revision = brevon_win_read(&dev->csr, k_reg_unactivated[3]);
    return put(arg, &f, sizeof f);
}

int zmt_ctl_query_bar(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *,
                      struct zamtrel_channel *)
{
    struct zamtrel_ioctl_bar b = {};
    b.start = kzmt_pci_resource_start(dev->pdev, 5);
    b.length = kzmt_pci_resource_len(dev->pdev, 5);
    if (!b.start || !b.length) {
        b.start = kzmt_pci_resource_start(dev->pdev, 0);
        b.length = kzmt_pci_resource_len(dev->pdev, 0);
    }
    return put(arg, &b, sizeof b);
}

// The identification bytes the channel read when it set its NAND up: the
// first is the maker's code, the second the device code. A card whose
// channel never got that far answers zeros.
int zmt_ctl_query_nand_id(void *arg, struct zamtrel_nand_device *, struct zamtrel_nand_device *,
                          struct zamtrel_channel *ch)
{
    struct zamtrel_ioctl_nand_id rec = {};
    if (ch) {
        rec.manufacturer = ch->nand.id[0];
        rec.device_id = ch->nand.id[1];
        for (u32 k = 0; k < sizeof rec.id; ++k)
            rec.id[k] = ch->nand.id[k];
    }
    return put(arg, &rec, sizeof rec);
}

// The board management controller's versions come over its link, which
// this driver does not bring up: both version sets are reported absent.
int zmt_ctl_query_smp_version(void *arg, struct zamtrel_nand_device *, struct zamtrel_nand_device *,
                              struct zamtrel_channel *)
{
    struct zamtrel_ioctl_smp_version rec = {};
    return put(arg, &rec, sizeof rec);
}
