// The control device "zmc<N>" of every registered controller device, its
// command dispatcher and its two admission filters.
//
// The control device lives from the device's registration to its removal.
// Open maps the node's minor number to its device; release changes nothing
// (an ioctl lock outlives the file). Every request runs in the calling
// process and may sleep; several callers may be inside the dispatcher at
// once; the dispatcher takes no lock of its own, each handler guards what
// it touches.
#ifndef ZMT_CONTROL_H
#define ZMT_CONTROL_H

#include <zamtrel/zmt_types.h>

#include "kzmt_chardev.h"

struct zamtrel_nand_device;
struct zamtrel_channel;
struct zamtrel_ioctl_identify;
struct zamtrel_ioctl_pcie_errors;
struct zamtrel_ioctl_pcie_link;
struct zamtrel_pcie_bridge;
struct zamtrel_pcie_link_block;
struct pci_dev;

// Who sent a request: the process id the host verified for the file and
// whether that process holds the host's administrative privilege.
struct zmt_ctl_caller {
    s32 pid;
    u8 privileged;
};

// The control device record a registered device owns (dev->control).
struct zamtrel_control_device {
    struct kzmt_chardev *cdev;
    int minor;
    const char *name;          // the device's "zmc<N>"
    struct kzmt_poll_head poll;
};

// Start-up and shut-down of the control layer: installs (removes) the seam
// through which registration makes each device's control device. Start-up
// runs before any card is probed, shut-down after the last card is gone.
int zmt_control_init(void);
void zmt_control_cleanup(void);

int zamtrel_create_control_device(struct zamtrel_nand_device *dev);
void zamtrel_destroy_control_device(struct zamtrel_nand_device *dev);

// The dispatcher: the lock-mode and minimal-mode filters, the privilege
// check of the commands that change the card, then the command's handler.
// Answers the handler's result, -EINVAL for a refused command or a null
// device, -EPERM for a caller without privilege, -ENOTTY for an unknown one.
int zamtrel_control_ioctl(struct zamtrel_nand_device *dev, u32 cmd, void *arg,
                          const struct zmt_ctl_caller *caller);

// Admission of a command word: 1 when it may run while the device is in
// lock mode (in minimal mode), else 0; 1 when it needs the caller's
// privilege.
int zmt_ctl_lock_mode_admits(u32 cmd);
int zmt_ctl_minimal_mode_admits(u32 cmd);
int zmt_ctl_needs_privilege(u32 cmd, const void *arg);

// 1 while the device's event word is non-zero (read under "zmt_poll").
int is_nand_device_event_set(struct zamtrel_nand_device *dev);
// Wakes the pollers of the device's control device.
void zmt_control_poll_wake(struct zamtrel_nand_device *dev);

// The handler contract: the caller's record address, the device, the device
// that owns the flag word, the device's first channel. 0 or a negative errno.
typedef int (*zmt_ctl_handler)(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *flags_dev,
                               struct zamtrel_channel *ch);

// The ioctl lock (the caller is the lock's owner when it acquires).
int zmt_ctl_lock(void *arg, struct zamtrel_nand_device *dev, const struct zmt_ctl_caller *caller);

// Attach, detach and format commands: the u32 flags of attach and detach,
// the attached device's readiness to detach, the 56-byte format records.
int zmt_ctl_attach(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *fdev,
                   struct zamtrel_channel *ch);
int zmt_ctl_detach(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *fdev,
                   struct zamtrel_channel *ch);
// The channel's client state, attach or format progress, last format
// status and minimal-mode reasons; -EINVAL for a channel other than 0.
int zmt_ctl_query_device_state(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *fdev,
                               struct zamtrel_channel *ch);
// The channel's layout in the shared geometry record; -EINVAL for a
// channel other than 0.
int zmt_ctl_query_geometry(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *fdev,
                           struct zamtrel_channel *ch);
int zmt_ctl_query_attach_state(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *fdev,
                               struct zamtrel_channel *ch);
int zmt_ctl_format_defaults_cmd(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *fdev,
                                struct zamtrel_channel *ch);
