// The media event log handle through the real driver on the in-process
// host: a card's log read as XML, an event played back into it and read
// again, and a log of another card or of a card of another size refused
// without touching the map; the per-LEB counter and range commands.
#include <errno.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "handles/vxm_handle.h"
#include "handles/zmc.h"
#include "handles/zmc_cmd.h"
#include "qel/qel.h"
#include "src/kernel/board/bringup_fixture.h"

namespace {

class MelOnCards : public zmt_test::bringup_fixture {
protected:
    void SetUp() override
    {
        bringup_fixture::SetUp();
        ::setenv("ZMT_SYSROOT", root().c_str(), 1);
    }
    void TearDown() override
    {
        qel_destroy(&mel, nullptr);
        qel_destroy(&device, nullptr);
        qel_fini();
        ::unsetenv("ZMT_SYSROOT");
        bringup_fixture::TearDown();
    }
    std::string read_log()
    {
        error_record err{};
        char* text = nullptr;
        EXPECT_EQ(qel_vxm_mel_read_from_vxm(mel, device, &err), 0u) << err.message;
        EXPECT_EQ(qel_vxm_mel_write_to_xml(mel, &text, &err), 0u) << err.message;
        return text ? text : "";
    }
    qel_handle device = nullptr, mel = nullptr;
};

TEST_F(MelOnCards, ReplayedEventReadsBackAndAnotherCardsLogIsRefused)
{
    // The board EEPROM gives the card its serial number.
    card::Settings settings = small();
    settings.board_eeproms = true;
    const std::string serial = settings.board_serial = "5120042";
    plug(settings);
    ASSERT_TRUE(load()) << host_log();
    ASSERT_EQ(qel_init(ZMT_QEL_INTERNAL_ACCESS_VALUE, nullptr), 0u);
    ASSERT_EQ(qel_vxm_create_by_name("/dev/zmc0", &device, nullptr), 0u);
    ASSERT_EQ(qel_vxm_mel_create(&mel, nullptr), 0u);

    // A card without events: the root with the card's figures, compact.
    const std::string empty = read_log();
    ASSERT_EQ(empty.rfind("/>"), empty.size() - 2) << empty;
    EXPECT_NE(empty.find("<media_event_log version=\"3\""), std::string::npos) << empty;

    const std::string event =
        "<event type=\"explicit retirement\" leb=\"5\" tool=\"zmttest\" reason=\"manual\"><failure chip=\"2\" "
        "peb=\"5\"/></event>";
    // The log names the card by its board serial number, which the check
    // compares with the card's own.
    const std::string root = empty.substr(0, empty.size() - 2);
    ASSERT_NE(root.find(" serial=\"" + serial + "\""), std::string::npos) << root;
    const std::string with_event = root + ">" + event + "</media_event_log>";
    error_record err{};
    ASSERT_EQ(qel_vxm_mel_read_from_xml(mel, with_event.c_str(), &err), 0u);
    ASSERT_EQ(qel_vxm_mel_set_persist_to_device(mel, 0, &err), 0u) << err.message;
    ASSERT_EQ(qel_vxm_mel_write_to_vxm(mel, device, &err), 0u) << err.message << "\n" << host_log();
    const std::string replayed = read_log();
    // The driver keeps the event with its own time and the chip it retired.
    EXPECT_NE(replayed.find("<event type=\"explicit retirement\" leb=\"5\" tool=\"zmttest\" reason=\"manual\""),
              std::string::npos)
        << replayed;
    EXPECT_NE(replayed.find("<failure chip=\"2\" peb=\"5\"/><action type=\"retire_chips\"><part chip=\"2\"/>"),
              std::string::npos)
        << replayed;

    // A log of another card, or of a card of another size, changes nothing.
    for (const char* field : {"serial=\"", "pads=\""}) {
        SCOPED_TRACE(field);
        std::string foreign = with_event;
        foreign.insert(foreign.find(field) + std::strlen(field), "1");
        ASSERT_EQ(qel_vxm_mel_read_from_xml(mel, foreign.c_str(), &err), 0u);
        EXPECT_EQ(qel_vxm_mel_write_to_vxm(mel, device, &err), 63u);
        EXPECT_STREQ(err.message, "MEL input is incompatible with current driver version.");
        EXPECT_EQ(read_log(), replayed);
    }

    // A log of this very card whose event names an erase block or a chip the
    // card does not have is refused before the map is reset, also when
    // incompatibility is to be ignored: the driver would refuse the event
    // only after the reset, and the card's history would be gone.
    const char *const beyond_the_card[] = {
        "<event type=\"explicit retirement\" leb=\"60000\" tool=\"zmttest\" reason=\"manual\"><failure "
        "chip=\"3\" peb=\"7\"/></event>",
        "<event type=\"explicit retirement\" leb=\"6\" tool=\"zmttest\" reason=\"manual\"><failure chip=\"400\" "
        "peb=\"6\"/></event>",
    };
    for (int ignore : {0, 1}) {
        ASSERT_EQ(qel_vxm_mel_set_ignore_incompatibility(mel, ignore, &err), 0u);
        for (const char *bad : beyond_the_card) {
            SCOPED_TRACE(std::string(bad) + (ignore ? " (ignoring incompatibility)" : ""));
            const std::string damaged = root + ">" + bad + "</media_event_log>";
            ASSERT_EQ(qel_vxm_mel_read_from_xml(mel, damaged.c_str(), &err), 0u);
            EXPECT_EQ(qel_vxm_mel_write_to_vxm(mel, device, &err), 63u);
            EXPECT_EQ(read_log(), replayed) << "the map changed for a refused log";
        }
    }
}

}  // namespace

