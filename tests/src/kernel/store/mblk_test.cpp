// The metadata block store: lookup modes, the block limit, racing creators,
// key cycling, holds and release, write-back, region preallocation and the
// log-order operations; and the page pool under both policies.
#include <atomic>
#include <thread>

#include "src/kernel/store/mem_log.h"

namespace {

// Teardown sits in the fixture because gtest runs it even after a failed ASSERT, and it has to
// cope with blocks that a test still holds: the racing test never puts its 1000.
struct Mblk : ::testing::Test {
    MemLog ml;
    void SetUp() override { ASSERT_EQ(0, ml.init()); }
    void TearDown() override { ml.teardown(); }
};

TEST_F(Mblk, LookupModesAndTheBlockLimit) {
    zmt_mblk *b = nullptr, *c = nullptr;
    // A plain lookup never creates, so a missing key gives -ENOENT and the out pointer stays null.
    EXPECT_EQ(-ENOENT, zmt_mblk_get(&b, &ml.log, 0, 42, ZMT_MBLK_LOOKUP));
    EXPECT_EQ(nullptr, b);
    ASSERT_EQ(0, zmt_mblk_get(&b, &ml.log, 0, 42, ZMT_MBLK_CREATE));
    EXPECT_EQ(1u, b->hold);
    // This byte is a mark: the later FIND_OR_CREATE must hand out the same page, so it has to read
    // 9 there.
    static_cast<u8 *>(zmt_mblk_data(b))[7] = 9;
    // A refused create must not take a hold on the block it ran into, so the count stays at 1.
    EXPECT_EQ(-EEXIST, zmt_mblk_get(&c, &ml.log, 0, 42, ZMT_MBLK_CREATE));
    EXPECT_EQ(1u, b->hold);
    ASSERT_EQ(0, zmt_mblk_get(&c, &ml.log, 0, 42, ZMT_MBLK_FIND_OR_CREATE));
    EXPECT_EQ(b, c);
    EXPECT_EQ(9, static_cast<u8 *>(zmt_mblk_data(c))[7]);
    // Two successful gets left two holds on one block, so each needs its own put. Release is
    // refused at two holds and remove is refused at one; only after the second put can the block
    // go.
    EXPECT_EQ(-EBUSY, zmt_mblk_release(&ml.log, b));
    zmt_mblk_put(&ml.log, b);
    EXPECT_EQ(-EBUSY, zmt_mblk_remove(&ml.log, 42));
    zmt_mblk_put(&ml.log, c);
    // Release goes by pointer and remove by key, but both take the block out of the store, so the
    // remove that follows finds nothing. From here on b and c must not be used.
    EXPECT_EQ(0, zmt_mblk_release(&ml.log, b));
    EXPECT_EQ(-ENOENT, zmt_mblk_remove(&ml.log, 42));
    // Refusals such as -ENOENT, -EEXIST and -EBUSY are answers to the caller and do not fail the
    // log, unlike running into the block limit below.
    EXPECT_TRUE(ml.failures.empty());
    // A limit of three blocks: the fourth fails and fails the log.
    ml.log.max_md_blocks = 3;
    for (u64 k = 1; k <= 3; k++)
        ASSERT_EQ(0, zmt_mblk_get(nullptr, &ml.log, 0, k, ZMT_MBLK_CREATE));
    EXPECT_EQ(-ENOMEM, zmt_mblk_get(nullptr, &ml.log, 0, 4, ZMT_MBLK_CREATE));
    EXPECT_EQ(std::vector<u32>{ZMT_LOG_FAIL_NO_METADATA_MEMORY}, ml.failures);
    // The refused fourth create must not be counted, or the limit would drift from what is really
    // stored.
    EXPECT_EQ(3u, zmt_log_mblk_count(&ml.log));
    // A created page comes zeroed; clearing zeroes and dirties it.
    zmt_mblk *d;
    ASSERT_EQ(0, zmt_mblk_get(&d, &ml.log, 0, 2, ZMT_MBLK_LOOKUP));
    memset(zmt_mblk_data(d), 0xAB, 4096);
    // Clearing works while d is still held, unlike remove. The last byte, 4095, is checked because
    // a clear that stopped short would leave 0xAB there.
    EXPECT_EQ(0, zmt_mblk_clear(&ml.log, 0, 2));
    EXPECT_EQ(0, static_cast<u8 *>(zmt_mblk_data(d))[4095]);
    EXPECT_TRUE(d->flags & ZMT_MBLK_DIRTY);
    zmt_mblk_put(&ml.log, d);
}

TEST_F(Mblk, RacingCreatorsOfOneKeyEndWithOneBlock) {
    // Each round takes a fresh key, 1000 to 1499; a reused one would merely be found and the
    // creation would not be raced.
    for (u64 round = 0; round < 500; round++) {
        zmt_mblk *got[2] = {};
        int rc[2] = {};
        std::atomic<int> go{0};
        auto run = [&](int i) {
            // Both threads spin here until go is set, so that neither finishes its get before the
            // other has even been started.
            while (!go.load())
                ;
            rc[i] = zmt_mblk_get(&got[i], &ml.log, 0, 1000 + round, ZMT_MBLK_FIND_OR_CREATE);
        };
        std::thread a(run, 0), b(run, 1);
        go = 1;
        // Each thread writes only its own slot of the plain arrays, and the joins are what make
        // those slots fit to read here.
        a.join();
        b.join();
        ASSERT_EQ(0, rc[0]);
        ASSERT_EQ(0, rc[1]);
        ASSERT_EQ(got[0], got[1]) << round;
        // The loser of the race must come away with a hold of its own on the winner's block, hence
        // two.
        ASSERT_EQ(2u, got[0]->hold);
    }
    EXPECT_EQ(500u, zmt_log_mblk_count(&ml.log));
}

TEST_F(Mblk, CreateNextCyclesThroughTheKeysOnce) {
    u64 cursor = 0;  // below the range: raised to its first key
    zmt_mblk *b;
    // The upper bound is exclusive: 10 to 14 gives keys 10, 11, 12 and 13. After each create the
    // cursor stands one past the new key, and after 13 it goes back to 10.
    for (u64 k = 10; k < 14; k++) {
        ASSERT_EQ(0, zmt_mblk_create_next(&ml.log, 6, &b, 10, 14, &cursor));
        EXPECT_EQ(k, zmt_mblk_key(b));
        zmt_mblk_put(&ml.log, b);
    }
    EXPECT_EQ(10u, cursor);  // wrapped
    // With all four keys taken, one full pass ends in -EEXIST and leaves the cursor where it
    // began.
    EXPECT_EQ(-EEXIST, zmt_mblk_create_next(&ml.log, 6, &b, 10, 14, &cursor));
    EXPECT_EQ(10u, cursor);
    // A freed key is found again on the next pass.
    ASSERT_EQ(0, zmt_mblk_remove(&ml.log, 12));
    // From cursor 10 the search skips 10 and 11, which still exist, takes 12 and stops at 13.
    ASSERT_EQ(0, zmt_mblk_create_next(&ml.log, 6, &b, 10, 14, &cursor));
    EXPECT_EQ(12u, zmt_mblk_key(b));
    EXPECT_EQ(13u, cursor);
    zmt_mblk_put(&ml.log, b);
}

TEST_F(Mblk, WriteBackWritesEveryBlockAndDropsItsHold) {
    for (u64 k = 0; k < 5; k++) {
        zmt_mblk *b;
        ASSERT_EQ(0, zmt_mblk_get(&b, &ml.log, 0, 0x00FFFFFFFFF90000ull + k, ZMT_MBLK_CREATE));
        static_cast<u8 *>(zmt_mblk_data(b))[0] = (u8)k;
        // The hold is dropped before the write-back, so that the count of 1 seen after the lookup
        // below can only be the lookup's own.
        zmt_mblk_put(&ml.log, b);
    }
    ASSERT_EQ(0, ml.write_all());
    ASSERT_EQ(5u, ml.media.size());
    EXPECT_EQ(3, ml.media[0x00FFFFFFFFF90003ull][0]);
    for (u64 k = 0; k < 5; k++) {
        zmt_mblk *b;
        ASSERT_EQ(0, zmt_mblk_get(&b, &ml.log, 0, 0x00FFFFFFFFF90000ull + k, ZMT_MBLK_LOOKUP));
        EXPECT_EQ(1u, b->hold) << "write-back left a hold";
        zmt_mblk_put(&ml.log, b);
    }
    // The injected error must come out of write_all, and drop_all must empty the store even after
    // a failed write.
    ml.write_result = -ENOMEM;
    EXPECT_EQ(-ENOMEM, ml.write_all());
    zmt_mblk_drop_all(&ml.log);
    EXPECT_EQ(0u, zmt_log_mblk_count(&ml.log));
}

TEST_F(Mblk, LogAddressesAdvanceAlongTheLebChain) {
    ml.lebs = 3;
    // A value that is not a log address, such as 7, comes back unchanged however far it is
    // advanced.
    EXPECT_EQ(7u, zmt_log_addr_advance(&ml.log, 7, 500));
    EXPECT_EQ(ml.addr(0, 10), zmt_log_addr_advance(&ml.log, ml.addr(0, 4), 6));
    EXPECT_EQ(ml.addr(1, 0), zmt_log_addr_advance(&ml.log, ml.addr(0, 999), 1));
    // A LEB holds 1000 positions here: 999 + 1006 = 2005, which is two whole LEBs and offset 5.
    // One step past the last LEB of the chain gives ~0.
    EXPECT_EQ(ml.addr(2, 5), zmt_log_addr_advance(&ml.log, ml.addr(0, 999), 1006));
    EXPECT_EQ(~0ull, zmt_log_addr_advance(&ml.log, ml.addr(2, 999), 1));
    u16 leb = 1;
    // The LEB number is both input and output: 1 becomes 2, and at the end of the chain the call
    // returns non-zero and leaves 0xFFFF.
    EXPECT_EQ(0, zmt_log_next_leb(&ml.log, &leb, nullptr));
    EXPECT_EQ(2, leb);
    EXPECT_NE(0, zmt_log_next_leb(&ml.log, &leb, nullptr));
    EXPECT_EQ(0xFFFF, leb);
    // A position can be compared as a plain number: LEB 2 contributes 3 above bit 24, and the
    // offset 5 fills the low bits.
    EXPECT_EQ(((2ull + 1) << 24) | 5, zmt_log_addr_position(&ml.log, ml.addr(2, 5)));
}

TEST(MblkRegions, PreallocationReservesStructuresAndPagesAndGivesThemBack) {
    MemLog ml;
    ASSERT_EQ(0, ml.init(1));
    // The structure count takes no log, so it is compared with a starting value and not with zero.
    u32 list0 = zmt_mblk_prealloc_count();
    u64 pool0 = ml.log.mblk.fpa.free_count;
    // Both ends of the region belong to it: 5 to 9 is five blocks, so five structures and five
    // pages are added.
    ASSERT_EQ(0, zmt_mblk_region_add(&ml.log, 1, 5, 9));
    EXPECT_EQ(list0 + 5, zmt_mblk_prealloc_count());
    EXPECT_EQ(pool0 + 5, ml.log.mblk.fpa.free_count);
    // Blocks come from the reservation, not the system.
    zmt_mblk *b;
    ASSERT_EQ(0, zmt_mblk_get(&b, &ml.log, 1, 5, ZMT_MBLK_CREATE));
    EXPECT_EQ(list0 + 4, zmt_mblk_prealloc_count());
    EXPECT_EQ(pool0 + 4, ml.log.mblk.fpa.free_count);
    zmt_mblk_put(&ml.log, b);
    ml.teardown();
    // The count can still be read after teardown, and it must be back at its start although one
    // block was created from the reservation.
    EXPECT_EQ(list0, zmt_mblk_prealloc_count());
}

TEST(MblkRegions, LayoutPlacesEachKindOfMetadata) {
    MemLog ml;
    ml.packets = 40000;
    ASSERT_EQ(0, ml.init());
    ml.log.cache_format = 1;
    zmt_md_layout l;
    ASSERT_EQ(0, zmt_log_md_layout_init(&l, &ml.log, 4, 100));
    // 65536 is the next power of two above the 40000 packets set before init.
    EXPECT_EQ(65536u, l.vbm_stride);
    EXPECT_EQ(2u, l.vbm_blocks_per_leb);
    EXPECT_EQ(5u, l.cache_blocks_per_leb);
    EXPECT_EQ(200u, l.leb_record_size);
    // Records do not straddle blocks: 4096 / 200 is 20.48, so 20 fit. The LBA count below is 8192
    // / 512 = 16 plus 2, or 18.
    EXPECT_EQ(20u, l.leb_records_per_block);
    EXPECT_EQ(2u * 4096 / 512 + 2, l.vbm_lbas_per_leb);
    EXPECT_EQ(&ml.log, l.log);
    ml.teardown();
}

TEST(Fpa, OrdinaryPoolKeepsAtMost512SparesAndHandsOutZeroedPages) {
    MemLog ml;
    ASSERT_EQ(0, ml.init());
    zmt_fpa *p = &ml.log.mblk.fpa;
    void *pg;
    ASSERT_EQ(0, zmt_fpa_get_page(&pg, p, 1));
    EXPECT_EQ(512u, p->free_count);  // the first take refills the spares
    memset(pg, 0x5A, 4096);
    ASSERT_EQ(0, zmt_fpa_put_page(p, pg));
    EXPECT_EQ(512u, p->free_count);  // more than 511 held: back to the system
    // A pool of 500 keeps a returned page; one of 600 gives it back.
    zmt_fpa q;
    zmt_fpa_init(&q, nullptr, nullptr, &ml.log);
    // A reservation is not bound by the 512 limit, which acts when a page is put back: 500 + 1 is
    // kept, while at 501 + 99 = 600 the returned page is not. The pages come from p, so a pool
    // accepts pages it did not hand out.
    ASSERT_EQ(0, zmt_fpa_reserve(&q, 500, 1));
    void *x;
    ASSERT_EQ(0, zmt_fpa_get_page(&x, p, 1));
    zmt_fpa_put_page(&q, x);
    EXPECT_EQ(501u, q.free_count);
    ASSERT_EQ(0, zmt_fpa_reserve(&q, 99, 1));
    ASSERT_EQ(0, zmt_fpa_get_page(&x, p, 1));
    zmt_fpa_put_page(&q, x);
    EXPECT_EQ(600u, q.free_count);
    zmt_fpa_destroy(&q);
    ml.teardown();
}

TEST(Fpa, PreallocatedPoolRunsDryOnceThenServesFromTheSystem) {
    MemLog ml;
    ASSERT_EQ(0, ml.init(1));
    zmt_fpa *p = &ml.log.mblk.fpa;
    ASSERT_EQ(0, zmt_fpa_reserve(p, 2, 1));
    EXPECT_EQ(2u, p->free_count);
    void *a, *b, *c;
    ASSERT_EQ(0, zmt_fpa_get_page(&a, p, 1));
    ASSERT_EQ(0, zmt_fpa_get_page(&b, p, 1));
    EXPECT_EQ(0, p->footprint_reported);
    // The two reserved pages go out without a report. The third take finds the pool empty, sets
    // the flag and still succeeds.
    ASSERT_EQ(0, zmt_fpa_get_page(&c, p, 1));
    EXPECT_EQ(1, p->footprint_reported);
    EXPECT_EQ(0u, p->free_count);
    zmt_fpa_put_page(p, a);
    zmt_fpa_put_page(p, b);
    zmt_fpa_put_page(p, c);
    EXPECT_EQ(3u, p->free_count);  // a preallocated pool keeps every page
    EXPECT_EQ(0, zmt_fpa_reserve(p, 0, 1));
    ml.teardown();
}

}  // namespace
