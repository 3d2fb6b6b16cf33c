// The card's info nodes read back through the info-key request: the tree of
// a two-channel card, the exact statistics lines, interval differences, the
// live geometry values and the removal.
#include <gtest/gtest.h>

#include "src/kernel/kinfo_read.h"

#include "kzmt_info.h"
#include "kzmt_mem.h"
#include "zmt_kinfo_roots.h"
#include "channel/zmt_channel.h"
#include "channel/zmt_req_engine.h"
#include "board/zmt_nand_kinfo.h"

#include <cstdio>
#include <memory>
#include <string>

namespace {

using zmt_test::kinfo_text;
using zmt_test::kinfo_value;

// A card of two channels whose geometry and engines are plain objects that the tests change
// directly. The nodes read these objects when asked, so ch and eng must outlive the tree; TearDown
// removes it before the members are destroyed.
class NandKinfo : public ::testing::Test {
protected:
    std::unique_ptr<zamtrel_channel> ch[2]{std::make_unique<zamtrel_channel>(), std::make_unique<zamtrel_channel>()};
    std::unique_ptr<zmt_chan_engine> eng[2]{std::make_unique<zmt_chan_engine>(), std::make_unique<zmt_chan_engine>()};
    zmt_card_kinfo ki{};

    // The order matters: the memory layer and the root come first, because the card's nodes hang
    // below the root.
    void SetUp() override {
        ASSERT_EQ(0, izmt_init_memory());
        ASSERT_EQ(0, zmt_kinfo_root_create());
        for (u32 i = 0; i < 2; i++) {
            zmt_nand_geometry &g = ch[i]->geom;
            // The fields stand in the order of the geom names in the first test, so field k of
            // channel i holds 100 * (i + 1) + k. For page_size, k = 2, that is 102 in channel 0
            // and 202 in channel 1, and a node wired to the wrong field or channel shows a wrong
            // number.
            u32 *v[] = {&g.num_erase_blocks, &g.block_num_pages, &g.page_size, &g.planes,
                        &g.data_pads, &g.total_pads, &g.banks, &g.ecc_correctable,
                        &g.ecc_chunk_size, &g.ecc_chunk_size_raw, &g.ecc_expected_bits, &g.ecc_hw_correction};
            for (u32 k = 0; k < 12; k++)
                *v[k] = 100 * (i + 1) + k;
            ch[i]->engine = eng[i].get();
        }
        zamtrel_channel *list[2] = {ch[0].get(), ch[1].get()};
        ASSERT_EQ(0, zmt_nand_kinfo_create(&ki, "zmc0", "0000:03:00.0", list, 2));
    }
    // Undoes SetUp in reverse. The first test has already removed ki by now, so
    // zmt_nand_kinfo_remove has to accept a second call on the same record.
    void TearDown() override {
        zmt_nand_kinfo_remove(&ki);
        zmt_kinfo_root_remove();
        izmt_cleanup_memory();
    }
};

// Builds the row expected from the stats node for one type. The empty precision in %20.lu makes a
// zero print no digits, leaving 20 blanks, while the type's %d still prints 0. The two columns
// before bytes are expected to be zero.
std::string stats_line(int type, unsigned long completed, unsigned long queued, unsigned long lat,
                       unsigned long bytes, unsigned long host, unsigned long groomer)
{
    char buf[256];
    std::snprintf(buf, sizeof buf, "%d %20.lu %5.lu %20.lu %20.lu %20.lu %20.lu %20.lu %20.lu\n", type, completed,
                  queued, lat, 0ul, 0ul, bytes, host, groomer);
    return buf;
}

// Unlike stats_line, this row has no queued column and puts groomer before host, so arguments
// cannot be carried over from one helper to the other unchanged.
std::string interval_line(int type, unsigned long completed, unsigned long lat, unsigned long bytes,
                          unsigned long groomer, unsigned long host)
{
    char buf[256];
    std::snprintf(buf, sizeof buf, "%d %20.lu %20.lu %20.lu %20.lu %20.lu %20.lu %20.lu\n", type, completed, lat,
                  0ul, 0ul, bytes, groomer, host);
    return buf;
}

TEST_F(NandKinfo, TwoChannelsWithTheirNodesAndGeometry) {
    EXPECT_EQ("0000:03:00.0\n", kinfo_text("zamtrel.zmc0.bus_id"));
    const char *geom[] = {"num-erase-blocks", "block-num-pages", "page-size", "planes",
                          "data-pads", "total-pads", "banks", "ecc_correctable",
                          "ecc_chunk_size", "ecc_chunk_size_raw", "ecc_expected_bits", "ecc_hw_correction"};
    for (int i = 0; i < 2; i++) {
        std::string dir = "zamtrel.zmc0.channels." + std::to_string(i);
        SCOPED_TRACE(dir);
        // The fixture sets no client, so the text is its newline alone.
        EXPECT_EQ("\n", kinfo_text(dir + ".client"));
        for (const char *n : {"client", "stats", "interval-stats"}) {
            zmt_test::kinfo_reply q = zmt_test::kinfo_request(dir + "." + n, 0, 0, 0);
            ASSERT_EQ(0, q.rc) << n;
            EXPECT_EQ(KZMT_INFO_TYPE_TEXT, q.rec.type) << n;
            EXPECT_EQ(0x124u, q.rec.mode) << n;
        }
        for (int k = 0; k < 12; k++) {
            zmt_test::kinfo_reply q = zmt_test::kinfo_request(dir + ".geom." + geom[k], 0, 0, 0);
            ASSERT_EQ(0, q.rc) << geom[k];
            EXPECT_EQ(KZMT_INFO_TYPE_INT32, q.rec.type);
            EXPECT_EQ(0x124u, q.rec.mode);
            EXPECT_EQ(100 * (i + 1) + k, kinfo_value(dir + ".geom." + geom[k])) << geom[k];
        }
    }
    // The values are the channel's own: a changed geometry reads changed.
    ch[1]->geom.page_size = 4096;
    EXPECT_EQ(4096, kinfo_value("zamtrel.zmc0.channels.1.geom.page-size"));
    // Two channels take the indices 0 and 1, so 2 is the first that must be missing.
    EXPECT_NE(0, zmt_test::kinfo_request("zamtrel.zmc0.channels.2", 0, 0, 0).rc);

    // Removal takes the card's subtree down to a geometry leaf, but the root and its version node
    // stay readable.
    zmt_nand_kinfo_remove(&ki);
    EXPECT_NE(0, zmt_test::kinfo_request("zamtrel.zmc0", 0, 0, 0).rc);
    EXPECT_NE(0, zmt_test::kinfo_request("zamtrel.zmc0.channels.0.geom.banks", 0, 0, 0).rc);
    EXPECT_EQ(0, zmt_test::kinfo_request("zamtrel.version", 0, 0, 0).rc);
}

TEST_F(NandKinfo, StatisticsLinesAndIntervalDifferences) {
    zmt_chan_engine &e = *eng[0];
    e.type_submits[1] = 12;
    // In order: completions, bytes, groomer bytes, host bytes and latency, with 4096 + 36864 =
    // 40960. The 12 submits against 10 completions give the 2 queued in the expected row.
    e.type_stats[1] = {10, 40960, 4096, 36864, 777};
    e.type_submits[9] = 3;
    e.type_stats[9] = {3, 3 * 512, 0, 3 * 512, 9};
    std::string want;
    for (int t = 0; t < 10; t++) {
        if (t == 1)
            want += stats_line(1, 10, 2, 777, 40960, 36864, 4096);
        else if (t == 9)
            want += stats_line(9, 3, 0, 9, 1536, 1536, 0);
        else
            want += stats_line(t, 0, 0, 0, 0, 0, 0);
    }
    EXPECT_EQ(want, kinfo_text("zamtrel.zmc0.channels.0.stats"));
    // Zero fields print as blanks of their width.
    const std::string blank_row = "0" + std::string(21, ' ') + std::string(6, ' ') + std::string(6 * 21, ' ') + "\n";
    // The blank row is spelled out by hand as a check on stats_line's format: 1 + 21 + 6 + 126 + 1
    // = 155 characters, each column counted with its leading space.
    EXPECT_EQ(blank_row, kinfo_text("zamtrel.zmc0.channels.1.stats").substr(0, blank_row.size()));

    std::string first;
    // Nothing has read this node yet, so the first interval equals the totals.
    for (int t = 0; t < 10; t++)
        first += t == 1 ? interval_line(1, 10, 777, 40960, 4096, 36864)
                 : t == 9 ? interval_line(9, 3, 9, 1536, 0, 1536) : interval_line(t, 0, 0, 0, 0, 0);
    // Reading the node starts a new interval, so an additional read between these checks would use
    // up the differences that the next one expects.
    EXPECT_EQ(first, kinfo_text("zamtrel.zmc0.channels.0.interval-stats"));
    // Read again without traffic: zeros.
    std::string quiet;
    for (int t = 0; t < 10; t++)
        quiet += interval_line(t, 0, 0, 0, 0, 0);
    EXPECT_EQ(quiet, kinfo_text("zamtrel.zmc0.channels.0.interval-stats"));
    // More traffic: the differences only; the totals keep counting.
    e.type_stats[1].count += 2;
    e.type_stats[1].bytes += 8192;
    e.type_stats[1].host_bytes += 8192;
    e.type_stats[1].latency_us += 23;
    std::string after;
    for (int t = 0; t < 10; t++)
        after += t == 1 ? interval_line(1, 2, 23, 8192, 0, 8192) : interval_line(t, 0, 0, 0, 0, 0);
    EXPECT_EQ(after, kinfo_text("zamtrel.zmc0.channels.0.interval-stats"));
    // Rows have equal width, so skipping the length of one lands on type 1. Its totals are 777 +
    // 23 = 800 for latency, 40960 + 8192 = 49152 bytes and 36864 + 8192 = 45056 host bytes; 12
    // completions now match the 12 submits, leaving none queued.
    EXPECT_EQ(stats_line(1, 12, 0, 800, 49152, 45056, 4096),
              kinfo_text("zamtrel.zmc0.channels.0.stats").substr(stats_line(0, 0, 0, 0, 0, 0, 0).size(),
                                                                   stats_line(1, 12, 0, 800, 49152, 45056, 4096).size()));
    // Each channel keeps its own interval.
    EXPECT_EQ(quiet, kinfo_text("zamtrel.zmc0.channels.1.interval-stats"));
}

}  // namespace
