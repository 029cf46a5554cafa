// What the tunnel WebSocket says of each way a connection fails or an
// established one ends: the stage and cause handed to health, with what
// the run does next, once per connection; nothing for an end of our own.
#include <gtest/gtest.h>

#include <functional>

#include "ws_link_script.h"

using namespace Pontra;
using namespace link_script;

namespace {

const std::string prefix = "tunnel WebSocket ws.test:443, ";
const std::string again_in_2s = "; new endpoint request in 2 s";

std::string upgrade_answer(const link_fixture &f, const char *status_line)
{
    return std::string(status_line) +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + f.accept() +
           "\r\n\r\n";
}

struct failure_case {
    const char *name;
    bool via_proxy;
    std::function<void(link_fixture &)> run;
    std::string line;  // empty: no failure line
};

const failure_case cases[] = {
    {"the name does not resolve", false,
     [](link_fixture &f) {
         f.link.connect();
         f.link.dial_failed(true, "Name or service not known");
         f.link.connection_error();
     },
     prefix + "name resolution: Name or service not known" + again_in_2s},
    {"the proxy refuses the TCP connection", true,
     [](link_fixture &f) {
         f.link.connect();
         f.link.dial_failed(false, "Connection refused");
         f.link.connection_error();
     },
     prefix + "TCP connect: proxy proxy.test:3128: Connection refused" + again_in_2s},
    {"the proxy refuses the tunnel", true,
     [](link_fixture &f) {
         ASSERT_EQ(f.open(), 0);
         EXPECT_EQ(f.feed("HTTP/1.1 403 Forbidden\r\n\r\n"), -1);
         f.link.closed();
     },
     prefix + "TCP connect: proxy proxy.test:3128 refused the tunnel: 403 Forbidden" + again_in_2s},
    {"the proxy hangs up without an answer", true,
     [](link_fixture &f) {
         ASSERT_EQ(f.open(), 0);
         f.link.closed();
     },
     prefix + "TCP connect: proxy proxy.test:3128: closed without an answer" + again_in_2s},
    {"the upgrade answered 500", false,
     [](link_fixture &f) {
         ASSERT_EQ(f.open(), 0);
         EXPECT_EQ(f.feed(upgrade_answer(f, "HTTP/1.1 500 Internal Server Error")), -1);
         f.link.closed();
     },
     prefix + "upgrade: 500 Internal Server Error" + again_in_2s},
    {"the upgrade answered 403: a run that fetched its token provisions afresh", false,
     [](link_fixture &f) {
         f.outcome.begin(true);
         ASSERT_EQ(f.open(), 0);
         EXPECT_EQ(f.feed(upgrade_answer(f, "HTTP/1.1 403 Forbidden")), -1);
         f.link.closed();
     },
     prefix + "upgrade: 403 Forbidden; provisioning afresh in 1 s"},
    {"the upgrade answered 403: a run handed its token ends", false,
     [](link_fixture &f) {
         ASSERT_EQ(f.open(), 0);
         EXPECT_EQ(f.feed(upgrade_answer(f, "HTTP/1.1 403 Forbidden")), -1);
         f.link.closed();
     },
     prefix + "upgrade: 403 Forbidden; no further attempt"},
    {"the upgrade answer has the wrong accept", false,
     [](link_fixture &f) {
         ASSERT_EQ(f.open(), 0);
         EXPECT_EQ(f.feed("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Accept: dGhlIHNhbXBsZSBub25jZQ==AAAA\r\n"
                          "Sec-WebSocket-Protocol: ra-proxy\r\n\r\n"),
                   -1);
         f.link.closed();
     },
     prefix + "upgrade: upgrade answer with a wrong Sec-WebSocket-Accept" + again_in_2s},
    {"no random bytes for the upgrade's key", false,
     [](link_fixture &f) {
         f.random.failing = true;
         EXPECT_EQ(f.open(), -1);
         EXPECT_EQ(f.request(), "") << "an upgrade went out without a key";
         f.link.closed();
     },
     // The key is drawn as the TLS stage ends, before the upgrade begins.
     prefix + "TLS: no random bytes for the key" + again_in_2s},
    {"the server hangs up before the upgrade answer", false,
     [](link_fixture &f) {
         ASSERT_EQ(f.open(), 0);
         f.link.closed();
     },
     prefix + "upgrade: the connection ended before the answer" + again_in_2s},
    {"the cloud closes with a code and reason", false,
     [](link_fixture &f) {
         f.establish();
         f.feed(server_frame(ws_op_close, std::string("\x0f\xa3", 2) + "token revoked"));
         f.link.closed();
     },
     prefix + "closed by the cloud: code 4003 \"token revoked\"" + again_in_2s},
    {"the cloud closes without a code", false,
     [](link_fixture &f) {
         f.establish();
         f.feed(server_frame(ws_op_close, ""));
         f.link.closed();
     },
     prefix + "closed by the cloud: no code" + again_in_2s},
    {"the connection ends without a close frame", false,
     [](link_fixture &f) {
         f.establish();
         f.link.closed();
     },
     prefix + "closed by the cloud: the connection ended without a close frame" + again_in_2s},
    {"an attempt given up for a network change is no failure", false,
     [](link_fixture &f) {
         ASSERT_EQ(f.open(), 0);
         f.link.restart_attempt();
         f.link.closed();
     },
     ""},
};

TEST(ws_link_failures, each_way_a_connection_fails_is_said_once_with_what_comes_next)
{
    for (const failure_case &c : cases) {
        SCOPED_TRACE(c.name);
        link_fixture f(c.via_proxy);
        c.run(f);
        EXPECT_EQ(f.link.phase(), ws_link_phase::idle);
        std::vector<std::string> failures;
        for (const std::string &a : f.health.attempts) {
            if (a.rfind("connected: ", 0) != 0)
                failures.push_back(a);
        }
        if (c.line.empty())
            EXPECT_TRUE(failures.empty()) << failures.front();
        else
            EXPECT_EQ(failures, std::vector<std::string>{c.line});
    }
}

// The connection after a failure says that it came up.
TEST(ws_link_failures, establishing_is_told_as_a_success)
{
    link_fixture f;
    f.establish();
    f.link.closed();
    f.io.sent.clear();
    f.establish();
    EXPECT_EQ(f.health.attempts,
              (std::vector<std::string>{
                  "connected: tunnel WebSocket ws.test:443",
                  prefix + "closed by the cloud: the connection ended without a close frame" + again_in_2s,
                  "connected: tunnel WebSocket ws.test:443"}));
}

}  // namespace
