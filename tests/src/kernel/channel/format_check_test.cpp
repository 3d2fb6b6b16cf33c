// Format-time media checks end to end on the card model: erased LEBs read
// back clean, a chip with too many errors is marked, a bank whose first page
// cannot be read has every chip marked, and the whitening-pattern check
// finds a chip that does not hold its pattern.
#include <gtest/gtest.h>

#include "src/kernel/channel/card_session.h"

#include "kzmt_mem.h"
#include "kzmt_pci.h"
#include "channel/lebmap/zmt_lebmap.h"
#include "channel/zmt_channel.h"
#include "channel/zmt_geometry.h"
#include "channel/zmt_inspect.h"
#include "channel/zmt_leb_info.h"
#include "channel/zmt_req_engine.h"
#include "channel/zmt_request.h"
#include "channel/zmt_whitening.h"

#include <card/card.h>
#include <card/faults.h>
#include <card/pci_ids.h>
#include <vmk/log.h>
#include <vmk/pci.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr u16 kLeb = 3;

struct Bitmap {
    u32 w[ZMT_CHIP_WORDS] = {};
    bool has(u32 chip) const { return (w[chip / 32] >> (chip % 32)) & 1; }
    void set(u32 chip) { w[chip / 32] |= 1u << (chip % 32); }
    u32 count() const
    {
        u32 n = 0;
        for (u32 x : w)
            n += (u32)__builtin_popcount(x);
        return n;
    }
};

class FormatCheck : public ::testing::Test {
protected:
    zmt_test::card_session s;
    zamtrel_channel *ch = nullptr;
    std::vector<u8> buf;
    std::vector<u32> counts = std::vector<u32>(ZMT_CHIPS_MAX);

    void SetUp() override
    {
        s.post_register = false;
        s.open_in_memory();
    }
    void TearDown() override { s.close(); }
    void plug(card::Settings st)
    {
        s.settings = st;
        ch = s.power_on();
        ASSERT_NE(nullptr, ch);
        ASSERT_EQ(0, s.slot->init_rc) << ::testing::PrintToString(vmk::log_lines());
        ASSERT_EQ(0, s.start_rc);
        u32 rec[15];
        ASSERT_EQ(0, zmt_erase_sync(ch, kLeb, rec, 0));
        u32 largest = 0;
        for (u32 p = 0; p < zmt_leb_usable_pages(ch, kLeb); p++)
            largest = std::max(largest, zmt_page_capacity(ch, kLeb, (u16)p));
        buf.assign(largest, 0);
    }
    u32 chip(u32 bank, u32 pad, u32 plane = 0) const
    {
        return zmt_chip_index(bank, plane, pad, ch->geom.planes ? ch->geom.planes : 1, ch->geom.total_pads);
    }
    card::Faults &faults() { return s.slot->card->faults(); }
};

// A clean, erased LEB passes every check: nothing beyond the chip that asked
// for the check is marked, nothing is counted, and the pattern check leaves
// the whitening stream on the media outside each page's first chunk.
TEST_F(FormatCheck, CleanLebPassesEveryCheck)
{
    plug(card::small_card_settings());
    Bitmap bm;
    EXPECT_EQ(0, zmt_leb_mark_unreadable_banks(ch, buf.data(), kLeb, bm.w, counts.data()));
    EXPECT_EQ(0u, bm.count());
    // Banks without a marked chip are not checked at all: a fault there is
    // not found.
    faults().set_read_bit_errors(0, 2, 50);
    EXPECT_EQ(0, zmt_leb_read_check_chips(ch, buf.data(), kLeb, bm.w, counts.data(), 0));
    EXPECT_EQ(0u, bm.count());
    faults().clear();
    bm.set(chip(0, 5));
    EXPECT_EQ(0, zmt_leb_read_check_chips(ch, buf.data(), kLeb, bm.w, counts.data(), 1));
    EXPECT_EQ(1u, bm.count());
    EXPECT_EQ(0, zmt_leb_pattern_check_chips(ch, buf.data(), kLeb, bm.w, counts.data(), 1));
    EXPECT_EQ(1u, bm.count());
    for (u32 c : counts)
        EXPECT_EQ(0u, c);
    EXPECT_EQ(0u, zmt_leb_whitening_seed(ch, kLeb)) << "the LEB's seed is reset after the check";
    const u32 d = ch->geom.ecc_chunk_size, cap = zmt_page_capacity(ch, kLeb, 0);
    std::vector<u8> page(cap);
    ASSERT_EQ(0, zmt_read_raw_sync(ch, (u64)kLeb << 32, page.data(), cap, 0));
    for (u32 i = 0; i < d; i++)
        ASSERT_EQ(0, page[i]) << "the first chunk is stored as it is";
    u32 zeros = 0;
    for (u32 i = d; i < cap; i++)
        zeros += page[i] == 0;
    EXPECT_LT(zeros, (cap - d) / 64) << "the rest holds the whitening stream";
}

