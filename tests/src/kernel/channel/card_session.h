// A card brought up through the driver's PCI probe. Kept in a card
// directory (open) for tests that power-cycle it: unplugging and opening the
// directory again is a power cycle. Or held in memory (open_in_memory): each
// power-on plugs a fresh card of the session's settings. One session per
// test program at a time (the PCI driver table is the program's).
#ifndef TESTS_SRC_KERNEL_CARD_SESSION_H
#define TESTS_SRC_KERNEL_CARD_SESSION_H

#include <gtest/gtest.h>

#include "src/kernel/channel/card_probe.h"

#include "kzmt_mem.h"
#include "kzmt_pci.h"
#include "channel/zmt_brevon_chan.h"
#include "channel/zmt_channel.h"
#include "channel/zmt_request.h"
#include "store/format/zmt_format.h"

#include <card/card.h>
#include <card/pci_ids.h>
#include <vmk/log.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

namespace zmt_test {

inline bool log_has(const std::string &needle)
{
    for (const std::string &l : vmk::log_lines())
        if (l.find(needle) != std::string::npos)
            return true;
    return false;
}

inline std::string host_log()
{
    std::string out;
    for (const std::string &l : vmk::log_lines())
        out += "  " + l + "\n";
    return out;
}

class card_session {
public:
    std::string dir;
    std::unique_ptr<probed_card> slot;
    zamtrel_channel *ch = nullptr;
    int start_rc = 1;                                   // the post-registration start's result
    std::function<void(zamtrel_channel *)> configure;   // before channel init, every power-on
    card::Settings settings = card::small_card_settings();  // of a fresh card
    bool post_register = true;   // false: power_on starts only the worker (start_rc its result)

    // Memory, request caches, the PCI driver and a blank card of the
    // session's settings in a fresh directory.
    void open(const char *prefix) {
        open_in_memory();
        std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl.data()));
        dir = tmpl + "/card";
        fresh_card();
    }
    // The same without a directory: every power-on plugs a fresh card.
    void open_in_memory() {
        vmk::log_clear();
        ASSERT_EQ(0, izmt_init_memory());
        ASSERT_EQ(0, brevon_request_caches_init());
        kzmt_indir_read_init();
        current() = this;
        ASSERT_EQ(0, pci_register_driver(&driver()));
    }
    void close() {
        power_off();
        pci_unregister_driver(&driver());
        current() = nullptr;
        kzmt_indir_read_destroy();
        brevon_request_caches_destroy();
        izmt_cleanup_memory();
        if (!dir.empty()) {
            std::string cmd = "rm -rf '" + dir.substr(0, dir.rfind('/')) + "'";
            (void)std::system(cmd.c_str());
            dir.clear();
        }
    }
    // Powers the card on (from its directory, or a fresh one in memory) and
    // starts the channel; null when the card cannot be plugged.
    zamtrel_channel *power_on() {
        slot = std::make_unique<probed_card>();
        std::string err;
        slot->card = dir.empty() ? card::Card::create(settings) : card::Card::open(dir, &err);
        EXPECT_NE(nullptr, slot->card) << err;
        if (!slot->card)
            return nullptr;
        EXPECT_NE(nullptr, slot->card->plug(0, 1));
        EXPECT_EQ(0, slot->init_rc) << host_log();
        ch = slot->ch.get();
        // Stands in for the store's start-up, which registers the format's
        // services (the LEB map's load reads the headers' figures through
        // them).
        zmt_chan_set_format_ops(&zmt_format_chan_ops);
        start_rc = post_register ? brevon_channel_post_register(ch) : brevon_start_worker(ch);
        return ch;
    }
    void power_off() {
        if (slot && slot->card)
            slot->card->unplug();
        slot.reset();
        ch = nullptr;
    }
    // Powers off and replaces the card by a blank one in the same directory.
    void fresh_card() {
        power_off();
        std::string err;
        (void)std::system(("rm -rf '" + dir + "'").c_str());
        ASSERT_EQ(0, card::create_card_dir(dir, settings, &err)) << err;
    }

private:
    static card_session *&current() {
        static card_session *s;
        return s;
    }
    static int probe(pci_dev *pdev, const pci_device_id *) {
        card_session *s = current();
        if (!s || !s->slot || s->slot->pdev)
            return -19;
        return probe_card_channel(s->slot.get(), pdev, [s](zamtrel_channel *c) {
            c->params.max_requests = 256;
            if (s->configure)
                s->configure(c);
        });
    }
    static void remove(pci_dev *pdev) {
        card_session *s = current();
        if (s && s->slot && s->slot->pdev == pdev)
            remove_card_channel(s->slot.get());
    }
    static pci_driver &driver() {
        static pci_device_id ids[] = {{card::kPciVendorId, card::kPciIds[0].device, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0},
                                      {0, 0, 0, 0, 0, 0, 0}};
        static pci_driver d = {"zmt-card-session", ids, probe, remove, nullptr, nullptr, nullptr};
        return d;
    }
};

}  // namespace zmt_test

#endif
