// The spacing of fresh starts after refusals in a row.
#include <gtest/gtest.h>

#include "agent/restart_loop.h"

TEST(restart_loop, refusal_wait_table)
{
    struct {
        unsigned refusals;
        double share;
        uint32_t ms;
    } cases[] = {
        {0, 0.0, 0},
        {1, 0.0, 1000},
        {1, 1.0, 1000},  // the first is the poll's second, as before
        {2, 0.0, 2000},
        {2, 0.5, 1800},
        {2, 1.0, 1600},
        {3, 0.0, 4000},
        {4, 0.0, 8000},
        {4, 1.0, 6400},
        {5, 0.25, 15200},
        {9, 0.0, 256000},
        {10, 0.0, 300000},  // 512 s, cut to five minutes
        {10, 1.0, 240000},
        {11, 0.0, 300000},
        {40, 0.0, 300000},
        {4000000000u, 0.5, 270000},
        {2, -1.0, 2000},  // shares outside 0 to 1 are held to it
        {2, 7.0, 1600},
    };
    for (const auto &c : cases)
        EXPECT_EQ(refusal_wait_ms(c.refusals, c.share), c.ms)
            << c.refusals << " refusals, share " << c.share;
}
