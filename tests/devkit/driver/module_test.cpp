// Module start-up and shut-down through the host's loader: log lines, the
// parameters start-up acts on, the wait for automatic attaches, a failing
// layer, the shut-down order, the reboot notifier and the kernel assertion.
#include <gtest/gtest.h>
#include <vmk/clock.h>
#include <vmk/kthread.h>
#include <vmk/log.h>
#include <vmk/mem.h>
#include <vmk/pci.h>
#include <vmk/reboot.h>

#include <errno.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kzmt_config.h"
#include "kzmt_lock.h"
#include "kzmt_main.h"
#include "kzmt_pci.h"
#include "support/module_fixture.h"
#include "zmt_init.h"

namespace {

const char *const k_builds[] = {"scsi-v2_0_0_0", "scsi-v2_2_0_0", "block"};

class ModuleStartup : public zmt_test::module_fixture {
protected:
    void SetUp() override {
        module_fixture::SetUp();
        for (int i = 0; i < ZMT_INIT_STEPS; i++)
            saved_init_[i] = zmt_do_init_steps[i];
        for (int i = 0; i < ZMT_EXIT_STEPS; i++)
            saved_exit_[i] = zmt_exit_steps[i];
    }
    void TearDown() override {
        module_fixture::TearDown();
        for (int i = 0; i < ZMT_INIT_STEPS; i++)
            zmt_do_init_steps[i] = saved_init_[i];
        for (int i = 0; i < ZMT_EXIT_STEPS; i++)
            zmt_exit_steps[i] = saved_exit_[i];
    }
    zmt_init_step saved_init_[ZMT_INIT_STEPS];
    zmt_exit_step saved_exit_[ZMT_EXIT_STEPS];
};

TEST_F(ModuleStartup, EveryBuildLoadsAndUnloadsRepeatedlyWithoutLeaks) {
    size_t notifiers = vmk::reboot_notifier_count();
    for (int round = 0; round < 3; round++) {
        for (const char *b : k_builds) {
            vmk::log_clear();
            ASSERT_TRUE(load_so(b)) << b;
            EXPECT_EQ(vmk::module_init_result(module()), 0);
            EXPECT_EQ(vmk::reboot_notifier_count(), notifiers + 1);
            vmk::unload_report rep = unload();
            EXPECT_EQ(rep.leaked_allocations, 0u) << b << ": " << rep.leaked_bytes << " bytes";
            EXPECT_EQ(vmk::reboot_notifier_count(), notifiers);
            vmk::MemReport m = vmk::mem_report();
            EXPECT_EQ(m.pools, 0u) << b;
            EXPECT_EQ(m.pool_pages, 0u) << b;
            EXPECT_EQ(m.mappings, 0u) << b;
            EXPECT_EQ(m.dma_mappings + m.dma_coherent, 0u) << b;
            EXPECT_EQ(m.bad_frees, 0u) << b;
            EXPECT_EQ(vmk::kthread_count(), 0u) << b;
            EXPECT_EQ(vmk::log_count("Failed to load"), 0u) << b;
        }
    }
}

TEST_F(ModuleStartup, LogLinesOfStartAndStop) {
    struct wq_case {
        const char *param;
        size_t io_scheduler_lines;
    };
    const wq_case cases[] = {{"use_workqueue=3", 1}, {"use_workqueue=0", 0}, {"use_workqueue=7", 0}};
    for (const auto &c : cases) {
        vmk::log_clear();
        ASSERT_TRUE(load_so("scsi-v2_0_0_0", {c.param}));
        EXPECT_EQ(vmk::log_count("<6>zmtinf Using Linux I/O Scheduler"), c.io_scheduler_lines)
            << c.param;
        unload();
    }
    vmk::log_clear();
    ASSERT_TRUE(load_so("block"));
    long hash = vmk::log_find("<6>zmtinf QEL configuration hash: ");
    long loading = vmk::log_find("<6>zmtinf Brevon driver 3.2.8.1350 ostrel@");
    ASSERT_GE(hash, 0);
    ASSERT_GE(loading, 0);
    EXPECT_LT(hash, loading);
    EXPECT_EQ(vmk::log_count("<6>zmtinf Using Linux I/O Scheduler"), 1u);  // the default
    EXPECT_FALSE(vmk::log_contains("Background-attach disabled"));
    unload();
    long unloading = vmk::log_find("<6>zmtinf Brevon driver unloading...");
    ASSERT_GE(unloading, 0);
    EXPECT_GE(vmk::log_find("<6>zmtinf Brevon driver unloaded...", unloading), unloading);
}

TEST_F(ModuleStartup, EbMapOffForcesAutoAttachOff) {
    struct aa_case {
        const char *eb_map;
        const char *auto_attach;
        int expected;
    };
    const aa_case cases[] = {
        {"brevon_load_eb_map=0", "auto_attach=1", 0},
        {"brevon_load_eb_map=0", "auto_attach=2", 0},
        {"brevon_load_eb_map=1", "auto_attach=1", 1},
        {"brevon_load_eb_map=1", "auto_attach=2", 2},
        {"brevon_load_eb_map=1", "auto_attach=0", 0},
    };
    for (const auto &c : cases) {
        ASSERT_TRUE(load_builtin({c.eb_map, c.auto_attach}));
        EXPECT_EQ(auto_attach, c.expected) << c.eb_map << " " << c.auto_attach;
        unload();
    }
}

// Stands for a card whose automatic attach starts during PCI registration.
int storage_then_pending_attach() {
    int rc = kzmt_init_storage_interface();
    zmt_auto_attach_begin();
    return rc;
}

TEST_F(ModuleStartup, BackgroundAttachOffWaitsInTenSecondSlices) {
    zmt_do_init_steps[3].init = storage_then_pending_attach;
    std::atomic<bool> loaded{false};
    bool ok = false;
    std::thread loader([&] {
        ok = load_builtin({"background_attach=0"});
        loaded = true;
    });
    ASSERT_TRUE(vmk::wait_for_timed_sleepers(1));
    EXPECT_TRUE(vmk::log_contains("<6>zmtinf Background-attach disabled; waiting for all devices..."));
    // No overall limit: still waiting after several slices.
    for (int slice = 0; slice < 3; slice++) {
        vmk::clock_advance_ms(10000);
        ASSERT_TRUE(vmk::wait_for_timed_sleepers(1));
        EXPECT_FALSE(loaded);
    }
    // The count drops without a wake-up: seen only when the current slice ends.
    zamtrel_spin_lock(&zmt_attach_lk);
    zmt_auto_attach_pending = 0;
    zamtrel_spin_unlock(&zmt_attach_lk);
    vmk::clock_advance_ms(9990);
    EXPECT_EQ(vmk::timed_sleepers(), 1u);
    EXPECT_FALSE(loaded);
    vmk::clock_advance_ms(10);
    loader.join();
    EXPECT_TRUE(ok);
}

TEST_F(ModuleStartup, BackgroundAttachWaitEndsWhenTheAttachFinishes) {
    zmt_do_init_steps[3].init = storage_then_pending_attach;
    bool ok = false;
    std::thread loader([&] { ok = load_builtin({"background_attach=0"}); });
    ASSERT_TRUE(vmk::wait_for_timed_sleepers(1));
    zmt_auto_attach_end();  // broadcasts: no time needs to pass
    loader.join();
    EXPECT_TRUE(ok);
}

TEST_F(ModuleStartup, BackgroundAttachOnDoesNotWait) {
    zmt_do_init_steps[3].init = storage_then_pending_attach;
    ASSERT_TRUE(load_builtin({"background_attach=1"}));
    EXPECT_FALSE(vmk::log_contains("Background-attach disabled"));
    unload();
    // Off with nothing pending returns at once too.
    zmt_do_init_steps[3] = saved_init_[3];
    ASSERT_TRUE(load_builtin({"background_attach=0"}));
    EXPECT_TRUE(vmk::log_contains("Background-attach disabled"));
}

int g_fail_code;
std::vector<std::string> g_started;
int (*ModuleStartupInit[ZMT_INIT_STEPS])(void);
int failing_step() { return g_fail_code; }
template <int I>
int recording_step() {
    g_started.push_back(zmt_do_init_steps[I].name);
    return ModuleStartupInit[I]();
}

TEST_F(ModuleStartup, FailingLayerIsLoggedAndTheLoadGoesOn) {
    struct fail_case {
        int step;
        int code;
        const char *line;
    };
    const fail_case cases[] = {
        {1, 5, "<3>zmterr Failed to load vexmar-qel error 5: I/O error"},
        {1, -12, "<3>zmterr Failed to load vexmar-qel error -12: Out of memory"},
        {2, -22, "<3>zmterr Failed to load vexmar-qel error -22: Invalid argument"},
        {3, -1024, "<3>zmterr Failed to load vexmar-qel error -1024: Uncorrectable ECC error"},
    };
    for (const auto &c : cases) {
        for (int i = 0; i < ZMT_INIT_STEPS; i++)
            ModuleStartupInit[i] = saved_init_[i].init;
        zmt_do_init_steps[0].init = recording_step<0>;
        zmt_do_init_steps[1].init = recording_step<1>;
        zmt_do_init_steps[2].init = recording_step<2>;
        zmt_do_init_steps[3].init = recording_step<3>;
        ModuleStartupInit[c.step] = failing_step;
        g_fail_code = c.code;
        g_started.clear();
        vmk::log_clear();
        ASSERT_TRUE(load_builtin()) << c.line;
        EXPECT_EQ(vmk::module_init_result(module()), 0);
        EXPECT_EQ(vmk::log_count(c.line), 1u) << c.line;
        // The steps after the failed one never started.
        EXPECT_EQ(g_started.size(), static_cast<size_t>(c.step + 1)) << c.line;
        unload();
    }
    // The layer's code comes back as a negative result, whatever its sign.
    for (int i = 0; i < ZMT_INIT_STEPS; i++)
        zmt_do_init_steps[i].init = recording_step<0>;
    ModuleStartupInit[0] = failing_step;
    for (int code : {5, -5, 1024, -12}) {
        g_fail_code = code;
        EXPECT_EQ(zmt_do_init(), code < 0 ? code : -code) << code;
    }
}

std::vector<std::string> g_stopped;
void (*g_exit_orig[ZMT_EXIT_STEPS])(void);
template <int I>
void recording_exit() {
    g_stopped.push_back(zmt_exit_steps[I].name);
    g_exit_orig[I]();
}

TEST_F(ModuleStartup, ShutdownRunsEveryStepInItsOrder) {
    ASSERT_TRUE(load_builtin());
    for (int i = 0; i < ZMT_EXIT_STEPS; i++)
        g_exit_orig[i] = zmt_exit_steps[i].run;
    zmt_exit_steps[0].run = recording_exit<0>;
    zmt_exit_steps[1].run = recording_exit<1>;
    zmt_exit_steps[2].run = recording_exit<2>;
    zmt_exit_steps[3].run = recording_exit<3>;
    zmt_exit_steps[4].run = recording_exit<4>;
    zmt_exit_steps[5].run = recording_exit<5>;
    zmt_exit_steps[6].run = recording_exit<6>;
    zmt_exit_steps[7].run = recording_exit<7>;
    zmt_exit_steps[8].run = recording_exit<8>;
    g_stopped.clear();
    unload();
    EXPECT_EQ(g_stopped, (std::vector<std::string>{
                             "dbgs_delete_flags_dir", "cleanup_zmt_blk", "cleanup_zmt_obj",
                             "kzmt_teardown_storage_interface", "kzmt_pci_unregister_driver",
                             "kzmt_unregister_reboot_notifier", "cleanup_zmt_brevon",
                             "cleanup_zmt_dev", "izmt_cleanup_memory"}));
}

TEST_F(ModuleStartup, ShutdownAfterAFailedLayerIsSafe) {
    for (int step = 0; step < ZMT_INIT_STEPS; step++) {
        for (int i = 0; i < ZMT_INIT_STEPS; i++)
            zmt_do_init_steps[i] = saved_init_[i];
        zmt_do_init_steps[step].init = failing_step;
        g_fail_code = -12;
        ASSERT_TRUE(load_builtin());
        vmk::unload_report rep = unload();
        EXPECT_EQ(rep.leaked_allocations, 0u) << step;
        EXPECT_EQ(vmk::mem_report().pools, 0u) << step;
    }
}

int g_card_rc;
int card_shutdown(void *card) { return g_card_rc; }

TEST_F(ModuleStartup, RebootNotifierShutsCardsDownForRebootEventsOnly) {
    ASSERT_TRUE(load_builtin());
    zmt_registered_card card = {nullptr, "zmc7", card_shutdown, nullptr};
    zmt_card_list_add(&card);
    struct ev_case {
        unsigned long event;
        bool shuts_down;
    };
    const ev_case cases[] = {{0, false}, {1, true}, {2, true}, {3, true}, {4, false}};
    g_card_rc = -5;
    for (const auto &c : cases) {
        vmk::log_clear();
        std::vector<int> results = vmk::reboot_run(c.event);
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0], 0);
        EXPECT_EQ(vmk::log_count("<3>zmterr device zmc7 shut down with code -5..."),
                  c.shuts_down ? 1u : 0u)
            << c.event;
    }
    zmt_card_list_remove(&card);
    EXPECT_EQ(zmt_card_list_count(), 0u);
}

