// Chain completion releases each EB header buffer once, and an append
// without a first unit splits at the packet-area end, on the memory channel.
#include "src/kernel/channel/req_fixture.h"

#include "channel/zmt_ioc.h"

#include <cstring>
#include <string>
#include <vector>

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

// A callback that gives its head back and, as another owner would, takes
// it from the pool again at once and refills it as a synchronous read chain
// with its own subordinates.
struct Refill {
    static zamtrel_channel *ch;
    static u32 subs;
    static brevon_request *taken;
    static void cb(brevon_request *r) {
        brevon_request_put(r);
        taken = brevon_request_get(ch, 0)->request;
        taken->type = BREVON_REQ_READ;
        taken->flags |= BREVON_RF_SYNC | BREVON_RF_IOCTX_DONE;
        taken->end_position = {7, 7, 7};
        for (u32 i = 0; i < subs; i++)
            brevon_request_get_chained(ch, 0, &taken);
    }
};
zamtrel_channel *Refill::ch;
u32 Refill::subs;
brevon_request *Refill::taken;

// Once the head's callback has run, completion touches no request of the
// chain: the new owner's I/O context is not marked done, its subordinates
// stay on its chain, and the finished chain is counted and recorded as the
// append it was.
TEST(ChainCompletion, HeadGivenBackByItsCallbackIsNotTouchedAgain) {
    struct Case {
        const char *what;
        u32 subs;
    } cases[] = {{"a lone append", 0}, {"an append chain of three", 2}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        EngineChannel ec;
        ASSERT_EQ(0, ec.setup());
        zamtrel_channel *ch = ec.get();
        brevon_request *h = brevon_request_get(ch, 0)->request;
        std::vector<brevon_request *> members;
        for (u32 i = 0; i < k.subs; i++)
            members.push_back(brevon_request_get_chained(ch, 0, &h));
        members.push_back(h);
        for (brevon_request *r : members) {
            r->type = BREVON_REQ_APPEND;
            r->chain_head = h;
            r->length = 512;
        }
        h->end_position = {100, 3, 0};
        h->callback = Refill::cb;
        Refill::ch = ch;
        Refill::subs = k.subs;
        Refill::taken = nullptr;
        const brevon_type_stats before[2] = {ec.eng()->type_stats[BREVON_REQ_APPEND],
                                             ec.eng()->type_stats[BREVON_REQ_READ]};
        const u32 free_before = ch->req.free_req_count;
        zmt_list list;
        zmt_list_init(&list);
        for (brevon_request *r : members)
            zmt_list_add_tail(&r->queue_link, &list);
        brevon_complete_requests(ch, &list);

        brevon_request *n = Refill::taken;
        ASSERT_EQ(h, n) << "the pool hands the head straight back";
        EXPECT_FALSE(zmt_ioctx_is_done(n->ioctx));
        u32 chained = 0;
        for (zmt_list *l = n->chain.next; l != &n->chain; l = l->next)
            chained++;
        EXPECT_EQ(k.subs, chained);
        EXPECT_EQ(free_before, ch->req.free_req_count) << "the old subordinates back, the new owner's held";
        EXPECT_EQ(before[0].count + 1, ec.eng()->type_stats[BREVON_REQ_APPEND].count);
        EXPECT_EQ(before[0].bytes + 512 * (k.subs + 1), ec.eng()->type_stats[BREVON_REQ_APPEND].bytes);
        EXPECT_EQ(before[1].count, ec.eng()->type_stats[BREVON_REQ_READ].count);
        EXPECT_EQ(100u, ch->res.last_append.position);
        EXPECT_EQ(3u, ch->res.last_append.leb);
        brevon_request_put_chain(&n->chain);
        brevon_request_put(n);
        EXPECT_EQ(ec->params.max_requests, (int)ch->req.free_req_count);
    }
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
