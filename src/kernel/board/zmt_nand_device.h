// The records of card bring-up: the register window of a card or pipeline,
// the card (one per PCI function), and the controller device (one per
// pipeline) that embeds its channel.
//
// A card lives from PCI attach to detach; each of its pipeline devices from
// its pipeline probe to detach (or to the failure of that probe). Probe and
// remove run in the PCI core's thread, one card at a time; the interrupt
// handler reads the card's interrupt record (zmt_irq_card) concurrently and
// services only the channels entered there.
#ifndef ZMT_NAND_DEVICE_H
#define ZMT_NAND_DEVICE_H

#include <zamtrel/zmt_ioctl_records.h>
#include <zamtrel/zmt_types.h>

#include "channel/zmt_channel.h"
#include "channel/zmt_completion.h"
#include "kzmt_lock.h"
#include "kzmt_memstat.h"
#include "zmt_init.h"
#include "board/zmt_mid.h"
#include "board/zmt_sysmon.h"
#include "board/zmt_nand_kinfo.h"

struct pci_dev;
struct zamtrel_nand_device;
struct brevon_pci_card;

// A register window: the mapped BAR and the blocks of one pipeline, with the
// layout the card answers in.
struct brevon_csr_window {
    volatile u8 *base;   // the mapped BAR
    volatile u8 *regs;   // register window: BAR + 0x8000 (pipeline 1: + 0x10000)
    volatile u8 *blk0;   // BAR + 0x0000 (pipeline 1: + 0x200)
    volatile u8 *blk1;   // BAR + 0x2000 (pipeline 1: + 0x2100)
    volatile u8 *dma;    // PCIe DMA engine block: BAR + 0x4000 (pipeline 1: + 0x4100)
    uintptr_t cookie;    // access cookie (0 in this port)
    u8 paged;            // reads go through the page register
};

// Window reads (paged layout honoured) and writes (direct, fenced).
u32 brevon_win_read(const struct brevon_csr_window *w, u32 reg);
void brevon_win_write(const struct brevon_csr_window *w, u32 reg, u32 value);
// Fills w for pipeline p of a BAR mapping and detects the paged layout
// (0xFFC to the page select register, then 0x1208 read directly).
void brevon_window_fill(struct brevon_csr_window *w, volatile u8 *bar, u32 pipeline);

// The card: one PCI function and its pipelines.
struct brevon_pci_card {
    struct pci_dev *pdev;
    void *bar;
    u64 bar_len;
    uintptr_t bar_cookie;
    struct brevon_csr_window csr;   // pipeline 0 layout
    u8 csr_ready;                   // the window was filled (detach stops its DMA engine)
    struct zamtrel_nand_device *pipeline[2];
    // What the interrupt handler scans: the channels of the pipelines that
    // take interrupts. Changed only in probe and remove context; an entry is
    // cleared and the interrupt synchronised before its channel is freed.
    struct zmt_irq_card irq;
    u8 msi_enabled;
    u8 irq_registered;
    u8 pipeline_count;
    char name[256];                 // "Brevon <PCI name>"
};

// Minimal-mode reasons: bits of the device's flag word, each or-ed in with
// bit 0 (minimal mode).
enum zmt_minimal_mode_reason {
    ZMT_MINIMAL = 0x1,
    ZMT_MINIMAL_FIRMWARE = 0x2,
    ZMT_MINIMAL_DUAL_PLANE = 0x4,
    ZMT_MINIMAL_POWER = 0x8,
    ZMT_MINIMAL_FORCED = 0x10,      // module parameter, or pipeline 0 is minimal
    ZMT_MINIMAL_LEB_MAP = 0x20,
    ZMT_MINIMAL_SMP_BOOT = 0x100,
    ZMT_MINIMAL_MID = 0x200,
    ZMT_MINIMAL_NAND = 0x400,       // unsupported NAND, or module mask mismatch
    ZMT_MINIMAL_DRIVER_VERSION = 0x800,
    ZMT_MINIMAL_HARDWARE = 0x1000,
    ZMT_MINIMAL_CHANNEL_INIT = 0x2000,
};

