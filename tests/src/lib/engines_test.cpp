// The attribute access engines behind the generated accessors: failure
// matrices of getters, has tests and setters, the restricted gate, cached
// group outcomes, exceptions, the lazily built kind tables and the kind sets
// of the shared accessors.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "accessor_index.h"
#include "attribute_table.h"
#include "error_records.h"
#include "kind_tables.h"
#include "qel/qel.h"
#include "qel_kinds.h"
#include "src/lib/ctldev_fixture.h"
#include "src/lib/fake_handle.h"

namespace {

using qel::api::accessor_role;
using qel::api::find_accessor;
using zmt_test::fake_handle;

constexpr unsigned kAdapter = 0, kHost = 8, kVxm = 9, kFormat = 12, kDetach = 11, kVsu = 21;
const char* const kKindNames[] = {
    "adapter", "cluster", "csr_adapter", "csr_vxm", "csr_nand_module", "disk", "extent",
    "file_system", "host", "vxm", "vxm_attach", "vxm_detach", "vxm_format", "vxm_ioctl_lock",
    "vxm_mel", "vxm_sure_erase", "vxm_update", "nand_module", "pool", "pool_volume", "raid",
    "vsu", "vsu_factory"};

template <class R>
R get(const char* name, qel_handle h, error_record* err)
{
    const auto* e = find_accessor(name);
    EXPECT_NE(e, nullptr) << name;
    return e ? reinterpret_cast<R (*)(qel_handle, error_record*)>(e->function)(h, err) : R{};
}

bool has(const char* name, qel_handle h, error_record* err)
{
    return get<bool>(name, h, err);
}

template <class T>
qel_result set(const char* name, qel_handle h, T value, error_record* err)
{
    const auto* e = find_accessor(name);
    EXPECT_NE(e, nullptr) << name;
    return e ? reinterpret_cast<qel_result (*)(qel_handle, T, error_record*)>(e->function)(h, value, err)
             : ~0ull;
}

// Leaves a recognisable pattern where the next calls keep their locals, so
// a record that is used before it is written shows up.
__attribute__((noinline)) void dirty_the_stack()
{
    volatile char junk[16384];
    for (size_t i = 0; i < sizeof(junk); ++i)
        junk[i] = 0x6b;
}

class Engines : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (unsigned k = 0; k < qel::api::kind_count; ++k)
            ASSERT_TRUE(qel::api::build_kind_tables(k));
    }
    void TearDown() override { qel_fini(); }

    // Internal access on: qel_init stores the value even though no device exists.
    void internal_access()
    {
        zmt_test::test_root root;
        qel_init(ZMT_QEL_INTERNAL_ACCESS_VALUE, nullptr);
    }

    error_record err{};
};

// driver_build_ver (32, u32, group 10) is an own, unrestricted device
// attribute; total_leb_count (341, u32, group 15) an own restricted one.
TEST_F(Engines, GetterFailureMatrix)
{
    fake_handle vxm(kVxm), adapter(kAdapter), privileged(kVxm), failing(kVxm), empty(kVxm);
    vxm.values[32] = {41};
    vxm.values[341] = {900};
    privileged.values[341] = {900};
    privileged.set_privileged(true);
    failing.failing_groups[10] = 35;

    const struct {
        const char* what;
        const char* getter;
        qel_handle h;
        uint32_t value;
        uint32_t code;
        const char* message;
    } cases[] = {
        {"value", "qel_driver_build_ver", vxm.handle(), 41, 0, ""},
        {"NULL handle", "qel_driver_build_ver", nullptr, 0, 1, "Invalid handle."},
        {"other kind", "qel_driver_build_ver", adapter.handle(), 0, 20,
         "The object does not support this interface method."},
        {"restricted", "qel_total_leb_count", vxm.handle(), 0, 17, "total_leb_count is not available."},
        {"restricted, privileged", "qel_total_leb_count", privileged.handle(), 900, 0, ""},
        {"group failed", "qel_driver_build_ver", failing.handle(), 0, 35,
         "Failed to read from or write to the device."},
        {"absent after a good load", "qel_driver_build_ver", empty.handle(), 0, 0, ""},
    };
    for (const auto& c : cases) {
        std::memset(&err, 0x5a, sizeof(err));
        EXPECT_EQ(get<uint32_t>(c.getter, c.h, &err), c.value) << c.what;
        EXPECT_EQ(err.code, c.code) << c.what;
        EXPECT_STREQ(err.message, c.message) << c.what;
        EXPECT_EQ(get<uint32_t>(c.getter, c.h, nullptr), c.value) << c.what << " without a record";
    }
    EXPECT_STREQ(get<const char*>("qel_driver_version", nullptr, &err), "");
    EXPECT_EQ(get<float>("qel_active_media_pct", adapter.handle(), &err), 0.0f);
}

