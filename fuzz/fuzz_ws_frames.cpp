// Received WebSocket frames: a stream of server frames read by ws_reader_next
// in blocks, as the client reads them (unconsumed bytes kept in front of the
// next block), data pieces gathered into their messages. What comes out
// must be what a plain parse of the whole stream at once finds: the same
// control frames, the same messages, the same error, and the same unfinished
// message at the end. Also round-trips client frames: ws_write_client_header
// and ws_mask_copy in pieces, read back and unmasked.
//
// Input: [limit][block sizes: 4 bytes] then the stream. Limit 0: every frame
// whole; else whole_frame_limit = 139 + 4 * (limit - 1). Blocks are 1 + the
// size byte long, the four sizes taken in turn.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "tunnel/wire/ws_frame.h"

using namespace Pontra;

namespace {

using log_t = std::vector<std::string>;

std::string text(const char *prefix, const uint8_t *data, size_t len)
{
    return prefix + std::string(reinterpret_cast<const char *>(data), len);
}

// What a caller sees: control frames, whole messages, an error, and what is
// held of an unfinished message.
struct outcome {
    log_t events;
    bool error = false;
    bool held = false;
    std::string held_bytes;
};

// The plain parse: the whole stream at hand, one frame after another.
outcome parse_at_once(const uint8_t *s, size_t size, size_t limit)
{
    outcome out;
    bool in_message = false;
    uint8_t message_opcode = 0;
    std::string message;
    size_t pos = 0;
    while (size - pos >= 2) {
        const uint8_t op = s[pos] & 0x0f;
        const bool fin = s[pos] & 0x80;
        const bool control = op >= 8;
        uint64_t n = s[pos + 1] & 0x7f;
        bool bad = (s[pos + 1] & 0x80) || (s[pos] & 0x70) || (op > 2 && op < 8) || op > 10 ||
                   (control && (!fin || n > 125)) || (op == 0 && !in_message) ||
                   ((op == 1 || op == 2) && in_message);
        if (bad) {
            out.error = true;
            break;
        }
        size_t header = n == 126 ? 4 : n == 127 ? 10 : 2;
        if (size - pos < header)
            break;
        if (header > 2) {
            n = 0;
            for (size_t i = 2; i < header; i++)
                n = n << 8 | s[pos + i];
            if (header == 10 && (n >> 63)) {
                out.error = true;
                break;
            }
        }
        const uint8_t *payload = s + pos + header;
        const uint64_t here = size - pos - header;
        const bool whole = control || n == 0 || limit == 0 || n + header <= limit;
        if (whole && here < n)
            break;
        if (control) {
            static const char *names[] = {"close:", "ping:", "pong:"};
            out.events.push_back(text(names[op - 8], payload, n));
            pos += header + n;
            continue;
        }
        const size_t take = n < here ? static_cast<size_t>(n) : static_cast<size_t>(here);
        if (take == 0 && n > 0)
            break;  // a header alone is not taken
        if (op != 0) {
            in_message = true;
            message_opcode = op;
            message.clear();
        }
        message.append(reinterpret_cast<const char *>(payload), take);
        if (take < n)
            break;
        pos += header + take;
        if (fin) {
            out.events.push_back((message_opcode == 1 ? "text:" : "bin:") + message);
            in_message = false;
        }
    }
    out.held = in_message;
    if (in_message)
        out.held_bytes = message;
    return out;
}

// The reader in blocks, as the client drives it.
outcome read_in_blocks(const uint8_t *s, size_t size, size_t limit, const uint8_t sizes[4])
{
    outcome out;
    ws_reader reader;
    ws_reader_reset(&reader, limit);
    // The message being gathered, while one is open.
    std::vector<uint8_t> held;
    std::vector<uint8_t> pending;
    bool message_open = false;
    uint8_t opcode = 0;
    for (size_t pos = 0, i = 0; pos < size && !out.error; i++) {
        size_t n = 1 + static_cast<size_t>(sizes[i % 4]);
        if (n > size - pos)
            n = size - pos;
        pending.insert(pending.end(), s + pos, s + pos + n);
        pos += n;

        // Exactly the bytes at hand, so a read past them is caught.
        const size_t len = pending.size();
        auto *block = static_cast<uint8_t *>(malloc(len));
        fuzz_check(block != nullptr);
        memcpy(block, pending.data(), len);
        size_t off = 0;
        for (;;) {
            size_t consumed = 12345;
            ws_event ev = ws_reader_next(&reader, block + off, len - off, &consumed);
            fuzz_check(consumed <= len - off);
            if (ev.kind == ws_event_kind::need_more) {
                fuzz_check(consumed == 0);
                break;
            }
            if (ev.kind == ws_event_kind::protocol_error) {
                fuzz_check(ev.error != nullptr);
                out.error = true;
                break;
            }
            fuzz_check(consumed > 0);
            fuzz_check(ev.data >= block + off && ev.len <= consumed &&
                       ev.data + ev.len <= block + off + consumed);
            off += consumed;
            switch (ev.kind) {
            case ws_event_kind::close:
                fuzz_check(ev.len <= ws_max_control_payload);
                out.events.push_back(text("close:", ev.data, ev.len));
                (void)ws_close_payload_valid(ev.data, ev.len);
                break;
            case ws_event_kind::ping:
                fuzz_check(ev.len <= ws_max_control_payload);
                out.events.push_back(text("ping:", ev.data, ev.len));
                break;
            case ws_event_kind::pong:
                fuzz_check(ev.len <= ws_max_control_payload);
                out.events.push_back(text("pong:", ev.data, ev.len));
                break;
            case ws_event_kind::piece: {
                fuzz_check(ev.message_opcode == ws_op_text || ev.message_opcode == ws_op_binary);
                fuzz_check(ev.first == !message_open);
                if (ev.first)
                    opcode = ev.message_opcode;
                fuzz_check(ev.message_opcode == opcode);
                message_open = !ev.final;
                const char *name = opcode == ws_op_text ? "text:" : "bin:";
                if (ev.first)
                    held.clear();
                held.insert(held.end(), ev.data, ev.data + ev.len);
                if (ev.final) {
                    out.events.push_back(text(name, held.data(), held.size()));
                    held.clear();
                }
                break;
            }
            case ws_event_kind::need_more:
            case ws_event_kind::protocol_error:
                break;
            }
        }
        pending.assign(block + off, block + len);
        free(block);
    }
    if (!out.error)
        fuzz_check(reader.in_message == message_open);
    out.held = message_open;
    if (message_open)
        out.held_bytes.assign(held.begin(), held.end());
    return out;
}

// A client frame carrying the stream as its payload, masked in pieces of the
// block sizes, must read back as written and unmask to the payload.
void round_trip(const uint8_t *s, size_t size, const uint8_t sizes[4], uint8_t b0)
{
    const uint8_t key[4] = {sizes[0], sizes[1], sizes[2], sizes[3]};
    const uint8_t opcode = b0 & 0x0f;
    const bool fin = b0 & 0x10;
    const size_t header_len = ws_client_header_len(size);
    // One spare byte in front, so the payload sits at an odd address when
    // b0 says so.
    const size_t shift = b0 >> 7;
    std::vector<uint8_t> out(shift + header_len + size + 1, 0xee);
    uint8_t *f = out.data() + shift;
    fuzz_check(ws_write_client_header(f, opcode, fin, size, key) == header_len);

    fuzz_check(f[0] == ((fin ? 0x80 : 0) | opcode));
    fuzz_check(f[1] & 0x80);
    uint64_t n = f[1] & 0x7f;
    size_t ext = n == 126 ? 2 : n == 127 ? 8 : 0;
    fuzz_check(header_len == 2 + ext + 4);
    if (ext) {
        n = 0;
        for (size_t i = 0; i < ext; i++)
            n = n << 8 | f[2 + i];
    }
    fuzz_check(n == size);
    fuzz_check(ext == 0 ? size <= 125 : ext == 2 ? size > 125 && size <= 0xffff : size > 0xffff);
    fuzz_check(memcmp(f + 2 + ext, key, 4) == 0);

    uint8_t *payload = f + header_len;
    for (size_t pos = 0, i = 0; pos < size; i++) {
        size_t piece = 1 + static_cast<size_t>(sizes[i % 4]) / 8;
        if (piece > size - pos)
            piece = size - pos;
        ws_mask_copy(payload + pos, s + pos, piece, key, pos);
        pos += piece;
    }
    for (size_t i = 0; i < size; i++)
        fuzz_check(payload[i] == (s[i] ^ key[i % 4]));
    fuzz_check(payload[size] == 0xee);

    // Unmasked in place, in one call, from a phase other than 0.
    if (size > 0) {
        const size_t skip = sizes[0] % 4 < size ? sizes[0] % 4 : 0;
        for (size_t i = 0; i < skip; i++)
            payload[i] ^= key[i % 4];
        ws_mask_copy(payload + skip, payload + skip, size - skip, key, skip);
        fuzz_check(memcmp(payload, s, size) == 0);
    }
    fuzz_check(payload[size] == 0xee);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 5)
        return 0;
    const size_t limit = data[0] ? 139 + 4 * static_cast<size_t>(data[0] - 1) : 0;
    const uint8_t *sizes = data + 1;
    const uint8_t *stream = data + 5;
    const size_t len = size - 5;

    outcome expected = parse_at_once(stream, len, limit);
    outcome got = read_in_blocks(stream, len, limit, sizes);
    fuzz_check(got.events == expected.events);
    fuzz_check(got.error == expected.error);
    fuzz_check(got.held == expected.held);
    fuzz_check(got.held_bytes == expected.held_bytes);

    round_trip(stream, len, sizes, data[0]);
    return 0;
}
