// Module parameters and the run-time configuration table.
//
// Every module parameter is a plain global variable that holds its loaded
// value before init_module runs; the driver reads it where it needs it. The
// configuration table (52 rows, built by zmt_config_table_init) binds an
// upper-case NAME, limits, a default and a description to each live variable;
// the control device enumerates, reads and sets rows by NAME. A set writes the
// live variable at once, without a lock: integers as one 32-bit store,
// strings cleared and then copied.
//
// Values that size tables (max_requests) must be read once by each user at
// its initialisation and kept there: a later set changes the variable, never
// a table sized earlier.
#ifndef KZMT_CONFIG_H
#define KZMT_CONFIG_H

#include <zamtrel/zmt_config_ioctl.h>
#include <zamtrel/zmt_types.h>

// Capacity of a string parameter, NUL included.
#define ZMT_PARAM_STRING_LEN ZMT_CONFIG_VALUE_LEN

// The configuration table, in table order (also the enumeration order):
//   INT(NAME, variable, default, min, max, read_only, is_module_param, description)
//   STR(NAME, variable, is_module_param, description)
// A row that is no module parameter binds an internal variable of the same
// name.
#define ZMT_CONFIG_TABLE(INT, STR)                                                                 \
    INT(STRICT_SYNC, strict_sync, -1, -1, 1, 0, 1,                                                 \
        "Force strict write flushing on early non-powercut safe cards. (1=enable, 0=disable, "     \
        "-1=auto) Do not change for newer cards.")                                                 \
    INT(PORT_SUPPORTS_PCI_NUMA_INFO, port_supports_pci_numa_info, 1, 0, 1, 1, 0, "Internal")       \
    INT(DISABLE_MSIX, disable_msix, 0, 0, 1, 0, 1, "N/A")                                          \
    INT(BYPASS_ECC, bypass_ecc, 0, 0, 1, 0, 1, "N/A")                                              \
    INT(PORT_SUPPORTS_NUMA_NODE_OVERRIDE, port_supports_numa_node_override, 1, 0, 1, 1, 0,         \
        "Internal")                                                                                \
    INT(GROOMER_LOW_WATER_DELTA_HPCNT, groomer_low_water_delta_hpcnt, 1, 1, 10000, 0, 1,           \
        "The proportion of logical space free over the runway that represents 'the wall'")         \
    INT(DISABLE_SCANNER, disable_scanner, 0, 0, 1, 0, 1, "N/A")                                    \
    INT(BREVON_USE_COMMAND_TIMEOUTS, use_command_timeouts, 1, 0, 1, 0, 1,                          \
        "Use the command timeout registers")                                                       \
    INT(BACKGROUND_ATTACH, background_attach, 1, 0, 1, 0, 1,                                       \
        "Disable auto-attach wait; VMware hypervisor OS's only")                                   \
    INT(USE_LARGE_PCIE_RX_BUFFER, use_large_pcie_rx_buffer, 0, 0, 1, 0, 1,                         \
        "If true, use 1024 byte PCIe rx buffer. This improves performance but causes NMIs on "     \
        "some specific hardware.")                                                                 \
    INT(FORCE_ENABLE_PCIE_DEVICE_CONTROL_FIX, force_enable_pcie_device_control_fix, 0, 0, 1, 0, 0, \
        "Force setting PCIe device control register bits to prevent hang on device disable.")      \
    INT(RSORT_MEMORY_LIMIT_MiB, rsort_memory_limit_MiB, 0, 0, 100000, 0, 1,                        \
        "Memory limit in MiBytes for rsort rescan.")                                               \
    STR(ZMT_AFFINITY, zmt_affinity, 0, "Set up affinity options")                                  \
    INT(BREVON_THROTTLE_CAPACITY_WARNING_THRESHOLD, capacity_warning_threshold, 1000, 0, 9900, 0,  \
        1,                                                                                         \
        "If the reserve space is below this threshold (in hundredths of percent), warnings will "  \
        "be issued.")                                                                              \
    INT(ZMT_SCSI_UNMAP_SUPPORTED, enable_unmap, 0, 0, 1, 0, 1, "Enable UNMAP support.")            \
    INT(PORT_SUPPORTS_NUMA_NODE_CACHE_ALLOCATIONS, port_supports_numa_node_cache_allocations, 1,   \
        0, 1, 0, 0, "Allows allocation of NUMA node cache memory for requests.")                   \
    INT(LOG_SCAN_YIELD_INTERVAL_MSECS, log_scan_yield_interval_ms, 2000, 0, 2147483647, 1, 0,      \
        "Yield CPU at least once every specified interval while scanning the log.")                \
    INT(ZMT_DEV_WAIT_TIMEOUT_SECS, zmt_dev_wait_timeout_secs, 30, 0, 2147483647, 0, 1,             \
        "Number of seconds to wait for device file creation before continuing.")                   \
    INT(BREVON_LOAD_EB_MAP, brevon_load_eb_map, 1, 0, 1, 0, 1, "N/A")                              \
    INT(USE_NEW_IO_SCHED, use_new_io_sched, 1, 0, 1, 0, 1, "N/A")                                  \
    INT(GROOMER_HIGH_WATER_DELTA_HPCNT, groomer_high_water_delta_hpcnt, 160, 1, 10000, 0, 1,       \
        "The proportion of logical space over the low watermark where grooming starts (in "        \
        "ten-thousandths)")                                                                        \
    INT(PREALLOCATE_MB, preallocate_mb, 0, 0, 2147483647, 0, 1,                                    \
        "The megabyte limit for ZMT_PREALLOCATE_MEMORY. This will prevent the driver from "        \
        "potentially using all of the system's non-paged memory.")                                 \
    STR(EXCLUDE_DEVICES, exclude_devices, 1,                                                       \
        "List of cards to exclude from driver initialization (comma separated list of "            \
        "<domain>:<bus>:<slot>.<func>)")                                                           \
    INT(PORT_SUPPORTS_USER_PAGES, port_supports_user_pages, 0, 0, 1, 1, 0, "Internal")             \
    INT(PARALLEL_ATTACH, parallel_attach, 1, 0, 1, 0, 1, "N/A")                                    \
    INT(ENABLE_ECC, enable_ecc, 1, 0, 1, 0, 1, "N/A")                                              \
    INT(RMAP_MEMORY_LIMIT_MiB, rmap_memory_limit_MiB, 3100, 0, 100000, 0, 1,                       \
        "Memory limit in MiBytes for rmap rescan.")                                                \
    INT(EXPECTED_IO_SIZE, expected_io_size, 0, 0, 2147483647, 0, 1,                                \
        "Timeout for data log compaction while shutting down.")                                    \
    INT(BREVON_TINTR_HW_WAIT, tintr_hw_wait, 0, 0, 255, 0, 1, "N/A")                               \
    INT(BREVON_LOAD_MIDPROM, brevon_load_midprom, 1, 0, 1, 0, 1, "Load the midprom")               \
    INT(AUTO_ATTACH_CACHE, auto_attach_cache, 1, 0, 1, 0, 1,                                       \
        "Controls Velnix behavior after an unclean shutdown: 0 = disable (cache is discarded and " \
        "manual rebinding is necessary), 1 = enable (default).")                                   \
    INT(USE_MODULES, use_modules, -1, -1, 3, 0, 1, "Number of NAND modules to use")                \
    INT(BREVON_MAKE_ASSERT_NONFATAL, make_assert_nonfatal, 0, 0, 1, 0, 1,                          \
        "Don't panic the system on a failed kassert.  Use with extreme caution.")                  \
    INT(PORT_SUPPORTS_SGLIST_COPY, port_supports_sglist_copy, 0, 0, 1, 1, 0, "Internal")           \
    INT(ENABLE_DISCARD, enable_discard, 1, 0, 1, 0, 1, "N/A")                                      \
    INT(MAX_MD_BLOCKS_PER_DEVICE, max_md_blocks_per_device, 0, 0, 1, 0, 1, "N/A")                  \
    INT(ENABLE_PCIE_DEVICE_CONTROL_FIX, enable_pcie_device_control_fix, 1, 0, 1, 0, 0,             \
        "Sets PCIe device control register bits to prevent hang on device disable non-Windows "    \
        "7/2008 OS's.")                                                                            \
    INT(ZMT_FORCE_SOFT_ECC, force_soft_ecc, 0, 0, 1, 0, 1, "Forces software ECC in all cases")     \
    INT(PORT_SUPPORTS_PER_CPU, port_supports_per_cpu, 0, 0, 1, 1, 0, "Internal")                   \
    INT(BREVON_NUM_REQUEST_STRUCTURES, max_requests, 5000, 1024, 16384, 0, 1,                      \
        "How many requests pending in brevon")                                                     \
    INT(PCIe_GLOBAL_SLOT_POWER_LIMIT, global_slot_power_limit_mw, 24750, 10000, 99999, 0, 1,       \
        "Global PCIe slot power limit in milliwatts. Performance will be throttled to not exceed " \
        "this limit in any PCIe slot.")                                                            \
    INT(READ_PIPE_DEPTH, read_pipe_depth, 32, 16, 128, 0, 1,                                       \
        "Max number of read requests outstanding in hardware.")                                    \
    INT(FORCE_MINIMAL_MODE, force_minimal_mode, 0, 0, 1, 0, 1, "N/A")                              \
    INT(AUTO_ATTACH, auto_attach, 1, 0, 2, 0, 1,                                                   \
        "Automatically attach drive during driver initialization: 0 = disable attach, 1 = enable " \
        "attach (default). Note for Windows only: The driver will only attach if there was a "     \
        "clean shutdown, otherwise the zmtchkdrv utility will perform the full scan attach, 2 = "  \
        "Windows only: Forces the driver to do a full rescan (if needed).")                        \
    STR(ZMT_EXTERNAL_POWER_OVERRIDE, external_power_override, 1,                                   \
        "Override external power requirement on boards that normally require it. "                 \
        "(comma-separated list of adapter serial numbers)")                                        \
    INT(COMPACTION_TIMEOUT_MS, compaction_timeout_ms, 600000, 0, 2147483647, 0, 1,                 \
        "Timeout in ms for data log compaction while shutting down.")                              \
    INT(GROOMER_DISABLE, disable_groomer, 0, 0, 1, 0, 1, "N/A")                                    \
    STR(INCLUDE_DEVICES, include_devices, 1,                                                       \
        "Whitelist of cards to include in driver initialization (comma separated list of "         \
        "<domain>:<bus>:<slot>.<func>)")                                                           \
    STR(ZMT_PREALLOCATE_MEMORY, preallocate_memory, 1,                                             \
        "Causes the driver to pre-allocate the RAM it needs")                                      \
    INT(ZMT_DEV_BLK_OPTIMAL_BLK_SIZE, zmt_dev_optimal_blk_size, 32768, 0, 2147483647, 0, 1,        \
        "Optimal block size hint for the linux block layer.")                                      \
    INT(BREVON_MAX_EBMAP_PROBE, brevon_max_ebmap_probe, 100, 0, 2147483647, 1, 0,                  \
        "Maximum number of erase blocks to search for the LEB map.")                               \
    INT(DISABLE_MSI, disable_msi, 0, 0, 1, 0, 1, "N/A")

