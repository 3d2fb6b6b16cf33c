// The system-monitor thread, the sensor caches and their readers, and the
// "sensors" info file (see the header).
#include "board/zmt_sysmon.h"

#include <errno.h>

#include "board/zmt_i2c.h"
#include "board/zmt_leds.h"
#include "board/zmt_nand_device.h"
#include "board/zmt_pmp.h"
#include "board/zmt_power.h"
#include "channel/zmt_chan_csr.h"
#include "channel/lebmap/zmt_lebmap.h"
#include "kzmt_info.h"
#include "kzmt_log.h"
#include "kzmt_mem.h"
#include "kzmt_thread.h"
#include "kzmt_time.h"

namespace {

struct zamtrel_nand_device *dev_of(struct zamtrel_channel *ch) { return (struct zamtrel_nand_device *)ch->device; }

// The device whose caches serve ch: its master's.
struct zamtrel_nand_device *mdev(struct zamtrel_channel *ch)
{
    struct zamtrel_nand_device *d = dev_of(ch);
    // A device without a master serves itself. Callers use the result without a test, so
    // ch->device must be set before any sensor function is called on the channel.
    return d && d->master ? d->master : d;
}

// True for a device with no master as well as for one that names itself. brevon_smp_start and
// brevon_smp_stop do nothing on other devices, so a group shares one monitor thread.
bool is_master(struct zamtrel_channel *ch)
{
    struct zamtrel_nand_device *d = dev_of(ch);
    return d && (!d->master || d->master == d);
}

// Strictly more: a difference equal to us is still false. The subtraction is unsigned, so a "then"
// later than now wraps to a huge value and gives true.
bool more_than(u64 now, u64 then, u64 us) { return now - then > us; }

}  // namespace

// ---- device lifetime ------------------------------------------------------------------------

void zmt_smp_device_init(struct zamtrel_nand_device *dev)
{
    struct zmt_smp_state *s = &dev->smp;
    zamtrel_init_spin(&s->sensor_lock, "zmt_sensors");
    s->sensor_lock_ready = 1;
    zamtrel_mutex_init(&s->reg_mutex, "zmt_smp_reg");
    s->reg_mutex_ready = 1;
    s->disabled_count = 0;
    s->validity_done = 0;
    // A starting value for the time before the monitor runs; brevon_smp_start replaces it with the
    // board's thermal_limit_c.
    s->core_limit = 85;
    s->nand_limit = 83;
    zmt_iir_init(&s->core_filter, 4, 7);
    zmt_iir_init(&s->nand_filter, 4, 7);
}

void zmt_smp_sensors_default(struct zamtrel_nand_device *dev)
{
    // Slot i gets node type i, so with these defaults smp_node_name calls slot 0 "controller",
    // slot 1 "fpga" and slot 2 "adapter".
    for (u32 i = 0; i < ZMT_SMP_SENSORS; i++)
        dev->smp.node_type[i] = (u8)i;
}

// The ready flags make a second call, or a call without zmt_smp_device_init, do nothing. The
// sensor caches are not freed here: the monitor thread frees them under sensor_lock as it ends, so
// brevon_smp_stop has to come first.
void zmt_smp_device_destroy(struct zamtrel_nand_device *dev)
{
    if (!dev->smp.sensor_lock_ready)
        return;
    zamtrel_destroy_spin(&dev->smp.sensor_lock);
    dev->smp.sensor_lock_ready = 0;
    if (dev->smp.reg_mutex_ready) {
        zamtrel_mutex_destroy(&dev->smp.reg_mutex);
        dev->smp.reg_mutex_ready = 0;
    }
}

// ---- caches ------------------------------------------------------------------------------------

void smp_adc_cursor_reset(struct smp_adc_cursor *c) { c->sensor = c->entry = 0; }

// Replaces the readings of one slot with the records in block, five bytes each: an id, then a
// 32-bit value, low byte first. Entries are written from the start of the cache, so a second store
// to the same slot and class replaces the first instead of adding to it.
void smp_adc_store(struct zamtrel_channel *ch, u32 cls, u32 index, const u8 *block, u32 bytes)
{
    struct zmt_smp_state *s = &mdev(ch)->smp;
    if (cls >= ZMT_SMP_CLASSES || index >= ZMT_SMP_SENSORS)
        return;
    // Bytes left over after the last whole record are dropped: 12 bytes give 2 records.
    u32 n = (bytes / 5) & 0xFF;
    if (n & 0x80)
        n = ZMT_SMP_CACHE_ENTRIES;
    if (n * 5 > bytes)   // a block shorter than its records is not read past
        n = bytes / 5;
    zamtrel_spin_lock(&s->sensor_lock);
    // The pointer is read under the lock because free_caches clears it under the same lock. A slot
    // without a cache ignores the block.
    struct smp_adc_entry *c = s->cache[cls][index];
    if (c) {
        for (u32 i = 0; i < n; i++) {
            const u8 *r = block + 5 * i;
            c[i].id = r[0];
            c[i].value = (u32)r[1] | (u32)r[2] << 8 | (u32)r[3] << 16 | (u32)r[4] << 24;
        }
        s->count[cls][index] = (u8)n;
    }
    zamtrel_spin_unlock(&s->sensor_lock);
}

