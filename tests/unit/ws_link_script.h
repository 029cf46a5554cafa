// A scripted world for the WebSocket link's tests: a socket and event loop
// that record what they are asked and give what the test put there, health
// hooks that record, local connections that connect at once, a capture of
// the log, and the frames both ways as bytes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fixed_random.h"
#include "log_capture.h"
#include "logging/logger.h"
#include "tests/support/ws_frames.h"
#include "tunnel/core/run_outcome.h"
#include "tunnel/health/health_hooks.h"
#include "tunnel/link/ws_link.h"
#include "tunnel/local/local_connections.h"
#include "tunnel/outbound/connect_step.h"
#include "tunnel/wire/hello.h"
#include "tunnel/wire/ws_frame.h"
#include "tunnel/wire/ws_upgrade.h"

namespace link_script {

using namespace Pontra;

struct lws *const link_handle = reinterpret_cast<struct lws *>(0x1000);

// A scripted socket and event loop. The socket takes up to `room` bytes per
// writable turn (then it would block) and gives what `incoming` holds.
struct scripted_link_io : link_io {
    std::string sent;
    size_t room = SIZE_MAX;
    std::string incoming;
    bool incoming_ended = false;
    bool connect_starts = true;
    bool plaintext = false;                // the bytes are a TLS stream's plaintext, decrypted on our side
    bool dial_pending = false;             // connect() started a dial that has no handle yet
    ws_link *report_failure_to = nullptr;  // the library reports it inside the connect call
    bool retries_left = true;
    std::vector<std::string> asked;  // "connect HOST:PORT", "timeout REASON SECS", "kill", "retry"
    int writable_asks = 0;
    int recv_calls = 0;
    std::vector<lws_usec_t> armed;

    bool cancel_connect() override
    {
        asked.push_back("cancel connect");
        const bool was = dial_pending;
        dial_pending = false;
        return was;
    }
    bool connect(connect_attempt &, const char *address, int port) override
    {
        asked.push_back("connect " + std::string(address) + ":" + std::to_string(port));
        if (report_failure_to)
            report_failure_to->connection_error();
        return connect_starts;
    }
    long send_some(const uint8_t *data, size_t len) override
    {
        size_t n = std::min(len, room);
        sent.append(reinterpret_cast<const char *>(data), n);
        if (room != SIZE_MAX)
            room -= n;
        return static_cast<long>(n);
    }
    long recv(uint8_t *buf, size_t cap) override
    {
        recv_calls++;
        const size_t n = std::min(cap, incoming.size());
        if (!n) {
            errno = EAGAIN;
            return incoming_ended ? 0 : -1;
        }
        incoming.copy(reinterpret_cast<char *>(buf), n);
        incoming.erase(0, n);
        return static_cast<long>(n);
    }
    void want_writable() override { writable_asks++; }
    void timeout(enum pending_timeout reason, int secs) override
    {
        asked.push_back("timeout " + std::to_string(reason) + " " + std::to_string(secs));
    }
    void kill() override { asked.push_back("kill"); }
    socket_drain drain() override { return socket_drain{}; }
    void set_unsent_limit(uint32_t) override {}
    void arm(client_timer &, lws_usec_t us) override { armed.push_back(us); }
    bool arm_retry(client_timer &, const lws_retry_bo_t &, uint16_t *count) override
    {
        asked.push_back("retry");
        retry_counts.push_back(*count);
        ++*count;
        return retries_left;
    }
    bool carries_plaintext() const override { return plaintext; }
    std::vector<uint16_t> retry_counts;  // the attempt's count as each retry was asked
    bool was_asked(const std::string &what) const
    {
        return std::find(asked.begin(), asked.end(), what) != asked.end();
    }
};

struct recording_health : health_hooks {
    std::vector<std::string> events;
    void phase(tunnel_phase, const char *host) override
    {
        events.push_back(std::string("connecting ") + host);
    }
    void http_status(int32_t) override {}
    void retry(uint32_t) override {}
    std::vector<ws_answer> answers;  // each upgrade answer the link judged
    void upgrade_answered(const ws_answer &answer) override { answers.push_back(answer); }
    void websocket_up() override { events.push_back("up"); }
    void websocket_failure(const char *why) override { events.push_back(std::string("failure: ") + why); }
    void websocket_down(bool was_up) override { events.push_back(was_up ? "down after up" : "down"); }
    // The failure lines' causes with what comes next, and the successes.
    std::vector<std::string> attempts;
    void attempt_failed(attempt_service service, const attempt_failure &failure,
                        const attempt_next &next) override
    {
        attempts.push_back(failure_words(service, failure) + "; " + next_words(next));
    }
    void attempt_succeeded(attempt_service service, const char *host, int port) override
    {
        attempts.push_back(std::string("connected: ") + service_words(service) + " " + host + ":" +
                           std::to_string(port));
    }
};

struct counting_again : endpoint_again {
    int asked = 0;
    int asked_now = 0;  // without the wait
    attempt_next ask_again() override
    {
        asked++;
        return {next_kind::endpoint_again, 2000};
    }
    attempt_next ask_again_now() override
    {
        asked_now++;
        return {next_kind::endpoint_again, 0};
    }
};

// Local connections that connect at once; every handle is a number.
struct quiet_local_io : no_local_io {
    int connects = 0;
    struct lws *connect(proxy_conn *conn, const forward_item &) override
    {
        conn->wsi = reinterpret_cast<struct lws *>(static_cast<uintptr_t>(++connects) * 16);
        return conn->wsi;
    }
};

constexpr const char *endpoint_host = "ws.test";
constexpr const char *endpoint_path = "/device-ws";

struct link_fixture {
    client_settings settings;
    cipher_lists ciphers;
    run_outcome outcome;
    connect_step proxy_connect{settings};
    recording_health health;
    counting_again again;
    quiet_local_io local;
    local_connections locals{local};
    scripted_link_io io;
    // The upgrade's key is drawn first, then the mask keys.
    fixed_random random{{'t', 'h', 'e', ' ', 's', 'a', 'm', 'p', 'l', 'e', ' ', 'n', 'o', 'n', 'c', 'e'}};
    ws_link link{
        settings, ciphers, {endpoint_host, endpoint_path}, outcome, proxy_connect, health, locals, again,
        io,       random};

