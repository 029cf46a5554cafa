// The WebSocket session and the local connections together, fed a cloud's
// byte stream in reads of varying size while the local services take their
// bytes only now and then: whatever the stream holds (messages of any size,
// fragments, control frames, text, garbage), what the agent holds of the
// cloud's bytes never goes past the budget by more than one piece, and a
// message that is not data never past the gathering cap.
//
// Input: records that build the stream, one after another:
//   [0][id]                 open client id%8 on the forward
//   [1][id]                 close client id%8
//   [2][id][hi][lo][frag]   data for client id%8: (hi<<8|lo)*97 payload bytes
//                           in frag%4+1 fragments
//   [3][hi][lo][frag]       text message of (hi<<8|lo)*2 bytes in frag%4+1
//                           fragments (past the cap: the session closes)
//   [4][n][bytes...]        n%32 raw bytes
//   [5][n]                  a ping with n%126 bytes
// then the feeding: the rest of the record bytes, cycled, give each read's
// size and how much the local services take when the session is held.
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "logging/logger.h"
#include "tests/support/ws_frames.h"
#include "tunnel/core/random_source.h"
#include "tunnel/local/flow_control.h"
#include "tunnel/local/local_connections.h"
#include "tunnel/wire/ws_session.h"

using namespace Pontra;

namespace {

using bytes = std::vector<uint8_t>;

// Local services that take what they are allowed to: room[handle] bytes.
struct services : local_io {
    local_connections *locals = nullptr;
    std::map<uintptr_t, proxy_conn *> conns;
    std::map<uintptr_t, size_t> room;
    uintptr_t next = 1;

    struct lws *connect(proxy_conn *conn, const forward_item &) override
    {
        uintptr_t n = next++;
        conns[n] = conn;
        conn->wsi = reinterpret_cast<struct lws *>(n * 16);
        return conn->wsi;
    }
    void want_writable(struct lws *) override {}
    void pause_reading(struct lws *, bool) override {}
    void kill(struct lws *wsi, bool at_once) override
    {
        uintptr_t n = reinterpret_cast<uintptr_t>(wsi) / 16;
        if (at_once && conns.count(n)) {
            proxy_conn *conn = conns[n];
            conns.erase(n);
            locals->closed(conn);
        }
    }
    void deadline(struct lws *, int) override {}
    void check_after(struct lws *, int) override {}
    ssize_t write(struct lws *wsi, const struct iovec *iov, size_t count) override
    {
        size_t &allowed = room[reinterpret_cast<uintptr_t>(wsi) / 16];
        size_t done = 0;
        for (size_t i = 0; i < count && done < allowed; i++)
            done += std::min(iov[i].iov_len, allowed - done);
        allowed -= done;
        if (!done && count) {
            errno = EAGAIN;
            return -1;
        }
        return static_cast<ssize_t>(done);
    }
    ssize_t read(struct lws *, uint8_t *, size_t) override
    {
        errno = EAGAIN;
        return -1;
    }
    void pause_websocket(bool) override {}
    void websocket_writable() override {}

