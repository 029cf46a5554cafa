// The WebSocket session without sockets: server frames are fed in as bytes,
// what it hands on and what it sends are checked.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fixed_random.h"
#include "log_capture.h"
#include "tests/support/ws_frames.h"
#include "tunnel/local/cloud_queues.h"
#include "tunnel/wire/message.h"
#include "tunnel/wire/ws_frame.h"
#include "tunnel/wire/ws_session.h"

using namespace Pontra;

namespace {

using bytes = std::vector<uint8_t>;

bytes frame(uint8_t opcode, const bytes &payload, bool fin = true)
{
    return ws_frames::server_frame(opcode, payload, fin);
}

bytes cat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

bytes text(const std::string &s)
{
    return bytes(s.begin(), s.end());
}

bytes data_msg(uint16_t id, const bytes &payload)
{
    return ws_frames::data_message(id, payload);
}

// Gives the byte expected at stream position i. The values repeat every 251 positions, which does
// not divide a power-of-two read size, so a lost or doubled block shifts the pattern and is
// noticed.
uint8_t pattern_byte(uint64_t i)
{
    return static_cast<uint8_t>((i * 7 + 3) % 251);
}

bytes pattern(size_t n, uint64_t from = 0)
{
    bytes out(n);
    for (size_t i = 0; i < n; i++)
        out[i] = pattern_byte(from + i);
    return out;
}

// Records what the session hands on; pauses the session while more than
// `window` payload bytes wait (what the local side has not taken yet).
struct recorder : ws_session_handler {
    std::vector<bytes> opens, closes;
    std::map<int, bytes> data;
    size_t pieces = 0, largest_piece = 0;
    // waiting grows with each piece and is lowered only from outside, when the feeder or a test
    // sets it to 0. With window left at SIZE_MAX the session is never paused.
    size_t waiting = 0, window = SIZE_MAX, most_waiting = 0;
    // For a stream too large to keep: only checked against the pattern.
    bool keep = true;
    uint64_t streamed = 0;
    bool pattern_ok = true;

    int open_request(const uint8_t *msg, size_t len) override
    {
        opens.emplace_back(msg, msg + len);
        return 0;
    }
    void close_request(const uint8_t *msg, size_t len) override { closes.emplace_back(msg, msg + len); }
    int data_piece(uint16_t id, const uint8_t *payload, size_t len) override
    {
        pieces++;
        largest_piece = std::max(largest_piece, len);
        waiting += len;
        most_waiting = std::max(most_waiting, waiting);
        if (keep) {
            data[id].insert(data[id].end(), payload, payload + len);
        } else {
            // Looking at every 509th byte keeps a gigabyte cheap to check. As 509 is 7 more than
            // twice 251, successive samples land on different places of the pattern. Once
            // pattern_ok is false it stays false.
            for (size_t i = 0; i < len && pattern_ok; i += 509)
                pattern_ok = payload[i] == pattern_byte(streamed + i);
            pattern_ok = pattern_ok && payload[len - 1] == pattern_byte(streamed + len - 1);
            streamed += len;
        }
        return 0;
    }
    // Strictly more than the window: with window 10000, exactly 10000 waiting bytes still let
    // another piece through. That is why the tests allow one ws_block_size on top.
    bool receive_paused() override { return waiting > window; }
};

// A client frame the session sent, unmasked.
struct sent_frame {
    uint8_t opcode;
    bytes payload;
};

std::vector<sent_frame> parse_client_frames(const bytes &out)
{
    auto read = ws_frames::read_client_frames(out);
    std::vector<sent_frame> frames;
    for (const auto &f : read.frames) {
        EXPECT_TRUE(f.masked) << "client frames are masked";
        frames.push_back({f.opcode, f.payload});
    }
    EXPECT_EQ(read.end, out.size()) << "a partial frame";
    return frames;
}

// Collects what the session will send now, until fill() returns 0. A frame larger than the
// 1000-byte chunk is produced over several calls, each going on where the last one stopped. The
// loop bound ends the test if the output never runs dry.
bytes drain_output(ws_session &session)
{
    bytes out;
    uint8_t chunk[1000];
    for (int i = 0; i < 100000; i++) {
        size_t n = session.fill(chunk, sizeof(chunk));
        if (!n)
            break;
        out.insert(out.end(), chunk, chunk + n);
    }
    return out;
}

// Feeds bytes through a window the size of the glue's, in reads of `read`
// bytes, the way the glue does: unconsumed bytes stay in front of the next
// read. Returns the status of the last call.
struct feeder {
    ws_session &session;
    recorder &rec;
    bytes window;
    size_t pos = 0;
    bool valid = false;

