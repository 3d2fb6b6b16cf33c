// Raw media requests and geometry questions over a test control device that
// records every request as the driver would receive it, and the pad-list
// parser.
#include "handles/zmc_ll.h"

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_driver.h"

namespace {

using zmt_test::ctl_server;
using zmt_test::fake_driver;
using zmt_test::sysroot;

// A request as it arrived, with the data bytes that followed it.
struct seen_request {
    zamtrel_user_ll_request rec;
    std::vector<uint8_t> data;
};

class LowLevel : public ::testing::Test {
protected:
    void SetUp() override
    {
        drv.extra[ZAMTREL_IOCTL_GEOM_PAGE_INFO] = [this](void* a) {
            auto* p = static_cast<zamtrel_ioctl_geom_page_info*>(a);
            if (geometry_fails)
                return -EIO;
            p->capacity = p->page == 2 ? 4320 : 4096;
            p->nv_offset = 0x10000u * p->leb + 0x1000u * p->page;
            if (p->page == unanswered_page)
                p->capacity = p->nv_offset = 0xFFFFFFFFu;
            if (p->page == 7)
                p->capacity = 0xFFFFF000u;  // a size no page has
            return 0;
        };
        drv.extra[ZAMTREL_IOCTL_GEOM_LEB_INFO] = [this](void* a) {
            auto* l = static_cast<zamtrel_ioctl_geom_leb_info*>(a);
            if (geometry_fails)
                return -EIO;
            l->pages = 256;
            l->capacity = 1u << 20;
            return 0;
        };
        drv.extra[ZAMTREL_IOCTL_LL_REQUEST] = [this](void* a) {
            auto* rec = static_cast<zamtrel_user_ll_request*>(a);
            seen_request s;
            s.rec = *rec;
            auto* data = reinterpret_cast<uint8_t*>(rec + 1);
            // Bytes follow the record for appends, single-page programs
            // and reads only.
            const bool carries = rec->type == ZMC_LL_APPEND || rec->type == ZMC_LL_READ ||
                                 (rec->type == ZMC_LL_PROGRAM && rec->op == 1);
            if (carries)
                s.data.assign(data, data + rec->length);
            seen.push_back(s);
            for (uint32_t i = 0; i < 15; ++i)
                rec->completion[i] = 0xC0 + i;
            // A read fills its buffer with the request's number.
            if (rec->type == ZMC_LL_READ)
                std::memset(data, 0x50 + static_cast<int>(seen.size()), rec->length);
            return request_result;
        };
        dev = std::make_unique<ctl_server>(root.device(0), drv.handler());
        record = uzmc_open_by_name("/dev/zmc0");
        ASSERT_NE(record, nullptr);
        ch = uzmc_channel_open(record, 0);
        ASSERT_NE(ch, nullptr);
        ch->channel = 3;
    }
    void TearDown() override
    {
        if (ch)
            uzmc_channel_close(ch);
        if (record)
            uzmc_close(record);
    }
    const zamtrel_user_ll_request& last() const { return seen.back().rec; }

