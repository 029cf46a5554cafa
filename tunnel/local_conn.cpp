// Local forward connections: one raw TCP connection per client the cloud
// opens, the payload queues between them and the WebSocket, and the flow
// control that keeps either side from flooding the other.
//
// Ownership: a proxy_conn is created by the open request, lives in the list
// headed in ws_attempt.conns, and is freed only by _destroy_proxy_client, which
// runs once per record (from the raw close or connection-error reason, or from
// the open request when the connect call fails without a callback).
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "logging/logger.h"
#include "tunnel/flow_control.h"
#include "tunnel/message.h"
#include "tunnel/proxy.h"

namespace Pontra {

namespace {

// Payloads handed to the kernel in one system call.
constexpr size_t local_write_batch = 64;
// How much more than the library's read a read may take at once when the
// send queue has at least local_read_extra_room free slots.
constexpr size_t local_read_extra = 60 * 1024;
constexpr uint32_t local_read_extra_room = 64;

void kill_connection(struct lws *wsi, int how)
{
    if (wsi)
        lws_set_timeout(wsi, PENDING_TIMEOUT_KILLED_BY_PROXY_CLIENT_CLOSE, how);
}

proxy_conn *find_conn(proxy_conn *head, uint16_t client_id)
{
    for (proxy_conn *conn = head; conn; conn = conn->next) {
        if (conn->client_id == client_id)
            return conn;
    }
    return nullptr;
}

bool is_listed(const proxy_conn *head, const proxy_conn *conn)
{
    for (; head; head = head->next) {
        if (head == conn)
            return true;
    }
    return false;
}

}  // namespace

// --- Requests from the cloud ----------------------------------------------

int Proxy::_handle_open_request(const uint8_t *msg, size_t)
{
    uint16_t client_id = message_client_id(msg);
    uint8_t forward_index = msg[3];

    if (!forward_index_valid(forward_items, forward_index)) {
        logger->error("Received invalid forward_index={}", forward_index);
        return 0;
    }
    logger->debug("forward_index={}, client_id={}", forward_index, client_id);

    auto *conn = static_cast<proxy_conn *>(calloc(1, sizeof(proxy_conn)));
    if (!conn) {
        logger->error("{}:{}: malloc() error", "_websocket_callback", 433);
        return -1;
    }
    // Append at the tail so that the list stays in order of opening.
    proxy_conn **link = &ws_attempt.conns;
    proxy_conn *prev = nullptr;
    while (*link) {
        prev = *link;
        link = &(*link)->next;
    }
    *link = conn;
    conn->prev = prev;
    conn->client_id = client_id;
    conn->forward_index = forward_index;

    conn->ring = lws_ring_create(sizeof(queued_message), message_ring_slots, _destroy_message);
    if (!conn->ring) {
        logger->error("lws_ring_create() error");
        *link = nullptr;
        free(conn);
        return -1;
    }
    conn->tail = 0;

    const forward_item &target = forward_items[forward_index];
    struct lws_client_connect_info info;
    memset(&info, 0, sizeof(info));
    info.context = context;
    info.address = target.host;
    info.port = target.port;
    info.ssl_connection = 0;
    info.userdata = conn;
    info.method = "RAW";
    info.pwsi = &conn->wsi;
    info.local_protocol_name = "qel-proxy";

    logger->debug("New connection open request (client_id={}) to {}:{}", client_id, target.host,
                  target.port);

    connecting_conn = conn;
    connecting_conn_destroyed = false;
    struct lws *wsi = lws_client_connect_via_info(&info);
    bool destroyed = connecting_conn_destroyed;
    connecting_conn = nullptr;
    if (!wsi && !destroyed) {
        logger->error("lws_client_connect_via_info() failed");
        conn->wsi = nullptr;
        _destroy_proxy_client(conn);
    }
    return 0;
}

void Proxy::_handle_close_request(const uint8_t *msg, size_t)
{
    uint16_t client_id = message_client_id(msg);
    logger->debug("Connection close request (client_id={})", client_id);
    proxy_conn *conn = find_conn(ws_attempt.conns, client_id);
    if (!conn)
        return;
    conn->closed = 1;
    if (conn->wsi)
        kill_connection(conn->wsi, LWS_TO_KILL_SYNC);
    else
        _destroy_proxy_client(conn);
}

int Proxy::_handle_data_request(const uint8_t *msg, size_t len)
{
    uint16_t client_id = message_client_id(msg);
    logger->debug("Data forwarding request (client_id={}, len={})", client_id, len);

    proxy_conn *conn = ws_attempt.conns;
    while (conn && !(conn->client_id == client_id && conn->ring && conn->wsi))
        conn = conn->next;
    if (!conn)
        return 0;

    if (!lws_ring_get_count_free_elements(conn->ring)) {
        logger->error("LWS_CALLBACK_CLIENT_RECEIVE: lws_ring_insert() - ring is full!");
        kill_connection(conn->wsi, LWS_TO_KILL_SYNC);
        return 0;
    }

    queued_message payload;
    if (build_local_payload(&payload, msg, len)) {
        logger->error("{}:{}: malloc() error", "_websocket_callback", 511);
        return -1;
    }
    if (lws_ring_insert(conn->ring, &payload, 1) != 1) {
        _destroy_message(&payload);
        logger->error("LWS_CALLBACK_CLIENT_RECEIVE: lws_ring_insert() error");
        kill_connection(conn->wsi, LWS_TO_KILL_SYNC);
        return 0;
    }

    ws_attempt.queued_to_local++;
    lws_callback_on_writable(conn->wsi);

    if (!ws_attempt.rx_paused && websocket_rx_should_pause(ws_attempt.queued_to_local)) {
        ws_attempt.rx_paused = 1;
        logger->info("websocket rx blocked");
        // The frames still held from the same read stay unhandled until the
        // WebSocket resumes (see _websocket_frames).
        if (ws_attempt.wsi)
            lws_rx_flow_control(ws_attempt.wsi, 0);
    }
    return 0;
}

// --- The raw connection ---------------------------------------------------

int Proxy::_proxy_client_callback(struct lws *wsi, enum lws_callback_reasons reason, void *user,
                                  void *in, size_t len)
{
    auto *conn = static_cast<proxy_conn *>(user);

    switch (reason) {
    case LWS_CALLBACK_RAW_CONNECTED:
        if (!conn)
            return -1;
        conn->wsi = wsi;
        // Payloads queued while connecting go out now.
        lws_callback_on_writable(wsi);
        return 0;

    case LWS_CALLBACK_RAW_ADOPT:
        logger->info("LWS_CALLBACK_RAW_ADOPT\n");
        if (conn)
            conn->wsi = wsi;
        return 0;

    case LWS_CALLBACK_RAW_RX:
        if (!conn)
            return -1;
        return _proxy_client_read(wsi, conn, in, len);

    case LWS_CALLBACK_RAW_WRITEABLE:
        if (!conn)
            return 0;
        return _proxy_client_write(wsi, conn);

    // A record may already be gone when a second ending is reported for the
    // same connection, so both endings look it up in the list first.
    case LWS_CALLBACK_RAW_CLOSE:
        if (conn && is_listed(ws_attempt.conns, conn))
            _destroy_proxy_client(conn);
        return 0;

    case LWS_CALLBACK_CLIENT_CONNECTION_ERROR:
        if (!conn || !is_listed(ws_attempt.conns, conn))
            return 0;
        // A connection the cloud asked to close while it was still connecting
        // ends here too; only a real failure is worth a warning.
        if (!conn->closed)
            logger->warn("{}: onward raw connection failed (client_id={})", "_proxy_client_callback",
                         conn->client_id);
        _destroy_proxy_client(conn);
        return 0;

    default:
        return 0;
    }
}

int Proxy::_proxy_client_read(struct lws *wsi, proxy_conn *conn, const void *in, size_t len)
{
    logger->debug("New data from client connection (client_id={}, len={})", conn->client_id, len);

    if (!ws_attempt.send_ring) {
        kill_connection(wsi, LWS_TO_KILL_ASYNC);
        return -1;
    }

    // The library reads a few kilobytes per event. When it filled its buffer
    // and the send queue has plenty of room, whatever else the socket holds
    // (up to a few data messages' worth) is taken in the same turn.
    const size_t max_payload = static_cast<size_t>(websocket_buffer_size);
    uint32_t free_slots = static_cast<uint32_t>(lws_ring_get_count_free_elements(ws_attempt.send_ring));
    if (local_read_buf.size() < local_read_extra)
        local_read_buf.resize(local_read_extra);
    uint8_t *extra = local_read_buf.data();
    size_t extra_len = 0;
    bool local_closed = false;
    if (len >= library_read_size && free_slots >= local_read_extra_room) {
        const int fd = static_cast<int>(lws_get_socket_fd(wsi));
        for (;;) {
            ssize_t n = recv(fd, extra, local_read_extra, MSG_DONTWAIT);
            if (n < 0 && errno == EINTR)
                continue;
            if (n == 0)
                local_closed = true;
            if (n > 0)
                extra_len = static_cast<size_t>(n);
            break;
        }
    }

    // A read may be longer than one data message carries: it goes out as
    // several, in order, each taking a slot of the send queue.
    uint32_t messages = static_cast<uint32_t>((len + max_payload - 1) / max_payload +
                                              (extra_len + max_payload - 1) / max_payload);
    if (!messages)
        return 0;
    if (free_slots < messages) {
        logger->error("LWS_CALLBACK_RAW_RX: lws_ring_insert() - ring is full!");
        kill_connection(wsi, LWS_TO_KILL_ASYNC);
        return 0;
    }

    if (!conn->rx_paused && local_reader_should_pause(free_slots, messages)) {
        conn->rx_paused = 1;
        paused_readers++;
        logger->info("client {} flow rx blocked", conn->client_id);
        lws_rx_flow_control(wsi, 0);
    }

    const struct {
        const uint8_t *bytes;
        size_t len;
    } reads[2] = {{static_cast<const uint8_t *>(in), len}, {extra, extra_len}};
    for (const auto &piece : reads) {
        for (size_t done = 0; done < piece.len;) {
            size_t n = piece.len - done < max_payload ? piece.len - done : max_payload;
            queued_message msg;
            if (build_data_message(&msg, conn->client_id, piece.bytes + done, n)) {
                logger->error("{}: malloc() error", "_proxy_client_callback");
                return -1;
            }
            if (lws_ring_insert(ws_attempt.send_ring, &msg, 1) != 1) {
                _destroy_message(&msg);
                logger->error("LWS_CALLBACK_RAW_RX: lws_ring_insert() error");
                kill_connection(wsi, LWS_TO_KILL_ASYNC);
                return -1;
            }
            done += n;
        }
    }
    lws_callback_on_writable(ws_attempt.wsi);
    // The service ended its side after what it sent: the bytes go first, the
    // close follows when the library closes the connection.
    return local_closed ? -1 : 0;
}

int Proxy::_proxy_client_write(struct lws *wsi, proxy_conn *conn)
{
    if (!conn->ring)
        return 0;

    // The bytes go to the socket ourselves, never through lws_write: the
    // library would keep the unsent rest of a partial write in a buffer of its
    // own and stop reading the connection until it drained, and a service
    // that answers while it reads would then wait on us for good. Whatever
    // the socket does not take waits here, as an offset into the payload at
    // the tail, and reading goes on.
    const int fd = static_cast<int>(lws_get_socket_fd(wsi));
    for (;;) {
        struct iovec iov[local_write_batch];
        size_t count = 0;
        uint32_t peek = conn->tail;
        while (count < local_write_batch) {
            auto *payload = static_cast<const queued_message *>(lws_ring_get_element(conn->ring, &peek));
            if (!payload)
                break;
            size_t skip = count ? 0 : conn->write_offset;
            iov[count].iov_base = payload->buf + message_headroom + skip;
            iov[count].iov_len = payload->len - skip;
            count++;
            lws_ring_consume(conn->ring, &peek, nullptr, 1);
        }
        if (!count)
            return 0;

        struct msghdr mh {};
        mh.msg_iov = iov;
        mh.msg_iovlen = count;
        ssize_t written = sendmsg(fd, &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                lws_callback_on_writable(wsi);
                return 0;
            }
            logger->error("ERROR {} writing to ws socket", written);
            kill_connection(wsi, LWS_TO_KILL_ASYNC);
            return -1;
        }

        // Release every payload written whole; a payload is counted as
        // waiting until its last byte has gone.
        size_t left = static_cast<size_t>(written);
        size_t i = 0;
        for (; i < count && left >= iov[i].iov_len; i++) {
            left -= iov[i].iov_len;
            conn->write_offset = 0;
            lws_ring_consume(conn->ring, &conn->tail, nullptr, 1);
            lws_ring_update_oldest_tail(conn->ring, conn->tail);
            ws_attempt.queued_to_local--;
        }
        _queued_to_local_lowered();
        if (i < count) {
            // The socket took part of a payload: the rest when it has room.
            conn->write_offset += static_cast<uint32_t>(left);
            lws_callback_on_writable(wsi);
            return 0;
        }
        if (count < local_write_batch)
            return 0;
    }
}

