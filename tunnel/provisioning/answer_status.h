// How a provisioning answer's head is judged: which statuses are the cloud's
// refusal and which only ask to try again, and how long a Retry-After header
// asks the client to wait. Plain functions over text, without sockets.
#pragma once

#include <cstdint>

namespace Pontra {

// The longest wait a Retry-After header may ask for: the server's word is
// taken, but never for a wait that would look like a hang.
constexpr uint32_t retry_after_max_ms = 3600 * 1000;

// A 4xx answer refuses this client: the run ends. 408 (Request Timeout) and
// 429 (Too Many Requests) say nothing about the client and are retried.
bool is_refusal_status(int status);

// Seconds since 1970 (UTC) of an HTTP date in any of its three forms
// ("Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
// "Sun Nov  6 08:49:37 1994"); false when text is none of them. Wider than a
// 32-bit time_t, so dates past 2038 are read on the camera too.
bool parse_http_date(const char *text, int64_t *seconds);

// The wait a Retry-After value asks for, in milliseconds, at most
// retry_after_max_ms: delta seconds, or an HTTP date compared with now
// (seconds since 1970). 0 when the value is unreadable or the date has passed.
uint32_t retry_after_wait_ms(const char *value, int64_t now);

// The wait an answer asks for with its Retry-After value (null: none), a
// date taken against the answer's own Date when it has a readable one, so
// that a camera whose clock is wrong does not wait for an hour; else against
// clock_now (seconds since 1970).
uint32_t answer_retry_after_ms(const char *retry_after, const char *date, int64_t clock_now);

}  // namespace Pontra
