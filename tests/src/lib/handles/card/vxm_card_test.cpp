// The device handle against simulated cards through the real driver on the
// in-process host: iteration, every group the driver answers today checked
// against the card's settings, and the outcome the others cache.
#include <errno.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zamtrel/zmt_ioctl.h>

#include "handles/vxm_handle.h"
#include "qel/qel.h"
#include "qel_kinds.h"
#include "channel/zmt_req_engine.h"
#include "src/kernel/board/bringup_fixture.h"

namespace {

namespace A = qel::attr;
using qel::vxm_handle;

class DeviceOnCards : public zmt_test::bringup_fixture {
protected:
    void SetUp() override
    {
        bringup_fixture::SetUp();
        ::setenv("ZMT_SYSROOT", root().c_str(), 1);
        ASSERT_TRUE(qel_vxm_build_tables());
    }
    void TearDown() override
    {
        qel_fini();
        ::unsetenv("ZMT_SYSROOT");
        bringup_fixture::TearDown();
    }
    // Without board EEPROMs the driver is told not to read them.
    bool up(std::vector<card::Settings> cards)
    {
        bool eeproms = false;
        for (auto& s : cards) {
            plug(s);
            eeproms = eeproms || s.board_eeproms;
        }
        if (!load(eeproms ? std::vector<std::string>{} : std::vector<std::string>{"brevon_load_midprom=0"}))
            return false;
        for (auto& c : cards_)
            if (!dev_of(c))
                return false;
        return true;
    }
};

std::string text(qel::handle_base* h, attribute_id id)
{
    const char* s = nullptr;
    return h->get_string(id, &s) ? s : "<absent>";
}

TEST_F(DeviceOnCards, IterationFindsBothDevicesInOrder)
{
    ASSERT_TRUE(up({small(), small()})) << host_log();
    qel_handle cursor = nullptr;
    error_record err{};
    std::vector<std::string> found;
    while (qel_vxm_iterate(&cursor, true, &err)) {
        vxm_handle* h = qel::as_vxm_handle(cursor);
        ASSERT_NE(h, nullptr);
        found.push_back(h->device_path());
        EXPECT_FALSE(h->is_open(nullptr));  // created closed
    }
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(found, (std::vector<std::string>{"/dev/zmc0", "/dev/zmc1"}));

    // By name and by copy; a missing device is not found.
    qel_handle a = nullptr, b = nullptr;
    ASSERT_EQ(qel_vxm_create_by_name("/dev/zmc1", &a, &err), 0u);
    ASSERT_EQ(qel_vxm_create_by_copy(a, &b, &err), 0u);
    EXPECT_STREQ(qel::as_vxm_handle(b)->device_path(), "/dev/zmc1");
    qel_handle c = nullptr;
    EXPECT_EQ(qel_vxm_create_by_index(7, &c, &err), static_cast<qel_result>(QEL_ERR_DEVICE_NOT_FOUND));
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(qel_vxm_create_by_name(nullptr, &c, &err), static_cast<qel_result>(QEL_ERR_INVALID_INPUT));
    qel_destroy(&a, nullptr);
    qel_destroy(&b, nullptr);
}

TEST_F(DeviceOnCards, GroupsMatchTheCardsSettings)
{
    card::Settings s = small();
    ASSERT_TRUE(up({s})) << host_log();
    vxm_handle* h = nullptr;
    ASSERT_EQ(vxm_handle::create_by_index(&h, nullptr, 0), 0u);
    const std::string fw = std::to_string((s.fw_version >> 20) & 0x3FF) + "." +
                           std::to_string((s.fw_version >> 10) & 0x3FF) + "." + std::to_string(s.fw_version & 0x3FF);
    const struct {
        attribute_id id;
        const char* want;  // text form of the cached value
    } strings[] = {
        {A::fw_current_version, fw.c_str()},
        {A::pci_addr, "01:00.0"},
        {A::ctrl_dev_path, "/dev/zmc0"},
        {A::fpga_unactivated_version, "0.0.0"},
        {A::optrom_current_version, "4.2.1"},
    };
    for (const auto& r : strings) {
        error_record err{};
        EXPECT_EQ(h->fetch_attribute(r.id, &err), 0u) << r.id << " " << err.message;
        EXPECT_EQ(text(h, r.id), r.want) << r.id;
    }
    const struct {
        attribute_id id;
        uint64_t want;
    } numbers[] = {
        {A::ioctl_api_version_major, 61},
        {A::ioctl_api_version_minor, 3},
        {A::fw_current_revision, s.fw_build},
        {A::fw_min_revision, 109322},
        {A::fw_max_minor_ver, 2},
        {A::pci_vendor_id, 0x1cf2},
        {A::optrom_base_addr, 0x1E00000},
        {A::optrom_current_revision, 1234},
    };
    for (const auto& r : numbers) {
        error_record err{};
        ASSERT_EQ(h->fetch_attribute(r.id, &err), 0u) << r.id << " " << err.message;
        uint32_t v32 = 0;
        uint16_t v16 = 0;
        uint64_t v = h->get_u32(r.id, &v32) ? v32 : h->get_u16(r.id, &v16) ? v16 : ~0ull;
        EXPECT_EQ(v, r.want) << r.id;
    }
    uint8_t flag = 0;
    ASSERT_TRUE(h->get_bool(A::ioctl_api_compatible, &flag));
    EXPECT_EQ(flag, 1);
    ASSERT_TRUE(h->get_bool(A::optrom_enabled, &flag));
    EXPECT_EQ(flag, 1);
    ASSERT_TRUE(h->get_bool(A::pci_bus, &flag));
    EXPECT_EQ(flag, 1);
    // A running build at or above the barrier stores no barrier.
    EXPECT_FALSE(h->has_u32(A::fw_barrier_revision));

    // The PCI Express groups (their values: PcieLinkAndErrors... below).
    for (attribute_id id : {A::has_pcie_errors, A::pcie_link_lanes}) {
        error_record err{};
        EXPECT_EQ(h->fetch_attribute(id, &err), 0u) << id << " " << err.message;
    }
    // The NAND identification the channel read at set-up: the maker's code
    // (0x2C is the first maker the library knows) and the device code.
    error_record nand_err{};
    ASSERT_EQ(h->fetch_attribute(A::nand_mfr, &nand_err), QEL_OK) << nand_err.message;
    uint64_t maker = ~0ull;
    ASSERT_TRUE(h->get_u64(A::nand_mfr, &maker));
    EXPECT_EQ(maker, s.nand_id[0] == 0x2C ? 0u : ~0ull);
    uint16_t device_code = 0;
    ASSERT_TRUE(h->get_u16(A::nand_device_id, &device_code));
    EXPECT_EQ(device_code, s.nand_id[1]);
    // The NV record's timestamps come from their command.
    error_record ts_err{};
    EXPECT_EQ(h->fetch_attribute(A::origin_ts, &ts_err), QEL_OK) << ts_err.message;
    // The beacon's state comes from the board's LED command.
    error_record beacon_err{};
    EXPECT_EQ(h->fetch_attribute(A::beacon_state, &beacon_err), QEL_OK);
    EXPECT_FALSE(h->is_open(nullptr));
    // The device information names the card's device; a card without a
    // board EEPROM has no serial number.
    error_record serial_err{};
    EXPECT_EQ(h->fetch_attribute(A::serial_number, &serial_err), QEL_OK) << serial_err.message;
    EXPECT_EQ(text(h, A::serial_number), "");
    error_record path_err{};
    EXPECT_EQ(h->fetch_attribute(A::device_path, &path_err), QEL_OK) << path_err.message;
    EXPECT_EQ(text(h, A::device_path), "/dev/zmc0");
    EXPECT_EQ(text(h, A::ctrl_dev_path), "/dev/zmc0");
    delete h;
}

// The PCI Express fields of a device and of its adapter through the real
// driver: the card's link (5 GT/s x4, trained with the host's x8 root port)
// and its 25 W slot, the error bits the card records, each on its own
// field; once the card is off the bus the groups fail (the errno mapping:
// ENOTTY is code 11), and a handle replays the failure it cached.
TEST_F(DeviceOnCards, PcieLinkAndErrorsComeFromTheCardAndTheBridgeAboveIt)
{
    ASSERT_TRUE(up({small()})) << host_log();
    error_record err{};
    ASSERT_EQ(qel_init(0, &err), 0u) << err.message;
    const auto link = [](qel_handle h) {
        error_record e{};
        std::ostringstream o;
        o << unsigned{qel_pcie_link_lanes(h, &e)} << " lanes, speed " << qel_pcie_link_speed_gtps(h, &e) << ", "
          << qel_pcie_bandwidth_mbps(h, &e) << " MB/s, compatibility " << qel_pcie_bandwidth_compatibility(h, &e)
          << ", slot " << qel_pcie_slot_power_watts(h, &e) << " W";
        return e.code == 0 ? o.str() : std::string("failed: ") + e.message;
    };
    const auto errors = [](qel_handle h) {
        error_record e{};
        std::ostringstream o;
        o << unsigned{qel_has_pcie_errors(h, &e)} << unsigned{qel_has_pcie_correctable_errors(h, &e)}
          << unsigned{qel_has_pcie_nonfatal_errors(h, &e)} << unsigned{qel_has_pcie_fatal_errors(h, &e)}
          << unsigned{qel_has_pcie_unrecognized_reqs(h, &e)};
        return e.code == 0 ? o.str() : "code " + std::to_string(e.code);
    };
    const struct {
        u16 raise;           // bits the card records now
        const char* device;  // any, correctable, non-fatal, fatal, unsupported request
    } rows[] = {{0, "00000"}, {0x1, "11000"}, {0x2, "11100"}, {0x8, "11101"}, {0x4, "11111"}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.raise);
        if (r.raise) {
            ASSERT_TRUE(cards_[0].card->faults().raise_pcie_errors(r.raise));
        }
        qel_handle dev = nullptr, adapter = nullptr;
        ASSERT_EQ(qel_vxm_create_by_index(0, &dev, &err), 0u) << err.message;
        ASSERT_EQ(qel_adapter_create(dev, &adapter, &err), 0u) << err.message;
        EXPECT_EQ(link(dev), "4 lanes, speed 1, 2000 MB/s, compatibility 2, slot 25 W");
        EXPECT_EQ(link(adapter), "4 lanes, speed 1, 2000 MB/s, compatibility 2, slot 25 W");
        EXPECT_EQ(errors(dev), r.device);
        EXPECT_EQ(errors(adapter), "00000");  // the root port recorded none
        qel_destroy(&adapter, nullptr);
        qel_destroy(&dev, nullptr);
    }