int zmt_ctl_format_cmd(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *fdev,
                       struct zamtrel_channel *ch);

// Identity, version and firmware commands.
int zmt_ctl_get_channel_count(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *fdev,
                              struct zamtrel_channel *ch);
int zmt_ctl_query_pci_id(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *fdev,
                         struct zamtrel_channel *ch);
int zmt_ctl_get_build_string(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *fdev,
                             struct zamtrel_channel *ch);
int zmt_ctl_get_api_version(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *fdev,
                            struct zamtrel_channel *ch);
int zmt_ctl_identify(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *fdev,
                     struct zamtrel_channel *ch);
// IDENTIFY's reply fields for the channel's client and the card, with the
// answering node's kind (ZMT_IDENTIFY_*); the other bytes stay as they are.
void zmt_ctl_identify_fill(struct zamtrel_ioctl_identify *id, struct zamtrel_nand_device *dev,
                           struct zamtrel_channel *ch, u32 kind);
int zmt_ctl_query_device_info(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *fdev,
                              struct zamtrel_channel *ch);
int zmt_ctl_query_firmware_version(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *fdev,
                                   struct zamtrel_channel *ch);
int zmt_ctl_query_firmware_archive(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *fdev,
                                   struct zamtrel_channel *ch);
int zmt_ctl_get_driver_version(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *fdev,
                               struct zamtrel_channel *ch);
int zmt_ctl_query_unactivated_firmware(void *arg, struct zamtrel_nand_device *dev,
                                       struct zamtrel_nand_device *fdev, struct zamtrel_channel *ch);
int zmt_ctl_query_bar(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *fdev,
                      struct zamtrel_channel *ch);
int zmt_ctl_query_nand_id(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *fdev,
                          struct zamtrel_channel *ch);
int zmt_ctl_query_smp_version(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *fdev,
                              struct zamtrel_channel *ch);

// Configuration and info-tree commands.
int zmt_ctl_config_enum_size(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *fdev,
                             struct zamtrel_channel *ch);
int zmt_ctl_config_get(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *fdev,
                       struct zamtrel_channel *ch);
int zmt_ctl_config_set(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *fdev,
                       struct zamtrel_channel *ch);
int zmt_ctl_config_enumerate(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *fdev,
                             struct zamtrel_channel *ch);
int zmt_ctl_kinfo(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *fdev,
                  struct zamtrel_channel *ch);

// Register commands (direct accesses of the register BAR).
int zmt_ctl_pci_config_read(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *fdev,
                            struct zamtrel_channel *ch);
int zmt_ctl_pci_config_write(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *fdev,
                             struct zamtrel_channel *ch);
int zmt_ctl_csr_read(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *fdev,
                     struct zamtrel_channel *ch);
int zmt_ctl_csr_write(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *fdev,
                      struct zamtrel_channel *ch);

// PCI Express link and error queries of the card and the bridge above it.
// Both answer -ENOTTY once the card was found off the bus, for a card
// without a PCI Express capability, and without a PCI device.
int zmt_ctl_query_pcie_link(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *fdev,
                            struct zamtrel_channel *ch);
int zmt_ctl_query_pcie_errors(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *fdev,
                              struct zamtrel_channel *ch);
// The readers behind them (thread context). The capability offset `cap`
// comes from brevon_pcie_capability.
// Error bits 0-3 of the Device Status word.
u32 zmt_pcie_read_error_status(struct pci_dev *pdev, int cap);
// 0 with the error bits, 1 without a PCI Express capability.
int zmt_pcie_get_error_status(struct pci_dev *pdev, u32 *errors);
// 0 with the link block filled, 1 without a PCI Express capability.
int zmt_pcie_get_link_info(struct pci_dev *pdev, struct zamtrel_pcie_link_block *link);
// The bridge above the card: the bridge of its bus, or, when the bridge
// above that one is the maker's or the switch vendor's, that bridge (one
// step at most). With `id`, fills it and the bridge's link block and
// answers as zmt_pcie_get_link_info; without, fills only link->errors and
// answers as zmt_pcie_get_error_status. 1 when there is no such bridge.
int zmt_pcie_find_upstream_bridge(struct pci_dev *pdev, struct zamtrel_pcie_bridge *id,
                                  struct zamtrel_pcie_link_block *link);
