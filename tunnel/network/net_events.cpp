// The network's changes and what they do to the tunnel (net_events.h).
#include "tunnel/network/net_events.h"

#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace Pontra {

namespace {

// <linux/if.h> has it, but cannot be included beside <net/if.h>.
constexpr uint32_t iff_lower_up = 1u << 16;
constexpr uint32_t link_bits = IFF_UP | IFF_RUNNING | iff_lower_up;

// Messages are copied out before they are read: a datagram's bytes need not
// be aligned for the kernel's structs.
template <typename T> bool read_struct(const uint8_t *at, size_t len, T *out)
{
    if (len < sizeof(T))
        return false;
    memcpy(out, at, sizeof(T));
    return true;
}

// Calls f(type, payload, payload_len) for each attribute after a fixed
// header of head_len bytes in a message body of len bytes.
template <typename F> void each_attribute(const uint8_t *body, size_t len, size_t head_len, F &&f)
{
    size_t at = NLMSG_ALIGN(head_len);
    while (at + sizeof(struct rtattr) <= len) {
        struct rtattr attr;
        memcpy(&attr, body + at, sizeof(attr));
        if (attr.rta_len < sizeof(attr) || at + attr.rta_len > len)
            return;
        f(attr.rta_type, body + at + RTA_LENGTH(0), attr.rta_len - RTA_LENGTH(0));
        at += RTA_ALIGN(attr.rta_len);
    }
}

bool ipv6_link_local(const uint8_t *bytes)
{
    return bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
}

}  // namespace

bool route_filter::address_key::operator==(const address_key &o) const
{
    return ifindex == o.ifindex && family == o.family && prefix_len == o.prefix_len &&
           memcmp(bytes, o.bytes, sizeof(bytes)) == 0;
}

void route_filter::expect_dump(uint32_t seq, uint32_t port)
{
    dump_seq_ = seq;
    dump_port_ = port;
    dump_expected_ = true;
}

size_t route_filter::changes_in(const uint8_t *data, size_t len, bool *dump_done)
{
    size_t changes = 0;
    size_t at = 0;
    while (at + sizeof(struct nlmsghdr) <= len) {
        struct nlmsghdr head;
        memcpy(&head, data + at, sizeof(head));
        if (head.nlmsg_len < sizeof(head) || at + head.nlmsg_len > len)
            break;
        const bool from_dump = dump_expected_ && head.nlmsg_seq == dump_seq_ && head.nlmsg_pid == dump_port_;
        if (from_dump && (head.nlmsg_type == NLMSG_DONE || head.nlmsg_type == NLMSG_ERROR)) {
            dump_expected_ = false;
            if (dump_done)
                *dump_done = true;
        } else if (message_counts(data + at, head.nlmsg_len, from_dump)) {
            changes++;
        }
        at += NLMSG_ALIGN(head.nlmsg_len);
    }
    return changes;
}

bool route_filter::message_counts(const uint8_t *msg, size_t len, bool from_dump)
{
    struct nlmsghdr head;
    memcpy(&head, msg, sizeof(head));
    const uint8_t *body = msg + NLMSG_HDRLEN;
    const size_t body_len = len > NLMSG_HDRLEN ? len - NLMSG_HDRLEN : 0;
    switch (head.nlmsg_type) {
    case RTM_NEWADDR:
    case RTM_DELADDR:
        return address_counts(head.nlmsg_type, body, body_len, from_dump);
    case RTM_NEWROUTE:
    case RTM_DELROUTE:
        return !from_dump && route_counts(body, body_len);
    case RTM_NEWLINK:
    case RTM_DELLINK:
        return link_counts(head.nlmsg_type, body, body_len, from_dump);
    default:
        return false;
    }
}

