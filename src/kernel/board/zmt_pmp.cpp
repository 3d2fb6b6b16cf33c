// The management-processor link (see the header): without the link there
// is no own address and nothing is written.
#include "board/zmt_pmp.h"

#include "kzmt_log.h"

bool zmt_pmp_get_address(struct zamtrel_nand_device *, struct zmt_pmp_addr *a)
{
    kzmt_memset(a, 0, sizeof *a);
    return false;
}

u32 zmt_pmp_write(struct zamtrel_nand_device *, const struct zmt_pmp_addr *, u8, u32, u32, const u8 *) { return 0; }
