// The local connections' rules without sockets: requests from the cloud and
// events of the local sockets are fed in, and what the object writes, reads,
// pauses, kills and queues toward the cloud is checked.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fixed_random.h"
#include "log_capture.h"
#include "tests/support/ws_frames.h"
#include "tunnel/local/flow_control.h"
#include "tunnel/local/local_connections.h"
#include "tunnel/local/ring_sizes.h"
#include "tunnel/wire/message.h"
#include "tunnel/wire/ws_session.h"

using namespace Pontra;

namespace {

// A scripted event loop: every handle is a number, sockets take as many
// bytes as their room allows, and reads give what was put there.
struct scripted_io : local_io {
    local_connections *locals = nullptr;
    std::vector<std::string> log;
    std::map<int, std::string> written;
    std::map<int, size_t> room;         // bytes a socket takes; absent: all
    std::map<int, std::string> socket;  // bytes waiting to be read; absent: none
    std::map<int, bool> ended;          // the service closed after its bytes
    std::map<int, proxy_conn *> conn_of;
    int next = 1;
    bool refuse_in_call = false;  // the library reports the failure inside connect

    static int id(struct lws *wsi) { return static_cast<int>(reinterpret_cast<uintptr_t>(wsi) / 16); }
    static struct lws *handle(int n)
    {
        return reinterpret_cast<struct lws *>(static_cast<uintptr_t>(n) * 16);
    }
    void note(const std::string &what, struct lws *wsi)
    {
        log.push_back(what + " " + std::to_string(id(wsi)));
    }

    struct lws *connect(proxy_conn *conn, const forward_item &) override
    {
        int n = next++;
        conn_of[n] = conn;
        if (refuse_in_call) {
            locals->failed(conn);
            return nullptr;
        }
        conn->wsi = handle(n);
        return conn->wsi;
    }
    void want_writable(struct lws *) override {}
    void pause_reading(struct lws *wsi, bool pause) override { note(pause ? "pause" : "resume", wsi); }
    void kill(struct lws *wsi, bool at_once) override
    {
        note(at_once ? "kill-now" : "kill-soon", wsi);
        if (at_once)
            locals->closed(conn_of[id(wsi)]);
    }
    void deadline(struct lws *wsi, int secs) override { note("deadline" + std::to_string(secs), wsi); }
    // The checks armed and not run yet: the test runs them (timers_run) as
    // the event loop would once ms had passed.
    std::vector<int> checks_due;
    void check_after(struct lws *wsi, int ms) override
    {
        note("check" + std::to_string(ms), wsi);
        checks_due.push_back(id(wsi));
    }
    ssize_t write(struct lws *wsi, const struct iovec *iov, size_t count) override
    {
        int n = id(wsi);
        size_t allowed = room.count(n) ? room[n] : SIZE_MAX;
        size_t done = 0;
        for (size_t i = 0; i < count && done < allowed; i++) {
            size_t c = std::min(iov[i].iov_len, allowed - done);
            written[n].append(static_cast<const char *>(iov[i].iov_base), c);
            done += c;
        }
        if (room.count(n))
            room[n] -= done;
        if (!done && count) {
            errno = EAGAIN;
            return -1;
        }
        return static_cast<ssize_t>(done);
    }
    ssize_t read(struct lws *wsi, uint8_t *buf, size_t cap) override
    {
        int n = id(wsi);
        std::string &waiting = socket[n];
        if (waiting.empty()) {
            if (ended[n])
                return 0;
            errno = EAGAIN;
            return -1;
        }
        size_t c = std::min(cap, waiting.size());
        memcpy(buf, waiting.data(), c);
        waiting.erase(0, c);
        return static_cast<ssize_t>(c);
    }
    void pause_websocket(bool pause) override { log.push_back(pause ? "ws-pause" : "ws-resume"); }
    void websocket_writable() override {}
};

std::string open_msg(uint16_t id, uint8_t forward = 0)
{
    return ws_frames::open_message(id, forward);
}

std::string close_msg(uint16_t id)
{
    return ws_frames::close_message(id);
}

const uint8_t *u8(const std::string &s)
{
    return reinterpret_cast<const uint8_t *>(s.data());
}

std::string pattern(size_t n, int seed)
{
    std::string out(n, '\0');
    for (size_t i = 0; i < n; i++)
        out[i] = static_cast<char>((i * 7 + static_cast<size_t>(seed) * 13) % 251);
    return out;
}

struct fixture {
    scripted_io io;
    local_connections locals{io};
    std::vector<forward_item> forwards = std::vector<forward_item>(forward_list_size, forward_item{});

