// --diagnose: the tunnel WebSocket (upgrade, hello, close), opened by the
// run's own link (ws_driver.h), and the forwards.
#include <cjson/cJSON.h>

#include <cstring>

#include "agent/diagnose/pass.h"
#include "agent/diagnose/ws_driver.h"
#include "logging/logger.h"
#include "tunnel/core/random_source.h"
#include "tunnel/wire/hello.h"
#include "tunnel/wire/message.h"
#include "tunnel/wire/ws_frame.h"
#include "tunnel/wire/ws_upgrade.h"

namespace {

// A close frame's status for a normal end.
constexpr uint16_t close_normal = 1000;
// What the cloud may send after the upgrade answer while the diagnosis
// waits for its close: read and let be, within this bound.
constexpr size_t stream_read_max = 256 * 1024;

// Reads the cloud's frames, in first and then from link, until its close
// (or the end, or the deadline): the outcome in words. Open requests are
// counted and let be.
std::string await_close_answer(probe_socket &conn, std::vector<uint8_t> &in, unsigned *opens_ignored)
{
    std::string error;
    Pontra::ws_reader reader;
    Pontra::ws_reader_reset(&reader, 0);
    size_t pos = 0;
    const auto deadline = step_deadline();
    for (;;) {
        size_t consumed = 0;
        Pontra::ws_event event = Pontra::ws_reader_next(&reader, in.data() + pos, in.size() - pos, &consumed);
        pos += consumed;
        if (event.kind == Pontra::ws_event_kind::piece && event.first &&
            event.message_opcode == Pontra::ws_op_binary && event.len && event.data[0] == Pontra::cmd_open)
            ++*opens_ignored;
        if (event.kind == Pontra::ws_event_kind::close)
            return fmt::format("the cloud answered with {}", Pontra::ws_close_code(event.data, event.len));
        if (event.kind == Pontra::ws_event_kind::protocol_error)
            return fmt::format("the cloud's frames are broken ({})", event.error);
        if (event.kind != Pontra::ws_event_kind::need_more)
            continue;
        // Bytes handled are let go, so the bound counts what is pending.
        in.erase(in.begin(), in.begin() + static_cast<long>(pos));
        pos = 0;
        long got = conn.read_more(&in, stream_read_max, deadline, &error);
        if (got <= 0)
            return got == 0 ? "the cloud ended the connection without a close frame"
                            : "the cloud did not answer the close: " + error;
    }
}

}  // namespace

bool diagnosis::open_tunnel()
{
    probe_socket conn;
    if (!open_socket("tunnel endpoint", ws_host_, conn))
        return false;
    ws_probe probe(conn, s_.client(), token_, {ws_host_, ws_path_});
    return upgrade_tunnel(probe) && send_hello(probe) && close_tunnel(probe, conn);
}

// The run's link sends its upgrade request and judges the answer.
bool diagnosis::upgrade_tunnel(ws_probe &probe)
{
    diagnosis_step step("tunnel endpoint", "WebSocket upgrade");
    step.text("path", ws_path_);
    const auto start = probe_clock::now();
    const ws_probe_end end = probe.upgrade(step_deadline());
    const double ms = ms_since(start);
    const ws_probe_seen &seen = probe.seen();
    step.number("ms", ms).number("status", seen.answer.http_status);
    if (end == ws_probe_end::done && seen.up) {
        step.text("subprotocol", Pontra::ws_subprotocol);
        report_.ok(std::move(step),
                   fmt::format("101, subprotocol {} ({})", Pontra::ws_subprotocol, diagnosis_ms_text(ms)));
        return true;
    }
    std::string advice = "a normal run asks the proxy API for the endpoint again; " + run_retries;
    std::string error;
    if (end == ws_probe_end::ended) {
        error = "the server closed the connection without an upgrade answer";
    } else if (end == ws_probe_end::io_error) {
        error = probe.error();
    } else if (!seen.answered) {
        // The link gave up before its request went out.
        error = seen.failure.empty() ? "upgrade request not written" : seen.failure;
        if (error == "no random bytes for the key")
            advice = "the system's random source failed";
    } else if (seen.answer.status == Pontra::ws_answer_status::not_101) {
        error = fmt::format("GET {} answered HTTP {}", ws_path_, seen.answer.http_status);
        if (seen.answer.http_status == 403)
            advice = "the tunnel endpoint refused the access token; " + run_starts_afresh;
    } else {
        error = Pontra::ws_answer_problem(seen.answer.status, Pontra::ws_answer_reader::diagnosis);
    }
    report_.fail(std::move(step), diagnosis_stage::upgrade, error, advice);
    return false;
}

