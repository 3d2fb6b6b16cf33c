// PCI identity of the card family, read by the driver's probe and by the
// library's PCI device list.
#ifndef ZAMTREL_ZMT_PCI_H
#define ZAMTREL_ZMT_PCI_H

#define ZMT_PCI_VENDOR_ID 0x1cf2u

#endif
