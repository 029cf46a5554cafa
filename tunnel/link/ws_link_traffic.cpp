// The tunnel WebSocket's traffic once established (ws_link.h): frames
// received and handed to the session, frames produced as the socket takes
// them, the idle policy and the heap given back when quiet.
#include "tunnel/link/ws_link.h"

#include <malloc.h>

#include <cstring>

#include "logging/logger.h"
#include "tunnel/local/ring_sizes.h"

namespace Pontra {

namespace {

// One TLS record's worth of frames at most is encrypted at a time.
constexpr size_t ws_record_size = 16 * 1024;
// Bytes read from the socket per readable event, beyond what the library
// read: enough to empty a busy socket in a few system calls, small enough to
// keep the loop fair to the local connections.
constexpr size_t ws_read_burst = 256 * 1024;
constexpr size_t ws_read_chunk = 64 * 1024;
// After the cloud's close, our answer must have gone out within this time.
constexpr int ws_close_timeout_s = 5;

}  // namespace

// --- Receiving ------------------------------------------------------------

int ws_link::received(const uint8_t *in, size_t len)
{
    if (tls_.feed(in, len))
        return own_fault("no memory for received bytes");

    // The library reads a few kilobytes per event; whatever else the socket
    // holds is taken now, in large reads, unless flow control holds the
    // WebSocket (then it stays in the kernel, where it pushes back).
    bool peer_closed = false;
    if (!locals_.websocket_paused() && len >= library_read_size) {
        size_t taken = 0;
        while (taken < ws_read_burst) {
            size_t room = 0;
            uint8_t *at = tls_.space(ws_read_chunk, &room);
            if (!at)
                return own_fault("no memory for received bytes");
            long n = io_.recv(at, room);
            if (n == 0)
                peer_closed = true;
            if (n <= 0)
                break;
            tls_.commit(static_cast<size_t>(n));
            taken += static_cast<size_t>(n);
            if (static_cast<size_t>(n) < room)
                break;
            // Decrypt what is here before reading more, so the input buffer
            // stays the size of one read.
            if (pump())
                return -1;
            if (locals_.websocket_paused())
                break;
        }
    }
    if (pump())
        return -1;
    // What came before the end has been handled; now the connection is over.
    return peer_closed ? -1 : 0;
}

// Moves the connection on as far as the bytes received allow. Returns -1 when
// the connection must close.
// Hands the plaintext received to the session, reading more from TLS as it
// goes, until it runs out, flow control holds the WebSocket or a close is
// due.
int ws_link::frames()
{
    bool valid = false;
    int result = 0;
    for (;;) {
        size_t used = 0;
        ws_receive_status status = session_.receive(in_.data() + in_pos_, in_len_ - in_pos_, &used, &valid);
        in_pos_ += used;
        if (status == ws_receive_status::failed) {
            result = -1;
            break;
        }
        if (status == ws_receive_status::closing) {
            // The connection ends once the close is sent, or when a cloud
            // that reads no more lets the time-out run out.
            io_.timeout(PENDING_TIMEOUT_CLOSE_ACK, ws_close_timeout_s);
            break;
        }
        // Held frames wait where they are until the local side has caught up.
        if (status == ws_receive_status::paused)
            break;
        if (in_pos_) {
            memmove(in_.data(), in_.data() + in_pos_, in_len_ - in_pos_);
            in_len_ -= in_pos_;
            in_pos_ = 0;
        }
        long n = tls_.read(in_.data() + in_len_, in_.size() - in_len_);
        if (n < 0) {
            result = fail(tls_.last_error());
            break;
        }
        if (n == 0)
            break;
        in_len_ += static_cast<size_t>(n);
    }
    if (valid) {
        last_valid_ = lws_now_usecs();
        ping_sent_ = false;
    }
    if (session_.has_output())
        io_.want_writable();
    return result;
}

int ws_link::drain()
{
    if (!attempt_.wsi || phase_ != ws_link_phase::established || locals_.websocket_paused())
        return 0;
    return pump();
}

void ws_link::kill()
{
    if (attempt_.wsi)
        io_.kill();
}

// --- Sending --------------------------------------------------------------

int ws_link::writable()
{
    logger->debug("{}: writable", "_websocket_callback");
    // Before anything more goes in: whether the socket ran dry while it
    // waited for us.
    if (phase_ == ws_link_phase::established)
        look_at_socket();

    int flushed = tls_.flush(io_);
    if (flushed < 0)
        return fail(tls_.last_error());
    if (phase_ != ws_link_phase::established) {
        if (flushed == 1)
            io_.want_writable();
        return 0;
    }

    // Frames are produced only as the socket takes them: a chunk of records
    // of up to 16 KB, handed to the kernel, and another while it took all of
    // it. What waits stays in the connections' queues, where the turns
    // apply, not below them.
    const bool socket_is_the_limit = lws_now_usecs() - refused_at_ < unsent_limit_lately_us;
    const size_t chunk = unsent_.chunk(socket_is_the_limit);
    uint8_t record[ws_record_size];
    while (flushed == 0) {
        size_t produced = 0;
        while (produced < chunk) {
            size_t cap = chunk - produced < sizeof(record) ? chunk - produced : sizeof(record);
            size_t n = session_.fill(record, cap);
            if (!n)
                break;
            if (tls_.write(record, n)) {
                logger->error("ERROR {} writing to ws socket", -1);
                return -1;
            }
            produced += n;
        }
        if (!produced)
            break;
        flushed = tls_.flush(io_);
        if (flushed < 0)
            return fail(tls_.last_error());
    }

    if (flushed == 1) {
        unsent_refused_ = true;
        refused_at_ = lws_now_usecs();
    }

    // Our close has gone: the connection ends here.
    if (session_.close_sent() && flushed == 0)
        return -1;

    // Messages have gone: readers that waited for room may go on.
    locals_.cloud_sent();

    if (flushed == 1 || session_.has_output())
        io_.want_writable();
    return 0;
}

// While frames wait, the socket is looked at now and then: how fast it
// drains sets how much the kernel may hold unsent.
void ws_link::look_at_socket()
{
    const lws_usec_t now = lws_now_usecs();
    if (now - unsent_looked_at_ < unsent_sample_us || !session_.has_output())
        return;
    unsent_looked_at_ = now;
    const bool refused = unsent_refused_;
    unsent_refused_ = false;
    if (unsent_.update(io_.drain(), refused))
        io_.set_unsent_limit(unsent_.value());
}

// --- Idle policy ----------------------------------------------------------

// Without valid traffic for secs_since_valid_ping the cloud is pinged; without
// any for secs_since_valid_hangup the connection is given up.
void ws_link::idle()
{
    if (!attempt_.wsi || phase_ != ws_link_phase::established)
        return;
    const lws_usec_t ping_after = seconds(retry_.secs_since_valid_ping);
    const lws_usec_t hangup_after = seconds(retry_.secs_since_valid_hangup);
    // While flow control holds the WebSocket the silence is ours, not the
    // cloud's: nothing is read, so nothing could have come.
    if (locals_.websocket_paused()) {
        last_valid_ = lws_now_usecs();
        ping_sent_ = false;
    }
    const lws_usec_t now = lws_now_usecs();
    const lws_usec_t quiet = now - last_valid_;

    if (check_.failed(now, last_valid_)) {
        const bool asked = strcmp(check_why_, "the network changed") != 0;
        note(attempt_stage::silent,
             fmt::format("no valid traffic for {} s after {}", path_check::deadline_us / LWS_US_PER_SEC,
                         asked ? "a request to try now" : "a network change"));
        lwsl_warn("%s: %s and no valid traffic came for %ds, hanging up\n", "_websocket_callback", check_why_,
                  static_cast<int>(path_check::deadline_us / LWS_US_PER_SEC));
        again_at_once_ = true;
        io_.kill();
        return;
    }
    if (quiet >= hangup_after) {
        note(attempt_stage::silent, fmt::format("no valid traffic for {} s", retry_.secs_since_valid_hangup));
        lwsl_warn("%s: no valid traffic for %ds, hanging up\n", "_websocket_callback",
                  static_cast<int>(retry_.secs_since_valid_hangup));
        io_.kill();
        return;
    }
    lws_usec_t next = ping_after - quiet;
    if (quiet >= ping_after) {
        if (!ping_sent_) {
            ping_sent_ = true;
            session_.send_ping();
            io_.want_writable();
        }
        next = hangup_after - quiet;
    }
    if (check_.active(last_valid_) && check_.due_at() - now < next)
        next = check_.due_at() - now;
    io_.arm(idle_timer_, next);
}

// While bytes move, the memory that a transfer frees stays with the
// allocator for the next swing of the queues (heap_keep_bytes). Once a whole
// round of this timer has carried no byte either way and nothing waits in
// the queues, it goes back to the system, once per quiet spell: an agent at
// rest after a burst holds about what it held before it.
void ws_link::heap_check()
{
    if (phase_ != ws_link_phase::established)
        return;
    io_.arm(heap_timer_, seconds(heap_quiet_check_s));
    const local_counters &counters = locals_.counters();
    const uint64_t carried = counters.bytes_to_local + counters.bytes_to_cloud;
    if (carried != carried_at_check_ || locals_.payloads_waiting()) {
        carried_at_check_ = carried;
        heap_to_give_back_ = true;
    } else if (heap_to_give_back_) {
        heap_to_give_back_ = false;
        malloc_trim(0);
    }
}

}  // namespace Pontra