    ws_receive_status push(const uint8_t *data, size_t len, size_t read = 16 * 1024)
    {
        ws_receive_status status = ws_receive_status::need_more;
        size_t fed = 0;
        // There are two reasons to go on: input not yet fed, or a pause. Without the second, bytes
        // left in the window by a pause in the last read would not be offered again.
        while (fed < len || status == ws_receive_status::paused) {
            if (status == ws_receive_status::paused) {
                rec.waiting = 0;  // the local side takes everything
            } else {
                size_t c = std::min(read, len - fed);
                // The used bytes are removed before the next read is added, so pos has to go back
                // to 0 with them, or unread bytes would be skipped.
                window.erase(window.begin(), window.begin() + static_cast<long>(pos));
                pos = 0;
                window.insert(window.end(), data + fed, data + fed + c);
                fed += c;
            }
            size_t used = 0;
            status = session.receive(window.data() + pos, window.size() - pos, &used, &valid);
            pos += used;
            if (status == ws_receive_status::closing || status == ws_receive_status::failed)
                return status;
            EXPECT_LE(window.size() - pos, 64u * 1024 + 2 * ws_block_size) << "the window grew";
        }
        return status;
    }
    ws_receive_status push(const bytes &b, size_t read = 16 * 1024) { return push(b.data(), b.size(), read); }
};

// The mask keys the fixture's session draws: the first is the key of the
// examples in RFC 6455 (section 5.7), each later one differs from the last.
bytes fixture_keys()
{
    bytes keys{0x37, 0xfa, 0x21, 0x3d};
    for (size_t i = keys.size(); i < 1024; i++)
        keys.push_back(static_cast<uint8_t>(i * 151 + 7));
    return keys;
}

// The key'th mask key of fixture_keys().
bytes mask_key_no(size_t key)
{
    bytes keys = fixture_keys();
    return bytes(keys.begin() + static_cast<long>(4 * key), keys.begin() + static_cast<long>(4 * key + 4));
}

// A final client frame as RFC 6455 (section 5.2) lays it out, masked with key.
bytes masked_frame(uint8_t opcode, const bytes &payload, const bytes &key)
{
    bytes out{static_cast<uint8_t>(0x80 | opcode)};
    size_t n = payload.size();
    if (n < 126) {
        out.push_back(static_cast<uint8_t>(0x80 | n));
    } else {
        EXPECT_LE(n, 0xffffu) << "not needed here";
        out.push_back(0x80 | 126);
        out.push_back(static_cast<uint8_t>(n >> 8));
        out.push_back(static_cast<uint8_t>(n));
    }
    out.insert(out.end(), key.begin(), key.end());
    for (size_t i = 0; i < n; i++)
        out.push_back(payload[i] ^ key[i % 4]);
    return out;
}

struct fixture {
    recorder rec;
    // What the session sends: queues of clients that are already gone, so
    // that each is freed once it has sent what it holds.
    cloud_queues outgoing;
    fixed_random keys{fixture_keys()};
    ws_session session{rec, keys};
    feeder feed{session, rec, {}};
    fixture() { EXPECT_EQ(session.begin(outgoing), 0); }
    void queue_data(uint16_t id, const bytes &payload)
    {
        cloud_queue *q = outgoing.create(id, nullptr);
        ASSERT_NE(q, nullptr);
        ASSERT_EQ(outgoing.append(q, payload.data(), payload.size()), 0);
    }
    void queue_close(uint16_t id)
    {
        cloud_queue *q = outgoing.create(id, nullptr);
        ASSERT_NE(q, nullptr);
        outgoing.release(q, true);
    }
};

}  // namespace