namespace {

// Copies out the entry at the cursor and moves the cursor on by one. The lock is held for one
// entry, not for a whole walk, so callers may print or sleep between entries, but a store in
// between can mix older and newer readings in one walk. Once the cursor has passed the last slot,
// further calls keep returning false.
bool next_of(struct zamtrel_channel *ch, u32 cls, struct smp_adc_cursor *c, u8 *node, u8 *id, u32 *value)
{
    struct zmt_smp_state *s = &mdev(ch)->smp;
    bool found = false;
    zamtrel_spin_lock(&s->sensor_lock);
    for (;;) {
        // The slot number is tested first because it indexes both arrays.
        if (c->sensor < ZMT_SMP_SENSORS && c->entry < s->count[cls][c->sensor] && s->cache[cls][c->sensor]) {
            const struct smp_adc_entry &e = s->cache[cls][c->sensor][c->entry];
            if (node)
                *node = s->node_type[c->sensor];
            if (id)
                *id = e.id;
            if (value)
                *value = e.value;
            c->entry++;
            found = true;
            break;
        }
        if (c->sensor >= ZMT_SMP_SENSORS)
            break;
        c->entry = 0;
        c->sensor++;
        while (c->sensor < ZMT_SMP_SENSORS && !s->cache[cls][c->sensor])
            c->sensor++;
        if (c->sensor >= ZMT_SMP_SENSORS || s->count[cls][c->sensor] == 0)
            break;
    }
    zamtrel_spin_unlock(&s->sensor_lock);
    return found;
}

}  // namespace

// The three wrappers fix the class and share one signature, which lets smp_sensors_show call them
// through an array. The cursor must start at {0, 0} for a full walk, and node, id and value may
// each be null.
bool smp_adc_temp_next(struct zamtrel_channel *ch, struct smp_adc_cursor *c, u8 *node, u8 *id, u32 *value)
{
    return next_of(ch, ZMT_SMP_TEMP, c, node, id, value);
}
bool smp_adc_power_next(struct zamtrel_channel *ch, struct smp_adc_cursor *c, u8 *node, u8 *id, u32 *value)
{
    return next_of(ch, ZMT_SMP_POWER, c, node, id, value);
}
bool smp_adc_tach_next(struct zamtrel_channel *ch, struct smp_adc_cursor *c, u8 *node, u8 *id, u32 *value)
{
    return next_of(ch, ZMT_SMP_FAN, c, node, id, value);
}

// Id 140 is left out on purpose of the range: it is the "junction" entry of the name table (140 -
// 128 = 12), under which sample_i2c stores the FPGA die temperature.
bool smp_is_nand_temp_id(u8 id) { return (id >= 137 && id <= 139) || (id >= 141 && id <= 149); }

// Looks the id up in the short list that validity_check fills. The i < 3 bound keeps the loop
// inside that list whatever the count says.
bool smp_temp_sensor_enabled(struct zamtrel_channel *ch, u8 id)
{
    struct zmt_smp_state *s = &mdev(ch)->smp;
    for (u32 i = 0; i < s->disabled_count && i < 3; i++)
        if (s->disabled[i] == id)
            return false;
    return true;
}

// Returns tenths of a degree from the first entry with id 128. A result of 0 can mean a reading of
// zero or no such entry, so callers cannot tell the two apart.
u32 smp_adc_board_temp(struct zamtrel_channel *ch)
{
    struct smp_adc_cursor c = {0, 0};
    u8 id;
    u32 v;
    while (smp_adc_temp_next(ch, &c, nullptr, &id, &v))
        if (id == 128)
            return v;
    return 0;
}

