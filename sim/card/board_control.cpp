// Board-level controls around the pipeline: the reset state register and
// the flush trigger that completes an interrupted reset, the pipeline 1
// slot of a card whose controller count is 2 or more (decoded as a pipeline
// that is not configured), and the PCI Express error status the function
// reports in its configuration space.
#include "model.h"

namespace card {
namespace detail {

u32 Model::reset_state_read() const { return reset_incomplete ? kResetIncomplete : 0; }

void Model::flush_trigger_write(u32 v)
{
    if ((v & 1) && reset_incomplete) {
        reset_incomplete = false;
        log("interrupted reset completed by the flush trigger");
    }
}

bool Model::p1_access(u64 off) const
{
    if (s.controller_count < 2 || s.controller_count == kUnimplemented) return false;
    if (off >= kP1WindowBase && off < kP1WindowBase + kWindowSize) return true;
    if (off >= kP1Blk0Base && off < kP1Blk0Base + kBlockSpan) return true;
    if (off >= kP1Blk1Base && off < kP1Blk1Base + kBlockSpan) return true;
    return off >= kP1PcieBase && off < kP1PcieBase + kBlockSpan;
}

bool Model::pad_group_masked(unsigned pad) const
{
    u32 groups = win[win::kPadGroup / 4];
    u32 per = total_pads() == 30 ? 10 : 4;
    return !(groups & (1u << (pad / per)));
}

}  // namespace detail

void Faults::set_incomplete_reset()
{
    std::lock_guard<std::mutex> g(m_.mu);
    m_.reset_incomplete = true;
}

void Faults::set_supplies_mv(int core_mv, int aux_mv)
{
    std::lock_guard<std::mutex> g(m_.mu);
    m_.faults.vccint_mv = core_mv;
    m_.faults.vccaux_mv = aux_mv;
}

void Faults::set_die_temp_c(int c)
{
    std::lock_guard<std::mutex> g(m_.mu);
    m_.faults.die_temp_c = c;
}

bool Faults::raise_pcie_errors(u16 bits)
{
    std::lock_guard<std::mutex> g(m_.mu);
    if (!m_.pci_port || !m_.pcie_cap) return false;
    u32 at = m_.pcie_cap + 0x0A;
    u32 st = m_.pci_port->config_get(at, 2);
    m_.pci_port->config_set(at, 2, st | (bits & 0xF));
    return true;
}

u16 Faults::pcie_error_status() const
{
    std::lock_guard<std::mutex> g(m_.mu);
    if (!m_.pci_port || !m_.pcie_cap) return 0;
    return static_cast<u16>(m_.pci_port->config_get(m_.pcie_cap + 0x0A, 2) & 0xF);
}

}  // namespace card