TEST(ws_session, data_messages_are_streamed_in_blocks_and_others_gathered)
{
    fixture f;
    bytes big = pattern(100000);
    bytes input =
        cat({frame(ws_op_binary, text(ws_frames::open_message(7, 1))), frame(ws_op_binary, data_msg(7, big)),
             frame(ws_op_binary, data_msg(8, text("small"))),
             frame(ws_op_binary, text(ws_frames::close_message(7))), frame(ws_op_text, text("ignored")),
             frame(ws_op_binary, text("D\x07")), frame(ws_op_binary, {})});
    EXPECT_EQ(f.feed.push(input, 3000), ws_receive_status::need_more);
    ASSERT_EQ(f.rec.opens.size(), 1u);
    EXPECT_EQ(f.rec.opens[0], text(ws_frames::open_message(7, 1)));
    ASSERT_EQ(f.rec.closes.size(), 1u);
    EXPECT_EQ(f.rec.closes[0], text(ws_frames::close_message(7)));
    EXPECT_EQ(f.rec.data[7], big);
    EXPECT_EQ(f.rec.data[8], text("small"));
    EXPECT_LE(f.rec.largest_piece, ws_block_size);
    EXPECT_EQ(f.session.held_bytes(), 0u);
    EXPECT_TRUE(f.feed.valid);
}

TEST(ws_session, a_1_gib_message_streams_through_a_small_window)
{
    fixture f;
    f.rec.keep = false;
    f.rec.window = 256 * 1024;
    const uint64_t payload = 1ull << 30;
    // One frame: the header, then the message's command and client id, then
    // the payload, fed a read at a time.
    bytes head = frame(ws_op_binary, {});
    // Only the first byte, final and binary, is kept from the empty frame. The size is written by
    // hand because frame() would need the whole payload in memory.
    head.resize(1);
    head.push_back(127);
    // The frame's length counts the command and the id too, so it is 1073741827 for a payload of
    // 1073741824 bytes.
    for (int i = 7; i >= 0; i--)
        head.push_back(static_cast<uint8_t>((payload + 3) >> (8 * i)));
    head.insert(head.end(), {'D', 9, 0});
    EXPECT_EQ(f.feed.push(head), ws_receive_status::need_more);
    const size_t chunk = 64 * 1024;
    // The extra 251 bytes leave a full chunk behind any start from 0 to 250.
    bytes block(chunk + 251);
    for (size_t i = 0; i < block.size(); i++)
        block[i] = pattern_byte(i);
    // Since the pattern repeats every 251 bytes, starting at the remainder gives the bytes for
    // position `at`. For the second chunk 65536 % 251 is 25, and the pattern has 178 at both
    // positions. The payload is 16384 whole chunks, so no read is short.
    for (uint64_t at = 0; at < payload; at += chunk)
        f.feed.push(block.data() + at % 251, chunk, chunk);
    EXPECT_EQ(f.rec.streamed, payload);
    EXPECT_TRUE(f.rec.pattern_ok);
    EXPECT_LE(f.rec.largest_piece, ws_block_size);
    // The session stops between pieces: what waits never passes the window
    // by more than the pieces of one frame read.
    EXPECT_LE(f.rec.most_waiting, f.rec.window + ws_block_size);
    EXPECT_EQ(f.session.held_bytes(), 0u);
}

TEST(ws_session, fragments_with_pings_between)
{
    bytes payload = pattern(9000);
    bytes msg = data_msg(3, payload);
    bytes input =
        cat({frame(ws_op_binary, bytes(msg.begin(), msg.begin() + 2), false), frame(ws_op_ping, text("p1")),
             frame(ws_op_continuation, bytes(msg.begin() + 2, msg.begin() + 5000), false),
             frame(ws_op_ping, text("p2")), frame(ws_op_continuation, {}, false),
             frame(ws_op_continuation, bytes(msg.begin() + 5000, msg.end()), true),
             // An open message cut in three, a ping inside it.
             frame(ws_op_binary, text("O"), false), frame(ws_op_ping, text("p3")),
             frame(ws_op_continuation, text(std::string("\x03\x00", 2)), false),
             frame(ws_op_continuation, text(std::string("\x00", 1)), true)});
    for (size_t read : {1, 7, 4096}) {
        SCOPED_TRACE(read);
        fixture g;
        EXPECT_EQ(g.feed.push(input, read), ws_receive_status::need_more);
        EXPECT_EQ(g.rec.data[3], payload);
        ASSERT_EQ(g.rec.opens.size(), 1u);
        EXPECT_EQ(g.rec.opens[0], text(ws_frames::open_message(3)));
        // Only the latest ping is answered, with its payload.
        auto frames = parse_client_frames(drain_output(g.session));
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].opcode, ws_op_pong);
        EXPECT_EQ(frames[0].payload, text("p3"));
    }
}

