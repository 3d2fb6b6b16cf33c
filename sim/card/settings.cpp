// Card settings: defaults, validation and the "card.conf" text form.
#include <card/nand_parts.h>
#include <card/pci_ids.h>
#include <card/settings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <variant>

namespace card {
namespace {

using Member = std::variant<std::string Settings::*, u32 Settings::*, u16 Settings::*,
                            u8 Settings::*, bool Settings::*, std::array<u8, 8> Settings::*,
                            ExecMode Settings::*>;

// Ties a name in the text to a member of Settings. The member's type, held by the variant, selects
// the parser in set_value and the printer in get_value, so a setting of an existing type needs
// only a new row.
struct Key {
    const char *name;
    Member member;
    bool optional = false;  // may be missing from a card directory's text
};

// Every setting, in the order "card.conf" lists them.
const Key kKeys[] = {
    {"name", &Settings::name},
    {"pci_row", &Settings::pci_row},
    {"subsystem_vendor", &Settings::subsystem_vendor},
    {"revision", &Settings::revision},
    {"msi", &Settings::msi},
    {"paged_layout", &Settings::paged_layout},
    {"board_id", &Settings::board_id},
    {"fw_version", &Settings::fw_version},
    {"fw_build", &Settings::fw_build},
    {"fw_build_ext", &Settings::fw_build_ext},
    {"controller_count", &Settings::controller_count},
    {"fw_rev_1224", &Settings::fw_rev_1224},
    {"reg_122c", &Settings::reg_122c},
    {"ctrl_clock_hz", &Settings::ctrl_clock_hz},
    {"nand_clock_hz", &Settings::nand_clock_hz},
    {"iface_opt", &Settings::iface_opt},
    {"read_pipe_base", &Settings::read_pipe_base},
    {"powercut_level", &Settings::powercut_level},
    {"dyn_eq", &Settings::dyn_eq},
    {"rate_limit", &Settings::rate_limit},
    {"whitening_gen", &Settings::whitening_gen},
    {"banks", &Settings::banks},
    {"fw_banks", &Settings::fw_banks},
    {"data_pads", &Settings::data_pads},
    {"parity_pads", &Settings::parity_pads},
    {"nand_id", &Settings::nand_id},
    {"page_bytes", &Settings::page_bytes},
    {"spare_bytes", &Settings::spare_bytes},
    {"pages_shift", &Settings::pages_shift},
    {"dies", &Settings::dies},
    {"block_shift", &Settings::block_shift},
    {"blocks_per_die", &Settings::blocks_per_die},
    {"ecc_corr_mode", &Settings::ecc_corr_mode},
    {"ecc_poly", &Settings::ecc_poly},
    {"ecc_codeword_bits", &Settings::ecc_codeword_bits},
    {"ecc_data_bits", &Settings::ecc_data_bits},
    {"ecc_correctable", &Settings::ecc_correctable},
    {"ecc_hw_correction", &Settings::ecc_hw_correction},
    {"leb_range_base", &Settings::leb_range_base},
    {"leb_range_num", &Settings::leb_range_num},
    {"nor_fw_record", &Settings::nor_fw_record, true},
    {"nor_device_id", &Settings::nor_device_id, true},
    {"nor_locked", &Settings::nor_locked, true},
    {"optrom", &Settings::optrom, true},
    {"optrom_base", &Settings::optrom_base, true},
    {"vccint_mv", &Settings::vccint_mv, true},
    {"vccaux_mv", &Settings::vccaux_mv, true},
    {"die_temp_c", &Settings::die_temp_c, true},
    {"board_eeproms", &Settings::board_eeproms, true},
    {"product_name", &Settings::product_name, true},
    {"board_serial", &Settings::board_serial, true},
    {"board_type", &Settings::board_type, true},
    {"powercut_capability", &Settings::powercut_capability, true},
    {"rated_endurance_tb", &Settings::rated_endurance_tb, true},
    {"rated_lifespan_days", &Settings::rated_lifespan_days, true},
    {"thermal_limit_c", &Settings::thermal_limit_c, true},
    {"reserve_reduced_write", &Settings::reserve_reduced_write, true},
    {"reserve_read_only", &Settings::reserve_read_only, true},
    {"reserve_warning", &Settings::reserve_warning, true},
    {"reserve_manufacturer", &Settings::reserve_manufacturer, true},
    {"erase_count_threshold", &Settings::erase_count_threshold, true},
    {"lifetime_capable", &Settings::lifetime_capable, true},
    {"lifetime_allow_disable", &Settings::lifetime_allow_disable, true},
    {"lifetime_allow_enable", &Settings::lifetime_allow_enable, true},
    {"lifetime_allow_config", &Settings::lifetime_allow_config, true},
    {"smp_boot_mode", &Settings::smp_boot_mode, true},
    {"i2c_selector", &Settings::i2c_selector, true},
    {"selector_port", &Settings::selector_port, true},
    {"adapter_eeprom", &Settings::adapter_eeprom, true},
    {"adapter_serial", &Settings::adapter_serial, true},
    {"adapter_type", &Settings::adapter_type, true},
    {"board_temp_c", &Settings::board_temp_c, true},
    {"power_monitor", &Settings::power_monitor, true},
    {"board_power_mw", &Settings::board_power_mw, true},
    {"external_power", &Settings::external_power, true},
    {"exec", &Settings::exec, true},
    {"nand_latency", &Settings::nand_latency, true},
};

// Parses an unsigned number in base 0: "16" and "0x10" both give 16, and "010" is octal and gives
// 8. `*out` is written only on success.
bool parse_u64(const std::string &v, u64 max, u64 *out)
{
    // strtoull accepts a sign and turns "-1" into the largest value, so signs are refused up
    // front. An empty string would otherwise parse as 0.
    if (v.empty() || v[0] == '-' || v[0] == '+') return false;
    // strtoull sets errno on overflow but does not clear it on success, so an old error would fail
    // a good number.
    errno = 0;
    char *end = nullptr;
    unsigned long long x = std::strtoull(v.c_str(), &end, 0);
    // `*end` catches trailing characters, as in "12x".
    if (errno || *end != '\0' || x > max) return false;
    *out = x;
    return true;
}

// Stripping "\r" lets files with CRLF line ends parse. Blanks inside the text stay, and a string
// of blanks alone becomes empty.
std::string trim(const std::string &s)
{
    size_t a = s.find_first_not_of(" \t\r");
    if (a == std::string::npos) return {};
    size_t b = s.find_last_not_of(" \t\r");
    return s.substr(a, b - a + 1);
}

// Parses `v` by the type of the member. On failure it returns false and leaves the member as it
// was.
bool set_value(Settings &s, const Key &k, const std::string &v)
{
    return std::visit(
        [&](auto m) -> bool {
            using T = std::remove_reference_t<decltype(s.*m)>;
            u64 x = 0;
            if constexpr (std::is_same_v<T, std::string>) {
                // A line is split at its first '=', so "name = a=b" arrives here as "a=b" and is
                // refused. A '#' is refused too, which means that a comment cannot follow a string
                // value on the same line.
                if (v.empty() || v.find_first_of("\n=#") != std::string::npos) return false;
                s.*m = v;
            } else if constexpr (std::is_same_v<T, bool>) {
                // Only these lower-case words count; "True" or "on" is an error and does not
                // become false.
                if (v == "1" || v == "true" || v == "yes") s.*m = true;
                else if (v == "0" || v == "false" || v == "no") s.*m = false;
                else return false;
            } else if constexpr (std::is_same_v<T, ExecMode>) {
                if (v == "thread") s.*m = ExecMode::thread;
                else if (v == "inline") s.*m = ExecMode::inline_;
                else if (v == "step") s.*m = ExecMode::step;
                else return false;
            } else if constexpr (std::is_same_v<T, std::array<u8, 8>>) {
                // Expects exactly eight hex bytes separated by blanks. They collect in a local
                // array, so a bad byte halfway leaves the setting untouched.
                std::istringstream in(v);
                std::array<u8, 8> id{};
                std::string byte;
                size_t n = 0;
                while (in >> byte) {
                    // The n == 8 test stops a ninth byte before it is stored past the end of the
                    // array. The "0x" prefix forces base 16, so "10" means 16 here and "2c" means
                    // 44.
                    if (n == 8 || byte.size() > 2 || !parse_u64("0x" + byte, 0xff, &x)) return false;
                    id[n++] = static_cast<u8>(x);
                }
                if (n != 8) return false;
                s.*m = id;
            } else {
                // The limit is the largest value of the member's own type: 255 for u8, 65535 for
                // u16. A value of 256 for a u8 setting is therefore refused and not cut down to 0.
                if (!parse_u64(v, static_cast<u64>(static_cast<T>(~T{0})), &x)) return false;
                s.*m = static_cast<T>(x);
            }
            return true;
        },
        k.member);
}

// The counterpart of set_value: each type is printed in a form that set_value reads. Numbers come
// out in decimal without leading zeros, so base 0 parsing cannot take them for octal.
std::string get_value(const Settings &s, const Key &k)
{
    return std::visit(
        [&](auto m) -> std::string {
            using T = std::remove_cvref_t<decltype(s.*m)>;
            char buf[64];
            if constexpr (std::is_same_v<T, std::string>) {
                return s.*m;
            } else if constexpr (std::is_same_v<T, bool>) {
                return s.*m ? "1" : "0";
            } else if constexpr (std::is_same_v<T, ExecMode>) {
                return exec_mode_name(s.*m);
            } else if constexpr (std::is_same_v<T, std::array<u8, 8>>) {
                const auto &id = s.*m;
                std::snprintf(buf, sizeof buf, "%02x %02x %02x %02x %02x %02x %02x %02x", id[0],
                              id[1], id[2], id[3], id[4], id[5], id[6], id[7]);
                return buf;
            } else {
                std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(s.*m));
                return buf;
            }
        },
        k.member);
}

// A power of two has a single bit set, which x & (x - 1) clears: 8 & 7 is 0, but 6 & 5 is 4. Zero
// needs its own test because it would pass the second one.
bool is_pow2(u32 x) { return x && !(x & (x - 1)); }

}  // namespace