    fixture()
    {
        io.locals = &locals;
        forwards[0].protocol = FORWARD_TCP;
        strcpy(forwards[0].host, "127.0.0.1");
        forwards[0].port = 9;
        locals.set_forwards(&forwards);
        locals.attach();
    }
    ~fixture() { locals.clear(); }

    proxy_conn *conn(int handle) { return io.conn_of[handle]; }
    // Opens client id and connects it; returns its handle.
    int open(uint16_t id)
    {
        std::string m = open_msg(id);
        EXPECT_EQ(locals.open(u8(m), m.size()), 0);
        int handle = io.next - 1;
        locals.connected(conn(handle), scripted_io::handle(handle));
        return handle;
    }
    void data(uint16_t id, const std::string &payload)
    {
        EXPECT_EQ(locals.data(id, u8(payload), payload.size()), 0);
    }
    void close(uint16_t id)
    {
        std::string m = close_msg(id);
        locals.close(u8(m), m.size());
    }
    int writable(int handle) { return locals.writable(conn(handle)); }
    // The connections' checks that are due run, in the order armed.
    void timers_run()
    {
        std::vector<int> due;
        due.swap(io.checks_due);
        for (int handle : due)
            locals.flow_check(conn(handle));
    }
    // The event loop closes a connection whose callback returned -1.
    void end(int handle) { locals.closed(conn(handle)); }
    int read(int handle, const std::string &bytes)
    {
        return locals.readable(conn(handle), u8(bytes), bytes.size());
    }
    // What is left of the bound on messages waiting toward the cloud.
    uint32_t free_slots() { return message_ring_slots - 1 - locals.waiting_for_cloud(); }
    // Takes n slots of the bound with one-block reads of clients from
    // 0x8000 on, a queue's worth each.
    void fill(uint32_t n)
    {
        for (uint32_t i = 0; i < n; i++) {
            uint16_t id = static_cast<uint16_t>(0x8000 + i / cloud_queue_messages);
            if (i % cloud_queue_messages == 0)
                open(id);
            ASSERT_EQ(read(io.next - 1, pattern(1000, static_cast<int>(i))), 0);
        }
    }

    // What the WebSocket sends: up to n messages taken in turns (all when n
    // is 0), as text; then the object is told.
    std::vector<std::string> send(size_t n = 0)
    {
        std::vector<std::string> out;
        ws_send_source &source = locals.outgoing();
        while (!n || out.size() < n) {
            const queued_message *msg = source.next_message();
            if (!msg)
                break;
            out.emplace_back(reinterpret_cast<const char *>(msg->buf + message_headroom), msg->len);
            source.message_sent();
        }
        locals.cloud_sent();
        return out;
    }
    // Payload bytes per client id and the order of close messages, from
    // messages sent to the cloud.
    static void tally(const std::vector<std::string> &msgs, std::map<int, std::string> *bytes,
                      std::vector<int> *closes)
    {
        for (const std::string &m : msgs) {
            int id = static_cast<uint8_t>(m[1]) | static_cast<uint8_t>(m[2]) << 8;
            if (m[0] == 'D')
                (*bytes)[id] += m.substr(3);
            else if (m[0] == 'C' && closes)
                closes->push_back(id);
        }
    }
    size_t count(const std::string &entry)
    {
        return static_cast<size_t>(std::count(io.log.begin(), io.log.end(), entry));
    }
    // Readers whose pause for the whole tunnel was logged at info level.
    size_t logged_blocked()
    {
        size_t n = 0;
        for (proxy_conn *c = locals.head(); c; c = c->next)
            n += c->flow_logged;
        return n;
    }
};

}  // namespace

// --- A close from the cloud -----------------------------------------------

TEST(local_connections, close_from_the_cloud_writes_what_was_queued_first)
{
    // The socket takes nothing at first, then part, then the rest.
    fixture f;
    int h = f.open(1);
    f.io.room[h] = 0;
    std::string sent;
    for (int i = 0; i < 3; i++) {
        std::string piece = pattern(4093, i);
        f.data(1, piece);
        sent += piece;
    }
    EXPECT_EQ(f.writable(h), 0);
    f.close(1);
    EXPECT_EQ(f.count("kill-now 1"), 0u) << "closed before its bytes were written";
    EXPECT_EQ(f.count("pause 1"), 1u) << "a closed client is read no more";
    EXPECT_EQ(f.count("deadline30 1"), 1u);
    EXPECT_EQ(f.locals.queued_to_local(), 3);

    f.io.room[h] = 5000;
    EXPECT_EQ(f.writable(h), 0) << "ended with bytes still queued";
    EXPECT_EQ(f.count("deadline30 1"), 2u) << "progress moves the deadline on";
    f.io.room.erase(h);
    EXPECT_EQ(f.writable(h), -1) << "the last payload written: the connection ends";
    f.end(h);

    EXPECT_EQ(f.io.written[h], sent);
    EXPECT_EQ(f.locals.queued_to_local(), 0);
    EXPECT_EQ(f.locals.head(), nullptr);
    EXPECT_TRUE(f.send().empty()) << "no close message goes back for a close from the cloud";
}

