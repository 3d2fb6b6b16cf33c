// Register commands: a direct 32- or 64-bit access of the card's mapped
// register BAR for tools that cannot map it themselves. Only an access that
// lies wholly inside the BAR, at an offset aligned to its size, is made.
// Configuration commands: a byte, word or dword of the configuration space
// of the card's own PCI function (the address words of the record are not
// read). Caller context; may sleep.
#include <errno.h>

#include <zamtrel/zmt_ioctl.h>

#include "board/zmt_nand_device.h"
#include "control/zmt_control.h"
#include "kzmt_log.h"
#include "kzmt_pci.h"

namespace {

constexpr u32 k_width_32 = 2;
constexpr u32 k_width_64 = 3;

// The register's address for an access of `bytes` at `offset`, or null when
// any byte of it falls outside the BAR or the offset is not a multiple of
// the access's size (a register access is never split).
volatile u8 *reg_at(const struct zamtrel_nand_device *dev, u32 offset, u32 bytes)
{
    const struct brevon_pci_card *card = dev->card;
    if (!card || !card->bar || (u64)offset + bytes > card->bar_len || offset % bytes)
        return nullptr;
    return static_cast<volatile u8 *>(card->bar) + offset;
}

int csr_access(void *arg, struct zamtrel_nand_device *dev, bool write)
{
    struct zamtrel_ioctl_reg_access rec;
    if (kzmt_copy_from_user(&rec, arg, sizeof rec))
        return -EFAULT;
    if (rec.width != k_width_32 && rec.width != k_width_64)
        return -EINVAL;
    volatile u8 *reg = reg_at(dev, rec.offset, rec.width == k_width_32 ? 4 : 8);
    if (!reg)
        return -EINVAL;
    if (rec.width == k_width_32) {
        if (write)
            kzmt_csr_write((u32)rec.value, reg);
        else
            rec.value = kzmt_csr_read_direct(reg);
    } else {
        if (write)
            kzmt_csr_write_64(rec.value, reg);
        else
            rec.value = kzmt_csr_read_direct_64(reg);
    }
    return kzmt_copy_to_user(arg, &rec, sizeof rec) ? -EFAULT : 0;
}

constexpr u32 k_cfg_byte = 0, k_cfg_word = 1, k_cfg_dword = 2;
constexpr u32 k_config_space = 4096;

int config_access(void *arg, struct zamtrel_nand_device *dev, bool write)
{
    struct zamtrel_ioctl_reg_access rec;
    if (kzmt_copy_from_user(&rec, arg, sizeof rec))
        return -EFAULT;
    if (rec.status != 1)
        return -EINVAL;
    u32 bytes = rec.width == k_cfg_byte ? 1 : rec.width == k_cfg_word ? 2 : rec.width == k_cfg_dword ? 4 : 0;
    int rc;
    if (!bytes) {
        rc = -EINVAL;
    } else if (!dev->pdev || rec.offset >= k_config_space || rec.offset + bytes > k_config_space ||
               rec.offset % bytes) {
        // Outside the function's configuration space, or split across
        // registers: nothing is accessed.
        rc = -EINVAL;
    } else if (write) {
        if (bytes == 1)
            rc = kzmt_pci_write_config_byte(dev->pdev, (int)rec.offset, (u8)rec.value);
        else if (bytes == 2)
            rc = kzmt_pci_write_config_word(dev->pdev, (int)rec.offset, (u16)rec.value);
        else
            rc = kzmt_pci_write_config_dword(dev->pdev, (int)rec.offset, (u32)rec.value);
    } else {
        u8 b = 0;
        u16 w = 0;
        u32 d = 0;
        if (bytes == 1) {
            rc = kzmt_pci_read_config_byte(dev->pdev, (int)rec.offset, &b);
            d = b;
        } else if (bytes == 2) {
            rc = kzmt_pci_read_config_word(dev->pdev, (int)rec.offset, &w);
            d = w;
        } else {
            rc = kzmt_pci_read_config_dword(dev->pdev, (int)rec.offset, &d);
        }
        if (rc == 0)
            rec.value = d;
    }
    if (rc > 0)
        rc = -EIO;  // a host result that is not an errno
    rec.status = rc == 0 ? 1 : 0;
    if (kzmt_copy_to_user(arg, &rec, sizeof rec))
        return -EFAULT;
    return rc;
}

}  // namespace

int zmt_ctl_pci_config_read(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *,
                            struct zamtrel_channel *)
{
    return config_access(arg, dev, false);
}

int zmt_ctl_pci_config_write(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *,
                             struct zamtrel_channel *)
{
    return config_access(arg, dev, true);
}

int zmt_ctl_csr_read(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *,
                     struct zamtrel_channel *)
{
    return csr_access(arg, dev, false);
}

int zmt_ctl_csr_write(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *,
                      struct zamtrel_channel *)
{
    return csr_access(arg, dev, true);
}
