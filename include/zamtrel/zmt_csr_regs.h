// Register window offsets that both the driver and the library's register
// access use (offsets from the window, 0x8000 into the register BAR; all
// registers 32 bits wide).
#ifndef ZAMTREL_ZMT_CSR_REGS_H
#define ZAMTREL_ZMT_CSR_REGS_H

#include <zamtrel/zmt_types.h>

constexpr u32 CSR_FW_BUILD = 0x0D0;            // firmware build (105900 / 0xCAFECAFE: see 0x120C)
constexpr u32 CSR_BOARD_ID = 0x1200;           // low 7 bits: the board (interface) kind
constexpr u32 CSR_FW_VERSION = 0x1208;         // major bits 20-29, minor 10-19, micro 0-9
constexpr u32 CSR_FW_BUILD_EXT = 0x120C;       // extended build; all ones: the card dropped off the bus
constexpr u32 CSR_TOOL_BUSY = 0x1264;          // bit 0 set while a user-space tool programs the card
constexpr u32 CSR_NOR_ADDR = 0x1400;           // NOR port: word address,
constexpr u32 CSR_NOR_DATA = 0x1404;           //   data (low 16 bits),
constexpr u32 CSR_NOR_CTRL = 0x1408;           //   control: 0 off, 1 idle, 3 write strobe, 5 read strobe

#endif