TEST(local_connections, payloads_reach_the_service_whole_and_in_order_whatever_it_takes)
{
    // 150 payloads (more than two batches of one write) of sizes from 1 to
    // 4093 bytes, to a socket that takes `room` bytes at each writable
    // event: every byte arrives once and in order, and a payload counts as
    // waiting until its last byte has gone.
    std::vector<std::string> payloads;
    for (int i = 0; i < 150; i++)
        payloads.push_back(pattern(1 + static_cast<size_t>(i) * 631 % 4093, i));
    for (size_t room : {size_t{1}, size_t{7}, size_t{4093}, size_t{4094}, size_t{100000}, SIZE_MAX}) {
        SCOPED_TRACE(room);
        fixture f;
        int h = f.open(1);
        f.io.room[h] = 0;
        std::string sent;
        for (const std::string &p : payloads) {
            f.data(1, p);
            sent += p;
        }
        ASSERT_EQ(f.locals.queued_to_local(), 150);
        ASSERT_EQ(f.locals.bytes_to_local(), sent.size());
        for (int event = 0; event < 1000000 && f.io.written[h].size() < sent.size(); event++) {
            f.io.room[h] = room;
            ASSERT_EQ(f.writable(h), 0);
            // The payloads not written whole, by what the socket holds.
            size_t whole = 0, written = f.io.written[h].size(), waiting_bytes = 0;
            int waiting = 0;
            for (const std::string &p : payloads) {
                if (!waiting && whole + p.size() <= written) {
                    whole += p.size();
                } else {
                    waiting++;
                    waiting_bytes += p.size();
                }
            }
            ASSERT_EQ(f.locals.queued_to_local(), waiting);
            ASSERT_EQ(f.locals.bytes_to_local(), waiting_bytes);
        }
        EXPECT_EQ(f.io.written[h], sent);
        EXPECT_EQ(f.locals.queued_to_local(), 0);
        f.io.room[h] = room;
        EXPECT_EQ(f.writable(h), 0) << "a writable event with nothing queued";
        EXPECT_EQ(f.io.written[h], sent);
    }
}

