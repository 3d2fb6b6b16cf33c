// Firmware archives built by the tests: opening and INFO, the header, part
// lookup by board part number, image reads, damaged members, the listing.
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "handles/update/kpx.h"
#include "kpx_fixture.h"

namespace {

using kpx_test::damage;
using kpx_test::member;

constexpr kpx_version kNoneVersion() { return {0, 0, 0, 0, VERSION_KIND_UNKNOWN}; }

const char* const kInfo =
    "# firmware archive\n"
    "[fwinfo]\n"
    "version = 4.1.2.900\n"
    "name = Brevon firmware\n"
    "desc = \"All boards; FPGA and SMP\"\n"
    "date = 20140508\n"
    "rev = 472560\n"
    "[General]\n"
    "file = general.bin\n"
    "[ABC123-01]\n"
    "file = fpga_2.0.1.7.bin\n"
    "version = 1.2.3\n"
    "format = BIN\n"
    "ecc = 39\n"
    "optrom = 1f0000\n"
    "avrfile = smp.hex\n"
    "avrversion = 66051\n"
    "optromfile = rom_5.bin\n"
    "optromversion = 1.0.0\n"
    "dpfile = dp.bin\n"
    "dpecc = 20\n"
    "[ABC...-01]\n"
    "file = wild.bin\n"
    "version = 9.9.9\n"
    "ecc = many\n"
    "optrom = zz\n"
    "cntrpdifile = ctrl_3.bin\n"
    "[XY]\n"
    "file = gone.bin\n"
    "adaptpdifile = adapt.bin\n";

std::vector<member> standard_members()
{
    return {
        {"INFO", kInfo},
        {"general.bin", "G"},
        {"fpga_2.0.1.7.bin", "FPGA-IMAGE-BYTES"},
        {"smp.hex", ":00000001FF"},
        {"rom_5.bin", std::string(300, '\x55'), damage::none, false},
        {"dp.bin", "DP"},
        {"wild.bin", "WILD"},
        {"ctrl_3.bin", ""},
        {"adapt.bin", "A"},
    };
}

class KpxArchive : public testing::Test {
protected:
    kpx_test::scratch_dir dir_;
    kpx_archive archive_{};

