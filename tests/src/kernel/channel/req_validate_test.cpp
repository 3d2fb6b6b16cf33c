// Chain validation, per-type estimates and the pick table.
#include "src/kernel/channel/req_fixture.h"

#include <functional>
#include <set>

namespace {

// Builds lone requests and chains on a one-bank channel, passes them to
// brevon_validate_request_chain and checks the return code, log lines, member statuses and
// resource estimates; the later tests call the pick and deferral functions directly, without
// submitting anything. head() and sub() take requests from the channel's pools, and validation may
// leave them DMA-mapped, so each must be unmapped before it is put back: release() does this for a
// lone request, the chain test in its own loop. The channel lives for one test, so changes to LEB
// records or budgets carry over between the cases of a table.
class Validate : public ::testing::Test {
public:
    EngineChannel ec;
    std::vector<u8> buf = std::vector<u8>(64 * 1024, 0);
    void SetUp() override {
        vmk::log_clear();
        ASSERT_EQ(0, ec.setup());
    }
    // A head with its own buffer of n bytes mapped.
    brevon_request *head(u32 type, u32 op, u32 len, u16 leb = 2) {
        // A null context is checked with EXPECT, since ASSERT macros work only in functions that
        // return void.
        zamtrel_ioctx *ctx = brevon_request_get(ec.get(), 0);
        EXPECT_NE(nullptr, ctx);
        brevon_request *r = ctx->request;
        r->type = type;
        r->data_op = op;
        r->length = len;
        r->leb = leb;
        // A zero length, or one above the 64 KiB of buf, leaves the scatter list empty.
        if (len && len <= buf.size()) {
            EXPECT_EQ(0, kzmt_sgl_map_bytes(r->sgl, buf.data(), len));
        }
        return r;
    }
    void release(brevon_request *r) {
        // A request that failed validation may hold no mapping, so the flags decide. The unmap
        // comes first because the request must still be owned while it is done.
        if (r->flags & (BREVON_RF_DMA_MAPPED_READ | BREVON_RF_DMA_MAPPED_WRITE))
            zmt_request_dma_unmap(r);
        brevon_request_put(r);
    }
    brevon_request *sub(brevon_request **h, u32 type) {
        // Takes the address of the head pointer and sets only the type: a member has no buffer
        // mapped, and the caller fills in any other field it needs.
        brevon_request *r = brevon_request_get_chained(ec.get(), 0, h);
        r->type = type;
        return r;
    }
};

TEST_F(Validate, ChainsFailAsAWholeWithTheFirstError) {
    // Write position set so that appends pass the append-point check.
    ec->res.write_pos.leb = 3;
    struct Case {
        const char *what;
        // Runs only when its case is reached, so requests are allocated and LEBs retired in table
        // order, not while the table is being built.
        std::function<brevon_request *(Validate *)> build;
        int rc;
        // Null means that the log is not checked. Many cases share -22, so the line tells which
        // check refused the request.
        const char *line;
    } cases[] = {
        {"append head, chain flag, noop member",
         [](Validate *t) {
             brevon_request *h = t->head(BREVON_REQ_APPEND, BREVON_OP_RAW_DATA, 4096);
             h->flags |= BREVON_RF_CHAIN;
             t->sub(&h, BREVON_REQ_NOOP);
             return h;
         },
         0, nullptr},
        {"append head and noop without chain flag",
         [](Validate *t) {
             // The same pair as in the case above but for BREVON_RF_CHAIN, so the missing flag
             // alone causes the -22.
             brevon_request *h = t->head(BREVON_REQ_APPEND, BREVON_OP_RAW_DATA, 4096);
             t->sub(&h, BREVON_REQ_NOOP);
             return h;
         },
         -22, nullptr},
        {"subordinate with a callback",
         [](Validate *t) {
             brevon_request *h = t->head(BREVON_REQ_NOOP, 0, 0);
             brevon_request *s = t->sub(&h, BREVON_REQ_NOOP);
             s->callback = Done::cb;
             return h;
         },
         -22, "subordinate request should not have callback function"},
        {"member -5 before a later type mismatch",
         [](Validate *t) {
             brevon_request *h = t->head(BREVON_REQ_PAGE_PROGRAM, BREVON_OP_RAW_DATA, 4096, 2);
             h->flags |= BREVON_RF_CHAIN;
             brevon_request *s = t->sub(&h, BREVON_REQ_PAGE_PROGRAM);
             s->data_op = BREVON_OP_RAW_DATA;
             // The highest of the 16 LEBs made by setup(). Retiring it below does not disturb
             // later cases, which use other LEBs.
             s->leb = 15;
             s->length = 8;
             zmt_leb_map_get_record(t->ec.get(), 15)->state = ZMT_LEB_STATE_RETIRED;
             // LEB 1 is not retired, so the type mismatch is this member's only fault. The chain
             // must still report the -5 of the member before it.
             t->sub(&h, BREVON_REQ_ERASE)->leb = 1;
             return h;
         },
         -5, "Write request failed - LEB 15 not mapped."},
        {"erase of a retired LEB",
         [](Validate *t) {
             // Erasing a retired LEB gives -22, where the page program to a retired LEB above
             // gives -5.
             zmt_leb_map_get_record(t->ec.get(), 4)->state = ZMT_LEB_STATE_RETIRED;
             return t->head(BREVON_REQ_ERASE, 0, 0, 4);
         },
         -22, "attempt to erase unmapped LEB 4"},
        {"packets append not a multiple of the packet",
         [](Validate *t) {
             brevon_request *h = t->head(BREVON_REQ_APPEND, BREVON_OP_PACKETS, 1000);
             h->packet_size = 512;
             h->packet_type = 0x90;
             return h;
         },
         -22, "bad size alignment (1000)"},
        {"append of zero bytes",
         [](Validate *t) { return t->head(BREVON_REQ_APPEND, BREVON_OP_RAW_DATA, 0); }, -22,
         "append message failed - bad size (zero)"},
        {"page program of packets",
         [](Validate *t) {
             brevon_request *h = t->head(BREVON_REQ_PAGE_PROGRAM, BREVON_OP_PACKETS, 4096);
             h->packet_size = 512;
             return h;
         },
         -22, "packet writes not supported"},
        {"page program not on a page boundary",
         [](Validate *t) {
             // 512 is a whole ECC chunk but not a whole page, so chunk alignment is not enough for
             // a page program.
             brevon_request *h = t->head(BREVON_REQ_PAGE_PROGRAM, BREVON_OP_RAW_DATA, 4096);
             h->offset = 512;
             return h;
         },
         -22, "not on a page boundary"},
        {"set append point to no LEB",
         [](Validate *t) { return t->head(BREVON_REQ_SET_APPEND_POINT, 0, 0, ZMT_NO_LEB); }, 0, nullptr},
        {"read of 2049 packets",
         [](Validate *t) {
             // One packet over the limit: 2049 x 8 is 16392, the size in the log line. The next
             // case, with 2048 packets, passes and so fixes the boundary.
             brevon_request *h = t->head(BREVON_REQ_READ, BREVON_OP_PACKETS, 2049 * 8);
             h->packet_size = 8;
             return h;
         },
         -22, "bad size (16392)"},
        {"read of 2048 packets",
         [](Validate *t) {
             brevon_request *h = t->head(BREVON_REQ_READ, BREVON_OP_PACKETS, 2048 * 8);
             h->packet_size = 8;
             return h;
         },
         0, nullptr},
        {"bad type",
         [](Validate *t) { return t->head(11, 0, 0); }, -22, "request failed bad type 11"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        // Without this a line logged by an earlier case could satisfy the check.
        vmk::log_clear();
        brevon_request *h = k.build(this);
        int rc = brevon_validate_request_chain(h);
        EXPECT_EQ(k.rc, rc);
        if (k.line) {
            EXPECT_TRUE(log_has(k.line)) << ::testing::PrintToString(vmk::log_lines());
        }
        // Every member carries the chain's outcome.
        std::vector<brevon_request *> all = {h};
        // The links point at the chain field inside each request, so its offset is subtracted to
        // get the request. The head's own field anchors the list and ends the walk; a lone request
        // has an empty list and stays the only entry.
        for (zmt_list *l = h->chain.next; l != &h->chain; l = l->next)
            all.push_back(reinterpret_cast<brevon_request *>(reinterpret_cast<u8 *>(l) -
                                                             offsetof(brevon_request, chain)));
        for (brevon_request *r : all) {
            EXPECT_EQ(h, r->chain_head);
            // One bad member turns the whole chain into failed noops with the same status: in the
            // -5 case the erase too carries -5, not an error of its own.
            if (rc) {
                EXPECT_TRUE(r->flags & BREVON_RF_FAILED);
                EXPECT_EQ((u32)BREVON_REQ_NOOP, r->type);
                EXPECT_EQ(rc, r->status);
            }
        }
        // A lone head is its own tail.
        EXPECT_TRUE(all.back()->flags & BREVON_RF_CHAIN_TAIL);
        for (brevon_request *r : all)
            if (r->flags & (BREVON_RF_DMA_MAPPED_READ | BREVON_RF_DMA_MAPPED_WRITE))
                zmt_request_dma_unmap(r);
        zmt_list chain;
        zmt_list_init(&chain);
        // The members move to a local list, in order, because the head is the anchor and not an
        // entry; it is put back separately, after them.
        while (!zmt_list_empty(&h->chain)) {
            zmt_list *l = h->chain.next;
            zmt_list_del(l);
            zmt_list_add_tail(l, &chain);
        }
        brevon_request_put_chain(&chain);
        brevon_request_put(h);
    }
}

TEST_F(Validate, EstimatesCountTheCommandsTheyWillUse) {
    // A masked read with one run of ones: 2 changes, 2 x 2 + 2 commands.
    std::vector<u8> mask(128, 0);
    // Counted from the lowest bit, the ones run from bit 4 to bit 15: one change at bit 4 and one
    // at bit 16.
    mask[0] = 0xF0;
    mask[1] = 0xFF;
    EXPECT_EQ(2u, zmt_mask_transitions(mask.data()));
    brevon_request *m = head(BREVON_REQ_MASKED_PAGE_READ, BREVON_OP_RAW_DATA, 4096);
    m->packet_mask = (u64)(uintptr_t)mask.data();
    ASSERT_EQ(0, brevon_validate_request_chain(m));
    EXPECT_EQ(6u, m->estimate[ZMT_RES_DEPKT_CMD]);
    EXPECT_EQ(1u, m->estimate[ZMT_RES_NAND_BUSY]);
    EXPECT_EQ(1u, m->used[ZMT_RES_NAND_BUSY]);
    release(m);

    // A packet read whose first LBA's low word wraps inside the run.
    struct Case {
        u64 lba;
        u32 depkt;
    } reads[] = {{0xFFFFFFFFull, 5}, {0x1FFFFFFFEull, 4}, {0x100000000ull, 4}};
    for (const auto &k : reads) {
        // 1024 bytes are two packets. From 0xFFFFFFFF the second LBA is 0x100000000, whose low
        // word is 0, and the wrap costs a fifth command. From 0x1FFFFFFFE the second ends in
        // 0xFFFFFFFF and four are enough.
        brevon_request *r = head(BREVON_REQ_READ, BREVON_OP_PACKETS, 1024);
        r->packet_size = 512;
        r->first_lba = k.lba;
        ASSERT_EQ(0, brevon_validate_request_chain(r));
        EXPECT_EQ(k.depkt, r->estimate[ZMT_RES_DEPKT_CMD]) << std::hex << k.lba;
        EXPECT_EQ(2u, r->route);
        release(r);
    }

    // A recorded failed pad is substituted unless the caller gave its own.
    ec->leb_info[2].failed_pad[0] = 3;
    // head() uses LEB 2 by default, the one whose pad was just marked as failed.
    for (u64 extra : {0ull, BREVON_RF_CALLER_SUBST}) {
        brevon_request *r = head(BREVON_REQ_READ, BREVON_OP_RAW_DATA, 4096);
        r->flags |= extra;
        ASSERT_EQ(0, brevon_validate_request_chain(r));
        EXPECT_EQ(extra == 0, (r->flags & BREVON_RF_SUBST) != 0);
        if (!extra) {
            EXPECT_EQ(3u, r->subst_pad[0]);
        }
        release(r);
    }
}

TEST_F(Validate, EstimateAboveTheChannelMaximumFails) {
    ec->res.max[ZMT_RES_FLUSH_PAGES] = 1;   // any write needs more
    // Gets the append past the append-point check, so that the budget is what fails it.
    ec->res.write_pos.leb = 3;
    brevon_request *h = head(BREVON_REQ_APPEND, BREVON_OP_RAW_DATA, 4096);
    EXPECT_EQ(-22, brevon_validate_request_chain(h));
    EXPECT_TRUE(log_has("resources requested (1 max)"));
    EXPECT_TRUE(log_has("failed (takes too many resources)"));
    // A refused request keeps no estimate, not even for resources that were within their limits.
    for (u32 i = 0; i < ZMT_RES_COUNT; i++)
        EXPECT_EQ(0u, h->estimate[i]);
    release(h);
}

TEST(PickTable, MatchesTheListedMembers) {
    std::set<int> none = {0, 16, 32, 48};
    std::set<int> go = {1, 17, 19, 33, 37, 41, 45, 49, 51, 53, 55, 57, 59, 61, 63};
    std::set<int> gr = {2, 3, 18, 34, 35, 38, 39, 42, 43, 46, 47, 50, 54, 58, 62};
    std::set<int> br = {8, 9, 10, 11, 12, 13, 14, 15, 24, 25, 26, 27, 40, 44, 56};
    for (int i = 0; i < 64; i++) {
        // The four sets share no index, so the order of these tests does not matter. The 15 left
        // over (4-7, 20-23, 28-31, 36, 52 and 60) expect brevon_pick_ordered.
        brevon_pick_fn want = none.count(i) ? nullptr
                              : go.count(i) ? brevon_pick_groomer_ordered
                              : gr.count(i) ? brevon_pick_groomer_bank_read
                              : br.count(i) ? brevon_pick_bank_read
                                            : brevon_pick_ordered;
        EXPECT_EQ(want, brevon_pick_table[i]) << "index " << i;
    }
}

TEST_F(Validate, OrderedPickRules) {
    // Two ordered candidates: the older wins unless an ordered chain is open.
    brevon_request host{}, groom{};
    // These requests live on the stack and come from no pool, so they are never put back.
    host.channel = groom.channel = ec.get();
    zmt_list_init(&host.queue_link);
    zmt_list_init(&groom.queue_link);
    struct Case {
        u64 host_seq, groom_seq;
        u8 chain_open;
        u32 mask;
        // A pick is held back only when pressure exceeds 2000 and four are in flight; the last two
        // cases each relax one of the two conditions.
        u32 pressure;
        u32 in_flight;
        brevon_request *want;
    } cases[] = {
        {5, 5, 0, 5, 0, 0, &host},     // equal: host
        {6, 5, 0, 5, 0, 0, &groom},    // groomer older
        {6, 5, 1, 5, 0, 0, &host},     // open chain keeps host
        {1, 0, 0, 36, 2001, 4, nullptr},  // pressure with 4 in flight: nothing
        {1, 0, 0, 36, 2001, 3, &host},    // 3 in flight: host
        {1, 0, 0, 36, 2000, 4, &host},    // below the threshold
    };
    for (const auto &k : cases) {
        host.submit_seq = k.host_seq;
        groom.submit_seq = k.groom_seq;
        // A pick sets charged on the request it returns, and both requests are reused by the next
        // case.
        host.charged = groom.charged = 0;
        ec.eng()->ordered_chain = k.chain_open;
        // The number in flight is ordered_head minus ordered_tail.
        ec->req.ordered_head = k.in_flight;
        ec->req.ordered_tail = 0;
        brevon_candidates c{};
        c.ordered_cand = &host;
        c.groomer_ordered_cand = &groom;
        c.pressure = k.pressure;
        EXPECT_EQ(k.want, brevon_pick_ordered(ec.get(), k.mask, &c)) << k.host_seq << "/" << k.groom_seq;
        if (k.want) {
            EXPECT_EQ(1u, k.want->charged);
        }
        // Restores the budgets, so that what one case charged does not limit the next.
        brevon_resources_init(ec.get());
    }
    ec->req.ordered_head = 0;
    // The 51st ordered pick in a row clears "reads have had their turn".
    __atomic_or_fetch(&ec->flags, ZMT_CHAN_READS_TURN, __ATOMIC_SEQ_CST);
    // The picks above may have counted too, so the streak starts from zero here. The candidates
    // below are empty: a pick with nothing to hand out still counts.
    ec.eng()->ordered_picks = 0;
    brevon_candidates c{};
    for (int i = 0; i < 50; i++)
        brevon_pick_groomer_ordered(ec.get(), ZMT_PICK_READS_TURN | 1, &c);
    EXPECT_TRUE(ec->flags & ZMT_CHAN_READS_TURN);
    brevon_pick_groomer_ordered(ec.get(), ZMT_PICK_READS_TURN | 1, &c);
    EXPECT_FALSE(ec->flags & ZMT_CHAN_READS_TURN);
}

TEST_F(Validate, ReadDeferralOnlyWithTheNewScheduler) {
    // setup() built one bank; the second exists only in this count and in bank_reads.
    ec->geom.banks = 2;
    ec.eng()->bank_reads[0] = 1;
    ec.eng()->bank_reads[1] = 1;
    brevon_candidates c{};
    ec->params.use_new_io_sched = 0;
    EXPECT_EQ(0u, brevon_defer_bank_reads(ec.get(), &c, 0));
    ec->params.use_new_io_sched = 1;
    // Five deferrals without the queue growing, then it lets reads go.
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(1u, brevon_defer_bank_reads(ec.get(), &c, 0)) << i;
    EXPECT_EQ(0u, brevon_defer_bank_reads(ec.get(), &c, 0));
    EXPECT_EQ(0u, ec.eng()->defer_count);
    // The count is back at zero, so this 0 comes from ZMT_PICK_READ in the mask and not from the
    // limit of five.
    EXPECT_EQ(0u, brevon_defer_bank_reads(ec.get(), &c, ZMT_PICK_READ));
    // Back to the count the channel was built with, before the destructor takes it apart.
    ec->geom.banks = 1;
}

}  // namespace
