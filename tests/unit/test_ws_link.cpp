// The tunnel WebSocket's link without sockets or TLS: the connection's
// events are fed in with byte scripts through a scripted link_io
// (ws_link_script.h), and what the link sends, asks of the event loop and
// tells the run is checked.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tunnel/local/ring_sizes.h"
#include "ws_link_script.h"

using namespace Pontra;
using namespace link_script;

namespace {

// --- Through the outbound proxy ------------------------------------------

TEST(ws_link, proxy_answers)
{
    struct answer_case {
        const char *name;
        std::string answer;
        bool then_closed;
        int result;
        ws_link_phase phase;
        const char *health;  // the last thing health heard
        bool upgrade_sent;
    };
    const answer_case cases[] = {
        {"200 opens the tunnel", "HTTP/1.1 200 Connection established\r\n\r\n", false, 0,
         ws_link_phase::upgrading, "connecting ws.test", true},
        {"407", "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n", false, -1,
         ws_link_phase::proxy_answer, nullptr, false},
        {"bytes after the head", "HTTP/1.1 200 OK\r\n\r\nHTTP/1.1 101", false, -1,
         ws_link_phase::proxy_answer, "failure: bytes after the proxy's answer", false},
        {"closed mid-answer", "HTTP/1.1 200 Conn", true, 0, ws_link_phase::idle, "down", false},
        {"closed without an answer", "", true, 0, ws_link_phase::idle, "down", false},
    };
    for (const answer_case &c : cases) {
        SCOPED_TRACE(c.name);
        link_fixture f(true);
        ASSERT_EQ(f.open(), 0);
        EXPECT_EQ(f.io.asked.front(), "connect proxy.test:3128");
        EXPECT_EQ(f.io.sent.rfind("CONNECT ws.test:443 HTTP/1.1\r\nHost: ws.test:443\r\n", 0), 0u)
            << f.io.sent;
        EXPECT_TRUE(
            f.io.was_asked("timeout " + std::to_string(PENDING_TIMEOUT_AWAITING_PROXY_RESPONSE) + " 20"));
        f.io.sent.clear();

        int result = c.answer.empty() ? 0 : f.feed(c.answer);
        if (c.then_closed)
            f.link.closed();
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(f.link.phase(), c.phase);
        if (c.health) {
            EXPECT_EQ(f.health.events.back(), c.health);
        }
        EXPECT_EQ(f.request().rfind("GET /device-ws HTTP/1.1\r\n", 0) == 0, c.upgrade_sent) << f.io.sent;
        EXPECT_EQ(f.again.asked, c.then_closed ? 1 : 0);
        EXPECT_FALSE(f.outcome.over());
    }
}

// A proxy that wants another login refuses every connection of the run the
// same way; the run goes on asking for the endpoint, and the next run's
// first refusal is said again.
TEST(ws_link, a_proxy_login_refusal_ends_each_connection_not_the_run)
{
    std::shared_ptr<log_capture> log = log_capture::attach();
    link_fixture f(true);
    const std::string refusal = "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n";
    for (int run = 1; run <= 2; run++) {
        // Makes the next refusal worth a log line again; without it the second run would stay
        // silent about its refusals.
        f.proxy_connect.begin_run();
        for (int attempt = 1; attempt <= 3; attempt++) {
            SCOPED_TRACE(attempt);
            ASSERT_EQ(f.open(), 0);
            EXPECT_EQ(f.feed(refusal), -1);
            f.link.closed();
            EXPECT_EQ(f.link.phase(), ws_link_phase::idle);
            // The requests add up over both runs: the first attempt of the second run is number 4.
            EXPECT_EQ(f.again.asked, (run - 1) * 3 + attempt);
            EXPECT_FALSE(f.outcome.over());
            EXPECT_EQ(f.health.events.back(), "down");
        }
        // Said once per run.
        EXPECT_EQ(log->count("Proxy authentication failed at proxy.test:3128 (HTTP 407)"),
                  static_cast<size_t>(run));
    }
    // No attempt got past the proxy, so the upgrade request, with the token in it, was never sent.
    EXPECT_TRUE(f.request().empty());
    log->detach();
}

// --- The upgrade ----------------------------------------------------------

TEST(ws_link, the_upgrade_request_carries_the_endpoint_the_key_and_the_token)
{
    link_fixture f;
    ASSERT_EQ(f.open(), 0);
    EXPECT_EQ(f.io.asked.front(), "connect ws.test:443");
    const std::string r = f.request();
    for (const char *line : {"GET /device-ws HTTP/1.1\r\n", "\r\nHost: ws.test:443\r\n",
                             "\r\nUpgrade: websocket\r\n", "\r\nConnection: Upgrade\r\n",
                             "\r\nOrigin: ws.test\r\n", "\r\nauthorization: Bearer secret-token\r\n",
                             "\r\nSec-WebSocket-Protocol: ra-proxy\r\n", "\r\nSec-WebSocket-Version: 13\r\n"})
        EXPECT_NE(r.find(line), std::string::npos) << line;
    EXPECT_EQ(f.accept().size(), ws_accept_len);
    EXPECT_EQ(r, f.io.sent);
    EXPECT_TRUE(
        f.io.was_asked("timeout " + std::to_string(PENDING_TIMEOUT_AWAITING_SERVER_RESPONSE) + " 20"));
    EXPECT_EQ(f.health.events, std::vector<std::string>{"connecting ws.test"});
}

// A driver that runs TLS on its own side of the seam hands the link its
// plaintext: the link asks for the endpoint as a TLS one (no port in Host
// for 443) and runs no TLS of its own: the request goes in the clear.
TEST(ws_link, over_a_plaintext_seam_the_link_still_asks_as_tls)
{
    for (bool plaintext : {false, true}) {
        SCOPED_TRACE(plaintext ? "plaintext seam" : "bare connection");
        link_fixture f;
        f.io.plaintext = plaintext;
        if (plaintext)
            f.settings.ssl_conn = LCCSCF_USE_SSL;
        ASSERT_EQ(f.open(), 0);
        const std::string r = f.request();
        ASSERT_FALSE(r.empty());
        EXPECT_EQ(r, f.io.sent);
        EXPECT_NE(r.find(plaintext ? "\r\nHost: ws.test\r\n" : "\r\nHost: ws.test:443\r\n"),
                  std::string::npos);
        ASSERT_EQ(f.feed(f.answer_101()), 0);
        EXPECT_EQ(f.link.phase(), ws_link_phase::established);
        EXPECT_EQ(f.link.writable(), 0);
        std::vector<client_frame> sent = frames_sent(f.io.sent);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].payload, hello_text(f.settings));
        f.link.end_run();
    }
}

