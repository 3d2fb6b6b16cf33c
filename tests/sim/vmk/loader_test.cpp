// The host's module loader: parameter words, module heaps, the reboot chain,
// the host log and user copies.
#include <gtest/gtest.h>
#include <vmk/heap.h>
#include <vmk/log.h>
#include <vmk/module.h>
#include <vmk/reboot.h>
#include <vmk/usercopy.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The defaults differ from every value the bad words try to set, so a word that was wrongly
// applied shows up as a changed field.
struct param_vars {
    int32_t depth = 5000;
    int32_t any = 3;
    char list[16] = "";
};

// The rows hold addresses inside v, so v must outlive the returned table. The first row's last two
// numbers are inclusive bounds. The second row accepts -7 and 2147483647, so its zeros set no
// range. The string row passes the full array size of 16, which leaves 15 characters plus the
// terminator.
std::vector<vmk_module_param> table(param_vars &v) {
    return {
        {"max_requests", VMK_PARAM_INT, &v.depth, 0, 0, 1, 1024, 16384},
        {"use_workqueue", VMK_PARAM_INT, &v.any, 0, 0, 0, 0, 0},
        {"exclude_devices", VMK_PARAM_STRING, v.list, sizeof v.list, 0, 0, 0, 0},
    };
}

TEST(LoaderParams, BadWordsFailWithAClearMessageAndChangeNothing) {
    struct bad {
        std::vector<std::string> words;
        const char *message_part;
    };
    // Several cases sit one step outside a limit: 1023 and 16385 around 1024..16384, and a string
    // of 16 characters where 15 fit. Each expected text is only a part of the message, so the rest
    // of the wording may change.
    const bad cases[] = {
        {{"no_such_param=1"}, "unknown module parameter 'no_such_param'"},
        {{"max_requests"}, "needs a value"},
        {{"=5"}, "malformed module parameter"},
        {{"max_requests=abc"}, "'abc' is not an integer"},
        {{"max_requests=12abc"}, "is not an integer"},
        {{"max_requests="}, "is not an integer"},
        {{"use_workqueue=99999999999"}, "does not fit a 32-bit integer"},
        {{"max_requests=1023"}, "out of range 1024..16384"},
        {{"max_requests=16385"}, "out of range 1024..16384"},
        {{"exclude_devices=0123456789abcdef"}, "longer than its limit of 15"},
        // A good word before a bad one is not applied either.
        {{"max_requests=2048", "use_workqueue=x"}, "'x' is not an integer"},
    };
    for (const auto &c : cases) {
        // Fresh variables for each case keep one wrongly applied word from hiding or faking the
        // result of the next case.
        param_vars v;
        auto t = table(v);
        std::string err;
        EXPECT_FALSE(vmk::module_apply_params(t.data(), t.size(), c.words, &err)) << c.words[0];
        EXPECT_NE(err.find(c.message_part), std::string::npos) << err;
        EXPECT_EQ(v.depth, 5000);
        EXPECT_EQ(v.any, 3);
        EXPECT_STREQ(v.list, "");
    }
}

TEST(LoaderParams, GoodWordsAreApplied) {
    param_vars v;
    auto t = table(v);
    std::string err;
    // The value 0x800 is read as hexadecimal, giving 2048, which is inside the bounds. The empty
    // word in the middle is skipped without an error, and 2147483647 is the largest value a 32-bit
    // integer holds.
    ASSERT_TRUE(vmk::module_apply_params(
        t.data(), t.size(),
        {"max_requests=0x800", "use_workqueue=-7", "exclude_devices=0000:03:00.0", "",
         "use_workqueue=2147483647"},
        &err))
        << err;
    EXPECT_EQ(v.depth, 2048);
    EXPECT_EQ(v.any, 2147483647);  // the later word wins
    EXPECT_STREQ(v.list, "0000:03:00.0");
    // The same variables are used again, so the list starts out filled. An empty value is legal
    // for a string and clears it, although an integer parameter refuses one. 16384 shows that the
    // upper bound itself is allowed.
    ASSERT_TRUE(vmk::module_apply_params(t.data(), t.size(),
                                         {"exclude_devices=", "max_requests=16384"}, &err));
    EXPECT_STREQ(v.list, "");
    EXPECT_EQ(v.depth, 16384);
}

TEST(Loader, FilesThatAreNoModuleAreRefused) {
    std::string err;
    EXPECT_EQ(vmk::module_load("/nonexistent/vexmar-qel-x.so", {}, &err), nullptr);
    EXPECT_NE(err.find("cannot load /nonexistent/vexmar-qel-x.so"), std::string::npos) << err;
    // The math library is a real shared object, so this gets past opening the file and fails on a
    // later check, with a different message from the missing path above.
    EXPECT_EQ(vmk::module_load("libm.so.6", {}, &err), nullptr);
    EXPECT_NE(err.find("not a module"), std::string::npos) << err;
}

