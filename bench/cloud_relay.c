// cloud_relay: the cloud end of the tunnel, fast enough that a benchmark
// measures the agent and not its peer.
//
// One TLS WebSocket listener (subprotocol "ra-proxy") takes the agent's
// tunnel; each public TCP listener stands for one forward index: every
// connection accepted there gets a fresh client id, an open message, and its
// bytes relayed both ways as data messages. Written directly on OpenSSL and
// epoll, sharing no code with the agent, single-threaded.
//
// Usage: cloud_relay --cert PEM --key PEM [--ws-port P] [--public PORT:FWD]...
//                    [--ciphersuites LIST] [--max-message N] [--write-chunk N]
//                    [--record-per-frame]
// A port of 0 picks a free one. Prints one line each on stdout:
//   READY ws_port=P public=PORT:FWD,...
//   SESSION buffer_size=N max_payload=N cipher=NAME version=NAME
//   STATS ...            (at exit: standard input closed, or SIGTERM)
// The Authorization header is checked for presence only and never printed.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

// max_publics sizes the listener tables and stops main from taking more --public options.
// read_chunk is the most that one recv from a client or one SSL_read from the tunnel is asked for.
enum { max_publics = 8, read_chunk = 256 * 1024 };

// Watermarks, per direction. A public client stops being read while the
// WebSocket's pending output is above ws_out_high; the WebSocket stops being
// read while any client's pending output is above client_out_high.
static const size_t ws_out_high = 2u << 20, ws_out_low = 512u << 10;
// Reading stops above the high mark and resumes at or below the low one. The 1.5 MiB between them
// keeps a direction from being switched on and off with each small write.
static const size_t client_out_high = 2u << 20, client_out_low = 512u << 10;

// The kinds of descriptor the one epoll set watches. Tags carry a kind and a number rather than a
// pointer, so an event for a client destroyed earlier in the same batch finds a NULL table entry
// instead of freed memory.
enum tag_kind { tag_ws_listener = 1, tag_public_listener, tag_ws, tag_client, tag_stdin };

// Kind in the upper 32 bits, value in the lower: client 258 gives 0x400000102. The main loop
// splits it the same way. The value is a client id or an index into public_fds, and 0 where the
// kind alone is enough.
static uint64_t make_tag(int kind, uint32_t value)
{
    return ((uint64_t)kind << 32) | value;
}

// --- byte buffer ----------------------------------------------------------

struct buffer {
    // The held bytes are data[head..tail), with head <= tail <= cap. A zeroed struct is a valid
    // empty buffer; the first reserve allocates.
    uint8_t *data;
    size_t head, tail, cap;
};

static size_t buffer_len(const struct buffer *b)
{
    return b->tail - b->head;
}

// Room for n more bytes at tail; moves the held bytes to the front first.
static uint8_t *buffer_reserve(struct buffer *b, size_t n)
{
    // Returns the write position without advancing tail; the caller adds what it really wrote.
    // Pointers into the buffer taken earlier are stale afterwards, because the bytes may have
    // moved or been reallocated.
    if (b->tail + n <= b->cap)
        return b->data + b->tail;
    // Moving often spares the growth: with cap 65536, head 60000, tail 65000 and n 2000, the 5000
    // held bytes go to the front and 7000 fits without a realloc.
    if (b->head) {
        memmove(b->data, b->data + b->head, buffer_len(b));
        b->tail -= b->head;
        b->head = 0;
    }
    if (b->tail + n > b->cap) {
        // Doubling from 64 KiB keeps the number of reallocations low: a need of 200000 bytes goes
        // 65536, 131072, 262144.
        size_t cap = b->cap ? b->cap : 64 * 1024;
        while (cap < b->tail + n)
            cap *= 2;
        b->data = realloc(b->data, cap);
        if (!b->data) {
            perror("realloc");
            exit(1);
        }
        b->cap = cap;
    }
    return b->data + b->tail;
}

static void buffer_append(struct buffer *b, const void *p, size_t n)
{
    // p must not point into b itself, since the reserve may move or free the bytes it refers to
    // before they are copied.
    memcpy(buffer_reserve(b, n), p, n);
    b->tail += n;
}

static void buffer_consume(struct buffer *b, size_t n)
{
    // n must not exceed the held length. Once the buffer is empty both offsets return to 0, so the
    // next reserve has the full capacity without moving anything; the memory is kept.
    b->head += n;
    if (b->head == b->tail)
        b->head = b->tail = 0;
}

static void buffer_free(struct buffer *b)
{
    free(b->data);
    memset(b, 0, sizeof(*b));
}

// --- state ------------------------------------------------------------------

struct client {
    // One accepted public connection, owned by the clients table under its id. read_paused and
    // blocking_ws are each mirrored in a global counter, so flag and counter have to change
    // together.
    int fd;
    uint16_t id;
    struct buffer out;  // bytes from the device not yet written to fd
    int agent_closed;   // a close message came: close fd once out drains
    int read_paused;    // not read while the WebSocket output is full
    int blocking_ws;    // counted in ws_blocked_by
    // The mask last given to epoll; set_events compares against it to skip needless system calls.
    uint32_t events;
};

