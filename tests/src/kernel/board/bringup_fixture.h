// Cards brought up by the driver's own PCI probe on the in-process host: the
// module (the driver linked into the test) is loaded with parameters, card
// models are plugged before the load (probed while the driver registers) or
// after it (probed as they are plugged), and the host's memory accounting is
// read as one snapshot for "nothing left behind" checks.
#ifndef TESTS_SRC_KERNEL_BOARD_BRINGUP_FIXTURE_H
#define TESTS_SRC_KERNEL_BOARD_BRINGUP_FIXTURE_H

#include <gtest/gtest.h>

#include "support/module_fixture.h"

#include "board/zmt_nand_device.h"
#include "board/zmt_steps.h"
#include "control/zmt_control.h"
#include "store/format/zmt_format.h"
#include "store/log/zmt_log_state.h"
#include "kzmt_mem.h"
#include "zmt_init.h"

#include <card/card.h>
#include <vmk/heap.h>
#include <vmk/kthread.h>
#include <vmk/log.h>
#include <vmk/mem.h>
#include <vmk/pci.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <string>
#include <tuple>
#include <deque>
#include <vector>

namespace zmt_test {

// What the host and the driver's allocators hold.
struct mem_snapshot {
    u64 heap_bytes = 0, heap_allocs = 0;          // module heap
    u64 priv_blocks = 0, priv_bytes = 0;          // private heap
    s64 pages = 0;                                // page pool
    u64 dma_coherent = 0, dma_mappings = 0, mappings = 0, kmalloc = 0, vmalloc = 0;
    size_t threads = 0;

    auto key() const
    {
        return std::tie(heap_bytes, heap_allocs, priv_blocks, priv_bytes, pages, dma_coherent, dma_mappings,
                        mappings, kmalloc, vmalloc, threads);
    }
    bool operator==(const mem_snapshot &o) const { return key() == o.key(); }
};

inline std::ostream &operator<<(std::ostream &os, const mem_snapshot &m)
{
    return os << "{heap " << m.heap_bytes << " B/" << m.heap_allocs << ", private " << m.priv_bytes << " B/"
              << m.priv_blocks << ", pages " << m.pages << ", coherent " << m.dma_coherent << ", dma maps "
              << m.dma_mappings << ", maps " << m.mappings << ", kmalloc " << m.kmalloc << ", vmalloc "
              << m.vmalloc << ", threads " << m.threads << "}";
}

class bringup_fixture : public module_fixture {
protected:
    bringup_fixture() { use_virtual_clock = false; }

    void TearDown() override
    {
        zmt_steps_fail_at(nullptr, 0, 0, 0);
        brevon_tool_busy_limit_ms = BREVON_TOOL_BUSY_LIMIT_MS;
        for (auto &c : cards_)
            if (c.plugged)
                c.card->unplug();
        if (module())
            (void)unload();
        for (auto &c : cards_)
            c.card.reset();
        cards_.clear();
        vmk::pci_remove_all();
        module_fixture::TearDown();
    }

    struct slot {
        std::unique_ptr<card::Card> card;
        pci_dev *pdev = nullptr;
        bool plugged = false;
    };

    static card::Settings small()
    {
        card::Settings s = card::small_card_settings();
        s.exec = card::ExecMode::thread;
        return s;
    }

    // Plugs a card on its own bus behind a root port (bus = index + 1).
    slot &plug(const card::Settings &s)
    {
        cards_.emplace_back();
        slot &c = cards_.back();
        u8 bus = static_cast<u8>(cards_.size());
        c.card = card::Card::create(s);
        EXPECT_NE(vmk::pci_add_bridge(nullptr, 0, bus, 0, bus), nullptr);
        c.pdev = c.card->plug(bus, 0);
        EXPECT_NE(c.pdev, nullptr);
        c.plugged = c.pdev != nullptr;
        return c;
    }
    void unplug(slot &c)
    {
        if (c.plugged)
            c.card->unplug();
        c.plugged = false;
        c.pdev = nullptr;  // the host frees its record
    }

    bool load(std::vector<std::string> params = {})
    {
        params.push_back("max_requests=1024");
        return load_builtin(params);
    }