int ok_step() { return 0; }

// Two ways the host's registration fails: it refuses a record that is
// already registered, or it fails late with the record left behind. Either
// way the driver start answers -ENODEV, logs no layer failure, leaves the
// record unregistered, and the module load still succeeds.
TEST_F(ModuleStartup, PciRegistrationFailureIsNotALayerFailure) {
    struct reg_case {
        const char *what;
        bool pre_registered;
        int injected;
    };
    const reg_case cases[] = {{"refused", true, 0}, {"failed late", false, -EIO}};
    for (const auto &c : cases) {
        // zmt_do_init itself, over layers that all succeed.
        for (int i = 0; i < ZMT_INIT_STEPS; i++)
            zmt_do_init_steps[i].init = ok_step;
        if (c.pre_registered) {
            ASSERT_EQ(pci_register_driver(&brevon_pci_driver), 0) << c.what;
        }
        if (c.injected)
            vmk::pci_fail_registration(c.injected);
        vmk::log_clear();
        EXPECT_EQ(zmt_do_init(), -19) << c.what;
        EXPECT_FALSE(vmk::pci_driver_registered(&brevon_pci_driver)) << c.what;
        EXPECT_EQ(vmk::log_count("Failed to load"), 0u) << c.what;

        // The whole module load.
        for (int i = 0; i < ZMT_INIT_STEPS; i++)
            zmt_do_init_steps[i] = saved_init_[i];
        if (c.pre_registered) {
            ASSERT_EQ(pci_register_driver(&brevon_pci_driver), 0) << c.what;
        }
        if (c.injected)
            vmk::pci_fail_registration(c.injected);
        vmk::log_clear();
        ASSERT_TRUE(load_builtin()) << c.what;
        EXPECT_EQ(vmk::module_init_result(module()), 0) << c.what;
        EXPECT_EQ(vmk::log_count("Failed to load"), 0u) << c.what;
        EXPECT_FALSE(vmk::pci_driver_registered(&brevon_pci_driver)) << c.what;
        unload();
    }
}

