// The WebSocket frame layer: the reader over chopped streams, the client
// header writer, masking and close payloads, and long messages read in pieces.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/ws_frames.h"
#include "tunnel/wire/ws_frame.h"

using namespace Pontra;

namespace {

using bytes = std::vector<uint8_t>;

// The top bit of a frame's first byte, marking the last fragment of a message. Combined with the
// opcode for binary it gives 0x82; a frame built without it leaves its message open.
constexpr uint8_t fin = 0x80;

// A server frame: b0 as given, the length in its shortest form unless
// length_bytes forces 2 or 8 extended bytes, then the payload.
bytes frame(uint8_t b0, const std::string &payload, int length_bytes = -1)
{
    bytes out;
    ws_frames::append_server_frame(out, b0, payload.data(), payload.size(), length_bytes);
    return out;
}

// Joins frames into one stream, as they would follow each other on the connection.
bytes cat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Takes ints so that numbers and characters can stand in one list; each is cut to a byte.
bytes raw(std::initializer_list<int> list)
{
    bytes out;
    for (int b : list)
        out.push_back(static_cast<uint8_t>(b));
    return out;
}

// n bytes of a pattern that shows a misplaced piece.
std::string pattern(size_t n)
{
    std::string s(n, '\0');
    // 7 and 26 share no factor, so each run of 26 bytes holds every letter once, and i / 26 shifts
    // the next run by one letter. The text starts "ahovcj", and byte 26 is 'b' where byte 0 was
    // 'a', so a piece misplaced by 26 bytes shows too.
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
    return s;
}

std::string payload_text(const ws_event &ev)
{
    // A long payload is shown by its length alone, which keeps the expected logs readable. Tests
    // that care about the content compare the bytes separately.
    if (ev.len > 16)
        return "<" + std::to_string(ev.len) + ">";
    // The length must be given: the payload points into the stream and has no terminating zero.
    return std::string(reinterpret_cast<const char *>(ev.data), ev.len);
}

// Turns an event into one comparable word, such as "text+first+final:hi" for a whole message or
// "bin:cd" for a middle fragment. A piece carries the opcode of its message, so a continuation
// still reads as "text" or "bin".
std::string describe(const ws_event &ev)
{
    switch (ev.kind) {
    case ws_event_kind::need_more:
        return "need_more";
    case ws_event_kind::piece:
        return std::string(ev.message_opcode == ws_op_text ? "text" : "bin") + (ev.first ? "+first" : "") +
               (ev.final ? "+final" : "") + ":" + payload_text(ev);
    case ws_event_kind::ping:
        return "ping:" + payload_text(ev);
    case ws_event_kind::pong:
        return "pong:" + payload_text(ev);
    case ws_event_kind::close:
        return "close:" + payload_text(ev);
    case ws_event_kind::protocol_error:
        return std::string("error:") + ev.error;
    }
    // Reached only by a kind outside the enumerators above.
    return "?";
}

// What a caller sees when the stream arrives in blocks of the given sizes
// (the rest as one last block): each event but need_more, in order. Bytes not
// consumed are kept in front of the next block, as the client keeps them.
// message collects the payload of every data piece.
std::vector<std::string> feed(const bytes &stream, const std::vector<size_t> &blocks, size_t limit,
                              std::string *message = nullptr)
{
    ws_reader reader;
    // With a limit of 0 a frame of any length tested here is delivered whole; otherwise a frame
    // longer than the limit may come in pieces.
    ws_reader_reset(&reader, limit);
    std::vector<std::string> log;
    bytes pending;
    size_t pos = 0;
    // One round more than there are blocks, the last taking whatever remains. With no blocks at
    // all the single round gives the whole stream at once.
    for (size_t i = 0; i <= blocks.size() && pos <= stream.size(); i++) {
        // Sizes are clamped to what is left, so a row may name more bytes than the stream has;
        // later rounds then add nothing.
        size_t n = i < blocks.size() ? std::min(blocks[i], stream.size() - pos) : stream.size() - pos;
        pending.insert(pending.end(), stream.begin() + pos, stream.begin() + pos + n);
        pos += n;
        bytes block(pending);  // exactly its size, so a read past it is caught
        size_t off = 0;
        for (;;) {
            // A value the reader has to overwrite: if it left consumed untouched on need_more, the
            // check for 0 would fail.
            size_t consumed = 99;
            ws_event ev = ws_reader_next(&reader, block.data() + off, block.size() - off, &consumed);
            EXPECT_LE(consumed, block.size() - off);
            if (ev.kind == ws_event_kind::need_more) {
                // An incomplete frame consumes nothing, so its bytes must be offered again,
                // together with those that follow.
                EXPECT_EQ(consumed, 0u);
                break;
            }
            if (ev.kind == ws_event_kind::protocol_error) {
                log.push_back(describe(ev));
                // Nothing after a protocol error is read, so the error is the last entry of the
                // log.
                return log;
            }
            // Each event has to advance, or this inner loop would never end.
            EXPECT_GT(consumed, 0u);
            // The payload is not copied: it lies within the bytes just consumed. An event is
            // therefore valid only as long as the block it came from.
            EXPECT_GE(ev.data, block.data() + off);
            EXPECT_LE(ev.data + ev.len, block.data() + off + consumed);
            if (ev.kind == ws_event_kind::piece && message)
                message->append(reinterpret_cast<const char *>(ev.data), ev.len);
            log.push_back(describe(ev));
            off += consumed;
        }
        // What was not consumed, at most the start of an unfinished frame, goes in front of the
        // next block.
        pending.assign(block.begin() + off, block.end());
        if (pos == stream.size() && i >= blocks.size())
            break;
    }
    return log;
}

using log_t = std::vector<std::string>;

}  // namespace