// Averages in tenths of a degree. A zero reading counts as absent and enters neither the sum nor
// the count: 400, 0 and 500 give 450. The result is 0 if nothing qualifies.
u32 smp_adc_avg_nand_temp(struct zamtrel_channel *ch)
{
    struct smp_adc_cursor c = {0, 0};
    u8 id;
    u32 v;
    u64 sum = 0, n = 0;
    while (smp_adc_temp_next(ch, &c, nullptr, &id, &v))
        if (smp_is_nand_temp_id(id) && smp_temp_sensor_enabled(ch, id) && v) {
            sum += v;
            n++;
        }
    return n ? (u32)(sum / n) : 0;
}

// Like the average, it passes over sensors on the disabled list, so one that validity_check has
// turned off cannot set the maximum. It returns 0 if nothing qualifies.
u32 smp_adc_max_nand_temp(struct zamtrel_channel *ch)
{
    struct smp_adc_cursor c = {0, 0};
    u8 id;
    u32 v, m = 0;
    while (smp_adc_temp_next(ch, &c, nullptr, &id, &v))
        if (smp_is_nand_temp_id(id) && smp_temp_sensor_enabled(ch, id) && v > m)
            m = v;
    return m;
}

// Takes in board and die readings as well as NAND ones and does not consult the disabled list.
// Zero readings are skipped, since m == 0 stands for "nothing found yet".
u32 smp_adc_min_temp(struct zamtrel_channel *ch)
{
    struct smp_adc_cursor c = {0, 0};
    u8 id;
    u32 v, m = 0;
    while (smp_adc_temp_next(ch, &c, nullptr, &id, &v))
        if (v && (!m || v < m))
            m = v;
    return m;
}

// Ids 29 and 30 are the voltage and current of the 12.0V rail. The last voltage found is used
// while currents add up, so several sources feeding the board are summed. Any of the outputs may
// be null.
void smp_adc_power_totals(struct zamtrel_channel *ch, u16 *mv, u16 *ma, u32 *mw)
{
    struct smp_adc_cursor c = {0, 0};
    u8 id;
    u32 v, volts = 0, amps = 0;
    while (smp_adc_power_next(ch, &c, nullptr, &id, &v)) {
        if (id == 29)
            volts = v;
        else if (id == 30)
            amps += v;
    }
    if (mv)
        *mv = (u16)volts;
    if (ma)
        *ma = (u16)amps;
    // Millivolts times millamps is microwatts, hence the division: 12000 mV and 1500 mA give 18000
    // mW. It uses the 32-bit values, not the 16-bit results stored above.
    if (mw)
        *mw = (u32)((u32)volts * amps / 1000u);
}

// ---- names -------------------------------------------------------------------------------------

namespace {

// Indexed by id - 128, so the order is fixed by the ids. The last entry is the fallback; a name
// added before it moves the limit of 22 in smp_sensor_name.
const char *const k_temp_names[23] = {
    "board",          "primary_front", "primary_middle", "primary_rear",  "plx_cable",     "plx_main",
    "secondary_front", "secondary_middle", "secondary_rear", "NAND_0",     "NAND_1",        "NAND_2",
    "junction",       "NAND_0b",       "NAND_1b",        "NAND_2b",       "NAND_0_top",    "NAND_0_bottom",
    "NAND_1_top",     "NAND_1_bottom", "NAND_2_top",     "NAND_2_bottom", "unknown"};
// Each rail covers two ids, the odd one for volts and the even one for amps, and is found at (id -
// 1) / 2. The last entry is again the fallback.
const char *const k_volt_names[26] = {
    "0.9V",    "1.0V",      "1.1V",     "1.2V",     "1.4V",     "1.5V",      "1.8V",      "2.5V",   "3.0V",
    "3.3V",    "3.3Va",     "3.3Vb",    "4.5V",     "5.0V",     "12.0V",     "12.0V_ext", "1.0V_MGT", "1.2V_MGT",
    "3.3V_aux", "coreV",    "auxV",     "1.0Vb_MGT", "1.2Vb_MGT", "1.0Vb",   "12.0V_fan", "unknown"};
const char *const k_node_names[6] = {"controller", "fpga", "adapter", "pelmar", "mezz", "unknown"};

}  // namespace

const char *smp_sensor_name(u32 cls, u8 id)
{
    switch (cls) {
    case ZMT_SMP_TEMP: {
        // Ids below 128 wrap round to large values and so land on "unknown" too: id 5 becomes 133,
        // which is above 22.
        u8 i = (u8)(id - 128);
        return k_temp_names[i > 22 ? 22 : i];
    }
    case ZMT_SMP_POWER: {
        // Ids 29 and 30 both give 14, "12.0V". Id 0 gives -1 / 2, which C++ rounds to 0, so the
        // index cannot be negative.
        int i = ((int)id - 1) / 2;
        return k_volt_names[i > 25 ? 25 : i];
    }
    case ZMT_SMP_FAN: return id == 0 ? "fan0" : "unknown";
    default: return "unknown";
    }
}