// The hello the run's link queued once established, announcing the forwards.
bool diagnosis::send_hello(ws_probe &probe)
{
    diagnosis_step step("tunnel endpoint", "hello");
    // Without its hello the link ends the connection as soon as it is up.
    const bool made = probe.established();
    if (!made || probe.send_queued(step_deadline()) != ws_probe_end::done || !probe.established()) {
        report_.fail(std::move(step), diagnosis_stage::upgrade,
                     made ? "hello not sent: " + probe.error() : "no hello could be made",
                     "the tunnel ended at once; " + run_retries);
        return false;
    }
    char *text = Pontra::build_hello_text(s_.forwards());
    const size_t text_len = text ? strlen(text) : 0;
    cJSON_free(text);
    const size_t count = Pontra::forwards_in_use(s_.forwards());
    std::string names;
    for (size_t i = 0; i < count; i++)
        names += (i ? ", " : "") + std::string(s_.forwards()[i].name);
    step.number("bytes", static_cast<double>(text_len)).number("forwards", static_cast<double>(count));
    report_.ok(std::move(step), fmt::format("sent, {} bytes, {} forward{}: {}", text_len, count,
                                            count == 1 ? "" : "s", names));
    return true;
}

// The end: our close, then the cloud's answer to it. Whatever the cloud
// sends meanwhile is read and let be: an open request gets no client. A
// run's link ends its connection once its own close is on the wire, so the
// wait for the answer is the diagnosis's alone.
bool diagnosis::close_tunnel(ws_probe &probe, probe_socket &conn)
{
    diagnosis_step step("tunnel endpoint", "close");
    uint8_t key[4];
    uint8_t frame[Pontra::ws_max_header_len + 2];
    std::string error;
    const bool made = Pontra::system_random().fill(key, sizeof(key)) == 0;
    if (!made || conn.write_all(frame, Pontra::ws_write_client_close(frame, close_normal, key),
                                step_deadline(), &error) != 0) {
        report_.fail(std::move(step), diagnosis_stage::upgrade,
                     "close not sent: " + (made ? error : std::string("no mask key")),
                     "the connection ended at once");
        return false;
    }
    unsigned opens_ignored = 0;
    const std::string outcome = await_close_answer(conn, probe.rest(), &opens_ignored);
    step.number("open_requests_ignored", opens_ignored);
    report_.ok(std::move(step),
               fmt::format("sent {}, {}{}", close_normal, outcome,
                           opens_ignored ? fmt::format("; {} open request{} not carried", opens_ignored,
                                                       opens_ignored == 1 ? "" : "s")
                                         : std::string()));
    return true;
}

void diagnosis::check_forwards()
{
    const size_t count = Pontra::forwards_in_use(s_.forwards());
    for (size_t index = 0; index < count; index++) {
        const forward_item &item = s_.forwards()[index];
        diagnosis_step step(fmt::format("forward {}", item.name), "TCP connect");
        // An IPv6 address in brackets, as the forward was given.
        const std::string where =
            fmt::format(strchr(item.host, ':') ? "[{}]:{}" : "{}:{}", item.host, item.port);
        step.text("protocol", Pontra::forward_protocol_name(item.protocol)).text("host", item.host);
        step.number("port", item.port);
        const std::string fix =
            fmt::format("start the service, or correct the forward (-f {}:{}:HOST:PORT); the "
                        "cloud's connections to it fail until then",
                        item.name, Pontra::forward_protocol_name(item.protocol));
        auto start = probe_clock::now();
        resolution found = resolve_host(item.host, item.port, diagnosis_step_timeout_ms);
        if (found.addresses.empty()) {
            step.text("result", "unresolved");
            report_.fail(std::move(step), diagnosis_stage::forward,
                         fmt::format("{}: {} does not resolve: {}", where, item.host, found.error_text), fix);
            continue;
        }
        probe_socket conn;
        std::string which, error;
        connect_result result = conn.connect_tcp(found.addresses, diagnosis_step_timeout_ms, &which, &error);
        const double ms = ms_since(start);
        step.text("address", which).number("ms", ms);
        if (result == connect_result::open) {
            step.text("result", "open");
            report_.ok(std::move(step), fmt::format("{} open in {}", where, diagnosis_ms_text(ms)));
            continue;
        }
        const char *word = result == connect_result::refused     ? "refused"
                           : result == connect_result::timed_out ? "timed out"
                                                                 : "failed";
        step.text("result", word);
        report_.fail(std::move(step), diagnosis_stage::forward, fmt::format("{} {} ({})", where, word, error),
                     fix);
    }
}
