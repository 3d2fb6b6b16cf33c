// The log's info directory read back through the info-key request.
#include <gtest/gtest.h>

#include "src/kernel/kinfo_read.h"

#include "kzmt_info.h"
#include "kzmt_mem.h"
#include "zmt_kinfo_roots.h"
#include "store/log/zmt_log.h"
#include "store/log/zmt_log_kinfo.h"

#include "src/kernel/store/card_log.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>

namespace {

using zmt_test::kinfo_text;

TEST(LogKinfo, LebCountsUnderTheLogsName) {
    ASSERT_EQ(0, izmt_init_memory());
    ASSERT_EQ(0, zmt_kinfo_root_create());
    kzmt_info_node *dev = nullptr;
    ASSERT_EQ(0, kzmt_info_create_dir(kzmt_info_root(), "zmtvxm0", &dev));
    auto log = std::make_unique<zmt_log>();
    std::strcpy(log->name, "zmtlog0");
    log->used_count = 17;
    log->free_count = 5;
    zmt_log_kinfo ki{};
    ASSERT_EQ(0, zmt_log_kinfo_create(&ki, log.get(), dev));
    for (const char *n : {"used_lebs", "free_lebs", "total_lebs"}) {
        zmt_test::kinfo_reply q = zmt_test::kinfo_request(std::string("zamtrel.zmtvxm0.zmtlog0.") + n, 0, 0, 0);
        ASSERT_EQ(0, q.rc) << n;
        EXPECT_EQ(KZMT_INFO_TYPE_TEXT, q.rec.type) << n;
        EXPECT_EQ(0x124u, q.rec.mode) << n;
    }
    EXPECT_EQ("17\n", kinfo_text("zamtrel.zmtvxm0.zmtlog0.used_lebs"));
    EXPECT_EQ("5\n", kinfo_text("zamtrel.zmtvxm0.zmtlog0.free_lebs"));
    EXPECT_EQ("22\n", kinfo_text("zamtrel.zmtvxm0.zmtlog0.total_lebs"));
    log->free_count = 0;   // read live
    EXPECT_EQ("0\n", kinfo_text("zamtrel.zmtvxm0.zmtlog0.free_lebs"));
    EXPECT_EQ("17\n", kinfo_text("zamtrel.zmtvxm0.zmtlog0.total_lebs"));

    // A second log of the same name cannot be created: its code, nothing made.
    zmt_log_kinfo again{};
    EXPECT_NE(0, zmt_log_kinfo_create(&again, log.get(), dev));
    EXPECT_EQ(nullptr, again.dir);
    EXPECT_EQ(0, zmt_log_kinfo_remove(&ki));
    EXPECT_EQ(nullptr, ki.dir);
    EXPECT_NE(0, zmt_test::kinfo_request("zamtrel.zmtvxm0.zmtlog0", 0, 0, 0).rc);
    zmt_kinfo_root_remove();
    izmt_cleanup_memory();
}

}  // namespace

// ---- the log's figures and LEB tables on the card model ----------------------

namespace {

class LogKinfoCard : public zmt_test::CardLog {
protected:
    kzmt_info_node *dev = nullptr;
    zmt_log_kinfo ki{};
    const std::string dir = "zamtrel.zmtvxm0.data.";

    void SetUp() override {
        CardLog::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(0, zmt_kinfo_root_create());
        ASSERT_EQ(0, kzmt_info_create_dir(kzmt_info_root(), "zmtvxm0", &dev));
        std::strcpy(log.name, "data");
        log.eb_layout = ch->eb_layout;
        log.packets_per_leb = packets_per_leb(2);
        log.md_layout.first_leb = 2;
        log.md_layout.leb_count = 4;  // LEBs 2 .. 5
        log.groom_leb = ZMT_NO_LEB;
    }
    void TearDown() override {
        zmt_log_kinfo_remove(&ki);
        zmt_kinfo_root_remove();
        CardLog::TearDown();
    }
    void create() { ASSERT_EQ(0, zmt_log_kinfo_create(&ki, &log, dev)); }
    void set(u16 leb, u32 valid, u32 peak) {
        log.lebs[leb].valid_packets = valid;
        log.lebs[leb].peak_valid_packets = peak;
    }
    std::string text(const char *node) { return kinfo_text(dir + node); }
};

std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *f, ...) {
    char b[512];
    va_list ap;
    va_start(ap, f);
    vsnprintf(b, sizeof b, f, ap);
    va_end(ap);
    return b;
}