TEST(ws_link, upgrade_answers)
{
    enum class accept_kind { right, wrong };
    struct upgrade_case {
        const char *name;
        const char *status_line;
        accept_kind accept;
        const char *protocol_line;
        int result;
        ws_link_phase phase;
        const char *health;
        bool over;
        bool restart;
        ws_answer_status status;  // as the health hooks heard it
        int http_status;
    };
    const upgrade_case cases[] = {
        {"101, right accept and subprotocol", "HTTP/1.1 101 Switching Protocols", accept_kind::right,
         "Sec-WebSocket-Protocol: ra-proxy\r\n", 0, ws_link_phase::established, "up", false, false,
         ws_answer_status::ok, 101},
        {"wrong accept", "HTTP/1.1 101 Switching Protocols", accept_kind::wrong,
         "Sec-WebSocket-Protocol: ra-proxy\r\n", -1, ws_link_phase::upgrading,
         "failure: upgrade answer with a wrong Sec-WebSocket-Accept", false, false,
         ws_answer_status::bad_accept, 101},
        {"no subprotocol", "HTTP/1.1 101 Switching Protocols", accept_kind::right, "", -1,
         ws_link_phase::upgrading, "failure: upgrade answer without the ra-proxy subprotocol", false, false,
         ws_answer_status::bad_protocol, 101},
        {"403 refuses the run, afresh", "HTTP/1.1 403 Forbidden", accept_kind::right, "", -1,
         ws_link_phase::upgrading, "failure: upgrade refused", true, true, ws_answer_status::not_101, 403},
        {"500 fails the connection only", "HTTP/1.1 500 Internal Server Error", accept_kind::right, "", -1,
         ws_link_phase::upgrading, "failure: upgrade refused", false, false, ws_answer_status::not_101, 500},
    };
    std::shared_ptr<log_capture> log = log_capture::attach();
    for (const upgrade_case &c : cases) {
        SCOPED_TRACE(c.name);
        link_fixture f;
        ASSERT_EQ(f.open(), 0);
        const std::string accept =
            c.accept == accept_kind::right ? f.accept() : std::string("dGhlIHNhbXBsZSBub25jZQ==AAAA");
        const std::string answer =
            std::string(c.status_line) +
            "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + accept + "\r\n" +
            c.protocol_line + "\r\n";
        EXPECT_EQ(f.feed(answer), c.result);
        EXPECT_EQ(f.link.phase(), c.phase);
        EXPECT_EQ(f.health.events.back(), c.health);
        EXPECT_EQ(f.outcome.over(), c.over);
        EXPECT_EQ(f.outcome.restart(), c.restart);
        EXPECT_EQ(f.outcome.established(), c.phase == ws_link_phase::established);
        ASSERT_EQ(f.health.answers.size(), 1u);
        EXPECT_EQ(f.health.answers[0].status, c.status);
        EXPECT_EQ(f.health.answers[0].http_status, c.http_status);
        if (c.phase != ws_link_phase::established)
            continue;
        EXPECT_TRUE(f.io.was_asked("timeout " + std::to_string(NO_PENDING_TIMEOUT) + " 0"));
        EXPECT_GT(f.io.writable_asks, 0);
        // The hello is the first frame, and nothing else waits.
        EXPECT_EQ(f.link.writable(), 0);
        std::vector<client_frame> sent = frames_sent(f.io.sent);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].opcode, ws_op_text);
        EXPECT_EQ(sent[0].payload, hello_text(f.settings));
    }
    EXPECT_EQ(log->count("Access token is invalid."), 1u);
    EXPECT_EQ(log->count("_websocket_callback: established"), 1u);
    EXPECT_EQ(log->count("Got HTTP 500 response from websocket endpoint"), 1u);
    // The access token goes into the upgrade request only.
    EXPECT_EQ(log->count("secret-token"), 0u);
    log->detach();
}

