// The NOR backup against a test control device: a controller's history,
// erase counts and event log packed and restored with the commands the
// restore sends in their order; backups that are damaged, of another card
// or of another size, refused before anything is written; a split's half.
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_driver.h"
#include "handles/ops/nor_backup.h"
#include "handles/vxm_handle.h"
#include "qel/qel.h"

namespace {

using zmt_test::ctl_server;
using zmt_test::fake_driver;
using zmt_test::sysroot;

constexpr uint32_t k_lebs = 8;

template <typename T> void put(std::vector<uint8_t>& b, const T& v)
{
    const auto* p = reinterpret_cast<const uint8_t*>(&v);
    b.insert(b.end(), p, p + sizeof v);
}

// The card's log: one ECC correction of LEB 7 (chip 3, count 2) with a
// remove action.
std::vector<uint8_t> card_log()
{
    std::vector<uint8_t> b;
    zmt_mel_header h{};
    h.pads = 20;
    h.planes = 2;
    h.banks = 4;
    h.eb_count = k_lebs;
    h.log_version = ZMT_MEL_VERSION;
    std::strcpy(h.serial, "1234D5678");
    put(b, h);
    put(b, zmt_mel_entity{ZMT_MEL_ECC_CORRECTION, 4 + 2 + 4 + 8});
    put(b, uint16_t(7));
    put(b, uint32_t(1));
    put(b, uint16_t(3));
    put(b, uint16_t(40));
    put(b, uint32_t(2));
    put(b, zmt_mel_entity{ZMT_MEL_ACTION_REMOVE, 6});
    put(b, uint16_t(7));
    const uint32_t total = uint32_t(b.size());
    std::memcpy(b.data(), &total, sizeof total);
    return b;
}

// A blob of a raw backup given whole (lengths as the test wants them).
std::vector<uint8_t> deflated(const std::vector<uint8_t>& raw)
{
    std::vector<uint8_t> blob(qel::NOR_BACKUP_BYTES, 0);
    uLongf size = blob.size();
    EXPECT_EQ(compress2(blob.data(), &size, raw.data(), raw.size(), Z_DEFAULT_COMPRESSION), Z_OK);
    return blob;
}

std::vector<uint8_t> raw_backup(uint32_t n, uint32_t counts_given, const std::string& text, bool nul = true)
{
    std::vector<uint8_t> raw(sizeof(zamtrel_ioctl_history_data), 0);
    auto* h = reinterpret_cast<zamtrel_ioctl_history_data*>(raw.data());
    h->usage[0] = 10;
    put(raw, n);
    for (uint32_t i = 0; i < counts_given; ++i)
        put(raw, uint32_t(i * 100 + 5));
    raw.insert(raw.end(), text.begin(), text.end());
    if (nul)
        raw.push_back(0);
    return raw;
}

std::string inflated_text(const uint8_t* blob)
{
    std::vector<uint8_t> raw(1 << 20);
    uLongf size = raw.size();
    EXPECT_EQ(uncompress(raw.data(), &size, blob, qel::NOR_BACKUP_BYTES), Z_OK);
    const size_t at = sizeof(zamtrel_ioctl_history_data) + 4 + 4 * k_lebs;
    return std::string(reinterpret_cast<const char*>(raw.data() + at));
}

class NorBackup : public ::testing::Test {
protected:
    void SetUp() override
    {
        drv.extra[ZAMTREL_IOCTL_QUERY_DEVICE_STATE] = [](void* a) {
            static_cast<zamtrel_ioctl_device_state*>(a)->client_state = 1;   // detached
            return 0;
        };
        drv.extra[ZAMTREL_IOCTL_GET_HISTORY_DATA] = [](void* a) {
            auto* h = static_cast<zamtrel_ioctl_history_data*>(a);
            std::memset(h, 0, sizeof *h);
            h->usage[0] = 10;
            return 0;
        };
        drv.extra[ZAMTREL_IOCTL_QUERY_GEOMETRY] = [this](void* a) {
            auto* g = static_cast<zamtrel_ioctl_geometry*>(a);
            g->geometry.leb_count = lebs;
            g->geometry.planes = 2;
            g->geometry.banks = 4;
            g->geometry.total_pads = pads;
            return 0;
        };
        drv.extra[ZAMTREL_IOCTL_QUERY_ERASE_COUNTS] = [](void* a) {
            auto* rec = static_cast<zamtrel_ioctl_leb_counters*>(a);
            rec->reserved8[0] = k_lebs;
            auto* counts = reinterpret_cast<uint32_t*>(rec + 1);
            for (uint32_t i = 0; i < k_lebs && i < rec->wanted; ++i)
                counts[i] = i * 100 + 5;
            return 0;
        };
        drv.extra[ZAMTREL_IOCTL_QUERY_LEB_INFO] = [](void* a) {
            auto* rec = static_cast<zamtrel_ioctl_leb_info*>(a);
            rec->state = rec->leb == 3 ? 2 : 0;   // LEB 3 retired
            return 0;
        };
        drv.extra[ZAMTREL_IOCTL_QUERY_MEL] = [this](void* a) {
            uint32_t size = 0;
            std::memcpy(&size, a, sizeof size);
            if (size < log.size()) {
                const uint32_t wanted = uint32_t(log.size()) + 4096;
                std::memcpy(a, &wanted, sizeof wanted);
                return -ENOSPC;
            }
            std::memcpy(a, log.data(), log.size());
            return 0;
        };
        drv.extra[ZAMTREL_IOCTL_QUERY_DEVICE_INFO] = [this](void* a) {
            std::strcpy(static_cast<zamtrel_ioctl_device_info*>(a)->serial, serial.c_str());
            return 0;
        };
        drv.extra[ZAMTREL_IOCTL_SET_HISTORY_DATA] = [this](void* a) {
            trace.push_back("history " + std::to_string(static_cast<zamtrel_ioctl_history_data*>(a)->usage[0]));
            return 0;
        };
        drv.extra[ZAMTREL_IOCTL_SET_ERASE_COUNT] = [this](void* a) {
            auto* rec = static_cast<zamtrel_ioctl_set_erase_count*>(a);
            trace.push_back("count " + std::to_string(rec->first_leb) + "-" + std::to_string(rec->last_leb) + ":" +
                            std::to_string(rec->erase_count));
            return 0;
        };
        drv.extra[ZAMTREL_IOCTL_PLAYBACK_MEL_EVENT] = [this](void* a) {
            auto* ev = static_cast<zamtrel_ioctl_mel_event*>(a);
            std::string step = "event " + std::to_string(ev->type) + " " + std::to_string(ev->leb);
            for (unsigned c = 0; c < ZMT_MEL_CHIPS; ++c)
                if (ev->type == ZMT_MEL_EVENT_ECC_COUNTS && ev->u.ecc_counts[c] != 0)
                    step += " chip" + std::to_string(c) + "=" + std::to_string(ev->u.ecc_counts[c]);
            trace.push_back(step);
            return 0;
        };
        for (uint32_t cmd : {ZAMTREL_IOCTL_RESET_LEB_MAP, ZAMTREL_IOCTL_SET_LEB_MAP_HOLD, ZAMTREL_IOCTL_LL_ACCESS_BEGIN,
                             ZAMTREL_IOCTL_LL_ACCESS_END})
            drv.extra[cmd] = [this, cmd](void*) {
                trace.push_back(cmd == ZAMTREL_IOCTL_RESET_LEB_MAP ? "reset" : "map");
                return 0;
            };
        dev = std::make_unique<ctl_server>(root.device(0), drv.handler());
        ASSERT_EQ(qel_init(0, nullptr), 0u);
        ASSERT_EQ(qel::vxm_handle::create_by_name(&device, nullptr, "/dev/zmc0"), 0u);
    }
    void TearDown() override
    {
        delete device;
        qel_fini();
    }
    qel_result restore(const std::vector<uint8_t>& blob, bool split = false, uint16_t vc = 0)
    {
        trace.clear();
        error_record err{};
        return qel::restore_nor_backup(device, &err, blob.data(), split, vc);
    }

