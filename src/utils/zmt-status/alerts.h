// The alert printers of the text report: one virtual operation per
// condition message, so that the derived printer can add detail lines.
#ifndef ZMT_STATUS_ALERTS_H
#define ZMT_STATUS_ALERTS_H

#include <cstdint>
#include <ostream>

#include "qel/qel.h"

namespace zmt {

class err_warn_printer_base {
public:
    virtual ~err_warn_printer_base() = default;
    virtual void print_no_info(std::ostream& o, qel_handle h);
    virtual void print_power_governing_info(std::ostream& o, qel_handle h);
    virtual void print_unactivated_firmware(std::ostream& o, qel_handle h);
    virtual void print_no_warnings(std::ostream& o, qel_handle h);
    virtual void print_temperature_warning(std::ostream& o, qel_handle h);
    virtual void print_wearout_warning(std::ostream& o, qel_handle h);
    virtual void print_bandwidth_warning(std::ostream& o, qel_handle h);
    virtual void print_correctable_errors_warning(std::ostream& o, qel_handle h);
    virtual void print_powerloss_disabled_warning(std::ostream& o, qel_handle h);
    virtual void print_power_governing_warning(std::ostream& o, qel_handle h);
    virtual void print_thermal_governing_warning(std::ostream& o, qel_handle h);
    virtual void print_lifespan_governing_warning(std::ostream& o, qel_handle h);
    virtual void print_minimal_state_warning(std::ostream& o, qel_handle h);
    virtual void print_power_budget_warning(std::ostream& o, qel_handle h);
    virtual void print_missing_leb_map_warning(std::ostream& o, qel_handle h);
    virtual void print_media_upgrade_warning(std::ostream& o, qel_handle h);
    virtual void print_reserve_depleted_warning(std::ostream& o, qel_handle h);
    virtual void print_no_errors(std::ostream& o, qel_handle h);
    virtual void print_internal_error(std::ostream& o, qel_handle h);
    virtual void print_bandwidth_error(std::ostream& o, qel_handle h);
    virtual void print_reduced_write_error(std::ostream& o, qel_handle h);
    virtual void print_no_write_error(std::ostream& o, qel_handle h);
    virtual void print_temperature_critical_error(std::ostream& o, qel_handle h);
    virtual void print_temperature_exceeded_error(std::ostream& o, qel_handle h);
    virtual void print_vccint_error(std::ostream& o, qel_handle h);
    virtual void print_vccaux_error(std::ostream& o, qel_handle h);
    virtual void print_flashback_exhausted_error(std::ostream& o, qel_handle h);
    virtual void print_pcie_fatal_error(std::ostream& o, qel_handle h);
};

// Adds the alarm value and the allowed range to the temperature and
// voltage errors.
class err_warn_printer : public err_warn_printer_base {
public:
    void print_temperature_critical_error(std::ostream& o, qel_handle h) override;
    void print_temperature_exceeded_error(std::ostream& o, qel_handle h) override;
    void print_vccint_error(std::ostream& o, qel_handle h) override;
    void print_vccaux_error(std::ostream& o, qel_handle h) override;
};

void print_info_messages(std::ostream& o, err_warn_printer_base& p, uint64_t mask, qel_handle h);
void print_warning_messages(std::ostream& o, err_warn_printer_base& p, uint64_t mask, qel_handle h);
void print_error_messages(std::ostream& o, err_warn_printer_base& p, uint64_t mask, qel_handle h);

}  // namespace zmt

#endif
