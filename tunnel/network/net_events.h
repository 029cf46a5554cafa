// The network's changes, as the kernel's routing messages announce them, and
// what they do to the tunnel: which messages count as a change that can move
// the path to the cloud (route_filter), how a burst of them becomes one event
// (change_debounce), what one event does in each phase of the WebSocket
// (step_for_event); the check of an established WebSocket is path_check.h.
//
// No socket and no clock of its own: bytes and times in, verdicts out. The
// routing socket on the event loop is net_events_lws.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tunnel/core/net_pause.h"
#include "tunnel/link/ws_link.h"

namespace Pontra {

// Reads the kernel's routing messages and says which are changes.
//
// What counts:
// - an address added or removed, but not an IPv6 link-local one (it never
//   carries the path to the cloud), nor one still tentative or whose
//   duplicate detection failed (the kernel announces it again once usable),
//   nor one announced again unchanged (a DHCP renewal, an IPv6 router
//   advertisement refreshing lifetimes);
// - a unicast route of the main table added, removed or replaced, but not a
//   cloned (cache) route, nor the IPv6 link-local prefix each link brings;
// - a link whose up, running or lower-up flags changed, or that went away
//   while up; a link first seen down, or announced again with the same
//   flags, is not a change.
// Loopback is a link like the others: a cloud address put on it moves the
// path as much as one on Ethernet does.
class route_filter {
public:
    // The dump of links and addresses this socket asked for (seq, sent from
    // our port) teaches the present state without counting as changes.
    void expect_dump(uint32_t seq, uint32_t port);
    // Every message of one datagram: how many are changes. dump_done is set
    // when it ends the dump expected.
    size_t changes_in(const uint8_t *data, size_t len, bool *dump_done = nullptr);

private:
    struct address_key {
        int32_t ifindex;
        uint8_t family;
        uint8_t prefix_len;
        uint8_t bytes[16];
        bool operator==(const address_key &o) const;
    };
    struct link_record {
        int32_t ifindex;
        uint32_t flags;  // the up, running and lower-up bits only
    };
    // The addresses and links tracked: beyond these many, an unknown one
    // counts every time (a check costs one ping).
    static constexpr size_t tracked_max = 512;

    bool message_counts(const uint8_t *msg, size_t len, bool from_dump);
    bool address_counts(uint16_t type, const uint8_t *msg, size_t len, bool from_dump);
    bool route_counts(const uint8_t *msg, size_t len);
    bool link_counts(uint16_t type, const uint8_t *msg, size_t len, bool from_dump);

    uint32_t dump_seq_ = 0;
    uint32_t dump_port_ = 0;
    bool dump_expected_ = false;
    std::vector<address_key> addresses_;
    std::vector<link_record> links_;
};

// Changes in a burst become one event: due quiet_us after the latest change,
// and never later than longest_us after the first of the burst. Times are
// microseconds of any monotonic clock.
class change_debounce {
public:
    // Half a second of quiet ends a burst: a DHCP lease or a link coming up
    // announces its link, address and routes within milliseconds. A second at
    // most, so that the check of the WebSocket (path_check) still ends well
    // inside five seconds of the change.
    static constexpr int64_t quiet_us = 500 * 1000;
    static constexpr int64_t longest_us = 1000 * 1000;

    // A change at now: when the event is due from now on.
    int64_t change(int64_t now);
    // The timer ran at now: true when the event is due (and the burst over);
    // otherwise it is still pending, due at due_at().
    bool fire(int64_t now);
    bool pending() const { return pending_; }
    int64_t due_at() const;

private:
    bool pending_ = false;
    int64_t first_ = 0;
    int64_t latest_ = 0;
};

// What one event does.
enum class event_step : uint8_t {
    check,            // established: ping, and give up without an answer (path_check)
    restart_attempt,  // an attempt under way since before the change: abandoned, started again at once
    cut_pause,        // the back-off ends now: the next attempt at once
    leave,            // nothing (a fresh attempt, a wait the cloud asked for, a request under way)
};

// An attempt to open the WebSocket older than this when the event comes
// began before the change and may be stuck on the dead path; a younger one
// began after the first message of the burst and is let run.
constexpr int64_t attempt_stale_us = 1000 * 1000;

// phase: the WebSocket's; attempt_age_us: how long its attempt has run (in a
// connecting phase); pause: the pause the tunnel is in, if no WebSocket is up
// or under way.
event_step step_for_event(ws_link_phase phase, int64_t attempt_age_us, tunnel_pause pause);
// What the step does, for the log.
const char *event_step_name(event_step step);

}  // namespace Pontra
