// A run's waits between attempts, in the words the diagnosis's advice uses.
#include <gtest/gtest.h>

#include <string>

#include "agent/restart_loop.h"
#include "tunnel/core/retry_policy.h"

using namespace Pontra;

// Checks the wording of two kinds of wait plan: gaps read from a table, whose last entry repeats
// for good, and gaps that double from a first wait up to a longest one.
TEST(retry_policy, retry_gaps_table)
{
    const uint32_t one[] = {2000};
    const uint32_t halves[] = {500, 1500};
    struct {
        const uint32_t *table;
        size_t count;
        const char *words;
    } cases[] = {
        {connect_retry_ms, connect_retry_steps, "1, 2, 3, 4, 5, 5, ... s"},
        {one, 1, "2, 2, ... s"},
        {halves, 2, "0.5, 1.5, 1.5, ... s"},
        {nullptr, 0, "at once"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(retry_gaps_words(c.table, c.count), c.words);
}

TEST(retry_policy, doubling_gaps_table)
{
    // With 1000 and 5000 the gaps 1, 2 and 4 fit but 8 does not, so three are listed; with 60000
    // the list stops after four, though 16 would fit.
    struct {
        uint32_t first_ms;
        uint32_t longest_ms;
        const char *words;
    } cases[] = {
        {refusal_first_wait_ms, refusal_longest_wait_ms, "1, 2, 4, 8, ... s apart (up to five minutes)"},
        {1000, 60000, "1, 2, 4, 8, ... s apart (up to one minute)"},
        {1000, 5000, "1, 2, 4, ... s apart (up to 5 s)"},
        {2000, 90000, "2, 4, 8, 16, ... s apart (up to 90 s)"},
        {3000, 3000, "3 s apart"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(doubling_gaps_words(c.first_ms, c.longest_ms), c.words);
}
