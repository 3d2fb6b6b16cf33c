// The plain-text report: one block per identified adapter, one per device,
// the alert sections and the VSU blocks, from the inventory's field texts
// and a few direct questions to the library through the stored handles.
#include <cstdio>
#include <iomanip>
#include <sstream>
#include <vector>

#include "alerts.h"
#include "reports.h"

namespace zmt {
namespace {

using opt_text = const std::optional<std::string>*;

// The text of a named field of a slot array, or null when absent.
const std::string* text(const field_table& table, const field_slots& slots, const char* name)
{
    const long i = find_field(table, name);
    if (i < 0 || static_cast<size_t>(i) >= slots.size() || !slots[static_cast<size_t>(i)])
        return nullptr;
    return &*slots[static_cast<size_t>(i)];
}

struct fields {
    const field_table& table;
    const field_slots& slots;
    const std::string* operator()(const char* name) const { return text(table, slots, name); }
};

// Parts joined by ", ", absent ones left out.
class joined {
public:
    explicit joined(std::ostream& o, const char* sep = ", ") : o_(o), sep_(sep) {}
    void add(const std::string& part)
    {
        if (!first_)
            o_ << sep_;
        o_ << part;
        first_ = false;
    }
    void add(const char* prefix, const std::string* value)
    {
        if (value != nullptr)
            add(prefix + *value);
    }
    bool empty() const { return first_; }

private:
    std::ostream& o_;
    const char* sep_;
    bool first_ = true;
};

bool is_own_brand(qel_handle h, const std::string* oem_sku)
{
    return (!qel_has_oem(h, nullptr) || qel_oem(h, nullptr) == 0) && oem_sku == nullptr;
}

void print_identity_line(std::ostream& o, const std::string* name, const std::string* part,
                         const std::string* serial, const std::string* oem_sku, const std::string* second_serial,
                         const std::string* oem_serial, bool own_brand)
{
    o << "\t";
    joined j(o);
    if (name != nullptr)
        j.add(*name);
    if (own_brand) {
        j.add("Product Number:", part);
        j.add("SN:", serial);
        j.add("ZMT SN:", second_serial);
    } else {
        j.add("Product Number:", oem_sku);
        j.add("SN:", oem_serial != nullptr ? oem_serial : serial);
    }
    o << "\n";
}

void print_part_number_line(std::ostream& o, const std::string* name, const std::string* legacy,
                            const std::string* replacement, bool own_brand)
{
    if (name == nullptr && legacy == nullptr && replacement == nullptr)
        return;
    o << "\t";
    joined j(o);
    if (name != nullptr)
        j.add(*name);
    if (own_brand) {
        j.add("PN:", legacy);
        j.add("Alt PN:", replacement);
    } else {
        j.add("PN:", replacement != nullptr && !replacement->empty() ? replacement : legacy);
    }
    o << "\n";
}

void print_smp_versions_line(std::ostream& o, const std::string* app, const std::string* boot)
{
    if (app != nullptr && boot != nullptr)
        o << "\tSMP(AVR) Versions: App Version: " << *app << ", Boot Version: " << *boot << "\n";
}

void print_slot_power_line(std::ostream& o, const std::string* watts)
{
    o << "\tPCIe slot available power: " << (watts != nullptr ? *watts + "W" : std::string("unavailable")) << "\n";
}

void print_pcie_errors_line(std::ostream& o, qel_handle h)
{
    const bool unrecognized = qel_has_pcie_unrecognized_reqs(h, nullptr) != 0;
    const bool fatal = qel_has_pcie_fatal_errors(h, nullptr) != 0;
    const bool nonfatal = qel_has_pcie_nonfatal_errors(h, nullptr) != 0;
    const bool correctable = qel_has_pcie_correctable_errors(h, nullptr) != 0;
    if (!nonfatal && !fatal && !unrecognized)
        return;
    o << "\tPCIe bus errors: ";
    joined j(o);
    if (correctable)
        j.add("correctable");
    if (nonfatal)
        j.add("non-fatal");
    if (fatal)
        j.add("fatal");
    if (unrecognized)
        j.add("unsupported request");
    o << "\n";
}

void print_pcie_link_line(std::ostream& o, const fields& f)
{
    const std::string* lanes = f("pcie_link_lanes");
    const std::string* speed = f("pcie_link_speed_gtps");
    const std::string* bw = f("pcie_bandwidth_mbps");
    if (lanes != nullptr && speed != nullptr && bw != nullptr)
        o << "\tPCIe negotiated link: " << *lanes << " lanes at " << *speed << " Gt/sec each, " << *bw
          << " MBytes/sec total\n";
}

void print_pcie_lines(std::ostream& o, uint64_t flags, const fields& f, qel_handle h)
{
    if (flags & 0x1000)
        print_slot_power_line(o, f("pcie_slot_power_watts"));
    if (flags & 0x2000)
        print_pcie_errors_line(o, h);
    if (flags & 0x4000)
        print_pcie_link_line(o, f);
}

void print_id_line(std::ostream& o, const fields& v)
{
    const std::string* id = v("numeric_id");
    const std::string* uid = v("persistent_uid");
    o << "\tID:" << (id != nullptr ? *id : "unavailable") << ", UUID:" << (uid != nullptr ? *uid : "unavailable")
      << "\n";
}

void print_vsu_block(std::ostream& o, const vsu_record& rec, uint64_t flags)
{
    const fields v{vsu_fields, rec.texts};
    const std::string* name = v("device_name");
    const std::string* state = v("vsu_state");
    const std::string* type = v("vsu_type");
    o << (name != nullptr ? *name : "vsu") << "\tState: " << (state != nullptr ? *state : "unavailable")
      << ", Type: " << (type != nullptr ? *type : "unavailable") << "\n";
    print_id_line(o, v);
    if (qel_has_size_bytes(rec.handle, nullptr)) {
        o << "\t" << std::setprecision(2)
          << static_cast<double>(qel_size_bytes(rec.handle, nullptr)) / 1e9 << " GBytes device size\n";
    } else {
        o << "\tCapacity information not available.\n";
    }
    if (flags & 0x20000) {
        if (qel_has_sector_size_bytes(rec.handle, nullptr)) {
            o << "\tFormat: ";
            if (const std::string* n = v("sector_count"))
                o << *n << " sectors";
            if (const std::string* s = v("sector_size_bytes"))
                o << " of " << *s << " bytes";
            o << "\n";
        } else {
            o << "\tBlock information not available.\n";
        }
        if (const std::string* s = v("in_use_physical_sectors"))
            o << "\tSectors In Use: " << *s << "\n";
        if (const std::string* s = v("max_physical_allowed_sectors"))
            o << "\tMax Physical Sectors Allowed: " << *s << "\n";
        if (const std::string* s = v("min_physical_reserved_sectors"))
            o << "\tMin Physical Sectors Reserved: " << *s << "\n";
    }
    o << "\n";
}

void write_adapter_block(std::ostream& o, const adapter_record& a, const text_options& opt)
{
    const fields f{adapter_fields, a.texts};
    const qel_handle h = a.handle;
    const bool own = is_own_brand(h, f("oem_sku"));
    const std::string* kind = f("board_kind");
    o << "Adapter: " << (kind != nullptr ? *kind : "unavailable") << "\n";
    print_identity_line(o, f("product_name"), f("part_number_sku"), f("serial_number"), f("oem_sku"),
                        f("zmt_serial_number"), f("oem_serial_number"), own);
    if (!opt.errors_only) {
        if (opt.flags & 0x40)
            print_part_number_line(o, f("board_name"), f("part_number_legacy"), f("oem_part_number_replacement"),
                                   own);
        if (opt.flags & 0x2000000)
            print_smp_versions_line(o, f("smp_app_version"), f("smp_boot_version"));
        if (qel_has_external_power_override(h, nullptr) && qel_external_power_override(h, nullptr))
            o << "\tExternal Power Override: ON\n";
        if (qel_has_external_power_connected(h, nullptr)) {
            if (qel_external_power_connected(h, nullptr)) {
                if (opt.flags & 0x400000)
                    o << "\tExternal Power: connected\n";
            } else {
                o << "\tExternal Power: NOT connected\n";
            }
        }
        if (opt.flags & 0x100000) {
            struct part {
                const char* label;
                const char* field;
                const char* unit;
            };
            const std::vector<std::pair<const char*, std::vector<part>>> rows = {
                {"\tPCIe Bus voltage: ",
                 {{"avg ", "bus_volts", "V"}, {"min ", "bus_min_volts", "V"}, {"max ", "bus_peak_volts", "V"}}},
                {"\tPCIe Bus current: ", {{"avg ", "bus_amps", "A"}, {"max ", "bus_peak_amps", "A"}}},
                {"\tPCIe Bus power: ", {{"avg ", "bus_watts", "W"}, {"max ", "bus_peak_watts", "W"}}},
            };
            for (const auto& [label, parts] : rows) {
                bool any = false;
                for (const part& p : parts)
                    any = any || f(p.field) != nullptr;
                if (!any)
                    continue;
                o << label;
                joined j(o, " ");
                for (const part& p : parts) {
                    if (const std::string* v = f(p.field))
                        j.add(p.label + *v + p.unit);
                }
                o << "\n";
            }
        }
        if (const std::string* w = f("power_limit_watts"))
            o << "\tPCIe Power limit threshold: " << *w << "W\n";
        print_pcie_lines(o, opt.flags, f, h);
    }
    o << "\tConnected Vexmar modules:\n";
    for (const device_record& d : a.devices) {
        const fields df{vxm_fields, d.texts};
        if (const std::string* n = df("device_name"))
            o << "\t  " << *n << ":";  // the identity line follows on the same line
        print_identity_line(o, nullptr, df("part_number_sku"), df("serial_number"), f("oem_sku"),
                            df("oem_serial_number"), nullptr, own);
    }
    o << "\n";
}

void write_device_block(std::ostream& o, const adapter_record& a, const device_record& d, const text_options& opt)
{
    const fields f{vxm_fields, d.texts};
    const fields af{adapter_fields, a.texts};
    const qel_handle h = d.handle;
    if (const std::string* n = f("device_name"))
        o << *n << "\t";
    const bool has_state = qel_has_vxm_state(h, nullptr);
    const uint64_t state = has_state ? qel_vxm_state(h, nullptr) : 0;
    const std::string* state_text = f("vxm_state");
    const std::string st = state_text != nullptr ? *state_text : "";
    if (!has_state) {
        o << "Status unknown";
    } else if (state == 5) {
        o << "Status unknown: Driver is in MINIMAL MODE:\n\t\t";
        if (const std::string* r = f("minimal_mode_reason"))
            o << *r;
    } else if (state == 6 || state == 7) {
        o << st << ": DEVICE IS OFFLINE. ALL READS AND WRITES WILL FAIL!\n";
    } else {
        o << st;
        // A progress the driver did not report has a text too ("Unavailable: ..."),
        // which is no percentage.
        const std::string* progress = f("client_progress_pct");
        if (state != 2 && progress != nullptr && qel_has_client_progress_pct(h, nullptr))
            o << " (" << *progress << "%)";
    }
    o << "\n";

    const uint64_t info = qel_current_info(h, nullptr);
    const uint64_t warnings = qel_current_warnings(h, nullptr);
    const uint64_t errors = qel_current_errors(h, nullptr);
    print_identity_line(o, f("board_name"), f("part_number_sku"), f("serial_number"), f("oem_sku"), nullptr,
                        nullptr, is_own_brand(h, f("oem_sku")));

    if (opt.errors_only) {
        if (warnings == 0 && errors == 0)
            o << "\n\tNo warnings or errors detected.\n";
    } else {
        const bool own = is_own_brand(h, f("oem_sku"));
        if (warnings != 0 || errors != 0)
            o << "!! --->\tThere are active errors or warnings on this device!  Read below for details.\n";
        if (opt.flags & 0x40)
            print_part_number_line(o, f("board_name"), f("part_number_legacy"), f("oem_part_number_replacement"),
                                   own);
        if (opt.flags & 0x2000000)
            print_smp_versions_line(o, f("smp_app_version"), f("smp_boot_version"));
        if (!a.unidentified) {
            if (const std::string* loc = f("location_in_adapter")) {
                o << "\tLocated in slot " << *loc;
                if (const std::string* b = af("board_name"))
                    o << " of " << *b;
                if (const std::string* s = af("zmt_serial_number"))
                    o << " SN:" << *s;
                o << "\n";
            }
        }
        if (qel_has_write_throttling_state(h, nullptr) && qel_write_throttling_state(h, nullptr) != 0) {
            if (const std::string* s = f("write_throttling_state"))
                o << "\tWARNING: " << *s << "\n";
            if (const std::string* r = f("write_throttling_reason"))
                o << "\t    " << *r << "\n";
        }
        if (qel_has_write_reg_total_level(h, nullptr) && qel_write_reg_total_level(h, nullptr) == 1)
            o << "\tWrite governing: Active\n";
        if (qel_has_lifetime_ext_capable(h, nullptr) && qel_lifetime_ext_capable(h, nullptr) &&
            !(qel_has_lifetime_ext_enabled(h, nullptr) && qel_lifetime_ext_enabled(h, nullptr)))
            o << "\tWrite lifespan extender disabled.\n";
        if (qel_has_powerloss_protect_avail(h, nullptr) && qel_has_powerloss_protect_enabled(h, nullptr) &&
            (opt.flags & 0x10000)) {
            const bool prot = qel_powerloss_protect_avail(h, nullptr) && qel_powerloss_protect_enabled(h, nullptr);
            o << "\tPowerloss protection: " << (prot ? "protected" : "not available") << "\n";
        }
        if (const std::string* s = f("write_pwr_throttling_sec_since_last"))
            o << "\tLast Power Monitor Incident: " << *s << " sec\n";
        {
            const std::string* addr = f("pci_addr");
            const std::string* slot = f("pci_slot_num");
            if (addr != nullptr)
                o << "\tPCI:" << *addr;
            if (slot != nullptr)
                o << (addr != nullptr ? ", " : "") << "Slot Number:" << *slot;
            o << "\n";
        }
        if ((opt.flags & 0x800) && qel_has_pci_vendor_id(h, nullptr)) {
            auto or_empty = [](const std::string* s) { return s != nullptr ? *s : std::string(); };
            o << "\tVendor:" << or_empty(f("pci_vendor_id")) << ", Device:" << or_empty(f("pci_device_id"))
              << ", Sub vendor:" << or_empty(f("pci_subsys_vendor_id"))
              << ", Sub device:" << or_empty(f("pci_subsys_device_id")) << "\n";
        }
        if (const std::string* v = f("fw_current_version")) {
            o << "\tFirmware v" << *v;
            if (const std::string* r = f("fw_current_revision"))
                o << ", rev " << *r;
            if (const std::string* s = f("fw_current_release_status"))
                o << " " << *s;
            o << "\n";
        }
        if (qel_has_fpga_unactivated_major_ver(h, nullptr) && qel_has_fpga_unactivated_minor_ver(h, nullptr) &&
            qel_has_fpga_unactivated_micro_ver(h, nullptr) && qel_has_fpga_unactivated_revision(h, nullptr) &&
            (qel_fpga_unactivated_major_ver(h, nullptr) != 0 || qel_fpga_unactivated_minor_ver(h, nullptr) != 0 ||
             qel_fpga_unactivated_micro_ver(h, nullptr) != 0)) {
            if (const std::string* v = f("fpga_unactivated_version")) {
                o << "\t  Unactivated Firmware v" << *v;
                if (const std::string* r = f("fpga_unactivated_revision"))
                    o << ", rev " << *r;
            }
            o << " -- Reboot required to activate\n";
        }
        if (opt.flags != 0 && (opt.flags & ~report_flag_persistent) != 0) {
            if (const std::string* v = f("optrom_current_version")) {
                o << "\tUEFI Option ROM v" << *v;
                if (const std::string* r = f("optrom_current_revision"))
                    o << ", rev " << *r;
                const std::string* en = f("optrom_enabled");
                o << " " << (en != nullptr && *en == "1" ? "Enabled" : "Disabled") << "\n";
            }
        }
        if (qel_has_size_bytes(h, nullptr)) {
            o << "\t" << std::setprecision(2)
              << static_cast<float>(qel_size_bytes(h, nullptr)) / 1e9f << " GBytes device size\n";
        } else {
            o << "\tGeometry and capacity information not available.\n";
        }
        if (opt.flags & 0x20000) {
            o << "\tFormat: ";
            if (qel_has_format_version(h, nullptr)) {
                if (const std::string* v = f("format_version"))
                    o << "v" << *v << ", ";
                if (const std::string* n = f("sector_count"))
                    o << *n << " sectors";
                if (const std::string* s = f("sector_size_bytes"))
                    o << " of " << *s << " bytes";
            } else {
                o << "not low-level formatted";
            }
            o << "\n";
        }
        print_pcie_lines(o, opt.flags, f, h);
        if (const std::string* t = f("temp_internal_deg_c")) {
            o << "\tInternal temperature: " << *t << " degC";
            if (const std::string* p = f("temp_internal_peak_deg_c"))
                o << ", max " << *p << " degC";
            o << "\n";
        }
        if (opt.flags & 0x100000) {
            if (const std::string* v = f("vccint_avg_volts")) {
                o << "\tInternal voltage: avg " << *v << "V";
                if (const std::string* p = f("vccint_peak_volts"))
                    o << ", max " << *p << "V";
                o << "\n";
            }
            if (const std::string* v = f("vccaux_avg_volts")) {
                o << "\tAux voltage: avg " << *v << "V";
                if (const std::string* p = f("vccaux_peak_volts"))
                    o << ", max " << *p << "V";
                o << "\n";
            }
        }
        auto or_empty = [](const std::string* s) { return s != nullptr ? *s : std::string(); };
        if (qel_has_reserve_status(h, nullptr))
            o << "\tReserve space status: " << or_empty(f("reserve_status")) << "; Reserves: "
              << or_empty(f("reserve_space_pct")) << "%, warn at " << or_empty(f("reserve_warning_threshold_percent"))
              << "%\n";
        if ((opt.flags & ~report_flag_persistent) != 0 && qel_has_active_media_pct(h, nullptr))
            o << "\tActive media: " << or_empty(f("active_media_pct")) << "%\n";
        if ((opt.flags & 0x1000000) && qel_has_rated_endurance_tbytes(h, nullptr)) {
            const float pb = static_cast<float>(static_cast<uint32_t>(qel_rated_endurance_tbytes(h, nullptr))) / 1000.0f;
            o << "\tRated PBW: " << std::setprecision(2) << pb << " PB";
            if (const std::string* r = f("rated_writes_remaining_percent"))
                o << ", " << *r << "% remaining";
            o << "\n";
        }
        // A count the card did not give reads as unavailable, never as 0.
        auto count_text = [](bool known, uint64_t value, const char* unit) {
            return known ? format_thousands(value) + unit : std::string("unavailable");
        };
        if (opt.flags & 0x10) {
            o << "\tLifetime data volumes:\n"
              << "\t   Physical bytes written: "
              << count_text(qel_has_total_physical_bytes_written(h, nullptr),
                            qel_total_physical_bytes_written(h, nullptr), "")
              << "\n"
              << "\t   Physical bytes read   : "
              << count_text(qel_has_total_physical_bytes_read(h, nullptr), qel_total_physical_bytes_read(h, nullptr),
                            "")
              << "\n";
        }
        if (opt.flags & 0x20) {
            o << "\tRAM usage:\n"
              << "\t   Current: "
              << count_text(qel_has_ram_usage_current_bytes(h, nullptr), qel_ram_usage_current_bytes(h, nullptr),
                            " bytes")
              << "\n"
              << "\t   Peak   : "
              << count_text(qel_has_ram_usage_peak_bytes(h, nullptr), qel_ram_usage_peak_bytes(h, nullptr), " bytes")
              << "\n";
        }
        if (has_state && state == 2 && !d.vsus.empty()) {
            o << "\tContained VSUs:\n";
            for (const vsu_record& v : d.vsus) {
                const fields vf{vsu_fields, v.texts};
                const std::string* n = vf("device_name");
                o << "\t  " << (n != nullptr ? *n : "vsu") << ":";
                print_id_line(o, vf);
            }
        }
    }

    err_warn_printer printer;
    if (info != 0) {
        o << "\n\tACTIVE INFO:\n";
        print_info_messages(o, printer, info, h);
    }
    if (warnings != 0) {
        o << "\n\tACTIVE WARNINGS:\n";
        print_warning_messages(o, printer, warnings, h);
    }
    if (errors != 0) {
        o << "\n\tACTIVE ERRORS:\n";
        print_error_messages(o, printer, errors, h);
    }
    o << "\n";
    if (has_state && state == 2) {
        for (const vsu_record& v : d.vsus)
            print_vsu_block(o, v, opt.flags);
    }
}

}  // namespace

std::string format_thousands(uint64_t value)
{
    const std::string digits = std::to_string(value);
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i != 0 && (digits.size() - i) % 3 == 0)
            out += ',';
        out += digits[i];
    }
    return out;
}

