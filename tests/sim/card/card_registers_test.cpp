// Register window of the card model: layouts, identity registers, bad
// accesses, timing registers and the clock manager's reconfiguration port.
#include <card/card.h>
#include <card/regs.h>

#include <gtest/gtest.h>

namespace card {
namespace {

std::unique_ptr<Card> make(bool paged)
{
    Settings s = small_card_settings();
    s.paged_layout = paged;
    auto c = Card::create(s);
    c->set_log_sink([](const std::string &) {});
    return c;
}

// In the paged layout a register is read in two steps, its offset into the select register and
// then the value from the data register. The order matters, as the select decides what the data
// register returns.
u32 paged_read(Card &c, u32 off)
{
    c.write_reg(win::kPageSelect, off);
    return c.read_reg(win::kPageData);
}

TEST(CardRegisters, FlatAndPagedLayouts)
{
    const u32 fw = small_card_settings().fw_version;
    struct Case {
        bool paged;
        bool through_page;
        u32 off;
        u32 want;
    } cases[] = {
        {false, false, win::kFwVersion, fw},
        {false, true, win::kFwVersion, fw},
        {true, false, win::kFwVersion, kUnimplemented},
        {true, true, win::kFwVersion, fw},
        {true, false, win::kPowerStatus, kUnimplemented},
        {true, true, win::kPowerStatus, kPowerGood | kPowerGood2 | kClockLocked},
        {true, true, win::kPadGroup, 0xFFFFFFFFu},
    };
    // Each case reads one register directly or through the page. The flat layout accepts both
    // ways; the paged one gives kUnimplemented for a direct read, and that read is not counted as
    // a bad access.
    for (const Case &k : cases) {
        auto c = make(k.paged);
        u32 got = k.through_page ? paged_read(*c, k.off) : c->read_reg(k.off);
        EXPECT_EQ(got, k.want) << "paged " << k.paged << " page " << k.through_page << " off 0x"
                               << std::hex << k.off;
        EXPECT_EQ(c->counters().bad_accesses, 0u);
    }
    // The driver's detection: select 0xFFC, read the firmware version directly.
    for (bool paged : {false, true}) {
        auto c = make(paged);
        // Selecting the select register itself leaves the direct read below to tell the layouts
        // apart: a flat card returns its firmware version, a paged one 0xCAFECAFE.
        c->write_reg(win::kPageSelect, win::kPageSelect);
        EXPECT_EQ(c->read_reg(win::kFwVersion) == 0xCAFECAFE, paged);
    }
}

TEST(CardRegisters, PagedLayoutWritesAreDirect)
{
    auto c = make(true);
    // Only reads go through the page. The direct write takes effect, as the paged read shows,
    // while a direct read of the same register still gives kUnimplemented.
    c->write_reg(win::kBankEnable, 0x3);
    EXPECT_EQ(paged_read(*c, win::kBankEnable), 0x3u);
    EXPECT_EQ(c->read_reg(win::kBankEnable), kUnimplemented);
}

TEST(CardRegisters, IdentityRegistersFollowTheSettings)
{
    Settings s = small_card_settings();
    // The two bank counts differ on purpose, so swapped halves of the register would show: 4 in
    // the upper half, 2 in the lower.
    s.banks = 2;
    s.fw_banks = 4;
    s.data_pads = 24;
    s.parity_pads = 1;
    s.whitening_gen = 3;
    s.rate_limit = true;
    auto c = Card::create(s);
    EXPECT_EQ(c->read_reg(win::kFwDataPads), 24u);
    EXPECT_EQ(c->read_reg(win::kFwBanks), (4u << 16) | 2u);
    u32 f = c->read_reg(win::kFeatures);
    // Bits 4 to 11 hold the total of data and parity pads, 24 + 1 = 25, while kFwDataPads above
    // has the data pads alone.
    EXPECT_EQ((f >> 4) & 0xFF, 25u);
    EXPECT_EQ(f >> 30, 3u);
    EXPECT_TRUE(f & (1u << 22));
    EXPECT_FALSE(f & (1u << 21));
    EXPECT_EQ(c->read_reg(win::kBoardId) & 127, 3u);
    EXPECT_NE(c->read_reg(win::kFwBuildExt), 0u);
    EXPECT_EQ(c->read_reg(win::kEccStrength), (s.ecc_hw_correction << 16) | s.ecc_correctable);
}

TEST(CardRegisters, BadAccessesAreIgnoredAndCounted)
{
    auto c = make(false);
    // Kept to show at the end that the write to this read-only register changed nothing.
    u32 features = c->read_reg(win::kFeatures);
    struct Case {
        const char *what;
        std::function<void(Card &)> act;
    } cases[] = {
        {"read of an unimplemented register", [](Card &k) { EXPECT_EQ(k.read_reg(0x1FF0), kUnimplemented); }},
        {"write to an unimplemented register", [](Card &k) { k.write_reg(0x1FF0, 1); }},
        {"write to a read-only register", [](Card &k) { k.write_reg(win::kFeatures, 0); }},
        {"unaligned read", [](Card &k) { k.mmio_read32(0, kWindowBase + 2); }},
        {"read beyond the BAR", [](Card &k) { k.mmio_read32(0, kBarSize); }},
        {"other BAR", [](Card &k) { k.mmio_write32(2, 0, 1); }},
        {"absent pipeline window", [](Card &k) { EXPECT_EQ(k.mmio_read32(0, 0x10000 + 0x1208), kUnimplemented); }},
    };
    u64 before = c->counters().bad_accesses;
    for (const Case &k : cases) {
        k.act(*c);
        // Each action must add exactly one to the counter. Because before moves along with it, an
        // access counted twice or not at all fails in its own row.
        EXPECT_EQ(c->counters().bad_accesses, ++before) << k.what;
    }
    EXPECT_EQ(c->read_reg(win::kFeatures), features);
    // A bad access is only counted; it does not enter the card's error list.
    EXPECT_TRUE(c->errors().empty());
}

TEST(CardRegisters, TimingRegistersAreRecorded)
{
    auto c = make(false);
    const u32 regs[] = {0x08C, 0x090, 0x094, 0x098, 0x09C, 0x0A0, 0x0A4, 0x0A8, 0x0AC, 0x0B0,
                        0x0B4, 0x0B8, 0x0BC, 0x0C0, 0x0C4, 0x0C8, 0x0CC, 0x0F0, 0x0F4, 0x0F8,
                        0x108, 0x10C, 0x114, 0x118, 0x128, 0x19C, 0x1600, 0x1604, 0x180C,
                        0x1810, 0x1814, 0x1818};
    u32 v = 0x100;
    // Each register gets its own value, from 0x100 to 0x11F, and all are written before the first
    // is read. Two offsets that shared storage would then return the later value for both.
    for (u32 r : regs) c->write_reg(r, v++);
    v = 0x100;
    for (u32 r : regs) {
        EXPECT_EQ(c->reg_image(r), v) << std::hex << r;
        // The stored image and the register read must agree, so v moves on only after the second
        // check.
        EXPECT_EQ(c->read_reg(r), v++) << std::hex << r;
    }
    EXPECT_EQ(c->counters().bad_accesses, 0u);
}

// The driver's port sequence: read-modify-write of one clock manager register.
void drp_rmw(Card &c, u32 reg, u32 value, u32 mask)
{
    auto wait_ready = [&] {
        // Gives up after 100 polls and records a failure, so a port that never becomes ready
        // cannot hang the test.
        for (int i = 0; i < 100; ++i)
            if (c.read_reg(win::kDrpStatus) & kDrpReady) return;
        ADD_FAILURE() << "port never ready";
    };
    u32 base = (reg & 127) << 16;
    // Enable is set for one write and dropped in the next, which starts a single access. The take
    // bit stays set in both, as the port must be held throughout.
    c.write_reg(win::kDrpCmd, base | kDrpEnable | kDrpTake);
    c.write_reg(win::kDrpCmd, base | kDrpTake);
    wait_ready();
    // Bits outside the mask keep what was read; the value is added as it is, so it must lie within
    // the mask. For register 0x0A the mask 0xEFFF keeps bit 12, and h = 7, l = 6 add 0x187.
    u32 merged = ((c.read_reg(win::kDrpStatus) & 0xFFFF) & ~mask) | value;
    c.write_reg(win::kDrpCmd, base | merged | kDrpWrite | kDrpEnable | kDrpTake);
    c.write_reg(win::kDrpCmd, base | merged | kDrpTake);
    wait_ready();
}

TEST(CardRegisters, ClockManagerProgrammingLocksAndSetsThePeriod)
{
    for (bool fault : {false, true}) {
        auto c = make(false);
        if (fault) c->faults().set_clock_locked(false);
        // 13000 ps: h = 7, l = 6, e = 1.
        const u32 h = 7, l = 6, e = 1;
        // Taking the port drops the lock, which must stay away until the port is released below.
        c->write_reg(win::kDrpCmd, kDrpTake);
        EXPECT_FALSE(c->read_reg(win::kDrpStatus) & kDrpLocked) << "held while the port is taken";
        drp_rmw(*c, 0x28, 0xFFFF, 0xFFFF);
        drp_rmw(*c, 0x0A, h | l << 6, 0xEFFF);
        drp_rmw(*c, 0x0B, e << 7, 0x3FF);
        // Releasing the port lets the clock lock again, unless the fault holds it off. Both status
        // registers have to report the same outcome.
        c->write_reg(win::kDrpCmd, 0);
        bool locked = c->read_reg(win::kDrpStatus) & kDrpLocked;
        EXPECT_EQ(locked, !fault);
        EXPECT_EQ(bool(c->read_reg(win::kPowerStatus) & kClockLocked), !fault);
        // The period follows from the counts, 7 + 6 = 13 ns, and is the same whether or not the
        // clock locks.
        EXPECT_EQ(c->nand_clock_period_ps(), 13000u);
        std::vector<DrpAccess> writes;
        // The log also holds the read half of each read-modify-write, so only the writes are
        // picked out: three, in the order they were sent.
        for (const DrpAccess &a : c->drp_log())
            if (a.write) writes.push_back(a);
        ASSERT_EQ(writes.size(), 3u);
        EXPECT_EQ(writes[0].reg, 0x28);
        EXPECT_EQ(writes[1].value, h | l << 6);
        EXPECT_EQ(writes[2].value, e << 7);
    }
}

// The array-time registers count ticks of the NAND clock the driver
// programmed through the clock manager (13 ns here), not of the controller
// clock; the bus cycles count the controller clock's.
TEST(CardRegisters, ArrayTimesCountInTheProgrammedNandClock)
{
    auto c = make(false);
    c->write_reg(win::kTRead, 100);
    c->write_reg(win::kTProg, 1000);
    c->write_reg(win::kTErase, 20000);
    c->write_reg(win::kTReadLo, 1);
    c->write_reg(win::kTReadHi, 0);
    c->write_reg(win::kTWriteLo, 2);
    c->write_reg(win::kTWriteHi, 2);
    // 1000 ticks of 5 ns. The cycle below is low + high + 1 ticks: 1 + 0 + 1 = 2, or 10 ns.
    EXPECT_EQ(c->nand_array_times().program_ns, 5000u) << "controller clock until the NAND clock is set";
    EXPECT_EQ(c->nand_array_times().read_cycle_ps, 10000u) << "two ticks of the 200 MHz controller clock";
    c->write_reg(win::kDrpCmd, kDrpTake);
    // Register 0x0A alone sets the 13 ns period here.
    drp_rmw(*c, 0x0A, 7 | 6 << 6, 0xEFFF);
    c->write_reg(win::kDrpCmd, 0);
    Card::ArrayTimes t = c->nand_array_times();
    // The same counts as before, now times 13 ns: 100 gives 1300, 1000 gives 13000 and 20000 gives
    // 260000.
    EXPECT_EQ(t.read_ns, 1300u);
    EXPECT_EQ(t.program_ns, 13000u);
    EXPECT_EQ(t.erase_ns, 260000u);
    EXPECT_EQ(t.read_cycle_ps, 10000u) << "bus cycles stay in the controller clock";
    // 2 + 2 + 1 = 5 ticks of 5 ns.
    EXPECT_EQ(t.write_cycle_ps, 25000u) << "both halves and one tick";
}

TEST(CardRegisters, ClockManagerAccessWithoutThePortIsIgnored)
{
    auto c = make(false);
    // Write and enable are set but the take bit is not, so the access never reaches the clock
    // manager: nothing is logged and one bad access is counted.
    c->write_reg(win::kDrpCmd, (0x0A << 16) | 0x1234 | kDrpWrite | kDrpEnable);
    EXPECT_TRUE(c->drp_log().empty());
    EXPECT_EQ(c->counters().bad_accesses, 1u);
}

}  // namespace
}  // namespace card
