// The info files of a started controller device (see the header).
#include "board/zmt_proc_info.h"

#include <errno.h>

#include "board/zmt_nand_device.h"
#include "board/zmt_power.h"
#include "board/zmt_sysmon.h"
#include "channel/zmt_chan_csr.h"
#include "channel/zmt_channel.h"
#include "kzmt_info.h"
#include "kzmt_log.h"
#include "kzmt_mem.h"
#include "kzmt_pci.h"
#include "zmt_init.h"

namespace {

// The %lu conversions take an unsigned long, so wider counters are cast to it.
typedef unsigned long ul;

constexpr u32 k_fw_build = 0xD0;
constexpr u32 k_fw_build_ext = 0x120C;
constexpr u32 k_hist_rows = 33;   // 32 pad rows, then whole correction events

struct zamtrel_channel *chan(void *c) { return (struct zamtrel_channel *)c; }
struct zamtrel_nand_device *dev_of(struct zamtrel_channel *ch) { return (struct zamtrel_nand_device *)ch->device; }
// The controller that owns the board services.
struct zamtrel_channel *board_channel(void *c)
{
    // A device with a master shows the master's readings. A channel without a device falls back to
    // itself.
    struct zamtrel_nand_device *d = dev_of(chan(c));
    return d && d->master ? &d->master->channel : chan(c);
}

// The counters are loaded relaxed because they are only displayed; the two numbers on the line
// need not belong to the same instant.
int print_dma(struct zamtrel_channel *ch, u32 pipe, struct kzmt_info_data *dh)
{
    // Pipe 0 carries writes (their completions are the packetizer's count),
    // pipe 1 reads.
    u32 done = pipe ? __atomic_load_n(&ch->dma_read_completed, __ATOMIC_RELAXED)
                    : __atomic_load_n(&ch->pkt_completed, __ATOMIC_RELAXED);
    kzmt_info_printf(dh, "%s %d %d\n", pipe ? "read" : "write", (int)done, (int)(ch->dma_desc_count[pipe] & 0xFFFFFF));
    return 0;
}

// The void pointer is whatever brevon_proc_setup registered with the file: a channel for most, the
// PCI device for bus_id and the controller device for irqs. A handler and its registration must be
// changed together.
int print_dma0(void *c, u32, struct kzmt_info_data *dh) { return print_dma(chan(c), 0, dh); }
int print_dma1(void *c, u32, struct kzmt_info_data *dh) { return print_dma(chan(c), 1, dh); }

int print_program(void *c, u32, struct kzmt_info_data *dh)
{
    const struct zmt_chan_resources *r = &chan(c)->res;
    kzmt_info_printf(dh, "programs issued: %20lu\npage pads:       %20lu\npage pad bytes:  %20lu\n", (ul)r->releases,
                     (ul)r->pads, (ul)r->pad_bytes);
    return 0;
}

int print_firmware(void *c, u32, struct kzmt_info_data *dh)
{
    // Prints the build number stored in the device, whereas board_info reads the registers afresh.
    kzmt_info_printf(dh, "%d\n", (int)dev_of(chan(c))->fw_build);
    return 0;
}

int print_bus_id(void *c, u32, struct kzmt_info_data *dh)
{
    const char *n = kzmt_pci_name((kzmt_pci_dev *)c);
    kzmt_info_printf(dh, "%s\n", n ? n : "");
    return 0;
}

int print_board_info(void *c, u32, struct kzmt_info_data *dh)
{
    struct zamtrel_channel *ch = chan(c);
    struct zamtrel_nand_device *d = dev_of(ch);
    const struct zmt_nand_geometry *g = &ch->geom;
    // The cast comes first so that the whole product is computed in 64 bits.
    u64 bytes = (u64)g->num_erase_blocks * g->block_num_pages * g->page_size;
    kzmt_info_printf(dh, "Zamtrel %s\n", d->product_name);
    // Adding half of 2^30 before the shift rounds to the nearest unit: 1.6 becomes 2 and 1.4
    // becomes 1.
    kzmt_info_printf(dh, "   Size:         %d GBytes unformatted\n", (int)((bytes + (1ull << 29)) >> 30));
    kzmt_info_printf(dh, "   Product:      %s\n", d->product_name);
    kzmt_info_printf(dh, "   SN:           %s\n", d->board_serial);
    u32 b = zmt_csr_read(ch, k_fw_build);
    // Two values of the first register are markers rather than builds and send the reader to the
    // second one. After 105900 its content is offset by 100000, so 7 prints as 100007; after
    // 0xCAFECAFE it is taken as it stands.
    if (b == 105900)
        b = zmt_csr_read(ch, k_fw_build_ext) + 100000;
    else if (b == 0xCAFECAFEu)
        b = zmt_csr_read(ch, k_fw_build_ext);
    kzmt_info_printf(dh, "   Curr FW Ver:  %d\n", (int)b);
    u32 cell = ch->nand.cell_kind;
    // A non-zero nand_value makes the type SLC whatever the cell kind says; the raw kind still
    // appears after "em-".
    if (d->mid.nand_value)
        kzmt_info_printf(dh, "   NAND type:    %s (em-%d)\n", "SLC", (int)cell);
    else
        kzmt_info_printf(dh, "   NAND type:    %s (%d)\n", cell == 0 ? "SLC" : cell == 1 ? "MLC" : "unknown", (int)cell);
    // One register read supplies both figures, the maximum from the upper 16 bits, so they belong
    // together.
    u32 t = zmt_csr_read(ch, ZMT_SM_TEMP);
    s32 avg = zmt_sm_temp_c(t), max = zmt_sm_temp_c(t >> 16);
    kzmt_info_printf(dh, "   Internal temp: %d C avg, %d C max\n", (int)avg, (int)max);
    u32 on = 0, off = 0;
    zmt_thermal_core_limits(ch, &on, &off);
    // The average decides, not the maximum, and a value equal to the limit already prints the
    // warning.
    if (avg >= (s32)off)
        kzmt_info_printf(dh, "     *** temperature over threshold, please increase your BIOS fan speed settings\n");
    return 0;
}

// The order follows the indexes of ecc_stats and serves both the ecc and interval-ecc files, so
// labels and counters must be reordered together.
const char *const k_ecc_labels[6] = {"ecc errors",
                                     "ecc bits corrected",
                                     "total equalization retry",
                                     "total equalization retry attempts",
                                     "total parity substitutions",
                                     "total parity sub attempts"};

int print_ecc(void *c, u32, struct kzmt_info_data *dh)
{
    const struct zamtrel_channel *ch = chan(c);
    for (u32 i = 0; i < 6; i++)
        kzmt_info_printf(dh, "%s: %lu\n", k_ecc_labels[i], (ul)ch->ecc_stats[i]);
    return 0;
}

// Shows growth since the last delivered reading: with 100 remembered and 130 now it prints 30, and
// the next read starts from 130. The remembered set belongs to the device, so all readers share
// one interval.
int print_interval_ecc(void *c, u32, struct kzmt_info_data *dh)
{
    struct zamtrel_channel *ch = chan(c);
    u64 *was = dev_of(ch)->info_ecc_saved;
    for (u32 i = 0; i < 6; i++) {
        // Taken once, so a correction counted between printing and remembering is not lost but
        // falls into the next interval.
        u64 now = ch->ecc_stats[i];
        kzmt_info_printf(dh, "%s: %lu\n", k_ecc_labels[i], (ul)(now - was[i]));
        // A request renders once to measure and once into the buffer: only
        // the rendering that delivers the text moves the remembered set.
        if (dh->buffer)
            was[i] = now;
    }
    return 0;
}

int print_bus_enumerated(void *c, u32, struct kzmt_info_data *dh)
{
    kzmt_info_printf(dh, "%s\n", chan(c)->bus_enum_check ? "yes" : "no");
    return 0;
}

int print_upsets(void *c, u32, struct kzmt_info_data *dh)
{
    const struct zamtrel_channel *ch = chan(c);
    kzmt_info_printf(dh, "SBEU  : %d\n", (int)ch->seu_single);
    kzmt_info_printf(dh, "SBEU-F: %d\n", (int)ch->seu_fatal);
    kzmt_info_printf(dh, "MBEU  : %d\n", (int)ch->seu_multi);
    return 0;
}

int print_offline(void *c, u32, struct kzmt_info_data *dh)
{
    kzmt_info_printf(dh, "%u\n", chan(c)->cpl_offline_queued);
    return 0;
}

int print_mem_current(void *c, u32, struct kzmt_info_data *dh)
{
    const struct zamtrel_channel *ch = chan(c);
    // The statistics are consulted only once they are marked ready; until then the file shows 0.
    kzmt_info_printf(dh, "%lu\n", (ul)(ch->memstat_ready ? zmt_memstat_current(&ch->memstat) : 0));
    return 0;
}

int print_mem_peak(void *c, u32, struct kzmt_info_data *dh)
{
    const struct zamtrel_channel *ch = chan(c);
    kzmt_info_printf(dh, "%lu\n", (ul)(ch->memstat_ready ? zmt_memstat_peak(&ch->memstat) : 0));
    return 0;
}

int print_irqs(void *c, u32, struct kzmt_info_data *dh)
{
    // Here the context is the controller device, not its channel. A missing PCI device and a
    // failed lookup print the same text.
    struct zamtrel_nand_device *d = (struct zamtrel_nand_device *)c;
    u32 irq = 0;
    if (!d->pdev || kzmt_get_irq_number(d->pdev, &irq) != 0)
        kzmt_info_printf(dh, "not available.\n");
    else
        kzmt_info_printf(dh, "%u\n", irq);
    return 0;
}

// ---- power monitor --------------------------------------------------------------------------

int print_pm_shunt(void *c, u32, struct kzmt_info_data *dh)
{
    // Reading this file performs a live bus transfer that may sleep. A failed transfer shows as 0,
    // just like a true zero.
    kzmt_info_printf(dh, "%d\n", (int)brevon_power_monitor_shunt_microvolts(board_channel(c)));
    return 0;
}

int print_pm_bus(void *c, u32, struct kzmt_info_data *dh)
{
    kzmt_info_printf(dh, "%d\n", (int)brevon_power_monitor_bus_millivolts(board_channel(c)));
    return 0;
}

int print_pm_power(void *c, u32, struct kzmt_info_data *dh)
{
    // The cast brings back the sign that the unsigned return type hides.
    kzmt_info_printf(dh, "%d\n", (int)brevon_power_monitor_power_milliwatts(board_channel(c)));
    return 0;
}

int print_pm_current(void *c, u32, struct kzmt_info_data *dh)
{
    // The reading is a signed 16-bit value widened to u32, so the cast through s16 shows a reverse
    // current as a negative number.
    kzmt_info_printf(dh, "%d\n", (int)(s16)brevon_power_monitor_current_milliamps(board_channel(c)));
    return 0;
}

int print_pm_shunt_peaks(void *c, u32, struct kzmt_info_data *dh)
{
    // Preset because brevon_power_monitor_shunt_peaks leaves an output alone when its read fails;
    // such a peak prints as 0.
    u32 first = 0, second = 0;
    brevon_power_monitor_shunt_peaks(board_channel(c), &first, &second);
    // The second peak, register 8, is printed before the first, register 7; bus_peaks_millivolts
    // uses the same order.
    kzmt_info_printf(dh, "%d %d\n", (int)second, (int)first);
    return 0;
}

int print_pm_bus_peaks(void *c, u32, struct kzmt_info_data *dh)
{
    // The result code is ignored, so the presets stand in for whatever was not read.
    u16 first = 0, second = 0;
    (void)brevon_power_monitor_bus_peaks(board_channel(c), &first, &second);
    kzmt_info_printf(dh, "%d %d\n", (int)second, (int)first);
    return 0;
}

int print_pm_power_peak(void *c, u32, struct kzmt_info_data *dh)
{
    kzmt_info_printf(dh, "%d\n", (int)brevon_power_monitor_power_peak(board_channel(c)));
    return 0;
}

int print_pm_events(void *c, u32, struct kzmt_info_data *dh)
{
    // No chip access: the count and time are kept by zmt_power_throttle_compute in the device that
    // owns the board services.
    struct zamtrel_nand_device *d = dev_of(board_channel(c));
    kzmt_info_printf(dh, "%lu\n", (ul)d->smp.power_count);
    kzmt_info_printf(dh, "%ld\n", (long)d->smp.power_last);
    return 0;
}

// ---- software-ECC correction histogram -------------------------------------------------------

struct hist_snapshot {
    // Line number in the output: pad rows first, then totals at `pads`, then events at pads + 1.
    // It moves in step with the reader's *pos.
    u32 position;
    // `stride` is the number of columns stored per row and `bits` how many of them are printed, at
    // most `stride`.
    u32 pads, bits, stride;
    // Corrected bits over all shown pads, each column weighted by its bit count.
    u64 grand;
    u64 *rows;     // k_hist_rows + 1 rows of `stride` counts: pads, events, totals
    // Size of the whole allocation, needed again by kzmt_vfree.
    size_t bytes;
};

void hist_free(struct hist_snapshot *s)
{
    // hist_start and hist_next can both end with null, and hist_stop passes on whatever item it is
    // given.
    if (!s)
        return;
    // The rows lie in the same allocation as the struct, so this one call releases both.
    kzmt_vfree(s, s->bytes);
}

// Copies the live table and sums it once, so the pad lines and totals of a pass agree even while
// corrections go on. Every start takes a new copy, so output resumed at a later position can show
// newer counts. The returned snapshot belongs to the iteration and is released by hist_next at the
// end or by hist_stop.
void *hist_start(void *c, u64 *pos, struct kzmt_info_data *)
{
    struct zamtrel_channel *ch = chan(c);
    u32 pads = ch->geom.total_pads > 32 ? 32 : ch->geom.total_pads;
    // The two extra lines are totals and events, so 4 pads give positions 0 to 5. Without a table
    // the file is empty.
    if (*pos >= (u64)pads + 2 || !ch->soft_ecc_corrections)
        return nullptr;
    // At least one column, so the row arithmetic never works with a zero stride.
    u32 stride = ch->ecc.t ? ch->ecc.t : 1;
    u32 bits = ch->geom.ecc_correctable < stride ? ch->geom.ecc_correctable : stride;
    size_t bytes = sizeof(struct hist_snapshot) + sizeof(u64) * (size_t)stride * (k_hist_rows + 1);
    // The totals row exists only in the snapshot, so one row is allowed on top of the source size.
    // With a stride of 8 the source must hold 33 * 8 * 8 = 2112 bytes, which is what the copy
    // below reads.
    if (bytes - sizeof(struct hist_snapshot) > ch->soft_ecc_corrections_bytes + sizeof(u64) * stride)
        return nullptr;   // a table smaller than its geometry says
    struct hist_snapshot *s = (struct hist_snapshot *)kzmt_vmalloc(bytes);
    if (!s)
        return nullptr;
    s->bytes = bytes;
    s->position = (u32)*pos;
    s->pads = pads;
    s->bits = bits;
    s->stride = stride;
    // The struct contains 64-bit members, so the address just behind it is aligned for the counts.
    s->rows = (u64 *)(s + 1);
    kzmt_memcpy(s->rows, ch->soft_ecc_corrections, sizeof(u64) * (size_t)stride * k_hist_rows);
    u64 *totals = s->rows + (size_t)stride * k_hist_rows;
    s->grand = 0;
    for (u32 col = 0; col < stride; col++) {
        u64 sum = 0;
        // Sums the shown pads only; row 32 counts whole events and must stay out of the bit
        // totals.
        for (u32 p = 0; p < pads; p++)
            sum += s->rows[(size_t)p * stride + col];
        totals[col] = sum;
        // Column 0 stands for one corrected bit, hence col + 1: sums of 5 and 2 in the first two
        // columns add 5 + 4 = 9.
        s->grand += (u64)(col + 1) * sum;
    }
    return s;
}

void *hist_next(void *, void *item, u64 *pos)
{
    struct hist_snapshot *s = (struct hist_snapshot *)item;
    ++*pos;
    s->position++;
    if (s->position < s->pads + 2)
        return s;
    // Released here because the null returned next leaves hist_stop with no pointer to the
    // snapshot.
    hist_free(s);
    return nullptr;
}

void hist_stop(void *, void *item) { hist_free((struct hist_snapshot *)item); }

int hist_show(void *, void *item, struct kzmt_info_data *dh)
{
    const struct hist_snapshot *s = (const struct hist_snapshot *)item;
    const u64 *row;
    if (s->position < s->pads) {
        kzmt_info_printf(dh, "pad %u:", s->position);
        row = s->rows + (size_t)s->position * s->stride;
    } else if (s->position == s->pads) {
        kzmt_info_printf(dh, "totals:");
        row = s->rows + (size_t)s->stride * k_hist_rows;
    } else if (s->position == s->pads + 1) {
        kzmt_info_printf(dh, "events:");
        // The events row stays at index 32 even when fewer pads are shown, because the source
        // table keeps its 32 pad rows.
        row = s->rows + (size_t)s->stride * 32;
    } else {
        return -EINVAL;
    }
    u64 total = 0;
    for (u32 b = 1; b <= s->bits; b++) {
        kzmt_info_printf(dh, " %u=%lu", b, (ul)row[b - 1]);
        // Pad rows weight each count by its bits, events are counted plainly: counts 3 and 1 total
        // 5 on a pad line and 4 on the events line.
        total += s->position == s->pads + 1 ? row[b - 1] : (u64)b * row[b - 1];
    }
    // The totals line prints the precomputed sum, which also includes stored columns beyond the
    // printed ones.
    kzmt_info_printf(dh, " total=%lu\n", (ul)(s->position == s->pads ? s->grand : total));
    return 0;
}

const struct kzmt_info_seq_ops k_hist_ops = {hist_start, hist_next, hist_stop, hist_show};

}  // namespace