TEST(ws_frame, lengths_in_each_form_read_back_whole)
{
    struct {
        size_t n;
        int length_bytes;
        // Two bytes, plus 0, 2 or 8 for an extended length: 125 still fits the short form, 126
        // needs 4 bytes in all and 65536 needs 10. Server frames carry no masking key.
        size_t header_len;
    } cases[] = {
        {0, -1, 2}, {125, -1, 2}, {126, -1, 4}, {65535, -1, 4}, {65536, -1, 10},
        {0, 2, 4},  {125, 8, 10}, {126, 8, 10}, {300, 8, 10},  // longer forms than needed
    };
    for (const auto &c : cases) {
        std::string payload = pattern(c.n);
        bytes f = frame(fin | ws_op_binary, payload, c.length_bytes);
        // Checks the helper first, so that a wrong test frame is not taken for an error of the
        // reader.
        ASSERT_EQ(f.size(), c.header_len + c.n);
        ws_reader reader;
        ws_reader_reset(&reader, 0);
        size_t consumed = 0;
        ws_event ev = ws_reader_next(&reader, f.data(), f.size(), &consumed);
        // The first 15 characters are exactly "bin+first+final"; the payload, which describe() may
        // shorten, is compared in full below.
        EXPECT_EQ(describe(ev).substr(0, 15), "bin+first+final") << c.n << " " << c.length_bytes;
        EXPECT_EQ(consumed, f.size()) << c.n;
        // The payload is handed out in place, directly behind the header.
        EXPECT_EQ(ev.data, f.data() + c.header_len) << c.n;
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(ev.data), ev.len), payload) << c.n;
    }
}

TEST(ws_frame, header_split_at_every_byte_asks_for_more)
{
    struct {
        bytes f;
        std::string expected;
    } cases[] = {
        {frame(fin | ws_op_text, "hello"), "text+first+final:hello"},
        {frame(fin | ws_op_binary, pattern(200)), "bin+first+final:<200>"},
        {frame(fin | ws_op_binary, pattern(70000)), "bin+first+final:<70000>"},
        {frame(fin | ws_op_ping, "p"), "ping:p"},
        {frame(fin | ws_op_close, ""), "close:"},
    };
    for (const auto &c : cases) {
        // Every cut inside the header and just past it, and the last byte.
        std::vector<size_t> cuts;
        // The longest header here has 10 bytes, for the payload of 70000. The shortest frame has 2
        // bytes in all, so the cut is also bounded by the frame's size.
        for (size_t cut = 0; cut < c.f.size() && cut <= ws_max_header_len; cut++)
            cuts.push_back(cut);
        // With no limit set, a frame lacking just its last byte is still withheld entirely. In a
        // short frame this repeats a cut already listed, which does no harm.
        cuts.push_back(c.f.size() - 1);
        for (size_t cut : cuts) {
            bytes part(c.f.begin(), c.f.begin() + cut);
            // A fresh reader for each cut, so that no state from the previous one can help.
            ws_reader reader;
            ws_reader_reset(&reader, 0);
            size_t consumed = 99;
            ws_event ev = ws_reader_next(&reader, part.data(), part.size(), &consumed);
            ASSERT_EQ(ev.kind, ws_event_kind::need_more) << c.expected << " cut at " << cut;
            ASSERT_EQ(consumed, 0u);
        }
        // The same frame uncut gives exactly one event, which shows that the cuts alone caused the
        // waiting.
        EXPECT_EQ(feed(c.f, {}, 0), log_t{c.expected});
    }
}