TEST_F(Engines, HasTestFailureMatrix)
{
    fake_handle vxm(kVxm), adapter(kAdapter), privileged(kVxm), failing(kVxm), quiet(kVxm);
    vxm.values[32] = {41};
    privileged.set_privileged(true);  // total_leb_count stays absent
    failing.failing_groups[10] = 32;
    quiet.quiet_failing_groups[10] = 35;

    const struct {
        const char* what;
        const char* test;
        qel_handle h;
        bool answer;
        uint32_t code;
        const char* message;
    } cases[] = {
        {"present", "qel_has_driver_build_ver", vxm.handle(), true, 36, "left alone"},
        {"NULL handle", "qel_has_driver_build_ver", nullptr, false, 1, "Invalid handle."},
        // No kind check: the handle's own kind refuses the attribute.
        {"other kind", "qel_has_driver_build_ver", adapter.handle(), false, 20,
         "The object does not support this interface method."},
        {"other kind's attribute", "qel_has_power_limit_watts", vxm.handle(), false, 20,
         "The object does not support this interface method."},
        {"restricted", "qel_has_total_leb_count", vxm.handle(), false, 17,
         "total_leb_count is not available."},
        {"group failed", "qel_has_driver_build_ver", failing.handle(), false, 32, "The device is busy."},
        {"absent: display name", "qel_has_total_leb_count", privileged.handle(), false, 17,
         "internal data is not available."},
        {"absent", "qel_has_driver_version", vxm.handle(), false, 17, "driver_version is not available."},
        // A loader that fails without writing a record hands back nothing
        // but what the caller had.
        {"group failed, no record", "qel_has_driver_build_ver", quiet.handle(), false, 36, "left alone"},
    };
    for (const auto& c : cases) {
        std::memset(&err, 0, sizeof(err));
        err.code = 36;
        std::strcpy(err.message, "left alone");
        dirty_the_stack();
        EXPECT_EQ(has(c.test, c.h, &err), c.answer) << c.what;
        EXPECT_EQ(err.code, c.code) << c.what;
        EXPECT_STREQ(err.message, c.message) << c.what;
    }
}

TEST_F(Engines, SetterFailureMatrix)
{
    fake_handle vxm(kVxm), adapter(kAdapter), privileged(kVxm);
    vxm.settable = {4};
    privileged.settable = {297};
    privileged.set_privileged(true);

    const struct {
        const char* what;
        const char* setter;
        qel_handle h;
        uint32_t code;
        const char* message;
    } cases[] = {
        {"accepted", "qel_set_beacon_state", vxm.handle(), 0, ""},
        {"NULL handle", "qel_set_beacon_state", nullptr, 1, "Invalid handle."},
        {"other kind", "qel_set_beacon_state", adapter.handle(), 20,
         "The object does not support this interface method."},
        {"restricted", "qel_set_selected_leb", vxm.handle(), 17, "selected_leb is not available."},
        {"restricted, privileged", "qel_set_selected_leb", privileged.handle(), 0, ""},
        {"class refuses", "qel_set_prealloc_enabled", vxm.handle(), 5,
         "Attribute 272 is not settable for object vxm."},
    };
    for (const auto& c : cases) {
        std::memset(&err, 0x5a, sizeof(err));
        const bool is_bool = std::strcmp(c.setter, "qel_set_selected_leb") != 0;
        const qel_result r = is_bool ? set<uint8_t>(c.setter, c.h, 1, &err)
                                     : set<uint32_t>(c.setter, c.h, 5, &err);
        EXPECT_EQ(r, c.code) << c.what;
        EXPECT_EQ(err.code, c.code) << c.what;
        EXPECT_STREQ(err.message, c.message) << c.what;
    }
    EXPECT_EQ(vxm.settings.at(4), 1);
    EXPECT_EQ(privileged.settings.at(297), 5);

    // With internal access the restricted setter reaches the class.
    internal_access();
    vxm.settable.insert(297);
    EXPECT_EQ(set<uint32_t>("qel_set_selected_leb", vxm.handle(), 7, &err), 0u);
    EXPECT_EQ(vxm.settings.at(297), 7);
}