// These names must match the words that set_value accepts, since to_text writes them and the
// parser reads them back.
const char *exec_mode_name(ExecMode m)
{
    switch (m) {
    case ExecMode::thread: return "thread";
    case ExecMode::inline_: return "inline";
    case ExecMode::step: return "step";
    }
    // Reached only for a value outside the enumeration; set_value does not accept "?".
    return "?";
}

// One bank with seven data pads and one parity pad. Members not assigned here keep the defaults of
// Settings.
Settings small_card_settings()
{
    Settings s;
    s.name = "small";
    s.banks = 1;
    s.fw_banks = 1;
    s.data_pads = 7;
    s.parity_pads = 1;
    s.leb_range_base = 0;
    s.leb_range_num = 32;
    s.exec = ExecMode::inline_;
    return s;
}

// Applies the environment to a copy and leaves the caller's settings unchanged.
Settings run_time_settings(const Settings &s)
{
    Settings r = s;
    const char *v = std::getenv("ZMT_CARD_NAND_LATENCY");
    // Only the exact value "1" counts. Step mode is left alone, because turning on latency also
    // switches the card to thread mode.
    if (v && std::strcmp(v, "1") == 0 && r.exec != ExecMode::step) {
        r.exec = ExecMode::thread;
        r.nand_latency = true;
    }
    return r;
}

