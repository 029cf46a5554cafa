// The rules of the local connections: requests from the cloud, writing to
// the local sockets, flow control toward them and how a connection ends
// (reading them: local_connections_read.cpp). No socket here: everything
// goes through local_io.
#include "tunnel/local/local_connections.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "logging/logger.h"
#include "tunnel/core/forward_item.h"
#include "tunnel/local/flow_control.h"
#include "tunnel/local/ring_sizes.h"
#include "tunnel/wire/message.h"

namespace Pontra {

namespace {

// Payloads handed to the kernel in one system call.
constexpr size_t local_write_batch = 64;

}  // namespace

local_connections::~local_connections()
{
    clear();
    free(read_buf_);
}

void local_connections::attach()
{
    outgoing_.clear();
    attached_ = true;
    queued_to_local_ = 0;
    bytes_to_local_ = 0;
    ws_paused_ = false;
    readers_paused_ = false;
}

void local_connections::detach()
{
    attached_ = false;
    outgoing_.clear();
    queued_to_local_ = 0;
    bytes_to_local_ = 0;
    ws_paused_ = false;
    readers_paused_ = false;
    // With the WebSocket gone, no close message can result.
    for (proxy_conn *conn = head_; conn; conn = conn->next) {
        if (conn->wsi)
            io_.kill(conn->wsi, false);
    }
}

void local_connections::clear()
{
    attached_ = false;
    outgoing_.clear();
    while (head_)
        destroy(head_);
    outgoing_.clear();
    queued_to_local_ = 0;
    bytes_to_local_ = 0;
    ws_paused_ = readers_paused_ = false;
}

// A connection the cloud has closed is no longer its client: a later open
// with the same id is a new one, which its data and close reach.
proxy_conn *local_connections::find_open(uint16_t client_id) const
{
    for (proxy_conn *conn = head_; conn; conn = conn->next) {
        if (conn->client_id == client_id && !conn->closed)
            return conn;
    }
    return nullptr;
}

bool local_connections::listed(const proxy_conn *conn) const
{
    for (const proxy_conn *at = head_; at; at = at->next) {
        if (at == conn)
            return true;
    }
    return false;
}

// What is left of the bound on messages waiting toward the cloud, counted as
// the free slots of one queue of message_ring_slots that all of them shared.
uint32_t local_connections::free_slots() const
{
    const uint32_t held = outgoing_.total();
    return attached_ && held < message_ring_slots - 1 ? message_ring_slots - 1 - held : 0;
}

// --- Requests from the cloud ----------------------------------------------

int local_connections::open(const uint8_t *msg, size_t)
{
    uint16_t client_id = message_client_id(msg);
    uint8_t forward_index = msg[3];

    if (!forwards_ || !forward_index_valid(*forwards_, forward_index)) {
        logger->error("Received invalid forward_index={}", forward_index);
        counters_.refused++;
        return 0;
    }
    logger->debug("forward_index={}, client_id={}", forward_index, client_id);

    auto *conn = static_cast<proxy_conn *>(calloc(1, sizeof(proxy_conn)));
    if (!conn) {
        logger->error("{}:{}: malloc() error", "_websocket_callback", 433);
        counters_.refused++;
        return -1;
    }
    conn->client_id = client_id;
    conn->forward_index = forward_index;
    conn->ring = lws_ring_create(sizeof(queued_message), message_ring_slots, destroy_queued_message);
    if (!conn->ring) {
        logger->error("lws_ring_create() error");
        free(conn);
        counters_.refused++;
        return -1;
    }
    conn->out = outgoing_.create(client_id, conn);
    if (!conn->out) {
        logger->error("{}:{}: malloc() error", "_websocket_callback", 433);
        lws_ring_destroy(conn->ring);
        free(conn);
        counters_.refused++;
        return -1;
    }
    // Appended at the tail, so that the list stays in order of opening.
    conn->prev = tail_;
    if (tail_)
        tail_->next = conn;
    else
        head_ = conn;
    tail_ = conn;
    counters_.opened++;

    const forward_item &target = (*forwards_)[forward_index];
    logger->debug("New connection open request (client_id={}) to {}:{}", client_id, target.host, target.port);

    connecting_ = conn;
    connecting_destroyed_ = false;
    struct lws *wsi = io_.connect(conn, target);
    bool destroyed = connecting_destroyed_;
    connecting_ = nullptr;
    if (!wsi && !destroyed) {
        logger->error("lws_client_connect_via_info() failed");
        counters_.failed++;
        conn->wsi = nullptr;
        destroy(conn);
    }
    return 0;
}

// The cloud has closed this client: what it sent before goes to the local
// service first, then the connection ends. Nothing more is read from it and
// no close message goes back.
void local_connections::close(const uint8_t *msg, size_t)
{
    uint16_t client_id = message_client_id(msg);
    logger->debug("Connection close request (client_id={})", client_id);
    proxy_conn *conn = find_open(client_id);
    if (!conn)
        return;
    conn->closed = 1;
    if (!conn->wsi) {
        destroy(conn);
        return;
    }
    if (!conn->ring || !lws_ring_get_count_waiting_elements(conn->ring, &conn->tail)) {
        io_.kill(conn->wsi, true);
        return;
    }
    conn->draining = 1;
    set_reading(conn);
    // A service that takes nothing more must not hold the connection for
    // good: each write that makes progress moves the deadline on.
    io_.deadline(conn->wsi, drain_timeout_s_);
}

int local_connections::data(uint16_t client_id, const uint8_t *bytes, size_t len)
{
    logger->debug("Data forwarding request (client_id={}, len={})", client_id, len + message_header_len);

    proxy_conn *conn = head_;
    while (conn && !(conn->client_id == client_id && !conn->closed && conn->ring && conn->wsi))
        conn = conn->next;
    if (!conn)
        return 0;

    // The WebSocket pauses long before one connection's queue can fill.
    if (!lws_ring_get_count_free_elements(conn->ring)) {
        logger->error("LWS_CALLBACK_CLIENT_RECEIVE: lws_ring_insert() - ring is full!");
        io_.kill(conn->wsi, true);
        return 0;
    }

    queued_message payload;
    if (build_local_piece(&payload, bytes, len)) {
        logger->error("{}:{}: malloc() error", "_websocket_callback", 511);
        return -1;
    }
    if (lws_ring_insert(conn->ring, &payload, 1) != 1) {
        destroy_queued_message(&payload);
        logger->error("LWS_CALLBACK_CLIENT_RECEIVE: lws_ring_insert() error");
        io_.kill(conn->wsi, true);
        return 0;
    }

    queued_to_local_++;
    bytes_to_local_ += len;
    counters_.bytes_to_local += len;
    io_.want_writable(conn->wsi);

    if (!ws_paused_ && websocket_rx_should_pause(queued_to_local_, bytes_to_local_)) {
        ws_paused_ = true;
        counters_.websocket_pauses++;
        logger->info("websocket rx blocked");
        io_.pause_websocket(true);
    }
    return 0;
}

// --- Events of a local connection -----------------------------------------

void local_connections::connected(proxy_conn *conn, struct lws *wsi)
{
    conn->wsi = wsi;
    conn->connected = 1;
    // A connection that comes up while the readers are held, or that the
    // cloud has closed meanwhile, is not read either.
    set_reading(conn);
    // Payloads queued while connecting go out now.
    io_.want_writable(wsi);
}

void local_connections::adopted(proxy_conn *conn, struct lws *wsi)
{
    conn->wsi = wsi;
}

namespace {

// The next batch of payloads waiting for conn's service, into iov (the first
// from where an earlier write left off); returns how many, 0 when none
// waits. The payloads stay queued.
size_t next_write_batch(const proxy_conn *conn, struct iovec iov[local_write_batch])
{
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
    return count;
}

}  // namespace

// The socket took written bytes of a batch of count payloads: every payload
// written whole is released (a payload is counted as waiting until its last
// byte has gone) and the offset into one cut short is kept. True when the
// whole batch went.
bool local_connections::release_written(proxy_conn *conn, const struct iovec *iov, size_t count,
                                        size_t written)
{
    size_t i = 0;
    for (; i < count && written >= iov[i].iov_len; i++) {
        written -= iov[i].iov_len;
        conn->write_offset = 0;
        bytes_to_local_ -=
            static_cast<const queued_message *>(lws_ring_get_element(conn->ring, &conn->tail))->len;
        lws_ring_consume(conn->ring, &conn->tail, nullptr, 1);
        lws_ring_update_oldest_tail(conn->ring, conn->tail);
        queued_to_local_--;
    }
    lowered();
    if (i == count)
        return true;
    conn->write_offset += static_cast<uint32_t>(written);
    return false;
}

// Writes what waits for conn's service a batch at a time until nothing
// waits or the socket takes no more; whatever it does not take waits, as an
// offset into the payload at the tail, for its next writable event.
// *progress is set when a byte went. -1 when the connection was killed.
int local_connections::write_queued(proxy_conn *conn, bool *progress)
{
    for (;;) {
        struct iovec iov[local_write_batch];
        const size_t count = next_write_batch(conn, iov);
        if (!count)
            return 0;
        ssize_t written = io_.write(conn->wsi, iov, count);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                io_.want_writable(conn->wsi);
                return 0;
            }
            logger->error("ERROR {} writing to ws socket", written);
            io_.kill(conn->wsi, false);
            return -1;
        }
        *progress = *progress || written > 0;
        if (!release_written(conn, iov, count, static_cast<size_t>(written))) {
            // The socket took part of a payload: the rest when it has room.
            io_.want_writable(conn->wsi);
            return 0;
        }
        if (count < local_write_batch)
            return 0;
    }
}