TEST_F(Engines, SameNameDifferentAttributes)
{
    // force is 132 for the format kind and 126 for the detach kind; the VSU
    // state setter takes a u32 and widens it.
    fake_handle format(kFormat), detach(kDetach), vsu(kVsu);
    format.values[132] = {1};
    detach.settable = {126};
    vsu.settable = {370};
    EXPECT_EQ(get<uint8_t>("qel_vxm_format_force", format.handle(), &err), 1);
    EXPECT_EQ(set<uint8_t>("qel_vxm_detach_set_force", detach.handle(), 1, &err), 0u);
    EXPECT_EQ(detach.settings.count(126), 1u);
    EXPECT_EQ(set<uint8_t>("qel_vxm_detach_set_force", format.handle(), 1, &err), 20u);
    EXPECT_EQ(set<uint32_t>("qel_set_vsu_state", vsu.handle(), 3, &err), 0u);
    EXPECT_EQ(vsu.settings.at(370), 3);
}

TEST_F(Engines, FailedGroupIsReplayedUntilTheCacheIsCleared)
{
    fake_handle vxm(kVxm);
    vxm.failing_groups[10] = 35;
    vxm.values[36] = {3};  // driver_minor_ver, also group 10
    EXPECT_EQ(get<uint32_t>("qel_driver_build_ver", vxm.handle(), &err), 0u);
    EXPECT_EQ(err.code, 35u);
    EXPECT_EQ(get<uint32_t>("qel_driver_minor_ver", vxm.handle(), &err), 0u);
    EXPECT_EQ(err.code, 35u);
    EXPECT_STREQ(err.message, "Failed to read from or write to the device.");
    EXPECT_EQ(vxm.loads[10], 1);

    vxm.failing_groups.clear();
    EXPECT_EQ(qel_clear_cache(vxm.handle(), &err), 0u);
    EXPECT_EQ(get<uint32_t>("qel_driver_minor_ver", vxm.handle(), &err), 3u);
    EXPECT_EQ(err.code, 0u);
    EXPECT_EQ(vxm.loads[10], 2);
}

TEST_F(Engines, StringsStayReadableAcrossOtherGroups)
{
    fake_handle vxm(kVxm);
    vxm.values[37] = {0, "3.2.8"};  // driver_version, group 10
    vxm.values[32] = {9};           // group 10
    vxm.values[1] = {50};           // active_media_pct, group 19
    const char* text = get<const char*>("qel_driver_version", vxm.handle(), &err);
    EXPECT_EQ(get<float>("qel_active_media_pct", vxm.handle(), &err), 50.0f);
    EXPECT_STREQ(text, "3.2.8");
}

TEST_F(Engines, HandlesThatSurviveFiniAnswer20And17)
{
    fake_handle vxm(kVxm);
    vxm.values[32] = {41};
    vxm.settable = {4};
    qel_fini();
    EXPECT_EQ(get<uint32_t>("qel_driver_build_ver", vxm.handle(), &err), 0u);
    EXPECT_EQ(err.code, 20u);
    EXPECT_FALSE(has("qel_has_driver_build_ver", vxm.handle(), &err));
    EXPECT_EQ(err.code, 20u);
    EXPECT_EQ(get<uint64_t>("qel_current_errors", vxm.handle(), &err), 0u);  // shared
    EXPECT_EQ(err.code, 20u);
    EXPECT_EQ(set<uint8_t>("qel_set_beacon_state", vxm.handle(), 1, &err), 17u);
    EXPECT_STREQ(err.message, "beacon_state is not available.");

    ASSERT_TRUE(qel_vxm_build_tables());
    EXPECT_EQ(get<uint32_t>("qel_driver_build_ver", vxm.handle(), &err), 41u);
    EXPECT_EQ(set<uint8_t>("qel_set_beacon_state", vxm.handle(), 1, &err), 0u);
}

