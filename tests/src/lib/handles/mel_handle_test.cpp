// The media event log handle against a test control device: the log read
// whole from the driver, its XML text, and the text played back into the
// device with the commands it sends in their order.
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_driver.h"
#include "handles/vxm_mel_handle.h"
#include "qel/qel.h"

namespace {

using zmt_test::ctl_server;
using zmt_test::fake_driver;
using zmt_test::sysroot;

constexpr const char* k_serial = "1234D5678";

template <typename T> void put(std::vector<uint8_t>& b, const T& v)
{
    const auto* p = reinterpret_cast<const uint8_t*>(&v);
    b.insert(b.end(), p, p + sizeof v);
}

// A reply with one ECC correction (LEB 7, chip 3, count 2), or, when
// `broken`, whose second entity claims a length of 0.
std::vector<uint8_t> make_log(bool broken)
{
    std::vector<uint8_t> b;
    zmt_mel_header h{};
    h.pads = 20;
    h.planes = 2;
    h.banks = 4;
    h.eb_count = 100;
    h.log_version = ZMT_MEL_VERSION;
    h.program_time = 19000;
    std::strcpy(h.serial, k_serial);
    put(b, h);
    put(b, zmt_mel_entity{ZMT_MEL_ECC_CORRECTION, 4 + 2 + 4 + 8});
    put(b, uint16_t(7));
    put(b, uint32_t(1));
    put(b, uint16_t(3));
    put(b, uint16_t(40));
    put(b, uint32_t(2));
    if (broken)
        put(b, zmt_mel_entity{ZMT_MEL_ACTION_REMOVE, 0});
    const uint32_t total = uint32_t(b.size());
    std::memcpy(b.data(), &total, sizeof total);
    return b;
}

const std::string k_log_text =
    "<?xml version=\"1.0\"?>\n"
    "<media_event_log version=\"3\" major=\"0\" minor=\"0\" micro=\"0\" serial=\"1234D5678\" pads=\"20\" "
    "planes=\"2\" banks=\"4\" blocks=\"100\" program-time=\"19000\">\n"
    "    <event type=\"ecc correction\" leb=\"7\">\n"
    "        <correction count=\"2\" chip=\"3\" peb=\"40\"/>\n"
    "    </event>\n"
    "</media_event_log>\n";

class MelHandle : public ::testing::Test {
protected:
    void SetUp() override
    {
        drv.extra[ZAMTREL_IOCTL_QUERY_MEL] = [this](void* a) {
            ++mel_queries;
            uint32_t size = 0;
            std::memcpy(&size, a, sizeof size);
            if (size < log.size()) {
                const uint32_t wanted = uint32_t(log.size()) + 4096;
                std::memcpy(a, &wanted, sizeof wanted);
                return -ENOSPC;
            }
            std::memcpy(a, log.data(), log.size());
            return 0;
        };
        drv.extra[ZAMTREL_IOCTL_QUERY_DEVICE_INFO] = [](void* a) {
            std::strcpy(static_cast<zamtrel_ioctl_device_info*>(a)->serial, k_serial);
            return 0;
        };
        drv.extra[ZAMTREL_IOCTL_QUERY_GEOMETRY] = [](void* a) {
            auto* g = static_cast<zamtrel_ioctl_geometry*>(a);
            g->geometry.leb_count = 100;
            g->geometry.planes = 2;
            g->geometry.banks = 4;
            g->geometry.total_pads = 20;
            return 0;
        };
        const auto traced = [this](uint32_t cmd, const char* name) {
            drv.extra[cmd] = [this, cmd, name](void* a) {
                std::string step = name;
                if (cmd == ZAMTREL_IOCTL_SET_LEB_MAP_HOLD)
                    step += std::to_string(*static_cast<uint32_t*>(a));
                if (cmd == ZAMTREL_IOCTL_PLAYBACK_MEL_EVENT) {
                    auto* ev = static_cast<zamtrel_ioctl_mel_event*>(a);
                    step += " " + std::to_string(ev->leb) + ":" + std::to_string(ev->u.ecc_counts[3]);
                    if (refuse_playback)
                        return -EIO;
                }
                trace.push_back(step);
                return 0;
            };
        };
        traced(ZAMTREL_IOCTL_LL_ACCESS_BEGIN, "begin");
        traced(ZAMTREL_IOCTL_LL_ACCESS_END, "end");
        traced(ZAMTREL_IOCTL_RESET_LEB_MAP, "reset");
        traced(ZAMTREL_IOCTL_SET_LEB_MAP_HOLD, "hold");
        traced(ZAMTREL_IOCTL_PLAYBACK_MEL_EVENT, "event");
        dev = std::make_unique<ctl_server>(root.device(0), drv.handler());
        ASSERT_EQ(qel_init(ZMT_QEL_INTERNAL_ACCESS_VALUE, nullptr), 0u);
        ASSERT_EQ(qel_vxm_create_by_name("/dev/zmc0", &device, nullptr), 0u);
        ASSERT_EQ(qel_vxm_mel_create(&mel, nullptr), 0u);
    }
    void TearDown() override
    {
        qel_destroy(&mel, nullptr);
        qel_destroy(&device, nullptr);
        qel_fini();
    }

