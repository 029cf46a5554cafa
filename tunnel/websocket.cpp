// The tunnel WebSocket: connect with the access token, send the hello,
// reassemble and dispatch received messages, write queued messages one per
// writable event, and on close or failure tear down and ask for the endpoint
// again.
#include <cjson/cJSON.h>

#include <cstdlib>
#include <cstring>

#include "logging/logger.h"
#include "tunnel/message.h"
#include "tunnel/proxy.h"

namespace Pontra {

void Proxy::_websocket_connect(lws_sorted_usec_list_t *)
{
    struct lws_client_connect_info info;
    memset(&info, 0, sizeof(info));
    info.context = context;
    info.address = ws_host;
    info.port = conn_port;
    info.ssl_connection = ssl_conn;
    info.path = ws_path;
    info.host = ws_host;
    info.origin = ws_host;
    info.protocol = "ra-proxy";
    info.userdata = &ws_attempt;
    info.pwsi = &ws_attempt.wsi;
    info.local_protocol_name = "qel-websocket";
    info.retry_and_idle_policy = &ws_retry;

    logger->info("Trying to connect to {}:{}{}", ws_host, conn_port, ws_path);

    // The library may report the failure through the callback before it
    // returns null; that report has already torn down and rescheduled.
    ws_connecting = true;
    ws_connect_failed = false;
    struct lws *wsi = lws_client_connect_via_info(&info);
    ws_connecting = false;
    if (wsi || ws_connect_failed || force_exit)
        return;

    if (!lws_retry_sul_schedule(context, 0, &ws_attempt.sul, &ws_retry, websocket_connect,
                                &ws_attempt.retry_count))
        return;
    lwsl_err("%s: connection attempts exhausted\n", "_websocket_connect");
    logger->error("{}: connection attempts exhausted\n", "_websocket_connect");
    force_exit = 1;
}

int Proxy::_websocket_callback(struct lws *wsi, enum lws_callback_reasons reason, void *, void *in,
                               size_t len)
{
    switch (reason) {
    /* handshake */
    case LWS_CALLBACK_CLIENT_APPEND_HANDSHAKE_HEADER: {
        auto **p = static_cast<unsigned char **>(in);
        if (lws_add_http_header_by_token(wsi, WSI_TOKEN_HTTP_AUTHORIZATION,
                                         reinterpret_cast<const unsigned char *>(token),
                                         static_cast<int>(strlen(token)), p, *p + len)) {
            // Reconnecting would fail the same way, without end.
            _token_too_long_for_head("_websocket_callback");
            return -1;
        }
        return 0;
    }

    case LWS_CALLBACK_ESTABLISHED_CLIENT_HTTP: {
        int status = static_cast<int>(lws_http_client_http_response(wsi));
        logger->info("Got HTTP {} response from websocket endpoint", status);
        if (status == 403) {
            logger->error("Access token is invalid.");
            restart = 1;
            force_exit = 1;
        }
        return 0;
    }

    case LWS_CALLBACK_CLIENT_ESTABLISHED:
        return _websocket_established(wsi);

    /* traffic */
    case LWS_CALLBACK_CLIENT_RECEIVE:
        return _websocket_receive(wsi, in, len);

    case LWS_CALLBACK_CLIENT_RECEIVE_PONG:
        logger->debug("RECEIVE_PONG");
        return 0;

    case LWS_CALLBACK_CLIENT_WRITEABLE:
        return _websocket_writable(wsi);

    /* the end */
    case LWS_CALLBACK_CLIENT_CONNECTION_ERROR:
        if (ws_connecting)
            ws_connect_failed = true;
        _websocket_teardown();
        return 0;

    case LWS_CALLBACK_CLIENT_CLOSED:
        logger->info("{}: closed", "_websocket_callback");
        _websocket_teardown();
        return 0;

    default:
        return 0;
    }
}

int Proxy::_websocket_established(struct lws *wsi)
{
    logger->info("{}: established", "_websocket_callback");

    ws_attempt.send_ring = lws_ring_create(sizeof(queued_message), message_ring_slots, _destroy_message);
    ws_attempt.queued_to_local = 0;
    if (!ws_attempt.send_ring)
        return 1;
    ws_attempt.send_tail = 0;

    char *text = build_hello_text(forward_items);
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
    int written = lws_write(wsi, block + message_headroom, text_len, LWS_WRITE_TEXT);
    free(block);
    if (written < static_cast<int>(text_len)) {
        logger->error("ERROR {} writing to ws socket", written);
        return -1;
    }
    return 0;
}

void Proxy::_release_rx_buffer()
{
    // Between callbacks the reassembly buffer is always a block of ours; a
    // message taken in place is forgotten before its callback returns.
    free(ws_rx_buf);
    ws_rx_buf = nullptr;
    ws_rx_len = 0;
}

int Proxy::_websocket_receive(struct lws *wsi, void *in, size_t len)
{
    logger->debug("websocket RCV (len={}):", len);
    if (!lws_frame_is_binary(wsi))
        return 0;

    const bool first = lws_is_first_fragment(wsi);
    const bool final = lws_is_final_fragment(wsi);
    bool in_place = false;

    // Empty pieces are legal anywhere in a fragmented message: an empty
    // first fragment starts one and an empty final fragment completes it.
    // Only an empty message on its own is ignored.
    if (len == 0 && first && final)
        return 0;

    if (first && final) {
        _release_rx_buffer();
        ws_rx_buf = static_cast<uint8_t *>(in);
        ws_rx_len = static_cast<uint32_t>(len);
        in_place = true;
    } else if (first) {
        _release_rx_buffer();
        // A held message is marked by its block, so an empty one has one too.
        ws_rx_buf = static_cast<uint8_t *>(malloc(len ? len : 1));
        if (!ws_rx_buf) {
            logger->error("{}: no memory for a fragmented message", "_websocket_callback");
            return -1;
        }
        memcpy(ws_rx_buf, in, len);
        ws_rx_len = static_cast<uint32_t>(len);
        return 0;
    } else {
        if (!ws_rx_buf) {
            // A continuation without its first fragment: the message it
            // belongs to was discarded, so is this piece.
            return 0;
        }
        if (len > 0) {
            size_t total = static_cast<size_t>(ws_rx_len) + len;
            auto *grown = static_cast<uint8_t *>(realloc(ws_rx_buf, total));
            if (!grown) {
                grown = static_cast<uint8_t *>(malloc(total));
                if (!grown) {
                    logger->error("{}: no memory for a fragmented message", "_websocket_callback");
                    _release_rx_buffer();
                    return -1;
                }
                memcpy(grown, ws_rx_buf, ws_rx_len);
                free(ws_rx_buf);
            }
            ws_rx_buf = grown;
            memcpy(ws_rx_buf + ws_rx_len, in, len);
            ws_rx_len = static_cast<uint32_t>(total);
        }
        if (!final)
            return 0;
    }

    int result = 0;
    switch (classify_message(ws_rx_buf, ws_rx_len, true)) {
    case message_kind::open:
        result = _handle_open_request(ws_rx_buf, ws_rx_len);
        break;
    case message_kind::close:
        _handle_close_request(ws_rx_buf, ws_rx_len);
        break;
    case message_kind::data:
        result = _handle_data_request(ws_rx_buf, ws_rx_len);
        break;
    case message_kind::ignored:
        break;
    }

    if (in_place) {
        ws_rx_buf = nullptr;
        ws_rx_len = 0;
    } else {
        _release_rx_buffer();
    }
    return result;
}

int Proxy::_websocket_writable(struct lws *wsi)
{
    logger->debug("{}: writable", "_websocket_callback");
    if (!ws_attempt.send_ring)
        return 0;

    if (ws_attempt.sent) {
        lws_ring_consume(ws_attempt.send_ring, &ws_attempt.send_tail, nullptr, 1);
        lws_ring_update_oldest_tail(ws_attempt.send_ring, ws_attempt.send_tail);
        ws_attempt.sent = 0;
    }
    // Deferred closes go first (a slot may have come free, or memory), then
    // local readers paused for room may go on.
    if (!deferred_closes.empty())
        _queue_deferred_closes();
    if (paused_readers)
        _resume_paused_readers();

    auto *msg = static_cast<const queued_message *>(
        lws_ring_get_element(ws_attempt.send_ring, &ws_attempt.send_tail));
    if (!msg)
        return 0;

    logger->debug("websocket SND (len={}):", msg->len);
    lwsl_hexdump_level(LLL_DEBUG, msg->buf + message_headroom, msg->len);

    int written = lws_write(wsi, msg->buf + message_headroom, msg->len, LWS_WRITE_BINARY);
    if (written < static_cast<int>(msg->len)) {
        logger->error("ERROR {} writing to ws socket", written);
        return -1;
    }
    ws_attempt.sent = 1;
    lws_callback_on_writable(wsi);
    return 0;
}

void Proxy::_websocket_teardown()
{
    if (ws_attempt.send_ring) {
        lws_ring_destroy(ws_attempt.send_ring);
        ws_attempt.send_ring = nullptr;
        ws_attempt.queued_to_local = 0;
        ws_attempt.sent = 0;
        ws_attempt.rx_paused = 0;
    }
    deferred_closes.clear();
    lws_sul_cancel(&ws_pause_timer.sul);
    _release_rx_buffer();

    // With the send queue gone, no close message can result.
    for (proxy_conn *conn = ws_attempt.conns; conn; conn = conn->next) {
        if (conn->wsi)
            lws_set_timeout(conn->wsi, PENDING_TIMEOUT_KILLED_BY_PROXY_CLIENT_CLOSE, LWS_TO_KILL_ASYNC);
    }
    ws_attempt.wsi = nullptr;

    if (force_exit)
        return;
    if (!lws_retry_sul_schedule(context, 0, &proxy_api_attempt.sul, &proxy_api_retry, proxy_api_connect,
                                &proxy_api_attempt.retry_count))
        return;
    lwsl_err("%s: connection attempts exhausted\n", "_websocket_callback");
    logger->error("{}: connection attempts exhausted", "_websocket_callback");
    force_exit = 1;
}

}  // namespace Pontra
