// --diagnose: the tunnel WebSocket (upgrade, hello, close) and the forwards.
#include <cjson/cJSON.h>

#include <cstring>

#include "agent/diagnose_pass.h"
#include "logging/logger.h"
#include "tunnel/wire/hello.h"
#include "tunnel/wire/message.h"
#include "tunnel/wire/ws_frame.h"
#include "tunnel/wire/ws_upgrade.h"

namespace {

// Offered in the request and required of the answer. The message for bad_protocol below spells the
// name out again, so a change has to be made in both places.
constexpr const char subprotocol[] = "ra-proxy";
// A close frame's status for a normal end.
constexpr uint16_t close_normal = 1000;
// What the cloud may send after the upgrade answer while the diagnosis
// waits for its close: read and let be, within this bound.
constexpr size_t stream_read_max = 256 * 1024;

// One masked client frame carrying payload, as the run's session frames it.
// Empty when no mask can be had.
std::vector<uint8_t> client_frame(uint8_t opcode, const uint8_t *payload, size_t len)
{
    uint8_t mask[4];
    if (Pontra::system_random().fill(mask, sizeof(mask)))
        return {};
    std::vector<uint8_t> frame(Pontra::ws_client_header_len(len) + len);
    size_t header = Pontra::ws_write_client_header(frame.data(), opcode, true, len, mask);
    Pontra::ws_mask_copy(frame.data() + header, payload, len, mask, 0);
    return frame;
}

const char *upgrade_problem(Pontra::ws_answer_status status)
{
    // An answer other than 101 does not get here: open_tunnel words that case itself, with the
    // HTTP status.
    switch (status) {
    case Pontra::ws_answer_status::bad_accept:
        return "101 with a wrong Sec-WebSocket-Accept";
    case Pontra::ws_answer_status::bad_protocol:
        return "101 without the ra-proxy subprotocol";
    case Pontra::ws_answer_status::bad_upgrade:
        return "101 without Upgrade: websocket";
    case Pontra::ws_answer_status::head_too_long:
        return "an answer head too long";
    default:
        return "not an HTTP answer";
    }
}

}  // namespace