    sysroot root;
    fake_driver drv;
    std::unique_ptr<ctl_server> dev;
    qel_handle device = nullptr, mel = nullptr;
    std::vector<uint8_t> log = make_log(false);
    int mel_queries = 0;
    bool refuse_playback = false;
    std::vector<std::string> trace;
};

TEST_F(MelHandle, DeviceLogBecomesItsXmlTextOnce)
{
    error_record err{};
    ASSERT_EQ(qel_vxm_mel_set_pretty_print(mel, 1, &err), 0u) << err.message;
    ASSERT_EQ(qel_vxm_mel_read_from_vxm(mel, device, &err), 0u) << err.message;
    EXPECT_EQ(mel_queries, 2);   // the size, then the log
    EXPECT_FALSE(qel_is_handle_open(device, nullptr));
    char* text = nullptr;
    ASSERT_EQ(qel_vxm_mel_write_to_xml(mel, &text, &err), 0u) << err.message;
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text), k_log_text);
    // The text stands: a second call hands out the same one, whatever the
    // printing flag says now.
    ASSERT_EQ(qel_vxm_mel_set_pretty_print(mel, 0, &err), 0u);
    char* again = nullptr;
    ASSERT_EQ(qel_vxm_mel_write_to_xml(mel, &again, &err), 0u);
    EXPECT_EQ(again, text);

    // Printed compactly: the same document without indents and breaks.
    ASSERT_EQ(qel_vxm_mel_read_from_vxm(mel, device, &err), 0u);
    ASSERT_EQ(qel_vxm_mel_write_to_xml(mel, &text, &err), 0u);
    EXPECT_EQ(std::string(text).find("\n    "), std::string::npos) << text;
    EXPECT_NE(std::string(text).find("<event type=\"ecc correction\" leb=\"7\"><correction"), std::string::npos)
        << text;
}

TEST_F(MelHandle, NothingToWriteAndWhatDoesNotConvert)
{
    error_record err{};
    char* text = reinterpret_cast<char*>(&err);
    EXPECT_EQ(qel_vxm_mel_write_to_xml(mel, &text, &err), 36u);
    EXPECT_EQ(err.code, 0u) << err.message;
    EXPECT_EQ(text, nullptr);
    // A binary log is never replayed directly.
    ASSERT_EQ(qel_vxm_mel_read_from_vxm(mel, device, &err), 0u);
    EXPECT_EQ(qel_vxm_mel_write_to_vxm(mel, device, &err), 36u);
    EXPECT_TRUE(trace.empty());

    // A log that breaks off part way is refused, not printed in part.
    log = make_log(true);
    ASSERT_EQ(qel_vxm_mel_read_from_vxm(mel, device, &err), 0u);
    for (int attempt = 0; attempt < 2; ++attempt) {
        text = reinterpret_cast<char*>(&err);
        EXPECT_EQ(qel_vxm_mel_write_to_xml(mel, &text, &err), 36u);
        EXPECT_EQ(text, nullptr);
    }

    // A driver that cannot give the log: its errno mapping, nothing held.
    drv.extra[ZAMTREL_IOCTL_QUERY_MEL] = [](void*) { return -EIO; };
    EXPECT_EQ(qel_vxm_mel_read_from_vxm(mel, device, &err), 35u);
    EXPECT_EQ(qel_vxm_mel_write_to_xml(mel, &text, &err), 36u);
}

