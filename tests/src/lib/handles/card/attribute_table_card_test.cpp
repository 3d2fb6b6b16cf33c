// Every device and adapter attribute of a simulated card, read the way a
// client linked to the library reads it (the exported getters, through the
// real driver on the in-process host), against a golden table: one line
// per attribute with its value or the failure its load gives. A card that
// is detached and one that is attached. ZMT_UPDATE_GOLDEN=1 writes the
// tables anew.
#include <stdlib.h>

#include <cstdio>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/accessor_index.h"
#include "api/attribute_table.h"
#include "qel/qel.h"
#include "qel_kinds.h"
#include "src/kernel/board/bringup_fixture.h"
#include <zamtrel/zmt_ioctl.h>
#include "src/utils/zmt-status/process/run_tool.h"

namespace {

using qel::api::accessor_entry;
using qel::api::accessor_role;

const std::string golden_dir = std::string(ZMT_SOURCE_DIR) + "/tests/src/lib/handles/card/golden";

using group_fn = qel_result (*)(uint16_t, uint16_t*, error_record*);

// The getters a kind offers, by attribute id: its own and the shared ones
// whose attribute the kind has in a group.
std::map<uint16_t, const accessor_entry*> getters_of(int kind, group_fn group_of)
{
    std::map<uint16_t, const accessor_entry*> out;
    for (unsigned i = 0; i < qel::api::accessor_index_size; ++i) {
        const accessor_entry& e = qel::api::accessor_index[i];
        if (e.role != accessor_role::getter || (e.kind != kind && e.kind != -1))
            continue;
        uint16_t g = 0;
        if (group_of(e.id, &g, nullptr) == 0)
            out.emplace(e.id, &e);
    }
    return out;
}

// The value a getter gives, as text, or the failure it reports.
std::string value_text(const accessor_entry& e, qel_handle h)
{
    error_record err{};
    char buf[64] = {};
    switch (e.type) {
    case 1:
        std::snprintf(buf, sizeof buf, "%u",
                      reinterpret_cast<uint16_t (*)(qel_handle, error_record*)>(e.function)(h, &err));
        break;
    case 2:
        std::snprintf(buf, sizeof buf, "%llu",
                      static_cast<unsigned long long>(
                          reinterpret_cast<uint64_t (*)(qel_handle, error_record*)>(e.function)(h, &err)));
        break;
    case 3:
        std::snprintf(buf, sizeof buf, "time %lld",
                      static_cast<long long>(
                          reinterpret_cast<int64_t (*)(qel_handle, error_record*)>(e.function)(h, &err)));
        break;
    case 5:
        std::snprintf(buf, sizeof buf, "%u",
                      reinterpret_cast<uint32_t (*)(qel_handle, error_record*)>(e.function)(h, &err));
        break;
    case 6:
        std::snprintf(buf, sizeof buf, "%.6g",
                      static_cast<double>(reinterpret_cast<float (*)(qel_handle, error_record*)>(e.function)(h, &err)));
        break;
    case 7:
        std::snprintf(buf, sizeof buf, "%u",
                      reinterpret_cast<uint8_t (*)(qel_handle, error_record*)>(e.function)(h, &err));
        break;
    case 4: {
        const char* s = reinterpret_cast<const char* (*)(qel_handle, error_record*)>(e.function)(h, &err);
        if (err.code == 0)
            return "\"" + std::string(s != nullptr ? s : "") + "\"";
        break;
    }
    default:
        return "<no getter type " + std::to_string(e.type) + ">";
    }
    if (err.code != 0)
        return "error " + std::to_string(err.code) + ": " + err.message;
    return buf;
}

// The has test of an attribute a kind offers: its own or the shared one.
const accessor_entry* has_test_of(uint16_t id, int kind)
{
    const accessor_entry* shared = nullptr;
    for (unsigned i = 0; i < qel::api::accessor_index_size; ++i) {
        const accessor_entry& e = qel::api::accessor_index[i];
        if (e.role != accessor_role::has_test || e.id != id)
            continue;
        if (e.kind == kind)
            return &e;
        if (e.kind == -1)
            shared = &e;
    }
    return shared;
}

// One line per attribute: "<id> <name>[ (restricted)]: <value>". A getter
// answers an attribute its group loaded without a value as 0 with no
// error; its has test tells that apart, and the line says "absent".
std::string table_of(qel_handle h, int kind, group_fn group_of)
{
    std::string out;
    for (const auto& [id, e] : getters_of(kind, group_of)) {
        out += std::to_string(id) + " " + qel::api::attribute_raw_name(id);
        if (qel::api::attribute_restricted(id))
            out += " (restricted)";
        std::string value = value_text(*e, h);
        const accessor_entry* has = has_test_of(id, kind);
        if (value.rfind("error ", 0) != 0 && has != nullptr &&
            !reinterpret_cast<bool (*)(qel_handle, error_record*)>(has->function)(h, nullptr))
            value = "absent";
        out += ": " + value + "\n";
    }
    return out;
}

// A card's NV record is made when the card first comes up (the governor's
// target date follows from it), and an attached device's groomer may be
// waiting or at work when it is asked: the tables hold stand-ins for both.
std::string normalized(std::string t)
{
    t = std::regex_replace(t, std::regex("(groomer_state \\(restricted\\): )[0-9]+"), "$1STATE");
    t = std::regex_replace(t, std::regex("(lifetime_ext_target_date \\(restricted\\): time )[0-9]+"), "$1TIME");
    return std::regex_replace(t, std::regex("((origin|first_use)_ts: time )[0-9]+"), "$1TIME");
}

class AttributeTableOnCards : public zmt_test::bringup_fixture {
protected:
    void SetUp() override
    {
        bringup_fixture::SetUp();
        ::setenv("ZMT_SYSROOT", root().c_str(), 1);
    }
    void TearDown() override
    {
        qel_fini();
        ::unsetenv("ZMT_SYSROOT");
        bringup_fixture::TearDown();
    }
    static card::Settings board_card()
    {
        card::Settings s = small();
        s.board_eeproms = true;
        s.product_name = "Card <2TB>";
        s.board_serial = "B-4711";
        s.board_type = 7;
        s.powercut_capability = 2;
        s.rated_endurance_tb = 1234;
        s.thermal_limit_c = 80;
        return s;
    }
    // The device and adapter tables of the first card, read with the key
    // that opens restricted attributes; then, without the key, every
    // restricted getter of the device's own refuses with code 17 (the
    // getters shared with other kinds apply no such gate).
    void expect_tables(const std::string& state)
    {
        error_record err{};
        ASSERT_EQ(qel_init(ZMT_QEL_INTERNAL_ACCESS_VALUE, &err), 0u) << err.message;
        qel_handle dev = nullptr, adapter = nullptr;
        ASSERT_EQ(qel_vxm_create_by_index(0, &dev, &err), 0u) << err.message;
        ASSERT_EQ(qel_adapter_create(dev, &adapter, &err), 0u) << err.message;
        zmt_test::expect_golden_file(golden_dir + "/" + state + "-vxm.txt",
                                     normalized(table_of(dev, 9, qel_vxm_attribute_group)));
        zmt_test::expect_golden_file(golden_dir + "/" + state + "-adapter.txt",
                                     normalized(table_of(adapter, 0, qel_adapter_attribute_group)));
        qel_destroy(&adapter, nullptr);
        qel_destroy(&dev, nullptr);
        qel_fini();

        ASSERT_EQ(qel_init(0, &err), 0u) << err.message;
        ASSERT_EQ(qel_vxm_create_by_index(0, &dev, &err), 0u) << err.message;
        unsigned restricted = 0;
        for (const auto& [id, e] : getters_of(9, qel_vxm_attribute_group)) {
            if (!qel::api::attribute_restricted(id) || e->kind != 9)
                continue;
            ++restricted;
            EXPECT_TRUE(value_text(*e, dev).rfind("error 17: ", 0) == 0) << id << " " << value_text(*e, dev);
        }
        EXPECT_GT(restricted, 0u);
        qel_destroy(&dev, nullptr);
    }
};

TEST_F(AttributeTableOnCards, DetachedCard)
{
    plug(board_card());
    ASSERT_TRUE(load()) << host_log();
    ASSERT_NE(dev_of(cards_[0]), nullptr);
    expect_tables("detached");
}

TEST_F(AttributeTableOnCards, AttachedCard)
{
    plug(board_card());
    ASSERT_TRUE(load()) << host_log();
    zamtrel_nand_device* d = dev_of(cards_[0]);
    ASSERT_NE(d, nullptr);
    format(chan(d));
    u32 flags = 0;
    ASSERT_EQ(control(d, ZAMTREL_IOCTL_ATTACH, &flags), 0) << host_log();
    expect_tables("attached");
}

}  // namespace