TEST_F(ModuleStartup, PrivateMemoryFailureFailsTheLoad) {
    vmk::mem_inject_fault(vmk::MemFault::pool_create, 0, 1);
    std::string err;
    EXPECT_FALSE(load_so("scsi-v2_0_0_0", {}, &err));
    vmk::mem_clear_faults();
    EXPECT_NE(err.find("init_module failed"), std::string::npos) << err;
    EXPECT_EQ(vmk::reboot_notifier_count(), 0u);
    EXPECT_EQ(vmk::mem_report().pools, 0u);
}

typedef void (*kassert_fn)(const char *, const char *, int, const char *, int, int);

TEST_F(ModuleStartup, AssertionStopsTheHostUnlessMadeNonFatal) {
    ASSERT_TRUE(load_so("scsi-v2_0_0_0", {"make_assert_nonfatal=0"}));
    auto kassert_fail = reinterpret_cast<kassert_fn>(module_symbol("__kassert_fail"));
    ASSERT_NE(kassert_fail, nullptr);
    vmk::log_clear();
    kassert_fail("len > 0", "kscatter.c", 120, "kzmt_sgl_map", 7, 0);
    EXPECT_TRUE(vmk::log_contains("<3>zmterr brevon: assertion failed kscatter.c:120:kzmt_sgl_map: len > 0"));
    EXPECT_TRUE(vmk::log_contains("BUG: failure at main.cpp:92/__kassert_fail()! (inside vmklinux)"));
    EXPECT_EQ(vmk::panic_count(), 1u);
    EXPECT_EQ(vmk::panic_last_message(), "BUG: main.cpp:92");
    EXPECT_FALSE(vmk::log_contains("ASSERT STATISTICS"));
    unload();

    vmk::panic_reset();
    ASSERT_TRUE(load_so("scsi-v2_0_0_0", {"make_assert_nonfatal=1"}));
    kassert_fail = reinterpret_cast<kassert_fn>(module_symbol("__kassert_fail"));
    vmk::log_clear();
    kassert_fail("len > 0", "kscatter.c", 120, "kzmt_sgl_map", 7, 0);
    EXPECT_TRUE(vmk::log_contains("<3>zmterr brevon: assertion failed kscatter.c:120:kzmt_sgl_map: len > 0"));
    EXPECT_TRUE(vmk::log_contains("<3>zmterr ASSERT STATISTICS: 0 bad, 7 good"));
    EXPECT_TRUE(vmk::log_contains("Backtrace:"));
    EXPECT_EQ(vmk::panic_count(), 0u);
}

}  // namespace
