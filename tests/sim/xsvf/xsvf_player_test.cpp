// The XSVF player against the card model's JTAG TAP: streams of every
// instruction kind built here, and streams the player must refuse.
#include <xsvf/xsvf_player.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/xsvf/tap_port.h"

namespace {

using card::JtagTap;
using zmt_test::tap_port;

// Opcodes as the format defines them.
enum : uint8_t {
    XCOMPLETE = 0x00, XTDOMASK = 0x01, XSIR = 0x02, XSDR = 0x03, XRUNTEST = 0x04, XREPEAT = 0x07,
    XSDRSIZE = 0x08, XSDRTDO = 0x09, XSETSDRMASKS = 0x0a, XSDRINC = 0x0b, XSDRB = 0x0c, XSDRC = 0x0d,
    XSDRE = 0x0e, XSDRTDOB = 0x0f, XSDRTDOC = 0x10, XSDRTDOE = 0x11, XSTATE = 0x12, XENDIR = 0x13,
    XENDDR = 0x14, XSIR2 = 0x15, XCOMMENT = 0x16, XWAIT = 0x17,
};

struct stream {
    std::vector<uint8_t> b;

    stream& u8(uint8_t v)
    {
        b.push_back(v);
        return *this;
    }
    stream& be(uint32_t v, unsigned bytes)
    {
        for (unsigned i = bytes; i-- > 0;)
            b.push_back(uint8_t(v >> (8 * i)));
        return *this;
    }
    // A scan vector of n bits: ceil(n / 8) bytes, most significant first.
    stream& vec(uint64_t v, unsigned n) { return be64(v, (n + 7) / 8); }
    stream& be64(uint64_t v, unsigned bytes)
    {
        for (unsigned i = bytes; i-- > 0;)
            b.push_back(i < 8 ? uint8_t(v >> (8 * i)) : 0);
        return *this;
    }

