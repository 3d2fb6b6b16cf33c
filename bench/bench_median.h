// The median of a benchmark's repeated figures: the middle one of an odd
// count, the mean of the two middle ones of an even count, 0 of none.
#ifndef ZMT_BENCH_MEDIAN_H
#define ZMT_BENCH_MEDIAN_H

#include <algorithm>
#include <vector>

inline double bench_median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t mid = v.size() / 2;
    return v.size() % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

#endif
