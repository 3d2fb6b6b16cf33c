// Media event log conversion: binary logs built here to their exact XML,
// XML texts to their exact replay records, and the round trip between them.
#include "handles/zmc_mel.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;

// A QUERY_MEL reply assembled entity by entity.
class log_builder {
public:
    log_builder()
    {
        zmt_mel_header h{};
        h.pads = 20;
        h.planes = 2;
        h.banks = 4;
        h.eb_count = 4096;
        h.log_version = ZMT_MEL_VERSION;
        h.program_time = 19000;
        std::strcpy(h.serial, "1234D5678");
        h.primary_copy_eb = 1;
        h.shadow_copy_eb = 2;
        put(h);
    }

    template <typename T> log_builder& put(const T& v)
    {
        const auto* p = reinterpret_cast<const uint8_t*>(&v);
        bytes.insert(bytes.end(), p, p + sizeof(v));
        return *this;
    }

    // An entity whose length counts what put() adds until the next entity.
    log_builder& entity(uint16_t code)
    {
        close_entity();
        start = bytes.size();
        zmt_mel_entity h{code, 0};
        return put(h);
    }
    // An entity with a stored length of its own (bad lengths).
    log_builder& raw(uint16_t code, uint16_t length, size_t body_bytes)
    {
        close_entity();
        zmt_mel_entity h{code, length};
        put(h);
        bytes.resize(bytes.size() + body_bytes);
        return *this;
    }

    log_builder& ecc(uint16_t leb, std::vector<zmt_mel_ecc_entry> entries)
    {
        entity(ZMT_MEL_ECC_CORRECTION).put(leb).put(uint32_t(entries.size()));
        for (auto& e : entries)
            put(e);
        return *this;
    }
    log_builder& failure(uint16_t code, uint16_t leb, std::vector<zmt_mel_chip_entry> entries)
    {
        entity(code).put(leb).put(uint32_t(entries.size()));
        for (auto& e : entries)
            put(e);
        return *this;
    }
    log_builder& retirement(uint16_t leb, const char (&tool)[9], const char (&reason)[9],
                            std::vector<zmt_mel_chip_entry> entries)
    {
        entity(ZMT_MEL_EXPLICIT_RETIREMENT).put(leb);
        bytes.insert(bytes.end(), tool, tool + 8);
        bytes.insert(bytes.end(), reason, reason + 8);
        put(uint32_t(entries.size()));
        for (auto& e : entries)
            put(e);
        return *this;
    }
    log_builder& init_failure(uint32_t pad, uint32_t banks, uint32_t slice)
    {
        return entity(ZMT_MEL_INIT_FAILURE).put(pad).put(banks).put(slice);
    }
    log_builder& upset(uint64_t stamp, uint32_t sbeu, uint32_t fatal, uint32_t mbeu)
    {
        return entity(ZMT_MEL_FPGA_UPSET).put(stamp).put(sbeu).put(fatal).put(mbeu);
    }
    log_builder& info(uint16_t code, uint64_t value) { return entity(code).put(value); }
    log_builder& remove(uint16_t leb) { return entity(ZMT_MEL_ACTION_REMOVE).put(leb); }
    log_builder& retire_chips(uint16_t leb, std::vector<unsigned> chips)
    {
        uint32_t words[ZMT_MEL_CHIP_WORDS] = {};
        for (unsigned c : chips)
            words[c / 32] |= 1u << (c % 32);
        return entity(ZMT_MEL_ACTION_RETIRE_CHIPS).put(leb).put(words);
    }

    std::vector<uint8_t> done()
    {
        close_entity();
        uint32_t total = uint32_t(bytes.size());
        std::memcpy(bytes.data(), &total, sizeof(total));
        return bytes;
    }

private:
    void close_entity()
    {
        if (start == 0)
            return;
        uint16_t len = uint16_t(bytes.size() - start);
        std::memcpy(bytes.data() + start + 2, &len, sizeof(len));
        start = 0;
    }

    std::vector<uint8_t> bytes;
    size_t start = 0;
};

std::string compact(const XMLDocument& doc)
{
    tinyxml2::XMLPrinter printer(nullptr, true);
    doc.Print(&printer);
    return printer.CStr();
}

