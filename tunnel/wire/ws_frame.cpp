#include "tunnel/wire/ws_frame.h"

#include <cstdlib>
#include <cstring>

#if defined(__arm__) && !defined(__ARM_NEON)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

namespace Pontra {

namespace {

ws_event make_event(ws_event_kind kind)
{
    ws_event ev{};
    ev.kind = kind;
    return ev;
}

ws_event protocol_error(const char *why)
{
    ws_event ev = make_event(ws_event_kind::protocol_error);
    ev.error = why;
    return ev;
}

ws_event control(ws_event_kind kind, const uint8_t *data, size_t len)
{
    ws_event ev = make_event(kind);
    ev.data = data;
    ev.len = len;
    return ev;
}

ws_event piece(uint8_t opcode, bool first, bool final, const uint8_t *data, size_t len)
{
    ws_event ev = make_event(ws_event_kind::piece);
    ev.message_opcode = opcode;
    ev.first = first;
    ev.final = final;
    ev.data = data;
    ev.len = len;
    return ev;
}

bool is_control(uint8_t opcode)
{
    return opcode & 0x8;
}

// The rest of a frame being delivered in pieces: whatever of its payload is
// here is one piece. Its first piece went out with its header.
ws_event next_piece(ws_reader *reader, const uint8_t *data, size_t len, size_t *consumed)
{
    if (len == 0)
        return make_event(ws_event_kind::need_more);
    size_t n = reader->payload_left < len ? static_cast<size_t>(reader->payload_left) : len;
    if (reader->max_piece && n > reader->max_piece)
        n = reader->max_piece;
    reader->payload_left -= n;
    *consumed = n;
    const bool frame_done = reader->payload_left == 0;
    const bool message_done = frame_done && reader->frame_final;
    if (frame_done) {
        reader->in_frame = false;
        if (reader->frame_final)
            reader->in_message = false;
    }
    return piece(reader->message_opcode, false, message_done, data, n);
}

}  // namespace

void ws_reader_reset(ws_reader *reader, size_t whole_frame_limit)
{
    *reader = ws_reader{};
    reader->whole_frame_limit = whole_frame_limit;
}

namespace {

// What a frame's header says, once all of it is here.
struct frame_header {
    bool fin;
    uint8_t opcode;
    size_t header_len;  // 2, 4 or 10 bytes (a server's frames carry no mask key)
    uint64_t payload_len;
};

// Everything the first two bytes can tell, checked before waiting for the
// rest so that a broken stream is reported as early as possible: null when
// the frame may follow what came before it, else why not.
const char *frame_start_problem(const ws_reader *reader, uint8_t b0, uint8_t b1)
{
    if (b1 & 0x80)
        return "masked frame from the server";
    if (b0 & 0x70)
        return "reserved bit set";
    switch (b0 & 0x0f) {
    case ws_op_continuation:
        return reader->in_message ? nullptr : "continuation without a message";
    case ws_op_text:
    case ws_op_binary:
        return reader->in_message ? "new message while one is unfinished" : nullptr;
    case ws_op_close:
    case ws_op_ping:
    case ws_op_pong:
        if (!(b0 & 0x80))
            return "fragmented control frame";
        if ((b1 & 0x7f) > ws_max_control_payload)
            return "control frame too long";
        return nullptr;
    default:
        return "unknown opcode";
    }
}

enum class header_read { done, need_more, too_long };

// Reads the header whose first two bytes frame_start_problem passed, when
// all of its len bytes are here. Longer encodings of short lengths are
// accepted, as most peers do.
header_read read_frame_header(const uint8_t *data, size_t len, frame_header *h)
{
    h->fin = data[0] & 0x80;
    h->opcode = data[0] & 0x0f;
    const uint8_t len7 = data[1] & 0x7f;
    h->header_len = 2;
    h->payload_len = len7;
    if (len7 == 126) {
        h->header_len = 4;
        if (len < h->header_len)
            return header_read::need_more;
        h->payload_len = static_cast<uint64_t>(data[2]) << 8 | data[3];
    } else if (len7 == 127) {
        h->header_len = 10;
        if (len < h->header_len)
            return header_read::need_more;
        if (data[2] & 0x80)
            return header_read::too_long;
        h->payload_len = 0;
        for (size_t i = 2; i < 10; i++)
            h->payload_len = h->payload_len << 8 | data[i];
    }
    return header_read::done;
}

// Whether the frame is handed on as one event once all of it is here,
// rather than in pieces as its bytes arrive.
bool delivered_whole(const ws_reader *reader, const frame_header &h)
{
    const size_t limit = reader->whole_frame_limit;
    return is_control(h.opcode) || h.payload_len == 0 || limit == 0 ||
           (limit >= h.header_len && h.payload_len <= limit - h.header_len);
}

// A frame delivered whole, its n payload bytes at payload: a control frame,
// or a data frame as one piece, which begins or continues its message.
ws_event whole_frame(ws_reader *reader, const frame_header &h, const uint8_t *payload, size_t n)
{
    switch (h.opcode) {
    case ws_op_close:
        return control(ws_event_kind::close, payload, n);
    case ws_op_ping:
        return control(ws_event_kind::ping, payload, n);
    case ws_op_pong:
        return control(ws_event_kind::pong, payload, n);
    case ws_op_continuation:
        reader->in_message = !h.fin;
        return piece(reader->message_opcode, false, h.fin, payload, n);
    default:
        reader->message_opcode = h.opcode;
        reader->in_message = !h.fin;
        return piece(h.opcode, true, h.fin, payload, n);
    }
}

// The first piece of a long data frame: the here (> 0) payload bytes that
// follow its header, up to max_piece; the reader keeps count of the rest,
// which next_piece hands on.
ws_event first_piece(ws_reader *reader, const frame_header &h, const uint8_t *payload, uint64_t here,
                     size_t *consumed)
{
    size_t n = h.payload_len < here ? static_cast<size_t>(h.payload_len) : static_cast<size_t>(here);
    if (reader->max_piece && n > reader->max_piece)
        n = reader->max_piece;
    *consumed = h.header_len + n;
    const bool first = h.opcode != ws_op_continuation;
    if (first)
        reader->message_opcode = h.opcode;
    reader->payload_left = h.payload_len - n;
    reader->frame_final = h.fin;
    if (reader->payload_left) {
        reader->in_frame = true;
        reader->in_message = true;
    } else {
        reader->in_message = !h.fin;
    }
    return piece(reader->message_opcode, first, h.fin && reader->payload_left == 0, payload, n);
}

}  // namespace

ws_event ws_reader_next(ws_reader *reader, const uint8_t *data, size_t len, size_t *consumed)
{
    *consumed = 0;
    if (reader->in_frame)
        return next_piece(reader, data, len, consumed);
    if (len < 2)
        return make_event(ws_event_kind::need_more);
    if (const char *why = frame_start_problem(reader, data[0], data[1]))
        return protocol_error(why);

    frame_header h;
    switch (read_frame_header(data, len, &h)) {
    case header_read::need_more:
        return make_event(ws_event_kind::need_more);
    case header_read::too_long:
        return protocol_error("frame length too large");
    case header_read::done:
        break;
    }

    const uint8_t *payload = data + h.header_len;
    const uint64_t here = len - h.header_len;
    if (delivered_whole(reader, h)) {
        if (h.payload_len > here)
            return make_event(ws_event_kind::need_more);
        const size_t n = static_cast<size_t>(h.payload_len);
        *consumed = h.header_len + n;
        return whole_frame(reader, h, payload, n);
    }
    // A long data frame: its header goes together with the payload bytes
    // that follow it, so a header alone is not consumed and the caller keeps
    // it until a payload byte arrives (payload_len > 0 here).
    if (here == 0)
        return make_event(ws_event_kind::need_more);
    return first_piece(reader, h, payload, here, consumed);
}

size_t ws_client_header_len(uint64_t n)
{
    if (n <= 125)
        return 2 + 4;
    if (n <= 0xffff)
        return 4 + 4;
    return 10 + 4;
}

size_t ws_write_client_header(uint8_t *out, uint8_t opcode, bool fin, uint64_t n, const uint8_t mask_key[4])
{
    out[0] = static_cast<uint8_t>((fin ? 0x80 : 0) | (opcode & 0x0f));
    size_t pos = 2;
    if (n <= 125) {
        out[1] = static_cast<uint8_t>(0x80 | n);
    } else if (n <= 0xffff) {
        out[1] = 0x80 | 126;
        out[2] = static_cast<uint8_t>(n >> 8);
        out[3] = static_cast<uint8_t>(n);
        pos = 4;
    } else {
        out[1] = 0x80 | 127;
        for (int i = 0; i < 8; i++)
            out[2 + i] = static_cast<uint8_t>(n >> (56 - 8 * i));
        pos = 10;
    }
    memcpy(out + pos, mask_key, 4);
    return pos + 4;
}

size_t ws_write_client_control(uint8_t *out, uint8_t opcode, const uint8_t *payload, size_t len,
                               const uint8_t mask_key[4])
{
    const size_t header = ws_write_client_header(out, opcode, true, len, mask_key);
    ws_mask_copy(out + header, payload, len, mask_key, 0);
    return header + len;
}

size_t ws_write_client_close(uint8_t *out, uint16_t code, const uint8_t mask_key[4])
{
    const uint8_t payload[2] = {static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code & 0xff)};
    return ws_write_client_control(out, ws_op_close, payload, code ? sizeof(payload) : 0, mask_key);
}