// A session goes from ws_none through ws_tls, ws_http and ws_open to ws_closing; a refused upgrade
// skips ws_open. ws_none has to stay 0, because zeroing the ws struct is what marks it as having
// no session.
enum ws_state { ws_none, ws_tls, ws_http, ws_open, ws_closing };

struct ws_conn {
    int fd;
    SSL *ssl;
    enum ws_state state;
    // in holds decrypted bytes not yet parsed, out holds complete frames or HTTP text not yet
    // accepted by SSL_write.
    struct buffer in, out;
    struct buffer msg;  // a fragmented message being put together
    int msg_binary, msg_active;
    // Set by the first text message of the session. Until then public connections are refused,
    // since max_payload has not yet been settled with the agent.
    int hello_seen;
    size_t max_payload;
    uint32_t events;
};

static int epoll_fd;
static SSL_CTX *ssl_ctx;
static struct ws_conn ws;
// Indexed by the client id that travels in the tunnel messages, so any 16-bit id from the agent is
// a valid index; NULL means no such client.
static struct client *clients[65536];
static int ws_blocked_by;   // clients whose output is over the mark
static int paused_clients;  // clients not read because of the WebSocket output
static uint16_t next_id = 1;
static int public_fds[max_publics], public_fwd[max_publics], public_count;
static size_t max_message = 4096;
static size_t write_chunk = 1u << 20;  // most bytes handed to one SSL_write
static int record_per_frame;

// Sizes of the frames queued in ws.out, oldest first, kept only with
// --record-per-frame: each frame then goes to SSL_write alone, so no TLS
// record holds the end of one frame and the start of the next.
static struct {
    // A ring: count entries starting at head, wrapping at cap. head_written is how much of the
    // oldest frame SSL_write has already taken.
    size_t *sizes;
    size_t head, count, cap, head_written;
} frames;

static void frames_push(size_t n)
{
    if (!record_per_frame)
        return;
    // A full ring is unrolled into the new array from its oldest entry on, so the order survives
    // and head can restart at 0. Copying the array as it lies would split the sequence at the
    // wrap.
    if (frames.count == frames.cap) {
        size_t cap = frames.cap ? 2 * frames.cap : 1024;
        size_t *sizes = malloc(cap * sizeof(size_t));
        for (size_t i = 0; i < frames.count; i++)
            sizes[i] = frames.sizes[(frames.head + i) % frames.cap];
        free(frames.sizes);
        frames.sizes = sizes;
        frames.head = 0;
        frames.cap = cap;
    }
    frames.sizes[(frames.head + frames.count++) % frames.cap] = n;
}

// How much of the next write may go out: the rest of the oldest frame.
static size_t frames_limit(size_t n)
{
    if (!record_per_frame || !frames.count)
        return n;
    // For a frame of 4100 bytes with 1000 already written, at most 3100 may go next, even when
    // further frames are queued behind it.
    size_t left = frames.sizes[frames.head] - frames.head_written;
    return n < left ? n : left;
}

static void frames_written(size_t n)
{
    if (!record_per_frame)
        return;
    // SSL_write may take only part of a frame, so progress adds up in head_written and the entry
    // is dropped once its whole size has gone.
    frames.head_written += n;
    while (frames.count && frames.head_written >= frames.sizes[frames.head]) {
        frames.head_written -= frames.sizes[frames.head];
        frames.head = (frames.head + 1) % frames.cap;
        frames.count--;
    }
}
static volatile sig_atomic_t stop_requested;

static struct {
    unsigned long long opened, closed_by_agent, closed_by_client, data_to_device, data_from_device,
        unknown_client_data, unexpected_messages, pings, sessions, refused_public;
} stats;

static void on_sigterm(int sig)
{
    (void)sig;
    // Only a flag is set here; the main loop sees it and ends normally, so the statistics still
    // get printed.
    stop_requested = 1;
}

static void set_nonblocking(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

static void set_events(int fd, uint32_t *current, uint32_t wanted, uint64_t tag)
{
    // Correct only while *current equals what epoll holds for fd. Whoever registers a descriptor
    // must therefore store the same mask in its events field.
    if (*current == wanted)
        return;
    struct epoll_event ev = {.events = wanted, .data.u64 = tag};
    epoll_ctl(epoll_fd, EPOLL_CTL_MOD, fd, &ev);
    *current = wanted;
}

static int listen_on(int port, int *chosen)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
    // Bound to the loopback address, so both ends of a run have to be on this host.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, (struct sockaddr *)&addr, sizeof(addr)) || listen(fd, 1024)) {
        perror("bind/listen");
        exit(1);
    }
    socklen_t len = sizeof(addr);
    // With port 0 the kernel picks the number during bind, so it is read back from the socket.
    // Callers pass the same variable in and out and print it in the READY line.
    getsockname(fd, (struct sockaddr *)&addr, &len);
    *chosen = ntohs(addr.sin_port);
    set_nonblocking(fd);
    return fd;
}

// --- WebSocket output -------------------------------------------------------

static void ws_update_events(void)
{
    if (ws.state == ws_none)
        return;
    // Reading is held back only in ws_open: the handshake, the upgrade and the closing phase go on
    // whatever the clients do. EPOLLOUT is asked for only with output pending, as a writable
    // socket would otherwise wake the level-triggered loop without end.
    uint32_t wanted = 0;
    if (!ws_blocked_by || ws.state != ws_open)
        wanted |= EPOLLIN;
    if (buffer_len(&ws.out))
        wanted |= EPOLLOUT;
    set_events(ws.fd, &ws.events, wanted, make_tag(tag_ws, 0));
}