// The operations every device points to.
struct zamtrel_nand_device_ops {
    int (*shutdown)(struct zamtrel_nand_device *dev);  // 0
    int (*beacon)(struct zamtrel_nand_device *dev, void *record);
};
extern const struct zamtrel_nand_device_ops zamtrel_nand_device_ops;

// The firmware record the firmware update keeps in the card's NOR flash, as
// controller start read it.
struct brevon_fw_archive {
    u32 version[4];
    u32 date[4];
    char name[64];
    char description[64];
    u8 valid;
};

// One controller (pipeline) of a card.
struct zamtrel_nand_device {
    struct zmt_registered_card reg;   // the card registry's entry ("zmt_layer")
    char bus_name[256];
    char name[33];                    // "zmc<N>"
    struct pci_dev *pdev;
    struct brevon_pci_card *card;
    u32 blk_pre_init;
    // The control device, made and owned by the control layer through
    // zmt_control_device_ops (null while none).
    void *control;
    u32 devnum;
    u32 channel_count;                // 1
    struct zamtrel_channel **channels;
    const struct zamtrel_nand_device_ops *ops;
    struct zamtrel_nand_device *self;
    u8 slot;
    zamtrel_spinlock poll_lock;       // "zmt_poll": the event word of the control device
    u32 event_word;
    zamtrel_condvar exit_cv;          // "zmt_exit_cv"
    zamtrel_spinlock exit_lock;       // "zmt_exit_lk"
    zamtrel_spinlock nand_stats_lock; // "zmt_nand_stats"
    zamtrel_spinlock progress_lock;   // "zmt_progress"
    u8 locks_ready;
    u32 minimal;
    int numa_node;
    struct brevon_csr_window csr;
    u32 flags;                        // zmt_minimal_mode_reason bits
    struct zamtrel_nand_device *started_next;   // zmt_started_device_list
    struct zamtrel_nand_device *started_prev;
    u8 started_linked;
    struct zamtrel_channel *channel_ptrs[2];
    struct zamtrel_channel channel;
    struct zamtrel_channel *master_channel;
    struct zamtrel_nand_device *master;         // the device of pipeline 0
    struct zamtrel_channel *next_virtual;
    u32 intr_on;
    u32 pipeline;
    char irq_name[32];

    // Board and power (controller start).
    u32 board_type;
    u64 adapter_serial_key;
    char adapter_serial[129];
    u64 board_serial_key;
    char board_serial[129];
    char product_name[129];
    u8 power_override;
    u8 external_power;
    u8 power_monitor_present;
    u8 power_monitor_enabled;
    u8 thermal_monitoring;
    u8 board_master;
    s32 *switch_owner;                // the adapter's selector owner word (null: none)
    struct zmt_mid_state mid;         // board information (cache and locators on the master)
    struct zmt_smp_state smp;         // the system monitor (master), its caches and alert record
    u8 led_states[4];                 // the LED states last applied (0xFF: none yet)
    u64 led_ref[3];                   // activity counters at the last LED update
    u64 led_last_update;
    u32 led_mode_word;                // the adapter's LED mode (beacon 2)
    u32 power_limit_mw;
    u8 prealloc_match;
    u32 preallocate_mb;
    u32 expected_io_size;

    // Firmware and channel start values (controller start).
    u32 fw_build;                     // the build number the gate judged
    u32 chan_start_values[5];
    u32 regs_122c[3];                 // registers 0x122C, 0x1230, 0x1234
    // The device's info files ("brevon.zmc<N>", its "mem_stats" and
    // "power_monitor"), the ECC counters at the last "interval-ecc" read and
    // the memory statistic "mem_stats" shows.
    struct kzmt_info_node *info_dir, *info_mem, *info_power;
    u64 info_ecc_saved[6];
    u32 ctl_lock_count;               // the control interface's lock
    s32 ctl_lock_owner;
    struct brevon_fw_archive fw_archive;

    // Bring-up progress (what the undo ladders take back).
    u32 start_steps_done;             // controller start steps completed
    u8 channel_up;                    // channel init succeeded
    u8 registered;                    // in the card registry
    int last_attach_result;           // 0 from an attach's start, its code when it failed
    u64 nv_attached_base;             // the record's attached seconds at the attach
    u64 nv_attach_start;              // and the second it began
    u32 auto_attach_running;          // an automatic attach works on this device
    struct zmt_card_kinfo kinfo;