    qel_handle cached = nullptr, fresh = nullptr;
    ASSERT_EQ(qel_vxm_create_by_index(0, &cached, &err), 0u) << err.message;
    ASSERT_EQ(qel_vxm_create_by_index(0, &fresh, &err), 0u) << err.message;
    EXPECT_EQ(errors(cached), "11111");
    zamtrel_nand_device* d = dev_of(cards_[0]);
    cards_[0].card->faults().set_lost_bus(true);
    brevon_check_bus_enumeration(&d->channel);
    EXPECT_EQ(errors(cached), "11111");
    EXPECT_EQ(errors(fresh), "code 11");
    EXPECT_EQ(errors(fresh), "code 11");
    EXPECT_EQ(link(fresh), "failed: Internal failure.");
    qel_destroy(&fresh, nullptr);
    qel_destroy(&cached, nullptr);
}

TEST_F(DeviceOnCards, BoardInformationComesFromTheControllersEeprom)
{
    card::Settings s = small();
    s.board_eeproms = true;
    s.product_name = "Card <2TB>";
    s.board_serial = "B-4711";
    s.board_type = 7;
    s.powercut_capability = 2;
    s.rated_endurance_tb = 1234;
    s.thermal_limit_c = 80;
    s.leb_range_base = 3;
    s.leb_range_num = 29;
    ASSERT_TRUE(up({s})) << host_log();
    vxm_handle* h = nullptr;
    ASSERT_EQ(vxm_handle::create_by_index(&h, nullptr, 0), 0u);
    error_record err{};
    ASSERT_EQ(h->fetch_attribute(A::product_name, &err), 0u) << err.message;
    EXPECT_EQ(text(h, A::product_name), "Card <2TB>");
    // The device's serial number is its own, not the board's.
    EXPECT_FALSE(h->has_string(A::serial_number));
    // The shipped capacity counts only the LEBs of the board's range.
    const uint64_t user = uint64_t{s.leb_range_num} * s.banks * (uint64_t{1} << s.pages_shift) * s.page_bytes *
                          s.data_pads;
    const struct {
        attribute_id id;
        uint64_t want;
    } numbers[] = {
        {A::board_kind, 6},
        {A::powercut_holdup_type, 1},
        {A::rated_endurance_tbytes, 1234},
        {A::thermal_threshold_deg_c, 80},
        {A::leb_range_base, 3},
        {A::leb_range_extent, 29},
        {A::shipped_capacity_bytes, user / 4 * 3 / 1000000 * 1000000},
        {A::nand_module_count, 0},
        {A::oem, 0},  // from the maker's own subsystem vendor id
    };
    for (const auto& r : numbers) {
        uint64_t v64 = 0;
        uint32_t v32 = 0;
        uint16_t v16 = 0;
        uint64_t v = h->get_u64(r.id, &v64) ? v64 : h->get_u32(r.id, &v32) ? v32 : h->get_u16(r.id, &v16) ? v16 : ~0ull;
        EXPECT_EQ(v, r.want) << r.id;
    }
    uint8_t flag = 1;
    ASSERT_TRUE(h->get_bool(A::dual_plane_enabled, &flag));
    EXPECT_EQ(flag, 0);
    // The PCIe link group now takes the board's bandwidth requirement when
    // it has one; this board names none, so the default stands.
    EXPECT_FALSE(h->has_u32(A::required_pcie_bandwidth_mbps));

    // The adapter of the device reads the same board (the controller's
    // EEPROM: this card has no adapter EEPROM), with the board's serial
    // number, through its own copy of the device.
    qel_handle adapter = nullptr;
    ASSERT_EQ(qel_adapter_create(qel::handle_of(h), &adapter, &err), 0u) << err.message;
    EXPECT_STREQ(qel_serial_number(adapter, &err), "B-4711") << err.message;
    EXPECT_STREQ(qel_product_name(adapter, &err), "Card <2TB>");
    EXPECT_EQ(qel_board_kind(adapter, &err), 6u);
    EXPECT_EQ(qel_powercut_holdup_type(adapter, &err), 1u);
    EXPECT_FALSE(qel_has_num_expected_vxm(adapter, nullptr));  // a kind without a known count
    EXPECT_FALSE(h->is_open(nullptr));
    qel_destroy(&adapter, nullptr);
    delete h;
}

