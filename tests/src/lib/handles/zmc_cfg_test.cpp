// Module parameters: listing, reading, setting and persisting the options
// line, against a fake configuration table.
#include "handles/zmc_cfg.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fake_driver.h"

// Every fsync of this program passes here: directory flushes are counted,
// then the call goes to the system.
std::atomic<int> g_directory_fsyncs{0};
extern "C" int fsync(int fd)
{
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode))
        ++g_directory_fsyncs;
    return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace {

using zmt_test::ctl_server;
using zmt_test::fake_driver;
using zmt_test::sysroot;

class Cfg : public ::testing::Test {
protected:
    sysroot root;
    fake_driver drv;
    std::unique_ptr<ctl_server> dev;
    zmc_record* rec = nullptr;

    void SetUp() override
    {
        drv.add_int("GROOMER_LOW_WATER", "groomer_low_water", 5, 5);
        drv.add_string("ZMT_PREALLOCATE_MEMORY", "preallocate_memory", "", "");
        drv.add_list("INCLUDE_DEVICES", "include_devices");
        drv.add_int("BREVON_BUILD_ID", "brevon_build_id", 0, 9, true);  // read-only
        drv.add_int("ZMT_INTERNAL", "", 1, 2);                        // no module parameter
    }
    void TearDown() override
    {
        if (rec != nullptr)
            uzmc_close(rec);
    }
    void start()
    {
        dev = std::make_unique<ctl_server>(root.device(0), drv.handler());
        rec = uzmc_open_by_index(0);
        ASSERT_NE(rec, nullptr);
    }
    std::string conf() const
    {
        std::ifstream f(root.path() + ZMC_MODPROBE_CONF);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    int set_int(const char* name, int32_t v)
    {
        zamtrel_ioctl_config_set s{};
        std::strncpy(s.name, name, sizeof(s.name) - 1);
        s.value.int_value = v;
        return uzmc_cfg_set(rec->fd, &s, ZMC_CFG_SET_PERSIST);
    }
    int set_string(const char* name, const char* v)
    {
        zamtrel_ioctl_config_set s{};
        std::strncpy(s.name, name, sizeof(s.name) - 1);
        std::strncpy(s.value.str_value, v, sizeof(s.value.str_value) - 1);
        return uzmc_cfg_set(rec->fd, &s, ZMC_CFG_SET_PERSIST);
    }
};

TEST_F(Cfg, ListsAndReadsEveryEntryInTheDriversOrder)
{
    start();
    zamtrel_ioctl_config_get* all = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(uzmc_cfg_get_all(rec->fd, &all, &count), 0);
    ASSERT_EQ(count, 5u);
    EXPECT_STREQ(all[0].name, "GROOMER_LOW_WATER");
    EXPECT_STREQ(all[3].param_name, "brevon_build_id");
    EXPECT_EQ(all[3].value.int_value, 9);
    EXPECT_STREQ(all[4].name, "ZMT_INTERNAL");
    delete[] all;

    zamtrel_ioctl_config_get one{};
    std::strcpy(one.name, "NO_SUCH_NAME");
    EXPECT_LT(uzmc_cfg_get(rec->fd, &one), 0);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(Cfg, PersistsExactlyTheChangedWritableEntries)
{
    start();
    EXPECT_EQ(set_int("GROOMER_LOW_WATER", 7), 0);
    EXPECT_EQ(conf(), "options vexmar-qel groomer_low_water=7 \n");

    EXPECT_EQ(set_string("ZMT_PREALLOCATE_MEMORY", "SN1,SN2"), 0);
    EXPECT_EQ(conf(), "options vexmar-qel groomer_low_water=7 preallocate_memory=SN1,SN2 \n");

    zamtrel_ioctl_config_set s{};
    std::strcpy(s.name, "INCLUDE_DEVICES");
    s.value.list_value.count = 3;
    s.value.list_value.values[0] = 1;
    s.value.list_value.values[1] = 2;
    s.value.list_value.values[2] = 3;
    EXPECT_EQ(uzmc_cfg_set(rec->fd, &s, ZMC_CFG_SET_PERSIST), 0);
    EXPECT_EQ(conf(),
              "options vexmar-qel groomer_low_water=7 preallocate_memory=SN1,SN2 include_devices=1,2,3 \n");

    // Back to the defaults: the line keeps its frame and nothing else.
    EXPECT_EQ(set_int("GROOMER_LOW_WATER", 5), 0);
    EXPECT_EQ(set_string("ZMT_PREALLOCATE_MEMORY", ""), 0);
    s.value.list_value.count = 0;
    EXPECT_EQ(uzmc_cfg_set(rec->fd, &s, ZMC_CFG_SET_PERSIST), 0);
    EXPECT_EQ(conf(), "options vexmar-qel \n");

    // No stray temporary file is left beside the options file.
    unsigned files = 0;
    for (auto& e : std::filesystem::directory_iterator(root.path() + "/etc/modprobe.d"))
        files += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 1u);
}

TEST_F(Cfg, StringComparisonStopsAtTheTerminator)
{
    zamtrel_ioctl_config_get* found = drv.find("ZMT_PREALLOCATE_MEMORY");
    ASSERT_NE(found, nullptr);
    zamtrel_ioctl_config_get& e = *found;
    std::strcpy(e.default_value.str_value, "SN1");
    std::strcpy(e.value.str_value, "SN1");
    e.value.str_value[10] = 'x';  // differs only after the terminator
    start();
    EXPECT_EQ(set_int("GROOMER_LOW_WATER", 6), 0);
    EXPECT_EQ(conf(), "options vexmar-qel groomer_low_water=6 \n");
}

TEST_F(Cfg, ValueThatWouldBreakTheLineLeavesTheFileUnchanged)
{
    start();
    EXPECT_EQ(set_int("GROOMER_LOW_WATER", 8), 0);
    const std::string before = conf();
    for (const char* bad : {"SN1 evil=1", "SN1\noptions other x=1", "SN1#", "a\tb"}) {
        EXPECT_EQ(set_string("ZMT_PREALLOCATE_MEMORY", bad), 0) << bad;  // the set itself succeeds
        EXPECT_EQ(conf(), before) << bad;
    }
}

TEST_F(Cfg, SetRefusalsAndReadOnlyEntries)
{
    start();
    EXPECT_LT(set_int("BREVON_BUILD_ID", 1), 0);
    EXPECT_EQ(errno, EPERM);
    EXPECT_LT(set_int("UNKNOWN", 1), 0);
    EXPECT_FALSE(std::filesystem::exists(root.path() + ZMC_MODPROBE_CONF));
}

TEST_F(Cfg, WithoutDriver)
{
    start();
    dev.reset();  // the device goes away; the record's descriptor stays
    zamtrel_ioctl_config_get e{};
    std::strcpy(e.name, "GROOMER_LOW_WATER");
    EXPECT_EQ(uzmc_cfg_get(rec->fd, &e), EINVAL);
    zamtrel_ioctl_config_set s{};
    std::strcpy(s.name, "GROOMER_LOW_WATER");
    EXPECT_EQ(uzmc_cfg_set(rec->fd, &s, 0), EINVAL);
    EXPECT_EQ(uzmc_cfg_set(rec->fd, &s, ZMC_CFG_SET_OK_WITHOUT_DRIVER | ZMC_CFG_SET_PERSIST), 0);
    EXPECT_FALSE(std::filesystem::exists(root.path() + ZMC_MODPROBE_CONF));
}

TEST_F(Cfg, MalformedListSizeIsRefusedBeforeAnyAllocation)
{
    // A list size that is not count x 81 (here one that would wrap a 32-bit
    // size computation) is refused; nothing is read past the reply. So is a
    // count that is consistent but would ask for gigabytes.
    const struct {
        uint32_t count, size;
    } bad_replies[] = {
        {5, 0xFFFFFFFFu},
        {5, 0},
        {5, 5u * ZMT_CONFIG_ENUM_STRIDE + 1u},
        {50000000u, 50000000u * ZMT_CONFIG_ENUM_STRIDE},
        {ZMC_CFG_MAX_ENTRIES + 1, (ZMC_CFG_MAX_ENTRIES + 1) * ZMT_CONFIG_ENUM_STRIDE},
    };
    for (const auto& bad : bad_replies) {
        {
            std::lock_guard<std::mutex> g(drv.mu);
            drv.extra[ZAMTREL_IOCTL_CONFIG_ENUM_SIZE] = [bad](void* arg) {
                auto* p = static_cast<zamtrel_ioctl_config_enum*>(arg);
                p->count = bad.count;
                p->size = bad.size;
                return 0;
            };
        }
        if (rec == nullptr)
            start();
        zamtrel_ioctl_config_get* all = nullptr;
        uint32_t count = 7;
        EXPECT_EQ(uzmc_cfg_get_all(rec->fd, &all, &count), -1) << bad.count << " " << bad.size;
        EXPECT_EQ(errno, EPROTO) << bad.count << " " << bad.size;
        EXPECT_EQ(all, nullptr);
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(uzmc_cfg_write_modprobe_conf(rec->fd), 1) << bad.count;
    }
    EXPECT_FALSE(std::filesystem::exists(root.path() + ZMC_MODPROBE_CONF));
}

TEST_F(Cfg, AFailedReadOfTheTableIsNeverTakenForACount)
{
    // The table's size is answered, then every entry read fails without a
    // driver (no control device opens any more): a positive EINVAL.
    start();
    dev->set_open_result(-ENODEV);
    zamtrel_ioctl_config_get* all = nullptr;
    uint32_t count = 7;
    EXPECT_EQ(uzmc_cfg_get_all(rec->fd, &all, &count), EINVAL);
    EXPECT_EQ(all, nullptr);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(uzmc_cfg_write_modprobe_conf(rec->fd), 1);
    EXPECT_FALSE(std::filesystem::exists(root.path() + ZMC_MODPROBE_CONF));
}

TEST_F(Cfg, AValueTheLineCannotHoldIsLeftOutAndTheRestIsSaved)
{
    // The driver already holds an unsafe value (set without persisting);
    // another change must still be saved.
    std::strcpy(drv.find("ZMT_PREALLOCATE_MEMORY")->value.str_value, "SN1 evil=1");
    start();
    EXPECT_EQ(set_int("GROOMER_LOW_WATER", 8), 0);
    EXPECT_EQ(conf(), "options vexmar-qel groomer_low_water=8 \n");
    zamtrel_ioctl_config_set s{};
    std::strcpy(s.name, "INCLUDE_DEVICES");
    s.value.list_value.count = 1;
    s.value.list_value.values[0] = 4;
    EXPECT_EQ(uzmc_cfg_set(rec->fd, &s, ZMC_CFG_SET_PERSIST), 0);
    EXPECT_EQ(conf(), "options vexmar-qel groomer_low_water=8 include_devices=4 \n");

    zamtrel_ioctl_config_get entries[2];
    std::memcpy(&entries[0], drv.find("ZMT_PREALLOCATE_MEMORY"), sizeof(entries[0]));
    std::memcpy(&entries[1], drv.find("GROOMER_LOW_WATER"), sizeof(entries[1]));
    std::string line, left_out;
    EXPECT_FALSE(uzmc_cfg_options_line(entries, 2, &line, &left_out));
    EXPECT_EQ(line, "options vexmar-qel groomer_low_water=8 \n");
    EXPECT_EQ(left_out, "preallocate_memory");
}

TEST_F(Cfg, ATemporaryLeftByAKilledSaveIsReclaimed)
{
    const std::string dir = root.path() + "/etc/modprobe.d";
    const std::string tmp = dir + "/vexmar-qel.conf.tmp";
    const std::string elsewhere = root.path() + "/elsewhere";
    std::ofstream(elsewhere) << "keep";
    std::ofstream(tmp) << "options vexmar-qel half-writ";
    start();
    EXPECT_EQ(set_int("GROOMER_LOW_WATER", 9), 0);
    EXPECT_EQ(conf(), "options vexmar-qel groomer_low_water=9 \n");
    // The temporary's name is not followed when it is a link.
    ASSERT_EQ(::symlink(elsewhere.c_str(), tmp.c_str()), 0);
    EXPECT_EQ(set_int("GROOMER_LOW_WATER", 10), 0);
    EXPECT_EQ(conf(), "options vexmar-qel groomer_low_water=10 \n");
    std::ifstream f(elsewhere);
    std::string kept;
    f >> kept;
    EXPECT_EQ(kept, "keep");
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"vexmar-qel.conf"});
}