    // NV data (zmt_nv_data.h): the record (null without one), its lock
    // "zmt_nv_data" and whether both exist.
    struct zmt_nv_data *nv_data;
    zamtrel_spinlock nv_lock;
    u8 nv_ready;
};

// ---- PCI probe and card attach ---------------------------------------------------------
// The PCI core's probe and remove (through the PCI client the board layer
// registers at its start-up).
int brevon_pci_probe(struct pci_dev *pdev);
void brevon_pci_remove(struct pci_dev *pdev);
int brevon_pci_attach(struct pci_dev *pdev, u32 card_number);
void brevon_pci_detach(struct pci_dev *pdev);
int brevon_probe_pipeline(struct pci_dev *pdev, struct brevon_pci_card *card, u32 pipeline, u32 devnum,
                          int node);
// 0 to use the device, -ENODEV to skip it (the include and exclude lists).
int kzmt_ignore_pci_device(struct pci_dev *pdev);
// 1 when the comma-separated list holds an item equal to name.
int kzmt_device_list_match(const char *name, const char *list);
int brevon_map_bar(struct pci_dev *pdev, const char *name, struct brevon_pci_card *card);
void brevon_unmap_bar(struct pci_dev *pdev, struct brevon_pci_card *card);
// Card reset; -ETIMEDOUT when a user-space tool kept the card busy past the
// bound (nothing of the reset done then).
int brevon_card_reset(struct brevon_pci_card *card);
void brevon_pcie_dma_init(const struct brevon_csr_window *w);
void brevon_pcie_dma_stop(const struct brevon_csr_window *w);
void brevon_card_dma_stop(struct brevon_pci_card *card);
// The vendor id of the switch bridges a card's own PCIe path may hold
// besides the maker's own: walks up from a card go through these and stop
// at any other bridge.
#define BREVON_BRIDGE_VENDOR_ID 0x10b5u
// Configuration offset of the device's PCI Express capability, or 0 when it
// has none (or its capability list cannot be read).
int brevon_pcie_capability(struct pci_dev *pdev);
// Clears the error bits of the PCI Express Device Status word of the device,
// and, on the path, of the bridges above it up to the first that is not the
// maker's or the switch vendor's.
void brevon_clear_pcie_errors(struct pci_dev *pdev);
void brevon_clear_pcie_errors_path(struct pci_dev *pdev);
void brevon_set_bus_name(struct zamtrel_nand_device *dev);
// Fills the 16-byte PCI identity record of the control interface. 0.
int brevon_get_pci_id(struct zamtrel_nand_device *dev, struct zamtrel_ioctl_pci_id *out);
// 2 without a card or pipeline 0, 1 when the firmware's major version is 5
// or less, else 0.
int zamtrel_fw_gen_too_old(struct pci_dev *pdev);
// Next card number (never given back).
u32 brevon_next_card_number(void);
// Module start: the numbering starts again at 0.
void brevon_card_numbers_reset(void);
// The tool-busy wait's bound (BREVON_TOOL_BUSY_LIMIT_MS; tests shorten it).
extern u32 brevon_tool_busy_limit_ms;
// The tool-busy wait's bound, in milliseconds.
#define BREVON_TOOL_BUSY_LIMIT_MS 120000u

// Takes the device's channel out of the card's interrupt record and waits
// for a handler that may still run on it. Probe and remove context.
void brevon_pipeline_irq_unhook(struct zamtrel_nand_device *dev);
void brevon_pipeline_irq_hook(struct zamtrel_nand_device *dev);

// ---- controller start, post-register, unregister -------------------------------------------
int brevon_controller_start(struct zamtrel_nand_device *dev, u32 devnum, u32 pipeline,
                            struct zamtrel_nand_device *master);