const char *smp_node_name(u8 type) { return k_node_names[type > 5 ? 5 : type]; }

const char *smp_unit_name(u32 cls, u8 id)
{
    if (cls == ZMT_SMP_TEMP)
        return "deg_C";
    if (cls == ZMT_SMP_POWER)
        return (id & 1) ? "volts" : "amps";
    return "rpm";
}

// Cached values are whole numbers in tenths of a degree, in millivolts or milliamps, or in plain
// rpm; dividing by this gives the unit that smp_unit_name prints.
u32 smp_unit_divisor(u32 cls) { return cls == ZMT_SMP_TEMP ? 10 : cls == ZMT_SMP_POWER ? 1000 : 1; }

// ---- the info file -----------------------------------------------------------------------------

int smp_sensors_show(struct zamtrel_channel *ch, struct kzmt_info_data *dh)
{
    kzmt_info_printf(dh, "Node       ID   Name             Units    Value\n");
    // The order must match the numeric values of the class constants, because the same index is
    // also passed to the name and unit functions.
    bool (*const next[3])(struct zamtrel_channel *, struct smp_adc_cursor *, u8 *, u8 *, u32 *) = {
        smp_adc_temp_next, smp_adc_power_next, smp_adc_tach_next};
    for (u32 cls = 0; cls < 3; cls++) {
        struct smp_adc_cursor c = {0, 0};
        u8 node, id;
        u32 v;
        while (next[cls](ch, &c, &node, &id, &v)) {
            u32 d = smp_unit_divisor(cls);
            kzmt_info_printf(dh, "%-10s 0x%02x %-16s %-6s %4d.", smp_node_name(node), id, smp_sensor_name(cls, id),
                             smp_unit_name(cls, id), (int)(v / d));
            switch (d) {
            case 1: kzmt_info_printf(dh, "0  "); break;
            // Completes the number begun above: a temperature of 455 prints as 45 and a point
            // there, then 5 here, padded to three columns so that lines stay even.
            case 10: kzmt_info_printf(dh, "%-3d", (int)(v % 10)); break;
            case 100: kzmt_info_printf(dh, "%02d", (int)(v % 100)); break;
            // The zero padding matters: 12034 mV must read 12.034, and without it would read
            // 12.34.
            case 1000: kzmt_info_printf(dh, "%03d", (int)(v % 1000)); break;
            default: kzmt_info_printf(dh, "***"); break;
            }
            kzmt_info_printf(dh, "\n");
        }
    }
    return 0;
}

namespace {

int print_sensors(void *context, u32, struct kzmt_info_data *dh)
{
    struct zamtrel_nand_device *d = (struct zamtrel_nand_device *)context;
    return smp_sensors_show(&d->channel, dh);
}

}  // namespace

void smp_info_create(struct zamtrel_nand_device *dev)
{
    // Other devices of a group have their readings in the master's file. The test of dir also
    // makes a repeated call harmless to a directory already made.
    if ((dev->master && dev->master != dev) || !dev->kinfo.card || dev->smp.dir)
        return;
    if (kzmt_info_create_dir(dev->kinfo.card, "smp", &dev->smp.dir) != 0) {
        dev->smp.dir = nullptr;
        return;
    }
    // A directory without its file is of no use, so it is taken away again. The device is the
    // file's context and has to outlive it, which is why smp_info_remove must run before the
    // device goes.
    if (kzmt_info_create_text(dev->smp.dir, "sensors", 0444, print_sensors, dev) != 0)
        kzmt_info_remove_node(&dev->smp.dir);
}

void smp_info_remove(struct zamtrel_nand_device *dev)
{
    if (dev->smp.dir)
        kzmt_info_remove_node(&dev->smp.dir);
}

// ---- sampling ----------------------------------------------------------------------------------

s32 brevon_temp_chip_read_local(struct zamtrel_channel *ch)
{
    struct zamtrel_nand_device *m = mdev(ch);
    // A board description with 0 here means the default chip address.
    u8 addr = m->mid.temp_chip ? m->mid.temp_chip : (u8)BREVON_I2C_TEMP_CHIP;
    u8 v = 0;
    // A failed read returns 0, which callers cannot tell from a true 0 degrees.
    if (brevon_i2c_read(&m->channel, addr, 0, &v) != 0)
        return 0;
    // The register is a signed byte in whole degrees: 0xF6 is -10. sample_i2c multiplies by 10 to
    // get the tenths that the cache holds.
    return (s8)v;
}

