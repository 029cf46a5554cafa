// The local connections' reads toward the cloud: what a local service sends
// becomes data messages in its connection's queue, and readers pause and go
// on as the queues toward the cloud fill and drain.
#include "tunnel/local/local_connections.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "logging/logger.h"
#include "tunnel/local/flow_control.h"
#include "tunnel/local/ring_sizes.h"
#include "tunnel/wire/message.h"

namespace Pontra {

namespace {

// Data messages that len bytes read make.
uint32_t messages_for(size_t len)
{
    const size_t max_payload = static_cast<size_t>(websocket_buffer_size);
    return static_cast<uint32_t>((len + max_payload - 1) / max_payload);
}

}  // namespace

// --- Reading a local connection --------------------------------------------

int local_connections::readable(proxy_conn *conn, const uint8_t *in, size_t len)
{
    logger->debug("New data from client connection (client_id={}, len={})", conn->client_id, len);

    if (!attached_) {
        io_.kill(conn->wsi, false);
        return -1;
    }
    // The cloud has closed this client: there is nobody to send it to.
    if (conn->closed)
        return 0;

    // The library reads a few kilobytes per event. When it filled its buffer
    // and both the connection's queue and the bound on everything waiting
    // have room, whatever else the socket holds (up to the rest of the
    // queue's slots) is taken in the same turn.
    cloud_queue *q = conn->out;
    const uint32_t free = free_slots();
    const uint32_t room = outgoing_.room(q);
    const uint32_t first = messages_for(len);
    size_t extra_len = 0;
    bool local_closed = false;
    if (len >= library_read_size && !q->overflow_len && !readers_paused_ && free >= local_read_extra_room &&
        room > first) {
        size_t cap = static_cast<size_t>(room - first) * static_cast<size_t>(websocket_buffer_size);
        if (cap > local_read_extra)
            cap = local_read_extra;
        if (!read_buf_)
            read_buf_ = static_cast<uint8_t *>(malloc(local_read_extra));
        ssize_t n = read_buf_ ? io_.read(conn->wsi, read_buf_, cap) : -1;
        if (n == 0)
            local_closed = true;
        else if (n > 0)
            extra_len = static_cast<size_t>(n);
    }

    const uint32_t messages = first + messages_for(extra_len);
    if (!messages)
        return local_closed ? -1 : 0;
    // A read the event loop made while the reader was being paused, or one
    // larger than the slots left, waits in the queue behind the rest: nothing
    // read is dropped.
    if (queue_bytes(conn, in, len) || queue_bytes(conn, read_buf_, extra_len))
        return -1;
    io_.websocket_writable();

    if (!readers_paused_ && local_reader_should_pause(free, messages)) {
        // Everything that waits toward the cloud has reached its bound.
        pause_readers();
    } else if (!q->reader_waits && (!outgoing_.room(q) || q->overflow_len)) {
        // The queue is full: the reader waits for its turns.
        q->reader_waits = true;
        counters_.reader_queue_waits++;
        set_reading(conn);
        watch_blocked(conn);
    }
    // The service ended its side after what it sent: the bytes go first, the
    // close follows when the event loop closes the connection.
    return local_closed ? -1 : 0;
}

// Queues len bytes toward the cloud. Returns -1 when the connection must
// close (no memory; the reason is logged).
int local_connections::queue_bytes(proxy_conn *conn, const uint8_t *bytes, size_t len)
{
    if (!len)
        return 0;
    if (outgoing_.append(conn->out, bytes, len)) {
        logger->error("{}: malloc() error", "_proxy_client_callback");
        return -1;
    }
    counters_.bytes_to_cloud += len;
    return 0;
}

// Whether a connection is read follows from its state: not while the cloud
// has closed it, not while the readers are held or its own queue waits for
// its turns. A pause for the whole tunnel is worth an info line at once; a
// reader waiting for its turns is the rhythm of a busy connection, and
// becomes an info line only once the cloud has stopped taking from its
// queue (flow_check). The line that it reads again follows either.
void local_connections::set_reading(proxy_conn *conn)
{
    if (!conn->wsi || !conn->connected)
        return;
    const bool own_queue = conn->out && conn->out->reader_waits;
    const bool blocked = readers_paused_ && !conn->draining;
    if (blocked && !conn->flow_logged) {
        conn->flow_logged = 1;
        logger->info("client {} flow rx blocked", conn->client_id);
    }
    const bool pause = conn->draining || blocked || own_queue;
    if (pause == static_cast<bool>(conn->rx_paused))
        return;
    conn->rx_paused = pause;
    if (!pause && conn->flow_logged) {
        conn->flow_logged = 0;
        logger->info("client {} flow rx unblocked", conn->client_id);
    } else if (pause && !blocked && !conn->draining) {
        logger->debug("client {} flow rx waits for its turns", conn->client_id);
    } else if (!pause) {
        logger->debug("client {} flow rx goes on", conn->client_id);
    }
    io_.pause_reading(conn->wsi, pause);
}

// A reader waits on its own queue: unless a check is due already, one is
// armed that tells whether the cloud took anything from the queue meanwhile.
// A reader that pauses and goes on many times a second arms it once per
// local_reader_check_ms, not once per pause.
void local_connections::watch_blocked(proxy_conn *conn)
{
    if (conn->check_armed || !conn->rx_paused)
        return;
    conn->check_armed = 1;
    conn->taken_at_check = conn->out->taken;
    io_.check_after(conn->wsi, local_reader_check_ms);
}

void local_connections::flow_check(proxy_conn *conn)
{
    conn->check_armed = 0;
    const cloud_queue *q = conn->out;
    if (!attached_ || !q || !q->reader_waits || !conn->rx_paused || conn->draining || conn->flow_logged) {
        conn->still_checks = 0;
        return;
    }
    if (q->taken != conn->taken_at_check) {
        conn->still_checks = 0;
    } else if (++conn->still_checks >= local_reader_blocked_checks) {
        conn->still_checks = 0;
        conn->flow_logged = 1;
        logger->info("client {} flow rx blocked", conn->client_id);
        return;
    }
    watch_blocked(conn);
}

void local_connections::pause_readers()
{
    if (!readers_paused_)
        counters_.reader_pauses++;
    readers_paused_ = true;
    for (proxy_conn *conn = head_; conn; conn = conn->next)
        set_reading(conn);
}

// What waits toward the cloud has drained to half its bound: every reader
// goes on, but those whose own queue is still full.
void local_connections::resume_readers()
{
    if (!attached_ || !local_readers_may_resume(free_slots()))
        return;
    readers_paused_ = false;
    for (proxy_conn *conn = head_; conn; conn = conn->next)
        set_reading(conn);
}

// --- Flow control toward the cloud -----------------------------------------

void local_connections::cloud_sent()
{
    if (!attached_)
        return;
    while (cloud_queue *q = outgoing_.take_drained()) {
        if (q->conn)
            set_reading(q->conn);
    }
    if (readers_paused_)
        resume_readers();
}

void local_connections::lowered()
{
    if (ws_paused_ && websocket_rx_may_resume(queued_to_local_, bytes_to_local_)) {
        ws_paused_ = false;
        logger->info("websocket rx unblocked");
        io_.pause_websocket(false);
    }
}

}  // namespace Pontra