    sysroot root;
    fake_driver drv;
    std::unique_ptr<ctl_server> dev;
    zmc_record* record = nullptr;
    zmc_channel* ch = nullptr;
    bool geometry_fails = false;
    uint16_t unanswered_page = 0xFFFF;  // answers all ones
    int request_result = 0;
    std::vector<seen_request> seen;
};

TEST_F(LowLevel, RequestsCarryTheirTypeModeOperationAndFields)
{
    const std::vector<uint8_t> bytes(100, 0xAB);
    std::vector<uint8_t> buf(8192, 0);
    struct {
        const char* name;
        std::function<int()> call;
        uint32_t type, mode, op, page, leb, length, flags, mask1;
        size_t data_bytes;
    } const cases[] = {
        {"erase", [&] { return uzmc_ll_erase_leb(ch, 7); }, 0, 3, 5, 0, 7, 0, 0, 0, 0},
        {"page write", [&] { return uzmc_ll_write_page_flags(ch, 7, 1, bytes.data(), 100, 9); }, 6, 2, 1,
         0x71000, 7, 100, 9, 0, 100},
        // Three pages of 4096, 4320 and 4096 bytes programmed from the first.
        {"program", [&] { return uzmc_ll_program_pages(ch, 1, 1, 3, 4); }, 6, 2, 3, 0x11000, 1, 12512, 4, 0, 0},
        {"page read", [&] { return uzmc_ll_read_page(ch, 2, 2, buf.data()); }, 2, 3, 1, 0x22000, 2, 4320, 0,
         0xFFFFFFFFu, 4320},
        {"masked read", [&] { return uzmc_ll_read_masked(ch, 0x99, 5, 64, buf.data(), 3, 4, 2); }, 2, 3, 1, 0x99,
         5, 64, 2, 3, 64},
        {"packets", [&] { return uzmc_ll_read_packets(ch, 0x10, 6, 4, 512, buf.data()); }, 2, 3, 4, 0x10, 6,
         2048, 0, 0xFFFFFFFFu, 2048},
        {"append", [&] { return uzmc_ll_append(ch, 11, 100, bytes.data(), 7); }, 1, 7, 2, 0, 0, 100, 0, 0, 100},
        {"raw append", [&] { return uzmc_ll_append_raw(ch, 100, bytes.data(), 8); }, 1, 8, 1, 0, 0, 100, 0, 0,
         100},
        {"barrier", [&] { return uzmc_ll_barrier(ch, 5); }, 4, 5, 1, 0, 0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::memset(ch->completion, 0, sizeof ch->completion);
        ASSERT_EQ(c.call(), 0);
        const zamtrel_user_ll_request& r = last();
        EXPECT_EQ(r.channel, 3u);
        EXPECT_EQ(r.type, c.type);
        EXPECT_EQ(r.mode, c.mode);
        EXPECT_EQ(r.op, c.op);
        EXPECT_EQ(r.page, c.page);
        EXPECT_EQ(r.leb, c.leb);
        EXPECT_EQ(r.length, c.length);
        EXPECT_EQ(r.flags, c.flags);
        EXPECT_EQ(r.mask1, c.mask1);
        if (c.data_bytes != 0 && c.type != ZMC_LL_READ) {
            EXPECT_EQ(seen.back().data, std::vector<uint8_t>(c.data_bytes, 0xAB));
        }
        if (c.type == ZMC_LL_READ) {
            EXPECT_EQ(buf[c.data_bytes - 1], 0x50 + seen.size());
        }
        EXPECT_EQ(ch->completion[0], 0xC0u);
        EXPECT_EQ(ch->completion[14], 0xCEu);
    }
    EXPECT_EQ(seen[1].rec.reserved112[0], 0u) << "everything else is zero";
}

TEST_F(LowLevel, FailuresStillCopyCompletionWordsAndReadBytes)
{
    request_result = -EIO;
    std::vector<uint8_t> buf(64, 0);
    EXPECT_LT(uzmc_ll_read_plain(ch, 1, 2, 64, buf.data()), 0);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(ch->completion[3], 0xC3u);
    EXPECT_EQ(buf[63], 0x51u);

    // A sum of packets past 32 bits is refused without a request.
    EXPECT_EQ(uzmc_ll_read_packets(ch, 0, 0, 0x10000, 0x10000, buf.data()), -EINVAL);
    EXPECT_EQ(seen.size(), 1u);

    // Geometry that fails: the outputs say so, and a prepared read is not sent.
    geometry_fails = true;
    EXPECT_EQ(uzmc_geom_leb_page_count(ch, 1), 0xFFFF);
    EXPECT_EQ(uzmc_geom_leb_capacity(ch, 1), 0xFFFFFFFFu);
    EXPECT_EQ(uzmc_geom_page_capacity(ch, 1, 1), 0xFFFFFFFFu);
    uint16_t pages = 17;
    EXPECT_EQ(uzmc_geom_leb_info(ch, 1, &pages, nullptr, nullptr), -1);
    EXPECT_EQ(pages, 17);
    std::vector<uint8_t> block(sizeof(zamtrel_user_ll_request) + 4320, 0);
    EXPECT_EQ(uzmc_ll_prepare_page_read(ch, 1, 1, reinterpret_cast<zamtrel_user_ll_request*>(block.data())), -1);
    EXPECT_EQ(seen.size(), 1u);

    geometry_fails = false;
    EXPECT_EQ(uzmc_geom_leb_page_count(ch, 1), 256);
    ASSERT_LT(uzmc_ll_prepare_page_read(ch, 1, 2, reinterpret_cast<zamtrel_user_ll_request*>(block.data())), 0);
    EXPECT_EQ(last().op, 6u);
    EXPECT_EQ(last().flags, 3u);
    EXPECT_EQ(last().length, 4320u);
}

// Requests built from a page's size or place: when the geometry query fails
// (all ones), nothing is sent and the caller's buffer is left alone.
TEST_F(LowLevel, PagesTheGeometryDoesNotAnswerAreRefusedUnsent)
{
    std::vector<uint8_t> buf(8192, 0x11);
    struct {
        const char* name;
        bool fails;  // the query fails, or page 5 answers all ones
        std::function<int()> call;
    } const cases[] = {
        {"page read, query failed", true, [&] { return uzmc_ll_read_page(ch, 1, 1, buf.data()); }},
        {"page read, all ones", false, [&] { return uzmc_ll_read_page(ch, 1, 5, buf.data()); }},
        {"read at, query failed", true, [&] { return uzmc_ll_read_page_at(ch, 1, 1, 16, 64, buf.data(), 0); }},
        {"read at, all ones", false, [&] { return uzmc_ll_read_page_at(ch, 1, 5, 0, 64, buf.data(), 0); }},
        {"read at, offset past 32 bits", false,
         [&] { return uzmc_ll_read_page_at(ch, 1, 1, 0xFFFFF000u, 64, buf.data(), 0); }},
        {"program, first page", true, [&] { return uzmc_ll_program_pages(ch, 1, 1, 3, 0); }},
        {"program, a later page", false, [&] { return uzmc_ll_program_pages(ch, 1, 3, 4, 0); }},
        {"program, sum past 32 bits", false, [&] { return uzmc_ll_program_pages(ch, 1, 6, 2, 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        geometry_fails = c.fails;
        unanswered_page = 5;
        errno = 0;
        EXPECT_EQ(c.call(), -EINVAL);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_TRUE(seen.empty());
        EXPECT_EQ(buf, std::vector<uint8_t>(8192, 0x11));
    }
}

TEST(PadList, NumbersAndRanges)
{
    struct {
        const char* text;
        int result;
        std::vector<uint32_t> bits;
    } const cases[] = {
        {"", 0, {}},
        {"3-1", 0, {}},
        {"0,5-9,12", 0, {0, 5, 6, 7, 8, 9, 12}},
        {"1;2", -EINVAL, {1}},
        {"31-33,479", 0, {31, 32, 33, 479}},
        // A pad past the bitmap is refused, not written beyond it.
        {"2,480", -EINVAL, {2}},
        {"0-99999999999", -EINVAL, {}},
        {"4,", -EINVAL, {4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        uint32_t bitmap[16] = {};
        EXPECT_EQ(uzmc_parse_pad_list(bitmap, c.text), c.result);
        uint32_t want[16] = {};
        for (uint32_t b : c.bits)
            want[b / 32] |= 1u << (b % 32);
        EXPECT_EQ(std::memcmp(bitmap, want, sizeof want), 0);
    }
}

}  // namespace