// Undoes every step controller start completed (the device back to probed).
void brevon_controller_stop(struct zamtrel_nand_device *dev);
int brevon_post_register(struct zamtrel_nand_device *dev);
int brevon_unregister(struct zamtrel_nand_device *dev);
// Detaches the device's attached block device, with its checkpoint, once a
// running automatic attach has ended; the card's removal calls it while the
// channel still runs (the detach and the agents' shut-down need the media).
void brevon_detach_attached(struct zamtrel_nand_device *dev);
// 0 when the firmware passes, -1 when it fails (logged).
int brevon_firmware_gate(struct zamtrel_nand_device *dev);
// The firmware build: CSR_FW_BUILD, or 0x120C (+ 100000 for 105900).
u32 brevon_firmware_build(const struct brevon_csr_window *w);
int brevon_beacon_control(struct zamtrel_nand_device *dev, void *record);
// Adds reason bits (with bit 0) and logs the reason's message.
void brevon_minimal_reason(struct zamtrel_nand_device *dev, u32 reason);

// The lowest supported firmware, the first unsupported one, the lowest build.
#define BREVON_FW_VERSION(ma, mi, mu) (((u32)(ma) << 20) | ((u32)(mi) << 10) | (u32)(mu))
#define BREVON_FW_MIN_VERSION BREVON_FW_VERSION(7, 1, 13)
#define BREVON_FW_BAD_VERSION BREVON_FW_VERSION(7, 2, 0)
#define BREVON_FW_MIN_BUILD 109322u
#define BREVON_FW_POISONED_BUILD 0x40000000u

// The started devices, newest first (probe and remove context only).
extern struct zamtrel_nand_device *zmt_started_device_list;

// ---- the firmware record in the NOR flash ---------------------------------------------------
void brevon_read_firmware_archive_info(struct zamtrel_nand_device *dev);
u16 brevon_nor_read_word(struct zamtrel_nand_device *dev, u32 byte_offset);
int brevon_nor_read(struct zamtrel_nand_device *dev, u32 byte_offset, u32 length, void *buf);
#define BREVON_NOR_FW_RECORD_OFFSET 0x1DC0000u
#define BREVON_NOR_FW_RECORD_BYTES 168u
#define BREVON_NOR_FW_RECORD_MAGIC 0xCAFED00Du

// ---- channel bring-up steps of the board ---------------------------------------------------
// 1 when a supply of the controller reads out of range (logged), else 0.
int zmt_sysmon_check_fpga_voltages(struct zamtrel_channel *ch);
// The start-up flush pass: 0, -EINVAL (no erase block in service), -ENOMEM,
// or -EAGAIN (a program failed: a stuck flush request).
int brevon_startup_flush_pass(struct zamtrel_channel *ch);
void brevon_powercut_flush_enable(struct zamtrel_channel *ch);
// Whether the board has power-cut flush hardware (its EEPROM's capability
// level is not 0) and whether the channel enabled it; true when both.
bool brevon_get_powercut_flush_state(const struct zamtrel_channel *ch, u8 *supported, u8 *enabled);
// The board information block of the device information record, from the
// device's board fields: kind, port within the adapter, power settings.
void brevon_board_info_block(const struct zamtrel_nand_device *dev, struct zmt_board_cache *out);

// ---- card registry ---------------------------------------------------------------------------
int zamtrel_register_device(struct zamtrel_nand_device *dev);
int zamtrel_unregister_device(struct zamtrel_nand_device *dev);
int zmt_auto_attach(struct zamtrel_nand_device *dev);
// Stops an automatic attach still running on the device and waits until it
// has ended (removal, before the channel goes down).
void zmt_auto_attach_abort(struct zamtrel_nand_device *dev);

// The control layer's seam: how registration makes and removes a device's
// "zmc<N>" control device. The control layer sets it once at its start-up
// (before any card is probed) and clears it at its shut-down; without it a
// device registers without a control device.
struct zmt_control_device_ops {
    // Makes the device's control device (stored in dev->control): 0 or a
    // negative code. Probe context; may sleep.
    int (*create)(struct zamtrel_nand_device *dev);
    // Removes it; waits until no handler runs on it any more.
    void (*destroy)(struct zamtrel_nand_device *dev);
    // Wakes the pollers of its control device (any thread context).
    void (*poll_wake)(struct zamtrel_nand_device *dev);
};
void zmt_control_device_ops_set(const struct zmt_control_device_ops *ops);
// The operations installed now (null while none).
const struct zmt_control_device_ops *zmt_control_device_ops_get(void);

#endif
