// Retry-After values and the answer's Date: retry_after_wait_ms and
// parse_http_date, as the client reads them from a provisioning answer's head.
//
// Input: eight bytes of now (seconds since 1970, little-endian, signed), then
// the header's value up to the first NUL, at most 63 characters (what the
// client copies out of the head).
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_check.h"
#include "tunnel/provisioning/answer_status.h"

using namespace Pontra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 8)
        return 0;
    uint64_t raw = 0;
    for (int i = 7; i >= 0; i--)
        raw = raw << 8 | data[i];
    const int64_t now = static_cast<int64_t>(raw);
    std::string value(reinterpret_cast<const char *>(data + 8), size - 8);
    value = value.substr(0, value.find('\0')).substr(0, 63);

    const uint32_t wait = retry_after_wait_ms(value.c_str(), now);
    fuzz_check(wait <= retry_after_max_ms);
    fuzz_check(wait % 1000 == 0);

    int64_t at = 0;
    if (parse_http_date(value.c_str(), &at)) {
        // A date: the time left until it, never negative, at most the cap.
        uint64_t left = at > now ? static_cast<uint64_t>(at) - static_cast<uint64_t>(now) : 0;
        uint64_t expected = left >= retry_after_max_ms / 1000 ? retry_after_max_ms : left * 1000;
        fuzz_check(wait == expected);
    }
    // A later now never asks for a longer wait.
    if (now < INT64_MAX)
        fuzz_check(retry_after_wait_ms(value.c_str(), now + 1) <= wait);
    return 0;
}