// Server frames are never masked.
static void ws_queue_frame(int opcode, const void *payload, size_t n)
{
    // Two fixed bytes plus up to eight of extended length. Lengths below 126 sit in the second
    // byte, 126 announces a 16-bit length and 127 a 64-bit one, both big-endian.
    uint8_t head[10];
    size_t h = 0;
    head[h++] = (uint8_t)(0x80 | opcode);
    if (n < 126) {
        head[h++] = (uint8_t)n;
    } else if (n < 65536) {
        head[h++] = 126;
        head[h++] = (uint8_t)(n >> 8);
        head[h++] = (uint8_t)n;
    } else {
        head[h++] = 127;
        for (int i = 7; i >= 0; i--)
            head[h++] = (uint8_t)((uint64_t)n >> (8 * i));
    }
    buffer_append(&ws.out, head, h);
    if (n)
        buffer_append(&ws.out, payload, n);
    // Each append to ws.out needs a matching push of the same size. Otherwise the ring loses step
    // with the stream and the write limits fall in the middle of frames.
    frames_push(h + n);
}

static void ws_queue_tunnel(uint8_t cmd, uint16_t id, const uint8_t *payload, size_t n)
{
    // The WebSocket payload is the 3-byte prefix (command, client id) and the data. With 4093 data
    // bytes total is 4096, so the header is 82 7e 10 00 and the whole frame takes 4 + 3 + 4093 =
    // 4100 bytes.
    size_t total = 3 + n;
    // Frame header and tunnel prefix go in with the payload: one copy.
    uint8_t frame[14];
    size_t h = 0;
    frame[h++] = 0x82;
    if (total < 126) {
        frame[h++] = (uint8_t)total;
    } else if (total < 65536) {
        frame[h++] = 126;
        frame[h++] = (uint8_t)(total >> 8);
        frame[h++] = (uint8_t)total;
    } else {
        frame[h++] = 127;
        for (int i = 7; i >= 0; i--)
            frame[h++] = (uint8_t)((uint64_t)total >> (8 * i));
    }
    frame[h++] = cmd;
    // The id goes low byte first, unlike the big-endian WebSocket length before it: id 258 is sent
    // as 02 01. handle_message reads it back the same way.
    frame[h++] = (uint8_t)(id & 0xff);
    frame[h++] = (uint8_t)(id >> 8);
    uint8_t *dst = buffer_reserve(&ws.out, h + n);
    memcpy(dst, frame, h);
    if (n)
        memcpy(dst + h, payload, n);
    ws.out.tail += h + n;
    frames_push(h + n);
}

static void ws_close_session(const char *why);
static void ws_on_readable(void);
static void client_resume_all(void);

static void ws_flush(void)
{
    // Writes until the output is empty or the socket takes no more. It may end the session, which
    // frees every client and the ws buffers, so callers must not use a client pointer afterwards.
    while (buffer_len(&ws.out)) {
        size_t n = buffer_len(&ws.out);
        if (ws.state == ws_tls)
            return;
        if (n > write_chunk)
            n = write_chunk;
        n = frames_limit(n);
        int w = SSL_write(ws.ssl, ws.out.data + ws.out.head, (int)n);
        if (w > 0) {
            // With partial writes enabled w can be less than n; the loop sends the rest from the
            // new head.
            buffer_consume(&ws.out, (size_t)w);
            frames_written((size_t)w);
            continue;
        }
        int err = SSL_get_error(ws.ssl, w);
        if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ)
            break;
        ws_close_session("write failed");
        return;
    }
    // A close frame or an HTTP refusal has now been handed to TLS completely, so the connection
    // can go. Closing when the state changed would have lost that last output.
    if (ws.state == ws_closing && !buffer_len(&ws.out)) {
        ws_close_session("closed");
        return;
    }
    if (buffer_len(&ws.out) <= ws_out_low)
        client_resume_all();
    ws_update_events();
}

// --- public clients -----------------------------------------------------------

static void client_update_events(struct client *c)
{
    // A client the agent has closed is no longer read, but stays writable until its remaining
    // output has drained.
    uint32_t wanted = 0;
    if (!c->read_paused && !c->agent_closed)
        wanted |= EPOLLIN;
    if (buffer_len(&c->out))
        wanted |= EPOLLOUT;
    set_events(c->fd, &c->events, wanted, make_tag(tag_client, c->id));
}

static void client_destroy(struct client *c)
{
    // Takes the client out of both counters before it is freed; a count left behind would keep the
    // tunnel unread, or make client_resume_all scan the whole table for nobody.
    if (c->blocking_ws) {
        c->blocking_ws = 0;
        ws_blocked_by--;
    }
    if (c->read_paused)
        paused_clients--;
    epoll_ctl(epoll_fd, EPOLL_CTL_DEL, c->fd, NULL);
    close(c->fd);
    clients[c->id] = NULL;
    buffer_free(&c->out);
    free(c);
    // The client may have been the last one blocking the tunnel, so the read interest is worked
    // out again. In ws_close_session the state is already ws_none and this does nothing.
    ws_update_events();
}