TEST_F(DeviceOnCards, OptionRomStatesAndTheRegisterMappingCount)
{
    card::Settings disabled = small(), none = small();
    disabled.optrom = 2;
    none.optrom = 0;
    ASSERT_TRUE(up({disabled, none})) << host_log();
    vxm_handle* h = nullptr;
    ASSERT_EQ(vxm_handle::create_by_index(&h, nullptr, 0), 0u);
    ASSERT_EQ(h->open_csr(nullptr), 0u);
    ASSERT_EQ(h->open_csr(nullptr), 0u);
    EXPECT_NE(h->csr(), nullptr);
    EXPECT_EQ(h->close_csr(nullptr), 0u);
    EXPECT_NE(h->csr(), nullptr);  // one reference left
    ASSERT_EQ(h->fetch_attribute(A::optrom_enabled, nullptr), 0u);
    uint8_t flag = 9;
    ASSERT_TRUE(h->get_bool(A::optrom_enabled, &flag));
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(text(h, A::optrom_current_version), "4.2.1");
    delete h;  // releases the mapping left open

    ASSERT_EQ(vxm_handle::create_by_index(&h, nullptr, 1), 0u);
    ASSERT_EQ(h->fetch_attribute(A::optrom_base_supported, nullptr), 0u);
    ASSERT_TRUE(h->get_bool(A::optrom_base_supported, &flag));
    EXPECT_EQ(flag, 1);
    EXPECT_FALSE(h->has_string(A::optrom_current_version));
    EXPECT_FALSE(h->has_bool(A::optrom_enabled));
    delete h;
}