namespace {

// The masking loops, inlined into each build of ws_mask_copy below.
inline __attribute__((always_inline)) void mask_copy(uint8_t *dst, const uint8_t *src, size_t n,
                                                     const uint8_t mask_key[4], uint64_t offset)
{
    // key[i] masks the byte i positions after the current one; written out
    // far enough that a rotation by up to 3 still has 16 bytes to read.
    uint8_t key[20];
    for (size_t i = 0; i < sizeof(key); i++)
        key[i] = mask_key[(offset + i) & 3];
    size_t phase = 0;

    // Bytes one at a time until dst is on an 8-byte boundary, so the stores
    // of the loops below are aligned (loads may not be when src is not).
    size_t head = (8 - (reinterpret_cast<uintptr_t>(dst) & 7)) & 7;
    if (head > n)
        head = n;
    for (size_t i = 0; i < head; i++)
        dst[i] = src[i] ^ key[i & 3];
    phase = head & 3;
    dst += head;
    src += head;
    n -= head;

    // The key repeats every 4 bytes, so one 16-byte vector of it, read in
    // memory order, masks every step alike. The compiler maps the vector to
    // SIMD registers where the target has them and to words where not.
    typedef uint8_t bytes16 __attribute__((vector_size(16)));
    bytes16 vector_key;
    memcpy(&vector_key, key + phase, 16);
    for (; n >= 32; n -= 32, dst += 32, src += 32) {
        bytes16 a, b;
        memcpy(&a, src, 16);
        memcpy(&b, src + 16, 16);
        a ^= vector_key;
        b ^= vector_key;
        memcpy(dst, &a, 16);
        memcpy(dst + 16, &b, 16);
    }
    uint64_t word_key;
    memcpy(&word_key, key + phase, 8);
    for (; n >= 8; n -= 8, dst += 8, src += 8) {
        uint64_t word;
        memcpy(&word, src, 8);
        word ^= word_key;
        memcpy(dst, &word, 8);
    }
    for (size_t i = 0; i < n; i++)
        dst[i] = src[i] ^ key[phase + i];
}

}  // namespace

