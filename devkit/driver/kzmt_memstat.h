// A thread-safe count of memory in use with its peak. Updates take the
// statistic's spin lock "memstat" plainly (thread context only); the readers
// read without it.
#ifndef KZMT_MEMSTAT_H
#define KZMT_MEMSTAT_H

#include <zamtrel/zmt_types.h>

#include "kzmt_lock.h"

struct zmt_memstat {
    zamtrel_spinlock lock;
    u64 current;
    u64 peak;
};

void zmt_memstat_init(zmt_memstat *stat);
void zmt_memstat_destroy(zmt_memstat *stat);
// Adds to current and raises peak to it; a null stat is ignored.
void zmt_memstat_add(zmt_memstat *stat, u64 bytes);
// Subtracts from current (never below 0); peak stays. A null stat is ignored.
void zmt_memstat_sub(zmt_memstat *stat, u64 bytes);
u64 zmt_memstat_current(const zmt_memstat *stat);
u64 zmt_memstat_peak(const zmt_memstat *stat);

#endif
