#include "tunnel/retry_policy.h"

namespace Pontra
{

namespace
{

const uint32_t retry_ms_table[5] = {1000, 2000, 3000, 4000, 5000};

} // namespace

void init_run_retry_policy(lws_retry_bo_t &policy)
{
    policy = lws_retry_bo_t{};
    policy.retry_ms_table = retry_ms_table;
    policy.retry_ms_table_count = 5;
    policy.conceal_count = 65535;
    policy.secs_since_valid_ping = 30;
    policy.secs_since_valid_hangup = 60;
    policy.jitter_percent = 20;
}

} // namespace Pontra
