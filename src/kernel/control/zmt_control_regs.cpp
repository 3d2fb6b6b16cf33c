// Register commands: a direct 32- or 64-bit access of the card's mapped
// register BAR for tools that cannot map it themselves. Only an access that
// lies wholly inside the BAR, at an offset aligned to its size, is made. Caller context; may sleep.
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

}  // namespace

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