const char ROOT[] =
    "<?xml version=\"1.0\"?><media_event_log version=\"3\" major=\"0\" minor=\"0\" micro=\"0\" "
    "serial=\"1234D5678\" pads=\"20\" planes=\"2\" banks=\"4\" blocks=\"4096\" program-time=\"19000\"";

struct converted {
    int result;
    int err;
    std::string xml;
    std::string diag;
};

converted convert(const std::vector<uint8_t>& log, size_t bytes)
{
    XMLDocument doc;
    testing::internal::CaptureStderr();
    errno = 0;
    int r = uzmc_mel_parse_log(&doc, log.data(), bytes);
    int err = errno;
    return {r, err, compact(doc), testing::internal::GetCapturedStderr()};
}
converted convert(const std::vector<uint8_t>& log) { return convert(log, log.size()); }

TEST(MelParse, HeaderOnlyLogIsTheDeclarationAndTheRoot)
{
    auto c = convert(log_builder().done());
    EXPECT_EQ(c.result, 0);
    EXPECT_EQ(c.xml, std::string(ROOT) + "/>");
}

TEST(MelParse, EveryEntityKindGivesItsElements)
{
    auto log = log_builder()
                   .ecc(17, {{3, 17, 0x85}, {41, 17, 0x81}})
                   .info(ZMT_MEL_INFO_ERASE_COUNT, 5000000000ull)
                   .info(ZMT_MEL_INFO_WRITTEN_BYTES, 123)
                   .info(ZMT_MEL_INFO_TIMESTAMP, 1700000000)
                   .retire_chips(17, {0, 31, 479})
                   .remove(17)
                   .failure(ZMT_MEL_ERASE_FAILURE, 9, {{5, 9}})
                   .failure(ZMT_MEL_PROGRAM_FAILURE, 10, {{6, 10}, {7, 10}})
                   .retirement(ZMT_MEL_NO_LEB, "zmt-fmt\0", "worn-out", {{12, 300}})
                   .info(ZMT_MEL_INFO_INJECTED, 0)
                   .init_failure(7, 0x80000001u, 2)
                   .upset(0x123456789aull, 1, 2, 3)
                   .entity(0x0000)
                   .entity(0x0007)
                   .entity(ZMT_MEL_PAGE_PAD)
                   .put(uint32_t(12))
                   .entity(0x0105)
                   .info(0x0209, 1)
                   .done();
    auto c = convert(log);
    EXPECT_EQ(c.result, 0) << c.diag;
    EXPECT_EQ(c.xml,
              std::string(ROOT) +
                  ">"
                  "<event type=\"ecc correction\" leb=\"17\" erase_count=\"5000000000\" written_bytes=\"123\" "
                  "timestamp=\"1700000000\">"
                  "<correction count=\"133\" chip=\"3\" peb=\"17\"/><correction count=\"129\" chip=\"41\" peb=\"17\"/>"
                  "<action type=\"retire_chips\"><part chip=\"0\"/><part chip=\"31\"/><part chip=\"479\"/></action>"
                  "<action type=\"remove\" leb=\"17\"/></event>"
                  "<event type=\"erase failure\" leb=\"9\"><failure chip=\"5\" peb=\"9\"/></event>"
                  "<event type=\"program failure\" leb=\"10\"><failure chip=\"6\" peb=\"10\"/>"
                  "<failure chip=\"7\" peb=\"10\"/></event>"
                  "<event type=\"explicit retirement\" tool=\"zmt-fmt\" reason=\"worn-out\" injected=\"true\">"
                  "<failure chip=\"12\" peb=\"300\"/></event>"
                  "<event type=\"initialization failure\"><action type=\"quarantine\">"
                  "<part pad=\"7\" bank=\"2147483649\" slice=\"2\"/></action></event>"
                  "<event type=\"FPGA upset\" timestamp=\"78187493530\" SBEU_count=\"1\" SBEU_fatal_count=\"2\" "
                  "MBEU_count=\"3\"/>"
                  "<event/><event><action/></event></media_event_log>");
}

