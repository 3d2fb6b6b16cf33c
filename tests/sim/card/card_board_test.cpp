// Board-level blocks of the card model that bring-up reads: the NOR flash
// port with the firmware record, the system monitor's readings, the reset
// state and its flush, the pipeline 1 slot and the PCI Express error status.
#include <card/card.h>
#include <card/regs.h>

#include <gtest/gtest.h>
#include <vmk/pci.h>

#include <cstring>
#include <string>

namespace card {
namespace {

std::unique_ptr<Card> make(const Settings &s)
{
    auto c = Card::create(s);
    c->set_log_sink([](const std::string &) {});
    return c;
}

// The word-read protocol as a driver runs it: address, nine read strobes,
// the data, release.
u16 nor_word(Card &c, u32 byte_off)
{
    // The port addresses 16-bit words, so the byte offset is halved. An odd offset loses its low
    // bit and yields the word it lies in.
    c.write_reg(win::kNorAddr, byte_off / 2);
    for (int i = 0; i < 9; ++i) c.write_reg(win::kNorCtl, kNorCtlRead);
    u16 w = static_cast<u16>(c.read_reg(win::kNorData));
    c.write_reg(win::kNorCtl, kNorCtlIdle);
    return w;
}

// `off` must be even: nor_word() halves it, so an odd start would shift every byte by one. The low
// byte of a word is the one at the even offset, and an odd `n` drops the last word's high byte.
void nor_read(Card &c, u32 off, u8 *out, u32 n)
{
    for (u32 i = 0; i < n; i += 2) {
        u16 w = nor_word(c, off + i);
        out[i] = static_cast<u8>(w);
        if (i + 1 < n) out[i + 1] = static_cast<u8>(w >> 8);
    }
}

// The cast keeps a top byte of 0x80 or more from being shifted into the sign bit of an int.
u32 le32(const u8 *p) { return p[0] | p[1] << 8 | p[2] << 16 | u32(p[3]) << 24; }

TEST(CardBoard, NorHoldsTheFirmwareRecordOfTheRunningFirmware)
{
    Settings s = small_card_settings();
    // Packed as major from bit 20, minor from bit 10 and patch below, so this is 7.1.13. The
    // record holds the three apart, at bytes 8, 12 and 16, and again in the text at 104.
    s.fw_version = (7u << 20) | (1u << 10) | 13u;
    s.fw_build = 109322;
    auto c = make(s);
    u8 rec[kNorFwRecordBytes];
    nor_read(*c, kNorFwRecordOffset, rec, sizeof rec);
    EXPECT_EQ(le32(rec), kNorFwRecordMagic);
    EXPECT_EQ(le32(rec + 4) & 0xFFFF, kNorFwRecordBytes);
    EXPECT_EQ(le32(rec + 8), 7u);
    EXPECT_EQ(le32(rec + 12), 1u);
    EXPECT_EQ(le32(rec + 16), 13u);
    EXPECT_EQ(le32(rec + 20), 109322u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(rec + 40)), "brevon-controller");
    EXPECT_EQ(std::string(reinterpret_cast<char *>(rec + 104)), "Brevon controller firmware 7.1.13");
    EXPECT_EQ(rec[167], 0);
    // Elsewhere the flash reads erased; the address wraps at the flash's size.
    EXPECT_EQ(nor_word(*c, 0), 0xFFFF);
    // One whole flash size past the record lands on its first word again, the low half of the
    // magic.
    EXPECT_EQ(nor_word(*c, kNorBytes + kNorFwRecordOffset), 0xD00D);
    EXPECT_EQ(c->counters().bad_accesses, 0u);

