// Controller start: a freshly probed pipeline device becomes a started
// controller, running or in minimal mode; post-register starts its data
// path and registers it; unregister takes it back.
//
// Controller start never fails a probe for a card problem: each problem
// becomes a minimal-mode reason in the device's flag word, and the device
// still registers, reachable for firmware update and diagnosis. The start
// is a table of steps with their undo; a failed post-register (and
// unregister) undoes exactly the steps that ran, so the probe can start the
// device again. Probe and remove context; may sleep.
#include <errno.h>
#include <zamtrel/zmt_errno.h>

#include "board/zmt_board_services.h"
#include "board/zmt_i2c.h"
#include "board/zmt_sysmon.h"
#include "board/zmt_nand_device.h"
#include "board/zmt_nv_data.h"
#include "datapath/zmt_attach.h"
#include "board/zmt_steps.h"
#include "channel/zmt_brevon_chan.h"
#include "channel/zmt_chan_regs.h"
#include "kzmt_config.h"
#include "kzmt_log.h"
#include "kzmt_mem.h"
#include "kzmt_pci.h"
#include "kzmt_time.h"
#include "channel/lebmap/zmt_lebmap.h"

// Brings a probed device up through two tables of steps and takes it down again.
// brevon_controller_start runs k_start_steps over a start_ctx and keeps the number of completed
// steps in the device; brevon_controller_stop feeds that number to the undo. Card problems pass
// through dev->flags: the steps before channel init record them, and channel init, post-register
// and unregister read them to choose between full and minimal handling. brevon_post_register must
// follow a successful start, and on failure it stops the controller itself. A master has to start
// before its virtual controllers, which link into its chain and copy its state.
struct zamtrel_nand_device *zmt_started_device_list = nullptr;

namespace {

int ops_shutdown(struct zamtrel_nand_device *) { return 0; }

}  // namespace

const struct zamtrel_nand_device_ops zamtrel_nand_device_ops = {ops_shutdown, brevon_beacon_control};

// ORs the reason in, so several problems can be on record at once, and ZMT_MINIMAL is set with
// each of them. step_start_values zeroes the whole flag word, so a reason recorded before that
// step would be lost.
void brevon_minimal_reason(struct zamtrel_nand_device *dev, u32 reason)
{
    const char *n = dev->bus_name;
    switch (reason) {
    case ZMT_MINIMAL_FIRMWARE:
        kzmt_print(KZMT_ERR "%s: MINIMAL MODE DRIVER: firmware is incompatible.\n", n);
        break;
    case ZMT_MINIMAL_DUAL_PLANE:
        kzmt_print(KZMT_ERR "%s: MINIMAL MODE DRIVER: dual plane mode failed.\n", n);
        break;
    case ZMT_MINIMAL_POWER:
        kzmt_print(KZMT_ERR "%s: MINIMAL MODE DRIVER: Insufficient power available.\n", n);
        break;
    case ZMT_MINIMAL_SMP_BOOT:
        kzmt_print(KZMT_ERR "%s: MINIMAL MODE DRIVER: SMP Firmware not in Run mode.\n", n);
        break;
    case ZMT_MINIMAL_MID:
        kzmt_print(KZMT_ERR "%s: MINIMAL MODE DRIVER: failed to load midprom data\n", n);
        break;
    case ZMT_MINIMAL_HARDWARE:
        kzmt_print(KZMT_ERR "%s: MINIMAL MODE DRIVER: hardware failure.\n", n);
        break;
    case ZMT_MINIMAL_NAND:
        kzmt_print(KZMT_ERR "%s: MINIMAL MODE DRIVER: unsupported NAND.\n", n);
        break;
    default:
        break;  // the callers of the other reasons log their own text
    }
    dev->flags |= reason | ZMT_MINIMAL;
}

// The build register holds either the number itself or one of two values that send the reader to
// CSR_FW_BUILD_EXT. The paged-layout magic means the extension is the build as it stands.
u32 brevon_firmware_build(const struct brevon_csr_window *w)
{
    u32 b = brevon_win_read(w, CSR_FW_BUILD);
    // Here the extension counts from 100000: an extension of 6012 gives build 106012.
    if (b == 105900)
        return brevon_win_read(w, CSR_FW_BUILD_EXT) + 100000;
    if (b == KZMT_CSR_PAGED_LAYOUT_MAGIC)
        return brevon_win_read(w, CSR_FW_BUILD_EXT);
    return b;
}

namespace {

void print_firmware_info(struct zamtrel_nand_device *dev, u32 build, u32 v)
{
    kzmt_print(KZMT_INFO "%s: Firmware version %u.%u.%u %u (0x%x %u)\n", dev->bus_name, (v >> 20) & 0x3FF,
               (v >> 10) & 0x3FF, v & 0x3FF, build, v, build);
}

}  // namespace