TEST(ws_session, messages_that_are_not_data_are_capped)
{
    struct {
        const char *name;
        bytes input;
        bool closes;
    } cases[] = {
        {"text at the cap", frame(ws_op_text, bytes(ws_gather_cap, 'x')), false},
        {"text over the cap", frame(ws_op_text, bytes(ws_gather_cap + 1, 'x')), true},
        {"text over the cap in fragments",
         cat({frame(ws_op_text, bytes(ws_gather_cap / 2, 'x'), false),
              frame(ws_op_continuation, bytes(ws_gather_cap / 2 + 1, 'x'), true)}),
         true},
        {"binary open-like message over the cap",
         frame(ws_op_binary, cat({text("O"), bytes(ws_gather_cap, 0)})), true},
        {"unknown command at the cap", frame(ws_op_binary, cat({text("Z"), bytes(ws_gather_cap - 1, 0)})),
         false},
        {"data far over the cap", frame(ws_op_binary, data_msg(1, bytes(4 * ws_gather_cap, 1))), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fixture f;
        ws_receive_status status = f.feed.push(c.input);
        EXPECT_EQ(status == ws_receive_status::closing, c.closes);
        EXPECT_LE(f.session.held_bytes(), ws_gather_cap);
        auto frames = parse_client_frames(drain_output(f.session));
        if (c.closes) {
            ASSERT_EQ(frames.size(), 1u);
            EXPECT_EQ(frames[0].opcode, ws_op_close);
            EXPECT_EQ(frames[0].payload, bytes({0x03, 0xf1}));  // 1009
            EXPECT_TRUE(f.session.close_sent());
        } else {
            EXPECT_TRUE(frames.empty());
        }
        EXPECT_TRUE(f.rec.opens.empty());
    }
}

TEST(ws_session, budget_pauses_between_pieces_and_resumes_where_it_stopped)
{
    fixture f;
    f.rec.window = 10000;
    bytes payload = pattern(50000);
    bytes input =
        cat({frame(ws_op_binary, data_msg(4, payload)), frame(ws_op_binary, data_msg(5, text("after")))});
    size_t used = 0;
    bool valid = false;
    ws_receive_status status = f.session.receive(input.data(), input.size(), &used, &valid);
    EXPECT_EQ(status, ws_receive_status::paused);
    EXPECT_LT(used, input.size());
    EXPECT_LE(f.rec.waiting, f.rec.window + ws_block_size);
    EXPECT_TRUE(f.rec.data[5].empty()) << "a later message went past the pause";
    // Still paused: nothing more is taken.
    size_t again = 0;
    EXPECT_EQ(f.session.receive(input.data() + used, input.size() - used, &again, &valid),
              ws_receive_status::paused);
    EXPECT_EQ(again, 0u);
    size_t total = used;
    for (int i = 0; i < 100 && total < input.size(); i++) {
        f.rec.waiting = 0;
        size_t n = 0;
        f.session.receive(input.data() + total, input.size() - total, &n, &valid);
        total += n;
    }
    EXPECT_EQ(total, input.size());
    EXPECT_EQ(f.rec.data[4], payload);
    EXPECT_EQ(f.rec.data[5], text("after"));
}

TEST(ws_session, close_from_the_cloud_finishes_the_message_under_way_then_answers)
{
    fixture f;
    // Two messages queued toward the cloud; the first is half produced when
    // the cloud's close arrives.
    cloud_queue *q = f.outgoing.create(1, nullptr);
    ASSERT_NE(q, nullptr);
    for (int i = 0; i < 2; i++) {
        bytes payload = pattern(3000, static_cast<uint64_t>(i));
        ASSERT_EQ(f.outgoing.append(q, payload.data(), payload.size()), 0);
    }
    uint8_t part[1000];
    bytes out;
    size_t n = f.session.fill(part, sizeof(part));
    out.insert(out.end(), part, part + n);
    bytes close_frame = frame(ws_op_close, {0x03, 0xe8, 'b', 'y', 'e'});
    EXPECT_EQ(f.feed.push(cat({close_frame, frame(ws_op_binary, text(ws_frames::open_message(1)))})),
              ws_receive_status::closing);
    EXPECT_TRUE(f.rec.opens.empty()) << "a message after the close was handled";
    bytes rest = drain_output(f.session);
    out.insert(out.end(), rest.begin(), rest.end());
    auto frames = parse_client_frames(out);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].opcode, ws_op_binary);
    EXPECT_EQ(frames[0].payload.size(), 3003u);
    EXPECT_EQ(frames[1].opcode, ws_op_close);
    EXPECT_EQ(frames[1].payload, bytes({0x03, 0xe8}));
    EXPECT_TRUE(f.session.close_sent());
}