    // Settings count at creation, so a second card is needed; nor_read() overwrites all of `rec`.
    s.nor_fw_record = false;
    auto blank = make(s);
    nor_read(*blank, kNorFwRecordOffset, rec, sizeof rec);
    EXPECT_EQ(le32(rec), 0xFFFFFFFFu);
}

TEST(CardBoard, SystemMonitorReadsTheSettingsSuppliesOrAFault)
{
    // The 10-bit code sits in bits 15 to 6, with 3000 mV as full scale. For 1000 mV the code 341
    // gives 341 * 3000 / 1024 = 999; a step is about 2.9 mV, hence the tolerance of 3.
    auto mv = [](u32 reading) { return ((reading & 0xFFFF) >> 6) * 3000 / 1024; };
    Settings s = small_card_settings();
    auto c = make(s);
    EXPECT_NEAR(mv(c->read_reg(win::kSmVccInt)), 1000, 3);
    EXPECT_NEAR(mv(c->read_reg(win::kSmVccAux)), 2500, 3);
    u32 t = c->read_reg(win::kSmDieTemp);
    // The temperature uses all 16 bits: 45 degrees is a reading of about 41372.
    EXPECT_NEAR((t & 0xFFFF) * 503.975 / 65536 - 273.15, 45.0, 0.1);
    EXPECT_EQ(t >> 16, t & 0xFFFF);  // the highest seen
    u32 mm = c->read_reg(win::kSmVccIntMinMax);
    // Read before any supply fault is set, while both extremes still equal the present reading.
    EXPECT_EQ(mm & 0xFFFF, c->read_reg(win::kSmVccInt));
    EXPECT_EQ(mm >> 16, c->read_reg(win::kSmVccInt));
    // -1 leaves the auxiliary supply at its setting.
    c->faults().set_supplies_mv(900, -1);
    EXPECT_NEAR(mv(c->read_reg(win::kSmVccInt)), 900, 3);
    EXPECT_NEAR(mv(c->read_reg(win::kSmVccAux)), 2500, 3);
    c->faults().clear();
    EXPECT_NEAR(mv(c->read_reg(win::kSmVccInt)), 1000, 3);
    EXPECT_EQ(c->counters().bad_accesses, 0u);
}

TEST(CardBoard, IncompleteResetReadsSetUntilTheFlushTrigger)
{
    auto c = make(small_card_settings());
    EXPECT_EQ(c->read_reg(win::kResetState), 0u);
    c->faults().set_incomplete_reset();
    EXPECT_EQ(c->read_reg(win::kResetState) & kResetIncomplete, kResetIncomplete);
    // A 0 with no 1 before it flushes nothing; the flag goes once a 1 and then a 0 are written.
    c->write_reg(win::kFlushTrigger, 0);
    EXPECT_EQ(c->read_reg(win::kResetState) & kResetIncomplete, kResetIncomplete);
    c->write_reg(win::kFlushTrigger, 1);
    c->write_reg(win::kFlushTrigger, 0);
    EXPECT_EQ(c->read_reg(win::kResetState), 0u);
}

TEST(CardBoard, PipelineOneIsUnconfiguredOnlyWhenTheCountNamesIt)
{
    for (u32 count : {1u, 2u}) {
        Settings s = small_card_settings();
        s.controller_count = count;
        auto c = make(s);
        EXPECT_EQ(c->read_reg(win::kControllerCount), count);
        c->mmio_write32(0, kP1WindowBase + win::kPageSelect, 0xFFC);
        u32 cfg = c->mmio_read32(0, kP1WindowBase + win::kFwBuildExt);
        u32 blk = c->mmio_read32(0, kP1PcieBase);
        // A named but unconfigured pipeline reads 0 without a bad access, while an absent one
        // answers kUnimplemented and is counted.
        if (count == 2) {
            EXPECT_EQ(cfg, 0u);  // "not configured"
            EXPECT_EQ(blk, 0u);
            EXPECT_EQ(c->counters().bad_accesses, 0u);
        } else {
            EXPECT_EQ(cfg, kUnimplemented);
            EXPECT_GT(c->counters().bad_accesses, 0u);
        }
        // Pipeline 0 is unaffected by what went to pipeline 1.
        EXPECT_NE(c->read_reg(win::kFwBuildExt), 0u);
    }
}

TEST(CardBoard, PcieErrorStatusIsSetByTheCardAndClearedByTheDriver)
{
    Settings s = small_card_settings();
    auto c = make(s);
    EXPECT_FALSE(c->faults().raise_pcie_errors(2));  // not plugged
    pci_dev *d = c->plug(0, 6);
    ASSERT_NE(d, nullptr);
    int cap = pci_find_capability(d, PCI_CAP_ID_EXP);
    ASSERT_NE(cap, 0);
    ASSERT_TRUE(c->faults().raise_pcie_errors(0x2 | 0x8));
    // Offset 0x0A in the PCI Express capability is Device Status, whose low four bits are the
    // error flags.
    u16 st = 0;
    ASSERT_EQ(pci_read_config_word(d, cap + 0x0A, &st), 0);
    EXPECT_EQ(st & 0xF, 0xA);
    // Only the bit written as 1 goes: 0xA becomes 0x8, where a plain store would leave 0x2.
    ASSERT_EQ(pci_write_config_word(d, cap + 0x0A, 0x2), 0);  // write-one-to-clear
    EXPECT_EQ(c->faults().pcie_error_status(), 0x8);
    ASSERT_EQ(pci_write_config_word(d, cap + 0x0A, 0x8), 0);
    EXPECT_EQ(c->faults().pcie_error_status(), 0);
    c->unplug();
}

}  // namespace
}  // namespace card
