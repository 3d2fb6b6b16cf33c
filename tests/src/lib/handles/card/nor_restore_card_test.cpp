// A format after an interrupted virtual-controller change, through the
// library and the real driver on the in-process host: the card's history,
// erase counts and media event log, packed into its NOR flash before the
// change, come back before the format; a card without a pending change is
// formatted without them; an unreadable backup stops the format after five
// attempts with the card left as it was.
#include <stdlib.h>

#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <zamtrel/zmt_ioctl.h>

#include "csr/csr.h"
#include "handles/ops/nor_backup.h"
#include "handles/vxm_handle.h"
#include "qel/qel.h"
#include "src/kernel/board/bringup_fixture.h"

namespace {

using testing::HasSubstr;

class NorRestoreOnCards : public zmt_test::bringup_fixture {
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

    // A formatted card in service, its library handles open.
    void up(u32 board_id = 3)
    {
        card::Settings s = small();
        s.board_eeproms = true;
        s.board_serial = "5120042";
        s.board_id = board_id;
        slot &c = plug(s);
        ASSERT_TRUE(load()) << host_log();
        ASSERT_NE(dev_of(c), nullptr) << host_log();
        ch = chan(dev_of(c));
        zmt_auto_attach_wait();
        format(ch);
        ASSERT_EQ(qel_init(ZMT_QEL_INTERNAL_ACCESS_VALUE, nullptr), 0u);
        ASSERT_EQ(qel_vxm_create_by_name("/dev/zmc0", &device, nullptr), 0u);
        ASSERT_EQ(qel_vxm_mel_create(&mel, nullptr), 0u);
    }
    std::string read_log()
    {
        error_record err{};
        char *text = nullptr;
        EXPECT_EQ(qel_vxm_mel_read_from_vxm(mel, device, &err), 0u) << err.message;
        EXPECT_EQ(qel_vxm_mel_write_to_xml(mel, &text, &err), 0u) << err.message;
        return text ? text : "";
    }
    // Adds the retirement of LEB 5's chip 2 to the card's log.
    void add_event()
    {
        const std::string empty = read_log();
        ASSERT_EQ(empty.rfind("/>"), empty.size() - 2) << empty;
        const std::string with_event = empty.substr(0, empty.size() - 2) + ">" + k_event + "</media_event_log>";
        error_record err{};
        ASSERT_EQ(qel_vxm_mel_read_from_xml(mel, with_event.c_str(), &err), 0u);
        ASSERT_EQ(qel_vxm_mel_write_to_vxm(mel, device, &err), 0u) << err.message;
        ASSERT_THAT(read_log(), HasSubstr(k_event_start));
    }
    // Writes a packed backup into the card's NOR backup region (its stream;
    // the flash is slow to program word by word, and the rest of a new
    // card's region is erased).
    void write_region(const std::vector<uint8_t> &blob)
    {
        uint32_t length = qel::NOR_BACKUP_BYTES;
        while (length > 2 && blob[length - 1] == 0)
            length--;
        length = (length + 1) & ~1u;
        csr_context csr{};
        ASSERT_EQ(csr_init_by_index(0, &csr), 0);
        EXPECT_EQ(qel::nor_backup_write(&csr, blob.data(), length, 0), 0);
        csr_fini(&csr);
    }
    void set_counts(u32 base, u32 step)
    {
        for (u32 l = 0; l < ch->leb_info_count; l++)
            ch->leb_info[l].erase_count = base + step * l;
    }
    // What a restart finds after the change was cut short: the controller's
    // own counts and log are gone, and the reconfiguration waits.
    void interrupted_change()
    {
        set_counts(0, 0);
        ASSERT_EQ(0, control(dev_of(cards_.front()), ZAMTREL_IOCTL_RESET_LEB_MAP, nullptr));
        ch->vc_merge_split = 1;
        ch->attach_disabled = 1;
    }
    qel_result format_with_library(error_record *err)
    {
        qel_handle op = nullptr;
        EXPECT_EQ(qel_vxm_format_create(device, &op, nullptr), 0u);
        EXPECT_EQ(qel_op_start(op, err), 0u);
        const qel_result r = qel_op_wait_for_result(op, err);
        qel_destroy(&op, nullptr);
        return r;
    }

