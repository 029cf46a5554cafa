// The retry policy of every connection attempt of a run (provisioning's
// requests and the WebSocket): 1, 2, 3, 4, then 5 s between attempts, up to
// 20 % longer, without end; a link with no valid traffic for 30 s is pinged
// and after 60 s hung up on.
#pragma once

#include <libwebsockets.h>

namespace Pontra
{

void init_run_retry_policy(lws_retry_bo_t &policy);

} // namespace Pontra