// Settable attributes through the exported setters reach the driver: a
// new handle reads the beacon back from the board's LED command, and the
// selected LEB's erase count comes from the driver's erase-count table of
// the formatted card (a LEB past the card's is refused).
TEST_F(DeviceOnCards, SettersReachTheDriverAndReadBack)
{
    card::Settings s = small();
    s.board_eeproms = true;  // the board gives the LEB range of the card's 32 blocks
    ASSERT_TRUE(up({s})) << host_log();
    format(chan(dev_of(cards_[0])));
    error_record err{};
    ASSERT_EQ(qel_init(ZMT_QEL_INTERNAL_ACCESS_VALUE, &err), 0u) << err.message;
    for (uint8_t on : {1, 0, 1}) {
        qel_handle h = nullptr, fresh = nullptr;
        ASSERT_EQ(qel_vxm_create_by_index(0, &h, &err), 0u) << err.message;
        ASSERT_EQ(qel_set_beacon_state(h, on, &err), 0u) << err.message;
        ASSERT_EQ(qel_vxm_create_by_index(0, &fresh, &err), 0u);
        EXPECT_EQ(qel_beacon_state(fresh, &err), on) << err.message;
        qel_destroy(&fresh, nullptr);
        qel_destroy(&h, nullptr);
    }
    const struct {
        uint32_t leb;
        qel_result result;
        uint32_t count;
    } lebs[] = {{0, 0, 1}, {17, 0, 1}, {31, 0, 1}, {32, static_cast<qel_result>(QEL_ERR_INVALID_LEB), 0}};
    qel_handle h = nullptr;
    ASSERT_EQ(qel_vxm_create_by_index(0, &h, &err), 0u);
    ASSERT_EQ(qel_total_leb_count(h, &err), 32u);
    for (const auto& r : lebs) {
        ASSERT_EQ(qel_set_selected_leb(h, r.leb, &err), 0u) << r.leb << " " << err.message;
        EXPECT_EQ(qel_selected_leb(h, &err), r.leb);
        EXPECT_EQ(qel_selected_leb_erase_count(h, &err), r.count) << r.leb;
        EXPECT_EQ(err.code, static_cast<uint32_t>(r.result)) << r.leb << " " << err.message;
    }
    qel_destroy(&h, nullptr);
}

}  // namespace

