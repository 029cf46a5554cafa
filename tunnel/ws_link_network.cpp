// The tunnel WebSocket's link when the network changes (ws_link.h): the
// check of an established WebSocket, an attempt abandoned, a back-off cut
// short. What each phase gets is step_for_event's word (net_events.h).
#include "logging/logger.h"
#include "tunnel/ws_link.h"

namespace Pontra
{

bool ws_link::check_path()
{
    if (phase_ != ws_link_phase::established || !attempt_.wsi)
        return false;
    const lws_usec_t now = lws_now_usecs();
    if (!check_.begin(now, last_valid_))
        return false;
    logger->debug("{}: the network changed, checking the WebSocket", "_websocket_callback");
    session_.send_ping();
    io_.want_writable();
    // idle() gives the link up at the deadline; it arms itself for the later
    // of its own times again.
    io_.arm(idle_timer_, check_.due_at() - now);
    return true;
}

void ws_link::restart_attempt()
{
    if (phase_ == ws_link_phase::idle || phase_ == ws_link_phase::established || !attempt_.wsi)
        return;
    logger->info("{}: the network changed during the attempt, starting again", "_websocket_callback");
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

} // namespace Pontra