// A connection the cloud's close is waiting on: once its last payload has
// gone it ends (-1). What the service sent meanwhile is read and dropped
// first, so that the close reaches it as an end of stream behind the data
// rather than as a reset that may discard it. While payloads still wait,
// bytes going out (progress) push the drain's deadline back.
int local_connections::drain_step(proxy_conn *conn, bool progress)
{
    if (!lws_ring_get_count_waiting_elements(conn->ring, &conn->tail)) {
        if (!read_buf_)
            read_buf_ = static_cast<uint8_t *>(malloc(local_read_extra));
        for (int i = 0; read_buf_ && i < 16 && io_.read(conn->wsi, read_buf_, local_read_extra) > 0; i++) {
        }
        return -1;
    }
    if (progress)
        io_.deadline(conn->wsi, drain_timeout_s_);
    return 0;
}

int local_connections::writable(proxy_conn *conn)
{
    if (!conn->ring)
        return 0;
    bool progress = false;
    if (write_queued(conn, &progress))
        return -1;
    return conn->draining ? drain_step(conn, progress) : 0;
}

void local_connections::closed(proxy_conn *conn)
{
    // A record may already be gone when a second ending is reported for the
    // same connection.
    if (!conn || !listed(conn))
        return;
    if (conn->draining && conn->ring) {
        size_t left = lws_ring_get_count_waiting_elements(conn->ring, &conn->tail);
        if (left)
            logger->warn("client {}: closed with {} payloads still unwritten after the cloud's close",
                         conn->client_id, left);
    }
    destroy(conn);
}

