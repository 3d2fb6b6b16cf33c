// A card's settings: identity, firmware, board and NAND geometry, and the
// controller's fixed parameters. They are kept in the card directory as
// "card.conf" (one "key = value" line each) and read when the card opens.
#ifndef CARD_SETTINGS_H
#define CARD_SETTINGS_H

#include <zamtrel/zmt_types.h>

#include <array>
#include <string>

namespace card {

// How the model runs the work that a doorbell or an acknowledge starts.
enum class ExecMode {
    thread,  // a worker thread of the card (hardware concurrency)
    inline_, // on the thread of the register write that started it
    step,    // only when a test calls Card::step() or its parts
};

struct Settings {
    std::string name = "card0";

    // PCI function.
    u32 pci_row = 0;          // row of kPciIds
    u16 subsystem_vendor = 0x1cf2;
    u8 revision = 1;
    bool msi = true;          // offers an MSI capability
    bool paged_layout = false;

    // Firmware and board registers.
    u32 board_id = 3;                             // low 7 bits: interface kind
    u32 fw_version = (7u << 20) | (1u << 10) | 20u;  // 7.1.20
    u32 fw_build = 110500;
    u32 fw_build_ext = 10500;                     // register 0x120C, non-zero
    u32 controller_count = 1;
    u32 fw_rev_1224 = 0;
    u32 reg_122c = 0;
    u32 ctrl_clock_hz = 200000000;
    u32 nand_clock_hz = 125000000;
    u32 iface_opt = 0;                            // register 0x1238
    u32 read_pipe_base = 256;
    u32 powercut_level = 24000;                   // hold-up level, 16 bits
    bool dyn_eq = false;
    bool rate_limit = false;
    u32 whitening_gen = 2;                        // features bits 30-31

    // Geometry.
    u32 banks = 4;          // banks on the board, 1 .. 8
    u32 fw_banks = 4;       // banks the firmware supports, banks .. 16
    u32 data_pads = 24;     // data pads per bank
    u32 parity_pads = 1;    // 0 or 1
    std::array<u8, 8> nand_id = {0x2c, 0x88, 0x04, 0x4b, 0xa9, 0x00, 0x00, 0x00};
    // Geometry of a chip whose ID is not in the part table.
    u32 page_bytes = 8192;
    u32 spare_bytes = 448;
    u32 pages_shift = 8;
    u32 dies = 1;
    u32 block_shift = 12;
    u32 blocks_per_die = 4096;

    // ECC engine parameters (registers 0x1100 .. 0x110C).
    u32 ecc_corr_mode = 1;
    u32 ecc_poly = 0x201B;
    u32 ecc_codeword_bits = 4603;
    u32 ecc_data_bits = 4096;
    u32 ecc_correctable = 39;
    u32 ecc_hw_correction = 30;

    // Board EEPROM words, kept for the EEPROM model.
    u32 leb_range_base = 0;
    u32 leb_range_num = 0xFFFF;

    // Board bring-up: the NOR flash holds the firmware record of the running
    // firmware (written at power-on from the firmware settings), and the
    // system monitor's supply and die-temperature readings.
    bool nor_fw_record = true;
    // The NOR part's device identifier (0x8919: 128-KB blocks with four
    // 32-KB blocks at the top; 0x891C: the 32-KB blocks at the bottom), and
    // whether its blocks come up locked at power-on, as such parts do.
    u32 nor_device_id = 0x8919;
    bool nor_locked = true;
    // The option ROM kept in the NOR flash at `optrom_base` (also what window
    // register 0x1248 reads): 0 none, 1 present and enabled, 2 present and
    // disabled; its version block holds 4.2.1, revision 1234.
    u32 optrom = 1;
    u32 optrom_base = 0x1E00000;
    u32 vccint_mv = 1000;
    u32 vccaux_mv = 2500;
    u32 die_temp_c = 45;

