// Format geometry and request checks on a channel record built in code: the
// capacity rules, the parameter-store reserve, and the requests that must be
// refused before a format may start.
#include <gtest/gtest.h>

#include "channel/zmt_channel.h"
#include "store/format/zmt_format.h"

#include <vmk/log.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

// Decimal gigabyte, 10^9 bytes, in u64 so that products such as 1300 * G don't overflow 32 bits.
constexpr u64 G = 1000000000ull;

// Joins the captured log lines, indented, so a failed log expectation shows what was logged
// instead.
std::string log_text()
{
    std::string out;
    for (const std::string &l : vmk::log_lines())
        out += "  " + l + "\n";
    return out;
}

// A channel with only the fields these tests need. The braces in new zamtrel_channel{} zero the
// rest, so board overrides, adapter type and part flag stay off until a case sets them.
struct Chan {
    std::unique_ptr<zamtrel_channel> ch{new zamtrel_channel{}};
    // raw bytes = lebs x pages x page bytes
    explicit Chan(u64 raw_bytes, u32 page_bytes = 16000) {
        ch->bus_name = "fmt0";
        ch->geom.page_size = page_bytes;
        ch->geom.block_num_pages = 250;
        // With the default 16000-byte page, a LEB is 16000 * 250 = 4,000,000 bytes, so 100 GB
        // gives exactly 25000 LEBs. Raw sizes that are whole multiples of 4 MB come back
        // unrounded, which the cases sitting right on a table bound depend on. For other page
        // sizes the division drops a partial LEB.
        u64 per_leb = (u64)page_bytes * 250;
        ch->geom.num_erase_blocks = (u32)(raw_bytes / per_leb);
        ch->geom.default_sector_size = 512;
        ch->geom.alignment = 8;
        ch->geom.default_packet_stride = 512 + 8;
    }
};

TEST(FormatGeometry, CapacityRules)
{
    struct Case {
        const char *what;
        u64 raw;
        u32 board_default_mb, board_max_mb, adapter, iface;
        u8 part_flag;
        u64 want_default, want_max;
    } cases[] = {
        {"100 GB raw: 80 GB, x 108 / 100", 100 * G, 0, 0, 0, 0, 0, 80 * G, 86400000000ull},
        {"300 GB raw: 160 GB", 300 * G, 0, 0, 0, 0, 0, 160 * G, 172800000000ull},
        {"upper table bound is inclusive", 1280 * G, 0, 0, 0, 0, 0, 640 * G, 691200000000ull},
        {"part flag at 320 GB", 400 * G, 0, 0, 0, 0, 1, 320 * G, 353 * G},
        {"part flag elsewhere is ignored", 200 * G, 0, 0, 0, 0, 1, 160 * G, 172800000000ull},
        {"adapter 4", 200 * G, 0, 0, 4, 0, 0, 160 * G, 184320000000ull},
        {"adapter 5 before the board generation", 200 * G, 0, 0, 5, 2, 0, 160 * G, 184320000000ull},
        {"board generation", 200 * G, 0, 0, 0, 2, 0, 160 * G, 180 * G},
        {"board generation keeps 353 GB", 100 * G, 353000, 0, 0, 2, 0, 353 * G, 353 * G},
        {"board generation keeps 720 GB", 100 * G, 720000, 0, 0, 2, 0, 720 * G, 720 * G},
        {"board default 785 GB", 100 * G, 785000, 0, 0, 0, 0, 785 * G, 845 * G},
        {"board default 365 GB", 100 * G, 365000, 0, 0, 0, 0, 365 * G, 395 * G},
        {"board default 600 GB", 100 * G, 600000, 0, 0, 0, 0, 600 * G, 645 * G},
        {"board default 1205 GB", 100 * G, 1205000, 0, 0, 0, 0, 1205 * G, 1294 * G},
        {"board default 1294 GB stays", 100 * G, 1294000, 0, 0, 0, 0, 1294 * G, 1294 * G},
        {"board default 1300 GB stays", 100 * G, 1300000, 0, 0, 0, 0, 1300 * G, 1300 * G},
        {"board default without raw size", 1 * G, 200000, 0, 0, 0, 0, 200 * G, 216 * G},
        {"board maximum", 100 * G, 0, 95000, 0, 0, 0, 80 * G, 95 * G},
        {"board maximum below the default", 100 * G, 0, 50000, 0, 0, 0, 80 * G, 80 * G},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Chan k(c.raw);
        k.ch->board.default_capacity_mb = c.board_default_mb;
        k.ch->board.max_capacity_mb = c.board_max_mb;
        k.ch->adapter_type = c.adapter;
        k.ch->interface_kind = c.iface;
        k.ch->nand_part_flag = c.part_flag;
        zamtrel_ioctl_format_defaults g = {};
        // Starts nonzero so that the zero expected below proves the call wrote the field.
        g.overformat_disallowed = 7;
        ASSERT_EQ(0, zmt_format_compute_geometry(k.ch.get(), &g));
        EXPECT_EQ(c.want_default, g.factory_bytes);
        EXPECT_EQ(c.want_max, g.overformat_limit);
        EXPECT_EQ(0, g.overformat_disallowed);
        EXPECT_EQ(512u, g.sector_size);
        EXPECT_EQ(512ull << 48, g.lba_space_bytes);
    }
}

