// The info files of one started controller device: "brevon.zmc<N>" in the
// info-key tree with its DMA, program and ECC counters, the software-ECC
// correction histogram, the firmware build, the board summary, the FPGA
// upset counters, memory statistics, IRQ and (on a board with one) the
// PCIe power monitor's readings.
//
// Built after device registration and removed at unregistration (thread
// context, may sleep). Print functions run in the reader's context and read
// the counters without locks; the power-monitor files take the board bus.
#ifndef ZMT_PROC_INFO_H
#define ZMT_PROC_INFO_H

#include <zamtrel/zmt_types.h>

struct zamtrel_nand_device;

// 0, or the code of a directory that could not be made (what was made
// stays for the teardown). Files that cannot be made are left out.
int brevon_proc_setup(struct zamtrel_nand_device *dev);
// Removes "power_monitor", "mem_stats" and the device directory. 0.
int brevon_proc_teardown(struct zamtrel_nand_device *dev);

#endif