// Returns the first broken rule as text, or an empty string when all hold. The order matters in
// places, as later tests rely on earlier ones.
std::string validate(const Settings &s)
{
    if (s.name.empty()) return "name is empty";
    if (s.pci_row >= kPciIdRows) return "pci_row is not a row of the PCI id table";
    if (s.banks < 1 || s.banks > 8) return "banks must be 1 to 8";
    // win_init packs this into the upper half of a register with `banks` in the lower half.
    if (s.fw_banks < s.banks || s.fw_banks > 16) return "fw_banks must be banks to 16";
    if (s.parity_pads > 1) return "parity_pads must be 0 or 1";
    // The limit covers both kinds of pad: 32 data pads pass without a parity pad but fail with
    // one.
    if (s.data_pads < 1 || s.total_pads() > 32) return "data_pads + parity_pads must be 1 to 32";
    // The value is shifted to bit 30 of the features register, where a 32-bit word has room for
    // two bits.
    if (s.whitening_gen > 3) return "whitening_gen must be 0 to 3";
    if (s.powercut_level > 0xffff) return "powercut_level must fit 16 bits";
    if (s.vccint_mv > 4000 || s.vccaux_mv > 4000) return "vccint_mv and vccaux_mv must be at most 4000";
    if (s.die_temp_c > 200) return "die_temp_c must be at most 200";
    if (s.selector_port > 1) return "selector_port must be 0 or 1";
    // The page, die and block settings are checked only when nand_id is not found among the known
    // parts. With a known id, wrong values in them pass here unnoticed.
    if (!find_nand_part(s.nand_id.data())) {
        if (s.page_bytes == 0 || s.page_bytes > 65536 || s.spare_bytes > 4096)
            return "page_bytes must be 1 to 65536 and spare_bytes at most 4096";
        if (s.pages_shift > 10) return "pages_shift must be at most 10";
        if (s.dies < 1 || s.dies > 8 || !is_pow2(s.dies)) return "dies must be 1, 2, 4 or 8";
        // block_shift is tested first so that the shift of 1u stays defined. With a block_shift of
        // 10, blocks_per_die may be 1 to 1024.
        if (s.block_shift > 16 || s.blocks_per_die == 0 || s.blocks_per_die > (1u << s.block_shift))
            return "blocks_per_die must be 1 to 2^block_shift, block_shift at most 16";
    }
    // win_init places some of these in pairs in one register, 16 bits each, so a larger value
    // would spill into its neighbour.
    if (s.ecc_data_bits > 0xffff || s.ecc_codeword_bits > 0xffff || s.ecc_correctable > 0xffff ||
        s.ecc_hw_correction > 0xffff || s.ecc_poly > 0xffff)
        return "ECC parameters must fit 16 bits";
    if (s.ecc_hw_correction > s.ecc_correctable)
        return "ecc_hw_correction must not exceed ecc_correctable";
    // The ECC chunk is ecc_data_bits rounded up to whole bytes; the data path
    // steps through pages chunk by chunk, so an empty chunk cannot be laid out.
    if (s.ecc_data_bits < 8) return "ecc_data_bits must be at least 8 (one byte per chunk)";
    if (s.ecc_codeword_bits < s.ecc_data_bits)
        return "ecc_codeword_bits must not be below ecc_data_bits";
    return {};
}

