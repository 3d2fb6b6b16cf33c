// The NAND bus's timeline: transfers never overlap, never start before they
// can, and take the first gap that holds them, also one left before
// bookings made earlier.
#include <card/bus_timeline.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

using card::BusTimeline;
using std::chrono::nanoseconds;

namespace {

BusTimeline::time_point at(long long ns) { return BusTimeline::time_point{} + nanoseconds(ns); }
long long ns_of(BusTimeline::time_point t) { return (t - BusTimeline::time_point{}).count(); }

}  // namespace

// Booked in this order, each transfer ends where the row says: a later
// booking that can start earlier goes into the gap before the earlier ones
// when it fits there, else after the first booking it meets.
TEST(CardBusTimeline, TransfersTakeTheFirstGapThatHoldsThem)
{
    struct Book {
        long long t, len, end;
    };
    struct Row {
        const char *name;
        std::vector<Book> books;
    };
    const Row rows[] = {
        {"one after the other", {{0, 100, 100}, {0, 100, 200}, {50, 10, 210}}},
        {"a gap before an earlier booking", {{1000, 100, 1100}, {0, 100, 100}, {0, 900, 1000}}},
        {"a gap too small is passed", {{100, 100, 200}, {260, 40, 300}, {150, 50, 250}, {150, 70, 370}}},
        {"starts no earlier than it can", {{0, 10, 10}, {500, 10, 510}, {20, 10, 30}}},
        {"between two bookings exactly", {{0, 100, 100}, {300, 100, 400}, {0, 200, 300}, {0, 1, 401}}},
    };
    for (const Row &r : rows) {
        BusTimeline bus;
        for (size_t i = 0; i < r.books.size(); ++i) {
            const Book &b = r.books[i];
            EXPECT_EQ(b.end, ns_of(bus.book(at(b.t), nanoseconds(b.len)))) << r.name << ", booking " << i;
        }
    }
}

// Random bookings, some far behind the last ones, against every transfer
// booked: none overlaps another or starts before its time, and each takes
// the earliest time that holds it, clear of the transfers kept and after
// the end of those that fell out (the earliest-starting ones).
TEST(CardBusTimeline, RandomBookingsTakeTheEarliestFreeTime)
{
    struct Span {
        long long start, end;
    };
    std::mt19937 rng(7);
    for (int round = 0; round < 20; ++round) {
        BusTimeline bus;
        std::vector<Span> all, kept;
        long long now = 0, floor = 0;
        for (int i = 0; i < 400; ++i) {
            now += rng() % 60;
            const long long t = now - (long long)(rng() % 400) + 200, len = 1 + rng() % 50;
            long long want = std::max(t, floor);
            for (bool moved = true; moved;) {
                moved = false;
                for (const Span &s : kept)
                    if (want < s.end && want + len > s.start) want = s.end, moved = true;
            }
            const long long end = ns_of(bus.book(at(t), nanoseconds(len))), start = end - len;
            ASSERT_EQ(want, start) << "round " << round << " booking " << i << " at " << t << " for " << len;
            for (const Span &s : all)
                ASSERT_TRUE(end <= s.start || start >= s.end)
                    << "round " << round << " booking " << i << " [" << start << ", " << end << ") overlaps ["
                    << s.start << ", " << s.end << ")";
            all.push_back({start, end});
            kept.insert(std::upper_bound(kept.begin(), kept.end(), start,
                                         [](long long v, const Span &s) { return v < s.start; }),
                        {start, end});
            if (kept.size() > BusTimeline::kSlots) {
                floor = std::max(floor, kept.front().end);
                kept.erase(kept.begin());
            }
        }
    }
}