bool diagnosis::open_tunnel()
{
    probe_link link;
    if (!open_link("tunnel endpoint", ws_host_, link))
        return false;

    diagnosis_step upgrade("tunnel endpoint", "WebSocket upgrade");
    upgrade.text("path", ws_path_);
    char key[Pontra::ws_key_len + 1];
    if (Pontra::ws_make_key(key, Pontra::system_random()) != 0) {
        report_.fail(std::move(upgrade), diagnosis_stage::upgrade, "no random bytes for the key",
                     "the system's random source failed");
        return false;
    }
    Pontra::ws_request_fields fields{};
    fields.host = ws_host_;
    fields.port = s_.port();
    fields.tls = s_.tls();
    fields.path = ws_path_;
    fields.origin = ws_host_;
    fields.protocol = subprotocol;
    fields.authorization = token_;
    fields.key = key;
    std::vector<uint8_t> head(Pontra::ws_request_len(fields) + 1);
    size_t head_len = Pontra::ws_write_request(reinterpret_cast<char *>(head.data()), head.size(), fields);
    std::string error;
    const auto start = probe_clock::now();
    const auto deadline = step_deadline();
    int failed = !head_len || link.write_all(head.data(), head_len, deadline, &error);
    explicit_bzero(head.data(), head.size());

    // What follows the answer's head is the start of the WebSocket stream.
    std::vector<uint8_t> in;
    Pontra::ws_answer answer{Pontra::ws_answer_status::need_more, 0, 0};
    while (!failed) {
        answer = Pontra::ws_parse_answer(in.data(), in.size(), key, subprotocol);
        if (answer.status != Pontra::ws_answer_status::need_more)
            break;
        long got = link.read_more(&in, Pontra::ws_answer_head_max + stream_read_max, deadline, &error);
        if (got <= 0) {
            if (got == 0)
                error = "the server closed the connection without an upgrade answer";
            failed = 1;
        }
    }
    const double upgrade_ms = ms_since(start);
    upgrade.number("ms", upgrade_ms).number("status", answer.http_status);
    if (failed || answer.status != Pontra::ws_answer_status::ok) {
        std::string advice = std::string("a normal run asks the proxy API for the endpoint again; ") + run_retries;
        if (!failed && answer.status == Pontra::ws_answer_status::not_101) {
            error = fmt::format("GET {} answered HTTP {}", ws_path_, answer.http_status);
            if (answer.http_status == 403)
                advice = std::string("the tunnel endpoint refused the access token; ") + run_starts_afresh;
        } else if (!failed) {
            error = upgrade_problem(answer.status);
        }
        report_.fail(std::move(upgrade), diagnosis_stage::upgrade, error, advice);
        return false;
    }
    upgrade.text("subprotocol", subprotocol);
    report_.ok(std::move(upgrade),
               fmt::format("101, subprotocol {} ({})", subprotocol, diagnosis_ms_text(upgrade_ms)));

    // The hello the run sends, announcing the forwards.
    diagnosis_step hello("tunnel endpoint", "hello");
    char *text = Pontra::build_hello_text(s_.forwards());
    size_t text_len = text ? strlen(text) : 0;
    std::vector<uint8_t> frame;
    if (text)
        frame = client_frame(Pontra::ws_op_text, reinterpret_cast<const uint8_t *>(text), text_len);
    cJSON_free(text);
    if (frame.empty() || link.write_all(frame.data(), frame.size(), step_deadline(), &error) != 0) {
        report_.fail(std::move(hello), diagnosis_stage::upgrade,
                     frame.empty() ? "no hello could be made" : "hello not sent: " + error,
                     std::string("the tunnel ended at once; ") + run_retries);
        return false;
    }
    std::string names;
    size_t count = 0;
    for (const forward_item &item : s_.forwards()) {
        if (count >= Pontra::forward_list_max_used || item.protocol == Pontra::FORWARD_NONE)
            break;
        names += (count++ ? ", " : "") + std::string(item.name);
    }
    hello.number("bytes", static_cast<double>(text_len)).number("forwards", static_cast<double>(count));
    report_.ok(std::move(hello),
               fmt::format("sent, {} bytes, {} forward{}: {}", text_len, count, count == 1 ? "" : "s", names));

    // The end: our close, then the cloud's answer to it. Whatever the cloud
    // sends meanwhile is read and let be: an open request gets no client.
    diagnosis_step close("tunnel endpoint", "close");
    const uint8_t code[2] = {static_cast<uint8_t>(close_normal >> 8), static_cast<uint8_t>(close_normal & 0xff)};
    frame = client_frame(Pontra::ws_op_close, code, sizeof(code));
    if (frame.empty() || link.write_all(frame.data(), frame.size(), step_deadline(), &error) != 0) {
        report_.fail(std::move(close), diagnosis_stage::upgrade, "close not sent: " + error,
                     "the connection ended at once");
        return false;
    }
    Pontra::ws_reader reader;
    Pontra::ws_reader_reset(&reader, 0);
    size_t pos = answer.head_len;
    unsigned opens_ignored = 0;
    std::string outcome;
    const auto close_deadline = step_deadline();
    for (;;) {
        size_t consumed = 0;
        Pontra::ws_event event = Pontra::ws_reader_next(&reader, in.data() + pos, in.size() - pos, &consumed);
        pos += consumed;
        if (event.kind == Pontra::ws_event_kind::piece && event.first &&
            event.message_opcode == Pontra::ws_op_binary && event.len && event.data[0] == Pontra::cmd_open)
            opens_ignored++;
        if (event.kind == Pontra::ws_event_kind::close) {
            outcome = fmt::format("the cloud answered with {}", Pontra::ws_close_code(event.data, event.len));
            break;
        }
        if (event.kind == Pontra::ws_event_kind::protocol_error) {
            outcome = fmt::format("the cloud's frames are broken ({})", event.error);
            break;
        }
        if (event.kind != Pontra::ws_event_kind::need_more)
            continue;
        // Bytes handled are let go, so the bound counts what is pending.
        in.erase(in.begin(), in.begin() + static_cast<long>(pos));
        pos = 0;
        long got = link.read_more(&in, stream_read_max, close_deadline, &error);
        if (got <= 0) {
            outcome = got == 0 ? "the cloud ended the connection without a close frame"
                               : "the cloud did not answer the close: " + error;
            break;
        }
    }
    close.number("open_requests_ignored", opens_ignored);
    report_.ok(std::move(close),
               fmt::format("sent {}, {}{}", close_normal, outcome,
                           opens_ignored ? fmt::format("; {} open request{} not carried", opens_ignored,
                                                                       opens_ignored == 1 ? "" : "s")
                                         : std::string()));
    return true;
}

void diagnosis::check_forwards()
{
    size_t index = 0;
    for (const forward_item &item : s_.forwards()) {
        if (index++ >= Pontra::forward_list_max_used || item.protocol == Pontra::FORWARD_NONE)
            break;
        diagnosis_step step(fmt::format("forward {}", item.name), "TCP connect");
        // An IPv6 address in brackets, as the forward was given.
        const std::string where = fmt::format(strchr(item.host, ':') ? "[{}]:{}" : "{}:{}", item.host, item.port);
        step.text("protocol", Pontra::forward_protocol_name(item.protocol)).text("host", item.host);
        step.number("port", item.port);
        const std::string fix = fmt::format("start the service, or correct the forward (-f {}:{}:HOST:PORT); the "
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
        probe_link link;
        std::string which, error;
        connect_result result = link.connect_tcp(found.addresses, diagnosis_step_timeout_ms, &which, &error);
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
        report_.fail(std::move(step), diagnosis_stage::forward, fmt::format("{} {} ({})", where, word, error), fix);
    }
}
