// Register access, the PCI device list and NOR programming through the real
// driver's control devices to card models brought up by the driver on the
// in-process host (no "/dev/mem" under the test root: the driver path).
#include <errno.h>
#include <stdlib.h>

#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <shell/shell.h>
#include <zamtrel/zmt_ioctl.h>
#include <zamtrel/zmt_pci.h>

#include "csr/csr.h"
#include "csr/nor.h"
#include "csr/pcidev.h"
#include "handles/ops/nor_backup.h"
#include "handles/zmc.h"
#include "src/kernel/board/bringup_fixture.h"

namespace {

using ::testing::HasSubstr;

constexpr uint32_t k_record_offset = 0x1DC0000;

class CsrOnCards : public zmt_test::bringup_fixture {
protected:
    void SetUp() override
    {
        bringup_fixture::SetUp();
        ::setenv("ZMT_SYSROOT", root().c_str(), 1);
    }
    void TearDown() override
    {
        nor_set_lock_wait_ms(0);
        nor_set_poll_limit_ms(0);
        ::unsetenv("ZMT_SYSROOT");
        bringup_fixture::TearDown();
    }
    bool up(std::vector<card::Settings> cards)
    {
        for (auto& s : cards)
            plug(s);
        if (!load({"brevon_load_midprom=0"}))
            return false;
        for (auto& c : cards_)
            if (!dev_of(c))
                return false;
        return true;
    }
    static std::vector<uint8_t> pattern(size_t n, uint8_t seed)
    {
        std::vector<uint8_t> v(n);
        for (size_t i = 0; i < n; ++i)
            v[i] = static_cast<uint8_t>(seed + i * 7);
        return v;
    }
    static std::vector<uint8_t> nor_bytes(csr_context* csr, uint32_t offset, uint32_t n)
    {
        std::vector<uint8_t> v(n);
        EXPECT_EQ(nor_read(csr, offset, n, v.data()), static_cast<int64_t>(n));
        return v;
    }
};

TEST_F(CsrOnCards, DriverAccessReadsBothLayouts)
{
    card::Settings flat = small(), paged = small();
    paged.paged_layout = true;
    ASSERT_TRUE(up({flat, paged})) << host_log();
    for (uint16_t i = 0; i < 2; ++i) {
        csr_context csr{};
        ASSERT_EQ(csr_init_by_index(i, &csr), 0);
        EXPECT_EQ(csr.paged, i == 1 ? 1 : 0);
        EXPECT_EQ(csr.map, nullptr);
        EXPECT_EQ(csr_read(&csr, CSR_FW_VERSION), flat.fw_version);
        EXPECT_EQ(csr_read_board_id(&csr), flat.board_id);
        EXPECT_EQ(csr_check_firmware_version("tool", &csr), 0);
        csr_tool_busy_set(&csr);
        EXPECT_EQ(cards_[i].card->reg_image(CSR_TOOL_BUSY) & 1, 1u);
        csr_tool_busy_clear(&csr);
        EXPECT_EQ(cards_[i].card->reg_image(CSR_TOOL_BUSY) & 1, 0u);
        EXPECT_EQ(csr.io_error, 0);
        csr_fini(&csr);
    }
}

TEST_F(CsrOnCards, AnAccessTheDriverRefusesIsReported)
{
    ASSERT_TRUE(up({small()})) << host_log();
    csr_context csr{};
    ASSERT_EQ(csr_init_by_index(0, &csr), 0);
    uint32_t v = 1;
    // Past the end of the BAR: the driver refuses, and the read says so.
    EXPECT_EQ(csr_read_checked(&csr, 0x7FFF0000, &v), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(csr.io_error, EINVAL);
    csr_fini(&csr);
}

TEST_F(CsrOnCards, PciListFindsBothCardsAndTheirConfigurationSpace)
{
    ASSERT_TRUE(up({small(), small()})) << host_log();
    ASSERT_EQ(pcidev_scan(PCIDEV_SCAN_FULL), 0);
    ASSERT_EQ(pcidev_count(), 3u);
    for (uint8_t bus = 1; bus <= 2; ++bus) {
        pcidev* e = pcidev_find(0, bus, 0, 0);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->index, bus);
        EXPECT_EQ(e->vendor_id, ZMT_PCI_VENDOR_ID);
        EXPECT_TRUE(pcidev_is_vxm_device(e));
        EXPECT_TRUE(pcidev_memory_space_enabled(e));
        EXPECT_EQ(std::string(e->text), "/dev/zmc" + std::to_string(bus - 1));
        uint32_t id = 0;
        ASSERT_EQ(pcidev_read_config32(e, 0, &id), 0);
        EXPECT_EQ(id, static_cast<uint32_t>(e->device_id) << 16 | e->vendor_id);
        uint16_t vendor = 0;
        ASSERT_EQ(pcidev_read_config16(e, 0, &vendor), 0);
        EXPECT_EQ(vendor, ZMT_PCI_VENDOR_ID);
        // The interrupt line register is writable.
        ASSERT_EQ(pcidev_write_config8(e, 0x3C, static_cast<uint8_t>(0x20 + bus)), 0);
        uint8_t line = 0;
        ASSERT_EQ(pcidev_read_config8(e, 0x3C, &line), 0);
        EXPECT_EQ(line, 0x20 + bus);
    }
    EXPECT_EQ(pcidev_next(pcidev_find(0, 2, 0, 0)), nullptr);

    // The driver's checks: status 1 on input, a known width, inside the
    // configuration space.
    zmc_record* rec = uzmc_open_by_index(0);
    ASSERT_NE(rec, nullptr);
    zamtrel_ioctl_reg_access r{};
    r.width = 1;
    r.status = 0;
    EXPECT_EQ(shell_dev_ioctl(rec->fd, ZAMTREL_IOCTL_PCI_CONFIG_READ, &r), -1);
    EXPECT_EQ(errno, EINVAL);
    r.status = 1;
    r.width = 5;
    EXPECT_EQ(shell_dev_ioctl(rec->fd, ZAMTREL_IOCTL_PCI_CONFIG_READ, &r), -1);
    EXPECT_EQ(r.status, 0u);
    r = {};
    r.status = 1;
    r.width = 2;
    r.offset = 4096;
    EXPECT_EQ(shell_dev_ioctl(rec->fd, ZAMTREL_IOCTL_PCI_CONFIG_READ, &r), -1);
    r = {};
    r.status = 1;
    r.width = 1;
    EXPECT_EQ(shell_dev_ioctl(rec->fd, ZAMTREL_IOCTL_PCI_CONFIG_READ, &r), 0);
    EXPECT_EQ(r.status, 1u);
    EXPECT_EQ(r.value, ZMT_PCI_VENDOR_ID);
    uint32_t id0 = 0;
    std::memcpy(&id0, pcidev_find(0, 1, 0, 0)->config, 4);
    EXPECT_EQ(uzmc_pci_config_read32(0, rec->fd), id0);
    uzmc_close(rec);
}

TEST_F(CsrOnCards, NorIdentifiesBothPartsAndTheirBlocks)
{
    card::Settings top = small(), bottom = small();
    bottom.nor_device_id = 0x891C;
    ASSERT_TRUE(up({top, bottom})) << host_log();
    const uint16_t ids[] = {NOR_PART_TOP_SMALL, NOR_PART_BOTTOM_SMALL};
    for (uint16_t i = 0; i < 2; ++i) {
        csr_context csr{};
        ASSERT_EQ(csr_init_by_index(i, &csr), 0);
        nor_enable(&csr);
        EXPECT_EQ(nor_read_device_id(&csr), ids[i]);
        nor_block* map = nor_block_map(&csr, ids[i]);
        ASSERT_NE(map, nullptr);
        uint32_t n = 0, total = 0;
        for (; map[n].words; ++n)
            total += map[n].words * 2;
        EXPECT_EQ(n, NOR_BLOCKS);
        EXPECT_EQ(total, 0x2000000u);
        EXPECT_EQ(map[0].words, i == 0 ? 0x10000u : 0x4000u);
        EXPECT_EQ(map[n - 1].offset, i == 0 ? 0x1FF8000u : 0x1FE0000u);
        std::free(map);
        // The firmware record the card was made with reads back.
        std::vector<uint8_t> rec = nor_bytes(&csr, k_record_offset, 4);
        EXPECT_EQ(rec, (std::vector<uint8_t>{0x0D, 0xD0, 0xFE, 0xCA}));
        // A read that starts inside a block, with the flash left showing
        // its status (a command 0x70 of another program), reads the array.
        const std::vector<uint8_t> head = nor_bytes(&csr, k_record_offset, 8);
        csr_write(&csr, CSR_NOR_DATA, 0x70);
        csr_write(&csr, CSR_NOR_CTRL, NOR_CTRL_WRITE);
        csr_write(&csr, CSR_NOR_CTRL, NOR_CTRL_IDLE);
        EXPECT_EQ(nor_bytes(&csr, k_record_offset + 2, 6), std::vector<uint8_t>(head.begin() + 2, head.end()));
        nor_disable(&csr);
        csr_fini(&csr);
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(nor_block_map(nullptr, 0x1234), nullptr);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("Error: Unknown flash part.  Device ID=0x1234\n"));
}

TEST_F(CsrOnCards, NorProgramWritesUnlocksSkipsAndVerifies)
{
    ASSERT_TRUE(up({small()})) << host_log();
    csr_context csr{};
    ASSERT_EQ(csr_init_by_index(0, &csr), 0);
    nor_enable(&csr);

    // A 168-byte record into a locked 128-KB block: unlocked, erased and
    // written; the rest of the block reads erased.
    std::vector<uint8_t> rec = pattern(168, 3);
    cards_[0].card->write_reg(CSR_LOGIC_LOAD, 0);
    ASSERT_EQ(nor_program(&csr, rec.data(), 168, k_record_offset, nullptr), 0);
    EXPECT_EQ(nor_bytes(&csr, k_record_offset, 168), rec);
    EXPECT_EQ(nor_bytes(&csr, k_record_offset + 168, 64), std::vector<uint8_t>(64, 0xFF));
    EXPECT_EQ(cards_[0].card->reg_image(CSR_LOGIC_LOAD), 1u);

    // An image that already matches is neither erased nor written: what
    // lies past it in the block stays.
    std::vector<uint8_t> longer = pattern(512, 9);
    ASSERT_EQ(nor_program(&csr, longer.data(), 512, k_record_offset, nullptr), 0);
    cards_[0].card->write_reg(CSR_LOGIC_LOAD, 0);
    ASSERT_EQ(nor_program(&csr, longer.data(), 168, k_record_offset, nullptr), 0);
    EXPECT_EQ(nor_bytes(&csr, k_record_offset, 512), longer);
    EXPECT_EQ(cards_[0].card->reg_image(CSR_LOGIC_LOAD), 1u);  // the final write still happens

    // An odd-length read stops at the length.
    std::vector<uint8_t> out(8, 0xA5);
    EXPECT_EQ(nor_read(&csr, k_record_offset, 5, out.data()), 5);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 5, longer.begin()));
    EXPECT_EQ(out[5], 0xA5);

    // An odd-length image: its last byte is written, the byte after it
    // reads erased.
    std::vector<uint8_t> odd = pattern(33, 1);
    ASSERT_EQ(nor_program(&csr, odd.data(), 33, 0x20000, nullptr), 0);
    std::vector<uint8_t> back = nor_bytes(&csr, 0x20000, 34);
    EXPECT_TRUE(std::equal(odd.begin(), odd.end(), back.begin()));
    EXPECT_EQ(back[33], 0xFF);
    nor_disable(&csr);
    csr_fini(&csr);
}

