// The channel record: one per controller pipeline, embedded in the device
// structure. Each concern of the channel engine owns a group of fields below;
// groups that later work adds (software queues and the issue pass, the
// worker and watchdog, equalization, the log client) have their place marked.
//
// Register access goes through zmt_csr_read / zmt_csr_write, which use the
// channel's copy of the register window (direct or paged layout).
#ifndef ZMT_CHANNEL_H
#define ZMT_CHANNEL_H

#include <zamtrel/zmt_types.h>

#include "kzmt_lock.h"
#include "kzmt_memstat.h"
#include "kzmt_state.h"
#include "channel/zmt_chan_csr.h"
#include "channel/zmt_chan_log_ops.h"
#include "channel/zmt_geometry.h"
#include "channel/zmt_ioc.h"
#include "channel/zmt_leb_info.h"
#include "channel/zmt_nand.h"
#include "channel/zmt_request.h"
#include "channel/zmt_resources.h"
#include "channel/zmt_soft_ecc.h"

struct pci_dev;
struct zmt_leb_map;
struct zmt_log;
struct zmt_device;
struct zmt_chan_engine;
struct zmt_formatter;
struct zmt_bch;

// Channel states (the channel's state object).
enum zamtrel_channel_state {
    ZAMTREL_CHANNEL_INVALID = 0,
    ZAMTREL_CHANNEL_INITIALIZING = 1,
    ZAMTREL_CHANNEL_MINIMAL_MODE = 2,
    ZAMTREL_CHANNEL_RUNNING = 3,
    ZAMTREL_CHANNEL_BAD = 4,
};

// Channel flag word bits (atomic OR and AND only).
enum {
    ZMT_CHAN_MAP_NOT_ON_MEDIA = 1u << 0,   // the next LEB map commit rewrites both copies
    ZMT_CHAN_STOP = 1u << 16,
    ZMT_CHAN_STARTING = 1u << 17,          // starting; again once the worker exited
    ZMT_CHAN_NEEDS_ISSUE = 1u << 18,
    ZMT_CHAN_NEEDS_SYNC = 1u << 19,
    ZMT_CHAN_APPEND_CHAIN = 1u << 20,
    ZMT_CHAN_COMPLETION_WORK = 1u << 21,
    ZMT_CHAN_READS_TURN = 1u << 22,
    ZMT_CHAN_PAD_PROBE = 1u << 23,         // 0x800000: bank probe collects failed pads
    ZMT_CHAN_FLUSH_TIMER = 1u << 24,
    ZMT_CHAN_ALLOC_WAITERS = 1u << 25,
    ZMT_CHAN_DEFERRED_LEB_WORK = 1u << 27,
    ZMT_CHAN_INTR_ENABLED = 1u << 28,      // 0x10000000
    ZMT_CHAN_WORKER_AWAKE = 1u << 29,
};

// Start-up flag word bits.
enum {
    ZMT_STARTUP_WINDOW = 1u << 0,
    ZMT_STARTUP_FAIL_QUEUED = 1u << 1,
    ZMT_STARTUP_FAIL_DUMP = 1u << 2,
};

// Per-channel copies of the module switches that one card's set-up can turn
// on. They start as the module parameters when the channel is initialised
// and are changed only on this channel afterwards, so that one card entering
// ECC bypass or raw-media mode cannot change the data layout of another.
struct zmt_chan_params {
    int bypass_ecc;
    int raw_media;
    int enable_ecc;
    int force_soft_ecc;
    int use_command_timeouts;
    int tintr_hw_wait;
    int strict_sync;
    int use_modules;
    int max_requests;
    int read_pipe_depth;
    int use_new_io_sched;
};

// Board words read at bring-up (from the board EEPROM, filled by controller
// start; defaults set by zmt_chan_board_defaults).
struct zmt_chan_board {
    u32 two_plane;            // 0 off, 1 on, 2 no demand
    u32 cell_mode;            // all ones = unset
    u32 clock_period_ps;      // 0 = none
    u32 clock_delay_ps;
    u32 clock_divider;        // 0 = none
    u32 default_capacity_mb;
    u32 max_capacity_mb;
    u32 default_sector_size;
    u32 rated_endurance;
    u32 powercut_capability;  // 0 none, 1 level-checked, other enabled
    u32 bank_limit;           // default 256
    u32 leb_range_base;       // default 0
    u32 leb_range_num;        // default 0xFFFF
    u32 slc_emulation;
    u32 fw_bank_limit;        // 0 = none
    u32 lwl_count;
    u16 lwl_pages[16];        // last-word-line pages
    u32 module_kind;          // 1 or 2
    u32 old_format_check;
    char serial[129];         // device serial number, NUL-terminated
};