// Returns -1 at the first check that fails, after logging why; step_firmware_gate turns that into
// a minimal-mode reason. The poisoned check comes before the version line is printed, so such a
// build logs just its error.
int brevon_firmware_gate(struct zamtrel_nand_device *dev)
{
    const struct brevon_csr_window *w = &dev->csr;
    u32 b = brevon_firmware_build(w);
    u32 v = brevon_win_read(w, CSR_FW_VERSION);
    // Three 10-bit fields packed from bit 20 downwards: 0x70040D unpacks to 7, 1 and 13.
    u32 ma = (v >> 20) & 0x3FF, mi = (v >> 10) & 0x3FF, mu = v & 0x3FF;
    const char *n = dev->bus_name;
    if (b >= BREVON_FW_POISONED_BUILD) {
        kzmt_print(KZMT_ERR "%s: ERROR: The ZMT firmware is a poisoned version - Internal use only! ver = 0x%08X.\n",
                   n, b);
        return -1;
    }
    print_firmware_info(dev, b, v);
    if (b < BREVON_FW_MIN_BUILD) {
        kzmt_print(KZMT_ERR "%s: Firmware version %u or greater is required. Current firmware version is %u.\n", n,
                   BREVON_FW_MIN_BUILD, b);
        return -1;
    }
    // Rebuilt from the three fields so that it compares with the limit constants. The limits shown
    // in the two messages below are literals (7.1.13 and 7.2.0), so a change to either constant
    // needs the same change in its text.
    u32 cur = BREVON_FW_VERSION(ma, mi, mu);
    if (cur < BREVON_FW_MIN_VERSION) {
        kzmt_print(KZMT_ERR "%s: Minimum firmware version supported is %d.%d.%d. Current firmware version is "
                            "%d.%d.%d.\n",
                   n, 7, 1, 13, (int)ma, (int)mi, (int)mu);
        return -1;
    }
    // The upper limit is exclusive: BREVON_FW_BAD_VERSION itself is already refused.
    if (cur >= BREVON_FW_BAD_VERSION) {
        kzmt_print(KZMT_ERR "%s: Unsupported firmware version %d.%d.%d detected, version must be less than "
                            "%d.%d.%d.\n",
                   n, (int)ma, (int)mi, (int)mu, 7, 2, 0);
        return -1;
    }
    return 0;
}

// ---- the firmware record in the NOR flash ------------------------------------------------------

u16 brevon_nor_read_word(struct zamtrel_nand_device *dev, u32 byte_offset)
{
    volatile u8 *r = dev->csr.regs;
    // The flash is addressed in 16-bit words, hence the halving. An odd byte offset yields the
    // word that contains it: offset 7 reads word 3, which starts at byte 6.
    kzmt_csr_write(byte_offset / 2, r + CSR_NOR_ADDR);
    for (int i = 0; i < 9; i++)
        kzmt_csr_write(5, r + CSR_NOR_CTRL);
    u16 w = (u16)(kzmt_csr_read_direct(r + CSR_NOR_DATA) & 0xFFFF);
    kzmt_csr_write(1, r + CSR_NOR_CTRL);
    return w;
}

// Splits each flash word low byte first. The offset should be even, because brevon_nor_read_word
// drops its lowest bit. A length of 5 reads the words at +0, +2 and +4.
int brevon_nor_read(struct zamtrel_nand_device *dev, u32 byte_offset, u32 length, void *buf)
{
    u8 *out = (u8 *)buf;
    for (u32 i = 0; i < length; i += 2) {
        u16 w = brevon_nor_read_word(dev, byte_offset + i);
        out[i] = (u8)w;
        // With an odd length the high byte of the last word has no place in the buffer; without
        // this test it would be written one past the end.
        if (i + 1 < length)
            out[i + 1] = (u8)(w >> 8);
    }
    return 0;
}

// The valid mark is cleared first and set last, so each early return leaves the record marked as
// absent, even if an earlier call had filled it. Boards whose ID has low seven bits other than 3
// are not asked for a record.
void brevon_read_firmware_archive_info(struct zamtrel_nand_device *dev)
{
    struct brevon_fw_archive *a = &dev->fw_archive;
    a->valid = 0;
    if ((brevon_win_read(&dev->csr, CSR_BOARD_ID) & 0x7F) != 3)
        return;
    u8 rec[BREVON_NOR_FW_RECORD_BYTES];
    if (brevon_nor_read(dev, BREVON_NOR_FW_RECORD_OFFSET, sizeof rec, rec) != 0)
        return;
    // Assembles a little-endian word byte by byte, so neither the alignment of rec nor the byte
    // order of the host matters: 78 56 34 12 becomes 0x12345678. The casts bind before the shifts,
    // which keeps a top byte of 0x80 or more out of a sign bit.
    auto le32 = [&](u32 at) { return (u32)rec[at] | (u32)rec[at + 1] << 8 | (u32)rec[at + 2] << 16 | (u32)rec[at + 3] << 24; };
    if (le32(0) != BREVON_NOR_FW_RECORD_MAGIC)
        return;
    // Record layout as read here: magic at 0, four versions at 8 to 23, four dates at 24 to 39,
    // name at 40 to 103, description at 104 to 167. The buffer must therefore hold at least 168
    // bytes.
    for (u32 i = 0; i < 4; i++) {
        a->version[i] = le32(8 + 4 * i);
        a->date[i] = le32(24 + 4 * i);
    }
    kzmt_memcpy(a->name, rec + 40, 64);
    kzmt_memcpy(a->description, rec + 104, 64);
    a->valid = 1;
}

