#include "tunnel/core/retry_policy.h"

#include <spdlog/fmt/fmt.h>

namespace Pontra {

namespace {

std::string seconds_text(uint32_t ms)
{
    return fmt::format("{:g}", ms / 1000.0);
}

// A whole number of minutes up to ten in words, as the advice has always
// said it; anything else in seconds.
std::string longest_text(uint32_t ms)
{
    static const char *const minutes[] = {"one minute",   "two minutes", "three minutes", "four minutes",
                                          "five minutes", "six minutes", "seven minutes", "eight minutes",
                                          "nine minutes", "ten minutes"};
    if (ms % 60000 == 0 && ms / 60000 >= 1 && ms / 60000 <= 10)
        return minutes[ms / 60000 - 1];
    return seconds_text(ms) + " s";
}

}  // namespace

std::string retry_gaps_words(const uint32_t *table_ms, size_t count)
{
    if (!count)
        return "at once";
    std::string text;
    for (size_t i = 0; i < count; i++)
        text += seconds_text(table_ms[i]) + ", ";
    return text + seconds_text(table_ms[count - 1]) + ", ... s";
}

std::string doubling_gaps_words(uint32_t first_ms, uint32_t longest_ms)
{
    std::string text;
    // Four steps say the doubling, as long as they stay below the longest.
    uint64_t wait = first_ms ? first_ms : 1;
    for (int i = 0; i < 4 && wait < longest_ms; i++, wait *= 2)
        text += seconds_text(static_cast<uint32_t>(wait)) + ", ";
    if (text.empty())
        return seconds_text(longest_ms) + " s apart";
    return text + "... s apart (up to " + longest_text(longest_ms) + ")";
}

void init_run_retry_policy(lws_retry_bo_t &policy)
{
    policy = lws_retry_bo_t{};
    policy.retry_ms_table = connect_retry_ms;
    policy.retry_ms_table_count = connect_retry_steps;
    policy.conceal_count = 65535;
    policy.secs_since_valid_ping = 30;
    policy.secs_since_valid_hangup = 60;
    policy.jitter_percent = 20;
}

}  // namespace Pontra