    sysroot root;
    fake_driver drv;
    std::unique_ptr<ctl_server> dev;
    qel::vxm_handle* device = nullptr;
    std::vector<uint8_t> log = card_log();
    std::string serial = "1234D5678";
    uint32_t lebs = k_lebs, pads = 20;
    std::vector<std::string> trace;
};

TEST_F(NorBackup, ControllerStateComesBackWhole)
{
    std::vector<uint8_t> blob(qel::NOR_BACKUP_BYTES, 0xAA);
    error_record err{};
    ASSERT_EQ(qel::build_nor_backup(device, &err, blob.data()), 0u) << err.message;
    // Actions are never replayed, so the backup holds none; the log is
    // compact.
    const std::string text = inflated_text(blob.data());
    EXPECT_EQ(text.find("<action"), std::string::npos) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    EXPECT_NE(text.find("<correction count=\"2\" chip=\"3\" peb=\"40\"/>"), std::string::npos) << text;
    EXPECT_FALSE(device->is_open(nullptr));

    ASSERT_EQ(restore(blob), 0u);
    // The retired LEB 3 keeps the device's own count.
    const std::vector<std::string> want = {"history 10", "count 0-0:5",   "count 1-1:105", "count 2-2:205",
                                           "count 4-4:405", "count 5-5:505", "count 6-6:605", "count 7-7:705",
                                           "map",        "reset",         "map",           "event 1 7 chip3=2",
                                           "map",        "map"};
    EXPECT_EQ(trace, want);
    EXPECT_FALSE(device->is_open(nullptr));
}

TEST_F(NorBackup, DamagedForeignOrMisfitBackupsWriteNothing)
{
    const std::string good_log =
        "<media_event_log version=\"3\" serial=\"1234D5678\" pads=\"20\"><event type=\"FPGA upset\" timestamp=\"1\" "
        "SBEU_count=\"0\" SBEU_fatal_count=\"0\" MBEU_count=\"0\"/></media_event_log>";
    std::vector<uint8_t> truncated = deflated(raw_backup(k_lebs, k_lebs, good_log));
    std::fill(truncated.begin() + 40, truncated.end(), 0);
    std::vector<uint8_t> flipped = deflated(raw_backup(k_lebs, k_lebs, good_log));
    flipped[20] ^= 0x55;
    struct row {
        const char* name;
        std::vector<uint8_t> blob;
        qel_result code;
    } const rows[] = {
        {"erased flash", std::vector<uint8_t>(qel::NOR_BACKUP_BYTES, 0xFF), 95},
        {"stream cut short", truncated, 95},
        {"stream damaged", flipped, 95},
        {"no room for the count", deflated(std::vector<uint8_t>(100, 0)), 95},
        {"counts past the end", deflated(raw_backup(5000, k_lebs, good_log)), 95},
        {"count beyond any card", deflated(raw_backup(0xFFFFFFFFu, 0, "")), 95},
        {"text without its end", deflated(raw_backup(k_lebs, k_lebs, good_log, false)), 95},
        {"no log element", deflated(raw_backup(k_lebs, k_lebs, "<other/>")), 95},
        {"malformed event", deflated(raw_backup(k_lebs, k_lebs, "<media_event_log><event/></media_event_log>")), 95},
        {"another card", deflated(raw_backup(k_lebs, k_lebs, std::string(good_log).replace(good_log.find("1234"), 4, "9999"))), 63},
        {"other LEB count", deflated(raw_backup(k_lebs - 1, k_lebs - 1, good_log)), 11},
        {"fits", deflated(raw_backup(k_lebs, k_lebs, good_log)), 0},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(restore(r.blob), r.code) << r.name;
        if (r.code != 0)
            EXPECT_TRUE(trace.empty()) << r.name << ": " << trace.front();
        else
            EXPECT_EQ(trace.front(), "history 10") << r.name;
        EXPECT_FALSE(device->is_open(nullptr)) << r.name;
    }
}

TEST_F(NorBackup, SplitRestoresTheControllersHalfRenumbered)
{
    // A merged log of 40 pads: chip 5 is controller 1's chip 1, chip 9
    // controller 0's chip 5; the FPGA upset has no chip of either.
    const std::string merged =
        "<media_event_log version=\"3\" serial=\"1234D5678\" pads=\"40\">"
        "<event type=\"ecc correction\" leb=\"7\"><correction count=\"2\" chip=\"5\"/>"
        "<correction count=\"3\" chip=\"9\"/><action type=\"remove\" leb=\"7\"/></event>"
        "<event type=\"erase failure\" leb=\"6\"><failure chip=\"9\"/></event>"
        "<event type=\"FPGA upset\" timestamp=\"1\" SBEU_count=\"0\" SBEU_fatal_count=\"0\" MBEU_count=\"0\"/>"
        "</media_event_log>";
    const auto blob = deflated(raw_backup(k_lebs, k_lebs, merged));
    ASSERT_EQ(restore(blob, true, 0), 0u);
    EXPECT_EQ(trace.front(), "history 5");   // half the usage
    EXPECT_EQ(std::vector<std::string>(trace.end() - 6, trace.end()),
              (std::vector<std::string>{"reset", "map", "event 1 7 chip5=3", "event 2 6", "map", "map"}));

    // The second controller reports its own serial.
    EXPECT_EQ(restore(blob, true, 1), 63u);
    serial = "1234D5678P1";
    ASSERT_EQ(restore(blob, true, 1), 0u);
    EXPECT_EQ(std::vector<std::string>(trace.end() - 5, trace.end()),
              (std::vector<std::string>{"reset", "map", "event 1 7 chip1=2", "map", "map"}));
}

TEST_F(NorBackup, MergeOfTwoControllersSplitsBackIntoEachOnesOwn)
{
    // The second controller answers as the first, with its own state.
    fake_driver second;
    second.extra = drv.extra;
    bool second_attached = true;
    second.extra[ZAMTREL_IOCTL_QUERY_DEVICE_STATE] = [&](void* a) {
        static_cast<zamtrel_ioctl_device_state*>(a)->client_state = second_attached ? 6 : 1;
        return 0;
    };
    std::vector<zamtrel_ioctl_mid> rewrites;
    drv.extra[ZAMTREL_IOCTL_QUERY_MID] = [&](void* a) {
        rewrites.push_back(*static_cast<zamtrel_ioctl_mid*>(a));
        return 0;
    };
    ctl_server second_dev(root.device(1), second.handler());
    qel::vxm_handle* b = nullptr;
    ASSERT_EQ(qel::vxm_handle::create_by_name(&b, nullptr, "/dev/zmc1"), 0u);
    std::unique_ptr<qel::vxm_handle> own_b(b);

    std::vector<uint8_t> blob(qel::NOR_BACKUP_BYTES, 0);
    error_record err{};
    EXPECT_EQ(qel::merge_nor_backup(device, b, &err, blob.data()), 96u);
    EXPECT_STREQ(err.message, "Related device /dev/zmc1 is not in a valid state to handle request.");
    EXPECT_FALSE(device->is_open(nullptr));
    EXPECT_FALSE(b->is_open(nullptr));

    second_attached = false;
    b->flush_cache(nullptr);
    ASSERT_EQ(qel::merge_nor_backup(device, b, &err, blob.data()), 0u) << err.message;
    // Twice the pads; A's chip 3 stays 3, B's chip 3 becomes 7; no actions.
    const std::string text = inflated_text(blob.data());
    EXPECT_NE(text.find("pads=\"40\""), std::string::npos) << text;
    EXPECT_NE(text.find("chip=\"3\""), std::string::npos) << text;
    EXPECT_NE(text.find("chip=\"7\""), std::string::npos) << text;
    EXPECT_EQ(text.find("<action"), std::string::npos) << text;

    // Each controller of a later split gets its own event back, and half
    // the summed usage.
    ASSERT_EQ(restore(blob, true, 0), 0u);
    EXPECT_EQ(trace.front(), "history 10");
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "event 1 7 chip3=2"), 1);
    serial = "1234D5678P1";
    ASSERT_EQ(restore(blob, true, 1), 0u);
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "event 1 7 chip3=2"), 1);

    // The board EEPROM rewrite for two controllers.
    EXPECT_EQ(qel::request_vc_mid_rewrite(device, true, 2), 0);
    ASSERT_EQ(rewrites.size(), 1u);
    EXPECT_EQ(rewrites[0].op, ZMT_MID_OP_REWRITE_MULTI);
    EXPECT_EQ(rewrites[0].arg, 2u);
    EXPECT_FALSE(device->is_open(nullptr));
}