// --- Frames ---------------------------------------------------------------

// The upgrade answer and the first frames arrive in two reads cut anywhere:
// each frame is handled once, whole, whatever the cut.
TEST(ws_link, frames_cut_at_every_byte_across_two_reads)
{
    const std::string frames = server_frame(ws_op_ping, "hb") + open_7 + data_7("abcdef");
    // Used only to learn the length of the upgrade answer, which the loop needs as its bound
    // before it makes a fixture of its own.
    link_fixture probe;
    ASSERT_EQ(probe.open(), 0);
    const size_t answer_len = probe.answer_101().size();
    // Both ends are included: at cut 0 the first read is empty, at the last cut the second one is.
    for (size_t cut = 0; cut <= answer_len + frames.size(); cut++) {
        SCOPED_TRACE(cut);
        link_fixture f;
        ASSERT_EQ(f.open(), 0);
        const std::string stream = f.answer_101() + frames;
        EXPECT_EQ(f.feed(stream.substr(0, cut)), 0);
        EXPECT_EQ(f.feed(stream.substr(cut)), 0);
        EXPECT_EQ(f.link.phase(), ws_link_phase::established);
        // A second connect would mean that the open message was handled twice, once for each read.
        EXPECT_EQ(f.local.connects, 1);
        EXPECT_EQ(f.locals.bytes_to_local(), 6u);
        EXPECT_EQ(f.link.writable(), 0);
        std::vector<client_frame> sent = frames_sent(f.io.sent);
        // Both frames were waiting when the socket became writable: the pong goes before the
        // hello, although the hello was due since the upgrade.
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[0].opcode, ws_op_pong);
        EXPECT_EQ(sent[0].payload, "hb");
        EXPECT_EQ(sent[1].opcode, ws_op_text);
    }
}