TEST_F(LogKinfoCard, FiguresLineCountsPeaksAndTheAppendLebsRoom) {
    chain({2, 3, 4});
    set(2, 100, 150);  // peak above the count: kept
    set(3, 200, 50);   // peak below: raised to 200
    set(4, 30, 0);     // the append LEB
    log.used_packets = 3ull * log.packets_per_leb;
    log.free_packets = 7ull * log.packets_per_leb;
    log.groom_leb = 3;
    log.state.state = 5;
    log.flags = 0x22;
    create();
    const u64 P = log.eb_layout.packet_stride, Q = ch->geom.num_erase_blocks, B = ch->geom.leb_data_bytes;
    const u64 U = log.used_packets, F = log.free_packets;
    const u64 V = (u64)(H + T) * Q / P, S1 = 150 + 200 + 30, S0 = 100 + 200 + 30;
    const u64 room = zmt_log_eb_data_packets(&log, 4) - 30;
    EXPECT_EQ(fmt("0.1 %llu %llu %llu %llu %llu %llu %llu %llu\ngroomEB 3 state 5 flags 0x22.\n",
                  (unsigned long long)(U + F), (unsigned long long)(B * Q / P - (U + F)), (unsigned long long)U,
                  (unsigned long long)(F + room), (unsigned long long)V, (unsigned long long)(S1 - S0),
                  (unsigned long long)S0, (unsigned long long)(U - S1 - V)),
              text("stats"));
    EXPECT_EQ(200u, log.lebs[3].peak_valid_packets);
    EXPECT_EQ(150u, log.lebs[2].peak_valid_packets);
    EXPECT_EQ(fmt("%u %u %u\n", (u32)P, kSector, (u32)P - kSector), text("stats_static"));

    // A format that notes every packet in the index lists counts their
    // share of every LEB of the range.
    ch->format_type = 1;
    u64 lists = 0;
    for (u16 l = 2; l < 6; l++)
        lists += (8ull * packets_per_leb(l) + kSector - 1) / kSector;
    std::string s = text("stats");
    std::istringstream in(s);
    std::string version;
    u64 f[8];
    in >> version >> f[0] >> f[1] >> f[2] >> f[3] >> f[4] >> f[5] >> f[6] >> f[7];
    EXPECT_EQ(V + lists, f[4]) << s;
    EXPECT_EQ(U - S1 - V - lists, f[7]) << s;
    ch->format_type = 0;
}

TEST_F(LogKinfoCard, LebRowsInLebOrderAndInLogOrder) {
    chain({4, 2, 3});
    set(2, 10, 12);
    set(3, 40, 0);
    set(4, 5, 5);
    ASSERT_EQ((u32)ZMT_LEB_FUNC_UNKNOWN, log.lebs[5].functional_state.state);  // not yet examined
    log.lebs[3].process_state.state = ZMT_LEB_PROC_GROOM;
    ch->leb_info[3].flags |= ZMT_LEB_INFO_FOOTER_RESERVED;
    create();
    auto row = [&](u16 l) {
        const zmt_log_leb &r = log.lebs[l];
        u32 k = packets_per_leb(l), d = zmt_log_eb_data_packets(&log, l), m = r.peak_valid_packets,
            w = r.valid_packets;
        return fmt("0.1 %5u %8llu %5u %5u %10u %10u %10u %10u %10u %10u %10u %10u %10u %10u %2u\n", l,
                   (unsigned long long)r.sequence, r.prev, r.next, k, log.packets_per_leb - k, k - m, m, k - d, w,
                   m - w, d > m ? d - m : 0, r.functional_state.state, r.process_state.state,
                   ch->leb_info[l].flags & 1);
    };
    const std::string dashed = "    5 ----- ----- -------- -------- -------- -------- ---------- ---------- ----- "
                               "----------\n";
    // Rendering raises the peaks first, so the rows read the raised values.
    std::string got = text("leb_stats");
    EXPECT_EQ(40u, log.lebs[3].peak_valid_packets);
    std::string want = row(2) + row(3) + row(4) + dashed;
    for (u32 l = 6; l < 2u + log.leb_count; l++)
        want += log.lebs[l].functional_state.state == ZMT_LEB_FUNC_UNKNOWN ? fmt("%5u ----- ----- -------- -------- "
                                                                                  "-------- -------- ---------- "
                                                                                  "---------- ----- ----------\n",
                                                                                  l)
                                                                            : row((u16)l);
    EXPECT_EQ(want, got);
    EXPECT_EQ(row(4) + row(2) + row(3), text("leb_stats_by_seq"));

    // No used LEB: an empty table.
    chain({});
    EXPECT_EQ("", text("leb_stats_by_seq"));

    // Damaged links that lead back into the chain: the walk ends after as
    // many rows as the channel has LEBs.
    chain({4, 2, 3});
    log.lebs[3].next = 2;
    std::string looped = text("leb_stats_by_seq");
    ASSERT_EQ(log.chan_lebs, (u32)std::count(looped.begin(), looped.end(), '\n'));
    EXPECT_EQ(0u, looped.find(row(4) + row(2) + row(3) + row(2)));
}