// These globals are shared by the loader tests below, so each test that counts calls or picks an
// init result sets them first. The two heap sizes double as the fake module's parameters, and the
// tests rely on the loader to put them back.
int32_t g_init_calls, g_cleanup_calls, g_init_result, g_heap_initial = 4096, g_heap_max = 65536;
vmk_ModuleID g_id = VMK_INVALID_MODULE_ID;
void *g_leak;
// The heap is looked up through g_id, so the loader has to store the module's ID and create its
// heap before it calls init. The 100 bytes are taken only on success and are not freed by
// fake_cleanup, so unloading has a leak to report.
int fake_init() {
    g_init_calls++;
    if (g_init_result == 0)
        g_leak = vmk_HeapAlloc(vmk_ModuleGetHeapID(g_id), 100);
    return g_init_result;
}
void fake_cleanup() { g_cleanup_calls++; }

const vmk_module_param k_fake_params[] = {
    {"heap_initial", VMK_PARAM_INT, &g_heap_initial, 0, 0, 0, 0, 0},
    {"heap_max", VMK_PARAM_INT, &g_heap_max, 0, 0, 0, 0, 0},
};
// The entries are separated by NUL bytes inside one literal. The length must therefore come from
// sizeof, because strlen would stop after the first entry.
const char k_fake_info[] = "nsRequired=com.vmware.vmkapi#v2_0_0_0\0nsProvides=test.fake#1\0";
const vmk_module_descriptor k_fake = {VMK_MODULE_DESCRIPTOR_MAGIC, 1, "fake", k_fake_info,
                                      sizeof k_fake_info, k_fake_params, 2, &g_id, nullptr};

TEST(Loader, LifecycleHeapAndNamespaces) {
    // The result 0 makes fake_init succeed and take its block.
    g_init_calls = g_cleanup_calls = g_init_result = 0;
    std::string err;
    vmk::module *m = vmk::module_load_builtin(&k_fake, fake_init, fake_cleanup,
                                              {"heap_initial=100", "heap_max=200"}, &err);
    ASSERT_NE(m, nullptr) << err;
    EXPECT_NE(g_id, VMK_INVALID_MODULE_ID);
    EXPECT_STREQ(vmk_ModuleGetName(g_id), "fake");
    EXPECT_TRUE(vmk::namespace_provided("test.fake#1"));
    vmk_HeapID heap = vmk_ModuleGetHeapID(g_id);
    // The limit comes from the heap_max word and not from the default of 65536, so the parameters
    // were applied before the heap was created.
    EXPECT_EQ(vmk::heap_get_stats(heap).limit, 200u);
    EXPECT_EQ(vmk_HeapAlloc(heap, 101), nullptr);  // 100 + 101 passes the limit
    // A second copy cannot provide the same namespace.
    EXPECT_EQ(vmk::module_load_builtin(&k_fake, fake_init, fake_cleanup, {}, &err), nullptr);
    EXPECT_NE(err.find("already provided"), std::string::npos) << err;

    // The report is returned by value and can be read after the module is gone. The checks below
    // cover what unloading must undo: the namespace, the parameter values and the stored ID.
    vmk::unload_report rep = vmk::module_unload(m);
    EXPECT_EQ(g_cleanup_calls, 1);
    EXPECT_EQ(rep.leaked_bytes, 100u);  // the block fake_init kept
    EXPECT_EQ(rep.leaked_allocations, 1u);
    EXPECT_FALSE(vmk::namespace_provided("test.fake#1"));
    EXPECT_EQ(g_heap_initial, 4096);
    EXPECT_EQ(g_heap_max, 65536);  // parameters are back at their values before the load
    EXPECT_EQ(g_id, VMK_INVALID_MODULE_ID);
}

// A nonzero init result makes the loader undo the load by itself. Cleanup must not run, since it
// would tear down what init did not finish setting up.
TEST(Loader, FailedInitUnloadsWithoutCleanup) {
    g_init_calls = g_cleanup_calls = 0;
    g_init_result = -12;
    std::string err;
    EXPECT_EQ(vmk::module_load_builtin(&k_fake, fake_init, fake_cleanup, {}, &err), nullptr);
    EXPECT_NE(err.find("init_module failed with -12"), std::string::npos) << err;
    EXPECT_EQ(g_init_calls, 1);
    EXPECT_EQ(g_cleanup_calls, 0);
    EXPECT_FALSE(vmk::namespace_provided("test.fake#1"));
    // Put back to success because the value is global and later loads of the fake module read it.
    g_init_result = 0;
}