// The card's part and the bridge's part of the records: -1 without a
// device, 1 without the card's capability, else 0 (bridge_found says
// whether the bridge part holds anything).
int zmt_pcie_query_errors(struct pci_dev *pdev, struct zamtrel_ioctl_pcie_errors *rec);
int zmt_pcie_query_link(struct pci_dev *pdev, struct zamtrel_ioctl_pcie_link *rec);

// Sensor, system-monitor, setpoint and throttle commands; board EEPROM,
// LED-state and beacon commands.
int zmt_ctl_query_sensors(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *fdev,
    struct zamtrel_channel *ch);
int zmt_ctl_query_sysmon(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *fdev,
    struct zamtrel_channel *ch);
int zmt_ctl_sysmon_setpoint(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *fdev,
    struct zamtrel_channel *ch);
int zmt_ctl_query_power_draw(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *fdev,
    struct zamtrel_channel *ch);
int zmt_ctl_sensor_command(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *fdev,
    struct zamtrel_channel *ch);
int zmt_ctl_query_write_throttling(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *fdev,
    struct zamtrel_channel *ch);
int zmt_ctl_set_throttle_regs(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *fdev,
    struct zamtrel_channel *ch);
int zmt_ctl_query_throttle_regs(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *fdev,
    struct zamtrel_channel *ch);
int zmt_ctl_query_write_regulation(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *fdev,
    struct zamtrel_channel *ch);
int zmt_ctl_query_mid(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *fdev,
    struct zamtrel_channel *ch);
int zmt_ctl_erase_mid(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *fdev,
    struct zamtrel_channel *ch);
int zmt_ctl_reload_mid(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *fdev,
    struct zamtrel_channel *ch);
int zmt_ctl_query_mid_locators(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *fdev,
    struct zamtrel_channel *ch);
int zmt_ctl_query_led_state(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *fdev,
    struct zamtrel_channel *ch);
int zmt_ctl_beacon(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *fdev,
    struct zamtrel_channel *ch);
// NV data and usage history commands (zmt_control_nvdata.cpp).
int zmt_ctl_query_history(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *fdev,
                          struct zamtrel_channel *ch);
int zmt_ctl_get_history_data(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *fdev,
                             struct zamtrel_channel *ch);
int zmt_ctl_set_history_data(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *fdev,
                             struct zamtrel_channel *ch);
int zmt_ctl_query_nv_flags(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *fdev,
                           struct zamtrel_channel *ch);
int zmt_ctl_query_timestamps(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *fdev,
                             struct zamtrel_channel *ch);
int zmt_ctl_query_format_info(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *fdev,
                              struct zamtrel_channel *ch);
int zmt_ctl_query_statistics(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *fdev,
                             struct zamtrel_channel *ch);
int zmt_ctl_query_governor(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *fdev,
                           struct zamtrel_channel *ch);
int zmt_ctl_set_governor(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *fdev,
                         struct zamtrel_channel *ch);

// The LEB retirement commands, shared by the control device and the block
// node (each passes its channel and the caller's address): retire an LEB
// (u16 in), retire the append LEB (the append LEB as it is afterwards, u16
// out), report the append LEB (u16 out, 0xFFFF without a log), and the
// reserved word (-EPERM). An LEB at or beyond the channel's LEB count is
// refused with -EINVAL before any table is touched; without a log the
// retire request stays in the LEB's info entry and the answer is -ENOTTY.
int zmt_ioctl_retire_leb(struct zamtrel_channel *ch, void *uaddr);
int zmt_ioctl_retire_append_leb(struct zamtrel_channel *ch, void *uaddr);
int zmt_ioctl_get_append_leb(struct zamtrel_channel *ch, void *uaddr);
int zmt_ioctl_reserved_6a(struct zamtrel_channel *ch, void *uaddr);