void Proxy::_queued_to_local_lowered()
{
    if (ws_attempt.rx_paused && websocket_rx_may_resume(ws_attempt.queued_to_local)) {
        ws_attempt.rx_paused = 0;
        logger->info("websocket rx unblocked");
        if (ws_attempt.wsi) {
            lws_rx_flow_control(ws_attempt.wsi, 1);
            // Frames already received and held wait for no further bytes.
            ws_drain_timer.owner = this;
            lws_sul_schedule(context, 0, &ws_drain_timer.sul, websocket_drain, 1);
        }
    }
}

void Proxy::_resume_paused_readers()
{
    if (!ws_attempt.send_ring ||
        !local_readers_may_resume(static_cast<uint32_t>(lws_ring_get_count_free_elements(ws_attempt.send_ring))))
        return;
    for (proxy_conn *conn = ws_attempt.conns; conn && paused_readers; conn = conn->next) {
        if (!conn->rx_paused || !conn->wsi)
            continue;
        conn->rx_paused = 0;
        paused_readers--;
        logger->info("client {} flow rx unblocked", conn->client_id);
        lws_rx_flow_control(conn->wsi, 1);
    }
}

void Proxy::_queue_deferred_closes()
{
    size_t sent = 0;
    while (sent < deferred_closes.size() && lws_ring_get_count_free_elements(ws_attempt.send_ring)) {
        queued_message msg;
        if (build_close_message(&msg, deferred_closes[sent]))
            break;
        if (lws_ring_insert(ws_attempt.send_ring, &msg, 1) != 1) {
            _destroy_message(&msg);
            break;
        }
        sent++;
    }
    deferred_closes.erase(deferred_closes.begin(), deferred_closes.begin() + static_cast<long>(sent));
}