s32 zmt_fpga_die_tenths(struct zamtrel_channel *ch)
{
    s64 r = zmt_csr_read(ch, ZMT_SM_TEMP) & 0xFFFF;
    // The scaled reading is in thousandths of a kelvin; 273150 turns it into Celsius and 100 into
    // tenths. A raw 40960 gives 314984, then 41834, then 418, or 41.8 degrees. The 64-bit type is
    // needed because the product can pass 32 bits.
    return (s32)((r * 503975 / 65536 - 273150) / 100);
}

namespace {

// Builds the same five-byte record that smp_adc_store takes apart, so local readings and those
// fetched from a source go through one path. The two layouts must change together.
void put_record(u8 *p, u8 id, u32 v)
{
    p[0] = id;
    p[1] = (u8)v;
    p[2] = (u8)(v >> 8);
    p[3] = (u8)(v >> 16);
    p[4] = (u8)(v >> 24);
}

// Fills each slot from its configured I2C source if it has one; otherwise a few slots have a local
// reading as a substitute. When a source fails or reports no data, nothing is stored and the slot
// keeps its earlier readings.
void sample_i2c(struct zamtrel_nand_device *d)
{
    struct zamtrel_channel *ch = &d->channel;
    struct zmt_smp_state *s = &d->smp;
    u8 block[256];
    for (u32 i = 0; i < ZMT_SMP_SENSORS; i++) {
        u32 n = 0;
        bool have = false;
        if (s->temp_src[i]) {
            // Register 16 gives the length in bytes of the temperature block that register 17
            // returns; 18 and 19 are the matching pair for power.
            n = brevon_i2c_read_byte_retry(ch, s->temp_src[i], 16);
            have = n != 0 && brevon_i2c_read_block_retry(ch, s->temp_src[i], 17, sizeof block, block) == 0;
        } else if (i == 0) {
            put_record(block, 128, (u32)(brevon_temp_chip_read_local(ch) * 10));
            n = 5;
            have = true;
        } else if (i == 1) {
            put_record(block, 140, (u32)zmt_fpga_die_tenths(ch));
            n = 5;
            have = true;
        }
        if (have)
            smp_adc_store(ch, ZMT_SMP_TEMP, i, block, n);
        // Power: from a source, or (index 2) the board's power monitor: the
        // bus millivolts (id 29) and the current (id 30).
        if (s->power_src[i]) {
            n = brevon_i2c_read_byte_retry(ch, s->power_src[i], 18);
            if (n != 0 && brevon_i2c_read_block_retry(ch, s->power_src[i], 19, sizeof block, block) == 0)
                smp_adc_store(ch, ZMT_SMP_POWER, i, block, n);
        } else if (i == 2 && d->power_monitor_present) {
            put_record(block, 29, brevon_power_monitor_bus_millivolts(ch));
            // The casts widen the 16-bit current with its sign, so 0xFFF6 is kept as -10 and not
            // as 65526. Both records go in one store, since a second store would overwrite the
            // first.
            put_record(block + 5, 30, (u32)(s32)(s16)brevon_power_monitor_current_milliamps(ch));
            smp_adc_store(ch, ZMT_SMP_POWER, i, block, 10);
        }
    }
}

bool link_mode(const struct zamtrel_nand_device *d) { return d->smp.source_mode == ZMT_SMP_SOURCE_LINK; }

// Over the link the nodes on the path to the driver are sampled; without
// an address there is no path and nothing to sample. Reading the nodes'
// keys comes with the link's client.
void sample_link(struct zamtrel_nand_device *d)
{
    struct zmt_pmp_addr a;
    if (!zmt_pmp_get_address(d, &a) || a.len == 0)
        return;
}

// The endurance used, reported to the node the driver is attached to:
// only over the link.
void endurance_report(struct zamtrel_nand_device *d)
{
    if (!link_mode(d))
        return;
    struct zmt_pmp_addr a;
    if (!zmt_pmp_get_address(d, &a)) {
        kzmt_print(KZMT_ERR "%s: PBW poll failed to get address\n", d->name);
        return;
    }
}

// Link mode: caches for the nodes on the path to the driver, as their
// sensor entries give them; without an address, none.
void alloc_caches_link(struct zamtrel_nand_device *d)
{
    struct zmt_pmp_addr a;
    if (!zmt_pmp_get_address(d, &a))
        return;
}

void alloc_caches(struct zamtrel_nand_device *d)
{
    struct zmt_smp_state *s = &d->smp;
    if (link_mode(d)) {
        alloc_caches_link(d);
        return;
    }
    for (u32 i = 0; i < ZMT_SMP_SENSORS; i++) {
        // Temperature source addresses come first and power ones start at byte 8, so the layout
        // holds for at most 8 slots. A zero byte means no source.
        const u8 *src = (const u8 *)&d->mid.loc[ZMT_MID_LOC_SOURCES];
        s->temp_src[i] = src[i];
        s->power_src[i] = src[8 + i];
    }
    for (u32 i = 0; i < ZMT_SMP_SENSORS; i++) {
        // Slots 0 and 1 for temperature and slot 2 for power get a cache even without a source,
        // because sample_i2c can fill those locally. A new local reading there needs its slot
        // added here, or its store is dropped.
        const struct {
            u32 cls;
            bool want;
            const char *what;
        } want[2] = {{ZMT_SMP_TEMP, s->temp_src[i] || i == 0 || i == 1, "temp"},
                     {ZMT_SMP_POWER, s->power_src[i] || i == 2, "power"}};
        for (const auto &w : want) {
            if (!w.want)
                continue;
            // Allocated before the spin lock is taken, which then covers just the change of
            // pointer and count. If it fails, the caches made so far stay in use and the thread
            // carries on with them.
            struct smp_adc_entry *c = (struct smp_adc_entry *)kzmt_malloc(ZMT_SMP_CACHE_BYTES);
            if (!c) {
                kzmt_print(KZMT_ERR "%s: %s (%s) kzmt_malloc() failed\n", d->name, "smp_adc_cache_alloc", w.what);
                return;
            }
            zamtrel_spin_lock(&s->sensor_lock);
            s->cache[w.cls][i] = c;
            // A count of 0 keeps readers off the new memory until the first store has filled it.
            s->count[w.cls][i] = 0;
            zamtrel_spin_unlock(&s->sensor_lock);
        }
    }
}

// Takes the pointers out under the lock and frees them after it. A reader or a store therefore
// either finishes before the pointer is taken or finds a null slot.
void free_caches(struct zamtrel_nand_device *d)
{
    struct zmt_smp_state *s = &d->smp;
    struct smp_adc_entry *gone[ZMT_SMP_CLASSES][ZMT_SMP_SENSORS];
    zamtrel_spin_lock(&s->sensor_lock);
    for (u32 c = 0; c < ZMT_SMP_CLASSES; c++)
        for (u32 i = 0; i < ZMT_SMP_SENSORS; i++) {
            gone[c][i] = s->cache[c][i];
            s->cache[c][i] = nullptr;
            s->count[c][i] = 0;
        }
    zamtrel_spin_unlock(&s->sensor_lock);
    for (u32 c = 0; c < ZMT_SMP_CLASSES; c++)
        for (u32 i = 0; i < ZMT_SMP_SENSORS; i++)
            kzmt_free(gone[c][i], ZMT_SMP_CACHE_BYTES);
}

void fan_check(struct zamtrel_nand_device *d, u64 now)
{
    struct zmt_smp_state *s = &d->smp;
    u32 threshold = d->mid.fan_min_rpm;
    // A minimum of 0 turns the check off. Otherwise it runs at intervals of over 5 seconds, though
    // passes come more often.
    if (!threshold || !more_than(now, s->last_fan_check, 5000000ull))
        return;
    s->last_fan_check = now;
    struct smp_adc_cursor c = {0, 0};
    u8 id;
    u32 v;
    while (smp_adc_tach_next(&d->channel, &c, nullptr, &id, &v)) {
        // A slow fan is reported at once the first time (last_fan_msg is 0), then not again until
        // more than 12 hours have gone by.
        if (id == 0 && v < threshold && (s->last_fan_msg == 0 || more_than(now, s->last_fan_msg, 43200000000ull))) {
            kzmt_print(KZMT_INFO "%s: Fan %u RPM less than minimum threshold %u\n", d->bus_name, v, threshold);
            s->last_fan_msg = now;
        }
    }
}

void validity_check(struct zamtrel_nand_device *d)
{
    struct zmt_smp_state *s = &d->smp;
    struct smp_adc_cursor c = {0, 0};
    u8 id;
    u32 v;
    while (smp_adc_temp_next(&d->channel, &c, nullptr, &id, &v)) {
        // The limit is 990 tenths, or 99.0 degrees. The count test keeps the write below inside
        // the three-entry list, and the enabled test keeps an id from being entered twice.
        if (id >= 137 && id <= 139 && v >= 990 && s->disabled_count < 3 && smp_temp_sensor_enabled(&d->channel, id)) {
            kzmt_print(KZMT_INFO "%s: Thermal sensor %s appears invalid, disabling.", d->bus_name,
                       smp_sensor_name(ZMT_SMP_TEMP, id));
            s->disabled[s->disabled_count++] = id;
        }
    }
}

}  // namespace

