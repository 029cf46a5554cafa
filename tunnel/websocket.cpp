// The tunnel WebSocket: connect, upgrade with the access token, send the
// hello, reassemble and dispatch received messages, write queued messages as
// the socket takes them, and on close or failure tear down and ask for the
// endpoint again.
//
// The event loop carries a plain TCP connection ("RAW"); TLS (tls_stream.h),
// the upgrade (ws_upgrade.h) and the frames (ws_frame.h) are driven from here
// on whole blocks of bytes. Reading never waits for a pending write, and a
// write never goes through the library's own output buffer.
#include <cjson/cJSON.h>
#include <openssl/rand.h>
#include <malloc.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "logging/logger.h"
#include "tunnel/message.h"
#include "tunnel/proxy.h"
#include "tunnel/ws_upgrade.h"

namespace Pontra {

namespace {

// Plaintext received is parsed in place from a buffer this large; a frame
// larger than one block is handed on from it in pieces.
constexpr size_t ws_in_capacity = 64 * 1024;
// One TLS record's worth of frames at most is encrypted at a time.
constexpr size_t ws_record_size = 16 * 1024;
// Bytes read from the socket per readable event, beyond what the library
// read: enough to empty a busy socket in a few system calls, small enough to
// keep the loop fair to the local connections.
constexpr size_t ws_read_burst = 256 * 1024;
constexpr size_t ws_read_chunk = 64 * 1024;
// The TLS handshake and the upgrade answer must come within this time.
constexpr int ws_handshake_timeout_s = 20;
// After the cloud's close, our answer must have gone out within this time.
constexpr int ws_close_timeout_s = 5;
// How often the client looks whether bytes still move, to give a finished
// transfer's memory back (Proxy::_give_back_heap_when_quiet).
constexpr int heap_quiet_check_s = 10;

}  // namespace

void Proxy::_websocket_connect(lws_sorted_usec_list_t *)
{
    struct lws_client_connect_info info;
    memset(&info, 0, sizeof(info));
    info.context = context;
    // Through the outbound proxy the connection goes to the proxy, which is
    // asked for a tunnel to ws_host first.
    ws_via_proxy = proxy_connect.applies_to(ws_host);
    info.address = ws_via_proxy ? settings.outbound_proxy.host : ws_host;
    info.port = ws_via_proxy ? settings.outbound_proxy.port : settings.conn_port;
    // TLS is ours: the library carries the TCP connection only.
    info.ssl_connection = 0;
    info.method = "RAW";
    info.userdata = &ws_attempt;
    info.pwsi = &ws_attempt.wsi;
    info.local_protocol_name = "qel-websocket";

    logger->info("Trying to connect to {}:{}{}", ws_host, settings.conn_port, ws_path);
    health_events.phase(tunnel_phase::connecting, ws_host);

    // The library may report the failure through the callback before it
    // returns null; that report has already torn down and rescheduled.
    ws_state = ws_phase::connecting;
    ws_connecting = true;
    ws_connect_failed = false;
    struct lws *wsi = lws_client_connect_via_info(&info);
    ws_connecting = false;
    if (wsi || ws_connect_failed || outcome.over()) {
        return;
    }
    ws_state = ws_phase::idle;

    if (!ws_attempt.timer.arm_retry(context, &ws_retry, &ws_attempt.retry_count))
        outcome.exhausted("_websocket_connect");
}

int Proxy::_websocket_callback(struct lws *wsi, enum lws_callback_reasons reason, void *, void *in,
                               size_t len)
{
    switch (reason) {
    /* connecting */
    case LWS_CALLBACK_RAW_CONNECTED:
        return _websocket_tcp_connected(wsi);

    /* traffic */
    case LWS_CALLBACK_RAW_RX:
        return _websocket_rx(wsi, in, len);

    case LWS_CALLBACK_RAW_WRITEABLE:
        return _websocket_writable(wsi);

    /* the end */
    case LWS_CALLBACK_CLIENT_CONNECTION_ERROR:
        if (ws_connecting)
            ws_connect_failed = true;
        if (ws_state != ws_phase::idle)
            _websocket_teardown();
        return 0;

    case LWS_CALLBACK_RAW_CLOSE:
        // A connection that never became a WebSocket failed to connect; only
        // an established one is said to close.
        if (ws_state == ws_phase::established)
            logger->info("{}: closed", "_websocket_callback");
        if (ws_state == ws_phase::proxy_answer)
            proxy_connect.failed(ws_host,
                                 ws_in_len ? "closed in the middle of its answer" : "closed without an answer");
        if (ws_state != ws_phase::idle)
            _websocket_teardown();
        return 0;

    default:
        return 0;
    }
}

// --- Opening: TCP, TLS, the upgrade -----------------------------------------

int Proxy::_websocket_tcp_connected(struct lws *wsi)
{
    ws_attempt.wsi = wsi;
    // The kernel holds little unsent from the start; the mark follows the
    // link once frames flow (_websocket_look_at_socket).
    ws_unsent.reset();
    ws_unsent_looked_at = 0;
    ws_unsent_refused = false;
    ws_refused_at = 0;
    set_unsent_limit(static_cast<int>(lws_get_socket_fd(wsi)), ws_unsent.value());
    const bool tls = settings.ssl_conn & LCCSCF_USE_SSL;
    if (tls && !ws_tls_context) {
        ws_tls_context = tls_client_context(tls_ciphers);
        if (!ws_tls_context)
            return _websocket_fail(wsi, "no TLS context");
    }
    ws_in.resize(ws_in_capacity);
    ws_in_pos = ws_in_len = 0;
    if (ws_via_proxy) {
        // The proxy's part runs on the bare stream; TLS begins once it has
        // opened the tunnel (_websocket_proxy_answer).
        ws_tls.begin(nullptr, ws_host, settings.ssl_conn);
        std::vector<uint8_t> request;
        int failed = !proxy_connect.write_request(ws_host, request) || ws_tls.write(request.data(), request.size());
        explicit_bzero(request.data(), request.size());
        if (failed)
            return _websocket_fail(wsi, "CONNECT request not written");
        lws_set_timeout(wsi, PENDING_TIMEOUT_AWAITING_PROXY_RESPONSE, ws_handshake_timeout_s);
        ws_state = ws_phase::proxy_answer;
        if (ws_tls.flush(static_cast<int>(lws_get_socket_fd(wsi))) == 1)
            lws_callback_on_writable(wsi);
        return 0;
    }
    if (_websocket_tls_begin(wsi))
        return -1;
    // Without TLS the handshake step is done at once and the pump sends the
    // upgrade request straight away.
    return _websocket_pump(wsi);
}

// Begins TLS to ws_host on the connection (directly, or inside the proxy's
// tunnel), checked against ws_host whichever way the bytes go.
int Proxy::_websocket_tls_begin(struct lws *wsi)
{
    const bool tls = settings.ssl_conn & LCCSCF_USE_SSL;
    if (ws_tls.begin(tls ? ws_tls_context : nullptr, ws_host, settings.ssl_conn))
        return _websocket_fail(wsi, ws_tls.last_error());

    ws_in_pos = ws_in_len = 0;
    ws.end();
    ws_ping_sent = false;

    // A server that takes the connection and then says nothing must not
    // hold this attempt for good.
    lws_set_timeout(wsi, PENDING_TIMEOUT_AWAITING_SERVER_RESPONSE, ws_handshake_timeout_s);
    ws_state = ws_phase::tls_handshake;
    return 0;
}

int Proxy::_websocket_rx(struct lws *wsi, const void *in, size_t len)
{
    if (ws_tls.feed(static_cast<const uint8_t *>(in), len))
        return _websocket_fail(wsi, "no memory for received bytes");

    // The library reads a few kilobytes per event; whatever else the socket
    // holds is taken now, in large reads, unless flow control holds the
    // WebSocket (then it stays in the kernel, where it pushes back).
    bool peer_closed = false;
    if (!locals.websocket_paused() && len >= library_read_size) {
        const int fd = static_cast<int>(lws_get_socket_fd(wsi));
        size_t taken = 0;
        while (taken < ws_read_burst) {
            size_t room = 0;
            uint8_t *at = ws_tls.space(ws_read_chunk, &room);
            if (!at)
                return _websocket_fail(wsi, "no memory for received bytes");
            ssize_t n = recv(fd, at, room, MSG_DONTWAIT);
            if (n < 0 && errno == EINTR)
                continue;
            if (n == 0)
                peer_closed = true;
            if (n <= 0)
                break;
            ws_tls.commit(static_cast<size_t>(n));
            taken += static_cast<size_t>(n);
            if (static_cast<size_t>(n) < room)
                break;
            // Decrypt what is here before reading more, so the input buffer
            // stays the size of one read.
            if (_websocket_pump(wsi))
                return -1;
            if (locals.websocket_paused())
                break;
        }
    }
    if (_websocket_pump(wsi))
        return -1;
    // What came before the end has been handled; now the connection is over.
    return peer_closed ? -1 : 0;
}

// Moves the connection on as far as the bytes received allow. Returns -1 when
// the connection must close (the caller's callback returns it).
int Proxy::_websocket_pump(struct lws *wsi)
{
    const int fd = static_cast<int>(lws_get_socket_fd(wsi));
    if (ws_state == ws_phase::proxy_answer) {
        int result = _websocket_proxy_answer(wsi);
        if (result <= 0)
            return result;
    }
    if (ws_state == ws_phase::tls_handshake) {
        int done = ws_tls.handshake();
        if (done < 0) {
            // The alert that says why goes to the server before we hang up.
            ws_tls.flush(fd);
            return _websocket_fail(wsi, ws_tls.last_error());
        }
        if (done == 0) {
            if (ws_tls.flush(fd) < 0)
                return _websocket_fail(wsi, ws_tls.last_error());
            if (ws_tls.pending())
                lws_callback_on_writable(wsi);
            return 0;
        }

        if (ws_tls.session())
            logger->debug("{}: TLS {}", "_websocket_callback", negotiated_suite(ws_tls.session()));
        if (ws_make_key(ws_key))
            return _websocket_fail(wsi, "no random bytes for the key");
        ws_request_fields fields{};
        fields.host = ws_host;
        fields.port = settings.conn_port;
        fields.tls = settings.ssl_conn & LCCSCF_USE_SSL;
        fields.path = ws_path;
        fields.origin = ws_host;
        fields.protocol = "ra-proxy";
        fields.authorization = settings.token;
        fields.key = ws_key;
        std::vector<uint8_t> head(ws_request_len(fields) + 1);
        size_t head_len = ws_write_request(reinterpret_cast<char *>(head.data()), head.size(), fields);
        int failed = !head_len || ws_tls.write(head.data(), head_len);
        explicit_bzero(head.data(), head.size());
        if (failed)
            return _websocket_fail(wsi, "upgrade request not written");
        ws_state = ws_phase::upgrading;
    }

    if (ws_state == ws_phase::upgrading) {
        int result = _websocket_upgrade_answer(wsi);
        if (result <= 0) {
            if (result == 0 && ws_tls.flush(fd) == 1)
                lws_callback_on_writable(wsi);
            return result;
        }
    }

    if (ws_state != ws_phase::established)
        return 0;
    int result = _websocket_frames(wsi);
    int flushed = ws_tls.flush(fd);
    if (flushed < 0 && !result)
        result = _websocket_fail(wsi, ws_tls.last_error());
    if (flushed == 1)
        lws_callback_on_writable(wsi);
    return result;
}

// Reads the outbound proxy's answer to CONNECT: 1 once the tunnel is open and
// TLS has begun, 0 while the answer is incomplete, -1 when the connection
// must close.
int Proxy::_websocket_proxy_answer(struct lws *wsi)
{
    long n = ws_tls.read(ws_in.data() + ws_in_len, ws_in.size() - ws_in_len);
    if (n > 0)
        ws_in_len += static_cast<size_t>(n);
    // The real host speaks only after our TLS hello (or, without TLS, our
    // request): nothing may follow the proxy's head yet.
    size_t head_len = 0;
    const char *why = nullptr;
    switch (proxy_connect.judge_answer(ws_host, ws_in.data(), ws_in_len, true, &head_len, &why)) {
    case connect_verdict::need_more:
        return 0;
    case connect_verdict::refused:
        return _websocket_fail(wsi, why);
    case connect_verdict::open:
        break;
    }
    ws_in_pos = ws_in_len = 0;
    if (_websocket_tls_begin(wsi))
        return -1;
    return 1;
}

// Reads the upgrade answer: 1 once the WebSocket is established, 0 while the
// answer is incomplete, -1 when the connection must close.
int Proxy::_websocket_upgrade_answer(struct lws *wsi)
{
    bool ended = false;
    while (ws_in_len < ws_in.size()) {
        long n = ws_tls.read(ws_in.data() + ws_in_len, ws_in.size() - ws_in_len);
        if (n <= 0) {
            // A server that answers and hangs up at once still gave its answer.
            ended = n < 0;
            break;
        }
        ws_in_len += static_cast<size_t>(n);
    }

    ws_answer answer = ws_parse_answer(ws_in.data(), ws_in_len, ws_key, "ra-proxy");
    if (answer.status == ws_answer_status::need_more)
        return ended ? _websocket_fail(wsi, ws_tls.last_error()) : 0;
    if (answer.http_status)
        logger->info("Got HTTP {} response from websocket endpoint", answer.http_status);

    switch (answer.status) {
    case ws_answer_status::ok:
        break;
    case ws_answer_status::not_101:
        if (answer.http_status == 403) {
            logger->error("Access token is invalid.");
            outcome.refused(true);
        }
        return _websocket_fail(wsi, "upgrade refused");
    case ws_answer_status::bad_accept:
        return _websocket_fail(wsi, "upgrade answer with a wrong Sec-WebSocket-Accept");
    case ws_answer_status::bad_protocol:
        return _websocket_fail(wsi, "upgrade answer without the ra-proxy subprotocol");
    case ws_answer_status::bad_upgrade:
        return _websocket_fail(wsi, "upgrade answer without Upgrade: websocket");
    case ws_answer_status::head_too_long:
        return _websocket_fail(wsi, "upgrade answer head too long");
    default:
        return _websocket_fail(wsi, "malformed upgrade answer");
    }

    // What follows the head is the first of the WebSocket stream.
    ws_in_pos = answer.head_len;
    lws_set_timeout(wsi, NO_PENDING_TIMEOUT, 0);
    ws_state = ws_phase::established;
    if (_websocket_established(wsi))
        return -1;
    return 1;
}

int Proxy::_websocket_established(struct lws *wsi)
{
    logger->info("{}: established", "_websocket_callback");
    outcome.tunnel_up();
    health_events.websocket_up();

    locals.attach();
    ws.begin(locals.outgoing());

    ws_last_valid = lws_now_usecs();
    ws_carried_at_check = locals.counters().bytes_to_local + locals.counters().bytes_to_cloud;
    ws_heap_to_give_back = false;
    ws_heap_timer.arm(context, static_cast<lws_usec_t>(heap_quiet_check_s) * LWS_US_PER_SEC);
    ws_idle_timer.arm(context, static_cast<lws_usec_t>(ws_retry.secs_since_valid_ping) * LWS_US_PER_SEC);

    char *text = build_hello_text(settings.forward_items);
    if (!text) {
        // Without its hello the cloud cannot use this connection: close it and
        // let the reconnection try again.
        logger->error("{}: unable to build the hello message", "_websocket_callback");
        return -1;
    }
    size_t text_len = strlen(text);
    auto *block = static_cast<uint8_t *>(malloc(message_headroom + text_len));
    if (!block) {
        cJSON_free(text);
        logger->info("OOM: dropping");
        // Kept open without its hello, the connection would be of no use to
        // the cloud for as long as it lasted: close it and connect again.
        return -1;
    }
    memcpy(block + message_headroom, text, text_len);
    cJSON_free(text);
    // The hello goes before anything else the session sends.
    ws.send_text_first(block, text_len);
    lws_callback_on_writable(wsi);
    // What provisioning and the handshakes used is free now: the allocator
    // keeps freed memory for the transfers to come (heap_keep_bytes), and
    // this is the moment to give back what it holds from before.
    malloc_trim(0);
    return 0;
}

// --- Receiving ------------------------------------------------------------

// Hands the plaintext received to the session, reading more from TLS as it
// goes, until it runs out, flow control holds the WebSocket or a close is
// due.
int Proxy::_websocket_frames(struct lws *wsi)
{
    bool valid = false;
    int result = 0;
    for (;;) {
        size_t used = 0;
        ws_receive_status status = ws.receive(ws_in.data() + ws_in_pos, ws_in_len - ws_in_pos, &used, &valid);
        ws_in_pos += used;
        if (status == ws_receive_status::failed) {
            result = -1;
            break;
        }
        if (status == ws_receive_status::closing) {
            // The connection ends once the close is sent, or when a cloud
            // that reads no more lets the time-out run out.
            lws_set_timeout(wsi, PENDING_TIMEOUT_CLOSE_ACK, ws_close_timeout_s);
            break;
        }
        // Held frames wait where they are until the local side has caught up.
        if (status == ws_receive_status::paused)
            break;
        if (ws_in_pos) {
            memmove(ws_in.data(), ws_in.data() + ws_in_pos, ws_in_len - ws_in_pos);
            ws_in_len -= ws_in_pos;
            ws_in_pos = 0;
        }
        long n = ws_tls.read(ws_in.data() + ws_in_len, ws_in.size() - ws_in_len);
        if (n < 0) {
            result = _websocket_fail(wsi, ws_tls.last_error());
            break;
        }
        if (n == 0)
            break;
        ws_in_len += static_cast<size_t>(n);
    }
    if (valid) {
        ws_last_valid = lws_now_usecs();
        ws_ping_sent = false;
    }
    if (ws.has_output())
        lws_callback_on_writable(wsi);
    return result;
}

void Proxy::websocket_drain(lws_sorted_usec_list_t *sul)
{
    Proxy *client = client_timer::owner_of(sul);
    struct lws *wsi = client->ws_attempt.wsi;
    if (!wsi || client->ws_state != ws_phase::established || client->locals.websocket_paused())
        return;
    // Outside the connection's own callback it is ended by a timeout.
    int result;
    try {
        result = client->_websocket_pump(wsi);
    } catch (const std::bad_alloc &) {
        logger->error("{}: malloc() error", "_websocket_callback");
        result = -1;
    }
    if (result)
        kill_connection(wsi);
}

// --- Sending --------------------------------------------------------------

int Proxy::_websocket_writable(struct lws *wsi)
{
    logger->debug("{}: writable", "_websocket_callback");
    const int fd = static_cast<int>(lws_get_socket_fd(wsi));
    // Before anything more goes in: whether the socket ran dry while it
    // waited for us.
    if (ws_state == ws_phase::established)
        _websocket_look_at_socket(fd);

    int flushed = ws_tls.flush(fd);
    if (flushed < 0)
        return _websocket_fail(wsi, ws_tls.last_error());
    if (ws_state != ws_phase::established) {
        if (flushed == 1)
            lws_callback_on_writable(wsi);
        return 0;
    }

    // Frames are produced only as the socket takes them: a chunk of records
    // of up to 16 KB, handed to the kernel, and another while it took all of
    // it. What waits stays in the connections' queues, where the turns
    // apply, not below them.
    const bool socket_is_the_limit = lws_now_usecs() - ws_refused_at < unsent_limit_lately_us;
    const size_t chunk = ws_unsent.chunk(socket_is_the_limit);
    uint8_t record[ws_record_size];
    while (flushed == 0) {
        size_t produced = 0;
        while (produced < chunk) {
            size_t cap = chunk - produced < sizeof(record) ? chunk - produced : sizeof(record);
            size_t n = ws.fill(record, cap);
            if (!n)
                break;
            if (ws_tls.write(record, n)) {
                logger->error("ERROR {} writing to ws socket", -1);
                return -1;
            }
            produced += n;
        }
        if (!produced)
            break;
        flushed = ws_tls.flush(fd);
        if (flushed < 0)
            return _websocket_fail(wsi, ws_tls.last_error());
    }

    if (flushed == 1) {
        ws_unsent_refused = true;
        ws_refused_at = lws_now_usecs();
    }

    // Our close has gone: the connection ends here.
    if (ws.close_sent() && flushed == 0)
        return -1;

    // Messages have gone: readers that waited for room may go on.
    locals.cloud_sent();

    if (flushed == 1 || ws.has_output())
        lws_callback_on_writable(wsi);
    return 0;
}

// While frames wait, the socket is looked at now and then: how fast it
// drains sets how much the kernel may hold unsent.
void Proxy::_websocket_look_at_socket(int fd)
{
    const lws_usec_t now = lws_now_usecs();
    if (now - ws_unsent_looked_at < unsent_sample_us || !ws.has_output())
        return;
    ws_unsent_looked_at = now;
    const bool refused = ws_unsent_refused;
    ws_unsent_refused = false;
    if (ws_unsent.update(read_socket_drain(fd), refused))
        set_unsent_limit(fd, ws_unsent.value());
}

// --- Idle policy ----------------------------------------------------------

void Proxy::websocket_idle(lws_sorted_usec_list_t *sul)
{
    Proxy *client = client_timer::owner_of(sul);
    client->_guarded_timer("_websocket_idle", [&] { client->_websocket_idle(); });
}

// Without valid traffic for secs_since_valid_ping the cloud is pinged; without
// any for secs_since_valid_hangup the connection is given up.
void Proxy::_websocket_idle()
{
    struct lws *wsi = ws_attempt.wsi;
    if (!wsi || ws_state != ws_phase::established)
        return;
    const lws_usec_t ping_after = static_cast<lws_usec_t>(ws_retry.secs_since_valid_ping) * LWS_US_PER_SEC;
    const lws_usec_t hangup_after = static_cast<lws_usec_t>(ws_retry.secs_since_valid_hangup) * LWS_US_PER_SEC;
    // While flow control holds the WebSocket the silence is ours, not the
    // cloud's: nothing is read, so nothing could have come.
    if (locals.websocket_paused()) {
        ws_last_valid = lws_now_usecs();
        ws_ping_sent = false;
    }
    const lws_usec_t quiet = lws_now_usecs() - ws_last_valid;

    if (quiet >= hangup_after) {
        lwsl_warn("%s: no valid traffic for %ds, hanging up\n", "_websocket_callback",
                  static_cast<int>(ws_retry.secs_since_valid_hangup));
        kill_connection(wsi);
        return;
    }
    lws_usec_t next = ping_after - quiet;
    if (quiet >= ping_after) {
        if (!ws_ping_sent) {
            ws_ping_sent = true;
            ws.send_ping();
            lws_callback_on_writable(wsi);
        }
        next = hangup_after - quiet;
    }
    ws_idle_timer.arm(context, next);
}

void Proxy::websocket_heap_check(lws_sorted_usec_list_t *sul)
{
    Proxy *client = client_timer::owner_of(sul);
    client->_guarded_timer("_give_back_heap_when_quiet", [&] { client->_give_back_heap_when_quiet(); });
}

// While bytes move, the memory that a transfer frees stays with the
// allocator for the next swing of the queues (heap_keep_bytes). Once a whole
// round of this timer has carried no byte either way and nothing waits in
// the queues, it goes back to the system, once per quiet spell: an agent at
// rest after a burst holds about what it held before it.
void Proxy::_give_back_heap_when_quiet()
{
    if (ws_state != ws_phase::established)
        return;
    ws_heap_timer.arm(context, static_cast<lws_usec_t>(heap_quiet_check_s) * LWS_US_PER_SEC);
    const local_counters &counters = locals.counters();
    const uint64_t carried = counters.bytes_to_local + counters.bytes_to_cloud;
    if (carried != ws_carried_at_check || locals.payloads_waiting()) {
        ws_carried_at_check = carried;
        ws_heap_to_give_back = true;
    } else if (ws_heap_to_give_back) {
        ws_heap_to_give_back = false;
        malloc_trim(0);
    }
}

// --- The end --------------------------------------------------------------

// Logs why a connection is given up, in the library's log where the library
// used to report it, and has the callback close the connection.
int Proxy::_websocket_fail(struct lws *, const char *why)
{
    lwsl_warn("%s: %s\n", "_websocket_callback", why && *why ? why : "connection failed");
    if (ws_state != ws_phase::established)
        health_events.websocket_failure(why && *why ? why : "connection failed");
    return -1;
}

void Proxy::_websocket_teardown()
{
    health_events.websocket_down(ws_state == ws_phase::established);
    // Every local connection is killed; with the send queue gone, no close
    // message can result.
    locals.detach();
    ws.end();
    ws_idle_timer.cancel();
    ws_drain_timer.cancel();
    ws_heap_timer.cancel();
    ws_tls.end();
    ws_state = ws_phase::idle;
    ws_in_pos = ws_in_len = 0;
    explicit_bzero(ws_key, sizeof(ws_key));
    ws_attempt.wsi = nullptr;

    if (outcome.over())
        return;
    provisioner.ask_endpoint_again("_websocket_callback");
}

}  // namespace Pontra