// --- Ending a connection --------------------------------------------------

void Proxy::_destroy_proxy_client(proxy_conn *conn)
{
    if (conn == connecting_conn)
        connecting_conn_destroyed = true;

    if (conn->ring) {
        ws_attempt.queued_to_local -=
            static_cast<int32_t>(lws_ring_get_count_waiting_elements(conn->ring, &conn->tail));
        _queued_to_local_lowered();
        lws_ring_destroy(conn->ring);
        conn->ring = nullptr;
    }
    if (conn->rx_paused) {
        conn->rx_paused = 0;
        if (paused_readers)
            paused_readers--;
    }
    conn->wsi = nullptr;

    _proxy_client_connection_closed_notification(conn);

    if (conn->prev)
        conn->prev->next = conn->next;
    if (conn->next)
        conn->next->prev = conn->prev;
    if (ws_attempt.conns == conn)
        ws_attempt.conns = conn->next;
    free(conn);
}

int Proxy::_proxy_client_connection_closed_notification(proxy_conn *conn)
{
    if (!ws_attempt.send_ring || conn->closed)
        return -1;

    if (!lws_ring_get_count_free_elements(ws_attempt.send_ring) || !deferred_closes.empty()) {
        // Only a connection killed for want of room gets here with the queue
        // full; its close goes out once the WebSocket has written some. Closes
        // leave in the order their connections ended.
        deferred_closes.push_back(conn->client_id);
        logger->info("client {}: close message deferred, send queue full", conn->client_id);
        conn->closed = 1;
        return 0;
    }
    queued_message msg;
    if (build_close_message(&msg, conn->client_id)) {
        logger->error("{}: malloc() error", "_proxy_client_connection_closed_notification");
        // Dropped, the close would leave the cloud's client open and silent
        // for good: it is built again at the WebSocket's next writable event.
        deferred_closes.push_back(conn->client_id);
        conn->closed = 1;
        if (ws_attempt.wsi)
            lws_callback_on_writable(ws_attempt.wsi);
        return 0;
    }
    if (lws_ring_insert(ws_attempt.send_ring, &msg, 1) != 1) {
        _destroy_message(&msg);
        logger->error("LWS_CALLBACK_CLIENT_RECEIVE: lws_ring_insert() error");
        return -1;
    }
    conn->closed = 1;
    if (ws_attempt.wsi)
        lws_callback_on_writable(ws_attempt.wsi);
    return 0;
}

}  // namespace Pontra