TEST_F(Engines, ExceptionsBecomeCodes6And11)
{
    const struct {
        fake_handle::fault fault;
        uint32_t code;
    } cases[] = {{fake_handle::fault::bad_alloc, 6}, {fake_handle::fault::runtime_error, 11}};
    for (const auto& c : cases) {
        fake_handle vxm(kVxm);
        vxm.load_fault = c.fault;
        vxm.set_fault = c.fault;
        vxm.settable = {4};
        EXPECT_EQ(get<uint32_t>("qel_driver_build_ver", vxm.handle(), &err), 0u);
        EXPECT_EQ(err.code, c.code);
        err.code = 36;
        EXPECT_FALSE(has("qel_has_driver_build_ver", vxm.handle(), &err));
        EXPECT_EQ(err.code, c.code);
        EXPECT_EQ(set<uint8_t>("qel_set_beacon_state", vxm.handle(), 1, &err), c.code);
        EXPECT_EQ(err.code, c.code);
    }
    fake_handle vxm(kVxm);
    vxm.load_fault = fake_handle::fault::bad_alloc;
    EXPECT_EQ(qel_open(vxm.handle(), &err), 6u);
    EXPECT_STREQ(err.message, "Out of memory.");
}

TEST_F(Engines, TableBuildFailsCleanlyAtEveryAllocation)
{
    // The device kind allocates its group table, the list array and 45 lists.
    for (int k = 0; k < 47; ++k) {
        qel_vxm_free_tables();
        qel::api::set_table_alloc_failure(k);
        EXPECT_FALSE(qel_vxm_build_tables()) << "allocation " << k;
        EXPECT_FALSE(qel::api::kind_tables_built(kVxm));
        uint16_t group = 0;
        EXPECT_EQ(qel_vxm_attribute_group(32, &group, &err), 20u);
    }
    qel::api::set_table_alloc_failure(-1);
    ASSERT_TRUE(qel_vxm_build_tables());
    uint16_t group = 0;
    EXPECT_EQ(qel_vxm_attribute_group(32, &group, &err), 0u);
    EXPECT_EQ(group, 10);
}

TEST_F(Engines, InvalidateDropsTheGroupOnly)
{
    fake_handle vxm(kVxm), adapter(kAdapter);
    vxm.values[37] = {0, "old"};  // group 10
    vxm.values[1] = {50};         // group 19
    const char* text = get<const char*>("qel_driver_version", vxm.handle(), &err);
    get<float>("qel_active_media_pct", vxm.handle(), &err);
    EXPECT_EQ(qel_vxm_invalidate_group(adapter.handle(), 10, &err), 1u);
    EXPECT_EQ(qel_vxm_invalidate_group(vxm.handle(), 10, &err), 0u);
    EXPECT_STREQ(text, "");  // emptied in place
    vxm.values[37] = {0, "new"};
    EXPECT_STREQ(get<const char*>("qel_driver_version", vxm.handle(), &err), "new");
    EXPECT_STREQ(text, "new");
    EXPECT_EQ(vxm.loads[10], 2);
    EXPECT_EQ(vxm.loads[19], 1);
}

TEST_F(Engines, ComparisonsUseTheKeyText)
{
    fake_handle a(kVxm), b(kVxm), none(kVxm), va(kVsu);
    a.values[301] = {0, "A1"};
    b.values[301] = {0, "B1"};
    va.values[261] = {0, "uid"};
    EXPECT_LT(qel_compare_vxm(a.handle(), b.handle()), 0);
    EXPECT_GT(qel_compare_vxm(b.handle(), a.handle()), 0);
    EXPECT_EQ(qel_compare_vxm(a.handle(), a.handle()), 0);
    EXPECT_EQ(qel_compare_vxm(none.handle(), nullptr), 0);
    EXPECT_LT(qel_compare_adapter(nullptr, a.handle()), 0);
    EXPECT_GT(qel_compare_vsu(va.handle(), a.handle()), 0);  // a has no persistent UID of a VSU kind set
}