TEST(MelParse, MalformedLogsFailWithTheirDiagnostic)
{
    auto base = log_builder().done();
    auto long_total = base;
    long_total[0] = 200;   // claims more than given
    auto short_total = base;
    short_total[0] = 100;  // shorter than its own header
    auto half_header = log_builder().upset(1, 1, 1, 1).done();
    half_header.resize(half_header.size() + 2);   // two bytes after the last whole entity
    half_header[0] = uint8_t(half_header.size());
    auto many_entries = log_builder().ecc(1, {{1, 1, 1}}).done();
    many_entries[165 + 6] = 2;   // 18 bytes hold one entry
    struct {
        const char* name;
        std::vector<uint8_t> log;
        size_t bytes;
        const char* diag;
    } cases[] = {
        {"short header", base, 164, "Media event log of 164 bytes is shorter than its header in uzmc_mel_parse_log.\n"},
        {"total beyond bytes", long_total, long_total.size(),
         "Media event log claims 200 bytes where 165 are given in uzmc_mel_parse_log.\n"},
        {"total inside header", short_total, short_total.size(),
         "Media event log claims 100 bytes where 165 are given in uzmc_mel_parse_log.\n"},
        {"zero length", log_builder().raw(ZMT_MEL_ECC_CORRECTION, 0, 8).done(), 0,
         "Invalid entity tag 0x1 size of 0 bytes in uzmc_mel_parse_log.\n"},
        {"length past total", log_builder().raw(ZMT_MEL_FPGA_UPSET, 24, 10).done(), 0,
         "Entity tag 0x6 of 24 bytes at offset 165 runs past the log's end in uzmc_mel_parse_log.\n"},
        {"half a header", half_header, 0, "Entity at offset 189 runs past the log's end in uzmc_mel_parse_log.\n"},
        {"entries beyond length", many_entries, 0,
         "Entity tag 0x1 of 18 bytes is too short for its fields in uzmc_mel_parse_log.\n"},
        {"short upset", log_builder().raw(ZMT_MEL_FPGA_UPSET, 20, 16).done(), 0,
         "Entity tag 0x6 of 20 bytes is too short for its fields in uzmc_mel_parse_log.\n"},
        {"short init failure", log_builder().raw(ZMT_MEL_INIT_FAILURE, 4, 0).done(), 0,
         "Entity tag 0x4 of 4 bytes is too short for its fields in uzmc_mel_parse_log.\n"},
        {"short retire chips", log_builder().upset(1, 1, 1, 1).raw(ZMT_MEL_ACTION_RETIRE_CHIPS, 60, 56).done(), 0,
         "Entity tag 0x102 of 60 bytes is too short for its fields in uzmc_mel_parse_log.\n"},
        {"info first", log_builder().info(ZMT_MEL_INFO_TIMESTAMP, 1).done(), 0, "No containing event in parse_info.\n"},
        {"action first", log_builder().remove(3).done(), 0, "No containing event in parse_action.\n"},
        {"unknown class", log_builder().raw(0x0401, 4, 0).done(), 0,
         "Unknown entity tag 0x401 in uzmc_mel_parse_log.\n"},
        // The class is judged before the length.
        {"unknown class of length 0", log_builder().raw(0x0502, 0, 4).done(), 0,
         "Unknown entity tag 0x502 in uzmc_mel_parse_log.\n"},
    };
    for (auto& t : cases) {
        SCOPED_TRACE(t.name);
        // The log's own bytes exactly; a sanitizer build catches any read past them.
        std::vector<uint8_t> exact(t.log.begin(), t.log.begin() + (t.bytes ? t.bytes : t.log.size()));
        auto c = convert(exact);
        EXPECT_EQ(c.result, -1);
        EXPECT_EQ(c.err, EINVAL);
        EXPECT_EQ(c.diag, t.diag);
    }
}

TEST(MelParse, FailureKeepsOnlyTheElementsBeforeTheFailingEntity)
{
    auto c = convert(log_builder().upset(5, 1, 0, 0).raw(ZMT_MEL_ECC_CORRECTION, 0, 8).done());
    EXPECT_EQ(c.result, -1);
    EXPECT_EQ(c.xml, std::string(ROOT) +
                         "><event type=\"FPGA upset\" timestamp=\"5\" SBEU_count=\"1\" SBEU_fatal_count=\"0\" "
                         "MBEU_count=\"0\"/></media_event_log>");
}

