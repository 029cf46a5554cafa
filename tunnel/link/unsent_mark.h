// How much the tunnel socket lets the kernel hold unsent.
//
// Whatever the kernel holds unsent is a queue that every connection's
// messages wait in, in the order they were written: on a narrow uplink a
// few megabytes there are seconds that a click waits behind a live stream.
// The socket is therefore told (TCP_NOTSENT_LOWAT) to hold only about
// unsent_target_ms of what it actually drains, and the WebSocket produces
// frames only as the socket takes them, a chunk of about half that at a
// time: messages keep waiting in their own queues, where the turns apply.
// That holds while the socket is the limit (it refused bytes lately); while
// it takes whatever it is given, the processor is the limit, and frames are
// produced in large chunks of full TLS records, as cheaply as they can be.
//
// A fixed small mark would cost a wake-up per few kilobytes on a fast link,
// so the mark follows the kernel's own measure of the rate it delivers at
// (TCP_INFO), within a floor and a ceiling: a few kilobytes on a link of a
// few Mbit/s, the ceiling on a fast one, where it holds as much as before.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Pontra {

constexpr uint32_t unsent_floor = 4 * 1024;
constexpr uint32_t unsent_ceiling = 1024 * 1024;
constexpr uint32_t unsent_target_ms = 20;
// The socket is looked at no more often than this while frames wait.
constexpr int64_t unsent_sample_us = 20 * 1000;
// The WebSocket produces at most this much at a time (a few TLS records).
constexpr size_t unsent_chunk_max = 64 * 1024;
// The socket is the limit while it has refused bytes within this time.
constexpr int64_t unsent_limit_lately_us = 100 * 1000;

// What the kernel says of a TCP socket.
struct socket_drain {
    bool known = false;        // the kernel says nothing of the kind
    uint64_t rate = 0;         // bytes per second it delivered at lately
    bool app_limited = false;  // that rate was limited by what we gave it
    uint32_t unsent = 0;       // bytes it holds not yet sent
};

// Reads it with TCP_INFO.
socket_drain read_socket_drain(int fd);
// Sets TCP_NOTSENT_LOWAT. Returns 0, or -1 when the kernel does not have it.
int set_unsent_limit(int fd, uint32_t bytes);

class unsent_mark {
public:
    // A new connection: the rate is not known yet.
    void reset();
    uint32_t value() const { return mark_; }
    // What to produce before handing it to the socket: half the mark while
    // the socket is the limit, else as much as is worth one hand-over.
    size_t chunk(bool socket_is_the_limit) const;
    // One look at the socket while frames were waiting to be produced;
    // refused: it refused bytes for want of room since the last look.
    // Returns true when the mark has moved far enough to be set again.
    bool update(const socket_drain &drain, bool refused);
    uint64_t rate() const { return rate_; }

private:
    uint64_t rate_ = 0;
    uint32_t mark_ = unsent_floor;
    // What the socket was last told.
    uint32_t set_ = 0;
};

}  // namespace Pontra