// Module parameters that have no row in the table:
//   PARAM(variable, default, min, max, has_range, has_description, description)
#define ZMT_EXTRA_PARAMS(PARAM)                                                                    \
    PARAM(use_workqueue, 3, 0, 0, 0, 0, "")                                                        \
    PARAM(numa_node_forced_local, 0, 0, 0, 0, 1,                                                   \
          "Only schedule zmt-wq completion threads for use on NUMA node local to zmc-worker")      \
    PARAM(heap_initial, 102400, 0, 2147483647, 1, 1, "Initial heap size allocated for the driver.") \
    PARAM(heap_max, 536870912, 1, 2147483647, 1, 1, "Maximum attainable heap size for the driver.")

#define ZMT_CONFIG_TABLE_ROWS 52
#define ZMT_MODULE_PARAM_COUNT 45

// The live variables: module parameters and internal settings.
#define ZMT_DECLARE_INT(NAME, var, ...) extern int var;
#define ZMT_DECLARE_STR(NAME, var, ...) extern char var[ZMT_PARAM_STRING_LEN];
#define ZMT_DECLARE_EXTRA(var, ...) extern int var;
ZMT_CONFIG_TABLE(ZMT_DECLARE_INT, ZMT_DECLARE_STR)
ZMT_EXTRA_PARAMS(ZMT_DECLARE_EXTRA)
#undef ZMT_DECLARE_INT
#undef ZMT_DECLARE_STR
#undef ZMT_DECLARE_EXTRA