// Register window of the channel: the mapped BAR and the window offsets.
struct zmt_chan_window {
    volatile u8 *bar;         // mapped BAR 0
    volatile u8 *regs;        // controller register window (BAR + 0x8000)
    volatile u8 *blk0;        // command-ring DMA engine block (BAR + 0)
    volatile u8 *blk1;        // BAR + 0x2000
    volatile u8 *dma;         // PCIe DMA / completion block (BAR + 0x4000)
    u8 paged;                 // reads go through the page register
};

// Who owns a channel (zamtrel_channel.client_kind).
enum { ZMT_CLIENT_KIND_NONE = 0, ZMT_CLIENT_KIND_BLOCK = 1, ZMT_CLIENT_KIND_FORMAT = 2 };

struct kzmt_sgl;

struct zamtrel_channel {
    // identity
    const char *bus_name;                 // the device's bus name (log prefix)
    const char *pci_name;                 // the PCI function's name
    char name[33];                        // "%s:%d"
    const char *card_name;                // the card's name ("zmc<N>"), which names its threads
    void *device;                         // the device that embeds the channel
    const u32 *card_flags;                // that device's flag word (bit 0: minimal mode), or null
    struct pci_dev *pdev;
    struct zamtrel_channel *master;       // the card's master channel
    struct zamtrel_channel *chain_next;   // channels behind the master
    struct zmt_chan_window win;
    struct zmt_chan_params params;
    struct zmt_chan_board board;

    // flag words
    u32 flags;
    u32 startup_flags;

    // state objects (created by zmt_chan_state_init)
    struct zmt_state_object state;
    struct zmt_state_object client_state;
    u8 state_ready;
    zamtrel_mutex coarse_mutex;
    u32 ll_users;                         // open low-level access brackets (under coarse_mutex)
    u32 client_attached;                  // an attach or its device owns the media (under coarse_mutex)
    zamtrel_mutex ecc_solve_mutex;        // "zmt_ecc_solve": one soft ECC solver at a time; held across a
                                          // solve and across the workspace's set-up and free
    zamtrel_spinlock ecc_count_lock;      // "ecc-count-lock"
    zamtrel_condvar req_wait_cv;
    // The channel's 1 MiB scratch I/O buffer and its scatter list on the
    // card's PCI device (zmt_chan_state_init).
    void *scratch;
    u32 scratch_size;
    struct kzmt_sgl *scratch_sgl;

    // geometry and per-LEB state
    struct zmt_nand_geometry geom;
    struct zmt_eb_layout eb_layout;
    struct zmt_leb_map *lebmap;
    struct zmt_leb_info *leb_info;
    u32 leb_info_count;
    u8 pad_errors[ZMT_BANKS_MAX][ZMT_PADS_MAX];   // saturating (bank, pad) failure counts
    u8 chip_errors[ZMT_CHIPS_MAX];                // saturating per-chip error counts
    u8 pad_marks[ZMT_BANKS_MAX][30];              // inspection marks per bank and pad, saturating
    u32 reserve_hpcnt;
    u32 read_limit;                       // reads of a bank of an LEB before grooming (0 = none)
    // ECC counters: errors, bits corrected, equalization retries and their
    // attempts, parity substitutions and their attempts.
    u64 ecc_stats[6];
    u32 last_subst_pad[ZMT_BANKS_MAX];
    // Pads whose page programs failed since the channel started, a mask per
    // bank (set with atomic OR, by the flush completion): the LEBs the log
    // opens from then on leave them out.
    u32 program_failed_pads[ZMT_BANKS_MAX];

    // NAND identification, timing, bring-up
    struct zmt_nand_state nand;