    std::string build(const std::vector<member>& members, const char* name = "fw.kpx")
    {
        std::string path = dir_.file(name);
        EXPECT_TRUE(kpx_test::write_zip(path, members));
        return path;
    }
    void open_standard() { ASSERT_EQ(kpx_init(&archive_, build(standard_members()).c_str()), 0); }
    void TearDown() override { kpx_fini(&archive_); }
};

TEST_F(KpxArchive, BadArchivesAreRefusedWhole)
{
    std::string long_info = "[s]\n" + std::string(KPX_INFO_MAX, '#');
    struct bad_case {
        const char* what;
        std::vector<member> members;
    };
    const std::vector<bad_case> cases = {
        {"INFO missing", {{"fpga.bin", "x"}}},
        {"INFO named in another case", {{"info", "[s]\nfile = a\n"}}},
        {"syntax error on the last line", {{"INFO", "[s]\nfile = a\nbroken\n"}}},
        {"INFO with a bad CRC", {{"INFO", "[s]\nfile = a\n", damage::bad_crc}}},
        {"INFO shorter than it declares", {{"INFO", "[s]\nfile = a\n", damage::short_data}}},
        {"INFO larger than its bound", {{"INFO", long_info}}},
    };
    int n = 0;
    for (const bad_case& c : cases) {
        std::string path = build(c.members, ("bad" + std::to_string(n++)).c_str());
        kpx_archive a{};
        testing::internal::CaptureStderr();
        EXPECT_EQ(kpx_init(&a, path.c_str()), -1) << c.what;
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(a.info, nullptr) << c.what;
        EXPECT_EQ(a.zip, nullptr) << c.what;
        kpx_fini(&a);
    }
    kpx_archive a{};
    EXPECT_EQ(kpx_init(&a, nullptr), -1);
    EXPECT_EQ(kpx_init(&a, dir_.file("absent.kpx").c_str()), -1);
    std::string not_zip = dir_.file("text.kpx");
    FILE* f = std::fopen(not_zip.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("not a zip archive\n", f);
    std::fclose(f);
    EXPECT_EQ(kpx_init(&a, not_zip.c_str()), -1);
}

TEST_F(KpxArchive, PartsFoundByPartNumberWithTheirOptions)
{
    open_standard();
    struct part_case {
        const char* what;
        const char* part_number;
        uint32_t kind;
        const char* file;
        kpx_version version;
        uint16_t ecc;
        uint32_t optrom;
        uint32_t format;
    };
    const part_case cases[] = {
        {"exact section, FPGA", "ABC123-01", KPX_PART_FPGA, "fpga_2.0.1.7.bin", {1, 2, 3, 0, 0}, 39, 0x1f0000, 1},
        {"case ignored", "abc123-01", KPX_PART_FPGA, "fpga_2.0.1.7.bin", {1, 2, 3, 0, 0}, 39, 0x1f0000, 1},
        {"multi-controller FPGA keys", "ABC123-01", KPX_PART_FPGA_MULTI, "dp.bin", {1, 2, 3, 0, 0}, 20, 0x1f0000, 0},
        {"SMP one-number version widened", "ABC123-01", KPX_PART_SMP, "smp.hex", {1, 2, 3, 66051, 1}, 0, 0, 2},
        {"option ROM", "ABC123-01", KPX_PART_OPTROM, "rom_5.bin", {1, 0, 0, 0, 0}, 0, 0x1f0000, 0},
        {"wildcard section, non-numeric ecc, bad optrom", "ABC999-01", KPX_PART_FPGA, "wild.bin", {9, 9, 9, 0, 0},
         0, KPX_OPTROM_NONE, 0},
        {"wildcard section, controller image", "ABC999-01", KPX_PART_SMPCTRL, "ctrl_3.bin", kNoneVersion(), 0, 0,
         0},
        {"prefix section", "XY77", KPX_PART_SMPADAPT, "adapt.bin", kNoneVersion(), 0, 0, 0},
    };
    for (const part_case& c : cases) {
        kpx_part p{};
        ASSERT_EQ(kpx_find_part(&archive_, &p, c.part_number, c.kind), 0) << c.what;
        EXPECT_STREQ(p.file, c.file) << c.what;
        EXPECT_EQ(p.version.major, c.version.major) << c.what;
        EXPECT_EQ(p.version.minor, c.version.minor) << c.what;
        EXPECT_EQ(p.version.micro, c.version.micro) << c.what;
        EXPECT_EQ(p.version.build, c.version.build) << c.what;
        EXPECT_EQ(p.version.kind, c.version.kind) << c.what;
        EXPECT_EQ(p.ecc, c.ecc) << c.what;
        EXPECT_EQ(p.optrom, c.optrom) << c.what;
        EXPECT_EQ(p.format, c.format) << c.what;
        EXPECT_EQ(p.kind, c.kind) << c.what;
        EXPECT_EQ(p.image, nullptr) << c.what;
    }
    kpx_part p{};
    EXPECT_EQ(kpx_find_part(&archive_, &p, "ABC999-01", KPX_PART_SMP), -1) << "no file key in the section";
    EXPECT_EQ(kpx_find_part(&archive_, &p, "ZZZ", KPX_PART_FPGA), -1) << "no section";
    EXPECT_EQ(kpx_find_part(&archive_, &p, "ABC123-01", 7), -1) << "kind out of range";
}

TEST_F(KpxArchive, OptionValuesReadWithinTheirWidths)
{
    struct option_case {
        const char* ecc;
        const char* optrom;
        const char* format;
        uint16_t want_ecc;
        uint32_t want_optrom;
        uint32_t want_format;
    };
    const option_case cases[] = {
        {"39", "1f0000", "bin", 39, 0x1f0000, 1},
        {" 12abc", "0x1F", "Bin", 12, 0x1f, 1},
        {"65535", "ffffffff", "binary", 65535, 0xffffffffu, 0},
        {"65536", "100000000", "", 0, KPX_OPTROM_NONE, 0},
        {"-1", "-1", "hex", 0, KPX_OPTROM_NONE, 0},
        {"", "", "BIN", 0, KPX_OPTROM_NONE, 1},
    };
    int n = 0;
    for (const option_case& c : cases) {
        std::string info = std::string("[P]\nfile=f\necc=") + c.ecc + "\noptrom=" + c.optrom + "\nformat=" + c.format +
                           "\n";
        std::string path = build({{"INFO", info}}, ("o" + std::to_string(n++)).c_str());
        kpx_archive a{};
        ASSERT_EQ(kpx_init(&a, path.c_str()), 0) << info;
        kpx_part p{};
        ASSERT_EQ(kpx_find_part(&a, &p, "P", KPX_PART_FPGA), 0) << info;
        EXPECT_EQ(p.ecc, c.want_ecc) << info;
        EXPECT_EQ(p.optrom, c.want_optrom) << info;
        EXPECT_EQ(p.format, c.want_format) << info;
        kpx_fini(&a);
    }
}

TEST_F(KpxArchive, SectionMatchingPrefersTheLongestAndStopsAtAFullMatch)
{
    struct match_case {
        const char* what;
        const char* info;
        const char* part_number;
        const char* file;  // NULL: not found
    };
    const match_case cases[] = {
        {"longer match wins", "[ABC]\nfile=short\n[ABC...-01]\nfile=long\n", "ABC123-01", "long"},
        {"full-length match ends the scan", "[abc123-01]\nfile=exact\n[ABC123-01.]\nfile=dot\n", "ABC123-01",
         "exact"},
        {"first of two equal lengths", "[ABC.]\nfile=first\n[AB.1]\nfile=second\n", "ABC123-01", "first"},
        {"one trailing dot matches", "[ABC123-01.]\nfile=dot\n", "ABC123-01", "dot"},
        {"two trailing dots do not", "[ABC123-01..]\nfile=dots\n", "ABC123-01", nullptr},
        {"a longer section never matches", "[ABC123-01X]\nfile=x\n", "ABC123-01", nullptr},
        {"fwinfo takes part", "[fwinfo]\nfile=info\n", "FWINFO-2", "info"},
        {"a shorter match after a full one is not tried", "[ABC123]\nfile=a\n[AB]\nfile=b\n", "ABC123", "a"},
        {"best kept without the file key: not found", "[AB]\nfile=b\n[ABC]\nversion=1\n", "ABCD", nullptr},
    };
    int n = 0;
    for (const match_case& c : cases) {
        std::string path = build({{"INFO", c.info}}, ("m" + std::to_string(n++)).c_str());
        kpx_archive a{};
        ASSERT_EQ(kpx_init(&a, path.c_str()), 0) << c.what;
        kpx_part p{};
        int r = kpx_find_part(&a, &p, c.part_number, KPX_PART_FPGA);
        if (c.file == nullptr) {
            EXPECT_EQ(r, -1) << c.what;
        } else {
            ASSERT_EQ(r, 0) << c.what;
            EXPECT_STREQ(p.file, c.file) << c.what;
        }
        kpx_fini(&a);
    }
}

TEST_F(KpxArchive, ImagesAreReadWholeWithTheMemberNameVersion)
{
    open_standard();
    kpx_part p;
    ASSERT_EQ(kpx_open(&archive_, &p, "ABC123-01", KPX_PART_FPGA), 0);
    ASSERT_NE(p.image, nullptr);
    EXPECT_EQ(p.size, 16u);
    EXPECT_EQ(std::memcmp(p.image, "FPGA-IMAGE-BYTES", 16), 0);
    EXPECT_EQ(p.version.major, 2u);
    EXPECT_EQ(p.version.build, 7u);
    EXPECT_EQ(p.version.kind, VERSION_KIND_FOUR_PART);
    kpx_close(&p);
    EXPECT_EQ(p.image, nullptr);
    kpx_close(&p);

    ASSERT_EQ(kpx_open(&archive_, &p, "ABC123-01", KPX_PART_OPTROM), 0);
    EXPECT_EQ(p.size, 300u);
    EXPECT_EQ(p.image[299], 0x55);
    EXPECT_EQ(p.version.build, 5u) << "1.0.0 completed by rom_5.bin";
    EXPECT_EQ(p.version.kind, VERSION_KIND_FOUR_PART);
    kpx_close(&p);

    ASSERT_EQ(kpx_open(&archive_, &p, "ABC999-01", KPX_PART_SMPCTRL), 0) << "an empty member";
    EXPECT_EQ(p.size, 0u);
    EXPECT_NE(p.image, nullptr);
    EXPECT_EQ(p.version.kind, VERSION_KIND_BUILD_ONLY);
    kpx_close(&p);

    kpx_version v;
    ASSERT_EQ(kpx_part_version(&archive_, "ABC123-01", &v, KPX_PART_FPGA), 0);
    EXPECT_EQ(v.major, 2u);
    EXPECT_EQ(v.build, 7u);
    EXPECT_EQ(kpx_part_version(&archive_, "nothing", &v, KPX_PART_FPGA), -1);
    EXPECT_EQ(v.kind, VERSION_KIND_UNKNOWN);
    EXPECT_EQ(kpx_part_version(&archive_, "ABC123-01", nullptr, KPX_PART_FPGA), -1);
    EXPECT_EQ(kpx_open(&archive_, &p, nullptr, KPX_PART_FPGA), -1);
}

TEST_F(KpxArchive, DamagedOrAbsentMembersGiveNoImage)
{
    struct member_case {
        const char* what;
        member image;
    };
    const member_case cases[] = {
        {"member named but absent", {"other.bin", "x"}},
        {"truncated member", {"img.bin", "IMAGE-BYTES", damage::short_data}},
        {"bad CRC", {"img.bin", "IMAGE-BYTES", damage::bad_crc}},
    };
    int n = 0;
    for (const member_case& c : cases) {
        std::string path = build({{"INFO", "[P]\nfile = img.bin\n"}, c.image}, ("d" + std::to_string(n++)).c_str());
        kpx_archive a{};
        ASSERT_EQ(kpx_init(&a, path.c_str()), 0) << c.what;
        kpx_part p;
        EXPECT_EQ(kpx_open(&a, &p, "P", KPX_PART_FPGA), -1) << c.what;
        EXPECT_EQ(p.image, nullptr) << c.what;
        kpx_fini(&a);
    }
}

TEST_F(KpxArchive, ZipMembersAreReadWithinTheirBounds)
{
    std::string path = build({{"INFO", "[s]\n"}, {"big.bin", std::string(4096, 'b')}, {"Case", "c"}});
    unzFile z = nullptr;
    ASSERT_EQ(kpx_zip_open(&z, path.c_str()), 0);
    EXPECT_EQ(kpx_zip_locate(z, "Case"), 0);
    EXPECT_EQ(kpx_zip_locate(z, "case"), -1);
    EXPECT_EQ(kpx_zip_member_size(z, "big.bin", KPX_MEMBER_MAX), 4096u);
    EXPECT_EQ(kpx_zip_member_size(z, "big.bin", 4095), KPX_SIZE_NONE);
    EXPECT_EQ(kpx_zip_member_size(z, "none", KPX_MEMBER_MAX), KPX_SIZE_NONE);
    std::vector<uint8_t> buf(4096);
    EXPECT_EQ(kpx_zip_read(z, "big.bin", buf.data(), 4095), -1) << "a buffer too small is never overrun";
    EXPECT_EQ(kpx_zip_read(z, "big.bin", buf.data(), 4096), 4096);
    kpx_zip_close(&z);
    EXPECT_EQ(z, nullptr);
    kpx_zip_close(&z);
}

TEST_F(KpxArchive, HeaderFromFwinfo)
{
    struct header_case {
        const char* what;
        const char* fwinfo;
        uint32_t valid;
        uint32_t version[4];
        uint32_t year, month, day, revision;
    };
    const header_case cases[] = {
        {"full", "version=1.2.3\nname=n\ndate=20140508\nrev=12\n", 1, {1, 2, 3, 0}, 2014, 5, 8, 12},
        {"one-number version", "version=42\n", 1, {0, 0, 0, 42}, 0, 0, 0, 0},
        {"seven-digit date", "version=1.2.3.4\ndate=2014050\n", 1, {1, 2, 3, 4}, 0, 0, 0, 0},
        {"bad version", "version=1.2\nname=n\n", 0, {0, 0, 0, 0}, 0, 0, 0, 0},
        {"no version", "name=n\n", 0, {0, 0, 0, 0}, 0, 0, 0, 0},
    };
    int n = 0;
    for (const header_case& c : cases) {
        std::string info = std::string("[fwinfo]\n") + c.fwinfo;
        std::string path = build({{"INFO", info}}, ("h" + std::to_string(n++)).c_str());
        kpx_archive a{};
        ASSERT_EQ(kpx_init(&a, path.c_str()), 0) << c.what;
        kpx_info h{};
        ASSERT_EQ(kpx_read_info(&a, &h), 0);
        EXPECT_EQ(h.valid, c.valid) << c.what;
        if (c.valid) {
            for (int i = 0; i < 4; ++i)
                EXPECT_EQ(h.version[i], c.version[i]) << c.what << " number " << i;
            EXPECT_EQ(h.year, c.year) << c.what;
            EXPECT_EQ(h.month, c.month) << c.what;
            EXPECT_EQ(h.day, c.day) << c.what;
            EXPECT_EQ(h.revision, c.revision) << c.what;
        }
        kpx_fini(&a);
    }
}

TEST_F(KpxArchive, ListingHasItsExactText)
{
    open_standard();
    testing::internal::CaptureStdout();
    kpx_list(&archive_);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "Firmware Archive Information:\n"
              "  Name = Brevon firmware\n"
              "  Description = All boards; FPGA and SMP\n"
              "  Version = 4.1.2.900\n"
              "  Revsion = 472560\n"
              "  Date = 05/08/2014\n"
              "\n"
              "Available firmware:\n"
              "  Part Number    Type  Version            File\n"
              "  ABC123-01      FPGA  1.2.3              fpga_2.0.1.7.bin\n"
              "  ABC123-01      SMP   1.2.3.66051        smp.hex\n"
              "  ABC123-01      OPTROM 1.0.0              rom_5.bin\n"
              "  ABC...-01      FPGA  9.9.9              wild.bin\n"
              "  ABC...-01      SMPCTRL Invalid            ctrl_3.bin\n"
              "  XY             SMPADAPT Invalid            adapt.bin\n");
}

TEST_F(KpxArchive, ListingWithoutAHeaderHasOnlyTheTable)
{
    std::string path = build({{"INFO", "[fwinfo]\nversion=1.2\n[P]\nfile=p.bin\n"}, {"p.bin", "p"}});
    ASSERT_EQ(kpx_init(&archive_, path.c_str()), 0);
    testing::internal::CaptureStdout();
    kpx_list(&archive_);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Available firmware:\n"
              "  Part Number    Type  Version            File\n"
              "  P              FPGA  Invalid            p.bin\n");
}