// Beyond what the library read, the link reads the socket itself, in a few
// large reads; bytes that came before the end of the stream are handled,
// then the connection ends.
TEST(ws_link, reads_past_the_librarys_read_up_to_the_end_of_the_stream)
{
    // An open message (6 bytes) and a data frame with a 16-bit length (7
    // bytes before its payload): the library's whole read when the payload
    // is this long.
    const size_t fills_the_read = library_read_size - 13;
    struct read_case {
        const char *name;
        size_t payload;
        bool ended;
        int result;
    };
    const read_case cases[] = {
        {"the rest waits in the socket", 40000, false, 0},
        {"the stream ends after the library's read", fills_the_read, true, -1},
    };
    for (const read_case &c : cases) {
        SCOPED_TRACE(c.name);
        link_fixture f;
        f.establish();
        const std::string payload(c.payload, 'x');
        const std::string stream = open_7 + data_7(payload);
        // The script plays the socket's own buffer: the first library_read_size bytes are fed as
        // the library's read, and the link has to fetch these itself.
        f.io.incoming = stream.substr(library_read_size);
        f.io.incoming_ended = c.ended;
        // The end of the stream shows only in the result. The payload count below is the same in
        // both cases, so what came before the end is not dropped.
        EXPECT_EQ(f.feed(stream.substr(0, library_read_size)), c.result);
        EXPECT_GT(f.io.recv_calls, 0);
        EXPECT_TRUE(f.io.incoming.empty());
        EXPECT_EQ(f.locals.bytes_to_local(), payload.size());
    }
}

// A socket that takes a few bytes per writable turn gets the same frames, as
// long as it keeps asking to be written.
TEST(ws_link, a_socket_that_takes_a_few_bytes_at_a_time)
{
    for (size_t room : {1u, 7u, 64u}) {
        SCOPED_TRACE(room);
        link_fixture f;
        f.io.room = room;
        ASSERT_EQ(f.open(), 0);
        // The bound of 1000 turns keeps a link that makes no progress from hanging the test; each
        // turn gives the socket fresh room.
        for (int turn = 0; turn < 1000 && f.request().empty(); turn++) {
            f.io.room = room;
            ASSERT_EQ(f.link.writable(), 0);
        }
        ASSERT_EQ(f.feed(f.answer_101() + server_frame(ws_op_ping, "p1")), 0);
        for (int turn = 0; turn < 1000 && f.io.writable_asks; turn++) {
            // Cleared before the turn, so the loop goes on only if the link asks again. If it
            // stopped asking with bytes left over, the frames below would be incomplete.
            f.io.writable_asks = 0;
            f.io.room = room;
            ASSERT_EQ(f.link.writable(), 0);
        }
        std::vector<client_frame> sent = frames_sent(f.io.sent);
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[0].payload, "p1");
        EXPECT_EQ(sent[1].payload, hello_text(f.settings));
    }
}

TEST(ws_link, a_close_from_the_cloud_is_answered_then_the_connection_ends)
{
    link_fixture f;
    f.establish();
    // Lets the hello out first, so that the answer to the close is the second frame sent.
    EXPECT_EQ(f.link.writable(), 0);
    // The result is still 0, because ending the connection here would lose the answer. A time
    // limit of 5 seconds guards the wait to send it.
    EXPECT_EQ(f.feed(server_frame(ws_op_close, std::string("\x03\xe8", 2) + "bye")), 0);
    EXPECT_TRUE(f.io.was_asked("timeout " + std::to_string(PENDING_TIMEOUT_CLOSE_ACK) + " 5"));
    // Once the answer is on the wire the connection ends.
    EXPECT_EQ(f.link.writable(), -1);
    std::vector<client_frame> sent = frames_sent(f.io.sent);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].opcode, ws_op_close);
    // Only the code, 1000 as two bytes, has to come back; the rest of the payload is left open.
    EXPECT_EQ(sent[1].payload.substr(0, 2), std::string("\x03\xe8", 2));

    f.link.closed();
    EXPECT_EQ(f.link.phase(), ws_link_phase::idle);
    EXPECT_EQ(f.health.events.back(), "down after up");
    EXPECT_EQ(f.again.asked, 1);
    EXPECT_EQ(f.link.handle(), nullptr);
}