    explicit link_fixture(bool via_proxy = false)
    {
        settings.ssl_conn = 0;
        settings.conn_port = 443;
        strcpy(settings.token, "Bearer secret-token");
        settings.forward_items.assign(forward_list_size, forward_item{});
        settings.forward_items[0].protocol = FORWARD_TCP;
        strcpy(settings.forward_items[0].host, "127.0.0.1");
        settings.forward_items[0].port = 554;
        if (via_proxy) {
            settings.outbound_proxy_set = true;
            strcpy(settings.outbound_proxy.host, "proxy.test");
            settings.outbound_proxy.port = 3128;
        }
        locals.set_forwards(&settings.forward_items);
        link.retry_policy().secs_since_valid_ping = 30;
        link.retry_policy().secs_since_valid_hangup = 60;
        outcome.begin(false);
        proxy_connect.begin_run();
    }

    // Connects; returns what the connected event returned.
    int open()
    {
        link.connect();
        return link.connected(link_handle);
    }
    int feed(const std::string &bytes)
    {
        return link.received(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
    }
    // The upgrade request the link sent (empty until it has).
    std::string request() const
    {
        size_t at = io.sent.find("GET ");
        size_t end = io.sent.find("\r\n\r\n", at);
        return at == std::string::npos || end == std::string::npos ? "" : io.sent.substr(at, end + 4 - at);
    }
    std::string accept() const
    {
        const std::string r = request();
        size_t at = r.find("Sec-WebSocket-Key: ");
        if (at == std::string::npos)
            return "";
        std::string key = r.substr(at + 19, ws_key_len);
        char value[ws_accept_len + 1];
        ws_accept_for_key(key.c_str(), value);
        return value;
    }
    std::string answer_101() const
    {
        return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Accept: " +
               accept() + "\r\nSec-WebSocket-Protocol: ra-proxy\r\n\r\n";
    }
    // Connects and is upgraded; the hello waits to be written.
    void establish()
    {
        ASSERT_EQ(open(), 0);
        ASSERT_EQ(feed(answer_101()), 0);
        ASSERT_EQ(link.phase(), ws_link_phase::established);
    }
};

// A frame the cloud sends: unmasked.
inline std::string server_frame(uint8_t opcode, const std::string &payload)
{
    return ws_frames::server_frame(opcode, payload);
}

const std::string open_7 = server_frame(ws_op_binary, ws_frames::open_message(7));

inline std::string data_7(const std::string &payload)
{
    return server_frame(ws_op_binary, ws_frames::data_message(7, payload));
}

struct client_frame {
    uint8_t opcode;
    std::string payload;
};

// The frames the link sent after its upgrade request, unmasked; whatever
// follows a frame cut short is left out.
inline std::vector<client_frame> frames_sent(const std::string &sent)
{
    size_t pos = sent.find("\r\n\r\n");
    pos = pos == std::string::npos ? sent.size() : pos + 4;
    std::vector<client_frame> frames;
    for (const auto &f : ws_frames::read_client_frames(sent, pos).frames)
        frames.push_back({f.opcode, f.payload});
    return frames;
}

inline std::string hello_text(const client_settings &settings)
{
    char *text = build_hello_text(settings.forward_items);
    std::string out = text ? text : "";
    free(text);
    return out;
}

}  // namespace link_script
