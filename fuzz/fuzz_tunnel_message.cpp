// Received tunnel messages: WebSocket fragments reassembled into messages,
// each classified and turned into what the client would queue.
//
// Everything is the client's own code: the reassembly (ws_assemble_piece,
// ws_assembly_done, ws_assembly_release), then classify_message,
// message_client_id, forward_index_valid, the builders, and libwebsockets
// rings freed through destroy_queued_message. Only the choice of frames to
// reassemble (binary ones) is made here, as the client makes it.
//
// Input: records of [flags][length][bytes]. Flags bit 0: binary frame, bit 1:
// first fragment, bit 2: final fragment, bit 3: the length is two bytes
// (little-endian) instead of one. A record whose length runs past the input
// takes what is left.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "tunnel/message.h"
#include "tunnel/ws_frame.h"

using namespace Pontra;

namespace {

struct fragment {
    bool binary, first, final;
    const uint8_t *data;
    size_t len;
};

// Items 0, 1 and 3 name forwards; item 2 is empty, so item 3 is reachable
// only by its index.
std::vector<forward_item> test_forwards()
{
    std::vector<forward_item> list(forward_list_size, forward_item{});
    list[0].protocol = FORWARD_HTTP;
    list[1].protocol = FORWARD_TCP;
    list[3].protocol = FORWARD_HTTPS;
    list[10].protocol = FORWARD_TCP;  // beyond the ten usable items
    return list;
}

// What the client queues, as the WebSocket and a local connection would:
// close messages and echoed data into the send ring, payloads into the local
// ring. A full ring gives up its oldest element, which the ring frees.
struct queues {
    lws_ring *send = lws_ring_create(sizeof(queued_message), message_ring_slots, destroy_queued_message);
    lws_ring *local = lws_ring_create(sizeof(queued_message), message_ring_slots, destroy_queued_message);
    uint32_t send_tail = 0, local_tail = 0;

    ~queues()
    {
        lws_ring_destroy(send);
        lws_ring_destroy(local);
    }

    static void insert(lws_ring *ring, uint32_t *tail, queued_message *m)
    {
        if (!lws_ring_get_count_free_elements(ring)) {
            lws_ring_consume(ring, tail, nullptr, 1);
            lws_ring_update_oldest_tail(ring, *tail);
        }
        fuzz_check(lws_ring_insert(ring, m, 1) == 1);
    }
};

message_kind expected_kind(const uint8_t *msg, size_t len)
{
    if (len == 0)
        return message_kind::ignored;
    if (msg[0] == 'O' && len == 4)
        return message_kind::open;
    if (msg[0] == 'C' && len == 3)
        return message_kind::close;
    if (msg[0] == 'D' && len > 3)
        return message_kind::data;
    return message_kind::ignored;
}

void dispatch(const uint8_t *msg, size_t len, queues &q)
{
    static const std::vector<forward_item> forwards = test_forwards();
    static const std::vector<forward_item> none;

    message_kind kind = classify_message(msg, len, true);
    fuzz_check(kind == expected_kind(msg, len));
    fuzz_check(classify_message(msg, len, false) == message_kind::ignored);

    switch (kind) {
    case message_kind::open: {
        unsigned index = msg[3];
        bool expected = index == 0 || index == 1 || index == 3;
        fuzz_check(forward_index_valid(forwards, index) == expected);
        fuzz_check(!forward_index_valid(none, index));
        break;
    }
    case message_kind::close: {
        uint16_t id = message_client_id(msg);
        queued_message m{};
        fuzz_check(build_close_message(&m, id) == 0);
        fuzz_check(m.len == close_message_len);
        fuzz_check(memcmp(m.buf + message_headroom, msg, len) == 0);
        queues::insert(q.send, &q.send_tail, &m);
        break;
    }
    case message_kind::data: {
        uint16_t id = message_client_id(msg);
        queued_message payload{};
        fuzz_check(build_local_piece(&payload, msg + message_header_len, len - message_header_len) == 0);
        fuzz_check(payload.len == len - message_header_len);
        fuzz_check(memcmp(payload.buf + message_headroom, msg + message_header_len, payload.len) == 0);

        // The same payload sent back must give the received message again.
        queued_message echo{};
        fuzz_check(build_data_message(&echo, id, payload.buf + message_headroom, payload.len) == 0);
        fuzz_check(echo.len == len);
        fuzz_check(memcmp(echo.buf + message_headroom, msg, len) == 0);

        queues::insert(q.local, &q.local_tail, &payload);
        queues::insert(q.send, &q.send_tail, &echo);
        break;
    }
    case message_kind::ignored:
        break;
    }
}

// Takes one fragment as the client does: text frames are not looked at; a
// message in one fragment is used in place, a fragmented one gathered into a
// block of the assembly's own.
void receive(ws_assembly *rx, const fragment &f, queues &q)
{
    if (!f.binary)
        return;
    const uint8_t *msg = nullptr;
    size_t msg_len = 0;
    switch (ws_assemble_piece(rx, f.data, f.len, f.first, f.final, &msg, &msg_len)) {
    case assembly_result::complete:
        fuzz_check(f.final);
        if (f.first)
            fuzz_check(msg == f.data && msg_len == f.len && !rx->buf);
        else
            fuzz_check(msg == rx->buf && msg_len == rx->len);
        dispatch(msg, msg_len, q);
        ws_assembly_done(rx);
        fuzz_check(!rx->buf && rx->len == 0);
        break;
    case assembly_result::incomplete:
        fuzz_check(!f.final && rx->buf);
        break;
    case assembly_result::dropped:
        fuzz_check((f.len == 0 && f.first && f.final) || (!f.first && !rx->buf));
        break;
    case assembly_result::no_memory:
        // Fragments are at most 64 KiB and inputs short: the allocator
        // always has room here.
        fuzz_check(!"no memory for a fragmented message");
        break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    queues q;
    fuzz_check(q.send && q.local);
    ws_assembly rx{};

    size_t pos = 0;
    while (pos < size) {
        uint8_t flags = data[pos++];
        size_t want = 0;
        if (pos < size)
            want = data[pos++];
        if ((flags & 8) && pos < size)
            want |= static_cast<size_t>(data[pos++]) << 8;
        size_t n = want < size - pos ? want : size - pos;

        // Each fragment in a block of exactly its size, as the library's
        // receive buffer would end, so a read past it is caught.
        auto *copy = static_cast<uint8_t *>(malloc(n ? n : 1));
        fuzz_check(copy != nullptr);
        if (n)
            memcpy(copy, data + pos, n);
        pos += n;

        fragment f{(flags & 1) != 0, (flags & 2) != 0, (flags & 4) != 0, copy, n};
        receive(&rx, f, q);
        free(copy);
    }
    ws_assembly_release(&rx);
    return 0;
}
