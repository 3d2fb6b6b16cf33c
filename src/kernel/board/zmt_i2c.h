// The board I2C bus: bit-banged lines through the controller's line
// register, unlocked register transactions for a caller holding a bus claim,
// the two-master bus selector, locked transactions, the board EEPROM, the
// system-monitor processor's boot-mode check and the adapter registry
// through which the controllers of one board share state.
//
// All bus access of all controllers is serialised by the one mutex
// "zmt_i2s_adapter". Every function here may sleep: never call one in
// interrupt context or under a spin lock. Every wait on the lines is
// bounded: a chip that holds the clock low is waited for 100 polls, and a
// bus whose lines do not read high at a start fails the transaction, as
// does a clock that never rises or a data line held low inside one.
#ifndef ZMT_I2C_H
#define ZMT_I2C_H

#include <zamtrel/zmt_types.h>

#include "kzmt_lock.h"

struct zamtrel_channel;

// Registers of the controller's window.
#define BREVON_I2C_HW_CMD 0x1000u
#define BREVON_I2C_HW_STATUS 0x1004u
#define BREVON_EEPROM_WP 0x100Cu
#define BREVON_I2C_LINES 0x1010u
// Bits of the line register.
#define BREVON_I2C_OWN 0x1u
#define BREVON_I2C_SCL_OUT 0x2u
#define BREVON_I2C_SDA_OUT 0x4u
#define BREVON_I2C_SCL_IN 0x8u
#define BREVON_I2C_SDA_IN 0x10u

// Board chips (8-bit addresses).
#define BREVON_I2C_SELECTOR 0xE0u
#define BREVON_I2C_POWER_MONITOR 0x80u
#define BREVON_I2C_SMP 0x88u
#define BREVON_I2C_SMP_BOOT 0x8Au
#define BREVON_I2C_SMP_ADAPTER 0x8Cu  // the adapter's, on boards of types 4 and 5
#define BREVON_I2C_TEMP_CHIP 0x98u
#define BREVON_I2C_LED_DRIVER 0xC4u
#define BREVON_EEPROM_BYTES 1024u

// The one bus mutex of the driver; made by the board layer's start-up.
extern zamtrel_mutex zmt_i2s_adapter;

// ---- line primitives (no mutex taken) -------------------------------------------------
void brevon_i2c_bb_begin(struct zamtrel_channel *ch);
void brevon_i2c_bb_end(struct zamtrel_channel *ch);
// 0, or -1 when the lines do not both read high before the start (a chip
// holds one low): the caller gives the transaction up.
int brevon_i2c_bb_start(struct zamtrel_channel *ch);
int brevon_i2c_bb_stop(struct zamtrel_channel *ch);
// 1 acknowledged; 0 not, also when the clock never rose or a released bit
// read low (a chip holds the data line).
int brevon_i2c_bb_write_byte(struct zamtrel_channel *ch, u8 byte);
// 0 with *out set; -1 when out is null (the lines untouched), when the
// clock never rose, or when the last byte's released acknowledge read low
// (*out untouched). last: NACK, else ACK.
int brevon_i2c_bb_read_byte(struct zamtrel_channel *ch, u8 *out, bool last);
void brevon_i2c_print_lines(struct zamtrel_channel *ch);

// ---- unlocked register transactions (the caller holds a bus claim) ----------------
int brevon_i2c_reg_read(struct zamtrel_channel *ch, u8 addr, u8 reg, u8 *out);
int brevon_i2c_reg_write(struct zamtrel_channel *ch, u8 addr, u8 reg, u8 value);

// ---- bus selector (the bus mutex held) ---------------------------------------------
int brevon_i2c_switch_select(struct zamtrel_channel *ch);
// 0 or 1, -1 for a state of neither port or no selector.
int brevon_i2c_switch_port(struct zamtrel_channel *ch);

// ---- bus mutex ----------------------------------------------------------------------
void brevon_i2c_lock(struct zamtrel_channel *ch);
void brevon_i2c_unlock(struct zamtrel_channel *ch);
int brevon_i2c_trylock(struct zamtrel_channel *ch);

// ---- locked transactions --------------------------------------------------------------
int brevon_i2c_probe(struct zamtrel_channel *ch, u8 addr);   // 1 acknowledged
int brevon_i2c_write(struct zamtrel_channel *ch, u8 addr, u8 reg, u8 value);
int brevon_i2c_write_block(struct zamtrel_channel *ch, u8 addr, u8 reg, u32 count, const u8 *data);
int brevon_i2c_read(struct zamtrel_channel *ch, u8 addr, u8 reg, u8 *out);
int brevon_i2c_read_block(struct zamtrel_channel *ch, u8 addr, u8 reg, u32 count, u8 *out);
// Up to 5 attempts without delay; 0 or -ENODEV.
int brevon_i2c_read_block_retry(struct zamtrel_channel *ch, u8 addr, u8 reg, u32 count, u8 *out);
// Up to 5 attempts, 50 ms after each failure; the byte, 0 when all failed.
u8 brevon_i2c_read_byte_retry(struct zamtrel_channel *ch, u8 addr, u8 reg);

// ---- hardware byte engine (no board service uses it) -------------------------------
int brevon_i2c_hw_wait(struct zamtrel_channel *ch);
int brevon_i2c_hw_read(struct zamtrel_channel *ch, u8 addr, u8 reg, u8 *out);
int brevon_i2c_hw_write(struct zamtrel_channel *ch, u8 addr, u8 reg, u8 value);

// ---- board EEPROM (the caller holds a bus claim) -------------------------------------
int brevon_eeprom_read(struct zamtrel_channel *ch, u8 base, u32 offset, u8 *buf, s32 count);
int brevon_eeprom_write(struct zamtrel_channel *ch, u8 base, u32 offset, const u8 *buf, s32 count);
void brevon_eeprom_set_write_protect(struct zamtrel_channel *ch, bool protect);
int brevon_eeprom_write_protected(struct zamtrel_channel *ch);

// The system-monitor processor of a master controller runs its boot loader.
bool brevon_smp_in_boot_mode(struct zamtrel_channel *ch);

// ---- adapter registry -----------------------------------------------------------------
struct zmt_adapter_entry {
    u32 unused;
    u32 brevon_adapter_led_mode;
    u64 key;
    u32 power_throttle;
    s32 switch_owner;
    struct zmt_adapter_entry *next;
};
struct zmt_adapter_registry {
    zamtrel_mutex lock;   // "zmt_throttle"
    struct zmt_adapter_entry *head;
    u8 ready;
};
extern struct zmt_adapter_registry zmt_adapters;

int zmt_adapter_registry_init(struct zmt_adapter_registry *r);
void zmt_adapter_registry_destroy(struct zmt_adapter_registry *r);
// 1 when the key is known, 0 when added, -1 without memory.
int zmt_adapter_register(struct zmt_adapter_registry *r, u64 key);
struct zmt_adapter_entry *zmt_adapter_registry_find(struct zmt_adapter_registry *r, u64 key);
u32 *zmt_adapter_led_mode_word(struct zmt_adapter_registry *r, u64 key);
s32 *zmt_adapter_switch_owner_word(struct zmt_adapter_registry *r, u64 key);
int zmt_adapter_power_get(struct zmt_adapter_registry *r, u64 key, u32 *out);
int zmt_adapter_power_set(struct zmt_adapter_registry *r, u64 key, u32 value);

#endif