// 80 GB raw is already refused although 100 GB is accepted, and 1300 GB lies past the inclusive
// 1280 GB bound. No board default is set here. With one, even 1 GB raw passes, as the capacity
// rules show.
TEST(FormatGeometry, UnknownCapacity)
{
    for (u64 raw : {80 * G, 10 * G, 1300 * G}) {
        SCOPED_TRACE(raw);
        // Cleared per size, or the message from an earlier pass would satisfy the check.
        vmk::log_clear();
        Chan k(raw);
        zamtrel_ioctl_format_defaults g = {};
        EXPECT_EQ(-22, zmt_format_compute_geometry(k.ch.get(), &g));
        EXPECT_TRUE(vmk::log_contains("<3>zmterr fmt0: Unknown device capacity."));
    }
}

// A zero sector size falls back to the channel's default of 512. Without a store the reserve is
// forced to 0, whatever was asked. With one it is held between 128 sectors (512 * 128 = 0x10000,
// 4096 * 128 = 0x80000) and 2^17 sectors. A value inside the range is kept as it is: 0x20000 is no
// multiple of 520 and still comes back unchanged.
TEST(FormatGeometry, SectorSizeAndReserve)
{
    struct Case {
        u32 sector;
        u8 want_store;
        u64 reserve;
        u32 want_sector;
        u64 want_reserve;
    } cases[] = {
        {0, 0, 12345, 512, 0},
        {4096, 1, 0, 4096, 0x80000},
        {512, 1, 100, 512, 0x10000},
        {512, 1, 0x10000, 512, 0x10000},
        {512, 1, 1ull << 40, 512, 512ull << 17},
        {520, 1, 0x20000, 520, 0x20000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sector);
        Chan k(100 * G);
        zamtrel_ioctl_format_defaults g = {};
        g.sector_size = c.sector;
        g.create_store = c.want_store;
        g.store_reserve = c.reserve;
        ASSERT_EQ(0, zmt_format_compute_geometry(k.ch.get(), &g));
        EXPECT_EQ(c.want_sector, g.sector_size);
        EXPECT_EQ((u64)c.want_sector << 48, g.lba_space_bytes);
        EXPECT_EQ(c.want_reserve, g.store_reserve);
    }
}

// The largest sector is the smaller of a page's data and what one transfer
// word of the packetizer carries (1023 units of 8 bytes, less the packet
// header).
TEST(FormatGeometry, LargestSector)
{
    // 1023 * 8 = 8184, less the 8-byte header, is 8176. Pages up to that size set the limit
    // themselves, and an 8200-byte or larger page no longer raises it.
    struct Case {
        u32 page, largest;
    } cases[] = {{4096, 4096}, {6000, 6000}, {8176, 8176}, {8200, 8176}, {53760, 8176}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.page);
        Chan k(100 * G, c.page);
        u32 s = 0;
        EXPECT_EQ(0, zmt_format_sector_size(k.ch.get(), c.largest, &s));
        EXPECT_EQ(c.largest, s);
        // Adding 8 keeps the size a multiple of 8, so the refusal can only come from the upper
        // limit.
        EXPECT_EQ(-22, zmt_format_sector_size(k.ch.get(), c.largest + 8, &s));
    }
}

// The baseline that both request tests edit: 80 GB in 512-byte sectors, 156,250,000 of them, at
// rescan level 1. It must stay valid by itself, or a refused case could fail for something other
// than its edit.
zamtrel_ioctl_format good_request()
{
    zamtrel_ioctl_format q = {};
    q.sector_size = 512;
    q.sector_count = 80 * G / 512;
    q.fast_rescan = 1;
    return q;
}