// A device handle keeps what it read, values and failures alike, until its
// cache is cleared: a beacon another handle switched on, and a blank
// detached card's answers (a reserve that needs a format, a throttling
// query the driver refuses while detached) after the card is formatted and
// attached, read as before until then.
TEST_F(DeviceOnCards, TheCacheKeepsValuesAndFailuresUntilItIsCleared)
{
    ASSERT_TRUE(up({small()})) << host_log();
    error_record err{};
    ASSERT_EQ(qel_init(ZMT_QEL_INTERNAL_ACCESS_VALUE, &err), 0u) << err.message;
    qel_handle h = nullptr, other = nullptr;
    ASSERT_EQ(qel_vxm_create_by_index(0, &h, &err), 0u) << err.message;
    ASSERT_EQ(qel_vxm_create_by_index(0, &other, &err), 0u) << err.message;
    // The failures of a blank detached card, as each read gives them.
    const auto failures = [](qel_handle dev) {
        error_record reserve{}, throttling{};
        (void)qel_reserve_space_pct(dev, &reserve);
        (void)qel_write_throttling_state(dev, &throttling);
        return std::to_string(reserve.code) + " " + reserve.message + " / " + std::to_string(throttling.code) +
               " " + throttling.message;
    };

    EXPECT_EQ(qel_beacon_state(h, &err), 0u) << err.message;
    const std::string blank = failures(h);
    EXPECT_EQ(blank, "12 Missing sector_count required to perform function. [sector_count is not available.]. / "
                     "36 Invalid input.");

    ASSERT_EQ(qel_set_beacon_state(other, 1, &err), 0u) << err.message;
    zamtrel_nand_device* d = dev_of(cards_[0]);
    format(chan(d));
    u32 flags = 0;
    ASSERT_EQ(control(d, ZAMTREL_IOCTL_ATTACH, &flags), 0) << host_log();
    EXPECT_EQ(qel_beacon_state(other, &err), 1u) << err.message;
    EXPECT_EQ(failures(other), "0  / 0 ");

    // The first handle replays its cache: the old beacon, the same
    // failures with their messages.
    EXPECT_EQ(qel_beacon_state(h, &err), 0u) << err.message;
    EXPECT_EQ(failures(h), blank);

    ASSERT_EQ(qel_clear_cache(h, &err), 0u) << err.message;
    EXPECT_EQ(qel_beacon_state(h, &err), 1u) << err.message;
    EXPECT_EQ(failures(h), "0  / 0 ");
    EXPECT_EQ(qel_reserve_space_pct(h, nullptr), qel_reserve_space_pct(other, nullptr));

    ASSERT_EQ(qel_set_beacon_state(other, 0, nullptr), 0u);
    qel_destroy(&other, nullptr);
    qel_destroy(&h, nullptr);
}