// Erased-read check with a fault on one pad: errors the card corrects in
// software and errors beyond its code both mark that chip and only it; the
// check ends at the first mark with -11. (Errors up to the hardware strength
// in an erased chunk read as erased flash: nothing to count.)
TEST_F(FormatCheck, ReadCheckMarksTheChipWithErrorsAboveTheLimits)
{
    struct Case {
        const char *what;
        u32 pad;
        unsigned bits;  // 0: the pad is dead
    } cases[] = {
        {"corrected in software", 4, 35},
        {"beyond the code", 1, 50},
        {"dead pad", 6, 0},
    };
    plug(card::small_card_settings());
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        Bitmap bm;
        bm.set(chip(0, 0));   // asks for the bank to be checked
        std::fill(counts.begin(), counts.end(), 0);
        if (k.bits)
            faults().set_read_bit_errors(0, k.pad, k.bits);
        else
            faults().set_pad_dead(0, k.pad, true);
        EXPECT_EQ(-11, zmt_leb_read_check_chips(ch, buf.data(), kLeb, bm.w, counts.data(), 1));
        faults().clear();
        EXPECT_TRUE(bm.has(chip(0, k.pad)));
        EXPECT_EQ(2u, bm.count());
        EXPECT_GT(counts[chip(0, k.pad)], ch->geom.ecc_expected_bits);
        for (u32 pad = 0; pad < ch->geom.total_pads; pad++) {
            if (pad != k.pad) {
                EXPECT_EQ(0u, counts[chip(0, pad)]) << "pad " << pad;
            }
        }
        EXPECT_EQ(ZAMTREL_CHANNEL_RUNNING, zmt_chan_state(ch));
    }
}