static void client_resume_all(void)
{
    // The scan ends as soon as no paused client is left, and costs nothing when none was paused,
    // which matters because ws_flush comes here after nearly every write.
    for (int i = 0; i < 65536 && paused_clients; i++) {
        struct client *c = clients[i];
        if (c && c->read_paused) {
            c->read_paused = 0;
            paused_clients--;
            client_update_events(c);
        }
    }
}

static void client_release_ws(struct client *c)
{
    // Only the client that brings ws_blocked_by to 0 restarts the tunnel; while another is still
    // over its mark, reading stays off.
    if (c->blocking_ws && buffer_len(&c->out) <= client_out_low) {
        c->blocking_ws = 0;
        ws_blocked_by--;
        if (!ws_blocked_by) {
            ws_update_events();
            // Records already decrypted inside the TLS object raise no
            // readiness event, so reading starts again here.
            ws_on_readable();
        }
    }
}

// Writes what the device sent; returns -1 when the client is gone.
static int client_flush(struct client *c)
{
    while (buffer_len(&c->out)) {
        ssize_t w = send(c->fd, c->out.data + c->out.head, buffer_len(&c->out), MSG_NOSIGNAL);
        if (w > 0) {
            buffer_consume(&c->out, (size_t)w);
            continue;
        }
        // The socket is full or the call was interrupted: what is left stays in out and EPOLLOUT
        // brings the caller back.
        if (w < 0 && (errno == EAGAIN || errno == EINTR))
            break;
        return -1;
    }
    return 0;
}

static void client_gone(struct client *c)
{
    // The agent is told with a 'C' message unless it closed this client itself. The message is
    // only queued; sending it is left to a later ws_flush. c is freed on return.
    if (!c->agent_closed && ws.state == ws_open) {
        ws_queue_tunnel('C', c->id, NULL, 0);
        stats.closed_by_client++;
    }
    client_destroy(c);
}

static void client_on_writable(struct client *c)
{
    if (client_flush(c) < 0) {
        client_gone(c);
        ws_flush();
        return;
    }
    if (!buffer_len(&c->out) && c->agent_closed) {
        client_destroy(c);
        return;
    }
    client_update_events(c);
    // Has to come last: it may run ws_on_readable, where a 'C' message from the agent can destroy
    // this very client.
    client_release_ws(c);
}

static void client_on_readable(struct client *c)
{
    // Static, to keep 256 KiB off the stack. One buffer serves all clients because the loop is
    // single-threaded and ws_queue_tunnel copies the bytes before the next recv.
    static uint8_t chunk[read_chunk];
    // At most four reads, 1 MiB, per event, so one fast sender cannot hold up the others.
    // Level-triggered epoll reports whatever is left.
    for (int round = 0; round < 4; round++) {
        ssize_t n = recv(c->fd, chunk, sizeof(chunk), 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            client_gone(c);
            ws_flush();
            return;
        }
        if (n < 0)
            break;
        size_t max_payload = ws.max_payload;
        // Cuts the bytes into messages the agent can take: 10000 bytes with max_payload 4093
        // become 4093, 4093 and 1814. max_payload is at least 1, without which the loop would not
        // advance.
        for (size_t off = 0; off < (size_t)n; off += max_payload) {
            size_t len = (size_t)n - off < max_payload ? (size_t)n - off : max_payload;
            ws_queue_tunnel('D', c->id, chunk + off, len);
            stats.data_to_device++;
        }
        if (buffer_len(&ws.out) > ws_out_high) {
            // epoll reports errors and hang-ups for a paused client too, so it can get here with
            // the flag already set; it must not be counted twice.
            if (!c->read_paused) {
                c->read_paused = 1;
                paused_clients++;
            }
            break;
        }
        if ((size_t)n < sizeof(chunk))
            break;
    }
    // The mask is set before the flush, because the flush may resume this client or, on a write
    // error, free it.
    client_update_events(c);
    ws_flush();
}

static void public_on_accept(int index)
{
    while (1) {
        int fd = accept(public_fds[index], NULL, NULL);
        if (fd < 0)
            return;
        // Without a session that has said hello there is nobody to open a client for. The loop
        // goes on, so that the whole backlog is refused and not only its first entry.
        if (ws.state != ws_open || !ws.hello_seen) {
            stats.refused_public++;
            close(fd);
            continue;
        }
        uint16_t id = next_id;
        // Looks for a free id from next_id on and skips 0: after 65535 the 16-bit value wraps to 0
        // and then moves to 1. Going round the range delays the reuse of an id that late messages
        // may still name. The try limit ends the search when every id is taken.
        for (int tries = 0; clients[id] || id == 0; tries++) {
            if (tries > 65536) {
                close(fd);
                return;
            }
            id++;
        }
        next_id = (uint16_t)(id + 1);
        struct client *c = calloc(1, sizeof(*c));
        c->fd = fd;
        c->id = id;
        set_nonblocking(fd);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        clients[id] = c;
        // A client accepted while the tunnel output is over its mark starts out paused, and is
        // counted like the others so that client_resume_all finds it.
        c->read_paused = buffer_len(&ws.out) > ws_out_high;
        paused_clients += c->read_paused;
        c->events = c->read_paused ? 0 : EPOLLIN;
        struct epoll_event ev = {.events = c->events, .data.u64 = make_tag(tag_client, id)};
        epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev);
        uint8_t open_msg[4] = {'O', (uint8_t)(id & 0xff), (uint8_t)(id >> 8), (uint8_t)public_fwd[index]};
        ws_queue_frame(2, open_msg, sizeof(open_msg));
        stats.opened++;
    }
}

