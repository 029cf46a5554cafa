// The waits between a run's connection attempts (provisioning's requests and
// the WebSocket), the library's retry policy made of them, and those waits in
// words for advice that says what a normal run does next.
#pragma once

#include <libwebsockets.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace Pontra {

// Connection attempts of provisioning and the WebSocket: 1, 2, 3, 4, then
// 5 s between them, without end (the policy adds up to 20 % to each).
constexpr uint32_t connect_retry_ms[] = {1000, 2000, 3000, 4000, 5000};
constexpr size_t connect_retry_steps = sizeof(connect_retry_ms) / sizeof(connect_retry_ms[0]);

// The policy of every connection attempt of a run: the waits above, without
// end; a link with no valid traffic for 30 s is pinged and after 60 s hung
// up on.
void init_run_retry_policy(lws_retry_bo_t &policy);

// The waits of a retry table whose last entry repeats without end, in
// seconds: {1000, 2000, 5000} gives "1, 2, 5, 5, ... s".
std::string retry_gaps_words(const uint32_t *table_ms, size_t count);

// Waits that double from first_ms until they reach longest_ms, which they
// keep: 1000 and 300000 give "1, 2, 4, 8, ... s apart (up to five minutes)".
std::string doubling_gaps_words(uint32_t first_ms, uint32_t longest_ms);

}  // namespace Pontra
