// The local side of the tunnel: one raw TCP connection per client the cloud
// opens, the payload queues between them and the WebSocket, and the flow
// control that keeps either side from flooding the other.
//
// The object holds every rule and no socket: the event loop calls into it
// with what happened (a request from the cloud; a connection that connected,
// read, can write, closed or failed; the WebSocket that sent some of its
// queue) and it acts through local_io, which the client implements over
// libwebsockets and the tests implement over a script.
//
// Ownership: a proxy_conn is created by open(), lives in the list headed by
// head(), and is freed only by destroy(), once per record (from closed() or
// failed(), or from open() when the connect call fails without reporting
// it). What the connections read waits in their queues toward the cloud
// (cloud_queues.h), which this object owns and the WebSocket takes from in
// turns while attached.
#pragma once

#include <libwebsockets.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tunnel/local/cloud_queues.h"
#include "tunnel/local/local_counters.h"
#include "tunnel/wire/ws_session.h"

namespace Pontra {

struct forward_item;

// One client connection carried over the tunnel. Created by open(), owned by
// the list of local_connections and freed only by its destroy step.
struct proxy_conn {
    struct lws *wsi;
    struct lws_ring *ring;  // payloads waiting for the local side
    uint8_t forward_index;
    uint16_t client_id;
    uint32_t tail;
    uint32_t write_offset;  // bytes of the payload at tail already written
    uint8_t rx_paused;      // the event loop has been told not to read it
    uint8_t closed;         // the cloud knows this client is gone
    uint8_t connected;
    uint8_t draining;      // the cloud closed it: what waits is written, then it ends
    uint8_t flow_logged;   // its pause for a full tunnel, or a blocked cloud, was logged
    uint8_t check_armed;   // its blocked check is due (local_io::check_after)
    uint8_t still_checks;  // checks in a row that found nothing taken from its queue
    // Its queue's taken count when that check was armed.
    uint32_t taken_at_check;
    // What it read, waiting for its turn toward the cloud; let go of when the
    // record is destroyed (it then sends what it holds and the close).
    cloud_queue *out;
    proxy_conn *next;
    proxy_conn *prev;
};

// What the local connections need from the event loop and the WebSocket.
class local_io {
public:
    virtual ~local_io() = default;
    // Starts a raw connection to target carrying conn. Returns its handle,
    // or null when it cannot be started; the failure may also be reported
    // through local_connections::failed() before the call returns.
    virtual struct lws *connect(proxy_conn *conn, const forward_item &target) = 0;
    virtual void want_writable(struct lws *wsi) = 0;
    virtual void pause_reading(struct lws *wsi, bool pause) = 0;
    // Ends a connection: at once (its close event runs before this returns)
    // or at the event loop's next timeout check.
    virtual void kill(struct lws *wsi, bool at_once) = 0;
    // Ends a connection after secs seconds unless called again before.
    virtual void deadline(struct lws *wsi, int secs) = 0;
    // Calls local_connections::flow_check for the connection once, ms
    // milliseconds from now; never once the connection has ended.
    virtual void check_after(struct lws *wsi, int ms) = 0;
    // Non-blocking writes and reads on the connection's socket: the count,
    // or -1 with errno set (EAGAIN when it would block); read gives 0 at
    // the end of the stream.
    virtual ssize_t write(struct lws *wsi, const struct iovec *iov, size_t count) = 0;
    virtual ssize_t read(struct lws *wsi, uint8_t *buf, size_t cap) = 0;
    // The WebSocket: pause or resume its receiving; ask to write its queue.
    virtual void pause_websocket(bool pause) = 0;
    virtual void websocket_writable() = 0;
};

// Local connections that are never made: every connect fails, every other
// call does nothing. For a link whose cloud requests never reach its local
// connections (the diagnosis holds them back), and the base of scripted
// ones that make only some calls do something.
class no_local_io : public local_io {
public:
    struct lws *connect(proxy_conn *, const forward_item &) override { return nullptr; }
    void want_writable(struct lws *) override {}
    void pause_reading(struct lws *, bool) override {}
    void kill(struct lws *, bool) override {}
    void deadline(struct lws *, int) override {}
    void check_after(struct lws *, int) override {}
    ssize_t write(struct lws *, const struct iovec *, size_t) override { return -1; }
    ssize_t read(struct lws *, uint8_t *, size_t) override { return -1; }
    void pause_websocket(bool) override {}
    void websocket_writable() override {}
};

// A cloud close whose payloads are still being written gives up after this
// many seconds in which the local service took none of them.
constexpr int local_drain_timeout_default_s = 30;

// Requests come from the WebSocket session, which this object is the
// handler of.
class local_connections : public ws_session_handler {
public:
    explicit local_connections(local_io &io) : io_(io) {}
    ~local_connections();
    local_connections(const local_connections &) = delete;
    local_connections &operator=(const local_connections &) = delete;