void local_connections::failed(proxy_conn *conn)
{
    if (!conn || !listed(conn))
        return;
    // A connection the cloud asked to close while it was still connecting
    // ends here too; only a real failure is worth a warning.
    if (!conn->closed) {
        logger->warn("{}: onward raw connection failed (client_id={})", "_proxy_client_callback",
                     conn->client_id);
        counters_.failed++;
    }
    destroy(conn);
}

// --- Ending a connection --------------------------------------------------

void local_connections::destroy(proxy_conn *conn)
{
    if (conn == connecting_)
        connecting_destroyed_ = true;
    counters_.closed++;

    if (conn->ring) {
        uint32_t peek = conn->tail;
        while (auto *payload = static_cast<const queued_message *>(lws_ring_get_element(conn->ring, &peek))) {
            bytes_to_local_ -= payload->len;
            queued_to_local_--;
            lws_ring_consume(conn->ring, &peek, nullptr, 1);
        }
        lowered();
        lws_ring_destroy(conn->ring);
        conn->ring = nullptr;
    }
    conn->wsi = nullptr;

    // What it read still goes to the cloud, and its close after it.
    if (closed_notification(conn) && conn->out)
        outgoing_.release(conn->out, false);
    conn->out = nullptr;

    if (conn->prev)
        conn->prev->next = conn->next;
    else
        head_ = conn->next;
    if (conn->next)
        conn->next->prev = conn->prev;
    else
        tail_ = conn->prev;
    free(conn);
}

int local_connections::closed_notification(proxy_conn *conn)
{
    if (!attached_ || conn->closed || !conn->out)
        return -1;
    // The close waits in the connection's queue behind what it read: it
    // takes no memory of its own, so the cloud learns of every client that
    // ends.
    outgoing_.release(conn->out, true);
    conn->out = nullptr;
    conn->closed = 1;
    io_.websocket_writable();
    return 0;
}

}  // namespace Pontra