// Two controllers of one dual adapter whose adapter has its own EEPROM:
// each device has its controller's own serial number and its place on the
// adapter, and each device's adapter handle reads the one adapter record.
TEST_F(DeviceOnCards, ControllersOfADualAdapterKeepTheirOwnSerialsAndShareTheAdapter)
{
    std::vector<card::Settings> boards;
    for (uint32_t i = 0; i < 2; ++i) {
        card::Settings s = small();
        s.board_eeproms = true;
        s.adapter_eeprom = true;
        s.adapter_serial = "D-78";
        s.board_serial = "C-" + std::to_string(i + 1);
        s.board_type = 6;
        s.i2c_selector = true;
        s.selector_port = i;
        s.external_power = true;
        boards.push_back(s);
    }
    ASSERT_TRUE(up(boards)) << host_log();
    error_record err{};
    ASSERT_EQ(qel_init(0, &err), 0u) << err.message;
    const char* const places[] = {"0 Upper", "1 Lower"};
    for (uint32_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        qel_handle h = nullptr;
        ASSERT_EQ(qel_vxm_create_by_index(i, &h, &err), 0u) << err.message;
        EXPECT_EQ(std::string(qel_serial_number(h, &err)), boards[i].board_serial) << err.message;
        EXPECT_EQ(qel_port_in_adapter(h, &err), i) << err.message;
        EXPECT_STREQ(qel_location_in_adapter(h, &err), places[i]) << err.message;
        qel_handle adapter = nullptr;
        ASSERT_EQ(qel_adapter_create(h, &adapter, &err), 0u) << err.message;
        EXPECT_EQ(std::string(qel_serial_number(adapter, &err)), "D-78") << err.message;
        EXPECT_EQ(qel_board_kind(adapter, &err), 1u) << err.message;  // a dual adapter
        qel_destroy(&adapter, nullptr);
        qel_destroy(&h, nullptr);
    }
}

