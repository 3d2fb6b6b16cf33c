#include "bench_median.h"

#include <gtest/gtest.h>

TEST(BenchMedian, MiddleOfTheSortedFigures)
{
    struct Case {
        std::vector<double> figures;
        double median;
    } cases[] = {
        {{}, 0},
        {{5}, 5},
        {{3, 1, 2}, 2},
        {{2, 1}, 1.5},
        {{4, 1, 3, 2}, 2.5},
        {{7, 7}, 7},
        {{1e9, 0, 6, 5}, 5.5},
        {{9, 1, 8, 2, 7}, 7},
    };
    for (const Case &c : cases)
        EXPECT_DOUBLE_EQ(bench_median(c.figures), c.median) << c.figures.size() << " figures";
}
