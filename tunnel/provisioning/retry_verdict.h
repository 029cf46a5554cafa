// What becomes of a provisioning request whose answer did not lead on: it is
// tried again after a wait, the cloud has refused it (the run ends), or its
// attempts have run out (the run ends too). A plain function of the answer's
// status and the waits on offer, without sockets: the request machine
// (provisioning_request.cpp) asks it every time, and the rules live here.
#pragma once

#include <cstdint>

namespace Pontra {

// The status of a connection that failed, or ended before its answer's head.
constexpr int32_t no_answer = 0;

enum class retry_step : uint8_t {
    retry,      // another attempt after delay_ms
    refuse,     // the cloud's refusal: the run ends, no retry
    exhausted,  // the policy allows no more attempts: the run ends
};

struct retry_verdict {
    retry_step step;
    uint32_t delay_ms;     // retry: the wait before the next attempt
    bool afresh;           // refuse: the next run provisions a new token
    bool asked_by_answer;  // retry: the wait is the answer's Retry-After, longer than the back-off
};

// status: the answer's (no_answer when none came, 200 for one that could not
// be used). retry_after_ms: what its Retry-After header asked for (0: nothing),
// counted at most retry_after_max_ms. backoff_ms: the retry policy's next
// wait; attempts_left: whether the policy allows another attempt.
// token_request: the access-token request, where every refusal provisions
// afresh; on the proxy API only a 403 does (it refused the token).
// A refusal (is_refusal_status) is final whatever the attempts left; anything
// else is retried after the longer of the two waits, while attempts are left.
retry_verdict judge_retry(int32_t status, uint32_t retry_after_ms, uint32_t backoff_ms, bool attempts_left,
                          bool token_request);

}  // namespace Pontra