    stream& start() { return u8(XREPEAT).u8(0).u8(XENDIR).u8(0).u8(XENDDR).u8(0).u8(XSTATE).u8(0).u8(XSTATE).u8(1); }
    stream& sir(uint32_t ir) { return u8(XSIR).u8(JtagTap::IR_BITS).vec(ir, JtagTap::IR_BITS); }
    stream& size(uint32_t n) { return u8(XSDRSIZE).be(n, 4); }
    stream& mask(uint64_t v, unsigned n) { return u8(XTDOMASK).vec(v, n); }
    stream& sdr(uint64_t v, unsigned n) { return u8(XSDR).vec(v, n); }
    stream& sdrtdo(uint64_t tdi, uint64_t expect, unsigned n) { return u8(XSDRTDO).vec(tdi, n).vec(expect, n); }
    stream& done() { return u8(XCOMPLETE); }
    stream& append(const stream& t)
    {
        b.insert(b.end(), t.b.begin(), t.b.end());
        return *this;
    }
};

std::vector<bool> bits_of(uint64_t v, unsigned n)
{
    std::vector<bool> out(n);
    for (unsigned i = 0; i < n; ++i)
        out[i] = (v >> i) & 1u;
    return out;
}

int play(tap_port& port, const stream& s)
{
    testing::internal::CaptureStdout();
    int r = port.play(s.b.data(), s.b.size());
    testing::internal::GetCapturedStdout();
    return r;
}

TEST(XsvfPlayer, IdcodeCheckPassesOnlyForThePartsCode)
{
    struct {
        uint32_t expected;
        uint8_t repeat;
        int result;
    } cases[] = {
        {0x0362d093, 0, XSVF_OK},
        {0x0362d092, 0, XSVF_ERROR_TDO_MISMATCH},
        {0x0362d092, 3, XSVF_ERROR_MAX_RETRIES},
    };
    for (auto& t : cases) {
        SCOPED_TRACE(t.expected);
        tap_port port;
        stream s;
        s.start().u8(XREPEAT).u8(t.repeat).sir(JtagTap::IDCODE).size(32).mask(0xffffffff, 32);
        s.sdrtdo(0, t.expected, 32).sir(JtagTap::BYPASS).done();
        EXPECT_EQ(play(port, s), t.result);
        // Nothing after a failure is played.
        EXPECT_EQ(port.tap.instruction(), t.result == XSVF_OK ? JtagTap::BYPASS : JtagTap::IDCODE);
        if (t.result == XSVF_OK) {
            EXPECT_EQ(port.tap.state(), JtagTap::RUN_TEST_IDLE);
            EXPECT_EQ(port.last_progress, s.b.size());
        }
    }
}

TEST(XsvfPlayer, UserRegisterIsWrittenAndReadBackThroughEitherIrForm)
{
    const uint64_t a = 0x0123456789abcdefull, b = 0xfedcba9876543210ull;
    for (bool long_ir : {false, true}) {
        SCOPED_TRACE(long_ir);
        tap_port port;
        stream s;
        s.start();
        if (long_ir)
            s.u8(XSIR2).be(JtagTap::IR_BITS, 2).vec(JtagTap::USER, JtagTap::IR_BITS);
        else
            s.sir(JtagTap::USER);
        s.size(64).sdr(a, 64).mask(~0ull, 64).sdrtdo(b, a, 64).done();
        ASSERT_EQ(play(port, s), XSVF_OK);
        EXPECT_EQ(port.tap.user(), bits_of(b, 64));
        EXPECT_EQ(port.tap.updates_dr(), 2u);
    }
}

TEST(XsvfPlayer, ScanSplitInPiecesIsOneScan)
{
    const uint64_t v = 0x1122334455667788ull;
    tap_port port;
    stream s;
    s.start().sir(JtagTap::USER);
    s.size(16).u8(XSDRB).vec(v & 0xffff, 16);
    s.size(32).u8(XSDRC).vec((v >> 16) & 0xffffffff, 32);
    s.size(16).u8(XSDRE).vec(v >> 48, 16);
    // Read it back in pieces, writing zeros.
    s.size(16).mask(0xffff, 16).u8(XSDRTDOB).vec(0, 16).vec(v & 0xffff, 16);
    s.size(32).mask(0xffffffff, 32).u8(XSDRTDOC).vec(0, 32).vec((v >> 16) & 0xffffffff, 32);
    s.size(16).mask(0xffff, 16).u8(XSDRTDOE).vec(0, 16).vec(v >> 48, 16).done();
    ASSERT_EQ(play(port, s), XSVF_OK);
    EXPECT_EQ(port.tap.updates_dr(), 2u);
    EXPECT_EQ(port.tap.user(), bits_of(0, 64));

    // A piece that does not match ends the stream.
    tap_port bad;
    stream t;
    t.start().sir(JtagTap::USER).size(8).mask(0xff, 8).u8(XSDRTDOB).vec(0, 8).vec(1, 8).done();
    EXPECT_EQ(play(bad, t), XSVF_ERROR_TDO_MISMATCH);
    EXPECT_EQ(bad.tap.state(), JtagTap::SHIFT_DR);
}

TEST(XsvfPlayer, MismatchIsRetriedFromPauseWithoutANewCapture)
{
    // The register captures 0; shifted again, it gives back what was just
    // shifted in, so one retry matches.
    const uint64_t x = 0xa5a5a5a5c3c3c3c3ull;
    struct {
        uint8_t repeat;
        int result;
        uint64_t waited;
    } cases[] = {
        {0, XSVF_ERROR_TDO_MISMATCH, 100},   // the XSIR's own wait only
        {1, XSVF_OK, 100 + 125 + 100},       // then a quarter longer in Pause-DR, then the run-test time
    };
    for (auto& t : cases) {
        SCOPED_TRACE(int(t.repeat));
        tap_port port;
        stream s;
        s.start().u8(XREPEAT).u8(t.repeat).u8(XRUNTEST).be(100, 4).sir(JtagTap::USER);
        s.size(64).mask(~0ull, 64).sdrtdo(x, x, 64).done();
        EXPECT_EQ(play(port, s), t.result);
        EXPECT_EQ(port.waited_us, t.waited);
        if (t.result == XSVF_OK) {
            EXPECT_EQ(port.tap.user(), bits_of(x, 64));
        }
    }
}

TEST(XsvfPlayer, RetryWaitsGrowNoFurtherThanTheLongestWait)
{
    // Neither the IDCODE nor the zeros shifted again match: four retries, each pause a quarter longer
    // than the last, the fourth held at the longest signed wait.
    const uint32_t t = 1u << 30;
    tap_port port;
    stream s;
    s.start().u8(XREPEAT).u8(4).u8(XRUNTEST).be(t, 4).sir(JtagTap::IDCODE).size(32).mask(0xffffffff, 32);
    s.sdrtdo(0, 1, 32).done();
    EXPECT_EQ(play(port, s), XSVF_ERROR_MAX_RETRIES);
    EXPECT_EQ(port.waits, 5u);
    EXPECT_EQ(port.waited_us, uint64_t(t) + 1342177280u + 1677721600u + 2097152000u + uint64_t(INT32_MAX));
}

TEST(XsvfPlayer, EndStatesWaitsAndStateMoves)
{
    struct {
        const char* name;
        stream tail;
        JtagTap::State state;
        uint64_t waited;
    } cases[] = {
        {"ENDDR pause", stream().u8(XENDDR).u8(1).sir(JtagTap::USER).size(8).sdr(0x5a, 8), JtagTap::PAUSE_DR, 0},
        {"ENDIR pause", stream().u8(XENDIR).u8(1).sir(JtagTap::USER), JtagTap::PAUSE_IR, 0},
        // A run-test time is waited out in Run-Test/Idle whatever the end state.
        {"ENDDR pause with run-test", stream().u8(XENDDR).u8(1).u8(XRUNTEST).be(40, 4).sir(JtagTap::USER).size(8).sdr(5, 8),
         JtagTap::RUN_TEST_IDLE, 80},
        {"ENDIR pause with run-test", stream().u8(XENDIR).u8(1).u8(XRUNTEST).be(40, 4).sir(JtagTap::USER),
         JtagTap::RUN_TEST_IDLE, 40},
        {"pieces end with run-test", stream().u8(XENDDR).u8(1).u8(XRUNTEST).be(30, 4).sir(JtagTap::USER).size(8)
                                         .u8(XSDRB).vec(1, 8).u8(XSDRE).vec(2, 8),
         JtagTap::RUN_TEST_IDLE, 60},
        {"run-test after a scan", stream().u8(XRUNTEST).be(40, 4).sir(JtagTap::BYPASS).size(1).sdr(1, 1),
         JtagTap::RUN_TEST_IDLE, 80},
        {"XWAIT", stream().u8(XWAIT).u8(1).u8(6).be(1500, 4), JtagTap::PAUSE_DR, 1500},
        {"XSTATE reset", stream().sir(JtagTap::USER).u8(XSTATE).u8(0), JtagTap::TEST_LOGIC_RESET, 0},
        {"XSTATE to Pause-IR", stream().u8(XSTATE).u8(13), JtagTap::PAUSE_IR, 0},
        {"comment", stream().u8(XCOMMENT).u8('h').u8('i').u8(0).u8(XSTATE).u8(6), JtagTap::PAUSE_DR, 0},
    };
    for (auto& t : cases) {
        SCOPED_TRACE(t.name);
        tap_port port;
        stream s;
        s.start().append(t.tail);
        s.done();
        ASSERT_EQ(play(port, s), XSVF_OK);
        EXPECT_EQ(port.tap.state(), t.state);
        EXPECT_EQ(port.waited_us, t.waited);
    }
    // Reset returns the instruction to IDCODE.
    tap_port port;
    ASSERT_EQ(play(port, stream().start().sir(JtagTap::USER).u8(XSTATE).u8(0).done()), XSVF_OK);
    EXPECT_EQ(port.tap.instruction(), JtagTap::IDCODE);
}

TEST(XsvfPlayer, StatusIsCapturedAnewByEveryScan)
{
    // "Done" from the third capture on.
    JtagTap::Config c;
    c.status_done_after = 2;
    tap_port port(c);
    stream s;
    s.start().sir(JtagTap::STATUS).size(8).mask(0x01, 8).sdrtdo(0, 0x01, 8).done();
    EXPECT_EQ(play(port, s), XSVF_ERROR_TDO_MISMATCH);
    EXPECT_EQ(play(port, s), XSVF_ERROR_TDO_MISMATCH);
    EXPECT_EQ(play(port, s), XSVF_OK);
}

TEST(XsvfPlayer, IncrementingScansCountTheAddressAndPlaceTheData)
{
    tap_port port;
    stream s;
    s.start().sir(JtagTap::CONFIG).size(16).u8(XSETSDRMASKS).vec(0x00ff, 16).vec(0xff00, 16);
    s.u8(XSDRINC).vec(0x00fe, 16).u8(2).vec(0xab, 8).vec(0xcd, 8).done();
    ASSERT_EQ(play(port, s), XSVF_OK);
    std::vector<bool> want;
    for (uint64_t word : {0x00feull, 0xabffull, 0xcd00ull}) {   // the address wraps inside its mask
        auto b = bits_of(word, 16);
        want.insert(want.end(), b.begin(), b.end());
    }
    EXPECT_EQ(port.tap.config_stream(), want);
    EXPECT_EQ(port.tap.updates_dr(), 3u);
}

TEST(XsvfPlayer, StreamsOutOfBoundsOrIncompleteAreRefused)
{
    struct {
        const char* name;
        stream tail;
        int result;
    } cases[] = {
        {"XSDRSIZE too large", stream().size(XSVF_MAX_BITS + 1), XSVF_ERROR_DATA_OVERFLOW},
        {"XSIR2 data cut", stream().u8(XSIR2).be(0xffff, 2).vec(0, 64), XSVF_ERROR_TRUNCATED},
        {"XRUNTEST beyond a signed wait", stream().u8(XRUNTEST).be(0x80000000u, 4), XSVF_ERROR_DATA_OVERFLOW},
        {"XWAIT beyond a signed wait", stream().u8(XWAIT).u8(1).u8(1).be(0xffffffffu, 4), XSVF_ERROR_DATA_OVERFLOW},
        {"XSDR data cut", stream().size(64).u8(XSDR).vec(0, 32), XSVF_ERROR_TRUNCATED},
        {"XSDRTDO expected cut", stream().size(8).u8(XSDRTDO).vec(0, 8), XSVF_ERROR_TRUNCATED},
        {"XSIR data cut", stream().u8(XSIR).u8(32).vec(0, 16), XSVF_ERROR_TRUNCATED},
        {"XSDRSIZE cut", stream().u8(XSDRSIZE).u8(0).u8(0), XSVF_ERROR_TRUNCATED},
        {"XSDRINC data cut", stream().size(8).u8(XSETSDRMASKS).vec(0x0f, 8).vec(0xf0, 8).u8(XSDRINC).vec(0, 8).u8(3)
                                 .vec(1, 4),
         XSVF_ERROR_TRUNCATED},
        {"XCOMMENT without end", stream().u8(XCOMMENT).u8('a').u8('b'), XSVF_ERROR_TRUNCATED},
        {"no XCOMPLETE", stream().sir(JtagTap::BYPASS), XSVF_ERROR_TRUNCATED},
        {"unknown instruction", stream().u8(0x30), XSVF_ERROR_ILLEGAL_COMMAND},
        {"XSTATE 16", stream().u8(XSTATE).u8(16), XSVF_ERROR_ILLEGAL_STATE},
        {"XENDIR 2", stream().u8(XENDIR).u8(2), XSVF_ERROR_ILLEGAL_STATE},
        {"XWAIT state 16", stream().u8(XWAIT).u8(16).u8(1).be(1, 4), XSVF_ERROR_ILLEGAL_STATE},
        // A wait made of clock pulses would carry the TAP on from Select-DR.
        {"XWAIT in Select-DR", stream().u8(XWAIT).u8(2).u8(1).be(10, 4), XSVF_ERROR_ILLEGAL_STATE},
        {"XSDRC outside Shift-DR", stream().size(8).u8(XSDRC).vec(0, 8), XSVF_ERROR_ILLEGAL_STATE},
    };
    for (auto& t : cases) {
        SCOPED_TRACE(t.name);
        tap_port port;
        stream s;
        s.start().append(t.tail);
        bool ends_inside = t.result == XSVF_ERROR_TRUNCATED;
        if (!ends_inside)
            s.sir(JtagTap::USER).done();   // must not be reached
        testing::internal::CaptureStdout();
        int r = port.play(s.b.data(), s.b.size());
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(r, t.result);
        EXPECT_EQ(out.rfind("XSVF: ", 0), 0u) << out;
        EXPECT_NE(port.tap.instruction(), JtagTap::USER);
    }
    tap_port empty;
    EXPECT_EQ(play(empty, stream()), XSVF_ERROR_TRUNCATED);
}

TEST(JtagTapModel, FiveHighClocksResetFromEveryState)
{
    for (int path = 0; path < 64; ++path) {
        JtagTap tap;
        auto clock = [&](bool tms) {
            tap.set_tms(tms);
            tap.set_tck(false);
            tap.set_tck(true);
        };
        for (int i = 0; i < 6; ++i)
            clock((path >> i) & 1);
        for (int i = 0; i < 5; ++i)
            clock(true);
        EXPECT_EQ(tap.state(), JtagTap::TEST_LOGIC_RESET) << path;
        EXPECT_EQ(tap.instruction(), JtagTap::IDCODE);
    }
    // The instruction register captures 000001: TDO 1 first in Shift-IR.
    JtagTap tap;
    for (bool tms : {false, true, true, false, false}) {
        tap.set_tms(tms);
        tap.set_tck(false);
        tap.set_tck(true);
    }
    ASSERT_EQ(tap.state(), JtagTap::SHIFT_IR);
    std::vector<bool> out;
    for (unsigned i = 0; i < JtagTap::IR_BITS; ++i) {
        out.push_back(tap.tdo());
        tap.set_tck(false);
        tap.set_tck(true);
    }
    EXPECT_EQ(out, bits_of(1, JtagTap::IR_BITS));
}

}  // namespace