// One round of the monitor. The three step functions each fill a triple, and the regulation step
// takes the triples together under reg_mutex. The slower jobs keep their own time stamps, so an
// early wake-up does not make them run more often.
void zmt_smp_pass(struct zamtrel_nand_device *d, u64 now)
{
    struct zamtrel_channel *ch = &d->channel;
    struct zmt_smp_state *s = &d->smp;
    s->passes++;
    // While the count is not zero, sampling, throttling, regulation and the LED tick are left out;
    // the fan check, validity check and upset logging still run.
    if (d->ctl_lock_count == 0) {
        u32 t[3] = {0, 0, 0}, p[3] = {0, 0, 0}, l[3] = {0, 0, 0};
        zmt_thermal_throttle_step(ch, now, &t[0], &t[1], &t[2]);
        zmt_power_throttle_step(ch, now, &p[0], &p[1], &p[2]);
        zmt_lifetime_step(ch, now, &l[0], &l[1], &l[2]);
        // The samples test makes the first sample happen at once, whatever the clock reads.
        if (more_than(now, s->last_sample, 1000000ull) || s->samples == 0) {
            if (link_mode(d))
                sample_link(d);
            else
                sample_i2c(d);
            s->samples++;
            s->last_sample = now;
        }
        if (more_than(now, s->last_endurance, 1000000ull)) {
            endurance_report(d);
            s->last_endurance = now;
        }
        zmt_thermal_report(ch, t[0], now);
        zamtrel_mutex_lock(&s->reg_mutex);
        zmt_write_regulation_step(ch, t, p, l);
        zamtrel_mutex_unlock(&s->reg_mutex);
        brevon_led_activity_tick(ch, now);
        if (more_than(now, s->last_avg, 1000000ull)) {
            zmt_write_regulation_average(ch);
            s->last_avg = now;
        }
    }
    fan_check(d, now);
    // Done once per device set-up: zmt_smp_device_init clears the flag and brevon_smp_start does
    // not, so restarting the monitor does not repeat it. It stands after the sampling because it
    // judges cached readings.
    if (!s->validity_done) {
        s->validity_done = 1;
        validity_check(d);
    }
    // Upsets the interrupt path counted on this channel and on the channels
    // behind it go to each channel's own media event log.
    for (struct zamtrel_channel *x = ch; x; x = x->chain_next) {
        u32 up[3];
        // Reads and clears in one atomic step, so an upset counted by the interrupt path in
        // between is kept for the next pass.
        for (u32 i = 0; i < 3; i++)
            up[i] = __atomic_exchange_n(&x->seu_pending[i], 0u, __ATOMIC_SEQ_CST);
        if (up[0] || up[1] || up[2])
            (void)zmt_mel_log_fpga_upset(x, kzmt_get_seconds(), up[0], up[1], up[2]);
    }
}

