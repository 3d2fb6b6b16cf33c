// The status report's pieces: value texts, field evaluation over handles of
// the test's own, the text lines, and the XML and JSON writers over
// inventories built in the test (checked by xmllint and a strict parser).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "evaluate.h"
#include "qel_kinds.h"
#include "reports.h"
#include "src/lib/fake_handle.h"
#include "tool_frame.h"
#include "value_texts.h"

namespace {

TEST(ValueTexts, EnumerationsMasksAndIdentifiers)
{
    const std::pair<std::string, std::string> rows[] = {
        {zmt::text_vxm_state(5), "Minimal Mode"},
        {zmt::text_vxm_state(8), "Unknown (8)"},
        {zmt::text_reserve_status(0), "Healthy"},
        {zmt::text_reserve_status(1), "WARNING: Nearing reserve space wear-out"},
        {zmt::text_pcie_link_speed(2), "8.0"},
        {zmt::text_vsu_type(1), "cache device"},
        {zmt::text_eb_index_type(3), "Unknown (3)"},
        {zmt::text_board_kind(16), "Unknown (16)"},
        {zmt::text_oem(0), "Zamtrel"},
        {zmt::text_oem(0x100000000ull), "Zamtrel"},  // the low 32 bits select the row
        {zmt::text_nand_module_mask(7), "NM 0 | NM 1 | NM 2"},
        {zmt::text_nand_module_mask(4), "NM 2"},
        {zmt::text_current_warnings(1u << 15), ""},
        {zmt::text_current_errors(1u | (1u << 9)),
         "The Vexmar has encountered an internal error and has been temporarily disabled.  All reads and "
         "writes will fail. | PCIe non-correctable errors encountered."},
        {zmt::text_hex(255), "ff"},
        {zmt::text_hex(0x8086), "8086"},
        {zmt::format_thousands(0), "0"},
        {zmt::format_thousands(999), "999"},
        {zmt::format_thousands(1000), "1,000"},
        {zmt::format_thousands(1234567), "1,234,567"},
    };
    for (const auto& [got, want] : rows)
        EXPECT_EQ(got, want);
}

TEST(ToolFrame, ExitStatusOfAFailedOperation)
{
    const struct {
        uint32_t domain, code;
        int status;
    } rows[] = {{1, 0, 1}, {0, 0, 0}, {0, 2, 3}, {0, 3, 4}, {0, 24, 7}, {0, 32, 7}, {0, 31, 6},
                {0, 39, 2}, {0, 45, 2}, {0, 47, 5}, {0, 46, 1}, {0, 99, 1}};
    for (const auto& r : rows) {
        error_record err{};
        err.domain = r.domain;
        err.code = r.code;
        EXPECT_EQ(zmt::tool_exit_status(err), r.status) << r.domain << "/" << r.code;
    }
    EXPECT_EQ(zmt::program_name("/usr/bin/zmt-status"), "zmt-status");
    EXPECT_EQ(zmt::program_name("zmt-status"), "zmt-status");
}

TEST(PrintableText, ControlCharactersAndBrokenUtf8AreWrittenVisibly)
{
    EXPECT_EQ(zmt::printable_text("SN\x01\x1f" "A\x7f"), "SN\\x01\\x1fA\\x7f");
    EXPECT_EQ(zmt::printable_text("tab\tnl\n"), "tab\tnl\n");
    EXPECT_EQ(zmt::printable_text("caf\xc3\xa9"), "caf\xc3\xa9");
    EXPECT_EQ(zmt::printable_text("bad\xff\xc3"), "bad\\xff\\xc3");
    EXPECT_EQ(zmt::printable_text("\xed\xa0\x80"), "\\xed\\xa0\\x80");  // a surrogate is no character
    // A backslash is doubled: the card's own four characters stay apart from the byte.
    EXPECT_EQ(zmt::printable_text("\\x01\x01"), "\\\\x01\\x01");
    EXPECT_EQ(zmt::printable_text("cr\r"), "cr\r");
}

TEST(TerminalText, ControlCharactersAreShownNotObeyed)
{
    const std::pair<std::string, std::string> cases[] = {
        {"\tSN:\x1b[31mRED\n", "\tSN:\\x1b[31mRED\n"},
        {"a\rb\bc\x7f", "a\\x0db\\x08c\\x7f"},
        {std::string("z\0z", 3), "z\\x00z"},
        {"caf\xc3\xa9 \\ 100%", "caf\xc3\xa9 \\ 100%"},
    };
    for (const auto& [text, shown] : cases)
        EXPECT_EQ(zmt::terminal_text(text), shown) << shown;
}

// A device or adapter handle whose opens succeed.
class open_fake : public zmt_test::fake_handle {
public:
    using fake_handle::fake_handle;
    qel_result open(error_record*) override
    {
        ++open_count;
        return 0;
    }
    qel_result close(error_record*) override { return 0; }
};

void set(open_fake& h, const char* name, double number, const char* text = "")
{
    const long i = zmt::find_field(zmt::vxm_fields, name);
    (void)i;
    for (uint16_t id = 0; id < 389; ++id) {
        if (std::string(qel_attribute_display_name(id)) == name) {
            h.values[id].number = number;
            h.values[id].text = text;
            return;
        }
    }
    ADD_FAILURE() << "no attribute " << name;
}

std::string slot(const zmt::field_slots& s, const zmt::field_table& t, const char* name)
{
    const long i = zmt::find_field(t, name);
    if (i < 0 || !s[static_cast<size_t>(i)])
        return "<absent>";
    return *s[static_cast<size_t>(i)];
}

TEST(Evaluation, DeviceValueRules)
{
    qel_vxm_build_tables();
    open_fake dev(QEL_KIND_VXM);
    set(dev, "pci_vendor_id", 255);
    set(dev, "pci_bus", 12);
    set(dev, "vxm_state", 5);
    set(dev, "temp_internal_deg_c", 41.046);
    set(dev, "first_use_ts", 0);
    set(dev, "serial_number", 0, "1234<&>");
    set(dev, "minimal_mode_reason", 3);
    set(dev, "atomic_writes_available", 1);
    zmt::field_slots slots(zmt::vxm_fields.count);
    zmt::evaluation how;
    zmt::evaluate_vxm_fields(dev.handle(), slots, how);
    EXPECT_EQ(slot(slots, zmt::vxm_fields, "pci_vendor_id"), "ff");
    EXPECT_EQ(slot(slots, zmt::vxm_fields, "pci_bus"), "12");
    EXPECT_EQ(slot(slots, zmt::vxm_fields, "vxm_state"), "Minimal Mode");
    EXPECT_EQ(slot(slots, zmt::vxm_fields, "temp_internal_deg_c"), "41.05");
    EXPECT_EQ(slot(slots, zmt::vxm_fields, "first_use_ts"), "0 (1970-01-01)");
    EXPECT_EQ(slot(slots, zmt::vxm_fields, "serial_number"), "1234<&>");
    EXPECT_EQ(slot(slots, zmt::vxm_fields, "atomic_writes_available"), "1");
    EXPECT_EQ(slot(slots, zmt::vxm_fields, "minimal_mode_reason"),
              "The firmware on this device is not compatible with the currently installed version of the driver"
              " | Device requires supplemental power");
    EXPECT_EQ(slot(slots, zmt::vxm_fields, "driver_version"), "<absent>");
    // Hidden fields are never written.
    EXPECT_EQ(slot(slots, zmt::vxm_fields, "geom_num_banks"), "<absent>");
}

TEST(Evaluation, UnavailableTextsAndSingleFields)
{
    qel_vxm_build_tables();
    open_fake dev(QEL_KIND_VXM);
    dev.failing_groups[18] = 35;  // the sensors' group: "Failed to read from or write to the device."
    set(dev, "pci_vendor_id", 1);
    zmt::field_slots slots(zmt::vxm_fields.count);
    zmt::evaluation how;
    how.show_unavailable = true;
    zmt::evaluate_vxm_fields(dev.handle(), slots, how);
    EXPECT_EQ(slot(slots, zmt::vxm_fields, "temp_internal_deg_c"), "Unavailable.");
    how.with_reason = true;
    zmt::evaluate_vxm_fields(dev.handle(), slots, how);
    EXPECT_EQ(slot(slots, zmt::vxm_fields, "temp_internal_deg_c"),
              "Unavailable: Failed to read from or write to the device.");

    zmt::field_slots one(zmt::vxm_fields.count);
    const uint64_t pick = static_cast<uint64_t>(zmt::find_field(zmt::vxm_fields, "pci_vendor_id"));
    how.only_field = &pick;
    zmt::evaluate_vxm_fields(dev.handle(), one, how);
    size_t written = 0;
    for (const auto& s : one)
        written += s ? 1 : 0;
    EXPECT_EQ(written, 1u);
    const uint64_t hidden = static_cast<uint64_t>(zmt::find_field(zmt::vxm_fields, "geom_num_banks"));
    const uint64_t beyond = 300;
    for (const uint64_t* only : {&hidden, &beyond}) {
        zmt::field_slots none(zmt::vxm_fields.count);
        how.only_field = only;
        const int opens = dev.open_count;
        zmt::evaluate_vxm_fields(dev.handle(), none, how);
        EXPECT_EQ(dev.open_count, opens + 1);
        for (const auto& s : none)
            EXPECT_FALSE(s);
    }
}

TEST(Evaluation, DeviceThatDoesNotOpenWritesNothing)
{
    qel_vxm_build_tables();
    zmt_test::fake_handle dev(QEL_KIND_VXM);  // its open answers code 20
    zmt::field_slots slots(zmt::vxm_fields.count);
    zmt::evaluation how;
    how.show_unavailable = true;
    zmt::evaluate_vxm_fields(dev.handle(), slots, how);
    for (const auto& s : slots)
        EXPECT_FALSE(s);
}

zmt::field_slots texts(const zmt::field_table& t, std::initializer_list<std::pair<const char*, const char*>> v)
{
    zmt::field_slots s(t.count);
    for (const auto& [name, text] : v)
        s[static_cast<size_t>(zmt::find_field(t, name))] = text;
    return s;
}

// Two devices on one identified adapter, one unidentified device; texts
// with markup, quotes, backslashes and control characters from a card.
std::unique_ptr<zmt::status_inventory> sample_inventory()
{
    auto inv = std::make_unique<zmt::status_inventory>();
    inv->host = texts(zmt::host_fields, {{"driver_loaded", "1"}, {"ram_total_physical_bytes", "Unavailable."}});
    inv->cluster.resize(zmt::cluster_fields.count);
    zmt::adapter_record a;
    a.serial = "A1";
    a.texts = texts(zmt::adapter_fields, {{"serial_number", "A1"}, {"product_name", "Brevon <2.4TB> & \"duo\""}});
    zmt::device_record d0, d1;
    d0.texts = texts(zmt::vxm_fields, {{"device_name", "zmc0"}, {"serial_number", "S\x01\\0\x1b[31m"}});
    d1.texts = texts(zmt::vxm_fields, {{"device_name", "zmc1"}, {"serial_number", "E\tT\rZ"}});
    zmt::vsu_record v;
    v.texts = texts(zmt::vsu_fields, {{"device_name", "zmt0"}, {"vsu_type", "block device"}});
    d1.vsus.push_back(std::move(v));
    a.devices.push_back(std::move(d0));
    a.devices.push_back(std::move(d1));
    inv->adapters.push_back(std::move(a));
    zmt::adapter_record u;
    u.unidentified = true;
    zmt::device_record d2;
    d2.texts = texts(zmt::vxm_fields, {{"device_name", "zmc2"}});
    u.devices.push_back(std::move(d2));
    inv->adapters.push_back(std::move(u));
    inv->opened_devices = 3;
    return inv;
}

class scratch {
public:
    scratch()
    {
        char tmpl[] = "/tmp/zmt-status-unit-XXXXXX";
        dir = ::mkdtemp(tmpl);
    }
    ~scratch()
    {
        if (std::system(("rm -rf '" + dir + "'").c_str()) != 0) {
        }
    }
    std::string dir;
};

TEST(StructuredReports, XmlIsWellFormedAndEscaped)
{
    auto inv = sample_inventory();
    std::ostringstream out;
    zmt::write_xml_report(out, *inv);
    const std::string xml = out.str();
    scratch s;
    std::ofstream(s.dir + "/r.xml") << xml;
    EXPECT_EQ(std::system(("xmllint --noout '" + s.dir + "/r.xml'").c_str()), 0) << xml;
    EXPECT_EQ(xml.rfind("<?xml version=\"1.0\"?>\n<zmt-status>\n    <host>\n        <driver_loaded>1</driver_loaded>\n",
                        0),
              0u)
        << xml;
    EXPECT_NE(xml.find("<cluster/>\n    </host>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<product_name>Brevon &lt;2.4TB&gt; &amp; \"duo\"</product_name>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<serial_number>S\\x01\\\\0\\x1b[31m</serial_number>"), std::string::npos) << xml;
    // A carriage return reads back as itself.
    EXPECT_EQ(std::system(("python3 -c 'import sys, xml.etree.ElementTree as E; "
                           "d=E.parse(sys.argv[1]).getroot().findall(\"adapter/vexmar\"); "
                           "assert d[1].find(\"serial_number\").text == \"E\\tT\\rZ\"' '" +
                           s.dir + "/r.xml'")
                              .c_str()),
              0)
        << xml;
    // The unidentified adapter holds only its device.
    EXPECT_NE(xml.find("<adapter>\n        <vexmar>\n            <device_name>zmc2</device_name>"), std::string::npos)
        << xml;
}

TEST(StructuredReports, JsonIsStrictSortedAndEscaped)
{
    auto inv = sample_inventory();
    std::ostringstream out;
    zmt::write_json_report(out, *inv);
    const std::string json = out.str();
    scratch s;
    std::ofstream(s.dir + "/r.json") << json;
    EXPECT_EQ(std::system(("python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
                           "assert d[\"host\"][0][\"cluster\"] == [None]; "
                           "assert \"vsu\" not in d[\"adapter\"][0][\"vexmar\"][0]; "
                           "assert d[\"adapter\"][0][\"vexmar\"][1][\"vsu\"][0][\"vsu_type\"] == \"block device\"; "
                           "assert d[\"adapter\"][0][\"vexmar\"][0][\"serial_number\"] == \"S\\\\x01\\\\\\\\0\\\\x1b[31m\"; "
                           "assert d[\"adapter\"][0][\"vexmar\"][1][\"serial_number\"] == \"E\\tT\\rZ\"' '" +
                           s.dir + "/r.json'")
                              .c_str()),
              0)
        << json;
    // Members sorted by name.
    EXPECT_LT(json.find("\"adapter\""), json.find("\"host\""));
    EXPECT_LT(json.find("\"host\""), json.find("\"version\" : \"1.0\""));
    EXPECT_NE(json.find("\"product_name\" : \"Brevon <2.4TB> & \\\"duo\\\"\""), std::string::npos) << json;

    zmt::status_inventory empty;
    empty.host.resize(zmt::host_fields.count);
    empty.cluster.resize(zmt::cluster_fields.count);
    std::ostringstream e;
    zmt::write_json_report(e, empty);
    EXPECT_EQ(e.str().find("\"adapter\""), std::string::npos);
}

TEST(TextReport, SummaryAndDriverLines)
{
    zmt::status_inventory locked;
    locked.locked_devices = 2;
    std::ostringstream out;
    zmt::write_text_report(out, locked, {});
    EXPECT_EQ(out.str(), "\nFound 0 Vexmar device in this system\nDriver version: Unavailable\n\n");

    auto inv = sample_inventory();
    inv->dual_adapters = 1;
    inv->unknown_adapters = 2;
    inv->adapters[0].devices[0].texts[static_cast<size_t>(zmt::find_field(zmt::vxm_fields, "driver_version"))] =
        "3.2.8";
    inv->adapters[0].devices[0].texts[static_cast<size_t>(zmt::find_field(zmt::vxm_fields, "driver_build_ver"))] =
        "1350";
    std::ostringstream o2;
    zmt::text_options opt;
    opt.device_path = "/dev/zmc0";
    zmt::write_text_report(o2, *inv, opt);
    EXPECT_EQ(o2.str().rfind("\nFound 3 Vexmar devices in this system with 1 dual adapter 2 unknown adapters as "
                             "device '/dev/zmc0'\nDriver version: 3.2.8 build 1350\n\nAdapter: unavailable\n",
                             0),
              0u)
        << o2.str();
    // One line per module: its name, then its identity line.
    EXPECT_NE(o2.str().find("\tConnected Vexmar modules:\n\t  zmc0:\t"), std::string::npos) << o2.str();
}

}  // namespace