// LEB map and media event log commands (the device's first channel): the
// whole event log, one played-back event, one LEB's map record, the commit
// hold, the map's reset and write, whether a map is on the media.
int zmt_ctl_query_mel(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *fdev,
    struct zamtrel_channel *ch);
int zmt_ctl_playback_mel_event(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *fdev,
    struct zamtrel_channel *ch);
int zmt_ctl_query_leb_info(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *fdev,
    struct zamtrel_channel *ch);
int zmt_ctl_set_leb_map_hold(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *fdev,
    struct zamtrel_channel *ch);
int zmt_ctl_reset_leb_map(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *fdev,
    struct zamtrel_channel *ch);
int zmt_ctl_write_leb_map(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *fdev,
    struct zamtrel_channel *ch);
int zmt_ctl_query_leb_map_present(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *fdev,
    struct zamtrel_channel *ch);
// Per-LEB counters (16-byte header, then the entries of the LEBs the
// channel has), the erase count of a range (only while an interrupted split
// or merge waits for its format), the map's copies forgotten, the LEBs in
// service of a range.
int zmt_ctl_query_erase_counts(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *fdev,
    struct zamtrel_channel *ch);
int zmt_ctl_query_read_counts(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *fdev,
    struct zamtrel_channel *ch);
int zmt_ctl_set_erase_count(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *fdev,
    struct zamtrel_channel *ch);
int zmt_ctl_invalidate_leb_map(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *fdev,
    struct zamtrel_channel *ch);
int zmt_ctl_count_good_lebs(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *fdev,
    struct zamtrel_channel *ch);
// Low-level access brackets: u32 channel index; the channel's count of
// open brackets up (begin) or down (end).
int zmt_ctl_ll_access_begin(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *fdev,
    struct zamtrel_channel *ch);
int zmt_ctl_ll_access_end(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *fdev,
    struct zamtrel_channel *ch);
// The data commands of an attached device (zmt_control_data.cpp).
int zmt_ctl_trim(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *fdev,
                 struct zamtrel_channel *ch);
int zmt_ctl_atomic_write(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *fdev,
                         struct zamtrel_channel *ch);

// Layout, geometry and address commands; the write mode and the mapped
// ranges of the attached device (zmt_control_layout.cpp).
int zmt_ctl_query_leb_layout(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *fdev,
    struct zamtrel_channel *ch);
int zmt_ctl_query_reserve(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *fdev,
    struct zamtrel_channel *ch);
int zmt_ctl_query_groomer(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *fdev,
    struct zamtrel_channel *ch);
int zmt_ctl_geom_leb_info(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *fdev,
    struct zamtrel_channel *ch);
int zmt_ctl_geom_page_info(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *fdev,
    struct zamtrel_channel *ch);
int zmt_ctl_geom_packet_info(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *fdev,
    struct zamtrel_channel *ch);
int zmt_ctl_geom_convert_addr(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *fdev,
    struct zamtrel_channel *ch);
int zmt_ctl_set_reduced_write(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *fdev,
    struct zamtrel_channel *ch);
int zmt_ctl_query_mapped_ranges(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *fdev,
    struct zamtrel_channel *ch);

// The VSU commands (zmt_control_vsu.cpp): -ENODEV without an attached
// device, -EFAULT for a record that cannot be read, -ENXIO where the device
// has no VSU table (create: -EINVAL first for a type number other than 1
// or 2).
int zmt_ctl_vsu_create(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *fdev,
    struct zamtrel_channel *ch);
int zmt_ctl_vsu_delete(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *fdev,
    struct zamtrel_channel *ch);
int zmt_ctl_vsu_query(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *fdev,
    struct zamtrel_channel *ch);
int zmt_ctl_vsu_iterate(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *fdev,
    struct zamtrel_channel *ch);
int zmt_ctl_vsu_erase(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *fdev,
    struct zamtrel_channel *ch);
int zmt_ctl_vsu_query_usage(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *fdev,
    struct zamtrel_channel *ch);

#endif
