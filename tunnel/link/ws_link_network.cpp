// The tunnel WebSocket's link when the network changes (ws_link.h): the
// check of an established WebSocket, an attempt abandoned, a back-off cut
// short. What each phase gets is step_for_event's word (net_events.h).
#include "logging/logger.h"
#include "tunnel/link/ws_link.h"

namespace Pontra {

bool ws_link::check_path(const char *why)
{
    if (phase_ != ws_link_phase::established || !attempt_.wsi)
        return false;
    const lws_usec_t now = lws_now_usecs();
    if (!check_.begin(now, last_valid_))
        return false;
    check_why_ = why;
    logger->debug("{}: {}, checking the WebSocket", "_websocket_callback", why);
    session_.send_ping();
    io_.want_writable();
    // idle() gives the link up at the deadline, or does what its own policy
    // has due before it; it arms itself for what comes next.
    const lws_usec_t quiet = now - last_valid_;
    const lws_usec_t idle_due =
        seconds(ping_sent_ ? retry_.secs_since_valid_hangup : retry_.secs_since_valid_ping) - quiet;
    lws_usec_t next = check_.due_at() - now;
    if (idle_due < next)
        next = idle_due;
    io_.arm(idle_timer_, next > 0 ? next : 1);
    return true;
}

void ws_link::restart_attempt(const char *why)
{
    // Still resolving or racing the addresses, perhaps on the path that
    // went away: that dial is dropped and the next begins at once, to the
    // same endpoint.
    if (phase_ == ws_link_phase::connecting && !attempt_.wsi) {
        if (!io_.cancel_connect())
            return;
        logger->info("{}: {} during the attempt, starting again", "_websocket_callback", why);
        phase_ = ws_link_phase::idle;
        network_tally::count(network_tally::reconnects_shortened);
        io_.arm(attempt_.timer, 1);
        return;
    }
    if (phase_ == ws_link_phase::idle || phase_ == ws_link_phase::established || !attempt_.wsi)
        return;
    logger->info("{}: {} during the attempt, starting again", "_websocket_callback", why);
    // Given up by us, not failed: no failure line.
    own_end_ = true;
    again_at_once_ = true;
    io_.kill();
}

bool ws_link::cut_backoff()
{
    if (!backoff_armed_ || phase_ != ws_link_phase::idle)
        return false;
    backoff_armed_ = false;
    io_.arm(attempt_.timer, 1);
    return true;
}

}  // namespace Pontra