TEST(MelParse, SecondLogNestsUnderTheFirstElementAndIsFound)
{
    XMLDocument doc;
    auto log = log_builder().done();
    ASSERT_EQ(uzmc_mel_parse_log(&doc, log.data(), log.size()), 0);
    ASSERT_EQ(uzmc_mel_parse_log(&doc, log.data(), log.size()), 0);
    XMLElement* outer = doc.FirstChildElement(MEL_ROOT_NAME);
    XMLElement* found = uzmc_mel_find_root(MEL_ROOT_NAME, &doc);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->Parent(), outer);
    EXPECT_EQ(found->FirstAttribute()->Name(), std::string("version"));
    EXPECT_EQ(found->Attribute("major"), nullptr);

    XMLDocument plain;
    plain.Parse("<media_event_log version=\"3\"/>");
    EXPECT_EQ(uzmc_mel_find_root(MEL_ROOT_NAME, &plain), plain.FirstChildElement());
    XMLDocument none;
    none.Parse("<other/>");
    EXPECT_EQ(uzmc_mel_find_root(MEL_ROOT_NAME, &none), nullptr);
}

// --- XML to replay records ------------------------------------------------

struct played {
    int result;
    std::vector<mel_playback_event> events;
    std::string diag;
};

// Collects what a replay sends; refuses the record numbered `refuse`.
struct collector {
    std::vector<mel_playback_event> events;
    size_t refuse = SIZE_MAX;

    static int send(const mel_playback_event& ev, void* ctx)
    {
        auto* c = static_cast<collector*>(ctx);
        if (c->events.size() == c->refuse)
            return -1;
        c->events.push_back(ev);
        return 0;
    }
    int replay(const XMLElement* log) { return uzmc_mel_playback_records(log, send, this); }
};

played play(const std::string& events)
{
    XMLDocument doc;
    std::string text = "<media_event_log version=\"3\">\n" + events + "</media_event_log>\n";
    EXPECT_EQ(doc.Parse(text.c_str()), tinyxml2::XML_SUCCESS);
    collector c;
    testing::internal::CaptureStderr();
    int r = c.replay(uzmc_mel_find_root(MEL_ROOT_NAME, &doc));
    return {r, c.events, testing::internal::GetCapturedStderr()};
}

zamtrel_ioctl_mel_event upset_record(uint64_t stamp, uint32_t sbeu, uint32_t fatal, uint32_t mbeu)
{
    zamtrel_ioctl_mel_event r;
    std::memset(&r, 0, sizeof(r));
    r.type = ZMT_MEL_EVENT_FPGA_UPSET;
    r.u.upset.timestamp = stamp;
    r.u.upset.sbeu = sbeu;
    r.u.upset.sbeu_fatal = fatal;
    r.u.upset.mbeu = mbeu;
    return r;
}

zamtrel_ioctl_mel_event record(uint32_t type, uint32_t leb, zmt_mel_event_info info = {~0ull, 0, 0},
                               uint8_t injected = 0)
{
    zamtrel_ioctl_mel_event r;
    uzmc_mel_record_init(&r, type, leb, &info, injected);
    return r;
}

void expect_records(const played& p, const std::vector<zamtrel_ioctl_mel_event>& want)
{
    ASSERT_EQ(p.result, 0) << p.diag;
    ASSERT_EQ(p.events.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(std::memcmp(&p.events[i].rec, &want[i], sizeof(want[i])), 0);
    }
}

