// PCI identities of the card family: one vendor id and the device ids of its
// boards. A card's settings pick a row by index; nothing else in the model
// names an id.
#ifndef CARD_PCI_IDS_H
#define CARD_PCI_IDS_H

#include <zamtrel/zmt_types.h>

#include <cstddef>

namespace card {

constexpr u16 kPciVendorId = 0x1cf2;

struct PciIdRow {
    u16 device;
    u16 subsystem_device;
    const char *board;
};

// Row 0 is the default board.
inline constexpr PciIdRow kPciIds[] = {
    {0x1001, 0x0001, "single-pipeline board, 8 to 30 pads"},
    {0x1002, 0x0002, "single-pipeline board, low profile"},
    {0x1003, 0x0003, "dual-pipeline board"},
    {0x1004, 0x0004, "mezzanine board"},
    {0x1005, 0x0005, "OEM board"},
    {0x1006, 0x0006, "high-capacity board"},
    {0x1007, 0x0007, "full-height board"},
    {0x1008, 0x0008, "half-height board"},
    {0x1009, 0x0009, "development board"},
    {0x100a, 0x000a, "boot-loader function"},
};
constexpr std::size_t kPciIdRows = sizeof(kPciIds) / sizeof(kPciIds[0]);

// Class code: mass storage, other (0x0180), programming interface 0.
constexpr u32 kPciClassCode = 0x018000;

}  // namespace card

#endif