// The sets of kinds that share attributes, as the library's definition gives
// them: "| kinds | attributes |".
const char* const kSharedSets = R"(
| csr_vxm, vxm | 17 `current_errors`, 18 `current_info`, 21 `current_warnings`, 27 `driver_barrier_build_ver`, 28 `driver_barrier_major_ver`, 29 `driver_barrier_micro_ver`, 30 `driver_barrier_minor_ver`, 31 `driver_barrier_version`, 39 `dual_plane_enabled` R, 43 `ecc_correctable_bits` R, 45 `ecc_hw_correctable_bits` R, 59 `fpga_unactivated_major_ver`, 60 `fpga_unactivated_micro_ver`, 61 `fpga_unactivated_minor_ver`, 62 `fpga_unactivated_revision`, 63 `fpga_unactivated_version`, 65 `fw_barrier_major_ver`, 66 `fw_barrier_micro_ver`, 67 `fw_barrier_minor_ver`, 68 `fw_barrier_revision`, 69 `fw_current_major_ver`, 70 `fw_current_micro_ver`, 71 `fw_current_minor_ver`, 72 `fw_current_release_status`, 73 `fw_current_revision`, 74 `fw_current_version`, 82 `fw_single_version`, 125 `vxm_capabilities`, 196 `leb_range_base` R, 197 `leb_range_extent` R, 198 `lifetime_ext_allow_config` R, 199 `lifetime_ext_allow_disable` R, 200 `lifetime_ext_allow_enable` R, 201 `lifetime_ext_capable` R, 202 `lifetime_ext_days` R, 205 `location_in_adapter`, 206 `max_overformat_size_bytes`, 213 `nand_module_count`, 214 `nand_module_mask`, 224 `optrom_base_addr` R, 225 `optrom_base_supported`, 226 `optrom_current_major_ver`, 227 `optrom_current_micro_ver`, 228 `optrom_current_minor_ver`, 229 `optrom_current_revision`, 230 `optrom_current_version`, 231 `optrom_enabled`, 247 `pci_addr`, 248 `pci_bus`, 249 `pci_device`, 250 `pci_device_id`, 251 `pci_function`, 252 `pci_slot_num`, 253 `pci_subsys_device_id`, 254 `pci_subsys_vendor_id`, 255 `pci_vendor_id`, 265 `port_in_adapter`, 287 `rated_endurance_tbytes`, 306 `shipped_capacity_bytes`, 307 `shipped_sector_size_bytes`, 309 `smlc_mode_enabled` R, 310 `smp0_unactivated_major_ver`, 311 `smp0_unactivated_micro_ver`, 312 `smp0_unactivated_minor_ver`, 313 `smp0_unactivated_version`, 314 `smp1_unactivated_major_ver`, 315 `smp1_unactivated_micro_ver`, 316 `smp1_unactivated_minor_ver`, 317 `smp1_unactivated_version`, 331 `temp_internal_deg_c`, 332 `temp_internal_peak_deg_c`, 337 `thermal_threshold_deg_c`, 350 `vccaux_avg_volts`, 351 `vccaux_min_volts`, 352 `vccaux_peak_volts`, 355 `vccint_avg_volts`, 356 `vccint_min_volts`, 357 `vccint_peak_volts`, 361 `virtual_controller_configured_count` |
| adapter, csr_adapter, csr_vxm, vxm | 54 `zmt_serial_number`, 112 `has_pcie_correctable_errors`, 113 `has_pcie_errors`, 114 `has_pcie_fatal_errors`, 115 `has_pcie_nonfatal_errors`, 116 `has_pcie_unrecognized_reqs`, 220 `oem`, 221 `oem_part_number_replacement`, 222 `oem_serial_number`, 223 `oem_sku`, 244 `part_number_ma` R, 245 `part_number_pa`, 246 `part_number_sku`, 256 `pcie_bandwidth_compatibility`, 257 `pcie_bandwidth_mbps`, 258 `pcie_link_lanes`, 259 `pcie_link_speed_gtps`, 260 `pcie_slot_power_watts`, 274 `product_name`, 275 `product_name_short`, 318 `smp_app_major_ver`, 319 `smp_app_micro_ver`, 320 `smp_app_minor_ver`, 321 `smp_app_nano_ver`, 322 `smp_app_version`, 323 `smp_boot_major_ver`, 324 `smp_boot_micro_ver`, 325 `smp_boot_minor_ver`, 326 `smp_boot_nano_ver`, 327 `smp_boot_version` |
| adapter, csr_adapter | 7 `bus_amps`, 8 `bus_min_volts`, 9 `bus_peak_amps`, 10 `bus_peak_volts`, 11 `bus_peak_watts`, 12 `bus_volts`, 13 `bus_watts`, 47 `external_power_connected`, 208 `min_driver_version`, 217 `num_expected_vxm` |
| adapter, csr_adapter, csr_vxm, csr_nand_module, vxm, nand_module | 5 `board_kind`, 6 `board_name`, 49 `external_power_requirement`, 111 `has_adapter`, 242 `part_number_ea` R, 243 `part_number_legacy`, 269 `powercut_holdup_type`, 291 `required_pcie_bandwidth_mbps` |
| disk, extent, vxm, pool, pool_volume, raid, vsu | 25 `device_name`, 261 `persistent_uid`, 308 `size_bytes` |
| disk, extent, vxm, pool_volume, raid, vsu | 26 `device_path`, 295 `sector_count`, 296 `sector_size_bytes` |
| pool, pool_volume | 262 `physical_extent_count`, 263 `physical_extent_size_bytes` |
| adapter, csr_adapter, csr_vxm, csr_nand_module, disk, vxm, nand_module | 301 `serial_number` |
| cluster | 191 `ip_address` |
)";

