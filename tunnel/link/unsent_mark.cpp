#include "tunnel/link/unsent_mark.h"

// The kernel's own struct: the C library's copy stops before the delivery
// rate and the unsent count.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstring>

namespace Pontra {

socket_drain read_socket_drain(int fd)
{
    socket_drain drain;
    struct tcp_info info;
    memset(&info, 0, sizeof(info));
    socklen_t len = sizeof(info);
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0)
        return drain;
    // An older kernel fills less of the struct: without the delivery rate
    // the mark stays where it is.
    if (len < offsetof(struct tcp_info, tcpi_delivery_rate) + sizeof(info.tcpi_delivery_rate))
        return drain;
    drain.known = true;
    drain.rate = info.tcpi_delivery_rate;
    drain.app_limited = info.tcpi_delivery_rate_app_limited;
    drain.unsent = info.tcpi_notsent_bytes;
    return drain;
}

int set_unsent_limit(int fd, uint32_t bytes)
{
    int value = static_cast<int>(bytes);
    return setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &value, sizeof(value));
}

void unsent_mark::reset()
{
    rate_ = 0;
    mark_ = unsent_floor;
    set_ = 0;
}

size_t unsent_mark::chunk(bool socket_is_the_limit) const
{
    if (!socket_is_the_limit)
        return unsent_chunk_max;
    size_t half = mark_ / 2;
    return half < unsent_chunk_max ? half : unsent_chunk_max;
}

bool unsent_mark::update(const socket_drain &drain, bool refused)
{
    if (!drain.known)
        return false;
    // A rate measured while the socket had less to send than it could carry
    // is the rate of what we gave it (a small burst goes through at the
    // speed of the machine, not of the link): only a backlogged socket's
    // rate says what the link carries.
    if (!drain.app_limited && drain.rate) {
        if (drain.rate > rate_) {
            // Up by at most twice what it was per look, so that one burst of
            // acknowledgements does not fill the socket.
            const uint64_t floor_rate = static_cast<uint64_t>(unsent_floor) * 1000 / unsent_target_ms;
            const uint64_t most = (rate_ > floor_rate ? rate_ : floor_rate) * 2;
            rate_ = drain.rate < most ? drain.rate : most;
        } else {
            // A link that narrows shows in a few looks.
            rate_ = (rate_ + drain.rate) / 2;
        }
    }
    if (refused && !drain.unsent && drain.app_limited) {
        // The socket refused bytes for want of room, and by the time we came
        // back with more it had sent all it held, with the link wanting more
        // (its rate is that of what we gave it): the mark, not the link, is
        // the limit. While the link is the limit its rate says enough, and an
        // empty socket only means the kernel woke us late.
        const uint64_t doubled = static_cast<uint64_t>(mark_) * 2 * 1000 / unsent_target_ms;
        if (doubled > rate_)
            rate_ = doubled;
    }
    uint64_t target = rate_ * unsent_target_ms / 1000;
    if (target < unsent_floor)
        target = unsent_floor;
    if (target > unsent_ceiling)
        target = unsent_ceiling;
    mark_ = static_cast<uint32_t>(target);
    // Set again only when it moved by a quarter or more.
    const uint32_t diff = mark_ > set_ ? mark_ - set_ : set_ - mark_;
    if (set_ && diff < set_ / 4)
        return false;
    set_ = mark_;
    return true;
}

}  // namespace Pontra
