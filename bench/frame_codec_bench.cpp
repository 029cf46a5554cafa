// The WebSocket frame work of the tunnel, ours against Debian's libwslay frame
// codec, on the same bytes in memory: receiving a stream of server frames
// (4,099-byte data messages, as the cloud sends them) and sending masked
// client frames of the same size. No sockets, no TLS: only what the codec
// costs per byte.
//
//   build/bench/frame_codec_bench [MiB]        CPU s per GiB of each
//   valgrind --tool=callgrind build/bench/frame_codec_bench 64
//                                              instructions, repeatable
//
// Prints figures; asserts only that both codecs saw the same payload bytes.
#include <wslay/wslay.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "tests/support/ws_frames.h"
#include "tunnel/wire/ws_frame.h"

using namespace Pontra;

namespace {

constexpr size_t payload_len = 4099;  // "D", client id, 4096 bytes

double cpu_now()
{
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A stream of unmasked binary frames, as a server sends them.
std::vector<uint8_t> server_stream(size_t frames)
{
    std::vector<uint8_t> out;
    out.reserve(frames * (payload_len + 4));
    std::vector<uint8_t> payload(payload_len);
    for (size_t i = 0; i < frames; i++) {
        for (size_t j = 0; j < payload_len; j++)
            payload[j] = static_cast<uint8_t>(i * 31 + j);
        ws_frames::append_server_frame(out, ws_frames::fin_bit | ws_op_binary, payload.data(),
                                       payload.size());
    }
    return out;
}

// The stream is read in blocks of this size, as TLS hands it on.
constexpr size_t block = 16 * 1024;

// Samples every 512th byte of the payload stream, wherever the pieces fall.
struct sampler {
    uint64_t sum = 0;
    uint64_t offset = 0;
    uint64_t pieces = 0;

    void add(const uint8_t *p, size_t n)
    {
        pieces++;
        size_t i = static_cast<size_t>((512 - offset % 512) % 512);
        for (; i < n; i += 512)
            sum = sum * 1099511628211ull + p[i];
        offset += n;
    }
};

uint64_t pieces_ours, pieces_wslay;

uint64_t receive_ours(const std::vector<uint8_t> &stream)
{
    ws_reader reader;
    ws_reader_reset(&reader, 64 * 1024);
    std::vector<uint8_t> buf(64 * 1024);
    size_t have = 0, pos = 0, fed = 0;
    sampler sum;
    for (;;) {
        size_t used = 0;
        ws_event ev = ws_reader_next(&reader, buf.data() + pos, have - pos, &used);
        pos += used;
        if (ev.kind == ws_event_kind::piece) {
            sum.add(ev.data, ev.len);
            continue;
        }
        if (ev.kind != ws_event_kind::need_more) {
            fprintf(stderr, "ours: unexpected event\n");
            exit(1);
        }
        if (fed == stream.size())
            break;
        memmove(buf.data(), buf.data() + pos, have - pos);
        have -= pos;
        pos = 0;
        size_t n = std::min(block, std::min(buf.size() - have, stream.size() - fed));
        memcpy(buf.data() + have, stream.data() + fed, n);  // the decrypting read
        have += n;
        fed += n;
    }
    pieces_ours = sum.pieces;
    return sum.sum;
}

struct wslay_source {
    const std::vector<uint8_t> *stream;
    size_t fed;
    std::vector<uint8_t> *sink;
};

ssize_t wslay_recv(uint8_t *buf, size_t len, int, void *user)
{
    auto *src = static_cast<wslay_source *>(user);
    size_t n = std::min(len, src->stream->size() - src->fed);
    if (!n)
        return 0;
    memcpy(buf, src->stream->data() + src->fed, n);
    src->fed += n;
    return static_cast<ssize_t>(n);
}

ssize_t wslay_send(const uint8_t *data, size_t len, int, void *user)
{
    auto *src = static_cast<wslay_source *>(user);
    src->sink->insert(src->sink->end(), data, data + len);
    return static_cast<ssize_t>(len);
}

int wslay_mask(uint8_t *buf, size_t len, void *)
{
    memset(buf, 0x5a, len);
    return 0;
}

uint64_t receive_wslay(const std::vector<uint8_t> &stream)
{
    std::vector<uint8_t> sink;
    wslay_source src{&stream, 0, &sink};
    wslay_frame_callbacks callbacks{wslay_send, wslay_recv, wslay_mask};
    wslay_frame_context_ptr ctx;
    wslay_frame_context_init(&ctx, &callbacks, &src);
    sampler sum;
    for (;;) {
        wslay_frame_iocb iocb{};
        ssize_t n = wslay_frame_recv(ctx, &iocb);
        if (n < 0)
            break;  // WSLAY_ERR_WANT_READ at the end of the stream
        sum.add(iocb.data, iocb.data_length);
    }
    wslay_frame_context_free(ctx);
    pieces_wslay = sum.pieces;
    return sum.sum;
}

// Sending: each message becomes a masked frame in an output buffer.
size_t send_ours(const std::vector<uint8_t> &payload, size_t frames, std::vector<uint8_t> &out)
{
    out.clear();
    uint8_t record[16 * 1024];
    size_t n = 0, total = 0;
    const uint8_t key[4] = {0x5a, 0x5a, 0x5a, 0x5a};
    for (size_t i = 0; i < frames; i++) {
        if (sizeof(record) - n < payload.size() + ws_max_header_len) {
            out.insert(out.end(), record, record + n);  // the TLS write
            total += n;
            n = 0;
            if (out.size() > (1u << 20))
                out.clear();
        }
        n += ws_write_client_header(record + n, ws_op_binary, true, payload.size(), key);
        ws_mask_copy(record + n, payload.data(), payload.size(), key, 0);
        n += payload.size();
    }
    return total + n;
}

size_t send_wslay(const std::vector<uint8_t> &payload, size_t frames, std::vector<uint8_t> &out)
{
    out.clear();
    std::vector<uint8_t> unused;
    wslay_source src{&unused, 0, &out};
    wslay_frame_callbacks callbacks{wslay_send, wslay_recv, wslay_mask};
    wslay_frame_context_ptr ctx;
    wslay_frame_context_init(&ctx, &callbacks, &src);
    size_t total = 0;
    for (size_t i = 0; i < frames; i++) {
        wslay_frame_iocb iocb{};
        iocb.fin = 1;
        iocb.opcode = WSLAY_BINARY_FRAME;
        iocb.mask = 1;
        iocb.payload_length = payload.size();
        iocb.data = payload.data();
        iocb.data_length = payload.size();
        ssize_t n = wslay_frame_send(ctx, &iocb);
        if (n < 0)
            break;
        total += static_cast<size_t>(n);
        if (out.size() > (1u << 20))
            out.clear();
    }
    wslay_frame_context_free(ctx);
    return total;
}

}  // namespace

int main(int argc, char **argv)
{
    const size_t mib = argc > 1 ? static_cast<size_t>(atol(argv[1])) : 512;
    const size_t frames = mib * 1024 * 1024 / payload_len;
    const double gib = static_cast<double>(frames * payload_len) / (1024.0 * 1024 * 1024);
    std::vector<uint8_t> stream = server_stream(frames);
    std::vector<uint8_t> payload(payload_len, 0xa5);
    std::vector<uint8_t> out;
    out.reserve(2u << 20);

    double t0 = cpu_now();
    uint64_t a = receive_ours(stream);
    double t1 = cpu_now();
    uint64_t b = receive_wslay(stream);
    double t2 = cpu_now();
    send_ours(payload, frames, out);
    double t3 = cpu_now();
    send_wslay(payload, frames, out);
    double t4 = cpu_now();

    if (a != b) {
        fprintf(stderr, "the codecs disagree on the payload bytes\n");
        return 1;
    }
    printf("%zu frames of %zu payload bytes (%.2f GiB)\n", frames, payload_len, gib);
    printf("receive: ours %.3f s/GiB, libwslay %.3f s/GiB\n", (t1 - t0) / gib, (t2 - t1) / gib);
    // A message handed on in more than one piece must be gathered (copied)
    // before it can be handled; one piece is handled where it lies.
    printf("         pieces per message: ours %.2f, libwslay %.2f\n",
           static_cast<double>(pieces_ours) / static_cast<double>(frames),
           static_cast<double>(pieces_wslay) / static_cast<double>(frames));
    printf("send:    ours %.3f s/GiB, libwslay %.3f s/GiB\n", (t3 - t2) / gib, (t4 - t3) / gib);
    return 0;
}
