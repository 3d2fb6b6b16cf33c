// The supply check of channel set-up: the controller's system monitor
// reads its core and aux supplies, and a controller running outside them is
// not started; and the conversions of the system monitor's readings.
// Probe context; register reads only.
#include "board/zmt_nand_device.h"
#include "board/zmt_sysmon.h"
#include "channel/zmt_chan_csr.h"
#include "channel/zmt_chan_regs.h"
#include "kzmt_log.h"

s32 zmt_sm_millivolts(u32 reading) { return (s32)(((reading & 0xFFFF) >> 6) * 3000 / 1024); }

s32 zmt_sm_temp_c(u32 reading) { return (s8)(u8)((((reading & 0xFFFF) * 504u) >> 16) - 17u); }

int zmt_sysmon_check_fpga_voltages(struct zamtrel_channel *ch)
{
    u32 core = zmt_csr_read(ch, CSR_SM_VCCINT) & 0xFFFF;
    bool core_bad = core < ZMT_SM_CORE_LO || core > ZMT_SM_CORE_HI;
    if (core_bad)
        kzmt_print(KZMT_ERR "%s: Invalid FPGA core voltage: %dmV\n", zmt_chan_name(ch), (int)zmt_sm_millivolts(core));
    u32 aux = zmt_csr_read(ch, CSR_SM_VCCAUX) & 0xFFFF;
    if (aux < ZMT_SM_AUX_LO || aux > ZMT_SM_AUX_HI) {
        kzmt_print(KZMT_ERR "%s: Invalid FPGA aux voltage: %dmV\n", zmt_chan_name(ch), (int)zmt_sm_millivolts(aux));
        return 1;
    }
    return core_bad ? 1 : 0;
}