// One row of the configuration table.
struct zmt_config_entry {
    const char *name;        // upper-case NAME
    const char *param_name;  // module parameter or internal setting name
    union {
        s32 int_value;
        char str_value[ZMT_CONFIG_VALUE_LEN];
        zamtrel_config_list list_value;
    } default_value;
    u32 read_only;
    u32 flags;               // 1 for every row
    u32 type;                // ZMT_CONFIG_TYPE_*
    void *variable;          // int*, char[4224] or zamtrel_config_list*
    s32 min;
    s32 max;
    const char *description;
    u64 tag;                 // tag of the last set request
};

// The module parameter records the host's loader reads (45 of them).
#include <vmk/module.h>
extern const vmk_module_param zmt_module_params[ZMT_MODULE_PARAM_COUNT];

// The table (private heap) and its row count (0 while there is no table).
extern zmt_config_entry *config_table;
extern u32 config_table_count;

// Builds the 52 rows (reusing the table when it exists): 0, or -ENOMEM when
// the private heap cannot hold it. Start-up only.
int zmt_config_table_init(void);
// Frees the table; nothing when there is none. Shut-down only.
void zmt_config_table_free(void);

// Stores the number of rows and that number x 81. Always 0.
int zmtcfg_enum_get_size(zamtrel_ioctl_config_enum *rec);
// Writes every NAME with its NUL in table order into buf (which must hold
// rows x 81 bytes; they are cleared first) and one more NUL; *bytes receives
// the byte count of the NAMEs with their NULs. 0, or -ENOMEM for a null buffer.
int zmtcfg_enumerate(u32 *bytes, char *buf);
// Fills a get record for the row named rec->name: 0, -ENOTTY (no table or no
// such NAME), -EACCES (a row of unknown type). The name is read only up to its
// field's end.
int zmtcfg_get(zamtrel_ioctl_config_get *rec);
// Sets the row named rec->name from the record: 0, -ENOTTY (no such row) or
// -EACCES (refused: read-only, no variable, out of range, text too long, bad
// list). The tag is stored before any check.
int zmtcfg_set(const zamtrel_ioctl_config_set *rec);
// As zmtcfg_set; with by_param_name set the row is found by its parameter
// name instead.
int zmtcfg_set_entry(const zamtrel_ioctl_config_set *rec, int by_param_name);

#endif