    static constexpr const char *k_event =
        "<event type=\"explicit retirement\" leb=\"5\" tool=\"zmttest\" reason=\"manual\"><failure chip=\"2\" "
        "peb=\"5\"/></event>";
    static constexpr const char *k_event_start =
        "<event type=\"explicit retirement\" leb=\"5\" tool=\"zmttest\" reason=\"manual\"";
    zamtrel_channel *ch = nullptr;
    qel_handle device = nullptr, mel = nullptr;
};

TEST_F(NorRestoreOnCards, AFormatAfterAnInterruptedChangeBringsBackCountsAndLog)
{
    up();
    set_counts(1000, 3);
    add_event();
    // The update's packing, before the change.
    std::vector<uint8_t> blob(qel::NOR_BACKUP_BYTES, 0);
    error_record err{};
    ASSERT_EQ(qel::build_nor_backup(qel::as_vxm_handle(device), &err, blob.data()), 0u) << err.message;
    write_region(blob);
    interrupted_change();
    ASSERT_EQ(read_log().find(k_event_start), std::string::npos);

    ASSERT_EQ(format_with_library(&err), 0u) << err.message << "\n" << host_log();
    EXPECT_EQ(ch->vc_merge_split, 0u);
    EXPECT_EQ(ch->attach_disabled, 0u);
    // Every count continues from its backup (the format erased each LEB,
    // the map's two twice, since).
    for (u32 l = 0; l < ch->leb_info_count; l++) {
        SCOPED_TRACE(l);
        EXPECT_GE(ch->leb_info[l].erase_count, 1000 + 3 * l);
        EXPECT_LE(ch->leb_info[l].erase_count, 1000 + 3 * l + 2);
    }
    EXPECT_THAT(read_log(), HasSubstr(k_event_start));

    // No change pending: the next format leaves the backup where it is, and
    // a log emptied since stays empty.
    ASSERT_EQ(0, control(dev_of(cards_.front()), ZAMTREL_IOCTL_RESET_LEB_MAP, nullptr));
    ASSERT_EQ(0, control(dev_of(cards_.front()), ZAMTREL_IOCTL_WRITE_LEB_MAP, nullptr));
    ASSERT_EQ(read_log().find(k_event_start), std::string::npos);
    ASSERT_EQ(format_with_library(&err), 0u) << err.message;
    EXPECT_EQ(read_log().find(k_event_start), std::string::npos);
}

TEST_F(NorRestoreOnCards, AnUnreadableBackupStopsTheFormatAfterFiveAttempts)
{
    up();
    set_counts(1000, 3);
    // A new card's backup region is erased.
    interrupted_change();
    set_counts(40, 0);
    const std::string before = read_log();
    error_record err{};
    testing::internal::CaptureStderr();
    EXPECT_EQ(format_with_library(&err), 95u);
    const std::string said = testing::internal::GetCapturedStderr();
    size_t attempts = 0;
    for (size_t at = said.find("does not inflate"); at != std::string::npos; at = said.find("does not inflate", at + 1))
        attempts++;
    EXPECT_EQ(attempts, 5u) << said;
    // Nothing was formatted or written: the change still waits.
    EXPECT_EQ(ch->vc_merge_split, 1u);
    for (u32 l = 0; l < ch->leb_info_count; l++)
        EXPECT_EQ(ch->leb_info[l].erase_count, 40u) << l;
    EXPECT_EQ(read_log(), before);
}

// A first-generation card keeps no backup: its format after a change goes
// on without one.
TEST_F(NorRestoreOnCards, AFirstGenerationCardIsFormattedWithoutTheBackup)
{
    up(2);
    interrupted_change();
    set_counts(40, 0);
    error_record err{};
    ASSERT_EQ(format_with_library(&err), 0u) << err.message << "\n" << host_log();
    EXPECT_EQ(ch->vc_merge_split, 0u);
    for (u32 l = 0; l < ch->leb_info_count; l++)
        EXPECT_LE(ch->leb_info[l].erase_count, 41u) << l;
}

}  // namespace