TEST_F(Engines, SharedAccessorsServeExactlyTheirKindSets)
{
    std::istringstream in(kSharedSets);
    const std::regex id_re(R"((\d+) `(\w+)`)");
    unsigned attributes = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("| ", 0) != 0)
            continue;
        const size_t bar = line.find('|', 2);
        std::set<unsigned> kinds;
        std::istringstream ks(line.substr(2, bar - 2));
        for (std::string k; std::getline(ks, k, ',');) {
            k.erase(0, k.find_first_not_of(' '));
            k.erase(k.find_last_not_of(' ') + 1);
            for (unsigned i = 0; i < 23; ++i)
                if (k == kKindNames[i])
                    kinds.insert(i);
        }
        ASSERT_FALSE(kinds.empty()) << line;
        const std::string ids = line.substr(bar);
        for (auto it = std::sregex_iterator(ids.begin(), ids.end(), id_re); it != std::sregex_iterator(); ++it) {
            ++attributes;
            const auto id = static_cast<uint16_t>(std::stoul((*it)[1]));
            const std::string name = (*it)[2];
            const auto* getter = find_accessor(("qel_" + name).c_str());
            const auto* test = find_accessor(("qel_has_" + name).c_str());
            ASSERT_NE(getter, nullptr) << name;
            ASSERT_NE(test, nullptr) << name;
            EXPECT_EQ(getter->id, id);
            EXPECT_EQ(getter->kind, -1) << name;
            for (unsigned k = 0; k < 23; ++k) {
                const bool member = kinds.count(k) != 0;
                uint16_t group = 0;
                EXPECT_EQ(qel::api::kind_attribute_group(k)(id, &group, nullptr) == 0, member)
                    << name << " in the table of " << kKindNames[k];
                // Served without internal access, restricted or not.
                fake_handle h(k);
                h.values[id] = {7, "t"};
                std::memset(&err, 0, sizeof(err));
                switch (getter->type) {
                case 4: get<const char*>(getter->name, h.handle(), &err); break;
                case 6: get<float>(getter->name, h.handle(), &err); break;
                case 1: get<uint16_t>(getter->name, h.handle(), &err); break;
                case 5: get<uint32_t>(getter->name, h.handle(), &err); break;
                case 7: EXPECT_EQ(get<uint8_t>(getter->name, h.handle(), &err), member ? 7 : 0); break;
                default: EXPECT_EQ(get<uint64_t>(getter->name, h.handle(), &err), member ? 7u : 0u); break;
                }
                EXPECT_EQ(err.code, member ? 0u : 20u) << name << " on " << kKindNames[k];
                EXPECT_EQ(has(test->name, h.handle(), &err), member) << name << " on " << kKindNames[k];
            }
        }
    }
    EXPECT_EQ(attributes, 137u);
}

