#include "tunnel/provisioning/retry_verdict.h"

#include "tunnel/provisioning/answer_status.h"

namespace Pontra {

retry_verdict judge_retry(int32_t status, uint32_t retry_after_ms, uint32_t backoff_ms, bool attempts_left,
                          bool token_request)
{
    if (is_refusal_status(status))
        return {retry_step::refuse, 0, token_request || status == 403, false};
    if (!attempts_left)
        return {retry_step::exhausted, 0, false, false};
    const uint32_t asked = retry_after_ms < retry_after_max_ms ? retry_after_ms : retry_after_max_ms;
    if (asked > backoff_ms)
        return {retry_step::retry, asked, false, true};
    return {retry_step::retry, backoff_ms, false, false};
}

}  // namespace Pontra