// The LEBs' VBM queue, oldest committed stamp first, with the mark on the
// first entry not older than the threshold.
TEST_F(LogKinfoCard, PtrimListOnlyForALogThatKeepsRecords) {
    chain({2, 3, 4});
    create();
    EXPECT_EQ("<-2>", text("ptrim_stats"));
    zmt_log_kinfo_remove(&ki);

    log.vbm_keep = 1;
    log.vbm_queue.next = log.vbm_queue.prev = &log.vbm_queue;
    const struct {
        u16 leb;
        u64 committed, in_flight;
    } q[] = {{3, 0x40000010, 0x40000010}, {2, 0x80000000, 0x80000020}, {4, 0xC0000000, 0xC0000000}};
    for (const auto &e : q) {
        zmt_log_leb &r = log.lebs[e.leb];
        r.vbm_committed = e.committed;
        r.vbm_in_flight = e.in_flight;
        r.vbm_link.prev = log.vbm_queue.prev;
        r.vbm_link.next = &log.vbm_queue;
        log.vbm_queue.prev->next = &r.vbm_link;
        log.vbm_queue.prev = &r.vbm_link;
    }
    log.vbm_threshold = 0x80000000;
    log.vbm_cursor_leb = 2;
    log.vbm_cursor_pos = 77;
    create();
    EXPECT_EQ("   0    3 0x40000010     0x40000010    \n"
              "   1    2 0x80000000     0x80000020    <===\n"
              "   2    4 0xc0000000     0xc0000000    \n"
              "Log size: 3, min 0x40000010    max 0xc0000000    \n"
              "Mid mark pos: 77, within LEB 2 time 0x80000000    \n",
              text("ptrim_stats"));

    // At most as many entries as the log has used LEBs.
    log.used_count = 2;
    std::string two = text("ptrim_stats");
    EXPECT_EQ(0u, two.find("   0    3 "));
    EXPECT_NE(std::string::npos, two.find("Log size: 2, min 0x40000010    max 0x80000020    \n")) << two;

    // A position past the trailer answers -EINVAL; the walk's stop frees the
    // snapshot.
    kzmt_info_node *node = nullptr;
    for (kzmt_info_link *at = ki.dir->handler.children.next; at != &ki.dir->handler.children; at = at->next) {
        kzmt_info_node *n = (kzmt_info_node *)((char *)at - offsetof(kzmt_info_node, sibling));
        if (!std::strcmp(n->name, "ptrim_stats"))
            node = n;
    }
    ASSERT_NE(nullptr, node);
    kzmt_info_data *dh = nullptr;
    ASSERT_EQ(0, kzmt_info_alloc_data_handle(node, nullptr, 0, &dh));
    u64 pos = 0;
    void *item = kzmt_info_seq_init(node, &pos, dh);
    ASSERT_NE(nullptr, item);
    EXPECT_EQ(0, kzmt_info_seq_show(node, (void *)(uintptr_t)3, dh));   // the trailer (2 entries)
    EXPECT_EQ(-EINVAL, kzmt_info_seq_show(node, (void *)(uintptr_t)4, dh));
    kzmt_info_seq_stop(node, item);
    EXPECT_EQ(nullptr, ki.ptrim);
    kzmt_info_free_data_handle(dh);
}

}  // namespace