// --- WebSocket input ----------------------------------------------------------

static void handle_hello(const uint8_t *p, size_t n)
{
    char text[4096];
    // The payload has no terminating NUL, so it is copied for strstr. Only the first 4095 bytes
    // are searched; without the key there the size stays 4096.
    size_t len = n < sizeof(text) - 1 ? n : sizeof(text) - 1;
    memcpy(text, p, len);
    text[len] = '\0';
    long buffer_size = 4096;
    const char *key = strstr(text, "\"websocket_buffer_size\":");
    if (key)
        buffer_size = strtol(key + strlen("\"websocket_buffer_size\":"), NULL, 10);
    // The smaller of the agent's buffer and --max-message counts. A negative size turns huge in
    // the cast, so max_message wins; 0 is raised to 4. Less the 3-byte prefix, 4096 leaves 4093
    // bytes of data per message and 4 leaves 1.
    size_t message = (size_t)buffer_size < max_message ? (size_t)buffer_size : max_message;
    if (message < 4)
        message = 4;
    ws.max_payload = message - 3;
    ws.hello_seen = 1;
    printf("SESSION buffer_size=%ld max_payload=%zu cipher=%s version=%s\n", buffer_size, ws.max_payload,
           SSL_get_cipher_name(ws.ssl), SSL_get_version(ws.ssl));
    fflush(stdout);
}

static void handle_message(int binary, uint8_t *p, size_t n)
{
    // Text is used for the hello alone; the tunnel messages are binary.
    if (!binary) {
        if (!ws.hello_seen)
            handle_hello(p, n);
        else
            stats.unexpected_messages++;
        return;
    }
    if (n < 3) {
        stats.unexpected_messages++;
        return;
    }
    uint16_t id = (uint16_t)(p[1] | (p[2] << 8));
    struct client *c = clients[id];
    if (p[0] == 'D' && n > 3) {
        stats.data_from_device++;
        // Data for an unknown id is normal: the public client may have gone while the message was
        // under way. It is counted and dropped.
        if (!c || c->agent_closed) {
            stats.unknown_client_data++;
            return;
        }
        // Written straight away when nothing waits, copied only for the rest.
        size_t off = 3;
        // Only with an empty queue may the bytes go straight to the socket; otherwise they would
        // overtake older ones. off starts past the prefix, so after EAGAIN the whole payload is
        // queued.
        if (!buffer_len(&c->out)) {
            ssize_t w = send(c->fd, p + 3, n - 3, MSG_NOSIGNAL);
            if (w > 0)
                off += (size_t)w;
            else if (w < 0 && errno != EAGAIN && errno != EINTR) {
                client_gone(c);
                return;
            }
        }
        if (off < n) {
            buffer_append(&c->out, p + off, n - off);
            client_update_events(c);
            // All clients share one TLS stream, so a single slow one stops reading for all. Frames
            // already in ws.in are still handled, which can push out somewhat beyond the mark.
            if (!c->blocking_ws && buffer_len(&c->out) > client_out_high) {
                c->blocking_ws = 1;
                ws_blocked_by++;
            }
        }
    } else if (p[0] == 'C' && n == 3) {
        // Both sides may close at the same time, in which case the client is already gone and
        // nothing is left to do.
        if (!c)
            return;
        stats.closed_by_agent++;
        c->agent_closed = 1;
        // Bytes that came before the close still have to reach the client; client_on_writable
        // destroys it once they are written.
        if (!buffer_len(&c->out))
            client_destroy(c);
        else
            client_update_events(c);
    } else {
        stats.unexpected_messages++;
    }
}

static void unmask(uint8_t *p, size_t n, const uint8_t key[4])
{
    uint32_t k32;
    // Loading the key with memcpy keeps its byte order in memory, so the 64-bit XOR works on any
    // endianness. The block loop stops at a multiple of 8, so the tail stays in phase: with 13
    // bytes, bytes 8 to 12 use key bytes 0, 1, 2, 3, 0.
    memcpy(&k32, key, 4);
    uint64_t k64 = ((uint64_t)k32 << 32) | k32;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t v;
        memcpy(&v, p + i, 8);
        v ^= k64;
        memcpy(p + i, &v, 8);
    }
    for (; i < n; i++)
        p[i] ^= key[i & 3];
}

