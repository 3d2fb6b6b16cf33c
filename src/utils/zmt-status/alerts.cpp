// Alert messages of the text report.
#include "alerts.h"

namespace zmt {
namespace {

void lines(std::ostream& o, std::initializer_list<const char*> texts)
{
    for (const char* t : texts)
        o << t << "\n";
}

const char* const none_line = "\t    None ";

// "<value><unit>", or "Unavailable" without a unit.
void value_or_unavailable(std::ostream& o, bool present, float value, const char* unit)
{
    if (present)
        o << value << unit;
    else
        o << "Unavailable";
}

void alarm_value(std::ostream& o, qel_handle h, uint64_t type, const char* unit)
{
    const bool present =
        qel_has_current_sysmon_alert_type(h, nullptr) && qel_current_sysmon_alert_type(h, nullptr) == type;
    o << ", Alarm value is ";
    value_or_unavailable(o, present, present ? qel_current_sysmon_alert_value(h, nullptr) : 0.0f, unit);
}

}  // namespace

void err_warn_printer_base::print_no_info(std::ostream& o, qel_handle) { lines(o, {none_line}); }
void err_warn_printer_base::print_power_governing_info(std::ostream& o, qel_handle)
{
    lines(o, {"\t    Power write governing activated, performance may be limited. If ",
              "\t        this condition persists, switch to a higher powered PCIe slot ",
              "\t        or attach external power cable. "});
}
void err_warn_printer_base::print_unactivated_firmware(std::ostream& o, qel_handle)
{
    lines(o, {"\t    Unactivated firmware available - reboot required to activate. "});
}
void err_warn_printer_base::print_no_warnings(std::ostream& o, qel_handle) { lines(o, {none_line}); }
void err_warn_printer_base::print_temperature_warning(std::ostream& o, qel_handle)
{
    lines(o, {"\t    The temperature of this device is approaching a critical threshold. "});
}
void err_warn_printer_base::print_wearout_warning(std::ostream& o, qel_handle)
{
    lines(o, {"\t    The Vexmar is close to wearing out - reduced-write mode is ",
              "\t        triggered when reserve is depleted. Formatting to a smaller ",
              "\t        size will free up reserve. "});
}
void err_warn_printer_base::print_bandwidth_warning(std::ostream& o, qel_handle)
{
    lines(o, {"\t    The bandwidth of the PCI slot is not optimal for the Vexmar. "});
}
void err_warn_printer_base::print_correctable_errors_warning(std::ostream& o, qel_handle)
{
    lines(o, {"\t    PCIe correctable errors were encountered. "});
}
void err_warn_printer_base::print_powerloss_disabled_warning(std::ostream& o, qel_handle)
{
    lines(o, {"\t    Power loss protection has been disabled on this device, introducing ",
              "\t        the risk of data corruption in the event of a power failure. "});
}
void err_warn_printer_base::print_power_governing_warning(std::ostream& o, qel_handle h)
{
    err_warn_printer_base::print_power_governing_info(o, h);
}
void err_warn_printer_base::print_thermal_governing_warning(std::ostream& o, qel_handle)
{
    lines(o, {"\t    Thermal write governing activated, performance may be limited. If ",
              "\t        this condition persists, increase air flow, lower room ",
              "\t        temperature or reduce write load. "});
}
void err_warn_printer_base::print_lifespan_governing_warning(std::ostream& o, qel_handle)
{
    lines(o, {"\t    Write lifespan governing activated, performance may be limited. If ",
              "\t        this condition persists, reduce write load or consider an ",
              "\t        Vexmar product with a higher write volume rating. "});
}
void err_warn_printer_base::print_minimal_state_warning(std::ostream& o, qel_handle)
{
    lines(o, {"\t    The Vexmar is currently running in a minimal state. "});
}
void err_warn_printer_base::print_power_budget_warning(std::ostream& o, qel_handle)
{
    lines(o, {"\t    Over PCIe power budget alarm triggered. "});
}
void err_warn_printer_base::print_missing_leb_map_warning(std::ostream& o, qel_handle)
{
    lines(o, {"\t    The Vexmar is missing a LEB map. "});
}
void err_warn_printer_base::print_media_upgrade_warning(std::ostream& o, qel_handle)
{
    lines(o, {"\t    A media upgrade is in progress.  The Vexmar will not be usable ",
              "\t        until it is low-level formatted. "});
}
void err_warn_printer_base::print_reserve_depleted_warning(std::ostream& o, qel_handle)
{
    lines(o, {"\t    The Vexmar reserve is depleted - reduced-write or read-only mode ",
              "\t        will be triggered when device is attached. Formatting to a ",
              "\t        smaller size will free up reserve. "});
}
void err_warn_printer_base::print_no_errors(std::ostream& o, qel_handle) { lines(o, {none_line}); }
void err_warn_printer_base::print_internal_error(std::ostream& o, qel_handle)
{
    lines(o, {"\t    The Vexmar has encountered an internal error and has been ",
              "\t        temporarily disabled.  All reads and writes will fail. "});
}
void err_warn_printer_base::print_bandwidth_error(std::ostream& o, qel_handle)
{
    lines(o, {"\t    The bandwidth of the PCI slot is incompatible with the Vexmar. "});
}
void err_warn_printer_base::print_reduced_write_error(std::ostream& o, qel_handle)
{
    lines(o, {"\t    The Vexmar has reduced its write performance. "});
}
void err_warn_printer_base::print_no_write_error(std::ostream& o, qel_handle)
{
    lines(o, {"\t    The Vexmar is not allowing write operations. "});
}
void err_warn_printer_base::print_temperature_critical_error(std::ostream& o, qel_handle)
{
    lines(o, {"\t    The temperature of this device is at a critical threshold. All ",
              "\t        reads and writes will fail. "});
}
void err_warn_printer_base::print_temperature_exceeded_error(std::ostream& o, qel_handle)
{
    lines(o, {"\t    The temperature of this device has surpassed a critical threshold. ",
              "\t        All reads and writes will fail. "});
}
void err_warn_printer_base::print_vccint_error(std::ostream& o, qel_handle)
{
    lines(o, {"\t    VCCint voltage is out of range. All reads and writes will fail. "});
}
void err_warn_printer_base::print_vccaux_error(std::ostream& o, qel_handle)
{
    lines(o, {"\t    VCCaux voltage is out of range. All reads and writes will fail. "});
}
void err_warn_printer_base::print_flashback_exhausted_error(std::ostream& o, qel_handle)
{
    lines(o, {"\t    The Vexmar has exhausted its flashback protection. Promptly ",
              "\t        replace the device after backing up its data. "});
}
void err_warn_printer_base::print_pcie_fatal_error(std::ostream& o, qel_handle)
{
    lines(o, {"\t    PCIe non-correctable errors encountered. "});
}

void err_warn_printer::print_temperature_critical_error(std::ostream& o, qel_handle h)
{
    err_warn_printer_base::print_temperature_critical_error(o, h);
    o << "\t        Alarm value is ";
    const bool present =
        qel_has_current_sysmon_alert_type(h, nullptr) && qel_current_sysmon_alert_type(h, nullptr) == 1;
    value_or_unavailable(o, present, present ? qel_current_sysmon_alert_value(h, nullptr) : 0.0f, " degC");
    o << ", Allowed range is ";
    if (qel_has_temp_setpoint_low_deg_c(h, nullptr))
        o << qel_temp_setpoint_low_deg_c(h, nullptr) << " degC";
    o << " to ";
    if (qel_has_temp_setpoint_shutdown_deg_c(h, nullptr))
        o << qel_temp_setpoint_shutdown_deg_c(h, nullptr) << " degC";
    o << ".\n";
}

void err_warn_printer::print_temperature_exceeded_error(std::ostream& o, qel_handle h)
{
    err_warn_printer_base::print_temperature_exceeded_error(o, h);
    o << "\t        Alarm value is ";
    const bool present =
        qel_has_current_sysmon_alert_type(h, nullptr) && qel_current_sysmon_alert_type(h, nullptr) == 8;
    value_or_unavailable(o, present, present ? qel_current_sysmon_alert_value(h, nullptr) : 0.0f, " degC");
    o << ", Allowed range is ";
    if (qel_has_overtemp_setpoint_low_deg_c(h, nullptr))
        o << qel_overtemp_setpoint_low_deg_c(h, nullptr) << " degC";
    o << " to ";
    if (qel_has_overtemp_setpoint_high_deg_c(h, nullptr))
        o << qel_overtemp_setpoint_high_deg_c(h, nullptr) << " degC";
    o << ".\n";
}

void err_warn_printer::print_vccint_error(std::ostream& o, qel_handle h)
{
    err_warn_printer_base::print_vccint_error(o, h);
    o << "\t        Min/Avg/Max ";
    value_or_unavailable(o, qel_has_vccint_min_volts(h, nullptr), qel_vccint_min_volts(h, nullptr), "V");
    o << "/";
    value_or_unavailable(o, qel_has_vccint_avg_volts(h, nullptr), qel_vccint_avg_volts(h, nullptr), "V");
    o << "/";
    value_or_unavailable(o, qel_has_vccint_peak_volts(h, nullptr), qel_vccint_peak_volts(h, nullptr), "V");
    alarm_value(o, h, 2, "V");
    o << ", Allowed range is ";
    value_or_unavailable(o, qel_has_vccint_setpoint_low_volts(h, nullptr),
                         qel_vccint_setpoint_low_volts(h, nullptr), "V");
    o << " to ";
    value_or_unavailable(o, qel_has_vccint_setpoint_high_volts(h, nullptr),
                         qel_vccint_setpoint_high_volts(h, nullptr), "V");
    o << ".\n";
}

void err_warn_printer::print_vccaux_error(std::ostream& o, qel_handle h)
{
    err_warn_printer_base::print_vccaux_error(o, h);
    o << "\t        Min/Current/Max ";
    value_or_unavailable(o, qel_has_vccaux_min_volts(h, nullptr), qel_vccaux_min_volts(h, nullptr), "V");
    o << "/";
    value_or_unavailable(o, qel_has_vccaux_avg_volts(h, nullptr), qel_vccaux_avg_volts(h, nullptr), "V");
    o << "/";
    value_or_unavailable(o, qel_has_vccaux_peak_volts(h, nullptr), qel_vccaux_peak_volts(h, nullptr), "V");
    alarm_value(o, h, 4, "V");
    o << ", Allowed range is ";
    value_or_unavailable(o, qel_has_vccaux_setpoint_low_volts(h, nullptr),
                         qel_vccaux_setpoint_low_volts(h, nullptr), "V");
    o << " to ";
    value_or_unavailable(o, qel_has_vccaux_setpoint_high_volts(h, nullptr),
                         qel_vccaux_setpoint_high_volts(h, nullptr), "V");
    o << ".\n";
}

void print_info_messages(std::ostream& o, err_warn_printer_base& p, uint64_t mask, qel_handle h)
{
    using slot = void (err_warn_printer_base::*)(std::ostream&, qel_handle);
    const slot slots[] = {&err_warn_printer_base::print_power_governing_info,
                          &err_warn_printer_base::print_unactivated_firmware};
    for (unsigned b = 0; b < 2; ++b) {
        if ((mask >> b) & 1u)
            (p.*slots[b])(o, h);
    }
}

void print_warning_messages(std::ostream& o, err_warn_printer_base& p, uint64_t mask, qel_handle h)
{
    using slot = void (err_warn_printer_base::*)(std::ostream&, qel_handle);
    const slot slots[] = {
        &err_warn_printer_base::print_temperature_warning,     &err_warn_printer_base::print_wearout_warning,
        &err_warn_printer_base::print_bandwidth_warning,       &err_warn_printer_base::print_correctable_errors_warning,
        &err_warn_printer_base::print_powerloss_disabled_warning, &err_warn_printer_base::print_power_governing_warning,
        &err_warn_printer_base::print_thermal_governing_warning, &err_warn_printer_base::print_lifespan_governing_warning,
        &err_warn_printer_base::print_minimal_state_warning,   &err_warn_printer_base::print_power_budget_warning,
        &err_warn_printer_base::print_missing_leb_map_warning, &err_warn_printer_base::print_media_upgrade_warning,
        &err_warn_printer_base::print_reserve_depleted_warning,
    };
    for (unsigned b = 0; b < 13; ++b) {
        if ((mask >> b) & 1u)
            (p.*slots[b])(o, h);
    }
}

void print_error_messages(std::ostream& o, err_warn_printer_base& p, uint64_t mask, qel_handle h)
{
    using slot = void (err_warn_printer_base::*)(std::ostream&, qel_handle);
    const slot slots[] = {
        &err_warn_printer_base::print_internal_error,         &err_warn_printer_base::print_bandwidth_error,
        &err_warn_printer_base::print_reduced_write_error,    &err_warn_printer_base::print_no_write_error,
        &err_warn_printer_base::print_temperature_critical_error, &err_warn_printer_base::print_temperature_exceeded_error,
        &err_warn_printer_base::print_vccint_error,           &err_warn_printer_base::print_vccaux_error,
        &err_warn_printer_base::print_flashback_exhausted_error, &err_warn_printer_base::print_pcie_fatal_error,
    };
    for (unsigned b = 0; b < 10; ++b) {
        if ((mask >> b) & 1u)
            (p.*slots[b])(o, h);
    }
}

}  // namespace zmt