TEST(MelPlayback, EccCorrectionsKeepWholeInfoAndSaturateCounts)
{
    auto p = play("<event type=\"ecc correction\" leb=\"70000\" erase_count=\"5000000000\" "
                  "written_bytes=\"18446744073709551615\" timestamp=\"1700000000\" injected=\"true\">\n"
                  "<correction count=\"9\" chip=\"3\" peb=\"1\"/><correction count=\"300\" chip=\"4\"/>\n"
                  "<correction count=\"7\" chip=\"3\"/><action type=\"remove\" leb=\"1\"/></event>\n");
    auto want = record(ZMT_MEL_EVENT_ECC_COUNTS, 70000, {5000000000ull, ~0ull, 1700000000}, 1);
    want.u.ecc_counts[3] = 7;     // the later correction of a chip wins
    want.u.ecc_counts[4] = 255;   // more than a byte holds
    expect_records(p, {want});
    EXPECT_EQ(p.events[0].line, 2);
    EXPECT_STREQ(p.events[0].what, "ecc failure");
}

TEST(MelPlayback, FailuresSetTheirChipBits)
{
    auto p = play("<event type=\"erase failure\" leb=\"9\"><failure chip=\"0\"/><failure chip=\"479\" peb=\"2\"/>"
                  "</event>\n<event type=\"program failure\" leb=\"10\" erase_count=\"x\">"
                  "<failure chip=\"33\"/></event>\n");
    auto erase = record(ZMT_MEL_EVENT_ERASE_FAILURE, 9);
    erase.u.chip_bits[0] = 1u;
    erase.u.chip_bits[14] = 1u << 31;
    auto program = record(ZMT_MEL_EVENT_PROGRAM_FAILURE, 10);   // unreadable erase count: unknown
    program.u.chip_bits[1] = 1u << 1;
    expect_records(p, {erase, program});
    EXPECT_STREQ(p.events[1].what, "program failure");
}

TEST(MelPlayback, RetirementsNameTheirToolReasonAndValues)
{
    auto p = play("<event type=\"explicit retirement\" tool=\"zmt-format\" reason=\"worn\">"
                  "<failure chip=\"12\" peb=\"300\"/></event>\n"
                  "<event type=\"user failure\" leb=\"65535\" reason=\"admin\"/>\n"
                  "<event type=\"resuscitation\" leb=\"4\"/>\n");
    auto a = record(ZMT_MEL_EVENT_PAD_RETIRE, 0xffff);
    for (auto& v : a.u.pad_values)
        v = 0xffff;
    auto b = a, c = a;
    std::memcpy(a.tool, "zmt-form", 8);   // eight characters, no terminator
    std::memcpy(a.reason, "worn", 4);
    a.u.pad_values[12] = 300;
    std::memcpy(b.tool, "admin", 5);      // no tool: the reason names it
    std::memcpy(b.reason, "unknown", 7);
    c.leb = 4;
    std::memcpy(c.tool, "unknown", 7);
    std::memcpy(c.reason, "unknown", 7);
    expect_records(p, {a, b, c});
    EXPECT_STREQ(p.events[0].what, "user failure");
}

TEST(MelPlayback, InitializationFailureSendsOneRecordPerBank)
{
    auto p = play("<event type=\"initialization failure\" erase_count=\"12\"><action type=\"quarantine\">"
                  "<part pad=\"7\" bank=\"2147483649\" slice=\"2\"/></action></event>\n"
                  "<event type=\"initialization failure\"><action type=\"quarantine\">"
                  "<part pad=\"1\" bank=\"0\" slice=\"0\"/></action></event>\n");
    auto b0 = record(ZMT_MEL_EVENT_INIT_FAILURE, 0, {12, 0, 0});
    b0.u.init.pad = 7;
    b0.u.init.slice = 2;
    auto b31 = b0;
    b31.u.init.bank = 31;
    expect_records(p, {b0, b31});   // a mask of 0 sends nothing
}

TEST(MelPlayback, FpgaUpsetKeepsItsWholeTimeStamp)
{
    auto p = play("<event type=\"FPGA upset\" timestamp=\"78187493530\" SBEU_count=\"4000000000\" "
                  "SBEU_fatal_count=\"2\" MBEU_count=\"3\" erase_count=\"5\" injected=\"true\"/>\n"
                  "<event type=\"FPGA upset\" timestamp=\"-2\" SBEU_count=\"1\" SBEU_fatal_count=\"0\" "
                  "MBEU_count=\"0\"/>\n");
    expect_records(p, {upset_record(78187493530ull, 4000000000u, 2, 3),
                       upset_record(~1ull, 1, 0, 0)});   // older files: cut to 32 signed bits
}