// Consumes every complete frame held in ws.in.
static void parse_frames(void)
{
    while (ws.state == ws_open && buffer_len(&ws.in) >= 2) {
        // f points into ws.in until the frame is consumed below. The handlers called here may
        // queue output but must not flush it or close the session, as that could free ws.in under
        // this loop.
        uint8_t *f = ws.in.data + ws.in.head;
        size_t avail = buffer_len(&ws.in);
        int fin = f[0] & 0x80, opcode = f[0] & 0x0f, masked = f[1] & 0x80;
        uint64_t len = f[1] & 0x7f;
        size_t h = 2;
        if (len == 126) {
            if (avail < 4)
                return;
            len = ((uint64_t)f[2] << 8) | f[3];
            h = 4;
        } else if (len == 127) {
            if (avail < 10)
                return;
            len = 0;
            for (int i = 0; i < 8; i++)
                len = (len << 8) | f[2 + i];
            h = 10;
        }
        // Checked before h + len is computed, which a 64-bit length from the peer could otherwise
        // overflow. It also bounds how far ws.in grows while waiting for a frame.
        if (len > (64u << 20)) {
            ws_close_session("frame too long");
            return;
        }
        size_t mask_at = h;
        if (masked)
            h += 4;
        // Nothing may be changed before the frame is complete: the next call parses it again from
        // its first byte, and a payload unmasked twice would be masked again.
        if (avail < h + len)
            return;
        uint8_t *payload = f + h;
        if (masked)
            unmask(payload, (size_t)len, f + mask_at);
        switch (opcode) {
        case 0x0:
            // A continuation frame carries no type of its own, so the text or binary flag comes
            // from the first fragment. One that follows no start is skipped.
            if (ws.msg_active) {
                buffer_append(&ws.msg, payload, (size_t)len);
                if (fin) {
                    ws.msg_active = 0;
                    handle_message(ws.msg_binary, ws.msg.data + ws.msg.head, buffer_len(&ws.msg));
                    buffer_consume(&ws.msg, buffer_len(&ws.msg));
                }
            }
            break;
        case 0x1:
        case 0x2:
            if (fin) {
                handle_message(opcode == 0x2, payload, (size_t)len);
            } else {
                // Drops what an unfinished earlier message left behind. Control frames between
                // fragments do not touch ws.msg.
                buffer_consume(&ws.msg, buffer_len(&ws.msg));
                buffer_append(&ws.msg, payload, (size_t)len);
                ws.msg_active = 1;
                ws.msg_binary = opcode == 0x2;
            }
            break;
        case 0x8:
            // Answers with the peer's 2-byte status code, if there is one, and without the reason
            // text. The new state ends the loop, and ws_flush closes the connection once the
            // answer is out.
            ws_queue_frame(0x8, payload, len >= 2 ? 2 : 0);
            ws.state = ws_closing;
            break;
        case 0x9:
            stats.pings++;
            ws_queue_frame(0xA, payload, (size_t)len);
            break;
        default:
            break;
        }
        buffer_consume(&ws.in, h + (size_t)len);
    }
}

static const char *find_header(const char *head, const char *name, size_t *value_len)
{
    size_t name_len = strlen(name);
    // The search starts at the first line end, which skips the request line. Names compare without
    // regard to case. The result points into head and is not terminated, so it is valid only with
    // its length and until head is freed.
    for (const char *line = strstr(head, "\r\n"); line; line = strstr(line + 2, "\r\n")) {
        const char *start = line + 2;
        if (strncasecmp(start, name, name_len) == 0 && start[name_len] == ':') {
            const char *v = start + name_len + 1;
            while (*v == ' ' || *v == '\t')
                v++;
            const char *end = strstr(v, "\r\n");
            *value_len = end ? (size_t)(end - v) : strlen(v);
            return v;
        }
    }
    return NULL;
}

// Answers the upgrade once the whole request head is in ws.in.
static void handle_upgrade(void)
{
    uint8_t *data = ws.in.data + ws.in.head;
    size_t avail = buffer_len(&ws.in);
    uint8_t *end = memmem(data, avail, "\r\n\r\n", 4);
    if (!end) {
        if (avail > 65536)
            ws_close_session("request head too long");
        return;
    }
    // Only the head is consumed; bytes after the blank line already belong to the WebSocket stream
    // and stay in ws.in.
    size_t head_len = (size_t)(end - data) + 4;
    char *head = strndup((const char *)data, head_len);
    buffer_consume(&ws.in, head_len);
    size_t key_len = 0, proto_len = 0, auth_len = 0;
    const char *key = find_header(head, "Sec-WebSocket-Key", &key_len);
    const char *proto = find_header(head, "Sec-WebSocket-Protocol", &proto_len);
    const char *auth = find_header(head, "Authorization", &auth_len);
    if (!key || !proto || !memmem(proto, proto_len, "ra-proxy", 8) || !auth) {
        const char *reject = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        buffer_append(&ws.out, reject, strlen(reject));
        frames_push(strlen(reject));
        ws.state = ws_closing;
        free(head);
        ws_flush();
        return;
    }
    char concat[256];
    // The accept value is the Base64 form of the SHA-1 over the client's key and the fixed GUID of
    // the WebSocket protocol. 20 digest bytes become 28 characters and a NUL.
    snprintf(concat, sizeof(concat), "%.*s258EAFA5-E914-47DA-95CA-C5AB0DC85B11", (int)key_len, key);
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1((const unsigned char *)concat, strlen(concat), digest);
    char accept[64];
    EVP_EncodeBlock((unsigned char *)accept, digest, SHA_DIGEST_LENGTH);
    char response[512];
    int n = snprintf(response, sizeof(response),
                     "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Accept: %s\r\nSec-WebSocket-Protocol: ra-proxy\r\n\r\n",
                     accept);
    buffer_append(&ws.out, response, (size_t)n);
    // HTTP text enters the ring as well, since frames_limit takes the sizes to cover everything in
    // ws.out.
    frames_push((size_t)n);
    free(head);
    ws.state = ws_open;
    ws.max_payload = max_message - 3;
    stats.sessions++;
    // The agent may have sent its first frames in the same read as the request; without this call
    // they would wait until more input arrived.
    parse_frames();
}

