// The exported dynamic symbols and the module information of each build of
// the module.
#include <gtest/gtest.h>
#include <vmk/module.h>

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

// The platform wrappers other modules bind to, in their order.
const std::vector<std::string> k_wrappers = {
    "zamtrel_cond_resched", "zamtrel_condvar_timedwait_noload_elapsed",
    "zamtrel_condvar_timedwait_noload", "zamtrel_condvar_timedwait", "zamtrel_condvar_wait",
    "zamtrel_condvar_broadcast", "zamtrel_condvar_signal", "zamtrel_condvar_destroy",
    "zamtrel_condvar_init", "zamtrel_schedule_yield", "zamtrel_del_timer",
    "zamtrel_set_relative_timer", "zamtrel_set_timer_data", "zamtrel_set_timer_function",
    "zamtrel_init_timer", "zamtrel_usectohz", "zamtrel_getmicrotime", "zamtrel_get_lbolt",
    "kzmt_msleep_noload", "kzmt_msleep", "kzmt_udelay", "__kassert_fail", "zamtrel_might_sleep",
    "zamtrel_destroy_delayed_work", "zamtrel_init_delayed_work", "zamtrel_schedule_work",
    "zamtrel_destroy_work", "zamtrel_init_work"};

const char *const k_builds[] = {"scsi-v2_0_0_0", "scsi-v2_2_0_0", "block"};

std::string module_file(const std::string &build) {
    return vmk::module_path(ZMT_MODULE_DIR, build);
}

// Names of the defined dynamic symbols of an ELF shared object.
std::set<std::string> defined_dynamic_symbols(const std::string &path) {
    std::set<std::string> out;
    std::string cmd = "nm -D --defined-only '" + path + "' 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char line[1024];
    while (fgets(line, sizeof line, p)) {
        std::string s(line);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
            s.pop_back();
        size_t sp = s.rfind(' ');
        if (sp != std::string::npos)
            out.insert(s.substr(sp + 1));
    }
    pclose(p);
    return out;
}

TEST(Exports, EachBuildExportsExactlyTheEntryPointsDescriptorAndWrappers) {
    ASSERT_EQ(k_wrappers.size(), 28u);
    std::set<std::string> expected(k_wrappers.begin(), k_wrappers.end());
    expected.insert({"init_module", "cleanup_module", VMK_MODULE_DESCRIPTOR_SYMBOL});
    for (const char *b : k_builds) {
        std::set<std::string> got = defined_dynamic_symbols(module_file(b));
        EXPECT_EQ(got, expected) << b;
    }
}

TEST(Exports, VersionScriptListsTheWrappersInOrder) {
    std::ifstream in(std::string(ZMT_SOURCE_DIR) + "/devkit/driver/vexmar-qel.map");
    ASSERT_TRUE(in.good());
    std::vector<std::string> names;
    std::string line;
    std::regex sym(R"(^\s*([A-Za-z_][A-Za-z0-9_]*);\s*$)");
    while (std::getline(in, line)) {
        std::smatch m;
        if (std::regex_match(line, m, sym))
            names.push_back(m[1]);
    }
    std::vector<std::string> expected = {"init_module", "cleanup_module",
                                         VMK_MODULE_DESCRIPTOR_SYMBOL};
    expected.insert(expected.end(), k_wrappers.begin(), k_wrappers.end());
    EXPECT_EQ(names, expected);
}

std::vector<std::string> info_strings(const vmk_module_descriptor *d) {
    std::vector<std::string> out;
    for (size_t i = 0; i < d->info_len;) {
        std::string s(d->info + i);
        if (!s.empty())
            out.push_back(s);
        i += s.size() + 1;
    }
    return out;
}

TEST(Exports, ModuleInformationPerBuild) {
    struct want {
        const char *build;
        std::vector<std::string> ns;
    };
    const want wants[] = {
        {"scsi-v2_0_0_0",
         {"nsRequired=com.vmware.vmkapi#v2_0_0_0", "nsRequired=com.vmware.driverAPI#9.2.0.0",
          "nsProvides=com.zamtrel.scsi-vexmar-qel#9.2.0.0"}},
        {"scsi-v2_2_0_0",
         {"nsRequired=com.vmware.vmkapi#v2_2_0_0", "nsRequired=com.vmware.driverAPI#9.2.2.0",
          "nsProvides=com.zamtrel.scsi-vexmar-qel#9.2.2.0"}},
        {"block",
         {"nsRequired=com.vmware.vmkapi#v2_0_0_0", "nsRequired=com.vmware.driverAPI#9.2.0.0",
          "nsRequired=com.zamtrel.vexmar-qel-blk#0",
          "nsProvides=com.zamtrel.block-vexmar-qel#3.2.8.1350"}},
    };
    for (const want &w : wants) {
        void *h = dlopen(module_file(w.build).c_str(), RTLD_LAZY | RTLD_LOCAL);
        ASSERT_NE(h, nullptr) << dlerror();
        auto *d = static_cast<const vmk_module_descriptor *>(dlsym(h, VMK_MODULE_DESCRIPTOR_SYMBOL));
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->magic, VMK_MODULE_DESCRIPTOR_MAGIC);
        EXPECT_EQ(d->param_count, 45u);
        std::vector<std::string> info = info_strings(d);
        std::vector<std::string> ns, types, descs;
        for (const auto &s : info) {
            if (s.rfind("ns", 0) == 0)
                ns.push_back(s);
            else if (s.rfind("param_desc_", 0) == 0)
                descs.push_back(s);
            else if (s.rfind("param_", 0) == 0)
                types.push_back(s);
        }
        EXPECT_EQ(ns, w.ns) << w.build;
        EXPECT_EQ(types.size(), 45u);
        EXPECT_EQ(descs.size(), 44u);  // all but use_workqueue
        EXPECT_EQ(std::count(types.begin(), types.end(), "param_exclude_devices:string"), 1);
        EXPECT_EQ(std::count(types.begin(), types.end(), "param_use_workqueue:int"), 1);
        EXPECT_EQ(std::count(descs.begin(), descs.end(),
                             "param_desc_max_requests=How many requests pending in brevon"),
                  1);
        EXPECT_EQ(std::count(descs.begin(), descs.end(), "param_desc_disable_msix=N/A"), 1);
        EXPECT_EQ(std::count_if(descs.begin(), descs.end(),
                                [](const std::string &s) {
                                    return s.rfind("param_desc_use_workqueue", 0) == 0;
                                }),
                  0);
        EXPECT_EQ(std::count(info.begin(), info.end(),
                             "version=Version 3.2.8.1350, Build: 472560, Interface: 9.2 Built on: "
                             "May  8 2014"),
                  1);
        EXPECT_EQ(std::count(info.begin(), info.end(), "license=proprietary"), 1);
        // Every parameter record matches its "param_" line.
        for (uint32_t i = 0; i < d->param_count; i++) {
            const vmk_module_param &p = d->params[i];
            std::string line = std::string("param_") + p.name +
                               (p.type == VMK_PARAM_STRING ? ":string" : ":int");
            EXPECT_EQ(std::count(types.begin(), types.end(), line), 1) << line;
            EXPECT_EQ(p.max_len, p.type == VMK_PARAM_STRING ? 4224u : 0u) << p.name;
        }
        dlclose(h);
    }
}

}  // namespace