// The settings the driver keeps for a device apart from its card: the
// preallocation list in the driver's parameters and, persisted, in the
// module options file; the lifetime extender's target date in the
// governor. Each is read back through a new handle. This board's device
// record gives the lifetime extender no permissions: the driver refuses a
// new date, the library an enable as not supported by the device, and
// both leave the governor as it was.
TEST_F(DeviceOnCards, PreallocationListAndLifetimeDateReachTheDriverAndReadBack)
{
    card::Settings s = small();
    s.board_eeproms = true;
    s.board_serial = "B-4711";
    ASSERT_TRUE(up({s})) << host_log();
    error_record err{};
    ASSERT_EQ(qel_init(ZMT_QEL_INTERNAL_ACCESS_VALUE, &err), 0u) << err.message;
    std::filesystem::create_directories(root() + "/etc/modprobe.d");
    const std::string options = root() + "/etc/modprobe.d/vexmar-qel.conf";
    const auto options_text = [&] {
        std::ifstream in(options);
        std::stringstream t;
        t << in.rdbuf();
        return t.str();
    };
    const auto fresh = [](auto getter) {
        qel_handle h = nullptr;
        error_record e{};
        EXPECT_EQ(qel_vxm_create_by_index(0, &h, &e), 0u) << e.message;
        const auto v = getter(h, &e);
        EXPECT_EQ(e.code, 0u) << e.message;
        qel_destroy(&h, nullptr);
        return v;
    };
    const struct {
        bool enable;
        const char* options;  // the preallocation parameter in the options file, or null for none
    } steps[] = {{true, "preallocate_memory=,B-4711"}, {true, "preallocate_memory=,B-4711"}, {false, nullptr},
                 {false, nullptr}};
    for (const auto& step : steps) {
        qel_handle h = nullptr;
        ASSERT_EQ(qel_vxm_create_by_index(0, &h, &err), 0u) << err.message;
        ASSERT_EQ(qel_set_prealloc_enabled(h, step.enable, &err), 0u) << err.message;
        EXPECT_EQ(qel_prealloc_enabled(h, &err), step.enable);
        qel_destroy(&h, nullptr);
        EXPECT_EQ(fresh(qel_prealloc_enabled), step.enable);
        const std::string text = options_text();
        if (step.options != nullptr) {
            EXPECT_NE(text.find(step.options), std::string::npos) << step.enable << "\n" << text;
        } else {
            EXPECT_EQ(text.find("preallocate_memory"), std::string::npos) << step.enable << "\n" << text;
        }
    }

    qel_handle h = nullptr;
    ASSERT_EQ(qel_vxm_create_by_index(0, &h, &err), 0u) << err.message;
    const int64_t date = qel_lifetime_ext_target_date(h, &err);
    ASSERT_EQ(err.code, 0u) << err.message;
    EXPECT_EQ(qel_set_lifetime_ext_target_date(h, date + 86400, &err), static_cast<qel_result>(QEL_ERR_INVALID_INPUT));
    EXPECT_EQ(fresh(qel_lifetime_ext_target_date), date);
    EXPECT_EQ(qel_set_lifetime_ext_enabled(h, true, &err), static_cast<qel_result>(QEL_ERR_NOT_SUPPORTED_ON_DEVICE))
        << err.message;
    EXPECT_EQ(fresh(qel_lifetime_ext_enabled), 0);
    qel_destroy(&h, nullptr);
}