static void ws_on_readable(void)
{
    if (ws.state == ws_tls) {
        int r = SSL_do_handshake(ws.ssl);
        if (r != 1) {
            int err = SSL_get_error(ws.ssl, r);
            if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE)
                ws_close_session("handshake failed");
            return;
        }
        ws.state = ws_http;
    }
    // A bounded number of reads per call keeps public clients served.
    for (int round = 0; round < 16 && ws.state != ws_none; round++) {
        // Checked before each read, since the frames just parsed may have pushed a client over its
        // mark. Leaving the rest in the socket lets TCP slow the agent down.
        if (ws.state == ws_open && ws_blocked_by)
            break;
        uint8_t *dst = buffer_reserve(&ws.in, read_chunk);
        int r = SSL_read(ws.ssl, dst, read_chunk);
        if (r <= 0) {
            int err = SSL_get_error(ws.ssl, r);
            if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE)
                break;
            ws_close_session(err == SSL_ERROR_ZERO_RETURN ? "peer closed" : "read failed");
            return;
        }
        // tail moves only after a successful read, so a failed one leaves the buffer as it was.
        ws.in.tail += (size_t)r;
        if (ws.state == ws_http)
            handle_upgrade();
        else
            parse_frames();
    }
    // Sends what the handlers queued: pongs, close messages, the upgrade response. If the session
    // ended in the loop, the zeroed struct has no output and the state ws_none, so nothing
    // happens.
    ws_flush();
}

static void ws_close_session(const char *why)
{
    if (ws.state == ws_none)
        return;
    printf("CLOSED %s\n", why);
    fflush(stdout);
    epoll_ctl(epoll_fd, EPOLL_CTL_DEL, ws.fd, NULL);
    SSL_free(ws.ssl);
    close(ws.fd);
    buffer_free(&ws.in);
    buffer_free(&ws.out);
    buffer_free(&ws.msg);
    // Zeroing comes before the clients are destroyed: client_destroy calls ws_update_events, which
    // must find ws_none and not the descriptor closed above.
    memset(&ws, 0, sizeof(ws));
    // The ring's array and capacity stay for the next session; only its content is dropped.
    frames.head = frames.count = frames.head_written = 0;
    for (int i = 0; i < 65536; i++) {
        if (clients[i]) {
            clients[i]->agent_closed = 1;  // nobody to tell any more
            client_destroy(clients[i]);
        }
    }
    ws_blocked_by = 0;
    paused_clients = 0;
}

static void ws_on_accept(int listen_fd)
{
    int fd = accept(listen_fd, NULL, NULL);
    if (fd < 0)
        return;
    if (ws.state != ws_none) {
        close(fd);  // one tunnel at a time
        return;
    }
    set_nonblocking(fd);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    memset(&ws, 0, sizeof(ws));
    ws.fd = fd;
    ws.ssl = SSL_new(ssl_ctx);
    SSL_set_fd(ws.ssl, fd);
    SSL_set_accept_state(ws.ssl);
    ws.state = ws_tls;
    // The same mask as registered below, as set_events relies on it.
    ws.events = EPOLLIN;
    struct epoll_event ev = {.events = EPOLLIN, .data.u64 = make_tag(tag_ws, 0)};
    epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev);
    // Starts the handshake at once. If the ClientHello is not here yet, the call returns and the
    // next EPOLLIN carries on.
    ws_on_readable();
}

// --- main -----------------------------------------------------------------------

static void usage(void)
{
    fprintf(stderr, "usage: cloud_relay --cert PEM --key PEM [--ws-port P] [--public PORT:FWD]... "
                    "[--ciphersuites LIST] [--max-message N] [--write-chunk N] [--record-per-frame]\n");
    exit(2);
}