    // Lets every connection take up to `each` more bytes and tells the
    // local connections so, as the event loop would.
    void take(size_t each)
    {
        std::vector<proxy_conn *> now;
        for (auto &[n, conn] : conns) {
            room[n] += each;
            now.push_back(conn);
        }
        for (proxy_conn *conn : now) {
            bool listed = false;
            for (auto &[n, c] : conns)
                listed = listed || c == conn;
            if (listed && conn->connected && locals->writable(conn) < 0)
                kill(conn->wsi, true);
        }
    }
};

void message(bytes &out, uint8_t opcode, const bytes &payload, size_t fragments)
{
    size_t per = payload.size() / fragments + 1;
    size_t at = 0;
    for (size_t i = 0; i < fragments; i++) {
        size_t n = std::min(per, payload.size() - at);
        bool last = i + 1 == fragments;
        if (last)
            n = payload.size() - at;
        ws_frames::append_server_frame(
            out,
            static_cast<uint8_t>((last ? ws_frames::fin_bit : 0) |
                                 (i ? static_cast<uint8_t>(ws_op_continuation) : opcode)),
            payload.data() + at, n);
        at += n;
    }
}

// The stream the records describe; *rest points past them.
bytes build_stream(const uint8_t *d, size_t size, size_t *rest)
{
    bytes out;
    size_t i = 0;
    auto at = [&](size_t k) { return i + k < size ? d[i + k] : 0; };
    while (i < size && out.size() < (16u << 20)) {
        uint8_t kind = d[i] % 8;
        if (kind >= 6)
            break;  // the feeding starts here
        switch (kind) {
        case 0: {
            uint8_t id = at(1) % 8;
            message(out, ws_op_binary, ws_frames::open_message<bytes>(id), 1);
            i += 2;
            break;
        }
        case 1: {
            uint8_t id = at(1) % 8;
            message(out, ws_op_binary, ws_frames::close_message<bytes>(id), 1);
            i += 2;
            break;
        }
        case 2: {
            uint8_t id = at(1) % 8;
            size_t n = (static_cast<size_t>(at(2)) << 8 | at(3)) * 97;
            bytes body(n);
            for (size_t k = 0; k < n; k++)
                body[k] = static_cast<uint8_t>((k + 3) * 31);
            message(out, ws_op_binary, ws_frames::data_message(id, body), at(4) % 4 + 1);
            i += 5;
            break;
        }
        case 3: {
            size_t n = (static_cast<size_t>(at(1)) << 8 | at(2)) * 2;
            message(out, ws_op_text, bytes(n, 't'), at(3) % 4 + 1);
            i += 4;
            break;
        }
        case 4: {
            size_t n = std::min<size_t>(at(1) % 32, size - std::min(size, i + 2));
            out.insert(out.end(), d + i + 2, d + i + 2 + n);
            i += 2 + n;
            break;
        }
        case 5: {
            bytes ping(at(1) % 126, 'p');
            ws_frames::append_server_frame(out, ws_frames::fin_bit | ws_op_ping, ping.data(), ping.size());
            i += 2;
            break;
        }
        }
    }
    *rest = std::min(i + 1, size);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool quiet = false;
    if (!quiet) {
        // Flow control and refusals log every time: keep the run's output readable.
        logger->set_level(spdlog::level::off);
        lws_set_log_level(0, nullptr);
        quiet = true;
    }
    size_t rest = 0;
    bytes stream = build_stream(data, size, &rest);
    const uint8_t *feed = data + rest;
    size_t feed_len = size - rest;
    auto feed_byte = [&](size_t k) -> uint8_t { return feed_len ? feed[k % feed_len] : 0x5a; };

    services io;
    local_connections locals{io};
    io.locals = &locals;
    std::vector<forward_item> forwards(forward_list_size, forward_item{});
    forwards[0].protocol = FORWARD_TCP;
    strcpy(forwards[0].host, "127.0.0.1");
    forwards[0].port = 9;
    locals.set_forwards(&forwards);
    ws_session session{locals, system_random()};
    locals.attach();
    fuzz_check(session.begin(locals.outgoing()) == 0);

    // The glue's receive window: unconsumed bytes stay in front, and more is
    // read only while the session asks for more.
    const size_t capacity = 64 * 1024;
    bytes window;
    size_t pos = 0, fed = 0, step = 0;
    uint8_t out[4096];
    ws_receive_status status = ws_receive_status::need_more;
    for (int rounds = 0; rounds < 100000; rounds++, step++) {
        if (status == ws_receive_status::need_more) {
            window.erase(window.begin(), window.begin() + static_cast<long>(pos));
            pos = 0;
            size_t want = 1 + static_cast<size_t>(feed_byte(step)) * 64;
            size_t n = std::min({want, stream.size() - fed, capacity - window.size()});
            window.insert(window.end(), stream.begin() + static_cast<long>(fed),
                          stream.begin() + static_cast<long>(fed + n));
            fed += n;
        }
        size_t used = 0;
        bool valid = false;
        status = session.receive(window.data() + pos, window.size() - pos, &used, &valid);
        fuzz_check(used <= window.size() - pos);
        pos += used;
        // A full window that the session cannot use would stall for good.
        fuzz_check(!(status == ws_receive_status::need_more && window.size() - pos == capacity));

        // New connections come up as the event loop would report them.
        for (auto &[h, conn] : io.conns)
            if (!conn->connected)
                locals.connected(conn, conn->wsi);

        fuzz_check(locals.bytes_to_local() <= local_bytes_high_mark + ws_block_size);
        fuzz_check(session.held_bytes() <= ws_gather_cap);

        // The cloud takes what the agent sends.
        while (session.fill(out, sizeof(out)))
            ;
        locals.cloud_sent();

        if (status == ws_receive_status::closing || status == ws_receive_status::failed)
            break;
        if (status == ws_receive_status::paused)
            io.take(static_cast<size_t>(feed_byte(step + 1)) * 1024 + 1);
        else if (fed == stream.size() && pos == window.size())
            break;
        else if (fed == stream.size() && used == 0)
            break;  // a frame cut short at the end of the stream
    }
    locals.detach();
    session.end();
    locals.clear();
    return 0;
}