TEST_F(Engines, SmallNumbersTravelThroughByteAttributes)
{
    fake_handle vxm(kVxm);
    vxm.values[248] = {130};  // pci_bus
    EXPECT_EQ(get<uint8_t>("qel_pci_bus", vxm.handle(), &err), 130);
    // A type-7 setter hands the class the byte as passed, so a class that
    // takes only 0 and 1 can refuse a larger one.
    vxm.settable = {4};
    for (uint8_t v : {0, 1, 2, 255}) {
        EXPECT_EQ(set<uint8_t>("qel_set_beacon_state", vxm.handle(), v, &err), 0u) << int(v);
        EXPECT_EQ(vxm.settings.at(4), v);
    }
}

TEST_F(Engines, ExportedNamesFollowTheNamingRule)
{
    const struct {
        const char* name;
        uint16_t id;
        accessor_role role;
        int kind;
    } cases[] = {
        {"qel_has_adapter", 111, accessor_role::getter, -1},
        {"qel_has_has_adapter", 111, accessor_role::has_test, -1},
        {"qel_has_pcie_errors", 113, accessor_role::getter, -1},
        {"qel_has_has_pcie_errors", 113, accessor_role::has_test, -1},
        {"qel_vxm_state", 154, accessor_role::getter, 9},
        {"qel_selected_leb_erase_count", 299, accessor_role::getter, 9},
        {"qel_vxm_format_sector_size_bytes", 141, accessor_role::getter, 12},
        {"qel_sector_size_bytes", 296, accessor_role::getter, -1},
        {"qel_vxm_update_set_program_fpga", 181, accessor_role::setter, 16},
        {"qel_vxm_update_set_program_version", 185, accessor_role::setter, 16},
        {"qel_vsu_factory_set_sector_size_bytes", 368, accessor_role::setter, 22},
        {"qel_vsu_factory_set_vsu_type", 369, accessor_role::setter, 22},
        {"qel_vsu_type", 371, accessor_role::getter, 21},
        {"qel_vxm_ioctl_lock_owner_pid", 150, accessor_role::getter, 13},
        {"qel_vxm_mel_set_pretty_print", 153, accessor_role::setter, 14},
        {"qel_vxm_attach_set_auto_online_all_vsu", 121, accessor_role::setter, 10},
        {"qel_cluster_name", 15, accessor_role::getter, 1},
        {"qel_ip_address", 191, accessor_role::getter, -1},
        {"qel_set_trim_enabled", 347, accessor_role::setter, 8},
        {"qel_power_limit_watts", 266, accessor_role::getter, 0},
        {"qel_is_vxm", 193, accessor_role::getter, 5},
        {"qel_compare_nand_module", 0, accessor_role::compare, 17},
    };
    for (const auto& c : cases) {
        const auto* e = find_accessor(c.name);
        ASSERT_NE(e, nullptr) << c.name;
        EXPECT_EQ(e->id, c.id) << c.name;
        EXPECT_EQ(e->role, c.role) << c.name;
        if (c.role != accessor_role::compare) {
            EXPECT_EQ(e->kind, c.kind) << c.name;
        }
    }
    for (const char* absent : {"qel_vxm_attach_auto_online_all_vsu", "qel_vxm_mel_pretty_print",
                               "qel_vsu_factory_sector_size_bytes", "qel_compare_vxm_format",
                               "qel_vxm_detach_force", "qel_nand_module_serial_number"})
        EXPECT_EQ(find_accessor(absent), nullptr) << absent;
}

TEST_F(Engines, DeviceKindHas142OwnGettersByType)
{
    std::map<unsigned, unsigned> by_type;
    unsigned getters = 0, tests = 0;
    for (unsigned i = 0; i < qel::api::accessor_index_size; ++i) {
        const auto& e = qel::api::accessor_index[i];
        if (e.kind != 9)
            continue;
        if (e.role == accessor_role::getter) {
            ++getters;
            ++by_type[e.type];
        } else if (e.role == accessor_role::has_test) {
            ++tests;
        }
    }
    EXPECT_EQ(getters, 142u);
    EXPECT_EQ(tests, 142u);
    const std::map<unsigned, unsigned> expected = {{5, 46}, {2, 38}, {6, 27}, {7, 16},
                                                   {1, 6},  {4, 6},  {3, 3}};
    EXPECT_EQ(by_type, expected);
}

}  // namespace