namespace {

// ---- the steps of controller start --------------------------------------------------------------

struct start_ctx {
    struct zamtrel_nand_device *dev;
    u32 devnum;
    u32 pipeline;
    // Null for a device that is its own master. step_started_list resolves this into d->master,
    // and the later steps read that instead.
    struct zamtrel_nand_device *master;
};

// For steps that need nothing but the device. Steps that also use devnum, pipeline or master cast
// to start_ctx themselves.
#define DEV(p) (((start_ctx *)(p))->dev)

int step_parameters(void *)
{
    if (include_devices[0] && exclude_devices[0])
        kzmt_print(KZMT_INFO "Parameter 'exclude_devices' takes precedence over 'include_devices' when both are "
                             "specified.\n");
    return 0;
}

// Pushes the device at the head of the list, then settles its master. The master is resolved this
// early because the virtual chain, identity, link, power and LED steps all depend on d->master or
// d->master_channel.
int step_started_list(void *p)
{
    start_ctx *s = (start_ctx *)p;
    struct zamtrel_nand_device *d = s->dev;
    d->started_prev = nullptr;
    d->started_next = zmt_started_device_list;
    if (zmt_started_device_list)
        zmt_started_device_list->started_prev = d;
    zmt_started_device_list = d;
    d->started_linked = 1;
    d->master = s->master ? s->master : d;
    d->master_channel = &d->master->channel;
    return 0;
}

// Unlinks from any position; a device without a predecessor is the head, so the head moves on
// instead. started_linked makes a second call do nothing, where stale neighbours would otherwise
// be rewritten.
void undo_started_list(void *p)
{
    struct zamtrel_nand_device *d = DEV(p);
    if (!d->started_linked)
        return;
    if (d->started_prev)
        d->started_prev->started_next = d->started_next;
    else
        zmt_started_device_list = d->started_next;
    if (d->started_next)
        d->started_next->started_prev = d->started_prev;
    d->started_next = d->started_prev = nullptr;
    d->started_linked = 0;
}

// A virtual controller goes in directly behind its master: with master -> A, starting B gives
// master -> B -> A. One that is already first stays put, since linking it again would make it
// point to itself. A master starts with an empty chain, so starting it after its virtual
// controllers would drop them.
int step_virtual_chain(void *p)
{
    start_ctx *s = (start_ctx *)p;
    struct zamtrel_nand_device *d = s->dev, *m = d->master;
    if (s->pipeline != 0) {
        if (m->next_virtual != &d->channel) {
            d->next_virtual = m->next_virtual;
            m->next_virtual = &d->channel;
        }
        kzmt_print(KZMT_INFO "%s: Starting virtual controller\n", d->bus_name);
    } else {
        d->next_virtual = nullptr;
        kzmt_print(KZMT_INFO "%s: Starting master controller\n", d->bus_name);
    }
    return 0;
}

// Walks the links rather than the channels, so the first entry and a later one are removed by the
// same assignment. Each channel leads to its successor through the device that owns it; without an
// owner the walk cannot go on and ends. The master's memory must still be there when a virtual
// controller is undone.
void undo_virtual_chain(void *p)
{
    struct zamtrel_nand_device *d = DEV(p), *m = d->master;
    if (!m || m == d)
        return;
    for (struct zamtrel_channel **link = &m->next_virtual; *link;) {
        struct zamtrel_nand_device *owner = (struct zamtrel_nand_device *)(*link)->device;
        if (*link == &d->channel) {
            *link = d->next_virtual;
            break;
        }
        if (!owner)
            break;
        link = &owner->next_virtual;
    }
    d->next_virtual = nullptr;
}

// Makes the channel and the device refer to each other. The channel gets pointers into the device,
// not copies, for its names and flags, so a reason set later in d->flags is visible through
// ch->card_flags. Must run after the virtual chain step, because chain_next takes the value of
// next_virtual at this moment.
int step_identity(void *p)
{
    start_ctx *s = (start_ctx *)p;
    struct zamtrel_nand_device *d = s->dev;
    struct zamtrel_channel *ch = &d->channel;
    d->ops = &zamtrel_nand_device_ops;
    d->self = d;
    d->channel_ptrs[0] = ch;
    d->channels = d->channel_ptrs;
    d->channel_count = 1;
    ch->device = d;
    ch->card_flags = &d->flags;
    ch->bus_name = d->bus_name;
    ch->pci_name = kzmt_pci_name(d->pdev);
    ch->pdev = d->pdev;
    ch->master = d->master_channel;
    ch->chain_next = d->next_virtual;
    d->devnum = s->devnum;
    // Device number 2 becomes "zmc2", which step_channel_names extends to "zmc2:0" for its
    // channel.
    kzmt_snprintf(d->name, sizeof d->name, "zmc%d", (int)s->devnum);
    d->name[sizeof d->name - 1] = 0;
    ch->card_name = d->name;
    d->reg.name = d->name;
    d->reg.card = d;
    return 0;
}

int step_device_locks(void *p)
{
    struct zamtrel_nand_device *d = DEV(p);
    zamtrel_init_spin(&d->poll_lock, "zmt_poll");
    zamtrel_condvar_init(&d->exit_cv, "zmt_exit_cv");
    zamtrel_init_spin(&d->exit_lock, "zmt_exit_lk");
    zamtrel_init_spin(&d->nand_stats_lock, "zmt_nand_stats");
    zamtrel_init_spin(&d->progress_lock, "zmt_progress");
    d->event_word = 0;
    zmt_smp_device_init(d);
    // Set before the cache is created, because the locks exist from here on whatever the cache
    // does. undo_device_locks relies on this to know whether there is anything to destroy.
    d->locks_ready = 1;
    // The one result among the start steps that can stop a controller start; the others return 0
    // and report trouble as a minimal-mode reason.
    return zmt_board_mid_cache_create(d);
}

// Frees the cache before looking at locks_ready, then destroys in the reverse of the order of
// creation. Clearing the flag keeps a repeated undo from destroying a lock twice.
void undo_device_locks(void *p)
{
    struct zamtrel_nand_device *d = DEV(p);
    zmt_board_mid_cache_free(d);
    if (!d->locks_ready)
        return;
    zmt_smp_device_destroy(d);
    zamtrel_destroy_spin(&d->progress_lock);
    zamtrel_destroy_spin(&d->nand_stats_lock);
    zamtrel_destroy_spin(&d->exit_lock);
    zamtrel_condvar_destroy(&d->exit_cv);
    zamtrel_destroy_spin(&d->poll_lock);
    d->locks_ready = 0;
}

// The channel gets its own copy of the mapped addresses, so a later change to d->csr would not
// reach it. The board I2C code finds its registers through channel.win, so a step that touches
// that bus has to come after this one.
int step_register_window(void *p)
{
    struct zamtrel_nand_device *d = DEV(p);
    struct zmt_chan_window *w = &d->channel.win;
    w->bar = d->csr.base;
    w->regs = d->csr.regs;
    w->blk0 = d->csr.blk0;
    w->blk1 = d->csr.blk1;
    w->dma = d->csr.dma;
    w->paged = d->csr.paged;
    zmt_chan_params_load(&d->channel);
    return 0;
}

int step_firmware_build(void *p)
{
    struct zamtrel_nand_device *d = DEV(p);
    d->fw_build = brevon_firmware_build(&d->csr);
    // Reads from a PCI device that no longer answers return all ones. The start still goes on,
    // with bus_enum_check cleared.
    if (d->fw_build == 0xFFFFFFFFu) {
        kzmt_print(KZMT_ERR "%s: Startup detected lost bus enumeration.\n", d->bus_name);
        d->channel.bus_enum_check = 0;
    } else {
        d->channel.bus_enum_check = 1;
    }
    return 0;
}

int step_start_values(void *p)
{
    struct zamtrel_nand_device *d = DEV(p);
    d->chan_start_values[0] = 300;
    d->chan_start_values[1] = 100;
    d->chan_start_values[2] = (u32)capacity_warning_threshold;
    d->chan_start_values[3] = 200;
    d->chan_start_values[4] = 512;
    d->ctl_lock_count = 0;
    d->ctl_lock_owner = -1;
    // Drops the reasons of an earlier start, so a device that is started again is judged afresh.
    // The steps that can record a reason all come later in the table.
    d->flags = 0;
    // Three neighbouring 32-bit registers, at CSR_PAGE_BUFFER_BYTES and 4 and 8 bytes above it.
    for (u32 i = 0; i < 3; i++)
        d->regs_122c[i] = brevon_win_read(&d->csr, CSR_PAGE_BUFFER_BYTES + 4 * i);
    return 0;
}

int step_firmware_record(void *p)
{
    brevon_read_firmware_archive_info(DEV(p));
    return 0;
}

int step_board_processor(void *p)
{
    struct zamtrel_nand_device *d = DEV(p);
    if (zmt_board_smp_in_boot_mode(d))
        brevon_minimal_reason(d, ZMT_MINIMAL_SMP_BOOT);
    // The management link belongs to the master alone. undo_board_processor repeats this test, so
    // the two must change together.
    if (d->master == d)
        zmt_board_link_init(d);
    return 0;
}

void undo_board_processor(void *p)
{
    struct zamtrel_nand_device *d = DEV(p);
    if (d->master == d)
        zmt_board_link_teardown(d);
}

// The count serves the warning and nothing else; no second pipeline is started from it. Boards
// with another ID count as one, and so does firmware that returns the paged-layout magic in place
// of a count.
int step_controller_count(void *p)
{
    struct zamtrel_nand_device *d = DEV(p);
    u32 count = 1;
    if ((brevon_win_read(&d->csr, CSR_BOARD_ID) & 0x7F) == 3) {
        count = brevon_win_read(&d->csr, CSR_CONTROLLER_COUNT);
        if (count == KZMT_CSR_PAGED_LAYOUT_MAGIC)
            count = 1;
    }
    if (count > 1)
        kzmt_print(KZMT_ERR "%s: This firmware indicates support for dual pipeline, but this platform does not. "
                            "Expect one half the normal capacity.\n",
                   d->bus_name);
    return 0;
}

int step_board_eeprom(void *p)
{
    struct zamtrel_nand_device *d = DEV(p);
    if (brevon_read_midprom(d) != 0)
        brevon_minimal_reason(d, ZMT_MINIMAL_MID);
    return 0;
}

int step_preallocation(void *p)
{
    struct zamtrel_nand_device *d = DEV(p);
    d->expected_io_size = (u32)expected_io_size;
    // A board without a serial matches no entry, whatever the parameter holds.
    d->prealloc_match = d->board_serial[0] && kzmt_device_list_match(d->board_serial, preallocate_memory);
    d->preallocate_mb = (u32)preallocate_mb;
    return 0;
}

// A board without an adapter serial takes over its own serial key, printed in decimal, so key 1234
// gives "1234". Has to run before step_power, which compares this text with the override list.
int step_adapter_serial(void *p)
{
    struct zamtrel_nand_device *d = DEV(p);
    if (!d->adapter_serial[0]) {
        d->adapter_serial_key = d->board_serial_key;
        kzmt_snprintf(d->adapter_serial, sizeof d->adapter_serial, "%lu", (unsigned long)d->board_serial_key);
    }
    if (zmt_board_has_mezzanine(d))
        kzmt_print(KZMT_INFO "%s: Mezzanine Adapter MID detected\n", d->bus_name);
    return 0;
}

// The item of the external-power override list whose serial part equals
// the adapter serial: sets the override and, with a wattage, the limit.
void apply_power_override(struct zamtrel_nand_device *d)
{
    const char *list = external_power_override;
    size_t n = kzmt_strlen(d->adapter_serial);
    // Takes one comma-separated item per pass, and the first match ends the search. With
    // "1234:50,5678", adapter 1234 gets the override and a limit, while 5678 gets the override and
    // keeps its limit.
    for (const char *p = list; *p;) {
        const char *end = p;
        while (*end && *end != ',')
            end++;
        const char *colon = p;
        while (colon < end && *colon != ':')
            colon++;
        // Comparing the length as well keeps the item "123" from matching adapter 1234.
        if ((size_t)(colon - p) == n && kzmt_memcmp(p, d->adapter_serial, n) == 0) {
            d->power_override = 1;
            u32 watts = 0;
            // An item without a colon leaves colon at end, so the loop does not run and watts
            // stays 0. Parsing stops at the first character that is not a digit.
            for (const char *q = colon + 1; colon < end && q < end && *q >= '0' && *q <= '9'; q++)
                watts = watts * 10 + (u32)(*q - '0');
            // The limit sits 250 mW below the stated wattage: 25 W gives 24750, the same as the
            // default slot limit, and 50 W gives 49750. Zero is skipped, since the subtraction
            // would wrap.
            if (watts)
                d->power_limit_mw = watts * 1000 - 250;
            return;
        }
        p = *end ? end + 1 : end;
    }
}

// Decides where the board's power comes from and whether it must be monitored. The override is
// applied first because both the minimal-mode decision and the monitor decision below read it.
int step_power(void *p)
{
    struct zamtrel_nand_device *d = DEV(p);
    // Writes the default back into the module-wide setting, so devices started later find it there
    // too.
    if (global_slot_power_limit_mw <= 0)
        global_slot_power_limit_mw = 24750;
    if (d->adapter_serial[0] && external_power_override[0])
        apply_power_override(d);
    d->power_monitor_present = zmt_board_power_monitor_present(d);
    d->external_power = 0;
    switch (d->board_type) {
    case 2:
    case 3:
        d->external_power = zmt_board_switch_external_power(d);
        // Types 2 and 3 go minimal when nothing vouches for the supply: no override, no external
        // power and no monitor to keep the draw in bounds. Any one of the three is enough to run.
        if (!d->power_override && !d->external_power && !d->power_monitor_present)
            brevon_minimal_reason(d, ZMT_MINIMAL_POWER);
        break;
    case 4:
        d->external_power = 1;
        break;
    case 14:
        // A virtual controller copies the answer of its master, whose own power step must
        // therefore have run already.
        d->external_power = d->master == d ? zmt_board_link_external_power(d) : d->master->external_power;
        break;
    default:
        break;
    }
    if (d->external_power)
        kzmt_print(KZMT_INFO "%s: External power connected\n", d->bus_name);
    d->power_monitor_enabled = 0;
    if (d->power_monitor_present) {
        // This test has to stay ahead of the default limit below. Once that is filled in,
        // power_limit_mw is nonzero for every device, and each monitor present would be enabled.
        if (d->power_limit_mw || (!d->power_override && !d->external_power))
            d->power_monitor_enabled = 1;
        else
            kzmt_print(KZMT_INFO "%s: Adapter: external power override enabled\n", d->bus_name);
    }
    if (!d->power_limit_mw)
        d->power_limit_mw = (u32)global_slot_power_limit_mw;
    d->thermal_monitoring = 1;
    return 0;
}

int step_firmware_gate(void *p)
{
    struct zamtrel_nand_device *d = DEV(p);
    if (brevon_firmware_gate(d) < 0)
        brevon_minimal_reason(d, ZMT_MINIMAL_FIRMWARE);
    return 0;
}

int step_forced_minimal(void *p)
{
    start_ctx *s = (start_ctx *)p;
    struct zamtrel_nand_device *d = s->dev;
    if (force_minimal_mode) {
        kzmt_print(KZMT_ERR "%s: MINIMAL MODE DRIVER: forced by module parameter.\n", d->bus_name);
        brevon_minimal_reason(d, ZMT_MINIMAL_FORCED);
    }
    // A virtual controller follows its master into minimal mode, so the master's flags must be
    // settled first. The text is logged here because brevon_minimal_reason prints none for the
    // forced reason.
    if (s->pipeline != 0 && (d->master->flags & ZMT_MINIMAL)) {
        kzmt_print(KZMT_ERR "%s: MINIMAL MODE DRIVER: pipeline 0 is in minimal mode.\n", d->bus_name);
        brevon_minimal_reason(d, ZMT_MINIMAL_FORCED);
    }
    return 0;
}

int step_channel_names(void *p)
{
    struct zamtrel_nand_device *d = DEV(p);
    for (u32 i = 0; i < d->channel_count; i++) {
        kzmt_snprintf(d->channels[i]->name, sizeof d->channels[i]->name, "%s:%d", d->name, (int)i);
        d->channels[i]->name[sizeof d->channels[i]->name - 1] = 0;
    }
    return 0;
}

int step_board_master(void *p)
{
    struct zamtrel_nand_device *d = DEV(p);
    d->board_master = zmt_board_adapter_register(d) ? 1 : 0;
    return 0;
}

void undo_board_master(void *p) { zmt_board_adapter_unregister(DEV(p)); }

// Boards of types 4 and 5 without a management link have their sensors
// read over the board bus from system-monitor processors: the controller's
// at index 4 and, for the board master, the adapter's at index 2, each a
// source of temperatures and of power readings.
int step_sensor_sources(void *p)
{
    struct zamtrel_nand_device *d = DEV(p);
    struct zamtrel_nand_device *m = d->master ? d->master : d;
    // The sensor sources are kept in the master's record, also when a virtual controller runs this
    // step. It needs the result of step_board_master, which decides whether the adapter's entry is
    // filled in.
    if ((d->board_type != 4 && d->board_type != 5) || m->mid.loc[ZMT_MID_LOC_LINK].path_flag)
        return 0;
    u8 *src = (u8 *)&m->mid.loc[ZMT_MID_LOC_SOURCES];  // 8 temperature, then 8 power sources
    src[4] = src[ZMT_SMP_SENSORS + 4] = BREVON_I2C_SMP;
    if (d->board_master)
        src[2] = src[ZMT_SMP_SENSORS + 2] = BREVON_I2C_SMP_ADAPTER;
    return 0;
}

// Channel init with the supply check before it. A channel that comes up is
// entered in the card's interrupt record only then, and leaves it before it
// is released, so no handler runs on a channel being built or freed.
int step_channel_init(void *p)
{
    struct zamtrel_nand_device *d = DEV(p);
    struct zamtrel_channel *ch = &d->channel;
    // A reason from any earlier step means no channel is built: the control reset register is
    // written and cleared, and the step ends. channel_up is not set, so undo_channel_init has
    // nothing to take back.
    if (d->flags & ZMT_MINIMAL) {
        brevon_win_write(&d->csr, CSR_CTRL_RESET, 0x20000000u);
        brevon_win_write(&d->csr, CSR_CTRL_RESET, 0);
        return 0;
    }
    // A failed supply check skips channel init altogether and takes the code that maps to the
    // hardware reason below.
    int rc = zmt_sysmon_check_fpga_voltages(ch) ? -4096 : brevon_channel_init(ch, d);
    if (rc == 0) {
        d->channel_up = 1;
        brevon_pipeline_irq_hook(d);
        zmt_lifetime_configure(ch);
        return 0;
    }
    if (rc == -ENOMEM && zmt_chan_state(ch) == ZAMTREL_CHANNEL_MINIMAL_MODE) {
        // The LEB map object could not be made (logged by channel init): the
        // channel stays built in minimal state, which a minimal device never
        // releases, so it is released here.
        d->flags |= ZMT_MINIMAL_LEB_MAP | ZMT_MINIMAL;
        brevon_channel_release(ch);
    }
    // Translates the failure into a reason. The LEB map case above arrives here with -ENOMEM and
    // takes the default branch, so it ends up with two reasons on record.
    switch (rc) {
    case -4: brevon_minimal_reason(d, ZMT_MINIMAL_DUAL_PLANE); break;
    case -EUNCORRECTABLEECC: brevon_minimal_reason(d, ZMT_MINIMAL_NAND); break;
    case -4096: brevon_minimal_reason(d, ZMT_MINIMAL_HARDWARE); break;
    default:
        kzmt_print(KZMT_ERR "%s: MINIMAL MODE DRIVER: General channel initialization failure. error code:%d\n",
                   d->bus_name, rc);
        brevon_minimal_reason(d, ZMT_MINIMAL_CHANNEL_INIT);
        break;
    }
    return 0;
}

// Order matters: the system monitor stops before the channel it works on is torn down, and the
// interrupt hook goes before the channel memory is released. A channel_up that is nonzero but not
// 1 skips the teardown and still gets the rest.
void undo_channel_init(void *p)
{
    struct zamtrel_nand_device *d = DEV(p);
    if (!d->channel_up)
        return;
    brevon_smp_stop(&d->channel);
    if (d->channel_up == 1)
        brevon_channel_teardown(&d->channel);
    brevon_pipeline_irq_unhook(d);
    brevon_channel_release(&d->channel);
    d->channel_up = 0;
}

int step_leds(void *p)
{
    struct zamtrel_nand_device *d = DEV(p);
    if (d->master == d)
        zmt_board_leds_start(d);
    return 0;
}

void undo_leds(void *p) { zmt_board_leds_stop(DEV(p)); }

int step_mode(void *p)
{
    struct zamtrel_nand_device *d = DEV(p);
    // Taken from the flags at the very end, after the last step that can add a reason.
    d->minimal = (d->flags & ZMT_MINIMAL) ? 1 : 0;
    return 0;
}

// The order carries dependencies: start values before the first reason, register window before use
// of the board bus, adapter serial before power, board master before sensor sources, and the steps
// that judge the card before channel init. A null undo marks a step with nothing to take back. The
// device stores a count of steps, not their names, so the undo relies on the table keeping its
// order.
const struct zmt_step k_start_steps[] = {
    {"parameters", step_parameters, nullptr},
    {"started list", step_started_list, undo_started_list},
    {"virtual chain", step_virtual_chain, undo_virtual_chain},
    {"identity", step_identity, nullptr},
    {"device locks", step_device_locks, undo_device_locks},
    {"register window", step_register_window, nullptr},
    {"firmware build", step_firmware_build, nullptr},
    {"start values", step_start_values, nullptr},
    {"firmware record", step_firmware_record, nullptr},
    {"board processor", step_board_processor, undo_board_processor},
    {"controller count", step_controller_count, nullptr},
    {"board EEPROM", step_board_eeprom, nullptr},
    {"preallocation", step_preallocation, nullptr},
    {"adapter serial", step_adapter_serial, nullptr},
    {"power", step_power, nullptr},
    {"firmware gate", step_firmware_gate, nullptr},
    {"forced minimal", step_forced_minimal, nullptr},
    {"channel names", step_channel_names, nullptr},
    {"board master", step_board_master, undo_board_master},
    {"sensor sources", step_sensor_sources, nullptr},
    {"channel init", step_channel_init, undo_channel_init},
    {"LEDs", step_leds, undo_leds},
    {"mode", step_mode, nullptr},
};
constexpr u32 k_start_step_count = sizeof k_start_steps / sizeof k_start_steps[0];

// ---- the steps of post-register ----------------------------------------------------------------

int step_worker(void *p)
{
    // The monitor is started only once the worker runs. -EAGAIN is returned without a message but
    // still fails the post-register, as does any other negative result.
    struct zamtrel_nand_device *d = DEV(p);
    int rc = brevon_start_worker(&d->channel);
    if (rc == -1028)
        kzmt_print(KZMT_ERR "%s: Channel failure detected during data channel post register\n", d->name);
    else if (rc < 0 && rc != -EAGAIN)
        kzmt_print(KZMT_ERR "%s: Failed to complete post data channel registration\n", d->name);
    if (rc == 0) {
        // The system monitor runs with the worker; a monitor that does not
        // start fails the post-register, which stops the worker again.
        rc = brevon_smp_start(&d->channel);
        if (rc < 0)
            kzmt_print(KZMT_ERR "%s: Failed to start the system monitor (%d)\n", d->name, rc);
    }
    return rc;
}

int step_startup_flush(void *p)
{
    struct zamtrel_nand_device *d = DEV(p);
    int rc = brevon_startup_flush_pass(&d->channel);
    if (rc < 0 && rc != -EAGAIN)
        kzmt_print(KZMT_ERR "%s: Failed to complete post data channel registration\n", d->name);
    return rc;
}

int step_leb_map(void *p)
{
    struct zamtrel_nand_device *d = DEV(p);
    if (d->channel.params.bypass_ecc) {
        // ECC bypass turns the map off for every device started later too.
        brevon_load_eb_map = 0;
        // Sets the minimal field but not ZMT_MINIMAL in the flags, so post-register and unregister
        // still handle this device as one with a full channel.
        d->minimal = 1;
        d->channel.attach_disabled = 1;
    }
    if (brevon_load_eb_map)
        (void)zmt_leb_map_load_at_start(&d->channel);  // a map that does not load disables attach
    brevon_powercut_flush_enable(&d->channel);
    return 0;
}

// The NV data record from the headers on the media; a device without one
// (no memory) still registers and answers as a card without NV data.
int step_nv_data(void *p)
{
    (void)zmt_nv_data_init(DEV(p), 1);
    return 0;
}

void undo_nv_data(void *p) { zmt_nv_data_free(DEV(p)); }

int step_registration(void *p)
{
    struct zamtrel_nand_device *d = DEV(p);
    int rc = zamtrel_register_device(d);
    if (rc < 0)
        kzmt_print(KZMT_ERR "%s: Failed to register device\n", d->name);
    return rc;
}

void undo_registration(void *p) { zamtrel_unregister_device(DEV(p)); }

// The first three steps have no undo of their own. What they start is stopped by
// undo_channel_init, which brevon_post_register reaches through brevon_controller_stop when a step
// fails.
const struct zmt_step k_post_steps[] = {
    {"worker", step_worker, nullptr},
    {"start-up flush", step_startup_flush, nullptr},
    {"LEB map", step_leb_map, nullptr},
    {"NV data", step_nv_data, undo_nv_data},
    {"registration", step_registration, undo_registration},
};
constexpr u32 k_post_step_count = sizeof k_post_steps / sizeof k_post_steps[0];

// brevon_post_register passes the length of this table as a literal 1; a second entry would not
// run until that is changed.
const struct zmt_step k_minimal_post_steps[] = {
    {"registration", step_registration, undo_registration},
};

}  // namespace