TEST_F(KpxArchive, FilePartVersionCodes)
{
    std::string path = build(standard_members());
    kpx_version v;
    kpx_file_query q{"ABC123-01", path.c_str()};
    EXPECT_EQ(kpx_file_part_version(&q, &v), 0);
    EXPECT_EQ(v.major, 2u);
    q.part_number = "none";
    EXPECT_EQ(kpx_file_part_version(&q, &v), 3);
    std::string missing = dir_.file("missing.kpx");
    q.path = missing.c_str();
    EXPECT_EQ(kpx_file_part_version(&q, &v), 2);
    std::string broken = build({{"fpga.bin", "x"}}, "broken.kpx");
    q.path = broken.c_str();
    EXPECT_EQ(kpx_file_part_version(&q, &v), 4);
}

TEST(KpxSem, CreatedOnceAndTheReaderRunsUnderIt)
{
    ASSERT_EQ(kpx_sem(), 0);
    EXPECT_EQ(kpx_sem(), -1);
    kpx_test::scratch_dir dir;
    std::string path = dir.file("fw.kpx");
    ASSERT_TRUE(kpx_test::write_zip(path, standard_members()));
    kpx_archive a{};
    ASSERT_EQ(kpx_init(&a, path.c_str()), 0);
    kpx_info h{};
    EXPECT_EQ(kpx_read_info(&a, &h), 0);
    EXPECT_EQ(h.valid, 1u);
    kpx_part p{};
    EXPECT_EQ(kpx_find_part(&a, &p, "ABC123-01", KPX_PART_FPGA), 0);
    EXPECT_EQ(kpx_find_part(&a, &p, "ABC123-01", KPX_PART_SMP), 0) << "the semaphore was given back";
    kpx_fini(&a);
    kpx_sem_destroy();
    EXPECT_EQ(kpx_sem(), 0);
    kpx_sem_destroy();
}

}  // namespace