    // The board bus and its chips. With board_eeproms the controller EEPROM
    // (0xA0) holds, at power-on, a record image generated from the fields
    // below (a card directory keeps what was written to it since); without
    // it no EEPROM answers. The system-monitor processor answers at 0x88, or
    // at 0x8A when it sits in its boot loader; the bus selector at 0xE0
    // only on cards that have one.
    bool board_eeproms = false;
    std::string product_name = "Brevon-785";
    std::string board_serial = "1001";
    u32 board_type = 7;              // a controller board that is its own adapter
    u32 powercut_capability = 2;     // 0 none, 1 level-checked, 2 enabled
    u32 rated_endurance_tb = 4000;
    u32 rated_lifespan_days = 1825;
    u32 thermal_limit_c = 85;
    // The reserve figures of the device record (hundredths of a percent:
    // reduced-write and read-only margins over the format's capacity, the
    // warning's share, the maker's reserve) and the erase count at which an
    // LEB's reserved footer pages are taken out (0 = none).
    u32 reserve_reduced_write = 300;
    u32 reserve_read_only = 100;
    u32 reserve_warning = 1000;
    u32 reserve_manufacturer = 0;
    u32 erase_count_threshold = 0;
    // The lifetime extender's switches in the device record: the board
    // supports it, and lets the administrator disable it, enable it and
    // set its target date. The record always carries all four.
    bool lifetime_capable = false;
    bool lifetime_allow_disable = false;
    bool lifetime_allow_enable = false;
    bool lifetime_allow_config = false;
    bool smp_boot_mode = false;
    bool i2c_selector = false;
    // With i2c_selector: the controller of its adapter this card is, as the
    // bus selector reports it at power-on (0 the first, 1 the second).
    u32 selector_port = 0;
    // A board whose adapter has its own EEPROM (0xA8, with board_eeproms):
    // it holds the adapter's board record (adapter_serial, adapter_type),
    // while the controller EEPROM's board record names the controller
    // itself (board_serial, board_type). The adapter EEPROM is built anew
    // at every power-on.
    bool adapter_eeprom = false;
    std::string adapter_serial = "A-1001";
    u32 adapter_type = 2;            // a dual adapter
    u32 board_temp_c = 40;           // the board temperature chip's reading
    // The PCIe power monitor at 0x80 (16-bit registers, high byte first) and
    // the board's draw it measures at a 12.15 V bus; the PCIe switch's
    // sideband at 0xDE reports an external power cable (bit 2 of its
    // register 0x63C).
    bool power_monitor = false;
    u32 board_power_mw = 15000;
    bool external_power = false;

    ExecMode exec = ExecMode::thread;
    // Bank commands take the array times of registers 0x090 (read), 0x094
    // (program) and 0x098 (erase), in controller clock cycles. Only in thread
    // execution; off by default.
    bool nand_latency = false;

    u32 total_pads() const { return data_pads + parity_pads; }
};

// A small card for unit tests: one bank of 8 pads (7 data + 1 parity), the
// first NAND part of the table, a block range of 32 erase blocks, inline
// execution.
Settings small_card_settings();

// The settings a card runs with: `s`, except that ZMT_CARD_NAND_LATENCY=1 in
// the environment (a test run's choice) turns the modelled NAND latencies on
// for every card that is not stepped by hand (inline cards then run on their
// worker thread, as latencies need).
Settings run_time_settings(const Settings &s);

// Empty when the settings describe a card the model can build, else why not.
std::string validate(const Settings &s);

// "card.conf" text of the settings, every key written.
std::string to_text(const Settings &s);
// Parses "card.conf" text over the defaults in *out. Unknown keys, malformed
// values and settings that do not validate give false with *err set; *out is
// then unchanged.
bool from_text(const std::string &text, Settings *out, std::string *err);
// The same for the text of a card directory: every key that decides what the
// NAND contents mean (geometry, ECC layout, LEB range, identity) must be
// present, so a card.conf cut short never opens as a different card. Only
// run-time choices (execution mode, modelled latency) may be left out.
bool from_card_text(const std::string &text, Settings *out, std::string *err);

const char *exec_mode_name(ExecMode m);

}  // namespace card

#endif
