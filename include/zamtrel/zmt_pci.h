// PCI identity of the card family, read by the driver's probe and by the
// library's PCI device list.
#ifndef ZAMTREL_ZMT_PCI_H
#define ZAMTREL_ZMT_PCI_H

#define ZMT_PCI_VENDOR_ID 0x1cf2u

// The maker's IEEE company id: carried by the identifiers of the SCSI
// logical units and by the device paths the management library derives
// from them.
#define ZMT_IEEE_COMPANY_ID 0x025a4du

#endif