TEST(ws_session, hello_goes_first_and_protocol_errors_close_with_1002)
{
    fixture f;
    f.queue_close(2);
    const char hello[] = "{\"hello\":1}";
    auto *block = static_cast<uint8_t *>(malloc(message_headroom + sizeof(hello) - 1));
    memcpy(block + message_headroom, hello, sizeof(hello) - 1);
    f.session.send_text_first(block, sizeof(hello) - 1);
    // A masked frame from the server is a protocol error.
    bytes bad = frame(ws_op_binary, text("x"));
    bad[1] |= 0x80;
    EXPECT_EQ(f.feed.push(bad), ws_receive_status::closing);
    auto frames = parse_client_frames(drain_output(f.session));
    // Once a close is due only the hello still goes, ahead of it; the queued
    // message does not.
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].opcode, ws_op_text);
    EXPECT_EQ(frames[0].payload, text(hello));
    EXPECT_EQ(frames[1].opcode, ws_op_close);
    EXPECT_EQ(frames[1].payload, bytes({0x03, 0xea}));

    fixture g;
    g.queue_close(2);
    block = static_cast<uint8_t *>(malloc(message_headroom + sizeof(hello) - 1));
    memcpy(block + message_headroom, hello, sizeof(hello) - 1);
    g.session.send_text_first(block, sizeof(hello) - 1);
    g.session.send_ping();
    frames = parse_client_frames(drain_output(g.session));
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].opcode, ws_op_ping);
    EXPECT_EQ(frames[1].opcode, ws_op_text);
    EXPECT_EQ(frames[1].payload, text(hello));
    EXPECT_EQ(frames[2].opcode, ws_op_binary);
    EXPECT_EQ(frames[2].payload, text(ws_frames::close_message(2)));
    EXPECT_FALSE(g.session.has_output());
}