TEST(NorBackupChips, NumberingAcrossAChange)
{
    EXPECT_EQ(qel::nor_backup_merged_chip(5, false), 9u);
    EXPECT_EQ(qel::nor_backup_merged_chip(5, true), 13u);
    for (uint32_t chip = 0; chip < 16; ++chip) {
        uint32_t back = 99;
        const uint16_t vc = (chip / 4) % 2;
        ASSERT_TRUE(qel::nor_backup_split_chip(chip, vc, &back)) << chip;
        EXPECT_EQ(back, chip % 4 + 4 * (chip / 8)) << chip;
        EXPECT_FALSE(qel::nor_backup_split_chip(chip, 1 - vc, &back)) << chip;
        EXPECT_TRUE(qel::nor_backup_split_chip(qel::nor_backup_merged_chip(chip, vc == 1), vc, &back));
    }
    for (uint32_t chip = 0; chip < 8; ++chip)
        for (bool second : {false, true}) {
            uint32_t back = 99;
            ASSERT_TRUE(qel::nor_backup_split_chip(qel::nor_backup_merged_chip(chip, second), second ? 1 : 0, &back));
            EXPECT_EQ(back, chip);
        }
}

TEST(NorBackupPack, TheStreamMustFitTheRegion)
{
    zamtrel_ioctl_history_data history{};
    const uint32_t counts[] = {2, 5, 6};
    std::vector<uint8_t> out(qel::NOR_BACKUP_BYTES, 0xAA);
    EXPECT_EQ(qel::pack_nor_backup(out.data(), history, counts, "<media_event_log/>"), 0u);
    EXPECT_EQ(out.back(), 0u);   // zeros after the stream
    // Text that does not compress: more than the region holds.
    std::string noise(200000, ' ');
    uint32_t x = 12345;
    for (char& c : noise) {
        x = x * 1103515245u + 12345u;
        c = char(33 + (x >> 16) % 90);
    }
    EXPECT_EQ(qel::pack_nor_backup(out.data(), history, counts, noise.c_str()), 93u);
}

}  // namespace
