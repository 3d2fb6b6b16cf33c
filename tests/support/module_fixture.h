// A test fixture that boots the simulated host and loads the driver module.
//
//   class my_test : public zmt_test::module_fixture {};
//   TEST_F(my_test, x) {
//       ASSERT_TRUE(load_builtin({"max_requests=2048"}));  // driver linked into the test
//       ... call driver functions ...
//   }                                                      // unloaded, leaks checked
//
// load_builtin() runs the driver that the test program links (zmt_driver)
// through the host's module loader, so in-process tests can call driver
// functions directly; load_so() loads a build of the module shared object
// from ZMT_MODULE_DIR instead (only its exported symbols are reachable, via
// module_symbol()). Set up before each test: host log cleared, panics
// recorded instead of aborting, a fresh temporary system root, and (when
// use_virtual_clock is true, the default) the virtual clock. TearDown
// unloads a module still loaded and expects its module heap to be empty.
#ifndef ZMT_TESTS_SUPPORT_MODULE_FIXTURE_H
#define ZMT_TESTS_SUPPORT_MODULE_FIXTURE_H

#include <gtest/gtest.h>
#include <vmk/chardev.h>
#include <vmk/clock.h>
#include <vmk/log.h>
#include <vmk/module.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#ifndef ZMT_MODULE_DIR
#define ZMT_MODULE_DIR "."
#endif

// The linked driver's descriptor and entry points (present when the test
// links zmt_driver; referenced only by load_builtin).
extern "C" const vmk_module_descriptor vmk_module_desc;
extern "C" int init_module(void);
extern "C" void cleanup_module(void);

namespace zmt_test {

class module_fixture : public ::testing::Test {
protected:
    // Set to false in a derived constructor to run on real time.
    bool use_virtual_clock = true;

    void SetUp() override {
        vmk::log_clear();
        vmk::panic_reset();
        vmk::panic_set_mode(vmk::panic_mode::record);
        char tmpl[] = "/tmp/zmt-test-root-XXXXXX";
        char *d = mkdtemp(tmpl);
        ASSERT_NE(d, nullptr);
        root_ = d;
        vmk::set_system_root(root_);
        if (use_virtual_clock)
            vmk::clock_use_virtual();
    }

    void TearDown() override {
        if (mod_) {
            vmk::unload_report rep = unload();
            EXPECT_EQ(rep.leaked_allocations, 0u) << "module heap leaked " << rep.leaked_bytes
                                                  << " bytes";
        }
        if (use_virtual_clock)
            vmk::clock_use_real();
        vmk::panic_set_mode(vmk::panic_mode::abort);
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    // Loads the driver linked into this test program. false (and the
    // loader's message in *error, or as a test failure) when it fails.
    bool load_builtin(const std::vector<std::string> &params = {}, std::string *error = nullptr) {
        std::string e;
        mod_ = vmk::module_load_builtin(&vmk_module_desc, init_module, cleanup_module, params, &e);
        return report(e, error);
    }

    // Loads a build ("scsi-v2_0_0_0", "scsi-v2_2_0_0", "block") of the
    // module shared object.
    bool load_so(const std::string &build, const std::vector<std::string> &params = {},
                 std::string *error = nullptr) {
        std::string e;
        mod_ = vmk::module_load(vmk::module_path(ZMT_MODULE_DIR, build), params, &e);
        return report(e, error);
    }

    vmk::unload_report unload() {
        vmk::unload_report rep = vmk::module_unload(mod_);
        mod_ = nullptr;
        return rep;
    }

    void *module_symbol(const char *name) const { return vmk::module_symbol(mod_, name); }
    vmk::module *module() const { return mod_; }
    const std::string &root() const { return root_; }

private:
    bool report(const std::string &e, std::string *error) {
        if (mod_)
            return true;
        if (error)
            *error = e;
        else
            ADD_FAILURE() << "module load failed: " << e;
        return false;
    }

    vmk::module *mod_ = nullptr;
    std::string root_;
};

}  // namespace zmt_test

#endif