TEST(ws_session, frames_sent_are_exact_with_known_mask_keys)
{
    // RFC 6455, section 5.7: "Hello" as a masked text frame, and the masked
    // pong that answers an unmasked ping carrying "Hello".
    const bytes rfc_masked_hello{0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58};
    struct {
        const char *name;
        bool as_ping;
        bytes expected;
    } cases[] = {
        {"text", false, cat({{0x81, 0x85}, rfc_masked_hello})},
        {"pong", true, cat({{0x8a, 0x85}, rfc_masked_hello})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fixture f;
        if (c.as_ping) {
            EXPECT_EQ(f.feed.push(bytes{0x89, 0x05, 'H', 'e', 'l', 'l', 'o'}), ws_receive_status::need_more);
        } else {
            auto *block = static_cast<uint8_t *>(malloc(message_headroom + 5));
            ASSERT_NE(block, nullptr);
            memcpy(block + message_headroom, "Hello", 5);
            f.session.send_text_first(block, 5);
        }
        EXPECT_EQ(drain_output(f.session), c.expected);
    }

    // Queued tunnel messages, one key each in turn: a data message long
    // enough for the two-byte length, then a connection's close message,
    // then the close frame answering the cloud's.
    fixture f;
    const bytes payload = pattern(300);
    f.queue_data(0x1234, payload);
    f.queue_close(0x1234);
    EXPECT_EQ(drain_output(f.session),
              cat({masked_frame(ws_op_binary, data_msg(0x1234, payload), mask_key_no(0)),
                   masked_frame(ws_op_binary, text(std::string("C\x34\x12", 3)), mask_key_no(1))}));
    EXPECT_EQ(f.feed.push(frame(ws_op_close, {0x03, 0xe8})), ws_receive_status::closing);
    EXPECT_EQ(drain_output(f.session), masked_frame(ws_op_close, {0x03, 0xe8}, mask_key_no(2)));
}

TEST(ws_session, frames_are_the_same_bytes_whatever_room_each_fill_has)
{
    // A pong, a ping, the hello, a data message with a two-byte length, a
    // connection's close message and the close frame, produced through
    // rooms that cut headers and payloads at every kind of place. A control
    // frame goes whole or waits, and nothing goes ahead of it: the pong of
    // 3 bytes needs 17 bytes of room, the close 16.
    const char hello[] = "{\"hello\":1}";
    const bytes payload = pattern(300);
    const bytes expected = cat({masked_frame(ws_op_pong, text("abc"), mask_key_no(0)),
                                masked_frame(ws_op_ping, {}, mask_key_no(1)),
                                masked_frame(ws_op_text, text(hello), mask_key_no(2)),
                                masked_frame(ws_op_binary, data_msg(7, payload), mask_key_no(3)),
                                masked_frame(ws_op_binary, text(ws_frames::close_message(7)), mask_key_no(4)),
                                masked_frame(ws_op_close, {0x03, 0xe8}, mask_key_no(5))});
    for (size_t room : {17, 18, 19, 20, 22, 23, 31, 64, 309, 4096}) {
        SCOPED_TRACE(room);
        fixture f;
        EXPECT_EQ(f.feed.push(frame(ws_op_ping, text("abc"))), ws_receive_status::need_more);
        f.session.send_ping();
        auto *block = static_cast<uint8_t *>(malloc(message_headroom + sizeof(hello) - 1));
        ASSERT_NE(block, nullptr);
        memcpy(block + message_headroom, hello, sizeof(hello) - 1);
        f.session.send_text_first(block, sizeof(hello) - 1);
        f.queue_data(7, payload);
        f.queue_close(7);

        uint8_t out[4096];
        EXPECT_EQ(f.session.fill(out, 16), 0u) << "the pong went in pieces, or something went ahead of it";
        bytes wire;
        auto drain = [&] {
            for (int i = 0; i < 1000; i++) {
                size_t n = f.session.fill(out, room);
                ASSERT_LE(n, room);
                if (!n)
                    return;
                wire.insert(wire.end(), out, out + n);
            }
            FAIL() << "fill never ran dry";
        };
        drain();
        EXPECT_FALSE(f.session.has_output());
        EXPECT_EQ(f.feed.push(frame(ws_op_close, {0x03, 0xe8})), ws_receive_status::closing);
        drain();
        EXPECT_EQ(wire, expected);
        EXPECT_TRUE(f.session.close_sent());
    }
}

TEST(ws_session, no_mask_key_sends_nothing_until_the_source_gives_one)
{
    std::shared_ptr<log_capture> log = log_capture::attach();
    fixture f;
    f.keys.failing = true;
    const bytes payload = pattern(10);
    f.queue_data(7, payload);
    uint8_t out[256];
    EXPECT_EQ(f.session.fill(out, sizeof(out)), 0u);
    EXPECT_TRUE(f.session.has_output());
    f.keys.failing = false;
    EXPECT_EQ(drain_output(f.session), masked_frame(ws_op_binary, data_msg(7, payload), mask_key_no(0)));
    EXPECT_EQ(log->count("_websocket_callback: no random bytes for a mask key", spdlog::level::err), 1u);
    log->detach();
}