// Every request that would leave an unusable format (or wrap the sector
// size's products) is refused with its reason; the geometry record of the
// defaults command refuses the same sector sizes.
TEST(FormatGeometry, BadRequestsRefused)
{
    // The messages are matched as fragments, so some rows stop before the text that follows. Two
    // rows guard 64-bit products: a sector of 0x10000 times 2^48 is 2^64, which wraps to 0, and
    // 2^60 sectors of 512 bytes are 2^69. The latter is reported as the largest u64 value, so the
    // product is saturated and not wrapped. One sector above the maximum gives 168,750,001 * 512 =
    // 86,400,000,512.
    struct Case {
        const char *what;
        void (*edit)(zamtrel_ioctl_format &);
        const char *message;
    } cases[] = {
        {"sector below 512", [](zamtrel_ioctl_format &q) { q.sector_size = 504; }, "Unsupported sector size 504"},
        {"sector not a multiple of 8", [](zamtrel_ioctl_format &q) { q.sector_size = 516; },
         "Unsupported sector size 516"},
        {"sector tiny", [](zamtrel_ioctl_format &q) { q.sector_size = 8; }, "Unsupported sector size 8"},
        {"sector above the page", [](zamtrel_ioctl_format &q) { q.sector_size = 16008; },
         "Unsupported sector size 16008 (a multiple of 8 from 512 to 8176 bytes)"},
        {"sector above what one transfer carries", [](zamtrel_ioctl_format &q) { q.sector_size = 8184; },
         "Unsupported sector size 8184"},
        {"sector whose x 2^48 wraps", [](zamtrel_ioctl_format &q) { q.sector_size = 0x10000; },
         "Unsupported sector size 65536"},
        {"sector all ones but aligned", [](zamtrel_ioctl_format &q) { q.sector_size = 0xFFFFFFF8u; },
         "Unsupported sector size 4294967288"},
        {"no capacity", [](zamtrel_ioctl_format &q) { q.sector_count = 0; },
         "Unsupported physical capacity (0), OS max 86400000000 bytes"},
        {"capacity above the maximum", [](zamtrel_ioctl_format &q) { q.sector_count = 86400000000ull / 512 + 1; },
         "Unsupported physical capacity (86400000512), OS max 86400000000 bytes"},
        {"capacity whose bytes wrap", [](zamtrel_ioctl_format &q) { q.sector_count = 1ull << 60; },
         "Unsupported physical capacity (18446744073709551615), OS max"},
        {"atomic writes at level 0",
         [](zamtrel_ioctl_format &q) {
             q.fast_rescan = 0;
             q.atomic_writes = 1;
         },
         "Atomic writes are not supported at requested fast rescan support level."},
        {"persistent trim at level 0",
         [](zamtrel_ioctl_format &q) {
             q.fast_rescan = 0;
             q.ptrim = 1;
         },
         "Persistent trim is not supported at requested fast rescan support level."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        vmk::log_clear();
        Chan k(100 * G);
        zamtrel_ioctl_format q = good_request();
        c.edit(q);
        // Copied after the edit, so the comparison below shows that a refusal leaves the caller's
        // request untouched.
        const zamtrel_ioctl_format before = q;
        EXPECT_EQ(-22, zmt_format_check_request(k.ch.get(), &q));
        EXPECT_TRUE(vmk::log_contains(std::string("<3>zmterr fmt0: ") + c.message)) << log_text();
        EXPECT_EQ(0, std::memcmp(&before, &q, sizeof q));
        zamtrel_ioctl_format_defaults g = {};
        g.sector_size = q.sector_size;
        // The defaults command sees only the sector size. Rows that break the capacity or the
        // feature level keep 512 and must therefore succeed here.
        EXPECT_EQ(q.sector_size == 512 ? 0 : -22, zmt_format_compute_geometry(k.ch.get(), &g));
    }
}

// The accepted side of the same limits. The exact maximum, 168,750,000 sectors, passes while one
// more is refused above, so the bound is inclusive.
TEST(FormatGeometry, GoodRequestsAccepted)
{
    struct Case {
        const char *what;
        void (*edit)(zamtrel_ioctl_format &);
    } cases[] = {
        {"as given", [](zamtrel_ioctl_format &) {}},
        {"default sector size", [](zamtrel_ioctl_format &q) { q.sector_size = 0; }},
        {"level 0 without features", [](zamtrel_ioctl_format &q) { q.fast_rescan = 0; }},
        {"largest sector a packet carries", [](zamtrel_ioctl_format &q) {
             q.sector_size = 8176;
             // The division rounds down to 10,567,514 sectors, or 86,399,994,464 bytes, so the
             // count stays just under the maximum.
             q.sector_count = 86400000000ull / 8176;
         }},
        {"exactly the maximum", [](zamtrel_ioctl_format &q) { q.sector_count = 86400000000ull / 512; }},
        {"features at level 1", [](zamtrel_ioctl_format &q) {
             q.ptrim = 1;
             q.atomic_writes = 1;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Chan k(100 * G);
        zamtrel_ioctl_format q = good_request();
        c.edit(q);
        EXPECT_EQ(0, zmt_format_check_request(k.ch.get(), &q));
    }
}

}  // namespace