// Writes all keys, optional ones included, in table order. The heading starts with '#', so the
// parser skips it.
std::string to_text(const Settings &s)
{
    std::string out = "# card settings\n";
    for (const Key &k : kKeys) out += std::string(k.name) + " = " + get_value(s, k) + "\n";
    return out;
}

// Shared by both readers below. Keys absent from the text keep the values that `*out` had on
// entry. With `complete` set, every key not marked optional must appear.
static bool parse_text(const std::string &text, Settings *out, std::string *err, bool complete)
{
    // All changes go to this copy, so any failure leaves `*out` as it was.
    Settings s = *out;
    std::istringstream in(text);
    std::string line;
    unsigned lineno = 0;
    std::set<std::string> seen;
    // Captures `lineno` by reference and so names the line being read at the time of the call.
    // `err` may be null.
    auto fail = [&](const std::string &why) {
        if (err) *err = "line " + std::to_string(lineno) + ": " + why;
        return false;
    };
    while (std::getline(in, line)) {
        ++lineno;
        std::string t = trim(line);
        // A '#' starts a comment only as the first character of the trimmed line.
        if (t.empty() || t[0] == '#') continue;
        size_t eq = t.find('=');
        if (eq == std::string::npos) return fail("expected \"key = value\"");
        std::string key = trim(t.substr(0, eq)), value = trim(t.substr(eq + 1));
        const Key *k = nullptr;
        for (const Key &c : kKeys)
            if (key == c.name) k = &c;
        if (!k) return fail("unknown key \"" + key + "\"");
        // A repeated key is an error, even with the same value, so neither line silently wins.
        if (!seen.insert(key).second) return fail("key \"" + key + "\" given twice");
        if (!set_value(s, *k, value)) return fail("bad value for \"" + key + "\": \"" + value + "\"");
    }
    if (complete) {
        for (const Key &k : kKeys) {
            if (!k.optional && !seen.count(k.name)) {
                // No line number here: a missing key belongs to no line.
                if (err) *err = "key \"" + std::string(k.name) + "\" is missing";
                return false;
            }
        }
    }
    // Validation waits for the whole text because some rules join two keys. Raising `banks` on one
    // line and `fw_banks` on the next would fail if each line were checked alone.
    std::string why = validate(s);
    if (!why.empty()) {
        if (err) *err = why;
        return false;
    }
    *out = s;
    return true;
}

// For partial text laid over existing settings: a missing key is no error.
bool from_text(const std::string &text, Settings *out, std::string *err)
{
    return parse_text(text, out, err, false);
}

// For text that must describe a whole card; absent optional keys still keep the caller's values.
bool from_card_text(const std::string &text, Settings *out, std::string *err)
{
    return parse_text(text, out, err, true);
}

}  // namespace card