namespace {

void write_text_body(std::ostream& o, const status_inventory& inv, const text_options& opt)
{
    o << std::fixed;
    o << "\n";
    o << "Found " << inv.opened_devices << " Vexmar device" << (inv.opened_devices > 1 ? "s" : "")
      << " in this system";
    const std::pair<uint16_t, const char*> kinds[] = {{inv.dual_adapters, " dual adapter"},
                                                      {inv.network_adapters, " storage-network adapter"},
                                                      {inv.eight_module_adapters, " eight-module adapter"},
                                                      {inv.unknown_adapters, " unknown adapter"}};
    bool with = false;
    for (const auto& [count, label] : kinds) {
        if (count == 0)
            continue;
        if (!with)
            o << " with";
        with = true;
        o << " " << count << label << (count > 1 ? "s" : "");
    }
    if (opt.device_path != nullptr)
        o << " as device '" << opt.device_path << "'";
    o << "\n";

    const std::string* version = nullptr;
    const std::string* build = nullptr;
    if (!inv.adapters.empty() && !inv.adapters[0].devices.empty()) {
        const fields f{vxm_fields, inv.adapters[0].devices[0].texts};
        version = f("driver_version");
        build = f("driver_build_ver");
    }
    o << "Driver version: ";
    if (version != nullptr) {
        o << *version;
        if (build != nullptr)
            o << " build " << *build;
    } else {
        o << "Unavailable";
    }
    o << "\n\n";

    for (const adapter_record& a : inv.adapters) {
        if (!a.unidentified)
            write_adapter_block(o, a, opt);
        for (const device_record& d : a.devices)
            write_device_block(o, a, d, opt);
    }
}

}  // namespace

std::string terminal_text(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if ((b < 0x20 && b != '\t' && b != '\n') || b == 0x7f) {
            char esc[8];
            std::snprintf(esc, sizeof(esc), "\\x%02x", b);
            out += esc;
        } else {
            out += c;
        }
    }
    return out;
}

void write_text_report(std::ostream& out, const status_inventory& inv, const text_options& opt)
{
    std::ostringstream o;
    write_text_body(o, inv, opt);
    out << terminal_text(o.str());
}

}  // namespace zmt