struct playback_case {
    const char* name;
    std::string text;            // "-" for no text (NULL)
    bool ignore, persist, refuse;
    qel_result code;
    std::vector<std::string> trace;
};

TEST_F(MelHandle, PlaybackChecksTheWholeTextBeforeTheMapIsTouched)
{
    const std::string other_card = std::string(k_log_text).replace(k_log_text.find(k_serial), 4, "9999");
    const std::string bad_event =
        "<media_event_log><event type=\"ecc correction\" leb=\"7\"/><event type=\"erase failure\"/>"
        "</media_event_log>";
    const std::vector<std::string> whole = {"begin", "reset", "hold1", "event 7:2", "hold0", "end"};
    const playback_case cases[] = {
        {"matching log", k_log_text, false, true, false, 0, whole},
        {"kept in memory", k_log_text, false, false, false, 0, {"begin", "reset", "hold1", "event 7:2", "end"}},
        {"another card", other_card, false, true, false, 63, {"begin", "end"}},
        {"another card, ignored", other_card, true, true, false, 0, whole},
        {"refused event", k_log_text, false, true, true, 64, {"begin", "reset", "hold1", "end"}},
        {"malformed event", bad_event, true, true, false, 36, {"begin", "end"}},
        {"no log element", "<other/>", true, true, false, 36, {"begin", "end"}},
        {"not XML", "<media_event_log", true, true, false, 36, {"begin", "end"}},
        {"no text", "-", true, true, false, 36, {}},
    };
    for (const auto& c : cases) {
        trace.clear();
        refuse_playback = c.refuse;
        error_record err{};
        ASSERT_EQ(qel_vxm_mel_read_from_xml(mel, c.text == "-" ? nullptr : c.text.c_str(), &err), 0u);
        ASSERT_EQ(qel_vxm_mel_set_ignore_incompatibility(mel, c.ignore, &err), 0u) << err.message;
        ASSERT_EQ(qel_vxm_mel_set_persist_to_device(mel, c.persist, &err), 0u) << err.message;
        EXPECT_EQ(qel_vxm_mel_write_to_vxm(mel, device, &err), c.code) << c.name << ": " << err.message;
        EXPECT_EQ(trace, c.trace) << c.name;
        EXPECT_FALSE(qel_is_handle_open(device, nullptr)) << c.name;
    }
}

TEST_F(MelHandle, FlagsAreRestrictedAndHandlesAreChecked)
{
    qel_handle plain = nullptr;
    qel_fini();
    ASSERT_EQ(qel_init(0, nullptr), 0u);
    ASSERT_EQ(qel_vxm_mel_create(&plain, nullptr), 0u);
    error_record err{};
    EXPECT_EQ(qel_vxm_mel_set_pretty_print(plain, 1, &err), 17u);
    auto* h = qel::as_vxm_mel_handle(plain);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->set_bool_attr(150, 1, &err), 5u);
    EXPECT_EQ(h->set_bool_attr(153, 2, &err), 0u);
    EXPECT_TRUE(h->pretty_print());
    qel_destroy(&plain, nullptr);

    EXPECT_EQ(qel_vxm_mel_read_from_xml(device, "<media_event_log/>", &err), 1u);
    EXPECT_EQ(qel_vxm_mel_write_to_xml(nullptr, nullptr, &err), 1u);
    // The device a transfer names must be a device handle.
    EXPECT_EQ(qel_vxm_mel_read_from_vxm(mel, mel, &err), 1u);
    EXPECT_EQ(qel_vxm_mel_write_to_vxm(mel, nullptr, &err), 1u);
}

}  // namespace