TEST(MelPlayback, MalformedEventsGiveNoRecordsAndTheirDiagnostic)
{
    const std::string F = " in uzmc_mel_playback_events.\n";
    const std::string ok = "<event type=\"erase failure\" leb=\"1\"/>\n";   // line 2, ahead of each fault
    struct {
        std::string xml;
        std::string diag;
    } cases[] = {
        {"<event/>\n", "No type attribute on Event element at line 3" + F},
        {"<event type=\"ecc correction\"/>\n", "Missing LEB attribute on ECC event at line 3" + F},
        {"<event type=\"ecc correction\" leb=\"-1\"/>\n", "Missing LEB attribute on ECC event at line 3" + F},
        {"<event type=\"ecc correction\" leb=\"1\">\n<correction chip=\"2\"/></event>\n",
         "ECC event correction element missing required 'count' or 'chip' tag at line 4" + F},
        {"<event type=\"ecc correction\" leb=\"1\">\n<correction chip=\"-1\" count=\"1\"/></event>\n",
         "Invalid chip '-1' in ECC event correction element at line 4" + F},
        {"<event type=\"erase failure\"/>\n", "Missing LEB attribute on erase failure event at line 3" + F},
        {"<event type=\"erase failure\" leb=\"1\">\n<failure chip=\"0x1\"/></event>\n",
         "Erase failure element missing required 'chip' tag at line 4" + F},
        {"<event type=\"program failure\" leb=\"1\">\n<failure chip=\"480\"/></event>\n",
         "Invalid chip '480' in program failure element at line 4" + F},
        {"<event type=\"user failure\">\n<failure chip=\"1\"/></event>\n",
         "User failure element missing required 'chip' tag at line 4" + F},
        {"<event type=\"user failure\">\n<failure chip=\"500\" peb=\"1\"/></event>\n",
         "Invalid chip '500' in user failure element at line 4" + F},
        {"<event type=\"user failure\">\n<failure chip=\"5\" peb=\"65536\"/></event>\n",
         "Malformed 'peb' attribute '65536' at line 4" + F},
        {"<event type=\"explicit retirement\" leb=\"65536\"/>\n", "Malformed 'leb' attribute '65536' at line 3" + F},
        {"<event type=\"initialization failure\"/>\n", "Missing action in initalization error at line 3" + F},
        {"<event type=\"initialization failure\">\n<action type=\"replace\"/></event>\n",
         "Unexpected action type in initalization error at line 4" + F},
        {"<event type=\"initialization failure\">\n<action type=\"quarantine\"/></event>\n",
         "Missing part in initalization error at line 3" + F},
        {"<event type=\"initialization failure\">\n<action type=\"quarantine\">\n<part pad=\"1\" slice=\"0\"/>"
         "</action></event>\n",
         "initialization failure part element missing required 'bank' tag at line 5" + F},
        {"<event type=\"FPGA upset\" timestamp=\"1\" SBEU_count=\"1\" SBEU_fatal_count=\"1\"/>\n",
         "FPGA upset event missing required 'MBEU_count' tag at line 3" + F},
        {"<event type=\"FPGA upset\" timestamp=\"1 \" SBEU_count=\"1\" SBEU_fatal_count=\"1\" MBEU_count=\"1\"/>\n",
         "FPGA upset event missing required 'timestamp' tag at line 3" + F},
        {"<event type=\"FPGA upset\" timestamp=\"1\" SBEU_count=\"4294967296\" SBEU_fatal_count=\"1\" "
         "MBEU_count=\"1\"/>\n",
         "FPGA upset event missing required 'SBEU_count' tag at line 3" + F},
        {"<event type=\"ecc correction\" leb=\"1\" written_bytes=\"-5\"/>\n",
         "Malformed 'written_bytes' attribute '-5' at line 3" + F},
        {"<event type=\"ecc correction\" leb=\"1\" timestamp=\"18446744073709551616\"/>\n",
         "Malformed 'timestamp' attribute '18446744073709551616' at line 3" + F},
        {"<event type=\"bad block\"/>\n", "Unknown Event type 'bad block' at line 3" + F},
    };
    for (auto& t : cases) {
        SCOPED_TRACE(t.xml);
        auto p = play(ok + t.xml);
        EXPECT_EQ(p.result, -22);
        EXPECT_TRUE(p.events.empty());   // nothing of the log, not even the good event before
        EXPECT_EQ(p.diag, t.diag);
    }
}

