#include "tunnel/provisioning/answer_status.h"

#include <cstring>
#include <ctime>
#include <string>

#include "tunnel/core/text.h"

namespace Pontra {

namespace {

// Days from 1970-01-01 to the given civil date (proleptic Gregorian), without
// the C library's time_t.
int64_t days_from_civil(int64_t year, unsigned month, unsigned day)
{
    year -= month <= 2;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const unsigned year_of_era = static_cast<unsigned>(year - era * 400);
    const unsigned day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + static_cast<int64_t>(day_of_era) - 719468;
}

}  // namespace

bool is_refusal_status(int status)
{
    return status >= 400 && status <= 499 && status != 408 && status != 429;
}

bool parse_http_date(const char *text, int64_t *seconds)
{
    // IMF-fixdate first (what servers send today), then the two obsolete
    // forms a recipient must still accept.
    static const char *const forms[] = {
        "%a, %d %b %Y %H:%M:%S GMT",
        "%a, %d-%b-%y %H:%M:%S GMT",
        "%a %b %e %H:%M:%S %Y",
    };
    for (const char *form : forms) {
        struct tm when = {};
        const char *rest = strptime(text, form, &when);
        if (!rest || *rest)
            continue;
        int64_t days =
            days_from_civil(static_cast<int64_t>(when.tm_year) + 1900, static_cast<unsigned>(when.tm_mon + 1),
                            static_cast<unsigned>(when.tm_mday));
        *seconds = days * 86400 + when.tm_hour * 3600 + when.tm_min * 60 + when.tm_sec;
        return true;
    }
    return false;
}

uint32_t retry_after_wait_ms(const char *value, int64_t now)
{
    constexpr uint64_t max_seconds = retry_after_max_ms / 1000;
    // The header's value without the optional white space around it.
    while (is_blank(*value))
        value++;
    size_t len = strlen(value);
    while (len && is_blank(value[len - 1]))
        len--;
    if (!len)
        return 0;
    std::string text(value, len);

    uint64_t seconds = 0;
    if (text.find_first_not_of("0123456789") == std::string::npos) {
        // Delta seconds; any number of digits, so saturate rather than wrap.
        for (char c : text) {
            seconds = seconds * 10 + static_cast<uint64_t>(c - '0');
            if (seconds >= max_seconds)
                return retry_after_max_ms;
        }
    } else {
        int64_t at = 0;
        if (!parse_http_date(text.c_str(), &at) || at <= now)
            return 0;
        // In unsigned arithmetic: the difference fits even where int64_t
        // would overflow.
        seconds = static_cast<uint64_t>(at) - static_cast<uint64_t>(now);
    }
    if (seconds >= max_seconds)
        return retry_after_max_ms;
    return static_cast<uint32_t>(seconds * 1000);
}

uint32_t answer_retry_after_ms(const char *retry_after, const char *date, int64_t clock_now)
{
    if (!retry_after)
        return 0;
    int64_t now = clock_now;
    if (!date || !parse_http_date(date, &now))
        now = clock_now;
    return retry_after_wait_ms(retry_after, now);
}

}  // namespace Pontra
