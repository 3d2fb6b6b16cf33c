#include "progress.h"

void report_progress(const progress_callback* record, int16_t percent)
{
    if (!record || !record->fn)
        return;
    int32_t p = static_cast<uint16_t>(percent) > 100 ? 100 : static_cast<int32_t>(percent);
    (void)record->fn(record->user_a, record->user_b, p, record->context);
}
