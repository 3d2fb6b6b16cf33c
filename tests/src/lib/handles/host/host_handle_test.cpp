// Host and cluster handles: this build's generic answers through the
// exported calls, the binding and field loading rules with a counting
// platform, and the Linux platform over "/proc/meminfo" fixtures and fake
// cluster tools.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "api/lifecycle.h"
#include "fake_tools.h"
#include "handles/host/cluster_client.h"
#include "handles/host/host_handle.h"
#include "qel/qel.h"
#include "qel_kinds.h"

namespace {

// A system root of its own for one test (no control device under it).
class sysroot {
public:
    sysroot()
    {
        char tmpl[] = "/tmp/zmt-host-root-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        const char* old = std::getenv("ZMT_SYSROOT");
        had_ = old != nullptr;
        old_ = had_ ? old : "";
        ::setenv("ZMT_SYSROOT", dir_.c_str(), 1);
    }
    ~sysroot()
    {
        if (had_)
            ::setenv("ZMT_SYSROOT", old_.c_str(), 1);
        else
            ::unsetenv("ZMT_SYSROOT");
        if (std::system(("rm -rf '" + dir_ + "'").c_str()) != 0) {
        }
    }
    void meminfo(const std::string& text)
    {
        if (std::system(("mkdir -p '" + dir_ + "/proc'").c_str()) != 0) {
        }
        std::ofstream(dir_ + "/proc/meminfo") << text;
    }

private:
    std::string dir_;
    std::string old_;
    bool had_ = false;
};

TEST(HostKind, GenericPlatformAnswersNotSupportedExceptDriverLoaded)
{
    sysroot root;
    error_record err{};
    qel_handle host = nullptr;
    ASSERT_EQ(qel_host_create(&host, &err), 0u);
    ASSERT_NE(host, nullptr);

    EXPECT_FALSE(qel_driver_loaded(host, &err));
    EXPECT_EQ(err.code, 0u);
    EXPECT_TRUE(qel_has_driver_loaded(host, &err));

    EXPECT_EQ(qel_ram_total_physical_bytes(host, &err), 0u);
    EXPECT_EQ(err.code, 15u);
    EXPECT_STREQ(err.message, "Not supported on current OS.");
    EXPECT_FALSE(qel_is_cluster_master(host, &err));
    EXPECT_EQ(err.code, 15u);
    EXPECT_FALSE(qel_trim_enabled(host, &err));
    EXPECT_EQ(err.code, 15u);

    EXPECT_EQ(qel_result_code(qel_set_trim_enabled(host, 1, &err)), 5u);

    // Kind checks of the host getters.
    EXPECT_FALSE(qel_trim_enabled(nullptr, &err));
    EXPECT_EQ(err.code, 1u);
    EXPECT_EQ(qel_destroy(&host, &err), 0u);
}

TEST(ClusterKind, NoClusterPlatformOnThisHost)
{
    error_record err{};
    qel_handle keep = reinterpret_cast<qel_handle>(&err);
    EXPECT_EQ(qel_result_code(qel_create_cluster_handle(&keep, &err)), 15u);
    EXPECT_STREQ(err.message, "Not supported on current OS.");
    EXPECT_EQ(keep, reinterpret_cast<qel_handle>(&err));
}

// A host platform that counts its loads and fills the fields the test lets
// it fill.
struct counting_platform : qel::host_handle_platform {
    static int loads[10];
    static int destroyed;
    static uint32_t fills;      // bit i: field i gets a value
    static uint32_t failures;   // bit i: the load of field i fails
    ~counting_platform() override { ++destroyed; }
    qel_result load(unsigned field, error_record* err) override
    {
        ++loads[field];
        if ((failures >> field) & 1u)
            return qel_fill_error(QEL_ERR_IO, 0, err);
        if ((fills >> field) & 1u) {
            if (field < 5)
                ram[field] = 1000u + field;
            else
                flags[field - 5] = 1;
            valid |= 1u << field;
        }
        return 0;
    }
    static qel_result create(qel::host_handle_platform** out, error_record* err)
    {
        *out = new counting_platform();
        return qel_fill_error(0, 0, err);
    }
    static void reset(uint32_t f, uint32_t fail)
    {
        std::memset(loads, 0, sizeof(loads));
        destroyed = 0;
        fills = f;
        failures = fail;
    }
};
int counting_platform::loads[10];
int counting_platform::destroyed;
uint32_t counting_platform::fills;
uint32_t counting_platform::failures;

qel_handle make_host(qel::host_platform_factory factory)
{
    qel_host_build_tables();
    qel_handle h = nullptr;
    EXPECT_EQ(qel::host_handle::create_with(&h, nullptr, factory), 0u);
    return h;
}

TEST(HostKind, EachFieldIsAskedOnceAndTheObjectDiesWithTheHandle)
{
    counting_platform::reset(0x3ffu, 0);
    qel_handle h = make_host(&counting_platform::create);
    error_record err{};
    EXPECT_EQ(qel_ram_total_physical_bytes(h, &err), 1000u);
    EXPECT_EQ(qel_ram_available_kernel_bytes(h, &err), 1004u);
    EXPECT_EQ(qel_ram_available_physical_bytes(h, &err), 1001u);
    EXPECT_TRUE(qel_is_cluster_master(h, &err));
    EXPECT_EQ(qel_clear_cache(h, &err), 0u);
    EXPECT_EQ(qel_ram_total_virtual_bytes(h, &err), 1002u);
    for (int f = 0; f < 5; ++f)
        EXPECT_EQ(counting_platform::loads[f], 1) << f;
    EXPECT_EQ(counting_platform::loads[9], 1);
    EXPECT_EQ(counting_platform::destroyed, 0);
    qel_destroy(&h, nullptr);
    EXPECT_EQ(counting_platform::destroyed, 1);
}

TEST(HostKind, GroupFailsOnlyWhenItsFirstFieldFails)
{
    // Group 3 loads field 4 first: its failure fails the group.
    counting_platform::reset(0x3ffu & ~(1u << 4), 1u << 4);
    qel_handle h = make_host(&counting_platform::create);
    error_record err{};
    EXPECT_EQ(qel_ram_total_physical_bytes(h, &err), 0u);
    EXPECT_EQ(err.code, 35u);
    // After a cache flush the group is read again as a success without
    // values, and the platform is not asked again.
    qel_clear_cache(h, nullptr);
    EXPECT_EQ(qel_ram_total_physical_bytes(h, &err), 1000u);
    EXPECT_EQ(err.code, 0u);
    EXPECT_FALSE(qel_has_ram_available_kernel_bytes(h, &err));
    EXPECT_EQ(counting_platform::loads[4], 1);
    qel_destroy(&h, nullptr);

    // A later field failing alone leaves the group good without it.
    counting_platform::reset(0x3ffu & ~(1u << 2), 1u << 2);
    h = make_host(&counting_platform::create);
    EXPECT_EQ(qel_ram_available_kernel_bytes(h, &err), 1004u);
    EXPECT_EQ(err.code, 0u);
    EXPECT_FALSE(qel_has_ram_total_virtual_bytes(h, nullptr));
    qel_destroy(&h, nullptr);
}

TEST(PlatformRef, BindingTheHeldObjectChangesNothing)
{
    counting_platform::reset(0, 0);
    {
        qel::platform_object_ref<qel::host_handle_platform> ref;
        EXPECT_EQ(ref.get(), nullptr);
        EXPECT_EQ(ref.count(), 1u);
        auto* a = new counting_platform();
        ref.bind(a);
        ref.bind(a);
        EXPECT_EQ(ref.get(), a);
        EXPECT_EQ(ref.count(), 1u);
        EXPECT_EQ(counting_platform::destroyed, 0);
        ref.bind(new counting_platform());
        EXPECT_EQ(counting_platform::destroyed, 1);
    }
    EXPECT_EQ(counting_platform::destroyed, 2);
    { qel::platform_object_ref<qel::host_handle_platform> empty; }
    EXPECT_EQ(counting_platform::destroyed, 2);
}

struct meminfo_case {
    const char* text;
    // Expected values, 0 = absent.
    uint64_t total, avail_phys, swap_total, swap_free, kernel;
};

TEST(HostLinux, MemoryFiguresFromMeminfo)
{
    const meminfo_case cases[] = {
        {"MemTotal:       16000000 kB\nMemFree:          100 kB\nInactive:         50 kB\n"
         "SwapTotal:        2048 kB\nSwapFree:        1024 kB\n",
         16384000000ull, 150u * 1024, 2048u * 1024, 1024u * 1024, 100u * 1024},
        // Inactive before MemFree: the available figure stays absent.
        {"MemTotal: 4 kB\nInactive: 50 kB\nMemFree: 100 kB\nSwapTotal: 1 kB\nSwapFree: 1 kB\n",
         4096, 0, 1024, 1024, 100u * 1024},
        // A qualified Inactive line is another word.
        {"MemFree: 1 kB\nInactive(anon): 7 kB\n", 0, 0, 0, 0, 1024},
    };
    for (const auto& c : cases) {
        sysroot root;
        root.meminfo(c.text);
        qel_handle h = make_host(&qel::host_handle_linux::create);
        error_record err{};
        const std::pair<uint64_t, uint64_t (*)(qel_handle, error_record*)> rows[] = {
            {c.total, qel_ram_total_physical_bytes},     {c.avail_phys, qel_ram_available_physical_bytes},
            {c.swap_total, qel_ram_total_virtual_bytes}, {c.swap_free, qel_ram_available_virtual_bytes},
            {c.kernel, qel_ram_available_kernel_bytes},
        };
        for (const auto& [expect, get] : rows) {
            EXPECT_EQ(get(h, &err), expect) << c.text;
            EXPECT_EQ(err.code, 0u);
        }
        EXPECT_FALSE(qel_has_ram_available_physical_bytes(h, nullptr) != (c.avail_phys != 0)) << c.text;
        // Trim figures: a good group without values.
        EXPECT_FALSE(qel_trim_enabled(h, &err));
        EXPECT_EQ(err.code, 0u);
        EXPECT_FALSE(qel_has_trim_enabled(h, nullptr));
        qel_destroy(&h, nullptr);
    }
}

TEST(HostLinux, MissingMeminfoLeavesFiguresAbsentWithoutFailure)
{
    sysroot root;
    qel_handle h = make_host(&qel::host_handle_linux::create);
    error_record err{};
    EXPECT_EQ(qel_ram_total_physical_bytes(h, &err), 0u);
    EXPECT_EQ(err.code, 0u);
    EXPECT_FALSE(qel_has_ram_total_physical_bytes(h, nullptr));
    qel_destroy(&h, nullptr);
}

class LinuxCluster : public ::testing::Test {
protected:
    void SetUp() override { qel::cluster_reader::release_client(); }
    void TearDown() override { qel::cluster_reader::release_client(); }
    zmt_test::fake_tools tools;
};

TEST_F(LinuxCluster, MasterRoleWithoutClusterManagerIsInternalFailure)
{
    qel_handle h = make_host(&qel::host_handle_linux::create);
    error_record err{};
    EXPECT_FALSE(qel_is_cluster_master(h, &err));
    EXPECT_EQ(err.code, 11u);
    EXPECT_STREQ(err.message, "Internal failure.");
    qel_destroy(&h, nullptr);
}

TEST_F(LinuxCluster, ClusterHandleNameAndAddress)
{
    tools.tool("cibadmin", "case \"$1\" in -Q) echo '<cib>';; --query) case \"$3\" in\n"
                           "*cluster_name*) echo '<nvpair name=\"cluster_name\" value=\"\"/>';;\n"
                           "*IPaddr2*) echo '<nvpair name=\"ip\" value=\"10.1.2.3\"/>';; esac;; esac");
    qel_cluster_build_tables();
    qel_handle h = nullptr;
    ASSERT_EQ(qel::cluster_handle::create_with(&h, nullptr, &qel::cluster_handle_linux::create), 0u);
    error_record err{};
    // An empty name counts as no value; the address still loads.
    EXPECT_FALSE(qel_has_cluster_name(h, &err));
    EXPECT_STREQ(qel_ip_address(h, &err), "10.1.2.3");
    EXPECT_EQ(err.code, 0u);
    // The platform is not asked for a field twice; the handle caches no
    // group outcome of its own.
    tools.clear_runs();
    EXPECT_STREQ(qel_ip_address(h, &err), "10.1.2.3");
    EXPECT_EQ(tools.runs(), "");
    // Other groups are not implemented and leave the record alone.
    auto* handle = dynamic_cast<qel::cluster_handle*>(qel::object_from_handle(h));
    error_record untouched{};
    untouched.code = 77;
    EXPECT_EQ(handle->load_group(2, &untouched), qel_make_result(18, 0));
    EXPECT_EQ(untouched.code, 77u);
    qel_destroy(&h, nullptr);
}

TEST_F(LinuxCluster, ClusterPlatformWithoutManagerAnswersInternalFailure)
{
    qel::cluster_handle_platform* p = nullptr;
    error_record err{};
    EXPECT_EQ(qel_result_code(qel::cluster_handle_linux::create(&p, &err)), 11u);
    EXPECT_EQ(p, nullptr);
    EXPECT_STREQ(err.message, "Internal failure. Linux clustering not installed or configured");
}

}  // namespace
