// The diagnosis's driver of the run's WebSocket link (agent/diagnose/ws_driver.h),
// over a real loopback connection: a server thread answers the upgrade as a
// case says, and the test reads what the link said and what reached the
// server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "agent/diagnose/ws_driver.h"
#include "tests/support/ws_frames.h"
#include "tunnel/wire/hello.h"
#include "tunnel/wire/message.h"
#include "tunnel/wire/ws_frame.h"
#include "tunnel/wire/ws_upgrade.h"

using namespace Pontra;

namespace {

constexpr int wait_ms = 5000;

int listen_loopback(probe_address *where)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(address);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), len) || listen(fd, 1) ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &len))
        return -1;
    memset(&where->address, 0, sizeof(where->address));
    memcpy(&where->address, &address, len);
    where->length = len;
    where->text = "127.0.0.1";
    return fd;
}

// Reads until `until` is in what came, the peer ends or the wait runs out.
std::string read_until(int fd, const std::string &until)
{
    std::string in;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    while (in.find(until) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0)
            break;
        in.append(buf, static_cast<size_t>(n));
    }
    return in;
}

std::string accept_for(const std::string &request)
{
    const size_t at = request.find("Sec-WebSocket-Key: ");
    if (at == std::string::npos)
        return "";
    char accept[ws_accept_len + 1];
    ws_accept_for_key(request.substr(at + 19, ws_key_len).c_str(), accept);
    return accept;
}

// What the server does with the upgrade request.
enum class answer_kind { ok, wrong_accept, forbidden, hang_up };

struct scripted_server {
    answer_kind kind;
    std::string behind;  // bytes sent right behind the answer's head
    std::string request;
    std::string after;  // what came after the request, once the client hung up
    int listener = -1;
    std::thread thread;

    void serve()
    {
        int fd = accept(listener, nullptr, nullptr);
        if (fd < 0)
            return;
        request = read_until(fd, "\r\n\r\n");
        std::string answer;
        switch (kind) {
        case answer_kind::ok:
        case answer_kind::wrong_accept:
            answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Accept: " +
                     (kind == answer_kind::ok ? accept_for(request) : std::string(ws_accept_len, 'A')) +
                     "\r\nSec-WebSocket-Protocol: ra-proxy\r\n\r\n" + behind;
            break;
        case answer_kind::forbidden:
            answer = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
            break;
        case answer_kind::hang_up:
            break;
        }
        if (!answer.empty() && write(fd, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size()))
            answer.clear();
        if (kind != answer_kind::hang_up)
            after = read_until(fd, std::string(1, '\0') + "never");
        close(fd);
    }
};

struct driver_case {
    const char *name;
    answer_kind kind;
    ws_probe_end end;
    bool up;
    ws_answer_status status;
    int http_status;
    const char *failure;
};

}  // namespace

TEST(diagnose_ws_driver, the_runs_link_opens_the_tunnel_on_the_probe)
{
    const std::string open_behind = ws_frames::server_frame(ws_op_binary, ws_frames::open_message(1));
    const driver_case cases[] = {
        {"upgraded, an open request behind the answer", answer_kind::ok, ws_probe_end::done, true,
         ws_answer_status::ok, 101, ""},
        {"a wrong accept", answer_kind::wrong_accept, ws_probe_end::done, false, ws_answer_status::bad_accept,
         101, "upgrade answer with a wrong Sec-WebSocket-Accept"},
        {"refused", answer_kind::forbidden, ws_probe_end::done, false, ws_answer_status::not_101, 403,
         "upgrade refused"},
        {"no answer at all", answer_kind::hang_up, ws_probe_end::ended, false, ws_answer_status::need_more, 0,
         ""},
    };
    client_settings settings;
    settings.conn_port = 443;
    settings.ssl_conn = LCCSCF_USE_SSL;  // the probe runs TLS; here its bytes go bare
    settings.forward_items.assign(forward_list_size, forward_item{});
    settings.forward_items[0] = forward_item{"web", "127.0.0.1", FORWARD_TCP, 8080};
    char hello_text[1024] = "";
    char *text = build_hello_text(settings.forward_items);
    ASSERT_NE(text, nullptr);
    strcpy(hello_text, text);
    free(text);

    for (const driver_case &c : cases) {
        SCOPED_TRACE(c.name);
        probe_address where{};
        scripted_server server{c.kind, open_behind, "", "", listen_loopback(&where), {}};
        ASSERT_GE(server.listener, 0);
        server.thread = std::thread(&scripted_server::serve, &server);

        {
            probe_socket conn;
            std::string which, error;
            ASSERT_EQ(conn.connect_tcp({where}, wait_ms, &which, &error), connect_result::open) << error;
            ASSERT_EQ(conn.begin_stream(nullptr, "ws.test", 0, &error), 0) << error;
            ws_probe probe(conn, settings, "Bearer probe-token", {"ws.test", "/device-ws"});
            const auto deadline = probe_clock::now() + std::chrono::milliseconds(wait_ms);
            EXPECT_EQ(probe.upgrade(deadline), c.end) << probe.error();
            EXPECT_EQ(probe.seen().up, c.up);
            EXPECT_EQ(probe.seen().answered, c.http_status != 0);
            EXPECT_EQ(probe.seen().answer.status, c.status);
            EXPECT_EQ(probe.seen().answer.http_status, c.http_status);
            EXPECT_EQ(probe.seen().failure, c.failure);
            EXPECT_EQ(probe.established(), c.up);
            if (c.up) {
                // The cloud's request is held back from the link, whole.
                EXPECT_EQ(std::string(probe.rest().begin(), probe.rest().end()), open_behind);
                EXPECT_EQ(probe.send_queued(deadline), ws_probe_end::done) << probe.error();
                EXPECT_TRUE(probe.established());
            }
        }
        server.thread.join();
        close(server.listener);

        // The run's request: asked as a TLS endpoint on 443, with the token.
        EXPECT_EQ(server.request.rfind("GET /device-ws HTTP/1.1\r\n", 0), 0u) << server.request;
        EXPECT_NE(server.request.find("\r\nHost: ws.test\r\n"), std::string::npos);
        EXPECT_NE(server.request.find("\r\nauthorization: Bearer probe-token\r\n"), std::string::npos);
        EXPECT_NE(server.request.find("\r\nSec-WebSocket-Protocol: ra-proxy\r\n"), std::string::npos);
        const size_t head = server.request.find("\r\n\r\n");
        ASSERT_NE(head, std::string::npos);
        // After the upgrade only the hello, and only on a WebSocket that came up.
        const std::string sent_after = server.request.substr(head + 4) + server.after;
        auto frames = ws_frames::read_client_frames(sent_after).frames;
        if (!c.up) {
            EXPECT_TRUE(frames.empty());
            continue;
        }
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].opcode, ws_op_text);
        EXPECT_TRUE(frames[0].masked);
        EXPECT_EQ(frames[0].payload, hello_text);
    }
}