#if defined(__arm__) && !defined(__ARM_NEON)
// Debian's armhf baseline has no NEON, so the vector loop above becomes
// words; most cameras' cores have NEON, and there the same loop in NEON
// registers costs about a third of the instructions. Chosen once by the CPU.
namespace {

__attribute__((target("fpu=neon"))) void mask_copy_neon(uint8_t *dst, const uint8_t *src, size_t n,
                                                        const uint8_t mask_key[4], uint64_t offset)
{
    mask_copy(dst, src, n, mask_key, offset);
}

void mask_copy_words(uint8_t *dst, const uint8_t *src, size_t n, const uint8_t mask_key[4], uint64_t offset)
{
    mask_copy(dst, src, n, mask_key, offset);
}

}  // namespace

void ws_mask_copy(uint8_t *dst, const uint8_t *src, size_t n, const uint8_t mask_key[4], uint64_t offset)
{
    static void (*const masker)(uint8_t *, const uint8_t *, size_t, const uint8_t *, uint64_t) =
        (getauxval(AT_HWCAP) & HWCAP_NEON) ? mask_copy_neon : mask_copy_words;
    masker(dst, src, n, mask_key, offset);
}
#else
// Aligned to a cache line, so that where its loops land does not move with
// the code before it in this file: a shift of 16 bytes once cost a sixth of
// its speed on x86 (bench/frame_codec_bench).
__attribute__((aligned(64))) void ws_mask_copy(uint8_t *dst, const uint8_t *src, size_t n,
                                               const uint8_t mask_key[4], uint64_t offset)
{
    mask_copy(dst, src, n, mask_key, offset);
}
#endif

uint16_t ws_close_code(const uint8_t *payload, size_t len)
{
    if (len < 2)
        return 0;
    return static_cast<uint16_t>(payload[0] << 8 | payload[1]);
}

namespace {

// Well-formed UTF-8: shortest encodings only, no surrogates, nothing past
// U+10FFFF.
bool valid_utf8(const uint8_t *s, size_t len)
{
    size_t i = 0;
    while (i < len) {
        uint8_t c = s[i];
        if (c < 0x80) {
            i++;
            continue;
        }
        size_t extra;
        uint8_t lo = 0x80, hi = 0xbf;  // allowed range of the second byte
        if (c >= 0xc2 && c <= 0xdf) {
            extra = 1;
        } else if (c >= 0xe0 && c <= 0xef) {
            extra = 2;
            if (c == 0xe0)
                lo = 0xa0;
            else if (c == 0xed)
                hi = 0x9f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            extra = 3;
            if (c == 0xf0)
                lo = 0x90;
            else if (c == 0xf4)
                hi = 0x8f;
        } else {
            return false;
        }
        if (len - i <= extra)
            return false;
        if (s[i + 1] < lo || s[i + 1] > hi)
            return false;
        for (size_t k = 2; k <= extra; k++) {
            if ((s[i + k] & 0xc0) != 0x80)
                return false;
        }
        i += extra + 1;
    }
    return true;
}

}  // namespace

bool ws_close_payload_valid(const uint8_t *payload, size_t len)
{
    if (len == 0)
        return true;
    if (len == 1)
        return false;
    uint16_t code = ws_close_code(payload, len);
    bool known =
        (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1011) || (code >= 3000 && code <= 4999);
    return known && valid_utf8(payload + 2, len - 2);
}

}  // namespace Pontra