    void set_forwards(const std::vector<forward_item> *forwards) { forwards_ = forwards; }
    void set_drain_timeout(int secs) { drain_timeout_s_ = secs > 0 ? secs : local_drain_timeout_default_s; }

    // The WebSocket is established, or is gone: then every connection is
    // killed (no close message can go), what waited for the cloud is
    // dropped and the counters start afresh.
    void attach();
    void detach();
    // What the WebSocket sends: the connections' messages in turns.
    ws_send_source &outgoing() { return outgoing_; }

    // Requests from the cloud: a whole open or close message, or a piece of
    // a data message's payload. open and data return -1 when the WebSocket
    // must close (no memory).
    int open(const uint8_t *msg, size_t len);
    void close(const uint8_t *msg, size_t len);
    int data(uint16_t client_id, const uint8_t *payload, size_t len);

    // The session's view of the same.
    int open_request(const uint8_t *msg, size_t len) override { return open(msg, len); }
    void close_request(const uint8_t *msg, size_t len) override { close(msg, len); }
    int data_piece(uint16_t client_id, const uint8_t *payload, size_t len) override
    {
        return data(client_id, payload, len);
    }
    bool receive_paused() override { return ws_paused_; }

    // Events of a local connection; a -1 return asks the event loop to
    // close it.
    void connected(proxy_conn *conn, struct lws *wsi);
    void adopted(proxy_conn *conn, struct lws *wsi);
    int readable(proxy_conn *conn, const uint8_t *in, size_t len);
    int writable(proxy_conn *conn);
    void closed(proxy_conn *conn);
    void failed(proxy_conn *conn);

    // The WebSocket has sent messages: readers paused for room may go on.
    void cloud_sent();
    // A connection's check_after ran: a reader still waiting on its own
    // queue, from which the cloud took nothing in local_reader_blocked_checks
    // checks in a row, is blocked (logged once, until it reads again); any
    // other reader that still waits is checked again.
    void flow_check(proxy_conn *conn);

    // Frees every record without a word to anyone (the event loop is gone).
    void clear();

    bool websocket_paused() const { return ws_paused_; }
    bool readers_paused() const { return readers_paused_; }
    int32_t queued_to_local() const { return queued_to_local_; }
    size_t bytes_to_local() const { return bytes_to_local_; }
    // Payloads still wait on either side: for a local service, or toward
    // the cloud.
    bool payloads_waiting() const { return queued_to_local_ > 0 || !outgoing_.empty(); }
    // Data messages waiting toward the cloud, in every connection's queue.
    uint32_t waiting_for_cloud() const { return outgoing_.total(); }
    proxy_conn *head() const { return head_; }
    const local_counters &counters() const { return counters_; }

private:
    proxy_conn *find_open(uint16_t client_id) const;
    bool listed(const proxy_conn *conn) const;
    uint32_t free_slots() const;
    int queue_bytes(proxy_conn *conn, const uint8_t *bytes, size_t len);
    void pause_readers();
    void resume_readers();
    void set_reading(proxy_conn *conn);
    void watch_blocked(proxy_conn *conn);
    void lowered();
    // The phases of writable().
    int write_queued(proxy_conn *conn, bool *progress);
    bool release_written(proxy_conn *conn, const struct iovec *iov, size_t count, size_t written);
    int drain_step(proxy_conn *conn, bool progress);
    int closed_notification(proxy_conn *conn);
    void destroy(proxy_conn *conn);

    local_io &io_;
    const std::vector<forward_item> *forwards_ = nullptr;
    // The WebSocket is established: messages toward the cloud are taken.
    bool attached_ = false;
    cloud_queues outgoing_;
    proxy_conn *head_ = nullptr;
    proxy_conn *tail_ = nullptr;
    // Payloads queued to local connections and not yet written to them.
    int32_t queued_to_local_ = 0;
    // Their payload bytes: the WebSocket also pauses on these, whatever the
    // size of the messages the cloud sends.
    size_t bytes_to_local_ = 0;
    bool ws_paused_ = false;
    // Every local reader is held until what waits toward the cloud has
    // drained.
    bool readers_paused_ = false;
    int drain_timeout_s_ = local_drain_timeout_default_s;
    // Where a busy connection's bytes beyond the library's read go.
    uint8_t *read_buf_ = nullptr;
    // Set while a connect call is in progress, so that a failure reported
    // from inside the call is handled exactly once.
    proxy_conn *connecting_ = nullptr;
    bool connecting_destroyed_ = false;
    // For the agent's health; kept across runs.
    local_counters counters_;
};

}  // namespace Pontra
