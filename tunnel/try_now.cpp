// "Try now" on the event loop (try_now.h).
#include "tunnel/try_now.h"

#include <libwebsockets.h>

#include "logging/logger.h"
#include "tunnel/link/ws_link.h"
#include "tunnel/provisioning/provisioning.h"
#include "tunnel/proxy.h"

namespace Pontra {

event_step step_for_try_now(ws_link_phase phase, int64_t attempt_age_us, tunnel_pause pause)
{
    return step_for_event(phase, attempt_age_us, pause == tunnel_pause::none ? pause : tunnel_pause::backoff);
}

void act_on_try_now(const char *cause, ws_link &link, provisioning &provisioner)
{
    tunnel_pause pause = provisioner.pause();
    if (pause == tunnel_pause::none)
        pause = link.pause();
    const event_step step = step_for_try_now(link.phase(), link.attempt_age(lws_now_usecs()), pause);
    const char *done = "an attempt is under way";
    switch (step) {
    case event_step::check:
        done = link.check_path("a request to try now came")
                   ? "checking the WebSocket (a ping, 3 s for an answer)"
                   : "the WebSocket's check is under way";
        break;
    case event_step::restart_attempt:
        done = "starting the WebSocket's attempt again";
        break;
    case event_step::cut_pause: {
        // Only one of the two waits at a time; either may be the one.
        const bool requests_cut = provisioner.cut_wait();
        const bool link_cut = link.cut_backoff();
        if (requests_cut)
            done = "making the provisioning request at once";
        else if (link_cut)
            done = "opening the WebSocket at once";
        break;
    }
    case event_step::leave:
        break;
    }
    logger->info("{}: trying now: {}", cause, done);
    if (step == event_step::restart_attempt)
        link.restart_attempt("a request to try now came");
}

void Proxy::try_now(const char *cause)
{
    try_now_cause_ = cause;
    // The service thread hears it as a wake-up of its loop.
    if (context)
        lws_cancel_service(context);
}

void Proxy::_try_now_if_asked()
{
    if (const char *cause = try_now_cause_.exchange(nullptr))
        act_on_try_now(cause, websocket, provisioner);
}

}  // namespace Pontra
