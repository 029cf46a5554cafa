// The texts made from the agent's state: the service manager's status line,
// the readiness answer, and the metrics endpoint's address.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "tunnel/core/metrics_address.h"
#include "tunnel/health/agent_state.h"

using namespace Pontra;

namespace {

// Times are local in the texts: the tests run in UTC.
class AgentState : public ::testing::Test {
protected:
    // Runs before each test of this fixture. tzset makes the C library read TZ again, so local
    // times come out as UTC, and "12:03:44" is right on a machine in whatever zone.
    void SetUp() override
    {
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

// 2026-12-17 12:03:44 UTC
constexpr int64_t at = 1797509024;
// The state keeps up_since and down_since in seconds but retry_at_ms in milliseconds, and the
// current time is passed in milliseconds too, so the tests need both constants.
constexpr int64_t at_ms = at * 1000;

// A status of 0 together with a retry time reads as "not reached", and a retry time of 0 leaves
// the "retrying in" part out of the text. snprintf cuts a host that is too long and still ends it
// with a null.
agent_state in_phase(tunnel_phase phase, const char *host, int32_t status = 0, int64_t retry_at_ms = 0)
{
    agent_state s;
    s.phase = phase;
    snprintf(s.host, sizeof(s.host), "%s", host);
    s.last_status = status;
    s.retry_at_ms = retry_at_ms;
    return s;
}

// One row of the table: the text must match in full for this state at this time.
struct status_case {
    const char *name;
    agent_state state;
    int64_t now_ms;
    const char *text;
};

// The connection count in the texts is opened minus closed: 4 opened and 3 closed give "1
// connection". The time is in seconds.
agent_state up_with(uint64_t opened, uint64_t closed, int64_t since)
{
    agent_state s = in_phase(tunnel_phase::up, "tunnel.example");
    s.up_since = since;
    s.locals.opened = opened;
    s.locals.closed = closed;
    return s;
}

// Takes the state by value, so it can wrap whatever in_phase returns. The time puts "tunnel down
// since 12:03:44; " in front of the phase's own text.
agent_state down_then(agent_state s, int64_t since)
{
    s.down_since = since;
    return s;
}

// The phase stays connecting. The failure text alone turns "connecting the tunnel to" into "not
// established (...), trying again".
agent_state failed_attempt(const char *why)
{
    agent_state s = in_phase(tunnel_phase::connecting, "tunnel.example");
    snprintf(s.websocket_failure, sizeof(s.websocket_failure), "%s", why);
    return s;
}

TEST_F(AgentState, StatusTextForEveryPhase)
{
    // Retry waits are rounded up to whole seconds, so 2001 ms reads as 3 s, and a time already
    // past reads as 0 s, not as a negative number. In the last row the retry is due at 4000 ms and
    // now is 1000 ms, which leaves 3 s. "Up since" shows the time alone 5 s later, but with the
    // date two days later.
    const status_case cases[] = {
        {"starting", in_phase(tunnel_phase::starting, ""), at_ms, "starting"},
        {"token request", in_phase(tunnel_phase::token, "token.example"), at_ms,
         "requesting an access token from token.example"},
        {"token 503 retried", in_phase(tunnel_phase::token, "token.example", 503, at_ms + 3000), at_ms,
         "token service answered 503, retrying in 3 s"},
        {"token 503 rounded up", in_phase(tunnel_phase::token, "token.example", 503, at_ms + 2001), at_ms,
         "token service answered 503, retrying in 3 s"},
        {"token 401, no retry", in_phase(tunnel_phase::token, "token.example", 401), at_ms,
         "token service answered 401"},
        {"token not reached", in_phase(tunnel_phase::token, "token.example", 0, at_ms + 1000), at_ms,
         "token service not reached, retrying in 1 s"},
        {"retry due", in_phase(tunnel_phase::token, "token.example", 500, at_ms - 10), at_ms,
         "token service answered 500, retrying in 0 s"},
        {"endpoint request", in_phase(tunnel_phase::endpoint, "api.example"), at_ms,
         "requesting the tunnel endpoint from api.example"},
        {"endpoint 502", in_phase(tunnel_phase::endpoint, "api.example", 502, at_ms + 5000), at_ms,
         "proxy API answered 502, retrying in 5 s"},
        {"connecting", in_phase(tunnel_phase::connecting, "tunnel.example"), at_ms,
         "connecting the tunnel to tunnel.example"},
        {"attempt failed", failed_attempt("certificate verify failed"), at_ms,
         "tunnel to tunnel.example not established (certificate verify failed), trying again"},
        {"up, none", up_with(0, 0, at), at_ms, "tunnel up since 12:03:44, 0 connections"},
        {"up, one", up_with(4, 3, at), at_ms + 5000, "tunnel up since 12:03:44, 1 connection"},
        {"up, three", up_with(3, 0, at), at_ms, "tunnel up since 12:03:44, 3 connections"},
        {"up for days", up_with(0, 0, at), at_ms + 2 * 86400 * 1000,
         "tunnel up since 2026-12-17 12:03:44, 0 connections"},
        {"dropped", down_then(in_phase(tunnel_phase::connecting, "tunnel.example"), at), at_ms + 1000,
         "tunnel down since 12:03:44; connecting the tunnel to tunnel.example"},
        {"dropped, endpoint",
         down_then(in_phase(tunnel_phase::endpoint, "api.example", 503, at_ms + 4000), at), at_ms + 1000,
         "tunnel down since 12:03:44; proxy API answered 503, retrying in 3 s"},
    };
    // EXPECT lets the remaining rows run after a mismatch, and the name tells which row failed.
    for (const status_case &c : cases)
        EXPECT_EQ(state_status_text(c.state, c.now_ms), c.text) << c.name;
}

TEST_F(AgentState, ReadyJsonSaysWhetherTheTunnelIsUp)
{
    for (bool up : {true, false}) {
        // The up state has 5 opened and 3 closed, hence the 2 connections expected below. The
        // other state has none, and waits to retry the endpoint request.
        agent_state s =
            up ? up_with(5, 3, at) : in_phase(tunnel_phase::endpoint, "api.example", 503, at_ms + 2000);
        s.websocket_drops = 4;
        // Quotes and a backslash would break the JSON if copied in unescaped. The text must parse
        // and then give back the very same string.
        snprintf(s.last_error, sizeof(s.last_error), "%s", "a \"quoted\" line\\");
        std::string text = state_ready_json(s, at_ms);
        cJSON *json = cJSON_Parse(text.c_str());
        // Ends the test when the text does not parse, since the lines below read through the
        // pointer.
        ASSERT_NE(json, nullptr) << text;
        EXPECT_EQ(cJSON_IsTrue(cJSON_GetObjectItem(json, "ready")), up) << text;
        EXPECT_STREQ(cJSON_GetObjectItem(json, "phase")->valuestring, up ? "up" : "endpoint");
        // The answer's status must equal the status text for the same state and time, so the two
        // cannot drift apart.
        EXPECT_EQ(cJSON_GetObjectItem(json, "status")->valuestring, state_status_text(s, at_ms));
        EXPECT_EQ(cJSON_GetObjectItem(json, "connections")->valueint, up ? 2 : 0);
        EXPECT_EQ(cJSON_GetObjectItem(json, "reconnects")->valueint, 4);
        EXPECT_STREQ(cJSON_GetObjectItem(json, "last_error")->valuestring, "a \"quoted\" line\\");
        // While the tunnel is not up the key holds a JSON null, not 0 or an old time.
        EXPECT_EQ(cJSON_IsNull(cJSON_GetObjectItem(json, "up_since")), !up);
        // Frees the whole tree with the strings compared above, so it has to come last.
        cJSON_Delete(json);
    }
}

TEST_F(AgentState, ReadyJsonGivesTheLatestCauseAndItsTime)
{
    for (int64_t when : {int64_t{0}, at}) {
        agent_state s = in_phase(tunnel_phase::token, "api.example", 0, at_ms + 2000);
        if (when)
            snprintf(s.last_error, sizeof(s.last_error), "%s",
                     "token service api.example:443, TLS: certificate has expired");
        s.last_error_at = when;
        std::string text = state_ready_json(s, at_ms);
        cJSON *json = cJSON_Parse(text.c_str());
        ASSERT_NE(json, nullptr) << text;
        cJSON *at_item = cJSON_GetObjectItem(json, "last_error_at");
        ASSERT_NE(at_item, nullptr) << text;
        if (when) {
            EXPECT_EQ(static_cast<int64_t>(at_item->valuedouble), at) << text;
            EXPECT_STREQ(cJSON_GetObjectItem(json, "last_error")->valuestring,
                         "token service api.example:443, TLS: certificate has expired");
        } else {
            EXPECT_TRUE(cJSON_IsNull(at_item)) << text;
            EXPECT_STREQ(cJSON_GetObjectItem(json, "last_error")->valuestring, "");
        }
        cJSON_Delete(json);
    }
}

// One sample per service and the stages it has; nothing else of the family.
TEST_F(AgentState, AttemptFailuresAreCountedByServiceAndStage)
{
    agent_state s;
    s.attempt_failures[static_cast<size_t>(attempt_service::token)][static_cast<size_t>(attempt_stage::tls)] =
        3;
    s.attempt_failures[static_cast<size_t>(attempt_service::websocket)]
                      [static_cast<size_t>(attempt_stage::closed)] = 2;
    const std::string text = state_metrics_text(s, "1.0");
    const char *family = "pontra_agent_attempt_failures_total{";
    size_t samples = 0;
    for (size_t at_ = text.find(family); at_ != std::string::npos; at_ = text.find(family, at_ + 1))
        samples++;
    EXPECT_EQ(samples, 4u + 4u + 6u);
    EXPECT_NE(text.find("pontra_agent_attempt_failures_total{service=\"token\",stage=\"tls\"} 3\n"),
              std::string::npos);
    EXPECT_NE(text.find("pontra_agent_attempt_failures_total{service=\"websocket\",stage=\"closed\"} 2\n"),
              std::string::npos);
    EXPECT_NE(text.find("pontra_agent_attempt_failures_total{service=\"proxy_api\",stage=\"resolve\"} 0\n"),
              std::string::npos);
    EXPECT_EQ(text.find("service=\"token\",stage=\"upgrade\""), std::string::npos);
    EXPECT_EQ(text.find("service=\"websocket\",stage=\"http\""), std::string::npos);
    EXPECT_NE(text.find("# TYPE pontra_agent_attempt_failures_total counter\n"), std::string::npos);
}

TEST_F(AgentState, StatusLineCountsSinceTheLastOne)
{
    // The counters start above zero, so a line that printed totals instead of differences would
    // fail.
    agent_state last = up_with(10, 8, at);
    last.locals.bytes_to_local = 1000;
    last.locals.bytes_to_cloud = 50;
    last.websocket_drops = 2;
    // Starts as a copy, so just the counters assigned below can differ between the two states.
    agent_state now = last;
    now.locals.opened = 13;
    now.locals.closed = 12;
    now.locals.bytes_to_local = 4096 + 1000;
    now.locals.bytes_to_cloud = 50;
    now.websocket_drops = 3;
    // The newer state goes first. The differences are 13 - 10 = 3 opened, 5096 - 1000 = 4096 bytes
    // to local, 50 - 50 = 0 bytes to cloud and 3 - 2 = 1 reconnect. The connection count is the
    // present one, 13 - 12 = 1, not a difference.
    EXPECT_EQ(state_status_line(now, last, at_ms),
              "status: tunnel up since 12:03:44, 1 connection; since the last line: 3 opened, 4096 bytes to "
              "local, 0 bytes to cloud, 1 reconnects");
}

struct address_case {
    const char *text;
    const char *host;  // null: refused
    int port;
};

TEST(MetricsAddress, PortAloneMeansLoopback)
{
    const address_case cases[] = {
        {"9100", "127.0.0.1", 9100},
        {"1", "127.0.0.1", 1},
        {"65535", "127.0.0.1", 65535},
        {"127.0.0.1:9100", "127.0.0.1", 9100},
        {"0.0.0.0:8080", "0.0.0.0", 8080},
        {"192.168.1.20:9100", "192.168.1.20", 9100},
        {"", nullptr, 0},
        {"0", nullptr, 0},
        {"65536", nullptr, 0},
        {"99999999999999999999", nullptr, 0},
        {"91a", nullptr, 0},
        {"-1", nullptr, 0},
        {"+80", nullptr, 0},
        {":9100", nullptr, 0},
        {"127.0.0.1:", nullptr, 0},
        {"localhost:9100", nullptr, 0},
        {"256.0.0.1:9100", nullptr, 0},
        // An IPv6 address goes in brackets, and is stored without them.
        {"[::1]:9100", "::1", 9100},
        {"[::]:9100", "::", 9100},
        {"[2001:db8::10]:65535", "2001:db8::10", 65535},
        {"[::ffff:127.0.0.1]:9100", "::ffff:127.0.0.1", 9100},
        {"::1:9100", nullptr, 0},
        {"[::1]", nullptr, 0},
        {"[::1]:", nullptr, 0},
        {"[]:9100", nullptr, 0},
        {"[::1:9100", nullptr, 0},
        {"::1]:9100", nullptr, 0},
        {"[127.0.0.1]:9100", nullptr, 0},
        {"[localhost]:9100", nullptr, 0},
        {"[::1]:0", nullptr, 0},
    };
    for (const address_case &c : cases) {
        metrics_address got{"unchanged", 7};
        const char *problem = parse_metrics_address(c.text, &got);
        if (c.host) {
            EXPECT_EQ(problem, nullptr) << c.text;
            EXPECT_STREQ(got.host, c.host) << c.text;
            EXPECT_EQ(got.port, c.port) << c.text;
        } else {
            EXPECT_NE(problem, nullptr) << c.text;
            EXPECT_STREQ(got.host, "unchanged") << c.text;
            EXPECT_EQ(got.port, 7) << c.text;
        }
    }
}

}  // namespace
