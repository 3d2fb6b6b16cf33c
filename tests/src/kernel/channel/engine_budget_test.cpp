// NAND parameter words: the estimate of a request and what the command
// builders charge for it must agree with the counting rule (3 per row, 2 per
// column; pad masks are not counted).
#include "src/kernel/channel/req_fixture.h"

#include <functional>
#include <vector>

namespace {

// SetUp does the channel bring-up because ASSERT_EQ returns from the function it is in: when setup
// fails there, gtest skips the test body, so no case runs on a half-built channel.
class EngineBudget : public ::testing::Test {
protected:
    EngineChannel ec;
    std::vector<u8> buf = std::vector<u8>(64 * 1024, 0);
    void SetUp() override {
        vmk::log_clear();
        ASSERT_EQ(0, ec.setup());
    }
};

TEST_F(EngineBudget, SinglePlaneParamChargesMatchTheEstimate) {
    struct Case {
        const char *what;
        u32 type;
        u32 length;
        // By the counting rule an erase sends only a row, 3 words, and a full page read sends
        // column and row, 2 + 3 = 5.
        u32 want_params;   // bank NAND params of bank 0, single plane
        std::function<void(zamtrel_channel *, brevon_request *)> build;
    } cases[] = {
        {"erase: one row", BREVON_REQ_ERASE, 0, 3,
         [](zamtrel_channel *ch, brevon_request *r) { brevon_build_erase(ch, r, r->leb); }},
        {"full page read: column and row", BREVON_REQ_READ, 4096, 5,
         [](zamtrel_channel *ch, brevon_request *r) {
             // The builder is called directly here, so the request's raw address is worked out
             // from its LEB and offset first.
             zmt_paddr_rec raw;
             zmt_nv_addr_to_raw_paddr(ch, zmt_nv_pack(r->leb, r->offset, 0), &raw);
             r->raw_addr = zmt_paddr_rec_pack(&raw);
             EXPECT_EQ(0, brevon_split_read(ch, r, r->length));
         }},
    };
    for (const auto &k : cases) {
        zamtrel_ioctx *ctx = brevon_request_get(ec.get(), 0);
        ASSERT_NE(nullptr, ctx);
        brevon_request *r = ctx->request;
        r->type = k.type;
        r->leb = 5;
        r->offset = 0;
        r->length = k.length;
        // The erase has length 0 and carries no data, so it gets neither a data op nor a scatter
        // list.
        if (k.length) {
            r->data_op = BREVON_OP_RAW_DATA;
            ASSERT_EQ(0, kzmt_sgl_map_bytes(r->sgl, buf.data(), k.length));
        }
        // Type, address, length and buffer must be set by now; the estimate is compared before
        // anything is built, the charge after.
        ASSERT_EQ(0, brevon_validate_request_chain(r)) << k.what;
        EXPECT_EQ(k.want_params, r->estimate[ZMT_RES_BANK_PARAM + 0]) << k.what;
        zamtrel_spin_lock_irqsave(&ec->issue_lock);
        k.build(ec.get(), r);
        zamtrel_spin_unlock_irqrestore(&ec->issue_lock);
        EXPECT_EQ(k.want_params, r->used[ZMT_RES_BANK_PARAM + 0]) << k.what;
        EXPECT_EQ(ZAMTREL_CHANNEL_RUNNING, zmt_chan_state(ec.get())) << k.what;
        // The mapping is undone while the request is still held, before the put returns it to the
        // pool.
        if (r->flags & (BREVON_RF_DMA_MAPPED_READ | BREVON_RF_DMA_MAPPED_WRITE))
            zmt_request_dma_unmap(r);
        brevon_request_put(r);
    }
}

}  // namespace
