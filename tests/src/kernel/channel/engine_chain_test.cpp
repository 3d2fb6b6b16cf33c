// Chain completion releases each EB header buffer once, and an append
// without a first unit splits at the packet-area end, on the memory channel.
#include "req_fixture.h"

#include "zmt_ioc.h"

#include <cstring>
#include <string>

namespace {

int g_kicks = 0;
int count_kick(zamtrel_channel *)
{
    g_kicks++;
    return 0;
}

u16 g_next = 1;
int next_append_leb(zamtrel_channel *, void *arg)
{
    auto *tr = static_cast<zmt_eb_transition *>(arg);
    *tr->leb = g_next++;
    std::memset(tr->header, 0xEB, 1024);
    *tr->header_bytes = 1024;
    return 0;
}

void complete(zamtrel_channel *ch, brevon_request *r)
{
    zmt_list list;
    zmt_list_init(&list);
    zmt_list_add_tail(&r->queue_link, &list);
    brevon_complete_requests(ch, &list);
}

// A member carrying an EB header completes before its chain head, whose own
// (stale) header index names a buffer another owner holds: that buffer must
// stay held, the member's goes back, the chain finishes once.
TEST(ChainCompletion, MemberHeaderBufferIsReleasedOnceAndHeadsStaleIndexIsLeftAlone) {
    EngineChannel ec;
    ASSERT_EQ(0, ec.setup());
    zmt_log_channel_ops ops{};
    ops.kick_vbm = count_kick;
    ec->log_ops = &ops;
    g_kicks = 0;
    Done::reset();
    brevon_request *h = brevon_request_get(ec.get(), 0)->request;
    brevon_request *m = brevon_request_get(ec.get(), 0)->request;
    for (brevon_request *r : {h, m}) {
        r->type = BREVON_REQ_NOOP;
        r->chain_head = h;
    }
    zmt_list_add_tail(&m->chain, &h->chain);
    h->pending = 2;
    h->callback = Done::cb;
    u32 mine = brevon_ioc_acquire(&ec->ioc_ebh);
    u32 other = brevon_ioc_acquire(&ec->ioc_ebh);
    ASSERT_NE(0xFFFFFFFFu, other);
    m->flags |= BREVON_RF_IOC_EBO;
    m->ioc_ebo = mine;
    h->ioc_ebo = other;

    complete(ec.get(), m);
    EXPECT_FALSE(ec->ioc_ebh.state[mine] & BREVON_IOC_IN_USE);
    EXPECT_EQ(0, Done::calls);
    complete(ec.get(), h);
    EXPECT_EQ(1, Done::calls);
    EXPECT_TRUE(ec->ioc_ebh.state[other] & BREVON_IOC_IN_USE);
    EXPECT_EQ(2, g_kicks);   // the member's completion and the chain's end
    brevon_ioc_release(&ec->ioc_ebh, (s32)other);
    brevon_request_put(h);   // the members went back with the chain
}

// An append without a first unit fills the append LEB up to its packet-area
// end and carries the rest into the next LEB, with host data ("dont-care")
// and without ("zeros"). The LEB change is paid from the crossing request's
// own budget, and a zero fill has no host transfer to account for.
class AppendSplit : public ::testing::TestWithParam<u32> {};

TEST_P(AppendSplit, SplitsAtThePacketAreaEndWithinItsBudget) {
    const u32 op = GetParam();
    vmk::clock_use_virtual();
    EngineChannel ec;
    ASSERT_EQ(0, ec.setup());
    zmt_eb_layout lay = {1024, 512, 512, 520};
    zmt_set_eb_layout(ec.get(), &lay);
    ec->eb_layout = lay;
    zmt_log_channel_ops ops{};
    ops.next_append_leb = next_append_leb;
    ec->log_ops = &ops;
    g_next = 1;
    brevon_intr_enable(ec.get());
    std::vector<u8> data(8192, 0x5A);
    std::vector<brevon_request *> held;
    auto get = [&](u32 type) {
        brevon_request *r = brevon_request_get(ec.get(), 0)->request;
        r->type = type;
        held.push_back(r);
        return r;
    };
    brevon_request *adv = get(BREVON_REQ_ADVANCE_APPEND_POINT);
    adv->leb = ec->res.write_pos.leb;
    ASSERT_EQ(0, brevon_submit_request(adv));
    ASSERT_EQ(1u, ec->res.write_pos.leb);
    const u32 E = zmt_leb_packet_end(ec.get(), 1);
    brevon_request *last = nullptr;
    u32 before = 0;
    while (ec->res.write_pos.leb == 1) {
        before = ec->res.write_pos.position;
        last = get(BREVON_REQ_APPEND);
        last->data_op = op;
        last->length = (u32)data.size();
        if (op != BREVON_OP_ZEROS) {
            ASSERT_EQ(0, kzmt_sgl_map_bytes(last->sgl, data.data(), last->length));
        }
        ASSERT_EQ(0, brevon_submit_request(last));
        ec.complete_all();
        ec.service();
        ASSERT_EQ(ZAMTREL_CHANNEL_RUNNING, zmt_chan_state(ec.get()))
            << ::testing::PrintToString(vmk::log_lines().back());
    }
    ASSERT_LT(before, E);
    EXPECT_EQ(1u, last->leb);
    EXPECT_EQ(before, last->offset);
    EXPECT_EQ(2u, last->end_position.leb);
    EXPECT_EQ(1024 + (data.size() - (E - before)), ec->res.write_pos.position);
    EXPECT_FALSE(log_has("used too many resources"));
    EXPECT_FALSE(log_has("Mismatch in request transferred"));
    ec.complete_all();
    ec.service();
    for (brevon_request *r : held)
        brevon_request_put(r);
}

INSTANTIATE_TEST_SUITE_P(DataOps, AppendSplit, ::testing::Values(BREVON_OP_DONT_CARE, BREVON_OP_ZEROS),
                         [](const ::testing::TestParamInfo<u32> &i) {
                             return std::string(i.param == BREVON_OP_ZEROS ? "Zeros" : "DontCare");
                         });

}   // namespace
