// Provisioning answer heads: refusal statuses and the Retry-After wait.
#include <gtest/gtest.h>

#include "tunnel/provisioning/answer_status.h"

using namespace Pontra;

namespace {

// Sun, 06 Nov 1994 08:49:37 GMT
constexpr int64_t nov_1994 = 784111777;
// Fri, 01 Jan 2100 00:00:00 GMT: past a 32-bit time_t.
constexpr int64_t jan_2100 = 4102444800;

}  // namespace

TEST(answer_status, refusals_are_4xx_but_408_and_429)
{
    struct {
        int status;
        bool refusal;
    } cases[] = {
        {0, false},  {200, false}, {399, false}, {400, true},  {401, true}, {403, true},
        {404, true}, {407, true},  {408, false}, {409, true},  {428, true}, {429, false},
        {430, true}, {499, true},  {500, false}, {503, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(is_refusal_status(c.status), c.refusal) << "status " << c.status;
}

TEST(answer_status, http_date_in_its_three_forms)
{
    // The first three rows write the same moment in three ways, so they must give the same number;
    // the two-digit year 94 means 1994. The 2028 row is a leap day. A zone other than GMT, text
    // after the date, hour 25 and a date without a time are refused.
    struct {
        const char *text;
        bool ok;
        int64_t seconds;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", true, nov_1994},
        {"Sunday, 06-Nov-94 08:49:37 GMT", true, nov_1994},
        {"Sun Nov  6 08:49:37 1994", true, nov_1994},
        {"Thu, 01 Jan 1970 00:00:00 GMT", true, 0},
        {"Fri, 01 Jan 2100 00:00:00 GMT", true, jan_2100},
        {"Tue, 29 Feb 2028 12:00:00 GMT", true, 1835438400},
        {"Sun, 06 Nov 1994 08:49:37 UTC", false, 0},
        {"Sun, 06 Nov 1994 08:49:37 GMT trailing", false, 0},
        {"Sun, 06 Nov 1994 25:49:37 GMT", false, 0},
        {"06 Nov 1994", false, 0},
        {"tomorrow", false, 0},
        {"", false, 0},
    };
    for (const auto &c : cases) {
        // Starts at -1, which no row expects. Starting at 0 would let the 1970 row pass even if
        // nothing were written.
        int64_t seconds = -1;
        EXPECT_EQ(parse_http_date(c.text, &seconds), c.ok) << c.text;
        // After a refusal just the return value is checked, not what the output holds.
        if (c.ok) {
            EXPECT_EQ(seconds, c.seconds) << c.text;
        }
    }
}

TEST(answer_status, retry_after_wait_table)
{
    struct {
        const char *value;
        int64_t now;
        uint32_t ms;
    } cases[] = {
        // delta seconds
        {"5", 0, 5000},
        {"0", 0, 0},
        {"120", 0, 120000},
        {" \t120 ", 0, 120000},
        {"3599", 0, 3599000},
        {"3600", 0, retry_after_max_ms},
        {"86400", 0, retry_after_max_ms},
        {"99999999999999999999999999", 0, retry_after_max_ms},
        {"007", 0, 7000},
        // not a number of seconds and not a date
        {"", 0, 0},
        {"   ", 0, 0},
        {"-5", 0, 0},
        {"+5", 0, 0},
        {"1.5", 0, 0},
        {"5s", 0, 0},
        {"5 5", 0, 0},
        {"soon", 0, 0},
        // HTTP dates, against now
        {"Sun, 06 Nov 1994 08:49:37 GMT", nov_1994 - 30, 30000},
        {"Sunday, 06-Nov-94 08:49:37 GMT", nov_1994 - 30, 30000},
        {"Sun Nov  6 08:49:37 1994", nov_1994 - 30, 30000},
        {" Sun, 06 Nov 1994 08:49:37 GMT ", nov_1994 - 1, 1000},
        {"Sun, 06 Nov 1994 08:49:37 GMT", nov_1994, 0},
        {"Sun, 06 Nov 1994 08:49:37 GMT", nov_1994 + 3600, 0},
        {"Sun, 06 Nov 1994 08:49:37 GMT", nov_1994 - 3599, 3599000},
        {"Sun, 06 Nov 1994 08:49:37 GMT", nov_1994 - 3600, retry_after_max_ms},
        {"Sun, 06 Nov 1994 08:49:37 GMT", 0, retry_after_max_ms},
        {"Fri, 01 Jan 2100 00:00:00 GMT", jan_2100 - 10, 10000},
        {"Fri, 01 Jan 2100 00:00:00 GMT", nov_1994, retry_after_max_ms},
        {"Sun, 06 Nov 1994 08:49:37 CET", nov_1994 - 30, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(retry_after_wait_ms(c.value, c.now), c.ms) << "\"" << c.value << "\" now " << c.now;
}

TEST(AnswerStatus, RetryAfterDateCountsFromTheAnswersOwnDate)
{
    struct {
        const char *retry_after;
        const char *date;
        int64_t clock_now;
        uint32_t ms;
    } cases[] = {
        {nullptr, "Sun, 06 Nov 1994 08:49:07 GMT", nov_1994, 0},
        {"30", nullptr, 0, 30000},
        {"30", "Sun, 06 Nov 1994 08:49:07 GMT", 0, 30000},
        // A date against the answer's Date, whatever the local clock says.
        {"Sun, 06 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:07 GMT", 0, 30000},
        {"Sun, 06 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:07 GMT", nov_1994 + 100, 30000},
        // Without a readable Date, against the local clock.
        {"Sun, 06 Nov 1994 08:49:37 GMT", nullptr, nov_1994 - 10, 10000},
        {"Sun, 06 Nov 1994 08:49:37 GMT", "yesterday", nov_1994 - 10, 10000},
        {"Sun, 06 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 08:50:37 GMT", nov_1994 - 10, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(answer_retry_after_ms(c.retry_after, c.date, c.clock_now), c.ms)
            << (c.retry_after ? c.retry_after : "(none)") << " / " << (c.date ? c.date : "(no date)");
}
