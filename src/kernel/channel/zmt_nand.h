// NAND part identification, interface timing and the NAND clock of a channel.
//
// Everything here runs during reset-and-configure, on the thread that starts
// or resets the channel, with the channel serving no request; the direct
// NAND bus steps and the clock-manager port sleep for microseconds.
#ifndef ZMT_NAND_H
#define ZMT_NAND_H

#include <zamtrel/zmt_errno.h>
#include <zamtrel/zmt_types.h>

struct zamtrel_channel;

// One interface timing record (asynchronous, toggle mode, ONFI synchronous).
struct brevon_nand_timing {
    u32 index;
    u8 tread_lo, tread00, tread_hi, twrite_lo, twrite_hi;
    u8 tcmd_lo, tcmd00, tcmd_hi, taddr_lo, taddr_hi;
    u8 tce_first, tce_second, tccs, tadl, tsel0, tsel4, tsel8, tdbsy, tcad;
    u8 tmisc16, tmisc8, tmisc0;
    u16 tdelay1_ns, tfeat_ns, tadl_ns, twrite0_ns, twrite1_ns;
    u32 bus_hold;
};

// One entry of the part table of array times.
struct brevon_nand_part {
    u8 id[5];
    u32 cell_kind;   // 2 marks the end
    u32 times[8];    // ns: tREAD, tPROG, tERASE, fourth, tSTAT, three time-outs
};

// Dynamic-equalization parameter block filled by identification.
struct zmt_eq_params {
    u8 present;
    u8 cmd[16];
    u16 count;
    u8 e[9];
};

typedef u32 (*zmt_block_remap_fn)(u32 block);

struct zmt_nand_state {
    u8 id[8];
    u8 maker;
    const struct brevon_nand_part *part;
    struct brevon_nand_timing timing[3];
    u32 iface_mode;            // 0 async, 1 toggle, 2 ONFI synchronous
    u32 iface_companion[2];
    u32 clock_period_ps, clock_delay_ps, clock_divider;
    u64 clock_hz, ctrl_clock_hz;
    u32 cell_kind;             // 1 multi-level (SLC emulation capable)
    u32 two_plane;             // 0 off; 1, 2, 3 by maker
    u32 ppb_shift;             // log2 NAND pages per erase block
    u32 block_shift;           // log2 erase blocks per die
    u32 die_shift;
    u32 die_select;
    u32 nand_page_bytes, nand_spare_bytes, dies, blocks;
    u8 page_pair;              // SLC page mapping hook on
    u8 paired_program;
    zmt_block_remap_fn block_remap;
    u32 mode_word;             // NAND mode word bits (bit 1 all parts, bit 2 Toshiba)
    u32 mode_timing[2];        // the two timing fields of the NAND mode word
    struct zmt_eq_params eq;
    u32 bus_hold;
    u32 page_buffer_bytes;     // controller page-buffer size word (two-plane fit)
    u32 read_interleave;       // G: a word of the interface timing set
    u32 turbo_boost;           // all ones = unset
};

// Part table (36 entries and the end marker).
extern const struct brevon_nand_part brevon_nand_parts[37];

// Identification: 0, or -EUNCORRECTABLEECC for an unknown or unsupported part.
int brevon_identify_nand(struct zamtrel_channel *ch, const u8 id[5]);
int brevon_two_plane_fits(struct zamtrel_channel *ch, u32 page_bytes, u32 spare_bytes);
void brevon_set_cell_kind(struct zamtrel_channel *ch, u32 kind);
u32 brevon_slc_page_map(u32 page, u32 pages, int upper);
u32 brevon_block_remap_4100(u32 block);
u32 brevon_block_remap_4148(u32 block);
u32 brevon_block_remap_4152(u32 block);
u32 brevon_block_remap_4164(u32 block);
bool brevon_nand_set_feature_checked(struct zamtrel_channel *ch, u8 feature, u8 value);

// Timing and clock.
void brevon_timing_defaults(struct zamtrel_channel *ch);
void brevon_select_nand_timings(struct zamtrel_channel *ch, u32 fallback);
void brevon_timing_overrides(struct zamtrel_channel *ch);
void brevon_write_nand_timings(struct zamtrel_channel *ch);
u32 brevon_onfi_ns_to_ticks(const struct zamtrel_channel *ch, u32 ns);
// 1 on success, 0 on failure; with fields (10 words) it only computes.
int brevon_set_nand_clock(struct zamtrel_channel *ch, u32 period_ps, u32 delay_ps, u32 divider,
                          int fast, u32 *fields);
bool brevon_onfi_timing_setup(struct zamtrel_channel *ch);
bool brevon_toggle_mode_setup(struct zamtrel_channel *ch);
bool brevon_apply_nand_clock(struct zamtrel_channel *ch);
void brevon_dump_nand_timing(struct zamtrel_channel *ch, u32 bytes_per_cycle);

// Direct NAND bus (bank numbers counted from 1).
void brevon_nand_command_cycle(struct zamtrel_channel *ch, u32 bank, u8 byte);
void brevon_nand_address_cycle(struct zamtrel_channel *ch, u32 bank, u8 byte);
void brevon_nand_data_cycle(struct zamtrel_channel *ch, u32 bank, u8 byte);
void brevon_nand_read_cycles(struct zamtrel_channel *ch, u32 bank);
int brevon_nand_get_feature(struct zamtrel_channel *ch, u8 feature, u8 *out);
void brevon_nand_set_feature(struct zamtrel_channel *ch, u8 feature, u8 value);

#endif