TEST(Loader, MissingNamespaceAndBadHeapSizesAreRefused) {
    const char info[] = "nsRequired=com.example.none#1\0";
    // A copy keeps the shared descriptor intact while only the info block is replaced. The
    // parameter table and the ID pointer still refer to the same globals.
    vmk_module_descriptor d = k_fake;
    d.info = info;
    d.info_len = sizeof info;
    std::string err;
    EXPECT_EQ(vmk::module_load_builtin(&d, fake_init, fake_cleanup, {}, &err), nullptr);
    EXPECT_NE(err.find("required namespace com.example.none#1 is not provided"),
              std::string::npos)
        << err;
    // The initial size of 1000 exceeds the maximum of 10, so heap creation fails after the words
    // were applied. The failed load must still restore g_heap_initial to 4096.
    EXPECT_EQ(vmk::module_load_builtin(&k_fake, fake_init, fake_cleanup,
                                       {"heap_initial=1000", "heap_max=10"}, &err),
              nullptr);
    EXPECT_NE(err.find("cannot create the module heap"), std::string::npos) << err;
    EXPECT_EQ(g_heap_initial, 4096);
}

TEST(Heap, InjectedFailuresAndForeignFrees) {
    vmk_HeapID h;
    ASSERT_EQ(vmk_HeapCreate("t", 0, 1 << 20, &h), 0);
    // One allocation is let through and the next two fail, so the calls below give success,
    // failure, failure and, for the aligned one, success.
    vmk::heap_inject_failures(h, 1, 2);
    void *a = vmk_HeapAlloc(h, 10);
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(vmk_HeapAlloc(h, 10), nullptr);
    EXPECT_EQ(vmk_HeapAlloc(h, 10), nullptr);
    void *b = vmk_HeapAlignedAlloc(h, 10, 4096);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 4096, 0u);
    int local;
    // Clearing the log first ties the message to the free of the stack variable, which the heap
    // reports without taking it as a block of its own.
    vmk::log_clear();
    vmk_HeapFree(h, &local);
    EXPECT_TRUE(vmk::log_contains("not allocated from it"));
    vmk_HeapFree(h, a);
    vmk_HeapFree(h, b);
    vmk::heap_stats s = vmk::heap_get_stats(h);
    EXPECT_EQ(s.bytes_in_use, 0u);
    // Two blocks of 10 bytes were live together. Neither the failed requests nor the padding for
    // the 4096-byte alignment counts towards the peak.
    EXPECT_EQ(s.peak_bytes, 20u);
    EXPECT_EQ(s.failed_allocations, 2u);
    vmk_HeapDestroy(h);
    EXPECT_EQ(vmk_HeapCreate("bad", 10, 5, &h), -EINVAL);
}

std::vector<int> g_order;
// Returning the event lets the caller check both that each notifier's result is collected and
// which event it was given.
int note(notifier_block *nb, unsigned long ev, void *) {
    g_order.push_back(nb->priority);
    return static_cast<int>(ev);
}

TEST(Reboot, NotifiersRunByPriority) {
    // The blocks are registered in the order low, high, middle, so registration order alone cannot
    // pass the check. They live on this stack frame and have to be unregistered before the test
    // returns.
    notifier_block lo = {note, nullptr, 1}, hi = {note, nullptr, 0x7FFFFFFE}, mid = {note, nullptr, 5};
    size_t before = vmk::reboot_notifier_count();
    ASSERT_EQ(register_reboot_notifier(&lo), 0);
    ASSERT_EQ(register_reboot_notifier(&hi), 0);
    ASSERT_EQ(register_reboot_notifier(&mid), 0);
    EXPECT_EQ(register_reboot_notifier(&mid), -EEXIST);
    g_order.clear();
    EXPECT_EQ(vmk::reboot_run(VMK_SYS_HALT), (std::vector<int>{2, 2, 2}));
    EXPECT_EQ(g_order, (std::vector<int>{0x7FFFFFFE, 5, 1}));
    EXPECT_EQ(unregister_reboot_notifier(&mid), 0);
    EXPECT_EQ(unregister_reboot_notifier(&mid), -ENOENT);
    EXPECT_EQ(unregister_reboot_notifier(&lo), 0);
    EXPECT_EQ(unregister_reboot_notifier(&hi), 0);
    EXPECT_EQ(vmk::reboot_notifier_count(), before);
}

