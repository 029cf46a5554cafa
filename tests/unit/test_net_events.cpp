// Which routing messages count as a change, the debounce on a driven clock,
// what one event does in each phase, and the WebSocket link's side of it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/unit/ws_link_script.h"
#include "tunnel/link/path_check.h"
#include "tunnel/network/net_events.h"

using namespace Pontra;
using namespace link_script;

namespace {

constexpr uint32_t lower_up = 1u << 16;

// One routing message as the kernel lays it out: header, fixed body, then
// attributes, each padded to four bytes.
class nl_message {
public:
    nl_message(uint16_t type, const void *body, size_t len, uint32_t seq = 0, uint32_t pid = 0) : type_(type)
    {
        seq_ = seq;
        pid_ = pid;
        append(body, len);
    }
    nl_message &attr(uint16_t type, const void *value, size_t len)
    {
        struct rtattr a;
        a.rta_type = type;
        a.rta_len = static_cast<unsigned short>(RTA_LENGTH(len));
        append(&a, sizeof(a));
        append(value, len);
        return *this;
    }
    nl_message &attr_u32(uint16_t type, uint32_t value) { return attr(type, &value, sizeof(value)); }
    std::vector<uint8_t> bytes() const
    {
        struct nlmsghdr h {};
        h.nlmsg_len = static_cast<uint32_t>(NLMSG_HDRLEN + body_.size());
        h.nlmsg_type = type_;
        h.nlmsg_seq = seq_;
        h.nlmsg_pid = pid_;
        std::vector<uint8_t> out(NLMSG_HDRLEN);
        memcpy(out.data(), &h, sizeof(h));
        out.insert(out.end(), body_.begin(), body_.end());
        return out;
    }

private:
    void append(const void *data, size_t len)
    {
        auto *p = static_cast<const uint8_t *>(data);
        body_.insert(body_.end(), p, p + len);
        body_.resize(NLMSG_ALIGN(body_.size()));
    }
    uint16_t type_;
    uint32_t seq_ = 0;
    uint32_t pid_ = 0;
    std::vector<uint8_t> body_;
};

std::vector<uint8_t> address(uint16_t type, int family, int ifindex, const char *text, uint8_t prefix,
                             uint32_t flags = 0, uint8_t scope = RT_SCOPE_UNIVERSE, uint32_t seq = 0,
                             uint32_t pid = 0)
{
    struct ifaddrmsg ifa {};
    ifa.ifa_family = static_cast<uint8_t>(family);
    ifa.ifa_prefixlen = prefix;
    ifa.ifa_flags = static_cast<uint8_t>(flags & 0xff);
    ifa.ifa_scope = scope;
    ifa.ifa_index = static_cast<uint32_t>(ifindex);
    uint8_t bytes[16];
    EXPECT_EQ(inet_pton(family, text, bytes), 1);
    nl_message m(type, &ifa, sizeof(ifa), seq, pid);
    m.attr(IFA_ADDRESS, bytes, family == AF_INET ? 4 : 16);
    m.attr(IFA_LOCAL, bytes, family == AF_INET ? 4 : 16);
    m.attr_u32(IFA_FLAGS, flags);
    return m.bytes();
}

std::vector<uint8_t> route(uint16_t type, int family, const char *dst, uint8_t dst_len, uint32_t table,
                           uint8_t rtn = RTN_UNICAST, uint32_t flags = 0)
{
    struct rtmsg rtm {};
    rtm.rtm_family = static_cast<uint8_t>(family);
    rtm.rtm_dst_len = dst_len;
    rtm.rtm_table = static_cast<uint8_t>(table < 256 ? table : RT_TABLE_COMPAT);
    rtm.rtm_type = rtn;
    rtm.rtm_flags = flags;
    nl_message m(type, &rtm, sizeof(rtm));
    m.attr_u32(RTA_TABLE, table);
    if (dst) {
        uint8_t bytes[16];
        EXPECT_EQ(inet_pton(family, dst, bytes), 1);
        m.attr(RTA_DST, bytes, family == AF_INET ? 4 : 16);
    }
    m.attr_u32(RTA_OIF, 2);
    return m.bytes();
}

std::vector<uint8_t> link(uint16_t type, int ifindex, uint32_t flags, uint32_t seq = 0, uint32_t pid = 0)
{
    struct ifinfomsg ifi {};
    ifi.ifi_family = AF_UNSPEC;
    ifi.ifi_index = ifindex;
    ifi.ifi_flags = flags;
    nl_message m(type, &ifi, sizeof(ifi), seq, pid);
    m.attr(IFLA_IFNAME, "veth0", 6);
    return m.bytes();
}

std::vector<uint8_t> done(uint32_t seq, uint32_t pid)
{
    int32_t zero = 0;
    return nl_message(NLMSG_DONE, &zero, sizeof(zero), seq, pid).bytes();
}

size_t changes(route_filter &filter, const std::vector<uint8_t> &datagram)
{
    return filter.changes_in(datagram.data(), datagram.size());
}

std::vector<uint8_t> bare_address()
{
    struct ifaddrmsg ifa {};
    ifa.ifa_family = AF_INET;
    ifa.ifa_index = 2;
    return nl_message(RTM_NEWADDR, &ifa, sizeof(ifa)).bytes();
}

// The message's first len bytes, its length field left as it was.
std::vector<uint8_t> cut(std::vector<uint8_t> message, size_t len)
{
    message.resize(len);
    return message;
}

std::vector<uint8_t> joined(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace

// --- Which messages count ----------------------------------------------------

TEST(route_filter, single_messages)
{
    const uint32_t up = IFF_UP | IFF_RUNNING | lower_up;
    struct message_case {
        const char *name;
        std::vector<uint8_t> message;
        bool counts;
    };
    const message_case cases[] = {
        {"IPv4 address added", address(RTM_NEWADDR, AF_INET, 2, "192.0.2.10", 24), true},
        {"IPv4 address removed", address(RTM_DELADDR, AF_INET, 2, "192.0.2.10", 24), true},
        {"IPv4 address on lo", address(RTM_NEWADDR, AF_INET, 1, "203.0.113.5", 32, 0, RT_SCOPE_HOST), true},
        {"IPv6 global address", address(RTM_NEWADDR, AF_INET6, 2, "2001:db8::10", 64), true},
        {"IPv6 global address removed", address(RTM_DELADDR, AF_INET6, 2, "2001:db8::10", 64), true},
        {"IPv6 link-local address", address(RTM_NEWADDR, AF_INET6, 2, "fe80::1", 64, 0, RT_SCOPE_LINK),
         false},
        {"IPv6 link-local address removed",
         address(RTM_DELADDR, AF_INET6, 2, "fe80::1", 64, 0, RT_SCOPE_LINK), false},
        {"IPv6 tentative address", address(RTM_NEWADDR, AF_INET6, 2, "2001:db8::11", 64, IFA_F_TENTATIVE),
         false},
        {"IPv6 address whose DAD failed",
         address(RTM_NEWADDR, AF_INET6, 2, "2001:db8::12", 64, IFA_F_DADFAILED | IFA_F_TENTATIVE), false},
        {"IPv6 optimistic address", address(RTM_NEWADDR, AF_INET6, 2, "2001:db8::13", 64, IFA_F_OPTIMISTIC),
         true},
        {"default route added", route(RTM_NEWROUTE, AF_INET, nullptr, 0, RT_TABLE_MAIN), true},
        {"default route removed", route(RTM_DELROUTE, AF_INET, nullptr, 0, RT_TABLE_MAIN), true},
        {"IPv6 default route", route(RTM_NEWROUTE, AF_INET6, nullptr, 0, RT_TABLE_MAIN), true},
        {"IPv6 prefix route", route(RTM_NEWROUTE, AF_INET6, "2001:db8::", 64, RT_TABLE_MAIN), true},
        {"IPv6 link-local prefix route", route(RTM_NEWROUTE, AF_INET6, "fe80::", 64, RT_TABLE_MAIN), false},
        {"local table entry", route(RTM_NEWROUTE, AF_INET, "192.0.2.10", 32, RT_TABLE_LOCAL, RTN_LOCAL),
         false},
        {"broadcast entry", route(RTM_NEWROUTE, AF_INET, "192.0.2.255", 32, RT_TABLE_LOCAL, RTN_BROADCAST),
         false},
        {"unicast in another table", route(RTM_NEWROUTE, AF_INET, nullptr, 0, 100), false},
        {"unicast in a table above 255", route(RTM_NEWROUTE, AF_INET, nullptr, 0, 1000), false},
        {"cloned cache route",
         route(RTM_NEWROUTE, AF_INET6, "2001:db8::1", 128, RT_TABLE_MAIN, RTN_UNICAST, RTM_F_CLONED), false},
        {"unreachable route",
         route(RTM_NEWROUTE, AF_INET, "198.51.100.0", 24, RT_TABLE_MAIN, RTN_UNREACHABLE), false},
        {"new link already up", link(RTM_NEWLINK, 5, IFF_UP | IFF_RUNNING | lower_up), true},
        {"new link down", link(RTM_NEWLINK, 5, 0), false},
        {"link removed while up", link(RTM_DELLINK, 5, up), true},
        {"link removed while down", link(RTM_DELLINK, 5, 0), false},
        {"a neighbour message", nl_message(RTM_NEWNEIGH, "\0\0\0\0\0\0\0\0\0\0\0\0", 12).bytes(), false},
        {"a message cut short", cut(address(RTM_NEWADDR, AF_INET, 2, "192.0.2.10", 24), 20), false},
        {"an address without its attributes", bare_address(), false},
    };
    for (const message_case &c : cases) {
        SCOPED_TRACE(c.name);
        route_filter filter;
        EXPECT_EQ(changes(filter, c.message), c.counts ? 1u : 0u);
    }
}

// A link's state is followed per index: only a change of its up, running or
// lower-up flags counts, and another link's state is its own.
TEST(route_filter, link_state_per_index)
{
    const uint32_t up = IFF_UP | IFF_RUNNING | lower_up;
    struct step {
        int ifindex;
        uint32_t flags;
        bool counts;
    };
    const step steps[] = {
        {3, 0, false},                       // made, down
        {3, 0, false},                       // the same again
        {3, IFF_UP, true},                   // set up, no carrier yet
        {3, IFF_UP | IFF_BROADCAST, false},  // other flags only
        {4, up, true},                       // another link, already up
        {3, up, true},                       // carrier
        {3, up | IFF_PROMISC, false},        // promiscuous: not the path
        {3, IFF_UP, true},                   // carrier lost
        {4, up, false},                      // the other link, unchanged
    };
    route_filter filter;
    int i = 0;
    for (const step &s : steps) {
        SCOPED_TRACE(i++);
        EXPECT_EQ(changes(filter, link(RTM_NEWLINK, s.ifindex, s.flags)), s.counts ? 1u : 0u);
    }
}

// An address announced again unchanged (a DHCP renewal, a router
// advertisement refreshing an IPv6 lifetime) is not a change; once removed,
// adding it again is.
TEST(route_filter, addresses_announced_again)
{
    route_filter filter;
    EXPECT_EQ(changes(filter, address(RTM_NEWADDR, AF_INET, 2, "192.0.2.10", 24)), 1u);
    EXPECT_EQ(changes(filter, address(RTM_NEWADDR, AF_INET, 2, "192.0.2.10", 24)), 0u);
    EXPECT_EQ(changes(filter, address(RTM_NEWADDR, AF_INET, 2, "192.0.2.10", 25)), 1u);
    EXPECT_EQ(changes(filter, address(RTM_NEWADDR, AF_INET, 3, "192.0.2.10", 24)), 1u);
    EXPECT_EQ(changes(filter, address(RTM_DELADDR, AF_INET, 2, "192.0.2.10", 24)), 1u);
    EXPECT_EQ(changes(filter, address(RTM_NEWADDR, AF_INET, 2, "192.0.2.10", 24)), 1u);
    // Tentative first, then usable: the second announcement is the change.
    EXPECT_EQ(changes(filter, address(RTM_NEWADDR, AF_INET6, 2, "2001:db8::5", 64, IFA_F_TENTATIVE)), 0u);
    EXPECT_EQ(changes(filter, address(RTM_NEWADDR, AF_INET6, 2, "2001:db8::5", 64)), 1u);
    EXPECT_EQ(changes(filter, address(RTM_NEWADDR, AF_INET6, 2, "2001:db8::5", 64)), 0u);
}

// Every message of a datagram is read; the dump we asked for teaches the
// present state without counting, and its end is told.
TEST(route_filter, datagrams_and_the_dump)
{
    const uint32_t up = IFF_UP | IFF_RUNNING | lower_up;
    const uint32_t seq = 7, port = 4242;
    route_filter filter;
    filter.expect_dump(seq, port);
    bool dump_done = false;
    std::vector<uint8_t> dump =
        joined({link(RTM_NEWLINK, 1, up, seq, port), link(RTM_NEWLINK, 2, up, seq, port),
                address(RTM_NEWADDR, AF_INET, 2, "192.0.2.10", 24, 0, 0, seq, port)});
    EXPECT_EQ(filter.changes_in(dump.data(), dump.size(), &dump_done), 0u);
    EXPECT_FALSE(dump_done);
    std::vector<uint8_t> end = done(seq, port);
    EXPECT_EQ(filter.changes_in(end.data(), end.size(), &dump_done), 0u);
    EXPECT_TRUE(dump_done);

    // What the dump taught: the same state again is no change; the same
    // sequence number from another sender is no dump answer.
    EXPECT_EQ(changes(filter, link(RTM_NEWLINK, 2, up)), 0u);
    EXPECT_EQ(changes(filter, address(RTM_NEWADDR, AF_INET, 2, "192.0.2.10", 24)), 0u);
    std::vector<uint8_t> burst =
        joined({link(RTM_NEWLINK, 2, IFF_UP), address(RTM_DELADDR, AF_INET, 2, "192.0.2.10", 24),
                route(RTM_DELROUTE, AF_INET, nullptr, 0, RT_TABLE_MAIN),
                route(RTM_DELROUTE, AF_INET, "192.0.2.10", 32, RT_TABLE_LOCAL, RTN_LOCAL),
                link(RTM_NEWLINK, 9, 0, seq, port + 1)});
    EXPECT_EQ(changes(filter, burst), 3u);
    // After the dump, a message from our port with its number counts.
    EXPECT_EQ(changes(filter, link(RTM_NEWLINK, 10, up, seq, port)), 1u);
}

// --- The debounce --------------------------------------------------------------

TEST(change_debounce, bursts_become_one_event)
{
    const int64_t ms = 1000;
    struct debounce_case {
        const char *name;
        std::vector<int64_t> changes_ms;  // from t = 0
        int64_t due_ms;
    };
    const debounce_case cases[] = {
        {"one change", {0}, 500},
        {"a burst within the quiet time", {0, 10, 20, 300}, 800},
        {"a burst that goes on: due a second after its first", {0, 400, 800, 950}, 1000},
        {"late changes in a long burst", {0, 300, 600, 900, 990}, 1000},
    };
    for (const debounce_case &c : cases) {
        SCOPED_TRACE(c.name);
        change_debounce d;
        const int64_t base = 5000 * ms;
        int64_t due_in = 0;
        for (int64_t t : c.changes_ms) {
            EXPECT_FALSE(d.fire(base + t * ms));
            due_in = d.change(base + t * ms);
            EXPECT_EQ(base + t * ms + due_in, d.due_at());
        }
        EXPECT_EQ(d.due_at(), base + c.due_ms * ms);
        EXPECT_FALSE(d.fire(base + c.due_ms * ms - 1));
        EXPECT_TRUE(d.pending());
        EXPECT_TRUE(d.fire(base + c.due_ms * ms));
        EXPECT_FALSE(d.pending());
        EXPECT_FALSE(d.fire(base + c.due_ms * ms + 1));  // once per burst
        // The next change begins a burst of its own.
        EXPECT_EQ(d.change(base + 10000 * ms), change_debounce::quiet_us);
    }
}

// --- What one event does ---------------------------------------------------------

TEST(net_events, what_an_event_does_in_each_phase)
{
    const int64_t fresh = attempt_stale_us / 2, stale = attempt_stale_us + 1;
    struct phase_case {
        const char *name;
        ws_link_phase phase;
        int64_t attempt_age;
        tunnel_pause pause;
        event_step step;
    };
    const phase_case cases[] = {
        {"established", ws_link_phase::established, stale, tunnel_pause::none, event_step::check},
        {"established, an old back-off flag", ws_link_phase::established, stale, tunnel_pause::backoff,
         event_step::check},
        {"TCP connecting for long", ws_link_phase::connecting, stale, tunnel_pause::none,
         event_step::restart_attempt},
        {"TCP connecting just now", ws_link_phase::connecting, fresh, tunnel_pause::none, event_step::leave},
        {"the outbound proxy's answer, for long", ws_link_phase::proxy_answer, stale, tunnel_pause::none,
         event_step::restart_attempt},
        {"TLS for long", ws_link_phase::tls_handshake, stale, tunnel_pause::none,
         event_step::restart_attempt},
        {"TLS just now", ws_link_phase::tls_handshake, fresh, tunnel_pause::none, event_step::leave},
        {"the upgrade, for long", ws_link_phase::upgrading, stale, tunnel_pause::none,
         event_step::restart_attempt},
        {"in the back-off", ws_link_phase::idle, stale, tunnel_pause::backoff, event_step::cut_pause},
        {"in a wait the cloud asked for", ws_link_phase::idle, stale, tunnel_pause::asked_by_cloud,
         event_step::leave},
        {"a request under way", ws_link_phase::idle, stale, tunnel_pause::none, event_step::leave},
    };
    for (const phase_case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(step_for_event(c.phase, c.attempt_age, c.pause), c.step);
    }
}

TEST(path_check, answered_or_given_up_at_its_deadline)
{
    const int64_t t0 = 100 * 1000 * 1000, d = path_check::deadline_us;
    struct check_case {
        const char *name;
        int64_t traffic_at;  // last valid traffic, from t0 (negative: before the event)
        int64_t looked_at;   // when it is looked at, from t0
        bool failed, still_active;
    };
    const check_case cases[] = {
        {"no answer, before the deadline", -5, d - 1, false, true},
        {"no answer by the deadline", -5, d, true, false},
        {"a pong soon after", 20 * 1000, d, false, false},
        {"traffic just before the deadline", d - 1, d + 1, false, false},
        {"traffic at the very moment of the event only", 0, d, true, false},
    };
    for (const check_case &c : cases) {
        SCOPED_TRACE(c.name);
        path_check check;
        EXPECT_TRUE(check.begin(t0, t0 - 5));
        EXPECT_EQ(check.due_at(), t0 + d);
        EXPECT_EQ(check.failed(t0 + c.looked_at, t0 + c.traffic_at), c.failed);
        EXPECT_EQ(check.active(t0 + c.traffic_at), c.still_active);
    }
    // A second event while the first check waits keeps its deadline; once
    // answered, the next event checks again.
    path_check check;
    EXPECT_TRUE(check.begin(t0, t0 - 5));
    EXPECT_FALSE(check.begin(t0 + 500, t0 - 5));
    EXPECT_EQ(check.due_at(), t0 + d);
    EXPECT_TRUE(check.begin(t0 + 900, t0 + 800));
    EXPECT_EQ(check.due_at(), t0 + 900 + d);
}

// --- The WebSocket link's side ----------------------------------------------------

// Established: one ping, the idle timer armed for the check's deadline, and
// a pong ends the check (the next event checks again).
TEST(ws_link_network, an_event_checks_the_established_websocket_with_a_ping)
{
    link_fixture f;
    f.establish();
    EXPECT_EQ(f.link.writable(), 0);
    f.io.armed.clear();
    f.io.writable_asks = 0;
    EXPECT_TRUE(f.link.check_path());
    EXPECT_FALSE(f.link.check_path());  // one check at a time
    ASSERT_EQ(f.io.armed.size(), 1u);
    EXPECT_GT(f.io.armed[0], path_check::deadline_us - 100 * 1000);
    EXPECT_LE(f.io.armed[0], path_check::deadline_us);
    EXPECT_EQ(f.io.writable_asks, 1);
    EXPECT_EQ(f.link.writable(), 0);
    std::vector<client_frame> sent = frames_sent(f.io.sent);
    ASSERT_EQ(sent.size(), 2u);  // the hello, the ping
    EXPECT_EQ(sent.back().opcode, ws_op_ping);

    EXPECT_EQ(f.feed(server_frame(ws_op_pong, sent.back().payload)), 0);
    f.link.idle();
    EXPECT_FALSE(f.io.was_asked("kill"));
    EXPECT_TRUE(f.link.check_path());
    EXPECT_EQ(f.link.phase(), ws_link_phase::established);
}

// The idle policy's own ping, due before the check's deadline, is not put
// off by the check.
TEST(ws_link_network, the_check_keeps_an_earlier_idle_ping)
{
    link_fixture f;
    f.establish();
    f.link.retry_policy().secs_since_valid_ping = 1;
    f.io.armed.clear();
    EXPECT_TRUE(f.link.check_path());
    ASSERT_EQ(f.io.armed.size(), 1u);
    EXPECT_GT(f.io.armed[0], 0);
    EXPECT_LE(f.io.armed[0], 1 * LWS_US_PER_SEC);
}

// An attempt abandoned (or a link given up by its check) asks for the
// endpoint again at once, counted as a reconnection cut short; any other
// close asks after the back-off as before.
TEST(ws_link_network, a_link_given_up_for_the_network_asks_again_at_once)
{
    struct end_case {
        const char *name;
        bool restarted;
        int asked, asked_now;
    };
    const end_case cases[] = {
        {"closed by the cloud", false, 1, 0},
        {"abandoned after the network changed", true, 0, 1},
    };
    for (const end_case &c : cases) {
        SCOPED_TRACE(c.name);
        link_fixture f;
        f.link.connect();
        EXPECT_EQ(f.link.phase(), ws_link_phase::connecting);
        const uint64_t shortened = network_tally::read().reconnects_shortened;
        if (c.restarted) {
            f.io.report_failure_to = nullptr;
            // connect() set wsi through the library; the script sets it at
            // the connected event, so give it a handle first.
            EXPECT_EQ(f.link.connected(link_handle), 0);
            f.link.restart_attempt();
            EXPECT_TRUE(f.io.was_asked("kill"));
        }
        f.link.closed();
        EXPECT_EQ(f.link.phase(), ws_link_phase::idle);
        EXPECT_EQ(f.again.asked, c.asked);
        EXPECT_EQ(f.again.asked_now, c.asked_now);
        EXPECT_EQ(network_tally::read().reconnects_shortened - shortened, c.restarted ? 1u : 0u);
    }
}

// An attempt still resolving or racing its addresses has no connection to
// kill: the dial is dropped and the next connect is armed at once, without
// asking for the endpoint again; with no dial left there is nothing to do.
TEST(ws_link_network, an_attempt_still_dialling_is_dialled_again_at_once)
{
    for (bool pending : {true, false}) {
        SCOPED_TRACE(pending ? "dial under way" : "dial already over");
        link_fixture f;
        f.link.connect();
        f.io.dial_pending = pending;
        f.io.armed.clear();
        const uint64_t shortened = network_tally::read().reconnects_shortened;
        f.link.restart_attempt();
        EXPECT_TRUE(f.io.was_asked("cancel connect"));
        EXPECT_FALSE(f.io.was_asked("kill"));
        EXPECT_EQ(f.link.phase(), pending ? ws_link_phase::idle : ws_link_phase::connecting);
        ASSERT_EQ(f.io.armed.size(), pending ? 1u : 0u);
        if (pending) {
            EXPECT_EQ(f.io.armed[0], 1);
        }
        EXPECT_EQ(f.again.asked + f.again.asked_now, 0);
        EXPECT_EQ(network_tally::read().reconnects_shortened - shortened, pending ? 1u : 0u);
    }
}

// The link's own back-off (a connection that could not be started) is cut
// once; the next attempt clears it.
TEST(ws_link_network, the_links_backoff_is_cut_once)
{
    link_fixture f;
    f.io.connect_starts = false;
    f.link.connect();
    EXPECT_TRUE(f.io.was_asked("retry"));
    EXPECT_EQ(f.link.pause(), tunnel_pause::backoff);
    f.io.armed.clear();
    EXPECT_TRUE(f.link.cut_backoff());
    ASSERT_EQ(f.io.armed.size(), 1u);
    EXPECT_EQ(f.io.armed[0], 1);
    EXPECT_FALSE(f.link.cut_backoff());
    EXPECT_EQ(f.link.pause(), tunnel_pause::none);
}