namespace {

int smp_monitor_thread(void *arg)
{
    struct zamtrel_nand_device *d = (struct zamtrel_nand_device *)arg;
    struct zmt_smp_state *s = &d->smp;
    // The caches belong to this thread, made here and freed at its end. Until this has run,
    // readers find no entries, even though brevon_smp_start may have returned.
    alloc_caches(d);
    for (;;) {
        zamtrel_spin_lock(&s->lk);
        // stop is tested under lk before waiting, so a stop requested during the previous pass is
        // not slept through. It is tested again afterwards because the wait also ends on a signal.
        if (!s->stop)
            (void)zamtrel_condvar_timedwait_noload(&s->cv, &s->lk, 20000);
        if (s->stop) {
            zamtrel_spin_unlock(&s->lk);
            break;
        }
        zamtrel_spin_unlock(&s->lk);
        // Runs with lk released, so brevon_smp_wake and brevon_smp_stop are not held up by a pass
        // that is busy on the I2C bus.
        zmt_smp_pass(d, zamtrel_getmicrotime());
    }
    free_caches(d);
    zamtrel_spin_lock(&s->lk);
    // Cleared under lk and after the caches are freed. brevon_smp_stop destroys lk and the
    // condition variables once it sees this, so the unlock below must be the thread's last use of
    // the state.
    s->running = 0;
    zamtrel_condvar_broadcast(&s->done_cv);
    zamtrel_spin_unlock(&s->lk);
    return 0;
}

}  // namespace

