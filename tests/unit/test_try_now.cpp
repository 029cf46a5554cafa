// What a request to try now does in each phase and pause: a network change's
// step, but a wait the cloud asked for ends too.
#include <gtest/gtest.h>

#include "tunnel/try_now.h"

using namespace Pontra;

TEST(try_now, does_what_a_network_change_does_and_ends_a_cloud_wait_too)
{
    // Both ages derive from the threshold, so the table holds if the constant changes: fresh is
    // half of it, stale just one past it.
    const int64_t fresh = attempt_stale_us / 2, stale = attempt_stale_us + 1;
    struct phase_case {
        const char *name;
        ws_link_phase phase;
        int64_t attempt_age;
        tunnel_pause pause;
        event_step step;
    };
    // The age matters only while an attempt is under way: in the TLS handshake a stale one is
    // restarted and a fresh one left alone. An established link is checked whatever the pause
    // says. When idle the pause decides: either kind of wait is cut, and with none nothing is
    // done, even at a stale age.
    const phase_case cases[] = {
        {"established", ws_link_phase::established, stale, tunnel_pause::none, event_step::check},
        {"established, a request's old wait", ws_link_phase::established, stale, tunnel_pause::asked_by_cloud,
         event_step::check},
        {"TLS for long", ws_link_phase::tls_handshake, stale, tunnel_pause::none,
         event_step::restart_attempt},
        {"TLS just now", ws_link_phase::tls_handshake, fresh, tunnel_pause::none, event_step::leave},
        {"the upgrade, for long", ws_link_phase::upgrading, stale, tunnel_pause::none,
         event_step::restart_attempt},
        {"in the back-off", ws_link_phase::idle, stale, tunnel_pause::backoff, event_step::cut_pause},
        {"in a wait the cloud asked for", ws_link_phase::idle, stale, tunnel_pause::asked_by_cloud,
         event_step::cut_pause},
        {"a request under way", ws_link_phase::idle, stale, tunnel_pause::none, event_step::leave},
    };
    for (const phase_case &c : cases) {
        // Adds the row's name to a failure, which would otherwise show only the two steps.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(step_for_try_now(c.phase, c.attempt_age, c.pause), c.step);
    }
}