TEST_F(CsrOnCards, NorProgramRefusesBadTargetsAndReportsABlockThatDoesNotTake)
{
    ASSERT_TRUE(up({small()})) << host_log();
    csr_context csr{};
    ASSERT_EQ(csr_init_by_index(0, &csr), 0);
    nor_enable(&csr);
    std::vector<uint8_t> img = pattern(64, 5);
    for (int64_t target : {int64_t{k_record_offset + 2}, int64_t{0x2000000}, int64_t{-2}}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(nor_program(&csr, img.data(), 64, target, nullptr), -1) << target;
        EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("is not block aligned.\n"));
    }
    // A stuck cell: every erase and program round leaves the block
    // different, so its budget runs out; the run fails instead of
    // reporting success.
    cards_[0].card->faults().set_nor_stuck(0x40000 + 10, 0x0000);
    cards_[0].card->write_reg(CSR_LOGIC_LOAD, 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(nor_program(&csr, img.data(), 64, 0x40000, nullptr), -1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(cards_[0].card->reg_image(CSR_LOGIC_LOAD), 0u);
    cards_[0].card->faults().clear_nor_stuck();
    EXPECT_EQ(nor_program(&csr, img.data(), 64, 0x40000, nullptr), 0);

    // A flash that never reads ready: the polls give up and the run fails.
    nor_set_poll_limit_ms(20);
    cards_[0].card->faults().set_nor_busy(true);
    std::vector<uint8_t> other = pattern(64, 6);
    testing::internal::CaptureStderr();
    EXPECT_EQ(nor_program(&csr, other.data(), 64, 0x40000, nullptr), -1);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("Error: erase failed: block 00040000"));
    cards_[0].card->faults().set_nor_busy(false);
    nor_set_poll_limit_ms(0);
    nor_disable(&csr);
    csr_fini(&csr);
}