TEST(HostLog, RecordsKeepTagsAndPanicCanBeRecorded) {
    vmk::log_clear();
    // The result counts the whole formatted text: 3 for the tag, 15 for the text up to and
    // including the colon and space less one, and the newline, 19 in all.
    EXPECT_EQ(printk("<3>zmterr %s: x\n", "zmc??"), 19);
    // The text is longer than a record may be. It is cut to the maximum and stays one record, so
    // two lines are expected in total.
    std::string longline(3000, 'a');
    printk("%s", longline.c_str());
    auto lines = vmk::log_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "<3>zmterr zmc??: x");
    EXPECT_EQ(lines[1].size(), static_cast<size_t>(VMK_LOG_LINE_MAX));
    vmk::panic_reset();
    // In this mode the panic call returns, so the test can look at the message. The abort mode is
    // set again below because the mode is global.
    vmk::panic_set_mode(vmk::panic_mode::record);
    vmk_PanicWithModuleID(VMK_INVALID_MODULE_ID, "BUG: %s:%d", "main.cpp", 92);
    EXPECT_EQ(vmk::panic_count(), 1u);
    EXPECT_EQ(vmk::panic_last_message(), "BUG: main.cpp:92");
    vmk::panic_set_mode(vmk::panic_mode::abort);
    vmk_LogBacktraceMessage();
    EXPECT_TRUE(vmk::log_contains("Backtrace:"));
}

TEST(UserCopy, FaultsInProcessAndThroughAChannel) {
    vmk::usercopy_clear_faults();
    char src[64], dst[64];
    memset(src, 'x', sizeof src);
    // The copy functions return the number of bytes not copied, so 0 means success and a full
    // count means nothing was moved.
    EXPECT_EQ(copy_from_user(dst, src, sizeof src), 0u);
    EXPECT_EQ(copy_from_user(dst, reinterpret_cast<const void *>(16), 8), 8u);
    // A bad range stops the copy at its first byte.
    vmk::usercopy_add_bad_range(src + 40, 8);
    // The bad range begins at offset 40, so 40 of the 64 bytes arrive and 24 are left.
    EXPECT_EQ(copy_from_user(dst, src, sizeof src), 24u);
    EXPECT_EQ(copy_to_user(src + 44, dst, 4), 4u);
    vmk::usercopy_clear_faults();
    // Lets one copy to the user pass and fails the next. Copies in the other direction do not use
    // up the skip.
    vmk::usercopy_fail_next(vmk::copy_dir::to_user, 1, 1);
    EXPECT_EQ(copy_from_user(dst, src, 8), 0u);  // other direction untouched
    EXPECT_EQ(copy_to_user(dst, src, 8), 0u);    // skipped
    EXPECT_EQ(copy_to_user(dst, src, 8), 8u);    // failed
    EXPECT_EQ(copy_to_user(dst, src, 8), 0u);
    EXPECT_EQ(vmk::usercopy_fault_count(), 1u);

    // Through a channel: every copy is handed to it, whatever the address
    // means in this process, and it decides what was copied.
    struct fake_channel {
        // The callback receives a pointer to this member and casts it back to the whole struct, so
        // it has to stay first.
        vmk_usercopy_channel base;
        int calls = 0;
        int last_to_user = -1;
        uint64_t last_user = 0;
        unsigned long short_by = 0;
    };
    static fake_channel ch;
    ch.base.copy = [](vmk_usercopy_channel *c, int to_user, void *kbuf, uint64_t user,
                      unsigned long n) -> unsigned long {
        fake_channel *f = reinterpret_cast<fake_channel *>(c);
        ++f->calls;
        f->last_to_user = to_user;
        f->last_user = user;
        // Only copies from the user touch memory here. For the other direction nothing is written,
        // which is what leaves src unchanged below.
        if (!to_user)
            memset(kbuf, 'c', n - f->short_by);
        return f->short_by;
    };
    vmk_usercopy_set_channel(&ch.base);
    EXPECT_EQ(vmk_usercopy_has_channel(), 1);
    memcpy(src, "host data", 10);
    memset(dst, 0, sizeof dst);
    EXPECT_EQ(copy_from_user(dst, src, 4), 0u);
    EXPECT_EQ(ch.last_to_user, 0);
    EXPECT_EQ(ch.last_user, reinterpret_cast<uintptr_t>(src));
    EXPECT_EQ(std::string(dst), "cccc");
    ch.short_by = 3;
    EXPECT_EQ(copy_to_user(src, "overwrite", 10), 3u);
    EXPECT_EQ(ch.last_to_user, 1);
    EXPECT_STREQ(src, "host data");  // never this process's memory
    EXPECT_EQ(ch.calls, 2);
    vmk_usercopy_set_channel(nullptr);
    EXPECT_EQ(vmk_usercopy_has_channel(), 0);
    // With the channel removed, copies use this process's memory again. The 10 bytes are the nine
    // characters and their terminator.
    EXPECT_EQ(copy_from_user(dst, src, 10), 0u);
    EXPECT_STREQ(dst, "host data");
    vmk::usercopy_clear_faults();
}

}  // namespace
