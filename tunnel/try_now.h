// "Try now": the operator's word (SIGHUP in both programs) that whatever the
// tunnel waits for should be tried at once. It does what a change of the
// network does (net_events.h) with one difference: a wait the cloud asked
// for (Retry-After) ends too, since a person asked and not the kernel.
//
// The decision is a plain function of the WebSocket's phase, the age of its
// attempt and the pause the tunnel sits in; act_on_try_now carries it out on
// the event loop's thread (Proxy::try_now hands the request over).
#pragma once

#include <cstdint>

#include "tunnel/network/net_events.h"

namespace Pontra {

class provisioning;
class ws_link;

// What a request to try now does in this phase and pause.
event_step step_for_try_now(ws_link_phase phase, int64_t attempt_age_us, tunnel_pause pause);

// On the loop's thread: carries out the step and logs, at info, "<cause>:
// trying now: <what was done>".
void act_on_try_now(const char *cause, ws_link &link, provisioning &provisioner);

}  // namespace Pontra