TEST_F(Cfg, TheRenamedFileIsMadeDurableWithItsDirectory)
{
    start();
    const int before = g_directory_fsyncs.load();
    EXPECT_EQ(set_int("GROOMER_LOW_WATER", 11), 0);
    EXPECT_EQ(conf(), "options vexmar-qel groomer_low_water=11 \n");
    EXPECT_GE(g_directory_fsyncs.load() - before, 1);
}

TEST_F(Cfg, NoEntriesWritesNoFile)
{
    drv.config.clear();
    start();
    EXPECT_EQ(uzmc_cfg_write_modprobe_conf(rec->fd), 1);
    EXPECT_FALSE(std::filesystem::exists(root.path() + ZMC_MODPROBE_CONF));
}

TEST(CfgParseList, Cases)
{
    zamtrel_config_list l;
    EXPECT_EQ(uzmc_cfg_parse_list(",,5,,,7", &l), 0);
    EXPECT_EQ(l.count, 2u);
    EXPECT_EQ(l.values[0], 5u);
    EXPECT_EQ(l.values[1], 7u);
    EXPECT_EQ(uzmc_cfg_parse_list("", &l), 1);
    EXPECT_EQ(uzmc_cfg_parse_list(nullptr, &l), 1);
    EXPECT_EQ(uzmc_cfg_parse_list("1", nullptr), 1);
    std::string many;
    for (int i = 0; i < 300; ++i)
        many += std::to_string(i) + ",";
    EXPECT_EQ(uzmc_cfg_parse_list(many.c_str(), &l), 0);
    EXPECT_EQ(l.count, 256u);
    EXPECT_EQ(l.values[255], 255u);
}

}  // namespace
