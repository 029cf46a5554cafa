// The filter that holds back a line said again within its window: a table of
// offers at given times, each with the verdict expected.
#include "logging/repeat_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using clock_type = qel::repeat_filter::clock;
using std::chrono::minutes;
using std::chrono::seconds;

struct offer_case {
    const char *text;
    int at_s;          // seconds after the start
    bool write;        // written (true) or counted
    size_t held_back;  // counted since it was last written
    const char *note;  // what the written line says of them
};

TEST(repeat_filter, holds_back_a_line_said_again_within_five_minutes)
{
    const std::vector<offer_case> offers = {
        {"tls", 0, true, 0, ""},
        {"tls", 1, false, 0, ""},
        {"other", 2, true, 0, ""},
        {"tls", 299, false, 0, ""},
        {"tls", 300, true, 2, " (2 more times since it was last written, 5 min ago)"},
        {"tls", 301, false, 0, ""},
        {"other", 400, true, 0, ""},
        {"tls", 1000, true, 1, " (1 more time since it was last written, 11 min ago)"},
        {"tls", 1300, true, 0, ""},
    };
    qel::repeat_filter filter;
    const clock_type::time_point start{};
    for (const auto &o : offers) {
        SCOPED_TRACE(std::string(o.text) + " at " + std::to_string(o.at_s) + " s");
        const auto v = filter.offer(o.text, start + seconds(o.at_s));
        EXPECT_EQ(v.write, o.write);
        EXPECT_EQ(v.held_back, o.held_back);
        EXPECT_EQ(qel::repeat_filter::count_note(v), o.note);
    }
}

TEST(repeat_filter, twenty_failing_attempts_give_a_bounded_number_of_lines)
{
    // One attempt every 5 s for an hour: a line per window, not per attempt.
    qel::repeat_filter filter;
    size_t written = 0, counted = 0;
    for (int s = 0; s < 3600; s += 5) {
        const auto v =
            filter.offer("SSL error: certificate has expired", clock_type::time_point{} + seconds(s));
        written += v.write;
        counted += v.held_back;
    }
    EXPECT_EQ(written, 12u);
    EXPECT_EQ(written + counted, 3600u / 5 - 59u) << "every attempt but those of the last window is told";
}

TEST(repeat_filter, a_full_table_forgets_the_text_written_longest_ago)
{
    qel::repeat_filter filter(minutes(5), 2);
    const clock_type::time_point t{};
    EXPECT_TRUE(filter.offer("a", t).write);
    EXPECT_TRUE(filter.offer("b", t + seconds(1)).write);
    EXPECT_TRUE(filter.offer("c", t + seconds(2)).write) << "a new text is always written";
    EXPECT_FALSE(filter.offer("b", t + seconds(3)).write) << "b is still remembered";
    EXPECT_FALSE(filter.offer("c", t + seconds(3)).write);
    EXPECT_TRUE(filter.offer("a", t + seconds(4)).write) << "a made room for c";
}

TEST(repeat_filter, a_short_gap_is_said_in_seconds)
{
    qel::repeat_filter filter(seconds(10));
    const clock_type::time_point t{};
    filter.offer("x", t);
    filter.offer("x", t + seconds(3));
    const auto v = filter.offer("x", t + seconds(42));
    EXPECT_EQ(qel::repeat_filter::count_note(v), " (1 more time since it was last written, 42 s ago)");
}

}  // namespace