    // reset-and-configure
    u32 ecc_threshold;                    // 100 by default
    u32 interface_kind;                   // CSR_BOARD_ID & 127
    u8 iface_opt[7];
    u8 page_continuation;
    u8 dyn_eq;
    u8 rate_limit_feature;
    u8 whiten_gen1;
    u8 whiten_gen2;
    u8 whiten_legacy_enabled;
    u8 powercut_flush;
    u8 strict_sync;
    u8 slc_emulation;
    u32 fw_banks;
    u32 board_banks;
    u32 read_pipe_base;
    u32 bank_shift;
    u32 flush_bytes;                      // bytes the start-up flush pass writes
    u32 failed_pads[ZMT_CHIP_WORDS];
    u32 err_rate_upper;
    u32 err_rate_lower;
    u32 err_rate_ratio;
    u16 *lwl_table;                       // page table without last-word-line pages
    u32 lwl_table_entries;
    u32 last_usable_page;
    u32 eq_words[2];                      // equalization words defaulted by reset
    u8 default_read_opcode;
    u32 whiten_gen_state[2];
    u32 whiten_probe_len;                 // old-format header probe in progress

    // software ECC
    struct zmt_soft_ecc ecc;
    u64 *soft_ecc_corrections;            // ecc_correctable x 33 entries
    size_t soft_ecc_corrections_bytes;
    u64 soft_ecc_events;                  // check-byte records handled
    u64 soft_ecc_bits;                    // bits corrected in software

    // command ring
    u64 *cmd_ring;                        // 0x20000 entries {u32 value; u32 target}
    u64 cmd_ring_bus;
    u32 cmd_prod;
    u32 cmd_rung;
    u32 bank_cmd[ZMT_BANKS_MAX];
    u32 bank_notified[ZMT_BANKS_MAX];
    struct zmt_paddr_rec bank_page[ZMT_BANKS_MAX];
    s32 bank_stale[ZMT_BANKS_MAX];
    u32 bank_plane[ZMT_BANKS_MAX];
    u32 bank_issued[ZMT_BANKS_MAX];       // bank probe: reset commands issued
    u32 pending_params;
    u32 ecc_chunk_counter;
    u32 ecc_chunk_companion;
    u32 report_counter;
    u32 pkt_cmd_counter;
    u32 last_bank;
    u32 pending_write_bytes;
    u32 dma_desc_count[2];
    u32 dma_unmarked_ends;
    u8 dma_started;

    // completion ring
    u32 *cpl_ring;                        // 0x40000 words
    u64 cpl_ring_bus;
    u32 cpl_read;
    u32 cpl_clean;
    u8 cpl_draining;
    u32 intr_on;                 // 1 while the pipeline takes interrupts
    u32 cpl_idle_drains;
    // The lost-bus check is enabled: set at controller start unless the
    // firmware build already read all ones, cleared once the check found the
    // card off the bus.
    u8 bus_enum_check;
    // Completions queued for a processor that was offline. The drain runs on
    // the channel's own worker or interrupt thread here, so nothing is ever
    // queued elsewhere and the count stays 0; the info file reports it.
    u32 cpl_offline_queued;
    u64 seu_holdoff;                      // ticks, 0 = none
    u32 bank_completed[ZMT_BANKS_MAX];    // 24 bits significant
    u32 dma_read_completed;
    u32 pkt_completed;
    u32 bitflip_last_seq;
    u32 rber_expected;
    u32 rber_offset;
    u8 rber_warned;
    u32 ecc_validator_tag;
    // FPGA upset totals (single-bit, single-bit fatal, multi-bit): what the
    // media event log recorded, added to as the system monitor forwards
    // upsets and as the log is replayed.
    u32 seu_single, seu_fatal, seu_multi;
    // Upsets the interrupt path counted (same order) that the system
    // monitor has not yet forwarded to the media event log (atomic).
    u32 seu_pending[3];
    u8 *ecc_record_buf;                   // check-byte record (soft ECC workspace)

    // requests and resources
    struct zmt_chan_requests req;
    // The channel's memory statistic: what the store of its attached device
    // takes from the system (made with the request allocator).
    zmt_memstat memstat;
    u8 memstat_ready;
    struct zmt_chan_resources res;

    // IOC pools
    struct brevon_ioc_pool ioc_ebh;
    struct brevon_ioc_pool ioc_footer;
    struct brevon_ioc_pool ioc_ctrl;