// The lifetime extender as the board's device record allows it: each row a
// board with its switches and the governor's state it comes up in, then an
// enable or disable and a new target date, each answered and read back
// through a new handle. A switch that is off refuses its change, in the
// library (the enable and disable permissions) or in the driver (the date,
// and an enable or disable that the date's setting repeats); a refusal
// leaves the governor as it was. A board that is not capable accepts an
// enable, but its governor does not run.
TEST_F(DeviceOnCards, LifetimeExtenderFollowsTheBoardsPermissions)
{
    const qel_result ok = 0, unsupported = QEL_ERR_NOT_SUPPORTED_ON_DEVICE, refused = QEL_ERR_INVALID_INPUT;
    struct row {
        const char* board;
        bool capable, allow_disable, allow_enable, allow_config;
        bool starts_enabled;
        bool set_enabled;
        qel_result enable_result;
        bool ends_enabled;
        qel_result date_result;  // the date then set, with the governor as it is
    };
    const row rows[] = {
        {"all allowed, disable", true, true, true, true, true, false, ok, false, ok},
        {"all allowed, enable", true, true, true, true, true, true, ok, true, ok},
        {"no target date", true, true, true, false, true, false, ok, false, refused},
        {"no disable", true, false, true, true, true, false, unsupported, true, ok},
        {"no enable", true, true, false, true, true, true, unsupported, true, refused},
        {"not capable", false, true, true, true, false, true, ok, false, ok},
    };
    std::vector<card::Settings> boards;
    for (const row& r : rows) {
        card::Settings s = small();
        s.board_eeproms = true;
        s.board_serial = "L-" + std::to_string(boards.size() + 1);
        s.lifetime_capable = r.capable;
        s.lifetime_allow_disable = r.allow_disable;
        s.lifetime_allow_enable = r.allow_enable;
        s.lifetime_allow_config = r.allow_config;
        boards.push_back(s);
    }
    ASSERT_TRUE(up(boards)) << host_log();
    error_record err{};
    ASSERT_EQ(qel_init(ZMT_QEL_INTERNAL_ACCESS_VALUE, &err), 0u) << err.message;
    for (uint32_t i = 0; i < std::size(rows); ++i) {
        const row& r = rows[i];
        SCOPED_TRACE(r.board);
        const auto fresh = [i](auto getter) {
            qel_handle h = nullptr;
            error_record e{};
            EXPECT_EQ(qel_vxm_create_by_index(i, &h, &e), 0u) << e.message;
            const auto v = getter(h, &e);
            EXPECT_EQ(e.code, 0u) << e.message;
            qel_destroy(&h, nullptr);
            return v;
        };
        EXPECT_EQ(fresh([](qel_handle h, error_record* e) { return std::string(qel_serial_number(h, e)); }),
                  boards[i].board_serial);
        EXPECT_EQ(fresh(qel_lifetime_ext_enabled), r.starts_enabled);
        EXPECT_EQ(fresh(qel_lifetime_ext_capable), r.capable);
        EXPECT_EQ(fresh(qel_lifetime_ext_allow_config), r.allow_config);

        qel_handle h = nullptr;
        ASSERT_EQ(qel_vxm_create_by_index(i, &h, &err), 0u) << err.message;
        EXPECT_EQ(qel_set_lifetime_ext_enabled(h, r.set_enabled, &err), r.enable_result) << err.message;
        EXPECT_EQ(fresh(qel_lifetime_ext_enabled), r.ends_enabled);
        qel_destroy(&h, nullptr);

        ASSERT_EQ(qel_vxm_create_by_index(i, &h, &err), 0u) << err.message;
        const int64_t date = qel_lifetime_ext_target_date(h, &err);
        ASSERT_EQ(err.code, 0u) << err.message;
        EXPECT_EQ(qel_set_lifetime_ext_target_date(h, date + 86400, &err), r.date_result) << err.message;
        EXPECT_EQ(fresh(qel_lifetime_ext_target_date), r.date_result == ok ? date + 86400 : date);
        EXPECT_EQ(fresh(qel_lifetime_ext_enabled), r.ends_enabled);
        qel_destroy(&h, nullptr);
    }
}