// The range check on its own, over one chunk of a written page: errors at
// the expected bit count are counted but not marked, one more bit marks the
// chip; beyond the code, without stop at the first mark, the check goes on
// and ends with 0.
TEST_F(FormatCheck, RangeCheckMarksAboveTheExpectedBitsOnly)
{
    plug(card::small_card_settings());
    const u32 d = ch->geom.ecc_chunk_size, limit = ch->geom.ecc_expected_bits;
    const u32 cap = zmt_page_capacity(ch, kLeb, 0);
    std::vector<u8> page(cap, 0x5A);
    u32 rec[15];
    ASSERT_EQ(0, zmt_page_program_sync(ch, (u64)kLeb << 32, page.data(), cap, rec));
    struct Case {
        const char *what;
        unsigned bits;
        int stop;
        int rc;
        bool marked;
    } cases[] = {
        {"at the expected bits", limit, 0, 0, false},
        {"one above", limit + 1, 0, 0, true},
        {"one above, stop at the first mark", limit + 1, 1, -11, true},
        {"beyond the code: the bytes are compared", 50, 0, 0, true},
        {"beyond the code, stop at the first mark", 50, 1, -11, true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        Bitmap bm;
        std::fill(counts.begin(), counts.end(), 0);
        faults().set_read_bit_errors(0, 2, k.bits);
        EXPECT_EQ(k.rc, zmt_read_check_range(ch, buf.data(), zmt_paddr_pack(kLeb, 0, 0), d, 0, 0x5A, counts.data(),
                                             bm.w, k.stop));
        faults().clear();
        if (k.bits <= ch->geom.ecc_correctable)
            EXPECT_EQ(k.bits, counts[chip(0, 2)]);
        else
            EXPECT_GT(counts[chip(0, 2)], limit);
        EXPECT_EQ(k.marked, bm.has(chip(0, 2)));
        EXPECT_EQ(k.marked ? 1u : 0u, bm.count());
    }
    // A dead first data pad with substitution allowed: the first read marks
    // it, the second rebuilds it from parity and reads the range back whole,
    // charging only the parity pad.
    const u32 first = zmt_first_data_pad(ch, zmt_paddr_pack(kLeb, 0, 0));
    const u32 parity = zmt_leb_map_parity_pad(ch, kLeb, 0);
    ASSERT_LT(parity, 32u);
    Bitmap bm;
    std::fill(counts.begin(), counts.end(), 0);
    std::fill(buf.begin(), buf.end(), 0);
    faults().set_pad_dead(0, first, true);
    EXPECT_EQ(0, zmt_read_check_range(ch, buf.data(), zmt_paddr_pack(kLeb, 0, 0), d, 1, 0x5A, counts.data(), bm.w, 0));
    faults().clear();
    EXPECT_TRUE(bm.has(chip(0, first)));
    EXPECT_EQ(1u, bm.count());
    EXPECT_TRUE(std::all_of(buf.begin(), buf.begin() + d, [](u8 b) { return b == 0x5A; }));
    EXPECT_EQ(0u, counts[chip(0, parity)]);
}

// The range check's limit is one chunk's: it is held against the largest
// count a single chunk (or read command) showed, not against a chip's total
// over the range. Errors the card corrects silently reach the caller's
// per-chip counts through its bit-flip reports.
TEST_F(FormatCheck, RangeCheckHoldsOneChunkAgainstTheLimit)
{
    plug(card::small_card_settings());
    const u32 d = ch->geom.ecc_chunk_size, R = ch->geom.ecc_chunk_size_raw, limit = ch->geom.ecc_expected_bits;
    const u32 cap = zmt_page_capacity(ch, kLeb, 0);
    ASSERT_EQ(cap, zmt_page_capacity(ch, kLeb, 1));
    ASSERT_EQ(0u, cap % d);
    std::vector<u8> page(cap, 0x5A);
    u32 rec[15];
    ASSERT_EQ(0, zmt_page_program_sync(ch, (u64)kLeb << 32, page.data(), cap, rec));
    ASSERT_EQ(0, zmt_page_program_sync(ch, ((u64)kLeb << 32) | cap, page.data(), cap, rec));
    const unsigned few = limit / 2 + 1;   // two of these pass the limit, one does not
    ASSERT_LE(3 * few, ch->geom.ecc_hw_correction) << "the card corrects them silently";
    struct Case {
        const char *what;
        zmt_paddr at;
        u32 length;
        std::vector<u32> pads;   // each shows `few` errors in every chunk
        u32 per_chip;            // each of them counted this often
        bool marked;             // the first of them marked
    } cases[] = {
        {"three chips in one chunk", zmt_paddr_pack(kLeb, 0, 0), d, {1, 3, 5}, few, true},
        {"one chip over the last chunk of a page and the first of the next",
         zmt_paddr_pack(kLeb, 0, (cap / d - 1) * R), 2 * d, {4}, 2 * few, false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        Bitmap bm;
        std::fill(counts.begin(), counts.end(), 0);
        for (u32 pad : k.pads)
            faults().set_read_bit_errors(0, pad, few);
        EXPECT_EQ(0, zmt_read_check_range(ch, buf.data(), k.at, k.length, 0, 0x5A, counts.data(), bm.w, 0));
        faults().clear();
        for (u32 pad = 0; pad < ch->geom.total_pads; pad++) {
            bool faulty = std::find(k.pads.begin(), k.pads.end(), pad) != k.pads.end();
            EXPECT_EQ(faulty ? k.per_chip : 0u, counts[chip(0, pad)]) << "pad " << pad;
        }
        EXPECT_EQ(k.marked, bm.has(chip(0, k.pads[0])));
        EXPECT_EQ(k.marked ? 1u : 0u, bm.count());
    }
}

// A bank whose first page cannot be read (two dead pads: parity rebuilds
// only one) has every chip marked; the other banks none.
TEST_F(FormatCheck, UnreadableBankHasEveryChipMarked)
{
    card::Settings st = card::small_card_settings();
    st.banks = 2;
    st.fw_banks = 2;
    plug(st);
    ASSERT_EQ(2u, ch->geom.banks);
    faults().set_pad_dead(1, 2, true);
    faults().set_pad_dead(1, 5, true);
    Bitmap bm;
    EXPECT_EQ(0, zmt_leb_mark_unreadable_banks(ch, buf.data(), kLeb, bm.w, counts.data()));
    faults().clear();
    const u32 planes = ch->geom.planes ? ch->geom.planes : 1;
    EXPECT_EQ(planes * ch->geom.total_pads, bm.count());
    for (u32 pad = 0; pad < ch->geom.total_pads; pad++) {
        EXPECT_TRUE(bm.has(chip(1, pad))) << pad;
        EXPECT_FALSE(bm.has(chip(0, pad))) << pad;
    }
    EXPECT_TRUE(zmt_bank_chip_marked(ch, bm.w, 1));
    EXPECT_FALSE(zmt_bank_chip_marked(ch, bm.w, 0));
    EXPECT_TRUE(zmt_bank_parity_chip_marked(ch, kLeb, bm.w, 1));
    EXPECT_FALSE(zmt_bank_parity_chip_marked(ch, kLeb, bm.w, 0));
}

// The pattern check programs the whitening stream and reads it back: a chip
// that does not hold it is marked and ends the check (stop at the first
// mark); a pad whose programs fail ends it with the program's failure.
TEST_F(FormatCheck, PatternCheckFindsTheChipThatDoesNotHoldItsPattern)
{
    struct Case {
        const char *what;
        std::function<void(card::Faults &)> fault;
        u32 pad;      // the chip expected marked; 32 for none
        bool failed;  // the check ends with a failure
    } cases[] = {
        {"errors beyond the code on pad 3", [](card::Faults &f) { f.set_read_bit_errors(0, 3, 50); }, 3, false},
        {"dead pad 5", [](card::Faults &f) { f.set_pad_dead(0, 5, true); }, 5, false},
        {"programs fail on pad 1", [](card::Faults &f) { f.set_program_fail(0, 1, true); }, 32, true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        plug(card::small_card_settings());
        Bitmap bm;
        bm.set(chip(0, 0));
        k.fault(faults());
        int rc = zmt_leb_pattern_check_chips(ch, buf.data(), kLeb, bm.w, counts.data(), 1);
        faults().clear();
        if (k.failed) {
            EXPECT_NE(0, rc);
            EXPECT_NE(-11, rc);
        } else {
            EXPECT_EQ(-11, rc);
        }
        if (k.pad < 32) {
            EXPECT_TRUE(bm.has(chip(0, k.pad)));
            EXPECT_EQ(2u, bm.count());
        } else {
            EXPECT_EQ(1u, bm.count());
        }
        EXPECT_EQ(0u, zmt_leb_whitening_seed(ch, kLeb));
        TearDown();
        SetUp();
    }
}

}  // namespace