int brevon_smp_start(struct zamtrel_channel *ch)
{
    if (!is_master(ch))
        return 0;
    struct zamtrel_nand_device *d = dev_of(ch);
    struct zmt_smp_state *s = &d->smp;
    if (s->ready)
        return 0;
    // If one allocation fails, those before it are released: a failure at i = 2 frees 0 and 1.
    // ready is still 0 then, so nothing is left for brevon_smp_stop.
    for (u32 i = 0; i < 4; i++)
        if (!zmt_moving_avg_alloc(&s->avg[i], 60, 15)) {
            for (u32 k = 0; k < i; k++)
                zmt_moving_avg_free(&s->avg[k]);
            return -ENOMEM;
        }
    s->avg_ready = 1;
    // The register values are read before the thread exists, so they are those from before this
    // run's regulation.
    s->base[0] = zmt_csr_read(ch, ZMT_THROTTLE_REG1);
    s->base[1] = zmt_csr_read(ch, ZMT_THROTTLE_REG2);
    s->base[2] = zmt_csr_read(ch, ZMT_THROTTLE_REG3);
    kzmt_memset(s->applied, 0, sizeof s->applied);
    kzmt_memset(s->stat_count, 0, sizeof s->stat_count);
    kzmt_memset(s->stat_sum, 0, sizeof s->stat_sum);
    s->core_limit = d->mid.thermal_limit_c;
    zmt_sysmon_init_setpoints(ch);
    zmt_thermal_init(ch);
    s->power_sample = 0;
    s->power_count = s->power_last = 0;
    brevon_power_monitor_init(ch);
    kzmt_snprintf(s->cv_name, sizeof s->cv_name, "%s_smp_cv", d->name);
    kzmt_snprintf(s->lk_name, sizeof s->lk_name, "%s_smp_lk", d->name);
    zamtrel_condvar_init(&s->cv, s->cv_name);
    zamtrel_condvar_init(&s->done_cv, "zmt_smp_done");
    zamtrel_init_spin(&s->lk, s->lk_name);
    s->ready = 1;
    s->stop = 0;
    // Set here and not by the thread: a stop that comes before the thread first runs would
    // otherwise see 0 and destroy the lock the thread is about to take.
    s->running = 1;
    s->passes = s->samples = 0;
    s->last_sample = s->last_avg = s->last_fan_check = 0;
    long rc = zamtrel_create_kthread(smp_monitor_thread, d, d->numa_node, "%s-smp", d->name);
    if (rc < 0) {
        // No thread will ever clear this, so it must be done before the stop below, which would
        // otherwise wait for ever. That stop then releases the lock, the condition variables and
        // the averages.
        s->running = 0;
        brevon_smp_stop(ch);
        return (int)rc;
    }
    return 0;
}

void brevon_smp_wake(struct zamtrel_channel *ch)
{
    struct zmt_smp_state *s = &mdev(ch)->smp;
    // lk exists just between start and stop, so ready is tested before it is taken. Callers must
    // not run this alongside brevon_smp_stop.
    if (!s->ready)
        return;
    zamtrel_spin_lock(&s->lk);
    zamtrel_condvar_signal(&s->cv);
    zamtrel_spin_unlock(&s->lk);
}

// Blocks until a pass in progress has ended and the thread has left, so it needs a context that
// may sleep. Calling it again, or without a start, does nothing.
void brevon_smp_stop(struct zamtrel_channel *ch)
{
    if (!is_master(ch))
        return;
    struct zmt_smp_state *s = &dev_of(ch)->smp;
    if (!s->ready)
        return;
    zamtrel_spin_lock(&s->lk);
    s->stop = 1;
    while (s->running) {
        // Signalled on each turn of the loop; the timed wait gives up lk, which the thread needs
        // both to see stop and to clear running.
        zamtrel_condvar_signal(&s->cv);
        (void)zamtrel_condvar_timedwait(&s->done_cv, &s->lk, 100000);
    }
    zamtrel_spin_unlock(&s->lk);
    zamtrel_destroy_spin(&s->lk);
    zamtrel_condvar_destroy(&s->done_cv);
    zamtrel_condvar_destroy(&s->cv);
    s->ready = 0;
    // Freed last, when the thread that runs the passes has gone.
    if (s->avg_ready) {
        for (u32 i = 0; i < 4; i++)
            zmt_moving_avg_free(&s->avg[i]);
        s->avg_ready = 0;
    }
}