int main(int argc, char **argv)
{
    const char *cert = NULL, *key = NULL, *ciphersuites = NULL;
    int ws_port = 0;
    int public_ports[max_publics];
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--record-per-frame")) {
            record_per_frame = 1;
            continue;
        }
        if (i + 1 >= argc)
            usage();
        if (!strcmp(argv[i], "--cert"))
            cert = argv[++i];
        else if (!strcmp(argv[i], "--key"))
            key = argv[++i];
        else if (!strcmp(argv[i], "--ws-port"))
            ws_port = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--ciphersuites"))
            ciphersuites = argv[++i];
        else if (!strcmp(argv[i], "--write-chunk"))
            write_chunk = (size_t)atol(argv[++i]);
        else if (!strcmp(argv[i], "--max-message"))
            max_message = (size_t)atol(argv[++i]);
        else if (!strcmp(argv[i], "--public") && public_count < max_publics) {
            const char *spec = argv[++i];
            const char *colon = strchr(spec, ':');
            if (!colon)
                usage();
            public_ports[public_count] = atoi(spec);
            public_fwd[public_count] = atoi(colon + 1);
            public_count++;
        } else
            usage();
    }
    // A message needs the 3-byte prefix and at least one byte of data, hence the minimum of 4. A
    // write_chunk of 0 would leave ws_flush nothing to pass to SSL_write.
    if (!cert || !key || max_message < 4 || !write_chunk)
        usage();

    // The clients are written with MSG_NOSIGNAL, but OpenSSL's own socket writes are not; a broken
    // tunnel has to come back as an error instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGTERM, on_sigterm);
    ssl_ctx = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(ssl_ctx, cert) != 1 ||
        SSL_CTX_use_PrivateKey_file(ssl_ctx, key, SSL_FILETYPE_PEM) != 1) {
        ERR_print_errors_fp(stderr);
        return 1;
    }
    // Partial writes let ws_flush count progress record by record. The moving buffer mode is
    // needed because buffer_reserve may shift or reallocate ws.out between a write that would
    // block and its retry.
    SSL_CTX_set_mode(ssl_ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // No TLS 1.3 session tickets, so the server adds no records of its own after the handshake.
    SSL_CTX_set_num_tickets(ssl_ctx, 0);
    if (ciphersuites) {
        if (SSL_CTX_set_ciphersuites(ssl_ctx, ciphersuites) != 1) {
            ERR_print_errors_fp(stderr);
            return 1;
        }
        // Makes the order given in --ciphersuites decide, not the order of the client's offer.
        SSL_CTX_set_options(ssl_ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
    }

    epoll_fd = epoll_create1(0);
    int ws_listen = listen_on(ws_port, &ws_port);
    struct epoll_event ev = {.events = EPOLLIN, .data.u64 = make_tag(tag_ws_listener, 0)};
    epoll_ctl(epoll_fd, EPOLL_CTL_ADD, ws_listen, &ev);
    char publics[256] = "";
    for (int i = 0; i < public_count; i++) {
        public_fds[i] = listen_on(public_ports[i], &public_ports[i]);
        ev = (struct epoll_event){.events = EPOLLIN, .data.u64 = make_tag(tag_public_listener, (uint32_t)i)};
        epoll_ctl(epoll_fd, EPOLL_CTL_ADD, public_fds[i], &ev);
        snprintf(publics + strlen(publics), sizeof(publics) - strlen(publics), "%s%d:%d", i ? "," : "",
                 public_ports[i], public_fwd[i]);
    }
    ev = (struct epoll_event){.events = EPOLLIN, .data.u64 = make_tag(tag_stdin, 0)};
    epoll_ctl(epoll_fd, EPOLL_CTL_ADD, STDIN_FILENO, &ev);
    printf("READY ws_port=%d public=%s\n", ws_port, publics);
    fflush(stdout);

    struct epoll_event events[256];
    while (!stop_requested) {
        // A signal ends the wait with -1, so the loop below is skipped and the flag is checked.
        // The timeout of one second covers a signal that lands between that check and the wait.
        int n = epoll_wait(epoll_fd, events, 256, 1000);
        for (int i = 0; i < n; i++) {
            uint64_t tag = events[i].data.u64;
            int kind = (int)(tag >> 32);
            uint32_t value = (uint32_t)tag;
            uint32_t what = events[i].events;
            if (kind == tag_stdin) {
                char sink[256];
                // Input is read and thrown away; end of file, when the parent closes the pipe, is
                // the request to stop.
                if (read(STDIN_FILENO, sink, sizeof(sink)) <= 0)
                    stop_requested = 1;
            } else if (kind == tag_ws_listener) {
                ws_on_accept(ws_listen);
            } else if (kind == tag_public_listener) {
                public_on_accept((int)value);
            } else if (kind == tag_ws) {
                if (ws.state == ws_none)
                    continue;
                // While clients block the tunnel, ws_on_readable would return without reading. The
                // hang-up would then never be noticed there, and epoll would report it again at
                // once, over and over.
                if ((what & (EPOLLERR | EPOLLHUP)) && ws_blocked_by) {
                    ws_close_session("hung up");
                    continue;
                }
                if (what & (EPOLLIN | EPOLLERR | EPOLLHUP))
                    ws_on_readable();
                if (ws.state != ws_none && (what & EPOLLOUT)) {
                    if (ws.state == ws_tls)
                        ws_on_readable();
                    else
                        ws_flush();
                }
            } else if (kind == tag_client) {
                struct client *c = clients[value];
                if (!c)
                    continue;
                if (what & EPOLLOUT) {
                    client_on_writable(c);
                    // Looked up again, because the write handler may have destroyed the client.
                    c = clients[value];
                }
                if (c && (what & (EPOLLIN | EPOLLERR | EPOLLHUP)))
                    client_on_readable(c);
            }
        }
    }
    printf("STATS sessions=%llu opened=%llu closed_by_agent=%llu closed_by_client=%llu "
           "data_to_device=%llu data_from_device=%llu unknown_client_data=%llu "
           "unexpected_messages=%llu pings=%llu refused_public=%llu\n",
           stats.sessions, stats.opened, stats.closed_by_agent, stats.closed_by_client, stats.data_to_device,
           stats.data_from_device, stats.unknown_client_data, stats.unexpected_messages, stats.pings,
           stats.refused_public);
    fflush(stdout);
    return 0;
}