int brevon_proc_setup(struct zamtrel_nand_device *dev)
{
    // Without the parent directory there is nowhere to put the files, and that counts as success.
    if (!zmt_brevon_kinfo_dir)
        return 0;
    struct zamtrel_channel *ch = &dev->channel;
    const u32 ro = KZMT_INFO_MODE_RO;
    int rc = kzmt_info_create_dir(zmt_brevon_kinfo_dir, dev->name, &dev->info_dir);
    if (rc)
        return rc;
    // Cleared before the interval-ecc file is created, so its first reading shows the full counts
    // since zero.
    kzmt_memset(dev->info_ecc_saved, 0, sizeof dev->info_ecc_saved);
    // A file that cannot be created is skipped without an error; only a failed directory ends the
    // set-up. What exists by then stays, and brevon_proc_teardown finds it through the saved
    // directory pointers.
    struct kzmt_info_node *dir = dev->info_dir;
    (void)kzmt_info_create_text(dir, "dma0", ro, print_dma0, ch);
    (void)kzmt_info_create_text(dir, "dma1", ro, print_dma1, ch);
    (void)kzmt_info_create_text(dir, "program", ro, print_program, ch);
    (void)kzmt_info_create_text(dir, "firmware_version", ro, print_firmware, ch);
    (void)kzmt_info_create_text(dir, "bus_id", ro, print_bus_id, dev->pdev);
    (void)kzmt_info_create_text(dir, "board_info", ro, print_board_info, ch);
    (void)kzmt_info_create_text(dir, "ecc", ro, print_ecc, ch);
    (void)kzmt_info_create_text(dir, "interval-ecc", ro, print_interval_ecc, ch);
    (void)kzmt_info_create_text(dir, "bus_enumerated", ro, print_bus_enumerated, ch);
    (void)kzmt_info_create_seqf(dir, "soft_ecc_corrections", ro, &k_hist_ops, ch);
    (void)kzmt_info_create_text(dir, "fpga_upsets", ro, print_upsets, ch);
    (void)kzmt_info_create_text(dir, "completions_queued_for_offline_cpu", ro, print_offline, ch);
    rc = kzmt_info_create_dir(dir, "mem_stats", &dev->info_mem);
    if (rc)
        return rc;
    (void)kzmt_info_create_text(dev->info_mem, "alloced_bytes", ro, print_mem_current, ch);
    (void)kzmt_info_create_text(dev->info_mem, "high_bytes", ro, print_mem_peak, ch);
    // The directory appears only on devices whose own monitor flag is set, though its files read
    // through the board's owning channel.
    if (dev->power_monitor_present) {
        rc = kzmt_info_create_dir(dir, "power_monitor", &dev->info_power);
        if (rc)
            return rc;
        struct kzmt_info_node *pm = dev->info_power;
        (void)kzmt_info_create_text(pm, "shunt_microvolts", ro, print_pm_shunt, ch);
        (void)kzmt_info_create_text(pm, "bus_millivolts", ro, print_pm_bus, ch);
        (void)kzmt_info_create_text(pm, "power_milliwatts", ro, print_pm_power, ch);
        (void)kzmt_info_create_text(pm, "current_milliamps", ro, print_pm_current, ch);
        (void)kzmt_info_create_text(pm, "shunt_peaks_microvolts", ro, print_pm_shunt_peaks, ch);
        (void)kzmt_info_create_text(pm, "bus_peaks_millivolts", ro, print_pm_bus_peaks, ch);
        (void)kzmt_info_create_text(pm, "power_peak_milliwatts", ro, print_pm_power_peak, ch);
        (void)kzmt_info_create_text(pm, "event_counter", ro, print_pm_events, ch);
    }
    (void)kzmt_info_create_text(dir, "irqs", ro, print_irqs, dev);
    return 0;
}

// Removes the two subdirectories before the directory that contains them.
int brevon_proc_teardown(struct zamtrel_nand_device *dev)
{
    // Without the "brevon" directory the nodes went with it.
    if (zmt_brevon_kinfo_dir && dev->info_power)
        kzmt_info_remove_node(&dev->info_power);
    if (zmt_brevon_kinfo_dir && dev->info_mem)
        kzmt_info_remove_node(&dev->info_mem);
    if (zmt_brevon_kinfo_dir && dev->info_dir)
        kzmt_info_remove_node(&dev->info_dir);
    // Cleared in any case, so a repeated teardown finds nothing to remove and no stale node
    // pointer survives.
    dev->info_power = dev->info_mem = dev->info_dir = nullptr;
    return 0;
}