// --- Idle policy ----------------------------------------------------------

TEST(ws_link, idle_policy)
{
    struct idle_case {
        const char *name;
        // The policy's thresholds in seconds. 0 counts as already reached and 3600 as far off, so
        // the cases need no waiting. With both at 0 the hang-up wins and no ping is sent.
        uint16_t ping_s, hangup_s;
        bool pinged, killed;
    };
    const idle_case cases[] = {
        {"quiet for less than the ping time", 3600, 7200, false, false},
        {"quiet for the ping time", 0, 3600, true, false},
        {"quiet for the hang-up time", 0, 0, false, true},
    };
    for (const idle_case &c : cases) {
        SCOPED_TRACE(c.name);
        link_fixture f;
        f.establish();
        // Sends the hello, so that what is counted later comes from the idle calls.
        EXPECT_EQ(f.link.writable(), 0);
        f.link.retry_policy().secs_since_valid_ping = c.ping_s;
        f.link.retry_policy().secs_since_valid_hangup = c.hangup_s;
        f.io.armed.clear();
        f.io.writable_asks = 0;
        f.link.idle();
        f.link.idle();  // one ping per quiet spell
        EXPECT_EQ(f.io.was_asked("kill"), c.killed);
        // Each idle() arms the timer again, hence two entries for two calls, unless it has ended
        // the connection.
        EXPECT_EQ(f.io.armed.size(), c.killed ? 0u : 2u);
        EXPECT_EQ(f.io.writable_asks, c.pinged ? 1 : 0);
        EXPECT_EQ(f.link.writable(), 0);
        std::vector<client_frame> sent = frames_sent(f.io.sent);
        EXPECT_EQ(sent.size(), c.pinged ? 2u : 1u);
        if (c.pinged) {
            EXPECT_EQ(sent.back().opcode, ws_op_ping);
        }
    }
}

// --- Connecting -----------------------------------------------------------

TEST(ws_link, connect_failures)
{
    struct connect_case {
        const char *name;
        // Whether the connect call gets going, whether its failure is reported back to the link
        // before the call returns, and whether a retry can still be had.
        bool starts, reported_inside, retries_left;
        bool retried, over, asked_again;
    };
    const connect_case cases[] = {
        {"started", true, false, true, false, false, false},
        {"not started: tried again", false, false, true, true, false, false},
        {"not started, attempts run out", false, false, false, true, true, false},
        {"failure reported inside the call", false, true, true, false, false, true},
    };
    for (const connect_case &c : cases) {
        SCOPED_TRACE(c.name);
        link_fixture f;
        f.io.connect_starts = c.starts;
        // The link is called back while it is still inside connect(). Such a failure asks for
        // another attempt and must not also ask for a retry, or one failure would count twice.
        f.io.report_failure_to = c.reported_inside ? &f.link : nullptr;
        f.io.retries_left = c.retries_left;
        f.link.connect();
        EXPECT_EQ(f.io.was_asked("retry"), c.retried);
        // The run ends only when a retry was asked for and refused, as none were left.
        EXPECT_EQ(f.outcome.over(), c.over);
        EXPECT_EQ(f.again.asked, c.asked_again ? 1 : 0);
        EXPECT_EQ(f.link.phase(), c.starts ? ws_link_phase::connecting : ws_link_phase::idle);
    }
}

// Every run counts its connection attempts from the first again: the first
// retry of a new run waits the policy's first delay, not the last one of
// the run before.
TEST(ws_link, each_run_counts_its_attempts_afresh)
{
    link_fixture f;
    // No connection starts, so each connect() below goes straight on to ask for a retry and its
    // count is recorded.
    f.io.connect_starts = false;
    for (int i = 0; i < 3; i++)
        f.link.connect();
    f.link.end_run();
    f.link.begin_run(nullptr, nullptr, nullptr, nullptr, nullptr);
    f.link.connect();
    // The counts 0, 1 and 2 belong to the first run; the last 0 shows that the new run started
    // over.
    EXPECT_EQ(f.io.retry_counts, (std::vector<uint16_t>{0, 1, 2, 0}));
}

}  // namespace