    // locks of the channel engine
    zamtrel_spinlock issue_lock;          // "zmt_issue"
    zamtrel_spinlock intr_lock;           // "zmt_intr"
    zamtrel_spinlock intr_mask_lock;      // "zmt_intr_mask"
    zamtrel_spinlock res_lock;            // "zmt_res"
    zamtrel_spinlock req_comp_lock;       // "zmt_req_comp"
    zamtrel_spinlock flush_lock;          // "zmt_flush_compl"
    zamtrel_spinlock app_lock;            // "zmt_app_compl"
    zamtrel_spinlock orq_lock;            // "zmt_orq"
    zamtrel_spinlock parity_sub_lock;     // "zmt_parity_sub"
    zamtrel_spinlock work_lock;           // "zmt_work_lk"
    zamtrel_condvar work_cv;              // "zmt_work_cv"
    u8 locks_ready;

    // log and client (hung by the log and the attach)
    const struct zmt_log_channel_ops *log_ops;
    struct zmt_log *log;
    volatile u32 log_ops_callers;         // callers inside the log's table (zmt_log_ops_unhook)
    struct zmt_device *client;
    u8 attach_disabled;                   // the LEB map did not load: no attach
    u8 attach_needs_format;               // start-up left attach disabled and the map off the
                                          // media: the next format to complete lifts it
    u8 vc_merge_split;                    // an interrupted merge or split was found: the
                                          // controller reconfiguration waits for a format
    u8 format_invalid;                    // the header scan found an unsupported or unfinished format

    // worker (the worker thread work adds its fields here)
    u8 worker_started;
    // The card is being removed: a synchronous wait on a request that has
    // not completed fails the channel, so the wait ends with an error.
    u8 removing;
    u8 startup_flush_pass;

    // The request engine's per-channel state (software queues, issue pass,
    // watchdog), created by the engine; null until then.
    struct zmt_chan_engine *engine;
    // Upgrade of older-format media (channel/lebmap/zmt_upgrade.cpp): the legacy
    // codec, the probe state (0 not probed, 1 current media, 2 older media),
    // the retired pads recovered from an older map (15 words per LEB), and
    // the pending upgrade with the older map's revision.
    struct zmt_bch *legacy_bch;
    u32 upgrade_probe_state;
    u32 *upgrade_retired;
    u32 upgrade_retired_lebs;
    u32 upgrade_pending;
    u32 upgrade_old_revision;
    // Dynamic equalization: the per-LEB values and the bank cache.
    struct zmt_eq_state eq;

    // Client bookkeeping of the attach and the format (created by
    // zmt_chan_state_init). The attach mutex guards the busy count; the
    // client lock guards the formatter pointer that the format's table
    // slots read; the format status is what the device-state query reports.
    zamtrel_mutex attach_mutex;           // "zmt_attach"
    zamtrel_spinlock client_lock;         // "zmt_client"
    u32 busy_count;
    const char *busy_name;                // what keeps the channel busy, or null
    u32 client_kind;                      // ZMT_CLIENT_KIND_*
    // The client's name (under client_lock): the attached device's, set and
    // cleared with the client pointer; null without a named client (a
    // format has no name).
    const char *client_name;
    // Bytes the channel programmed to and read from the media, counted at
    // completion (atomic); the NV data record continues them across starts.
    u64 nv_phys_written;
    u64 nv_phys_read;
    struct zmt_formatter *formatter;      // the running format, or null
    u32 format_status_magic;              // 0xf0a3a73a once a format started
    u32 format_status_id;
    s32 format_status_result;             // 0 = success
    u32 format_type;                      // fast-rescan level of the format on media
    u32 adapter_type;                     // from the board information
    u8 nand_part_flag;                    // from NAND identification

    // The log's reserve figures (hundredths of a percent) from the board's
    // configuration: r1 reduced-write margin, r2 warning mix, r3 read-only
    // margin, r4 warning LEB share; and the erase count (0 = none) at or
    // above which an LEB gets its reserved footer pages taken out.
    u32 reserve_figures[4];
    u32 erase_count_threshold;
};

// Log-prefix names; never null.
const char *zmt_chan_name(const struct zamtrel_channel *ch);
const char *zmt_chan_pci_name(const struct zamtrel_channel *ch);

// Board defaults and the first values of the per-channel switches (from the
// module parameters).
void zmt_chan_board_defaults(struct zamtrel_channel *ch);
void zmt_chan_params_load(struct zamtrel_channel *ch);

// Channel state (0 before the state object exists).
u32 zmt_chan_state(const struct zamtrel_channel *ch);

// Wakes the channel worker (broadcasts "zmt_work_cv"); any context.
void brevon_wake_worker(struct zamtrel_channel *ch);

#endif
