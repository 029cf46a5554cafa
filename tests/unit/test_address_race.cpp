// The race over a host's addresses, driven by a clock of the test's own:
// which address starts when, and which attempt wins; and the store of the
// addresses that last worked.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libwebsockets.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "tunnel/outbound/address_race.h"
#include "tunnel/outbound/dialer.h"
#include "tunnel/outbound/last_good.h"

using namespace Pontra;

namespace {

constexpr int64_t never = -1;

// What becomes of the attempt at an address: it completes (ok) or fails
// after `after` ms from its start; never: it hears nothing (a dark route).
struct outcome {
    int64_t after;
    bool ok;
};
constexpr outcome dark{never, false};
outcome completes(int64_t ms)
{
    return {ms, true};
}
outcome fails(int64_t ms)
{
    return {ms, false};
}

struct race_case {
    const char *name;
    std::string families;           // one character per address: '6' or '4'
    std::vector<outcome> outcomes;  // per address
    std::string starts;             // "address@ms ..." in the order started
    int winner;
    int64_t won_at;
    bool all_failed;
};

void PrintTo(const race_case &c, std::ostream *os)
{
    *os << c.name;
}

// Runs the race to its end (or until nothing more can happen), telling it
// of every outcome, completions after the win included.
struct driven {
    std::string starts;
    int winner = address_race::none;
    int64_t won_at = never;
    bool all_failed = false;
    std::vector<int> order;
};

driven drive(const race_case &c)
{
    std::vector<int> families;
    for (char f : c.families)
        families.push_back(f == '6' ? AF_INET6 : AF_INET);
    int64_t now = 0;
    address_race race(families, now);
    std::vector<int64_t> ends(families.size(), never);
    driven out;
    out.order = race.order();
    for (int step = 0; step < 1000; ++step) {
        for (int a; (a = race.start_due(now)) != address_race::none;) {
            out.starts += (out.starts.empty() ? "" : " ") + std::to_string(a) + "@" + std::to_string(now);
            const outcome &o = c.outcomes[static_cast<size_t>(a)];
            if (o.after != never)
                ends[static_cast<size_t>(a)] = now + o.after;
        }
        // The next moment anything happens.
        int64_t next = race.next_start_at();
        for (int64_t end : ends)
            if (end != never && end >= now && (next == address_race::none || end < next))
                next = end;
        if (next == address_race::none)
            break;
        now = next;
        for (size_t a = 0; a < ends.size(); ++a) {
            if (ends[a] != now)
                continue;
            ends[a] = never;
            if (c.outcomes[a].ok) {
                race.completed(static_cast<int>(a));
                if (out.won_at == never && race.winner() == static_cast<int>(a))
                    out.won_at = now;
            } else {
                race.failed(static_cast<int>(a), now);
            }
        }
    }
    out.winner = race.winner();
    out.all_failed = race.all_failed();
    return out;
}

// clang-format off
const race_case cases[] = {
    // name                     families outcomes                                    starts                    winner won_at all_failed
    {"v6 only",                 "6",    {completes(30)},                             "0@0",                    0, 30,    false},
    {"v4 only",                 "4",    {completes(10)},                             "0@0",                    0, 10,    false},
    {"one dark address",        "6",    {dark},                                      "0@0",                    -1, never, false},
    {"v6 dark then v4",         "64",   {dark, completes(5)},                        "0@0 1@250",              1, 255,   false},
    {"v4 first wins alone",     "46",   {completes(10), completes(1)},               "0@0",                    0, 10,    false},
    {"v6 refused at once",      "64",   {fails(1), completes(5)},                    "0@0 1@1",                1, 6,     false},
    {"all fail",                "64",   {fails(1), fails(2)},                        "0@0 1@1",                -1, never, true},
    {"interleaved from 6 6 4 4", "6644", {dark, dark, fails(3), completes(5)},       "0@0 2@250 1@253 3@503",  3, 508,   false},
    {"interleaved from 4 4 6 6", "4466", {dark, completes(1), dark, dark},           "0@0 2@250 1@500",        1, 501,   false},
    {"several dark, stagger",   "666",  {dark, dark, completes(2)},                  "0@0 1@250 2@500",        2, 502,   false},
    {"late v6 after v4 won",    "64",   {completes(400), completes(20)},             "0@0 1@250",              1, 270,   false},
    {"v6 wins before v4 due",   "64",   {completes(249), completes(1)},              "0@0",                    0, 249,   false},
};
// clang-format on

class address_race_table : public ::testing::TestWithParam<race_case> {};

TEST_P(address_race_table, starts_and_winner)
{
    const race_case &c = GetParam();
    driven d = drive(c);
    EXPECT_EQ(d.starts, c.starts) << c.name;
    EXPECT_EQ(d.winner, c.winner) << c.name;
    EXPECT_EQ(d.won_at, c.won_at) << c.name;
    EXPECT_EQ(d.all_failed, c.all_failed) << c.name;
}

// Each case named after its label, letters and digits only (a name is an
// identifier to the test runner).
std::string race_case_name(const ::testing::TestParamInfo<race_case> &info)
{
    std::string name;
    for (const char *p = info.param.name; *p; p++)
        name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(cases, address_race_table, ::testing::ValuesIn(cases), race_case_name);

TEST(address_race, order_alternates_families_from_the_first)
{
    struct {
        std::vector<int> families;
        std::vector<int> order;
    } orders[] = {
        {{AF_INET6, AF_INET6, AF_INET, AF_INET}, {0, 2, 1, 3}},
        {{AF_INET, AF_INET6, AF_INET6, AF_INET6}, {0, 1, 2, 3}},
        {{AF_INET6, AF_INET, AF_INET, AF_INET}, {0, 1, 2, 3}},
        {{AF_INET6, AF_INET6, AF_INET6, AF_INET}, {0, 3, 1, 2}},
        {{}, {}},
    };
    for (const auto &o : orders)
        EXPECT_EQ(address_race(o.families, 0).order(), o.order);
    address_race empty({}, 0);
    EXPECT_EQ(empty.start_due(0), address_race::none);
    EXPECT_TRUE(empty.all_failed());
}

// --- the addresses that last worked -------------------------------------------

sockaddr_in v4_address(const char *text, uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, text, &a.sin_addr);
    return a;
}

std::string recalled(const char *host)
{
    last_good::kept_address k;
    if (!last_good::recall(host, &k))
        return "none";
    char text[INET6_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(&k.address)->sin_addr, text, sizeof(text));
    return text;
}

TEST(last_good, kept_on_success_and_replaced_by_a_newer_one)
{
    last_good::forget_all();
    EXPECT_EQ(recalled("tunnel.example"), "none");
    sockaddr_in first = v4_address("192.0.2.10", 443);
    last_good::remember("tunnel.example", reinterpret_cast<sockaddr *>(&first), sizeof(first));
    EXPECT_EQ(recalled("tunnel.example"), "192.0.2.10");
    EXPECT_EQ(recalled("api.example"), "none");
    sockaddr_in newer = v4_address("198.51.100.7", 443);
    last_good::remember("tunnel.example", reinterpret_cast<sockaddr *>(&newer), sizeof(newer));
    EXPECT_EQ(recalled("tunnel.example"), "198.51.100.7");
    // Nothing is kept for an empty name or an address that does not fit.
    last_good::remember("", reinterpret_cast<sockaddr *>(&newer), sizeof(newer));
    EXPECT_EQ(recalled(""), "none");
    last_good::forget_all();
    EXPECT_EQ(recalled("tunnel.example"), "none");
}

TEST(last_good, stands_in_only_for_a_lookup_that_got_no_answer)
{
    struct {
        int gai_error;
        bool failed;
    } lookups[] = {
        {0, false},  // resolved: used as resolved
        {EAI_NONAME, true},
        {EAI_AGAIN, true},
        {EAI_FAIL, true},
        {EAI_NODATA, true},
        {EAI_ADDRFAMILY, true},
        {EAI_SYSTEM, true},
        {EAI_MEMORY, false},
        {EAI_BADFLAGS, false},
        {EAI_SERVICE, false},
        {EAI_SOCKTYPE, false},
        {EAI_FAMILY, false},
    };
    for (const auto &l : lookups)
        EXPECT_EQ(last_good::lookup_failed(l.gai_error), l.failed) << gai_strerror(l.gai_error);
}

}  // namespace