int brevon_controller_start(struct zamtrel_nand_device *dev, u32 devnum, u32 pipeline,
                            struct zamtrel_nand_device *master)
{
    start_ctx s = {dev, devnum, pipeline, master};
    u32 done = 0;
    int rc = zmt_steps_run("controller start", k_start_steps, k_start_step_count, &s, &done);
    // Stored whatever the result, so that brevon_controller_stop works from the count the run
    // reported.
    dev->start_steps_done = done;
    return rc;
}

// Rebuilds the context from the device, since the one used at start is gone. Resetting the count
// makes a second call undo nothing.
void brevon_controller_stop(struct zamtrel_nand_device *dev)
{
    start_ctx s = {dev, dev->devnum, dev->pipeline, dev->master};
    zmt_steps_undo(k_start_steps, dev->start_steps_done, &s);
    dev->start_steps_done = 0;
}

// The flags left by the start choose the table: a minimal device is registered without worker,
// flush, map or NV data. The automatic attach comes after registration, and its result is dropped,
// so a device that cannot attach stays registered.
int brevon_post_register(struct zamtrel_nand_device *dev)
{
    start_ctx s = {dev, dev->devnum, dev->pipeline, dev->master};
    int rc;
    if (dev->flags & ZMT_MINIMAL)
        rc = zmt_steps_run("minimal post-register", k_minimal_post_steps, 1, &s, nullptr);
    else
        rc = zmt_steps_run("post-register", k_post_steps, k_post_step_count, &s, nullptr);
    if (rc < 0) {
        // Back to probed: the channel's undo stops its data path (teardown)
        // before it releases anything.
        brevon_controller_stop(dev);
        return rc;
    }
    (void)zmt_auto_attach(dev);
    return 0;
}