TEST_F(CsrOnCards, OneNorOperationAtATime)
{
    ASSERT_TRUE(up({small()})) << host_log();
    csr_context a{}, b{};
    ASSERT_EQ(csr_init_by_index(0, &a), 0);
    ASSERT_EQ(csr_init_by_index(0, &b), 0);
    ASSERT_EQ(nor_lock(&a), 0);
    ASSERT_EQ(nor_lock(&a), 0);  // nested
    nor_set_lock_wait_ms(50);
    uint8_t buf[4];
    testing::internal::CaptureStderr();
    errno = 0;
    EXPECT_EQ(nor_read(&b, k_record_offset, 4, buf), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("in use by another program"));
    EXPECT_EQ(nor_read(&a, k_record_offset, 4, buf), 4);  // the holder goes on
    // The backup region's reader and writer wait for the lock before they
    // switch the flash on or off: the holder's access stays on.
    nor_enable(&a);
    std::vector<uint8_t> region(64, 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(qel::nor_backup_read(&b, region.data(), 64, 0), -1);
    EXPECT_EQ(cards_[0].card->reg_image(CSR_NOR_CTRL), NOR_CTRL_IDLE);
    EXPECT_EQ(qel::nor_backup_write(&b, region.data(), 64, 0), -1);
    EXPECT_EQ(cards_[0].card->reg_image(CSR_NOR_CTRL), NOR_CTRL_IDLE);
    testing::internal::GetCapturedStderr();
    nor_disable(&a);
    nor_unlock(&a);
    EXPECT_EQ(nor_read(&b, k_record_offset, 4, buf), -1);  // still held once
    nor_unlock(&a);
    EXPECT_EQ(nor_read(&b, k_record_offset, 4, buf), 4);
    csr_fini(&a);
    csr_fini(&b);
}

TEST_F(CsrOnCards, NorEraseAllLeavesTheFlashErased)
{
    card::Settings s = small();
    s.nor_device_id = 0x891C;
    ASSERT_TRUE(up({s})) << host_log();
    csr_context csr{};
    ASSERT_EQ(csr_init_by_index(0, &csr), 0);
    nor_enable(&csr);
    std::vector<int32_t> seen;
    progress_callback pr{};
    pr.fn = [](uint32_t, uint32_t, int32_t pct, void* ctx) {
        static_cast<std::vector<int32_t>*>(ctx)->push_back(pct);
        return 0;
    };
    pr.interval = -1;  // every block
    pr.context = &seen;
    ASSERT_EQ(nor_erase_all(&csr, &pr), 0);
    EXPECT_EQ(nor_bytes(&csr, k_record_offset, 8), std::vector<uint8_t>(8, 0xFF));
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), 99);
    nor_disable(&csr);
    csr_fini(&csr);
}

}  // namespace
