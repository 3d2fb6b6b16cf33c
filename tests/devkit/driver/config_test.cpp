// The configuration table: enumeration, get and set by NAME with their
// result codes, bounds on caller strings, and module parameters seen through
// the table.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <vmk/scsi.h>

#include "kzmt_config.h"
#include "kzmt_scsi_port.h"
#include "support/module_fixture.h"
#include "zmt_init.h"

namespace {

class ConfigTable : public zmt_test::module_fixture {
protected:
    static std::unique_ptr<zamtrel_ioctl_config_get> get_rec(const std::string &name) {
        auto r = std::make_unique<zamtrel_ioctl_config_get>();
        memset(r.get(), 0, sizeof *r);
        strncpy(r->name, name.c_str(), sizeof r->name - 1);
        return r;
    }
    static std::unique_ptr<zamtrel_ioctl_config_set> set_int(const std::string &name, s32 v,
                                                             u64 tag = 0) {
        auto r = std::make_unique<zamtrel_ioctl_config_set>();
        memset(r.get(), 0, sizeof *r);
        strncpy(r->name, name.c_str(), sizeof r->name - 1);
        r->value.int_value = v;
        r->tag = tag;
        return r;
    }
    static std::unique_ptr<zamtrel_ioctl_config_set> set_str(const std::string &name,
                                                             const std::string &v) {
        auto r = std::make_unique<zamtrel_ioctl_config_set>();
        memset(r.get(), 0, sizeof *r);
        strncpy(r->name, name.c_str(), sizeof r->name - 1);
        memcpy(r->value.str_value, v.data(), std::min(v.size(), sizeof r->value.str_value));
        return r;
    }
};

TEST_F(ConfigTable, EnumerationListsTheNamesInTableOrder) {
    ASSERT_TRUE(load_builtin());
    zamtrel_ioctl_config_enum e{};
    EXPECT_EQ(zmtcfg_enum_get_size(&e), 0);
    EXPECT_EQ(e.count, 52u);
    EXPECT_EQ(e.size, 4212u);
    std::vector<char> buf(e.size, 'x');
    u32 bytes = 0;
    EXPECT_EQ(zmtcfg_enumerate(&bytes, buf.data()), 0);
    std::vector<std::string> names;
    for (size_t i = 0; i < bytes;) {
        names.emplace_back(buf.data() + i);
        i += names.back().size() + 1;
    }
    ASSERT_EQ(names.size(), 52u);
    EXPECT_EQ(names[0], "STRICT_SYNC");
    EXPECT_EQ(names[39], "BREVON_NUM_REQUEST_STRUCTURES");
    EXPECT_EQ(names[51], "DISABLE_MSI");
    EXPECT_EQ(buf[bytes], '\0');  // the extra NUL
    EXPECT_EQ(zmtcfg_enumerate(&bytes, nullptr), -ENOMEM);
}

TEST_F(ConfigTable, GetReportsTheEntryAndItsLiveValue) {
    ASSERT_TRUE(load_builtin({"max_requests=2048", "exclude_devices=0000:05:00.0"}));
    auto r = get_rec("BREVON_NUM_REQUEST_STRUCTURES");
    r->tag = 77;
    ASSERT_EQ(zmtcfg_get(r.get()), 0);
    EXPECT_EQ(r->type, 0u);
    EXPECT_EQ(r->default_value.int_value, 5000);
    EXPECT_EQ(r->min, 1024);
    EXPECT_EQ(r->max, 16384);
    EXPECT_EQ(r->value.int_value, 2048);
    EXPECT_EQ(r->flags, 1u);
    EXPECT_EQ(r->read_only, 0u);
    EXPECT_EQ(r->tag, 0u);
    EXPECT_STREQ(r->param_name, "max_requests");
    EXPECT_STREQ(r->description, "How many requests pending in brevon");

    auto s = get_rec("EXCLUDE_DEVICES");
    ASSERT_EQ(zmtcfg_get(s.get()), 0);
    EXPECT_EQ(s->type, 2u);
    EXPECT_STREQ(s->value.str_value, "0000:05:00.0");
    EXPECT_STREQ(s->default_value.str_value, "");

    auto ro = get_rec("PORT_SUPPORTS_PCI_NUMA_INFO");
    ASSERT_EQ(zmtcfg_get(ro.get()), 0);
    EXPECT_EQ(ro->read_only, 1u);
    EXPECT_EQ(ro->value.int_value, 1);
    EXPECT_STREQ(ro->description, "Internal");

    for (const char *bad : {"brevon_num_request_structures", "max_requests", "NO_SUCH", ""})
        EXPECT_EQ(zmtcfg_get(get_rec(bad).get()), -ENOTTY) << bad;
}

TEST_F(ConfigTable, SetResultCodes) {
    ASSERT_TRUE(load_builtin());
    struct set_case {
        const char *name;
        s32 value;
        int result;
    };
    const set_case cases[] = {
        {"BREVON_NUM_REQUEST_STRUCTURES", 1023, -EACCES},
        {"BREVON_NUM_REQUEST_STRUCTURES", 16385, -EACCES},
        {"BREVON_NUM_REQUEST_STRUCTURES", 16384, 0},
        {"STRICT_SYNC", -1, 0},
        {"STRICT_SYNC", -2, -EACCES},
        {"AUTO_ATTACH", 2, 0},
        {"PORT_SUPPORTS_PCI_NUMA_INFO", 1, -EACCES},
        {"LOG_SCAN_YIELD_INTERVAL_MSECS", 10, -EACCES},
        {"NO_SUCH_NAME", 1, -ENOTTY},
        {"strict_sync", 1, -ENOTTY},
    };
    for (const auto &c : cases)
        EXPECT_EQ(zmtcfg_set(set_int(c.name, c.value).get()), c.result) << c.name << "=" << c.value;
    EXPECT_EQ(max_requests, 16384);
    EXPECT_EQ(strict_sync, -1);
    EXPECT_EQ(auto_attach, 2);
    auto r = get_rec("BREVON_NUM_REQUEST_STRUCTURES");
    ASSERT_EQ(zmtcfg_get(r.get()), 0);
    EXPECT_EQ(r->value.int_value, 16384);

    // A refused set still stores its tag.
    EXPECT_EQ(zmtcfg_set(set_int("PORT_SUPPORTS_PCI_NUMA_INFO", 0, 0xfeedULL).get()), -EACCES);
    auto t = get_rec("PORT_SUPPORTS_PCI_NUMA_INFO");
    ASSERT_EQ(zmtcfg_get(t.get()), 0);
    EXPECT_EQ(t->tag, 0xfeedULL);
    EXPECT_EQ(t->value.int_value, 1);

    // By parameter name.
    EXPECT_EQ(zmtcfg_set_entry(set_int("read_pipe_depth", 64).get(), 1), 0);
    EXPECT_EQ(read_pipe_depth, 64);
    EXPECT_EQ(zmtcfg_set_entry(set_int("READ_PIPE_DEPTH", 64).get(), 1), -ENOTTY);
}

TEST_F(ConfigTable, StringsAreBoundedByTheirFields) {
    ASSERT_TRUE(load_builtin());
    EXPECT_EQ(zmtcfg_set(set_str("EXCLUDE_DEVICES", std::string(4223, 'a')).get()), 0);
    EXPECT_EQ(strlen(exclude_devices), 4223u);
    // 4224 characters leave no room for the NUL: refused, value kept.
    EXPECT_EQ(zmtcfg_set(set_str("EXCLUDE_DEVICES", std::string(4224, 'b')).get()), -EACCES);
    EXPECT_EQ(exclude_devices[0], 'a');
    EXPECT_EQ(zmtcfg_set(set_str("EXCLUDE_DEVICES", "x").get()), 0);
    EXPECT_STREQ(exclude_devices, "x");
    EXPECT_EQ(exclude_devices[2], '\0');  // cleared before the copy

    // A NAME that fills its whole field without a NUL matches nothing and
    // is not read past the field.
    auto g = std::make_unique<zamtrel_ioctl_config_get>();
    memset(g.get(), 'A', sizeof *g);
    EXPECT_EQ(zmtcfg_get(g.get()), -ENOTTY);
    auto s = std::make_unique<zamtrel_ioctl_config_set>();
    memset(s.get(), 'A', sizeof *s);
    EXPECT_EQ(zmtcfg_set(s.get()), -ENOTTY);
}

// A list row (the built table has none, so one row is borrowed for the
// test): a text that is refused leaves the live list as it was; an accepted
// text or raw list replaces it whole.
TEST_F(ConfigTable, ListSetsReplaceTheLiveListOnlyWhenTaken) {
    ASSERT_TRUE(load_builtin());
    ASSERT_GT(config_table_count, 0u);
    zmt_config_entry *row = &config_table[0];
    const zmt_config_entry saved = *row;
    zamtrel_config_list live{};
    row->type = ZMT_CONFIG_TYPE_LIST;
    row->variable = &live;
    row->read_only = 0;
    auto text = [&](const std::string &v) {
        auto r = set_str(row->name, v);
        r->list_form = ZMT_CONFIG_LIST_FORM_TEXT;
        return zmtcfg_set(r.get());
    };
    std::string many;
    for (int i = 1; i <= ZMT_CONFIG_LIST_MAX + 1; i++)
        many += (i > 1 ? "," : "") + std::to_string(i);
    EXPECT_EQ(text("7,8,9"), 0);
    const zamtrel_config_list want = live;
    EXPECT_EQ(want.count, 3u);
    EXPECT_EQ(want.values[2], 9u);
    struct { const char *what; std::string v; } refused[] = {
        {"a zero", "1,0,2"},
        {"a zero first", "0"},
        {"one number too many", many},
    };
    for (const auto &c : refused) {
        EXPECT_EQ(text(c.v), -EACCES) << c.what;
        EXPECT_EQ(0, memcmp(&live, &want, sizeof live)) << c.what << ": the live list changed";
    }
    EXPECT_EQ(text("5"), 0);
    EXPECT_EQ(live.count, 1u);
    EXPECT_EQ(live.values[0], 5u);
    EXPECT_EQ(live.values[1], 0u);
    *row = saved;
}

TEST_F(ConfigTable, TableSizedValuesAreTakenOnceAtInitialisation) {
    ASSERT_TRUE(load_builtin({"max_requests=4096"}));
    // The template the mid-layer makes the hosts with.
    const vmk_scsi_host_template *t = kzmt_port_scsi_template();
    EXPECT_EQ(t->can_queue, 4096);
    EXPECT_EQ(t->cmd_per_lun, 4096);
    EXPECT_EQ(zmtcfg_set(set_int("BREVON_NUM_REQUEST_STRUCTURES", 1024).get()), 0);
    EXPECT_EQ(t->can_queue, 4096);
}

TEST_F(ConfigTable, NoTableAfterUnload) {
    ASSERT_TRUE(load_builtin());
    unload();
    zamtrel_ioctl_config_enum e{1, 1};
    EXPECT_EQ(zmtcfg_enum_get_size(&e), 0);
    EXPECT_EQ(e.count, 0u);
    EXPECT_EQ(e.size, 0u);
    EXPECT_EQ(zmtcfg_get(get_rec("STRICT_SYNC").get()), -ENOTTY);
    EXPECT_EQ(zmtcfg_set(set_int("STRICT_SYNC", 1).get()), -ENOTTY);
    // Unloading put every parameter back to its default.
    EXPECT_EQ(max_requests, 5000);
}

}  // namespace
