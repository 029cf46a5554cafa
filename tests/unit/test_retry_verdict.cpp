// What becomes of a provisioning request whose answer did not lead on:
// retried (after which wait), refused (afresh or not), or given up.
#include <gtest/gtest.h>

#include "tunnel/provisioning/answer_status.h"
#include "tunnel/provisioning/retry_verdict.h"

using namespace Pontra;

namespace {

constexpr uint32_t cap = retry_after_max_ms;
constexpr retry_step retry = retry_step::retry;
constexpr retry_step refuse = retry_step::refuse;
constexpr retry_step exhausted = retry_step::exhausted;

struct verdict_case {
    int32_t status;
    uint32_t retry_after_ms;
    uint32_t backoff_ms;
    bool attempts_left;
    bool token_request;
    retry_step step;
    uint32_t delay_ms;
    bool afresh;
    bool asked_by_answer;
};

const verdict_case cases[] = {
    // One case a line, its columns lined up under the heading.
    // clang-format off
    // status      after     backoff left  token  step       delay     afresh asked
    // No answer (the connection failed or ended before its head): the back-off.
    {no_answer,    0,        1000,   true,  true,  retry,     1000,     false, false},
    {no_answer,    0,        5400,   true,  false, retry,     5400,     false, false},
    {no_answer,    0,        1000,   false, true,  exhausted, 0,        false, false},
    {no_answer,    0,        1000,   false, false, exhausted, 0,        false, false},
    // A 200 whose body could not be used is tried again.
    {200,          0,        2000,   true,  true,  retry,     2000,     false, false},
    {200,          0,        2000,   true,  false, retry,     2000,     false, false},
    {200,          0,        2000,   false, false, exhausted, 0,        false, false},
    // 5xx, 408 and 429 say nothing of the client: retried, Retry-After heard.
    {500,          0,        1000,   true,  false, retry,     1000,     false, false},
    {503,          30000,    1000,   true,  false, retry,     30000,    false, true},
    {503,          30000,    1000,   false, false, exhausted, 0,        false, false},
    {408,          0,        3000,   true,  true,  retry,     3000,     false, false},
    {408,          0,        3000,   false, true,  exhausted, 0,        false, false},
    {429,          120000,   3000,   true,  true,  retry,     120000,   false, true},
    {429,          120000,   3000,   true,  false, retry,     120000,   false, true},
    {429,          120000,   3000,   false, false, exhausted, 0,        false, false},
    // Retry-After shorter than, equal to, one past the back-off.
    {503,          500,      1000,   true,  false, retry,     1000,     false, false},
    {503,          1000,     1000,   true,  false, retry,     1000,     false, false},
    {503,          1001,     1000,   true,  false, retry,     1001,     false, true},
    // At the cap, and past it (counted as the cap).
    {503,          cap,      1000,   true,  false, retry,     cap,      false, true},
    {503,          cap - 1,  1000,   true,  false, retry,     cap - 1,  false, true},
    {503,          cap + 1,  1000,   true,  false, retry,     cap,      false, true},
    {429,          UINT32_MAX, 1000, true,  true,  retry,     cap,      false, true},
    // Other statuses that are not refusals.
    {302,          0,        1000,   true,  false, retry,     1000,     false, false},
    {399,          0,        1000,   true,  false, retry,     1000,     false, false},
    {599,          0,        1000,   true,  false, retry,     1000,     false, false},
    // The token service: every refusal provisions afresh, attempts left or not.
    {400,          0,        1000,   true,  true,  refuse,    0,        true,  false},
    {401,          0,        1000,   true,  true,  refuse,    0,        true,  false},
    {401,          0,        1000,   false, true,  refuse,    0,        true,  false},
    {403,          0,        1000,   true,  true,  refuse,    0,        true,  false},
    {404,          0,        1000,   true,  true,  refuse,    0,        true,  false},
    {499,          60000,    1000,   true,  true,  refuse,    0,        true,  false},
    // The proxy API: only a 403 (the token refused) provisions afresh.
    {403,          0,        1000,   true,  false, refuse,    0,        true,  false},
    {403,          0,        1000,   false, false, refuse,    0,        true,  false},
    {401,          0,        1000,   true,  false, refuse,    0,        false, false},
    {404,          0,        1000,   true,  false, refuse,    0,        false, false},
    {404,          0,        1000,   false, false, refuse,    0,        false, false},
    {400,          60000,    1000,   true,  false, refuse,    0,        false, false},
    {407,          0,        1000,   true,  false, refuse,    0,        false, false},
    {409,          0,        1000,   true,  false, refuse,    0,        false, false},
    {430,          0,        1000,   true,  false, refuse,    0,        false, false},
    {499,          0,        1000,   true,  false, refuse,    0,        false, false},
    // clang-format on
};

}  // namespace

TEST(retry_verdict, status_retry_after_and_attempts_table)
{
    for (const verdict_case &c : cases) {
        const retry_verdict v =
            judge_retry(c.status, c.retry_after_ms, c.backoff_ms, c.attempts_left, c.token_request);
        const std::string what = "status " + std::to_string(c.status) + ", Retry-After " +
                                 std::to_string(c.retry_after_ms) + " ms, back-off " +
                                 std::to_string(c.backoff_ms) + " ms, " +
                                 (c.attempts_left ? "attempts left" : "no attempt left") + ", " +
                                 (c.token_request ? "token" : "proxy API");
        EXPECT_EQ(v.step, c.step) << what;
        EXPECT_EQ(v.delay_ms, c.delay_ms) << what;
        EXPECT_EQ(v.afresh, c.afresh) << what;
        EXPECT_EQ(v.asked_by_answer, c.asked_by_answer) << what;
    }
}

// Every status the answer-head check calls a refusal ends the run, whatever
// the waits and attempts; every other one is retried or given up.
TEST(retry_verdict, refusals_are_exactly_the_refusal_statuses)
{
    for (int32_t status = 0; status < 600; status++) {
        for (bool left : {true, false}) {
            const retry_verdict v = judge_retry(status, 0, 1000, left, false);
            if (is_refusal_status(status))
                EXPECT_EQ(v.step, retry_step::refuse) << status;
            else
                EXPECT_EQ(v.step, left ? retry_step::retry : retry_step::exhausted) << status;
        }
    }
}