    static zamtrel_channel *chan(zamtrel_nand_device *d)
    {
        return d->channels && d->channels[0] ? d->channels[0] : &d->channel;
    }
    // Formats the channel with 512-byte sectors and waits for the format.
    static void format(zamtrel_channel *ch)
    {
        // The model is far smaller than any entry of the capacity table:
        // three quarters of what its LEBs hold, the share a card's maker
        // gives, leaves the reserve the write modes look for.
        const u64 raw = (u64)ch->geom.num_erase_blocks * ch->geom.block_num_pages * ch->geom.page_size;
        ch->board.default_capacity_mb = (u32)(raw / 4 * 3 / 1000000);
        zamtrel_ioctl_format_defaults g = {};
        g.sector_size = 512;
        ASSERT_EQ(0, zmt_format_compute_geometry(ch, &g));
        zamtrel_ioctl_format q = {};
        q.sector_size = 512;
        q.sector_count = g.factory_bytes / 512;
        for (u32 i = 0; i < 16; i++)
            q.uuid[i] = (u8)(0x40 + i);
        ASSERT_EQ(0, zmt_format_start(ch, &q));
        zmt_wait_on_states(&ch->client_state, 1, ZMT_CLIENT_DETACHED);
        zamtrel_spin_unlock_irqrestore(&ch->client_state.lock);
    }

    // A control command through the dispatch, as a privileged caller. A
    // command that never returns ends the test program with a report
    // instead of hanging it.
    static int control(zamtrel_nand_device *d, u32 cmd, void *arg)
    {
        std::atomic<bool> done{false};
        int rc = 0;
        std::thread t([&] {
            zmt_ctl_caller who = {1, 1};
            rc = zamtrel_control_ioctl(d, cmd, arg, &who);
            done = true;
        });
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!done) {
            fprintf(stderr, "control command 0x%x did not return\n", cmd);
            fflush(stderr);
            std::_Exit(1);
        }
        t.join();
        return rc;
    }

    // The card record of a plugged card (null when its probe failed).
    static brevon_pci_card *card_of(const slot &c)
    {
        return c.pdev ? static_cast<brevon_pci_card *>(pci_get_drvdata(c.pdev)) : nullptr;
    }
    static zamtrel_nand_device *dev_of(const slot &c, u32 pipeline = 0)
    {
        brevon_pci_card *k = card_of(c);
        return k ? k->pipeline[pipeline] : nullptr;
    }

    mem_snapshot memory() const
    {
        mem_snapshot m;
        vmk::heap_stats h = vmk::heap_get_stats(vmk_ModuleGetHeapID(vmk::module_id(module())));
        m.heap_bytes = h.bytes_in_use;
        m.heap_allocs = h.allocations_in_use;
        kzmt_mem_stats k{};
        kzmt_mem_get_stats(&k);
        m.priv_blocks = k.heap_blocks;
        m.priv_bytes = k.heap_in_use;
        m.pages = k.pages_used;
        vmk::MemReport r = vmk::mem_report();
        m.dma_coherent = r.dma_coherent;
        m.dma_mappings = r.dma_mappings;
        m.mappings = r.mappings;
        m.kmalloc = r.kmalloc_blocks;
        m.vmalloc = r.vmalloc_blocks;
        m.threads = vmk::kthread_count();
        return m;
    }

    static std::string host_log()
    {
        std::string out;
        for (const std::string &l : vmk::log_lines())
            out += "  " + l + "\n";
        return out;
    }
    static bool logged(const std::string &s) { return vmk::log_contains(s); }
    static size_t count_logged(const std::string &s)
    {
        size_t n = 0;
        for (const std::string &l : vmk::log_lines())
            n += l.find(s) != std::string::npos;
        return n;
    }
    static bool thread_named(const std::string &name)
    {
        for (const std::string &t : vmk::kthread_names())
            if (t == name)
                return true;
        return false;
    }
    static std::string threads()
    {
        std::string out = "threads:";
        for (const std::string &t : vmk::kthread_names())
            out += " " + t;
        return out;
    }
    // A channel worker thread is alive.
    static bool worker_alive()
    {
        for (const std::string &t : vmk::kthread_names())
            if (t.size() > 7 && t.compare(t.size() - 7, 7, "-worker") == 0)
                return true;
        return false;
    }

    std::deque<slot> cards_;
};

}  // namespace zmt_test

#endif