namespace {

class LebCommandsOnCards : public zmt_test::bringup_fixture {
protected:
    void SetUp() override
    {
        bringup_fixture::SetUp();
        ::setenv("ZMT_SYSROOT", root().c_str(), 1);
    }
    void TearDown() override
    {
        delete device;
        qel_fini();
        ::unsetenv("ZMT_SYSROOT");
        bringup_fixture::TearDown();
    }
    qel::vxm_handle* device = nullptr;
};

TEST_F(LebCommandsOnCards, CountersGoNoFurtherThanTheLebsAndRangesAreChecked)
{
    plug(small());
    ASSERT_TRUE(load({"brevon_load_midprom=0"})) << host_log();
    ASSERT_EQ(qel_init(ZMT_QEL_INTERNAL_ACCESS_VALUE, nullptr), 0u);
    ASSERT_EQ(qel::vxm_handle::create_by_name(&device, nullptr, "/dev/zmc0"), 0u);
    ASSERT_EQ(device->open(nullptr), 0u);
    const int fd = device->connection()->fd;
    zamtrel_ioctl_geometry geo{};
    ASSERT_EQ(uzmc_query_geometry(fd, 0, &geo), 0);
    const uint32_t lebs = geo.geometry.leb_count & 0xFFFF;
    ASSERT_GT(lebs, 0u);

    // Four entries more than the channel has: those stay as they were.
    for (uint32_t words : {1u, 8u}) {
        const uint32_t wanted = lebs + 4;
        std::vector<uint32_t> buf(4 + size_t{wanted} * words, 0xABABABABu);
        auto* head = reinterpret_cast<zamtrel_ioctl_leb_counters*>(buf.data());
        std::memset(head, 0, sizeof *head);
        head->wanted = wanted;
        ASSERT_EQ(words == 1 ? uzmc_query_erase_counts(fd, head) : uzmc_query_read_counts(fd, head), 0);
        EXPECT_EQ(head->reserved8[0], lebs);
        EXPECT_EQ(std::count(buf.begin() + 4 + size_t{lebs} * words, buf.end(), 0xABABABABu), 4 * words);
        head->channel = 1;
        EXPECT_LT(words == 1 ? uzmc_query_erase_counts(fd, head) : uzmc_query_read_counts(fd, head), 0);
        EXPECT_EQ(errno, EINVAL);
    }

    // No split or merge waits for its format: erase counts are not set.
    zamtrel_ioctl_set_erase_count set{};
    set.first_leb = 0xFFFF;
    set.last_leb = 0xFFFF;
    set.erase_count = 7;
    EXPECT_LT(uzmc_set_erase_count(fd, &set), 0);
    EXPECT_EQ(errno, EINVAL);

    const int good = uzmc_count_good_lebs(fd, 0, 0, lebs);
    EXPECT_GT(good, 0);
    EXPECT_LE(good, int(lebs));
    EXPECT_EQ(uzmc_count_good_lebs(fd, 0, uint16_t(lebs), 1), -1);
    EXPECT_EQ(uzmc_count_good_lebs(fd, 1, 0, 1), -1);
    device->close(nullptr);
}

}  // namespace
