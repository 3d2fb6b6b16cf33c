// The library over the host's own control-device server: the shell's
// transport, the host's credential check and its user copies into the
// calling process, with a driver answering from a fake table.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "handles/zmc.h"
#include "handles/zmc_cfg.h"
#include "qel/qel.h"
#include "src/lib/handles/fake_driver.h"
#include "support/host_ctl_device.h"
#include "support/client_process.h"
#include "support/misc_host_process.h"

namespace {

using zmt_test::fake_driver;
using zmt_test::host_ctl_device;
using zmt_test::sysroot;

// The NAME list travels behind its 8-byte head, which holds its size.
size_t config_names(uint32_t cmd, const void* head)
{
    // Another command's argument need not have this shape, so its bytes are not read as a count
    // and the answer is 0.
    if (cmd != ZAMTREL_IOCTL_CONFIG_ENUMERATE)
        return 0;
    // The head arrives as an untyped pointer, so it is copied into a local instead of being read
    // in place; that needs no alignment from the caller.
    zamtrel_ioctl_config_enum h;
    std::memcpy(&h, head, sizeof(h));
    return h.count;
}

// Each test builds its host device as a local, so the device is destroyed before TearDown runs and
// before the table in drv that its handler answers from. Tests change drv directly and then look
// at the library's side.
class LibraryOverTheHost : public ::testing::Test {
protected:
    void TearDown() override
    {
        qel_fini();
        vmk::set_system_root("/");
    }
    sysroot root;
    fake_driver drv;
};

TEST_F(LibraryOverTheHost, InitChecksTheFirstDevicesVersion)
{
    // 61.3 is accepted. 61.2 fails on a lower minor, and 62.5 fails on the major although its
    // minor is higher than 3.
    const struct {
        uint32_t major, minor;
        qel_result want;
    } rows[] = {{61, 3, 0}, {61, 2, 29}, {62, 5, 29}};
    for (const auto& r : rows) {
        // The version goes into the table before the device is registered and the library asks.
        // The device lives for one row only, so the next row can register number 0 again.
        drv.api_major = r.major;
        drv.api_minor = r.minor;
        host_ctl_device dev(root.path(), 0, drv.handler());
        ASSERT_EQ(dev.registered(), 0);
        EXPECT_TRUE(qel_is_driver_loaded());
        error_record err{};
        EXPECT_EQ(qel_init(0, &err), r.want) << r.major << "." << r.minor;
        EXPECT_EQ(err.code, r.want);
        // Ends this row's initialisation, so the next qel_init starts afresh against the next
        // version.
        qel_fini();
    }
}

TEST_F(LibraryOverTheHost, ModuleParametersFromAnotherProcess)
{
    // The order matters: the client expects the entry added third at index 2 with the value 9. The
    // trailing true marks the entry whose change must be refused with EPERM.
    drv.add_int("GROOMER_LOW_WATER", "groomer_low_water", 5, 5);
    drv.add_string("ZMT_PREALLOCATE_MEMORY", "preallocate_memory", "", "");
    drv.add_int("BREVON_BUILD_ID", "brevon_build_id", 0, 9, true);
    host_ctl_device dev(root.path(), 0, drv.handler(), config_names);
    ASSERT_EQ(dev.registered(), 0);
    // The lambda reports by its return value, a different number for each failing step, so a
    // mismatch with 0 tells which step went wrong.
    EXPECT_EQ(zmt_test::run_client([] {
                  zmc_record* rec = uzmc_open_by_index(0);
                  if (rec == nullptr)
                      return 2;
                  zamtrel_ioctl_config_get* all = nullptr;
                  uint32_t n = 0;
                  // The count is tested before all[2] is touched; the short circuit keeps a
                  // shorter list from being read past its end.
                  if (uzmc_cfg_get_all(rec->fd, &all, &n) != 0 || n != 3 ||
                      std::strcmp(all[2].name, "BREVON_BUILD_ID") != 0 || all[2].value.int_value != 9)
                      return 3;
                  // The list belongs to the caller and is released as an array.
                  delete[] all;
                  zamtrel_ioctl_config_set s{};
                  std::strcpy(s.name, "GROOMER_LOW_WATER");
                  s.value.int_value = 7;
                  if (uzmc_cfg_set(rec->fd, &s, ZMC_CFG_SET_PERSIST) != 0)
                      return 4;
                  std::strcpy(s.name, "BREVON_BUILD_ID");
                  // Cleared first, so that EPERM can only come from the call below and not from an
                  // earlier one.
                  errno = 0;
                  if (uzmc_cfg_set(rec->fd, &s, ZMC_CFG_SET_PERSIST) >= 0 || errno != EPERM)
                      return 5;
                  return uzmc_close(rec) == 0 ? 0 : 6;
              }),
              0);
    // The client's change must show up in the driver's table in this process. The file must then
    // hold just the accepted setting, under the lower-case parameter name, with nothing from the
    // refused one.
    EXPECT_EQ(drv.find("GROOMER_LOW_WATER")->value.int_value, 7);
    std::ifstream f(root.path() + ZMC_MODPROBE_CONF);
    std::stringstream text;
    text << f.rdbuf();
    EXPECT_EQ(text.str(), "options vexmar-qel groomer_low_water=7 \n");
}

TEST_F(LibraryOverTheHost, ADescriptorInheritedByAChildIsNotServed)
{
    host_ctl_device dev(root.path(), 0, drv.handler());
    ASSERT_EQ(dev.registered(), 0);
    zmc_record* rec = uzmc_open_by_index(0);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->channel_count, 1u);
    const int fd = rec->fd;
    // The child uses the parent's open descriptor instead of opening its own. The 77 is a marker:
    // still finding it afterwards shows that the refused command wrote nothing back.
    EXPECT_EQ(zmt_test::run_client([fd] {
                  uint32_t count = 77;
                  errno = 0;
                  const int r = uzmc_ioctl(fd, ZAMTREL_IOCTL_GET_CHANNEL_COUNT, &count);
                  return r < 0 && errno == EPERM && count == 77 ? 0 : 1;
              }),
              0);
    // The refusal must not spoil the descriptor for the process that opened it, so the parent uses
    // it once more before closing.
    uint32_t major = 0, minor = 0;
    bool compatible = false;
    EXPECT_EQ(uzmc_get_api_version(rec->fd, &major, &minor, &compatible), 0);
    EXPECT_TRUE(compatible);
    EXPECT_EQ(uzmc_close(rec), 0);
}

TEST_F(LibraryOverTheHost, AKilledHostLeavesANodeThatMeansNoDriver)
{
    zmt_test::misc_host_process host({ZMT_MISC_HOST_HELPER, root.path(), "zmc0"});
    unsigned long long word = 0;
    int pid = 0;
    // The kill has to wait for this, otherwise the host might die before its node exists.
    ASSERT_TRUE(host.ready(&word, &pid));
    host.kill_now();  // a power cut: the host never removes its node
    struct stat st {};
    // The node must still be there as a socket; otherwise the 27 below would only repeat the case
    // of a missing node.
    ASSERT_EQ(lstat(root.device(0).c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_FALSE(qel_is_driver_loaded());
    error_record err{};
    EXPECT_EQ(qel_init(0, &err), 27u);
    EXPECT_STREQ(err.message, "The driver is not loaded.");
}

}  // namespace