TEST(ws_frame, streams_of_frames_table)
{
    const bytes ping = frame(fin | ws_op_ping, "p");
    struct {
        const char *name;
        bytes stream;
        // A control frame between fragments appears in its place and does not end the message:
        // "bin:cd" after the ping still belongs to "bin+first:ab". The incomplete frame announces
        // 5 bytes and has 2, so it leaves no entry and no error.
        log_t expected;
    } cases[] = {
        {"three frames",
         cat({frame(fin | ws_op_text, "hi"), frame(fin | ws_op_binary, "ab"), ping}),
         {"text+first+final:hi", "bin+first+final:ab", "ping:p"}},
        {"control frames between fragments",
         cat({frame(ws_op_binary, "ab"), ping, frame(ws_op_continuation, "cd"), frame(fin | ws_op_pong, ""),
              frame(fin | ws_op_continuation, "ef"), frame(fin | ws_op_close, "\x03\xe8")}),
         {"bin+first:ab", "ping:p", "bin:cd", "pong:", "bin+final:ef", "close:\x03\xe8"}},
        {"empty fragments",
         cat({frame(ws_op_text, ""), frame(ws_op_continuation, ""), frame(fin | ws_op_continuation, "")}),
         {"text+first:", "text:", "text+final:"}},
        {"an empty frame alone", frame(fin | ws_op_binary, ""), {"bin+first+final:"}},
        {"a message after a fragmented one",
         cat({frame(ws_op_text, "a"), frame(fin | ws_op_continuation, "b"), frame(fin | ws_op_binary, "c")}),
         {"text+first:a", "text+final:b", "bin+first+final:c"}},
        {"an incomplete frame at the end",
         cat({frame(fin | ws_op_text, "x"), raw({0x82, 5, 'a', 'b'})}),
         {"text+first+final:x"}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(feed(c.stream, {}, 0), c.expected) << c.name << ", one block";
        // One block per byte. Since no limit is set, even this must give the same events as one
        // block, with no payload split.
        std::vector<size_t> ones(c.stream.size(), 1);
        EXPECT_EQ(feed(c.stream, ones, 0), c.expected) << c.name << ", byte by byte";
    }
}

TEST(ws_frame, protocol_errors_table)
{
    // Its frame lacks the fin bit, so another text or binary frame after it is an error.
    const bytes started = frame(ws_op_binary, "a");  // a message left unfinished
    struct {
        const char *name;
        // The first byte is fin, three reserved bits and the opcode: 0x82 is a final binary frame,
        // and 0xc2, 0xa2 and 0x92 each add one reserved bit to it. In the masked row the second
        // byte, 0x81, is the mask bit with a length of 1. Most rows with a bad first byte have no
        // payload, so the header alone must be enough to refuse them.
        bytes stream;
        std::string expected;
    } cases[] = {
        {"masked", raw({0x82, 0x81, 1, 2, 3, 4, 'x'}), "masked frame from the server"},
        {"RSV1", raw({0xc2, 0}), "reserved bit set"},
        {"RSV2", raw({0xa2, 0}), "reserved bit set"},
        {"RSV3", raw({0x92, 0}), "reserved bit set"},
        {"opcode 3", raw({0x83, 0}), "unknown opcode"},
        {"opcode 4", raw({0x84, 0}), "unknown opcode"},
        {"opcode 5", raw({0x85, 0}), "unknown opcode"},
        {"opcode 6", raw({0x86, 0}), "unknown opcode"},
        {"opcode 7", raw({0x87, 0}), "unknown opcode"},
        {"opcode 11", raw({0x8b, 0}), "unknown opcode"},
        {"opcode 12", raw({0x8c, 0}), "unknown opcode"},
        {"opcode 13", raw({0x8d, 0}), "unknown opcode"},
        {"opcode 14", raw({0x8e, 0}), "unknown opcode"},
        {"opcode 15", raw({0x8f, 0}), "unknown opcode"},
        {"fragmented ping", raw({0x09, 1, 'p'}), "fragmented control frame"},
        {"fragmented close", raw({0x08, 0}), "fragmented control frame"},
        {"ping of 126", frame(fin | ws_op_ping, pattern(126)), "control frame too long"},
        {"pong of 126 in 64 bits", raw({0x8a, 127, 0, 0, 0, 0, 0, 0, 0, 126}), "control frame too long"},
        {"continuation alone", frame(fin | ws_op_continuation, "x"), "continuation without a message"},
        {"new binary while unfinished", cat({started, frame(fin | ws_op_binary, "b")}),
         "new message while one is unfinished"},
        {"new text while unfinished", cat({started, frame(ws_op_text, "b")}),
         "new message while one is unfinished"},
        {"64-bit length, top bit", raw({0x82, 127, 0x80, 0, 0, 0, 0, 0, 0, 1}), "frame length too large"},
    };
    for (const auto &c : cases) {
        log_t log = feed(c.stream, {}, 0);
        ASSERT_FALSE(log.empty()) << c.name;
        // Only the last entry counts, as valid frames may come before the error: the rows with an
        // unfinished message log "bin+first:a" first.
        EXPECT_EQ(log.back(), "error:" + c.expected) << c.name;
    }
}

TEST(ws_frame, long_frames_come_in_pieces)
{
    // Limit 200: a frame of 4 + 300 bytes is delivered in pieces, its first
    // piece with its header once a payload byte is here.
    const std::string p300 = pattern(300), p250 = pattern(250);
    // Payloads above 125 bytes take a 4-byte header, so this frame and the next have 304 bytes and
    // long_last has 254.
    const bytes long_binary = frame(fin | ws_op_binary, p300);
    const bytes long_first = frame(ws_op_text, p300);
    const bytes long_last = frame(fin | ws_op_continuation, p250);
    const bytes ping = frame(fin | ws_op_ping, "p");
    struct {
        const char *name;
        bytes stream;
        // In "header, then runs" the blocks of 3 and 1 bytes only complete the header and give no
        // event. The next byte delivers "a", then come 100 and 150, and the rest is 304 - 255 =
        // 49.
        std::vector<size_t> blocks;
        // The limit counts the header: 4 + 196 = 200 is held back until whole, 4 + 197 is not. A
        // frame over the limit still comes as one event when all of it is at hand. In "fragments
        // in pieces" the second block ends with 3 of the last frame's 4 header bytes, so the next
        // 100 bytes hold 1 of header and 99 of payload.
        log_t expected;
        std::string payloads;  // every data piece's bytes, in order
    } cases[] = {
        {"one block", long_binary, {}, {"bin+first+final:<300>"}, p300},
        {"header, then runs",
         long_binary,
         {3, 1, 1, 100, 150},
         {"bin+first:a", "bin:<100>", "bin:<150>", "bin+final:<49>"},
         p300},
        {"header and one byte", long_binary, {5, 299}, {"bin+first:a", "bin+final:<299>"}, p300},
        {"the end with the next frame",
         cat({long_binary, ping}),
         {200, 200},
         {"bin+first:<196>", "bin+final:<104>", "ping:p"},
         p300},
        {"fragments in pieces",
         cat({long_first, ping, long_last}),
         {10, 300, 100},
         {"text+first:ahovcj", "text:<294>", "ping:p", "text:<99>", "text+final:<151>"},
         p300 + p250},
        {"a whole last fragment in pieces",
         cat({long_first, ping, long_last}),
         {10, 300, 300},
         {"text+first:ahovcj", "text:<294>", "ping:p", "text+final:<250>"},
         p300 + p250},
        {"a short fragment after a long one",
         cat({long_first, frame(fin | ws_op_continuation, "z")}),
         {100},
         {"text+first:<96>", "text:<204>", "text+final:z"},
         p300 + "z"},
        {"a frame at the limit is whole",
         frame(fin | ws_op_binary, pattern(196)),
         {100},
         {"bin+first+final:<196>"},
         pattern(196)},
        {"one past the limit is not",
         frame(fin | ws_op_binary, pattern(197)),
         {100},
         {"bin+first:<96>", "bin+final:<101>"},
         pattern(197)},
        {"control frames stay whole",
         cat({frame(fin | ws_op_ping, pattern(125))}),
         {2, 100},
         {"ping:<125>"},
         ""},
    };
    for (const auto &c : cases) {
        std::string payloads;
        EXPECT_EQ(feed(c.stream, c.blocks, 200, &payloads), c.expected) << c.name;
        // The log shows long pieces by length only; this catches bytes lost, repeated or out of
        // order between them.
        EXPECT_EQ(payloads, c.payloads) << c.name;
    }
}

TEST(ws_frame, client_header_lengths)
{
    struct {
        uint64_t n;
        // Two bytes, the extended length of 0, 2 or 8, and 4 for the masking key: 126 gives 2 + 2
        // + 4 = 8.
        size_t expected;
    } cases[] = {
        {0, 6}, {125, 6}, {126, 8}, {65535, 8}, {65536, 14}, {UINT64_C(1) << 40, 14},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ws_client_header_len(c.n), c.expected) << c.n;
}

TEST(ws_frame, client_headers_are_exact)
{
    const uint8_t key[4] = {0x11, 0x22, 0x33, 0x44};
    struct {
        uint8_t opcode;
        bool fin;
        uint64_t n;
        // The second byte is the mask bit plus the length or its marker: 125 gives 0xfd, 126 gives
        // 0xfe followed by 0x00 0x7e, and 65536 gives 0xff followed by eight bytes, highest first.
        // The key comes last, as it is.
        bytes expected;
    } cases[] = {
        {ws_op_binary, true, 0, raw({0x82, 0x80, 0x11, 0x22, 0x33, 0x44})},
        {ws_op_text, false, 125, raw({0x01, 0xfd, 0x11, 0x22, 0x33, 0x44})},
        {ws_op_binary, true, 126, raw({0x82, 0xfe, 0x00, 0x7e, 0x11, 0x22, 0x33, 0x44})},
        {ws_op_continuation, true, 65535, raw({0x80, 0xfe, 0xff, 0xff, 0x11, 0x22, 0x33, 0x44})},
        {ws_op_binary, true, 65536, raw({0x82, 0xff, 0, 0, 0, 0, 0, 1, 0, 0, 0x11, 0x22, 0x33, 0x44})},
        {ws_op_close, true, 2, raw({0x88, 0x82, 0x11, 0x22, 0x33, 0x44})},
        {ws_op_pong, true, 0x0102030405ULL,
         raw({0x8a, 0xff, 0, 0, 0, 1, 2, 3, 4, 5, 0x11, 0x22, 0x33, 0x44})},
    };
    for (const auto &c : cases) {
        // Room to spare behind the longest header; the filler written next shows any byte beyond
        // the returned length.
        uint8_t out[ws_max_header_len + 2];
        memset(out, 0xee, sizeof(out));
        size_t len = ws_write_client_header(out, c.opcode, c.fin, c.n, key);
        EXPECT_EQ(bytes(out, out + len), c.expected) << c.n;
        // Both functions must agree, because callers size their buffer with one and fill it with
        // the other, as the round trip below does.
        EXPECT_EQ(len, ws_client_header_len(c.n)) << c.n;
        EXPECT_EQ(out[len], 0xee) << c.n;  // nothing written past it
    }
}

TEST(ws_frame, masked_frame_round_trips)
{
    // A frame masked in pieces at any split, read back with the key.
    const uint8_t key[4] = {0xa5, 0x01, 0xff, 0x3c};
    for (size_t n : {0, 1, 7, 125, 126, 1000}) {
        std::string payload = pattern(n);
        bytes f(ws_client_header_len(n) + n);
        size_t h = ws_write_client_header(f.data(), ws_op_binary, true, n, key);
        const auto *src = reinterpret_cast<const uint8_t *>(payload.data());
        // For 1000 bytes the split is at 333, which is 1 past a multiple of 4, so the second call
        // has to start in the middle of the key. Its last argument tells it where. For 0 and 1
        // bytes the first part is empty.
        size_t split = n / 3;
        ws_mask_copy(f.data() + h, src, split, key, 0);
        ws_mask_copy(f.data() + h + split, src + split, n - split, key, split);
        for (size_t i = 0; i < n; i++)
            ASSERT_EQ(f[h + i], src[i] ^ key[i % 4]) << n << " at " << i;
        // Masking is an XOR, so applying it again restores the text. The key is read from the last
        // four bytes of the header, which also proves that the writer put it there.
        ws_mask_copy(f.data() + h, f.data() + h, n, f.data() + h - 4, 0);
        EXPECT_EQ(std::string(f.begin() + h, f.end()), payload) << n;
    }
}

// The control frames the client sends (the session's pings, pongs and
// closes, the diagnosis's close), read back by the test side's reader.
TEST(ws_frame, client_control_frames_read_back)
{
    const uint8_t key[4] = {0x37, 0xfa, 0x21, 0x3d};
    const std::string long_payload = pattern(ws_max_control_payload);
    struct {
        const char *name;
        uint8_t opcode;
        std::string payload;
    } cases[] = {
        {"empty ping", ws_op_ping, ""},
        {"pong with a payload", ws_op_pong, "Hello"},
        {"pong at the control limit", ws_op_pong, long_payload},
        {"close with a code", ws_op_close, std::string("\x03\xe8", 2)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Sized for the longest header, so the frame usually fills only part of it; the bytes past
        // n must not reach the reader below.
        bytes f(ws_max_header_len + c.payload.size());
        const size_t n = ws_write_client_control(
            f.data(), c.opcode, reinterpret_cast<const uint8_t *>(c.payload.data()), c.payload.size(), key);
        EXPECT_EQ(n, ws_client_header_len(c.payload.size()) + c.payload.size());
        const std::string wire(f.begin(), f.begin() + static_cast<long>(n));
        auto read = ws_frames::read_client_frames(wire).frames;
        // An ASSERT, since the lines below index the first frame.
        ASSERT_EQ(read.size(), 1u);
        EXPECT_EQ(read[0].opcode, c.opcode);
        EXPECT_TRUE(read[0].fin);
        EXPECT_TRUE(read[0].masked);
        // The reader hands back the payload unmasked, so it equals what went in.
        EXPECT_EQ(read[0].payload, c.payload);
    }
    // The masked "Hello" of RFC 6455, section 5.7, byte for byte.
    bytes hello(ws_max_header_len + 5);
    // Written into a buffer that is large enough, then cut to the returned length. 'H' is 0x48,
    // and XOR 0x37 gives 0x7f; the fifth letter uses the first key byte again, so 'o', 0x6f,
    // becomes 0x58.
    hello.resize(ws_write_client_control(hello.data(), ws_op_text, reinterpret_cast<const uint8_t *>("Hello"),
                                         5, key));
    EXPECT_EQ(hello, (bytes{0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}));
}

TEST(ws_frame, client_close_frames_carry_their_code)
{
    const uint8_t key[4] = {1, 2, 3, 4};
    struct {
        uint16_t code;
        // The code goes out high byte first: 1000 is 0x03e8 and 1009 is 0x03f1. A code of 0 stands
        // for none and gives an empty payload.
        std::string payload;
    } cases[] = {{1000, std::string("\x03\xe8", 2)}, {1009, std::string("\x03\xf1", 2)}, {0, ""}};
    for (const auto &c : cases) {
        bytes f(ws_max_header_len + 2);
        // The frame is written while the arguments are evaluated, before the string copies from f.
        // The buffer is not resized by that, so f.begin() stays valid.
        const std::string wire(f.begin(),
                               f.begin() + static_cast<long>(ws_write_client_close(f.data(), c.code, key)));
        auto read = ws_frames::read_client_frames(wire).frames;
        ASSERT_EQ(read.size(), 1u) << c.code;
        EXPECT_EQ(read[0].opcode, ws_op_close) << c.code;
        EXPECT_EQ(read[0].payload, c.payload) << c.code;
    }
}

TEST(ws_frame, mask_copy_matches_a_byte_loop)
{
    const uint8_t key[4] = {0x12, 0x9a, 0xf0, 0x07};
    // Aligned to 16, so that s and d below are the true misalignments. The furthest byte used is
    // at 7 + 40 = 47, which leaves room for the guard bytes behind it.
    alignas(16) uint8_t src_area[64], dst_area[64], expected[64];
    for (size_t i = 0; i < sizeof(src_area); i++)
        src_area[i] = static_cast<uint8_t>(i * 37 + 5);
    // Two full turns of the 4-byte key, so that starting positions beyond the key's length are
    // covered as well.
    for (uint64_t offset = 0; offset < 8; offset++) {
        for (size_t n = 0; n <= 40; n++) {
            for (size_t s = 0; s < 8; s++) {
                const uint8_t *src = src_area + s;
                // The plain definition of masking, one byte at a time, serves as the reference for
                // every destination below.
                for (size_t i = 0; i < n; i++)
                    expected[i] = src[i] ^ key[(offset + i) % 4];
                for (size_t d = 0; d < 8; d++) {
                    // Filled again for each run, so that the bytes around the destination reveal a
                    // stray write.
                    memset(dst_area, 0xee, sizeof(dst_area));
                    ws_mask_copy(dst_area + d, src, n, key, offset);
                    ASSERT_EQ(memcmp(dst_area + d, expected, n), 0)
                        << offset << " " << n << " " << s << " " << d;
                    ASSERT_EQ(dst_area[d + n], 0xee) << "wrote past the end";
                    // At d = 0 there is no byte before the destination within the array.
                    if (d) {
                        ASSERT_EQ(dst_area[d - 1], 0xee) << "wrote before the start";
                    }
                }
                // In place, at the same misalignment.
                uint8_t inplace[64];
                // A fresh copy each time. src_area itself is never changed, so expected still
                // applies.
                memcpy(inplace, src_area, sizeof(inplace));
                ws_mask_copy(inplace + s, inplace + s, n, key, offset);
                ASSERT_EQ(memcmp(inplace + s, expected, n), 0)
                    << "in place " << offset << " " << n << " " << s;
                // The bytes behind the masked range must still equal the source.
                ASSERT_EQ(memcmp(inplace + s + n, src_area + s + n, sizeof(inplace) - s - n), 0);
            }
        }
    }
}

TEST(ws_frame, close_payloads_table)
{
    struct {
        bytes payload;
        // The first two bytes, high byte first, reported even when the payload is refused: 1004 is
        // read but not valid. Below two bytes it is 0.
        uint16_t code;
        // An empty payload is valid. Otherwise the code must be acceptable, with the edges of the
        // upper range tested at 2999, 3000, 4999 and 5000, and the reason after it must be
        // well-formed UTF-8.
        bool valid;
    } cases[] = {
        {raw({}), 0, true},
        {raw({0x03}), 0, false},  // one byte cannot hold a code
        {raw({0x03, 0xe8}), 1000, true},
        {raw({0x03, 0xeb}), 1003, true},
        {raw({0x03, 0xec}), 1004, false},  // reserved
        {raw({0x03, 0xed}), 1005, false},  // never sent
        {raw({0x03, 0xee}), 1006, false},
        {raw({0x03, 0xef}), 1007, true},
        {raw({0x03, 0xf3}), 1011, true},
        {raw({0x03, 0xf4}), 1012, false},
        {raw({0x03, 0xe7}), 999, false},
        {raw({0x0b, 0xb7}), 2999, false},
        {raw({0x0b, 0xb8}), 3000, true},
        {raw({0x13, 0x87}), 4999, true},
        {raw({0x13, 0x88}), 5000, false},
        {raw({0x03, 0xe8, 'b', 'y', 'e'}), 1000, true},
        {raw({0x03, 0xe8, 0xc3, 0xa9}), 1000, true},              // é
        {raw({0x03, 0xe8, 0xe2, 0x82, 0xac}), 1000, true},        // €
        {raw({0x03, 0xe8, 0xf0, 0x9f, 0x98, 0x80}), 1000, true},  // U+1F600
        {raw({0x03, 0xe8, 0xf4, 0x8f, 0xbf, 0xbf}), 1000, true},  // U+10FFFF
        {raw({0x03, 0xe8, 0xc3}), 1000, false},                   // cut short
        {raw({0x03, 0xe8, 0xe2, 0x82}), 1000, false},
        {raw({0x03, 0xe8, 0x80}), 1000, false},                    // lone continuation byte
        {raw({0x03, 0xe8, 0xc0, 0xaf}), 1000, false},              // overlong '/'
        {raw({0x03, 0xe8, 0xe0, 0x80, 0xaf}), 1000, false},        // overlong, 3 bytes
        {raw({0x03, 0xe8, 0xed, 0xa0, 0x80}), 1000, false},        // surrogate
        {raw({0x03, 0xe8, 0xf4, 0x90, 0x80, 0x80}), 1000, false},  // past U+10FFFF
        {raw({0x03, 0xe8, 0xff}), 1000, false},
        {raw({0x03, 0xe8, 0xc3, 0x28}), 1000, false},  // bad second byte
    };
    for (const auto &c : cases) {
        // An empty vector may give a null pointer, so for a length of 0 both functions must not
        // read.
        EXPECT_EQ(ws_close_code(c.payload.data(), c.payload.size()), c.code) << c.payload.size();
        EXPECT_EQ(ws_close_payload_valid(c.payload.data(), c.payload.size()), c.valid)
            << "code " << c.code << ", " << c.payload.size() << " bytes";
    }
}

TEST(ws_frame, close_reason_cut_inside_a_character_is_invalid)
{
    // The rest of the character follows in memory but not within the length.
    const bytes cases[] = {
        raw({0x03, 0xe8, 0xc3, 0xa9}),
        raw({0x03, 0xe8, 0xe2, 0x82, 0xac}),
        raw({0x03, 0xe8, 'o', 'k', 0xf0, 0x9f, 0x98, 0x80}),
    };
    for (const bytes &c : cases) {
        // The whole payload has to be valid first, or the refusals below would prove nothing about
        // the cut.
        ASSERT_TRUE(ws_close_payload_valid(c.data(), c.size()));
        // Steps back over continuation bytes, 0x80 to 0xbf, to the lead byte of the last
        // character. In the third row it goes from index 7 to 4, so the cuts are at 5, 6 and 7.
        size_t start = c.size() - 1;
        while (c[start] >= 0x80 && c[start] < 0xc0)
            start--;
        // Starts one past the lead byte, because a cut right before it would leave a complete and
        // valid reason.
        for (size_t cut = start + 1; cut < c.size(); cut++)
            EXPECT_FALSE(ws_close_payload_valid(c.data(), cut)) << c.size() << " cut to " << cut;
    }
}

// --- Pieces of long messages ---------------------------------------------------

TEST(ws_reader, pieces_across_blocks_join_into_the_payloads)
{
    // Long fragments in pieces across blocks give the same message as whole.
    std::string a = pattern(500), b = pattern(333);
    bytes stream = cat({frame(ws_op_binary, a), frame(fin | ws_op_ping, "p"),
                        frame(fin | ws_op_continuation, b), frame(fin | ws_op_binary, "tail")});
    // Ten sizes, 1, 8, 15 and so on up to 64, so the block borders fall at different places in
    // headers and payloads.
    for (size_t block = 1; block <= 64; block += 7) {
        ws_reader reader;
        // Both fragments, 504 and 337 bytes with their headers, exceed this limit and can arrive
        // in pieces, while the ping and "tail" stay whole.
        ws_reader_reset(&reader, 200);
        std::string gathered;
        log_t messages;
        bytes pending;
        for (size_t pos = 0; pos < stream.size(); pos += block) {
            pending.insert(pending.end(), stream.begin() + pos,
                           stream.begin() + std::min(stream.size(), pos + block));
            size_t off = 0, consumed = 0;
            for (;;) {
                ws_event ev = ws_reader_next(&reader, pending.data() + off, pending.size() - off, &consumed);
                if (ev.kind == ws_event_kind::need_more)
                    break;
                ASSERT_NE(ev.kind, ws_event_kind::protocol_error);
                off += consumed;
                // The ping between the fragments is passed over and leaves the gathered bytes
                // alone.
                if (ev.kind != ws_event_kind::piece)
                    continue;
                // Set on the first piece of a message, not of each fragment, so the pieces of b
                // are added to those of a.
                if (ev.first)
                    gathered.clear();
                gathered.append(reinterpret_cast<const char *>(ev.data), ev.len);
                if (ev.final)
                    messages.push_back(gathered);
            }
            // Done only after the inner loop, because the events point into pending and erasing
            // moves its bytes.
            pending.erase(pending.begin(), pending.begin() + off);
        }
        EXPECT_EQ(messages, (log_t{a + b, "tail"})) << "blocks of " << block;
    }
}