TEST(local_connections, close_endings_table)
{
    struct {
        const char *name;
        bool data_queued;
        bool connected;
        const char *expect;  // what the object does at the close
    } cases[] = {
        {"nothing queued: ends at once", false, true, "kill-now 1"},
        {"nothing queued, still connecting: ends at once", false, false, "kill-now 1"},
        {"payloads queued: drains first", true, true, "deadline30 1"},
        {"payloads queued, still connecting: drains once connected", true, false, "deadline30 1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fixture f;
        std::string m = open_msg(1);
        f.locals.open(u8(m), m.size());
        if (c.connected)
            f.locals.connected(f.conn(1), scripted_io::handle(1));
        if (c.data_queued)
            f.data(1, "abc");
        f.close(1);
        EXPECT_EQ(f.count(c.expect), 1u);
        if (c.data_queued) {
            EXPECT_NE(f.locals.head(), nullptr);
            if (!c.connected)
                f.locals.connected(f.conn(1), scripted_io::handle(1));
            EXPECT_EQ(f.count("pause 1"), 1u);
            EXPECT_EQ(f.writable(1), -1);
            f.end(1);
            EXPECT_EQ(f.io.written[1], "abc");
        }
        EXPECT_EQ(f.locals.head(), nullptr);
        EXPECT_TRUE(f.send().empty());
    }
}

TEST(local_connections, drain_that_makes_no_progress_ends_at_the_deadline)
{
    fixture f;
    f.locals.set_drain_timeout(7);
    int h = f.open(1);
    f.io.room[h] = 0;
    f.data(1, "never read");
    f.close(1);
    EXPECT_EQ(f.writable(h), 0);
    EXPECT_EQ(f.count("deadline7 1"), 1u) << "no progress, no new deadline";
    // The deadline passes: the event loop closes the connection.
    f.end(h);
    EXPECT_EQ(f.locals.head(), nullptr);
    EXPECT_EQ(f.locals.queued_to_local(), 0);
    EXPECT_TRUE(f.send().empty());
}

TEST(local_connections, a_reused_id_after_the_cloud_closed_reaches_the_new_connection)
{
    fixture f;
    int old_conn = f.open(7);
    f.io.room[old_conn] = 0;
    f.data(7, "old");
    f.close(7);  // the old connection drains
    int new_conn = f.open(7);
    f.data(7, "new");
    EXPECT_EQ(f.writable(new_conn), 0);
    f.io.room.erase(old_conn);
    EXPECT_EQ(f.writable(old_conn), -1);
    EXPECT_EQ(f.io.written[old_conn], "old");
    EXPECT_EQ(f.io.written[new_conn], "new");
    f.close(7);  // now the new one, with nothing waiting: at once
    EXPECT_EQ(f.count("kill-now " + std::to_string(new_conn)), 1u);
}

// --- Local ends -------------------------------------------------------------

TEST(local_connections, local_end_goes_to_the_cloud_after_every_byte_read)
{
    struct {
        const char *name;
        size_t more;         // bytes in the socket behind the library's read
        int expect_on_read;  // -1: the extra read found the end
    } cases[] = {
        {"end found by the extra read", 0, -1},
        {"end found by the event loop's next read", 20000, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fixture f;
        int h = f.open(3);
        std::string first = pattern(library_read_size, 1);
        f.io.socket[h] = pattern(c.more, 2);
        f.io.ended[h] = true;
        EXPECT_EQ(f.read(h, first), c.expect_on_read);
        f.end(h);

        std::map<int, std::string> bytes;
        std::vector<int> closes;
        fixture::tally(f.send(), &bytes, &closes);
        EXPECT_EQ(bytes[3], first + pattern(c.more, 2));
        EXPECT_EQ(closes, std::vector<int>{3});
        EXPECT_EQ(f.send().size(), 0u);
    }
}

TEST(local_connections, a_refused_connection_is_destroyed_once_with_one_close)
{
    fixture f;
    f.io.refuse_in_call = true;
    std::string m = open_msg(4);
    EXPECT_EQ(f.locals.open(u8(m), m.size()), 0);
    EXPECT_EQ(f.locals.head(), nullptr);
    std::vector<int> closes;
    fixture::tally(f.send(), nullptr, &closes);
    EXPECT_EQ(closes, std::vector<int>{4});
}

// --- Many readers and a full send queue -------------------------------------

TEST(local_connections, every_reader_pauses_and_no_read_is_dropped)
{
    // A reader whose own queue is full waits for its turns; once everything
    // waiting toward the cloud reaches its bound, every reader pauses.
    struct {
        const char *name;
        int readers;
        size_t read_size;  // what the library hands over per event
        size_t socket;     // more waiting in each socket for the extra read
        bool bound;        // the readers together reach the bound
    } cases[] = {
        {"20 readers, library reads", 20, library_read_size, 0, false},
        {"20 readers with extra reads", 20, library_read_size, 100000, false},
        {"40 readers with extra reads", 40, library_read_size, 100000, true},
        {"80 readers with extra reads", 80, library_read_size, 100000, true},
        {"100 small readers", 100, 1000, 0, true},
        {"3 readers, reads of several messages", 3, 3 * 4096 + 5, 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fixture f;
        const uint32_t messages_per_read =
            static_cast<uint32_t>((c.read_size + 4095) / 4096 + (c.socket ? local_read_messages - 1 : 0));
        std::vector<int> handles;
        for (int i = 0; i < c.readers; i++) {
            handles.push_back(f.open(static_cast<uint16_t>(100 + i)));
            f.io.socket[handles.back()] = pattern(c.socket, i + 50);
        }
        std::map<int, std::string> read_by;
        std::map<int, std::string> cloud;
        // As the event loop does: each turn, every reader that was not
        // paused when the turn began gets one read, even if the queue fills
        // and pauses it part way through the turn. The cloud reads nothing.
        for (int turn = 0; turn < 100; turn++) {
            std::vector<int> ready;
            for (int i = 0; i < c.readers; i++) {
                if (!f.conn(handles[i])->rx_paused)
                    ready.push_back(i);
            }
            for (int i : ready) {
                std::string piece = pattern(c.read_size, turn * 1000 + i);
                std::string before = f.io.socket[handles[i]];
                EXPECT_EQ(f.read(handles[i], piece), 0);
                read_by[100 + i] += piece + before.substr(0, before.size() - f.io.socket[handles[i]].size());
            }
        }
        EXPECT_EQ(f.locals.readers_paused(), c.bound);
        EXPECT_EQ(f.logged_blocked(), c.bound ? static_cast<size_t>(c.readers) : 0u)
            << "only the bound is worth an info line";
        EXPECT_EQ(f.locals.counters().reader_pauses, c.bound ? 1u : 0u);
        EXPECT_GE(f.locals.counters().reader_queue_waits, c.bound ? 0u : static_cast<uint64_t>(c.readers));
        // The bound, and at most the one read each reader had in hand when
        // the pause came.
        EXPECT_LE(f.locals.waiting_for_cloud(),
                  message_ring_slots - 1 + static_cast<uint32_t>(c.readers) * messages_per_read);
        for (int i = 0; i < c.readers; i++)
            EXPECT_EQ(f.count("pause " + std::to_string(handles[i])), 1u) << "reader " << i;
        // The cloud reads everything: all of it comes out, per client in
        // order, and the readers go on.
        for (int round = 0; round < 200 && f.locals.outgoing().next_message(); round++)
            fixture::tally(f.send(), &cloud, nullptr);
        fixture::tally(f.send(), &cloud, nullptr);
        EXPECT_FALSE(f.locals.readers_paused());
        for (int i = 0; i < c.readers; i++) {
            EXPECT_EQ(cloud[100 + i], read_by[100 + i]) << "reader " << i;
            EXPECT_EQ(f.count("resume " + std::to_string(handles[i])), 1u) << "reader " << i;
        }
    }
}

TEST(local_connections, extra_read_only_with_room_for_it)
{
    struct {
        uint32_t taken;   // slots of the bound already taken by others
        uint32_t queued;  // messages already in the reader's own queue
        size_t expect_extra;
    } cases[] = {
        {0, 0, 60 * 1024},
        {message_ring_slots - 1 - local_read_extra_room, 0, 60 * 1024},
        {message_ring_slots - local_read_extra_room, 0, 0},
        {0, 1, 60 * 1024},
        {0, cloud_queue_messages - 4, 3 * 4096},
        {0, cloud_queue_messages - 2, 4096},
        {0, cloud_queue_messages - 1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.taken) + "/" + std::to_string(c.queued));
        fixture f;
        f.fill(c.taken);
        int h = f.open(2);
        for (uint32_t i = 0; i < c.queued; i++)
            EXPECT_EQ(f.read(h, pattern(100, static_cast<int>(i))), 0);
        f.io.socket[h] = pattern(100000, 3);
        EXPECT_EQ(f.read(h, pattern(library_read_size, 4)), 0);
        EXPECT_EQ(100000 - f.io.socket[h].size(), c.expect_extra);
    }
}

TEST(local_connections, light_readers_are_not_starved_by_a_heavy_one)
{
    // One reader that always has 64 KiB to give and twenty that give a few
    // kilobytes each, every turn, while the cloud takes 200 messages a turn:
    // the light ones are done long before the heavy one.
    fixture f;
    int heavy = f.open(1);
    std::vector<int> light;
    for (int i = 0; i < 20; i++)
        light.push_back(f.open(static_cast<uint16_t>(10 + i)));
    std::map<int, std::string> cloud;
    const size_t light_total = 64 * 1024;
    std::map<int, size_t> given;
    int light_done_turn = -1;
    for (int turn = 0; turn < 2000 && light_done_turn < 0; turn++) {
        if (!f.conn(heavy)->rx_paused) {
            f.io.socket[heavy] = pattern(60 * 1024, turn);
            f.read(heavy, pattern(library_read_size, turn));
        }
        for (size_t i = 0; i < light.size(); i++) {
            if (given[light[i]] < light_total && !f.conn(light[i])->rx_paused) {
                f.read(light[i], pattern(library_read_size, turn));
                given[light[i]] += library_read_size;
            }
        }
        fixture::tally(f.send(20), &cloud, nullptr);
        bool all = true;
        for (size_t i = 0; i < light.size(); i++)
            all = all && cloud[10 + static_cast<int>(i)].size() >= light_total;
        if (all)
            light_done_turn = turn;
    }
    ASSERT_GE(light_done_turn, 0) << "the light readers never finished";
    EXPECT_LT(cloud[1].size(), 4u * 1024 * 1024) << "heavy got " << cloud[1].size();
}

// --- Toward the local side ----------------------------------------------------

TEST(local_connections, websocket_pauses_at_1010_waiting_payloads_and_resumes_at_1000)
{
    fixture f;
    int h = f.open(1);
    f.io.room[h] = 0;
    for (int i = 0; i < 1009; i++)
        f.data(1, "p");
    EXPECT_FALSE(f.locals.websocket_paused());
    f.data(1, "p");
    EXPECT_TRUE(f.locals.websocket_paused());
    EXPECT_EQ(f.count("ws-pause"), 1u);
    f.io.room[h] = 9;
    f.writable(h);
    EXPECT_EQ(f.locals.queued_to_local(), 1001);
    EXPECT_EQ(f.count("ws-resume"), 0u);
    f.io.room[h] = 1;
    f.writable(h);
    EXPECT_EQ(f.count("ws-resume"), 1u);
}

TEST(local_connections, a_close_goes_behind_its_data_even_at_the_bound)
{
    // Everything waiting toward the cloud is at its bound, and a connection
    // that read more than its queue holds ends: its bytes and then its close
    // still go, in order, and nothing is dropped.
    fixture f;
    f.fill(message_ring_slots - 1 - 16);
    int b = f.open(2);
    std::string sent;
    for (int i = 0; i < 20; i++) {
        std::string piece = pattern(3000, i);
        EXPECT_EQ(f.read(b, piece), 0);
        sent += piece;
    }
    EXPECT_TRUE(f.locals.readers_paused());
    f.end(b);
    std::vector<int> closes;
    std::map<int, std::string> bytes;
    std::vector<std::string> msgs = f.send();
    fixture::tally(msgs, &bytes, &closes);
    EXPECT_EQ(bytes[2], sent);
    EXPECT_EQ(std::count(closes.begin(), closes.end(), 2), 1);
    size_t last_data = 0, close_at = 0;
    for (size_t i = 0; i < msgs.size(); i++) {
        int id = static_cast<uint8_t>(msgs[i][1]) | static_cast<uint8_t>(msgs[i][2]) << 8;
        if (id == 2 && msgs[i][0] == 'D')
            last_data = i;
        if (id == 2 && msgs[i][0] == 'C')
            close_at = i;
    }
    EXPECT_GT(close_at, last_data);
    EXPECT_TRUE(f.locals.outgoing().next_message() == nullptr);
}

TEST(local_connections, websocket_gone_kills_every_connection_without_close_messages)
{
    fixture f;
    int a = f.open(1);
    int b = f.open(2);
    f.locals.detach();
    EXPECT_EQ(f.count("kill-soon " + std::to_string(a)), 1u);
    EXPECT_EQ(f.count("kill-soon " + std::to_string(b)), 1u);
    f.end(a);
    f.end(b);
    EXPECT_EQ(f.locals.head(), nullptr);
    EXPECT_TRUE(f.send().empty());
}

// --- Turns toward the cloud -------------------------------------------------
//
// What the WebSocket session produces from the connections' queues, read
// back as frames: whose messages go out, in what order.

namespace {

struct sent_frame {
    uint8_t opcode;
    std::string payload;
    int client() const
    {
        return payload.size() >= 3
                   ? (static_cast<uint8_t>(payload[1]) | static_cast<uint8_t>(payload[2]) << 8)
                   : -1;
    }
    char kind() const { return payload.empty() ? '\0' : payload[0]; }
};

// Client frames: every one masked, none fragmented.
std::vector<sent_frame> parse_frames(const std::string &wire)
{
    auto read = ws_frames::read_client_frames(wire);
    std::vector<sent_frame> out;
    for (const auto &f : read.frames) {
        EXPECT_TRUE(f.fin) << "fragmented frame";
        EXPECT_TRUE(f.masked) << "unmasked frame";
        out.push_back({f.opcode, f.payload});
    }
    EXPECT_FALSE(read.cut) << "cut frame";
    return out;
}

struct turns_fixture : fixture {
    fixed_random keys{{0x37, 0xfa, 0x21, 0x3d, 0x5a, 0x0f, 0xc3, 0x96}};
    ws_session session{locals, keys};
    turns_fixture() { session.begin(locals.outgoing()); }
    // Produces up to cap bytes of frames, then tells the connections, as
    // the WebSocket's writable event does.
    std::string produce(size_t cap = SIZE_MAX)
    {
        std::string wire;
        uint8_t record[16 * 1024];
        while (wire.size() < cap) {
            size_t n = session.fill(record, std::min(sizeof(record), cap - wire.size()));
            if (!n)
                break;
            wire.append(reinterpret_cast<const char *>(record), n);
        }
        locals.cloud_sent();
        return wire;
    }
    // Fills a connection's queue with reads of the library's size.
    void fill_queue(int handle, int seed)
    {
        for (uint32_t i = 0; i < cloud_queue_messages; i++)
            EXPECT_EQ(read(handle, pattern(library_read_size, seed + static_cast<int>(i))), 0);
    }
};

}  // namespace

TEST(cloud_turns, a_light_message_waits_for_at_most_one_message_of_each_busy_connection)
{
    struct {
        const char *name;
        int busy;
        size_t under_way;  // bytes of the first busy message produced before the light read
    } cases[] = {
        {"one busy connection", 1, 0},
        {"four busy connections", 4, 0},
        {"four busy, one message half produced", 4, 2000},
        {"twenty busy, one message half produced", 20, 2000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        turns_fixture f;
        for (int i = 0; i < c.busy; i++)
            f.fill_queue(f.open(static_cast<uint16_t>(10 + i)), i * 100);
        std::string wire = f.produce(c.under_way);
        int light = f.open(99);
        EXPECT_EQ(f.read(light, "click"), 0);
        wire += f.produce();

        std::vector<sent_frame> frames = parse_frames(wire);
        ASSERT_EQ(frames.size(), static_cast<size_t>(c.busy) * cloud_queue_messages + 1);
        size_t at = 0;
        while (at < frames.size() && frames[at].client() != 99)
            at++;
        ASSERT_LT(at, frames.size());
        EXPECT_EQ(frames[at].payload, ws_frames::data_message(99, std::string("click")));
        EXPECT_LE(at, static_cast<size_t>(c.busy)) << "the click waited behind more than one round";
        // The busy ones take turns too: each round has one message of each.
        for (size_t i = 0; i + 1 < static_cast<size_t>(c.busy); i++)
            EXPECT_NE(frames[i].client(), frames[i + 1].client());
    }
}

TEST(cloud_turns, turns_share_the_link_by_bytes_not_by_messages)
{
    // One connection's reads are a hundred bytes each, the other's whole
    // blocks: a turn is a block's worth of bytes, so the small messages all
    // go in one turn rather than one per round.
    turns_fixture f;
    int big = f.open(1);
    int small = f.open(2);
    f.fill_queue(big, 0);
    for (uint32_t i = 0; i < cloud_queue_messages; i++)
        EXPECT_EQ(f.read(small, std::string(100, 'x')), 0);
    std::vector<sent_frame> frames = parse_frames(f.produce());
    ASSERT_EQ(frames.size(), 2u * cloud_queue_messages);
    EXPECT_EQ(frames[0].client(), 1);
    for (uint32_t i = 1; i <= cloud_queue_messages; i++)
        EXPECT_EQ(frames[i].client(), 2) << i;
    EXPECT_EQ(frames[cloud_queue_messages + 1].client(), 1);
}

TEST(cloud_turns, a_close_stays_behind_its_data_while_others_go_between)
{
    struct {
        const char *name;
        bool cloud_closed;  // the cloud closed it: its data still goes, no close
    } cases[] = {
        {"the service ends its side", false},
        {"the cloud closes it", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        turns_fixture f;
        int busy = f.open(1);
        f.fill_queue(busy, 0);
        int ending = f.open(2);
        std::string sent;
        for (int i = 0; i < 20; i++) {
            std::string piece = pattern(3000, i);
            EXPECT_EQ(f.read(ending, piece), 0);
            sent += piece;
        }
        if (c.cloud_closed) {
            f.close(2);
            EXPECT_EQ(f.count("kill-now " + std::to_string(ending)), 1u);
        } else {
            f.end(ending);
        }
        EXPECT_EQ(f.locals.head()->next, nullptr) << "the record is gone, its queue is not";

        std::vector<sent_frame> frames = parse_frames(f.produce());
        std::string got;
        size_t closes = 0, others_between = 0;
        bool seen_close = false;
        for (size_t i = 0; i < frames.size(); i++) {
            if (frames[i].client() != 2) {
                others_between += got.size() && got.size() < sent.size();
                continue;
            }
            EXPECT_FALSE(seen_close) << "a message after the close";
            if (frames[i].kind() == 'C') {
                closes++;
                seen_close = true;
                EXPECT_EQ(got.size(), sent.size()) << "the close went before its data";
            } else {
                got += frames[i].payload.substr(3);
            }
        }
        EXPECT_EQ(got, sent);
        EXPECT_EQ(closes, c.cloud_closed ? 0u : 1u);
        EXPECT_GT(others_between, 0u);
        EXPECT_FALSE(f.locals.payloads_waiting());
    }
}

TEST(cloud_turns, a_reader_waits_for_its_turns_and_goes_on_once_its_queue_has_drained)
{
    struct {
        size_t sent;  // messages of its queue the WebSocket has sent
        bool resumed;
    } cases[] = {
        // Its queue holds a full queue's worth and the late read: it has
        // drained once no more than cloud_queue_resume of them are left.
        {0, false},
        {cloud_queue_messages - cloud_queue_resume, false},
        {cloud_queue_messages - cloud_queue_resume + 1, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sent);
        turns_fixture f;
        int h = f.open(1);
        f.fill_queue(h, 0);
        EXPECT_EQ(f.count("pause 1"), 1u);
        EXPECT_EQ(f.locals.counters().reader_queue_waits, 1u);
        EXPECT_EQ(f.logged_blocked(), 0u) << "a reader waiting for its turns is no info line";
        // A read the event loop had already made is not dropped: it waits
        // in the queue behind the rest.
        EXPECT_EQ(f.read(h, "late"), 0);
        for (size_t i = 0; i < c.sent; i++)
            EXPECT_EQ(parse_frames(f.produce(library_read_size + 3 + 8)).size(), 1u);
        EXPECT_EQ(f.count("resume 1"), c.resumed ? 1u : 0u);
        std::vector<sent_frame> rest = parse_frames(f.produce());
        EXPECT_EQ(rest.back().payload, ws_frames::data_message(1, std::string("late")));
        EXPECT_EQ(f.count("resume 1"), 1u);
    }
}

// A reader waiting on its own queue is the rhythm of a busy connection while
// the WebSocket takes from it within the second; once its checks have found
// nothing taken from its queue for local_reader_blocked_ms in a row it is
// blocked: one info line, and one when it reads again. Each case fills the
// queues of its readers (client ids 10 on), then the WebSocket sends so many
// messages before each run of the readers' checks (one run per
// local_reader_check_ms); at last the cloud reads everything.
TEST(cloud_turns, a_reader_the_cloud_takes_nothing_from_for_a_second_is_blocked_once)
{
    constexpr int never = -1;
    struct {
        const char *name;
        // Messages the WebSocket sends before each run of the checks, one
        // message of each queue per round (each message is a whole turn).
        std::vector<size_t> sent_before_check;
        // Per reader: the run of the checks that finds it blocked.
        std::vector<int> blocked_at;
    } cases[] = {
        {"drains within the second", {cloud_queue_messages, 0, 0}, {never}},
        {"the cloud takes nothing", {0, 0, 0}, {1}},
        {"takes a little, then nothing", {2, 0, 0}, {2}},
        {"takes a little before every other check", {2, 0, 2, 0, 2, 0}, {never}},
        {"many, the cloud takes nothing", {0, 0}, {1, 1, 1, 1, 1, 1}},
        {"many, one turn each, then nothing", {6, 0, 0}, {2, 2, 2, 2, 2, 2}},
        {"many, turns for some only", {3, 0, 0, 0}, {2, 2, 2, 1, 1, 1}},
        {"many drain within the second",
         {6 * cloud_queue_messages, 0, 0},
         {never, never, never, never, never, never}},
    };
    const spdlog::level::level_enum level = logger->level();
    qel::logger::set_level_everywhere(spdlog::level::debug);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<log_capture> log = log_capture::attach();
        turns_fixture f;
        const int readers = static_cast<int>(c.blocked_at.size());
        std::vector<int> handles;
        for (int i = 0; i < readers; i++) {
            handles.push_back(f.open(static_cast<uint16_t>(10 + i)));
            f.fill_queue(handles.back(), i * 100);
        }
        auto line = [](int i, const char *what) {
            return "client " + std::to_string(10 + i) + " flow rx " + what;
        };
        const std::string check = "check" + std::to_string(local_reader_check_ms) + " ";
        for (int i = 0; i < readers; i++) {
            EXPECT_EQ(f.count("pause " + std::to_string(handles[i])), 1u) << i;
            EXPECT_EQ(f.count(check + std::to_string(handles[i])), 1u) << "one check per pause, not per read";
            EXPECT_EQ(log->count(line(i, "waits for its turns"), spdlog::level::debug), 1u) << i;
        }
        for (size_t run = 0; run < c.sent_before_check.size(); run++) {
            if (c.sent_before_check[run])
                f.send(c.sent_before_check[run]);
            f.timers_run();
            for (int i = 0; i < readers; i++) {
                const bool blocked = c.blocked_at[i] != never && static_cast<int>(run) >= c.blocked_at[i];
                EXPECT_EQ(log->count(line(i, "blocked"), spdlog::level::info), blocked ? 1u : 0u)
                    << "reader " << i << " after check " << run;
            }
        }
        // The cloud reads everything: every reader goes on, and says so at
        // info level when its block was said.
        for (int round = 0; round < 20 && f.locals.outgoing().next_message(); round++)
            f.send();
        f.timers_run();
        EXPECT_TRUE(f.io.checks_due.empty()) << "a reader that reads again is not checked";
        for (int i = 0; i < readers; i++) {
            SCOPED_TRACE(i);
            const bool blocked = c.blocked_at[i] != never;
            EXPECT_EQ(f.count("resume " + std::to_string(handles[i])), 1u);
            EXPECT_EQ(log->count(line(i, "blocked"), spdlog::level::info), blocked ? 1u : 0u);
            EXPECT_EQ(log->count(line(i, "unblocked"), spdlog::level::info), blocked ? 1u : 0u);
            EXPECT_EQ(log->count(line(i, "goes on"), spdlog::level::debug), blocked ? 0u : 1u);
            EXPECT_EQ(log->count(line(i, "waits for its turns"), spdlog::level::info), 0u);
        }
        EXPECT_EQ(f.logged_blocked(), 0u);
        log->detach();
    }
    qel::logger::set_level_everywhere(level);
}
