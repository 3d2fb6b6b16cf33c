// The supply check of channel set-up: the controller's system monitor
// reads its core and aux supplies, and a controller running outside them is
// not started. Probe context; register reads only.
#include "board/zmt_nand_device.h"
#include "channel/zmt_chan_csr.h"
#include "channel/zmt_chan_regs.h"
#include "kzmt_log.h"

namespace {

// Readings in range (inclusive): core 0.949 .. 1.048 V, aux 2.373 .. 2.622 V.
constexpr u32 k_core_lo = 20754, k_core_hi = 22936;
constexpr u32 k_aux_lo = 51883, k_aux_hi = 57343;

int millivolts(u32 reading) { return (int)(((reading & 0xFFFF) >> 6) * 3000 / 1024); }

}  // namespace

int zmt_sysmon_check_fpga_voltages(struct zamtrel_channel *ch)
{
    u32 core = zmt_csr_read(ch, CSR_SM_VCCINT) & 0xFFFF;
    bool core_bad = core < k_core_lo || core > k_core_hi;
    if (core_bad)
        kzmt_print(KZMT_ERR "%s: Invalid FPGA core voltage: %dmV\n", zmt_chan_name(ch), millivolts(core));
    u32 aux = zmt_csr_read(ch, CSR_SM_VCCAUX) & 0xFFFF;
    if (aux < k_aux_lo || aux > k_aux_hi) {
        kzmt_print(KZMT_ERR "%s: Invalid FPGA aux voltage: %dmV\n", zmt_chan_name(ch), millivolts(aux));
        return 1;
    }
    return core_bad ? 1 : 0;
}