namespace {

// A listening socket on a free loopback port; its port in *port.
int loopback_listener(int *port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address;
    memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(address);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), len) || listen(fd, 4) ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &len))
        return -1;
    *port = ntohs(address.sin_port);
    return fd;
}

unsigned user_timeout_of(int fd)
{
    unsigned ms = 0;
    socklen_t len = sizeof(ms);
    return getsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, &len) == 0 ? ms : 0;
}

}  // namespace

// A dial's winning socket reaches the loop connected and with the cloud's
// TCP_USER_TIMEOUT; a socket that is not TCP is left alone.
TEST(dialer, the_winning_socket_is_connected_with_the_user_timeout)
{
    struct lws_context_creation_info info;
    memset(&info, 0, sizeof(info));
    info.port = CONTEXT_PORT_NO_LISTEN;
    struct lws_context *loop = lws_create_context(&info);
    ASSERT_NE(loop, nullptr);
    int port = 0;
    const int listener = loopback_listener(&port);
    ASSERT_GE(listener, 0);

    dial_result result;
    {
        dialer dial;
        ASSERT_TRUE(dial.start(loop, "127.0.0.1", port));
        bool taken = false;
        for (int i = 0; i < 1000 && !taken; i++) {
            taken = dial.take(&result);
            if (!taken)
                usleep(5000);
        }
        ASSERT_TRUE(taken) << "the dial did not end within 5 s";
    }
    ASSERT_GE(result.fd, 0) << result.why;
    EXPECT_STREQ(result.address, "127.0.0.1");
    EXPECT_FALSE(result.kept);
    EXPECT_EQ(user_timeout_of(result.fd), cloud_user_timeout_ms);
    struct sockaddr_in peer;
    socklen_t len = sizeof(peer);
    EXPECT_EQ(getpeername(result.fd, reinterpret_cast<sockaddr *>(&peer), &len), 0);
    EXPECT_EQ(ntohs(peer.sin_port), port);
    close(result.fd);
    close(listener);

    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    set_cloud_socket_options(pair[0]);
    EXPECT_EQ(user_timeout_of(pair[0]), 0u);
    close(pair[0]);
    close(pair[1]);

    dial_loop_ended(loop);
    lws_context_destroy(loop);
}