TEST(MelPlayback, RefusedRecordEndsTheReplayWithTheSendersResult)
{
    XMLDocument doc;
    doc.Parse("<media_event_log><event type=\"erase failure\" leb=\"1\"/><event type=\"initialization failure\">"
              "<action type=\"quarantine\"><part pad=\"1\" bank=\"7\" slice=\"0\"/></action></event>"
              "<event type=\"erase failure\" leb=\"2\"/></media_event_log>");
    collector c;
    c.refuse = 2;   // the second bank of the initialization failure
    EXPECT_EQ(c.replay(doc.FirstChildElement()), -1);
    ASSERT_EQ(c.events.size(), 2u);   // what was sent before stays sent
    EXPECT_EQ(c.events[1].rec.u.init.bank, 0u);
}

TEST(MelPlayback, TextWithoutALogElementReplaysNothing)
{
    XMLDocument doc;
    doc.Parse("<?xml version=\"1.0\"?><something><event type=\"FPGA upset\"/></something>");
    collector c;
    testing::internal::CaptureStderr();
    EXPECT_EQ(c.replay(uzmc_mel_find_root(MEL_ROOT_NAME, &doc)), -22);
    EXPECT_EQ(uzmc_mel_playback_records(nullptr, nullptr, nullptr), -22);   // the check alone
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "No root element in uzmc_mel_playback_events.\nNo root element in uzmc_mel_playback_events.\n");
    EXPECT_TRUE(c.events.empty());

    auto p = play("");
    EXPECT_EQ(p.result, 0);
    EXPECT_TRUE(p.events.empty());
}

TEST(MelRoundTrip, WhatTheWriterWritesTheReaderReplaysWhole)
{
    auto log = log_builder()
                   .ecc(17, {{3, 17, 0x85}})
                   .info(ZMT_MEL_INFO_ERASE_COUNT, 5000000000ull)
                   .info(ZMT_MEL_INFO_TIMESTAMP, 1700000000)
                   .retire_chips(17, {3})
                   .retirement(ZMT_MEL_NO_LEB, "zmt-fmt\0", "worn-out", {{12, 300}})
                   .info(ZMT_MEL_INFO_INJECTED, 0)
                   .init_failure(7, 0x4, 2)
                   .upset(0x123456789aull, 1, 2, 3)
                   .done();
    XMLDocument doc;
    ASSERT_EQ(uzmc_mel_parse_log(&doc, log.data(), log.size()), 0);
    tinyxml2::XMLPrinter printer;   // the pretty file form
    doc.Print(&printer);
    XMLDocument back;
    ASSERT_EQ(back.Parse(printer.CStr()), tinyxml2::XML_SUCCESS);
    collector c;
    ASSERT_EQ(uzmc_mel_playback_records(uzmc_mel_find_root(MEL_ROOT_NAME, &back), nullptr, nullptr), 0);
    ASSERT_EQ(c.replay(uzmc_mel_find_root(MEL_ROOT_NAME, &back)), 0);

    auto ecc = record(ZMT_MEL_EVENT_ECC_COUNTS, 17, {5000000000ull, 0, 1700000000});
    ecc.u.ecc_counts[3] = 0x85;
    auto retire = record(ZMT_MEL_EVENT_PAD_RETIRE, 0xffff, {~0ull, 0, 0}, 1);
    for (auto& v : retire.u.pad_values)
        v = 0xffff;
    retire.u.pad_values[12] = 300;
    std::memcpy(retire.tool, "zmt-fmt", 7);
    std::memcpy(retire.reason, "worn-out", 8);
    auto init = record(ZMT_MEL_EVENT_INIT_FAILURE, 0);
    init.u.init = {7, 2, 2};
    expect_records(played{0, c.events, ""}, {ecc, retire, init, upset_record(0x123456789aull, 1, 2, 3)});
}

}  // namespace
