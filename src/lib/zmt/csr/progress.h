// The progress record that long side-channel operations (NOR, SMP, JTAG
// programming) report through, and the one routine that reports.
#ifndef ZMT_CSR_PROGRESS_H
#define ZMT_CSR_PROGRESS_H

#include <cstdint>

struct progress_callback {
    uint32_t user_a;  // passed through unchanged
    uint32_t user_b;
    // Called with (user_a, user_b, percent 0..100, context); the result is
    // ignored.
    int (*fn)(uint32_t user_a, uint32_t user_b, int32_t percent, void* context);
    int32_t interval;  // least clock() ticks between two throttled reports
    void* context;
};

// A null record (or one without a function) reports nothing; a percent
// above 100 taken as unsigned 16-bit (so every negative one too) is reported
// as 100.
void report_progress(const progress_callback* record, int16_t percent);

#endif