bool route_filter::address_counts(uint16_t type, const uint8_t *body, size_t len, bool from_dump)
{
    struct ifaddrmsg ifa;
    if (!read_struct(body, len, &ifa))
        return false;
    if (ifa.ifa_family != AF_INET && ifa.ifa_family != AF_INET6)
        return false;
    address_key key{};
    key.ifindex = static_cast<int32_t>(ifa.ifa_index);
    key.family = ifa.ifa_family;
    key.prefix_len = ifa.ifa_prefixlen;
    uint32_t flags = ifa.ifa_flags;
    const size_t addr_len = ifa.ifa_family == AF_INET ? 4 : 16;
    bool have_address = false;
    bool have_local = false;
    each_attribute(body, len, sizeof(ifa), [&](uint16_t attr, const uint8_t *value, size_t value_len) {
        if (attr == IFA_FLAGS && value_len >= 4)
            memcpy(&flags, value, 4);
        // IFA_LOCAL is the interface's own address where a peer address
        // takes IFA_ADDRESS (point-to-point links, LTE's among them).
        if ((attr == IFA_LOCAL || (attr == IFA_ADDRESS && !have_local)) && value_len >= addr_len) {
            memcpy(key.bytes, value, addr_len);
            have_address = true;
            have_local = have_local || attr == IFA_LOCAL;
        }
    });
    if (!have_address)
        return false;
    if (ifa.ifa_family == AF_INET6 && (ifa.ifa_scope == RT_SCOPE_LINK || ipv6_link_local(key.bytes)))
        return false;
    // Not yet (or never) usable: announced again once it is.
    if (flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED))
        return false;

    auto known = std::find(addresses_.begin(), addresses_.end(), key);
    if (type == RTM_DELADDR) {
        if (known != addresses_.end())
            addresses_.erase(known);
        return !from_dump;
    }
    if (known != addresses_.end())
        return false;
    if (addresses_.size() < tracked_max)
        addresses_.push_back(key);
    return !from_dump;
}

bool route_filter::route_counts(const uint8_t *body, size_t len)
{
    struct rtmsg rtm;
    if (!read_struct(body, len, &rtm))
        return false;
    if (rtm.rtm_family != AF_INET && rtm.rtm_family != AF_INET6)
        return false;
    if (rtm.rtm_flags & RTM_F_CLONED)
        return false;
    if (rtm.rtm_type != RTN_UNICAST)
        return false;
    uint32_t table = rtm.rtm_table;
    bool link_local = false;
    each_attribute(body, len, sizeof(rtm), [&](uint16_t attr, const uint8_t *value, size_t value_len) {
        if (attr == RTA_TABLE && value_len >= 4)
            memcpy(&table, value, 4);
        if (attr == RTA_DST && rtm.rtm_family == AF_INET6 && value_len >= 16)
            link_local = ipv6_link_local(value);
    });
    return table == RT_TABLE_MAIN && !link_local;
}

bool route_filter::link_counts(uint16_t type, const uint8_t *body, size_t len, bool from_dump)
{
    struct ifinfomsg ifi;
    if (!read_struct(body, len, &ifi))
        return false;
    const uint32_t bits = ifi.ifi_flags & link_bits;
    auto known = std::find_if(links_.begin(), links_.end(),
                              [&](const link_record &r) { return r.ifindex == ifi.ifi_index; });
    if (type == RTM_DELLINK) {
        bool was_up = known != links_.end() ? (known->flags & IFF_UP) != 0 : (bits & IFF_UP) != 0;
        if (known != links_.end())
            links_.erase(known);
        return !from_dump && was_up;
    }
    if (known == links_.end()) {
        if (links_.size() < tracked_max)
            links_.push_back({ifi.ifi_index, bits});
        // A link that appears already up can carry the path at once.
        return !from_dump && (bits & IFF_UP);
    }
    if (known->flags == bits)
        return false;
    known->flags = bits;
    return !from_dump;
}

// --- The debounce ------------------------------------------------------------

int64_t change_debounce::change(int64_t now)
{
    if (!pending_) {
        pending_ = true;
        first_ = now;
    }
    latest_ = now;
    return due_at() - now;
}

int64_t change_debounce::due_at() const
{
    return std::min(latest_ + quiet_us, first_ + longest_us);
}

bool change_debounce::fire(int64_t now)
{
    if (!pending_ || now < due_at())
        return false;
    pending_ = false;
    return true;
}

// --- What an event does ----------------------------------------------------

event_step step_for_event(ws_link_phase phase, int64_t attempt_age_us, tunnel_pause pause)
{
    switch (phase) {
    case ws_link_phase::established:
        return event_step::check;
    case ws_link_phase::connecting:
    case ws_link_phase::proxy_answer:
    case ws_link_phase::tls_handshake:
    case ws_link_phase::upgrading:
        return attempt_age_us > attempt_stale_us ? event_step::restart_attempt : event_step::leave;
    case ws_link_phase::idle:
        break;
    }
    return pause == tunnel_pause::backoff ? event_step::cut_pause : event_step::leave;
}

const char *event_step_name(event_step step)
{
    switch (step) {
    case event_step::check:
        return "checking the WebSocket";
    case event_step::restart_attempt:
        return "starting the attempt again";
    case event_step::cut_pause:
        return "trying again at once";
    case event_step::leave:
        break;
    }
    return "nothing to do";
}

}  // namespace Pontra