void brevon_detach_attached(struct zamtrel_nand_device *dev)
{
    // An automatic attach still running works on this device; once it has
    // ended, a device it attached goes down with its checkpoint.
    zmt_auto_attach_wait();
    // A minimal device, or a channel whose state was not set up, has no client to take down.
    if (!(dev->flags & ZMT_MINIMAL) && dev->channel.state_ready && dev->channel.client)
        zmt_detach_device(&dev->channel, ZMT_DETACH_FORCE);
}

int brevon_unregister(struct zamtrel_nand_device *dev)
{
    brevon_detach_attached(dev);
    // The client state moves to stopping before the device is unregistered and its channel torn
    // down.
    if (!(dev->flags & ZMT_MINIMAL) && dev->channel.state_ready)
        zmt_transition_state(&dev->channel.client_state, 8 /* ZMT_CLIENT_STOPPING */, 0);
    // Post-register keeps no count of its steps, so registration and NV data are taken back by
    // hand here, on either side of the controller stop.
    zamtrel_unregister_device(dev);
    brevon_controller_stop(dev);
    zmt_nv_data_free(dev);
    return 0;
}

// The first word of the record is both request and answer. 2 asks, and is replaced by 1 when the
// beacon is on or 0 when not; 1 switches it on and any other value off. The LED word holds 2 for
// on, so request 1 stores 2 and a later query returns 1. The master's word is used, so all its
// controllers share one beacon. Without a word a query answers 0.
int brevon_beacon_control(struct zamtrel_nand_device *dev, void *record)
{
    u32 *op = (u32 *)record;
    struct zamtrel_nand_device *m = dev->master ? dev->master : dev;
    u32 *w = zmt_board_led_mode_word(m);
    if (*op == 2) {
        *op = (w && *w == 2) ? 1 : 0;
        return 0;
    }
    if (w)
        *w = *op == 1 ? 2 : 1;
    zmt_board_leds_refresh(m);
    return 0;
}
