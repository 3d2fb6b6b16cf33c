// Plugging the card into the host: the host's PCI core serves its BAR
// through the handlers, its DMA goes through the host's live mappings and its
// interrupt through the function's port (MSI when the driver enabled it,
// INTx otherwise).
#include "model.h"

#include <cerrno>
#include <vmk/dma.h>
#include <vmk/hw_catchup.h>
#include <vmk/log.h>

namespace card {
namespace {

class VmkHostPort final : public HostPort {
public:
    explicit VmkHostPort(vmk::pci_function_port &p) : port_(p) {}
    void *dma(u64 bus, std::size_t len, bool card_writes) override
    {
        if (!port_.bus_master()) return nullptr;
        return vmk::dma_bus_to_host(bus, len, card_writes ? vmk::DmaAccess::write : vmk::DmaAccess::read);
    }
    void set_irq(bool asserted) override
    {
        if (asserted) port_.raise_irq(0);
        else port_.lower_irq(0);
    }

private:
    vmk::pci_function_port &port_;
};

void host_log(const std::string &line) { vmk_LogNoLevel(VMK_LOG_URGENCY_NORMAL, "%s", line.c_str()); }

void catch_up(void *model, std::chrono::steady_clock::time_point end)
{
    static_cast<detail::Model *>(model)->catch_up(end);
}

}  // namespace

::pci_dev *Card::plug(u8 bus, u8 slot, u8 function)
{
    // The hook goes in first: the driver's probe runs inside the add.
    catchup_ = vmk::hw_catchup_add(catch_up, m_.get());
    ::pci_dev *d = vmk::pci_add_device(this, bus, slot, function);
    if (d) {
        unplug_ = [](Card *c) { c->unplug(); };
    } else {
        vmk::hw_catchup_remove(catchup_);
        catchup_ = -1;
    }
    return d;
}

int Card::unplug()
{
    if (!unplug_) return -ENODEV;
    unplug_ = nullptr;
    int rc = vmk::pci_remove_device(this);  // the driver's remove may still delay
    vmk::hw_catchup_remove(catchup_);
    catchup_ = -1;
    return rc;
}

void Card::plugged(vmk::pci_function_port &port)
{
    std::lock_guard<std::mutex> d(m_->irq_mu);
    std::lock_guard<std::mutex> g(m_->mu);
    bool was_host = !m_->port || m_->port == host_port_.get();
    host_port_ = std::make_unique<VmkHostPort>(port);
    if (was_host) m_->port = host_port_.get();
    m_->pci_port = &port;
    if (!user_sink_) m_->sink = host_log;
}

void Card::unplugged()
{
    std::lock_guard<std::mutex> d(m_->irq_mu);
    std::lock_guard<std::mutex> g(m_->mu);
    if (m_->port == host_port_.get()) m_->port = nullptr;
    host_port_.reset();
    m_->pci_port = nullptr;
    if (!user_sink_) m_->sink = nullptr;
}

}  // namespace card
