// The timeline of the card's NAND bus in latency mode: the last transfers
// booked on it, by start, none overlapping. A transfer takes the first gap
// at or after the time it can start that holds it, so a bank whose command
// was booked late (its worker ran late) still uses the time the bus had
// free before the bookings made meanwhile, and the order the workers run in
// never leaves the bus idle while a bank had a transfer ready. Nothing
// starts before the floor: the end of the transfers that fell out of the
// list (the oldest go once it holds kSlots).
//
// Not thread-safe: the card model's mutex guards it.
#ifndef CARD_BUS_TIMELINE_H
#define CARD_BUS_TIMELINE_H

#include <algorithm>
#include <array>
#include <chrono>

namespace card {

class BusTimeline {
public:
    using time_point = std::chrono::steady_clock::time_point;
    static constexpr unsigned kSlots = 64;

    // Books a transfer of `len` starting at or after `t`; returns its end.
    time_point book(time_point t, std::chrono::nanoseconds len)
    {
        t = std::max(t, floor_);
        unsigned i = 0;
        for (; i < n_; ++i) {
            const Slot &o = slot_[i];
            if (o.end <= t) continue;
            if (o.start >= t + len) break;  // the gap before it holds the transfer
            t = o.end;
        }
        for (unsigned j = n_; j > i; --j) slot_[j] = slot_[j - 1];
        slot_[i] = {t, t + len};
        if (++n_ > kSlots) {  // the oldest falls out
            floor_ = std::max(floor_, slot_[0].end);
            for (unsigned j = 1; j < n_; ++j) slot_[j - 1] = slot_[j];
            --n_;
        }
        return t + len;
    }
    void clear()
    {
        n_ = 0;
        floor_ = {};
    }

private:
    struct Slot {
        time_point start, end;
    };
    std::array<Slot, kSlots + 1> slot_{};
    unsigned n_ = 0;
    time_point floor_{};
};

}  // namespace card

#endif
