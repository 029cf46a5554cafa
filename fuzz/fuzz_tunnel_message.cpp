// Received tunnel messages: WebSocket fragments gathered into messages, each
// classified and turned into what the client would queue.
//
// Past the gathering, everything is the client's own code: classify_message,
// message_client_id, forward_index_valid, the builders, and libwebsockets
// rings freed through destroy_queued_message. Only the choice of frames to
// gather (binary ones) is made here, as the client makes it.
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
#include "tunnel/local/ring_sizes.h"
#include "tunnel/wire/message.h"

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
// echoed data into the send ring, payloads into the local ring (a close
// message is built in a block of its own). A full ring gives up its oldest element, which the ring frees.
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
        close_message_block block;
        build_close_message(block, id);
        fuzz_check(memcmp(block + message_headroom, msg, len) == 0);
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

// A fragmented message being gathered.
struct gathering {
    bool open = false;
    std::vector<uint8_t> bytes;
};

// Takes one fragment: text frames are not looked at; a message in one
// fragment is used in place, a fragmented one gathered first. A continuation
// with no message begun, and an empty message, are let be.
void receive(gathering &rx, const fragment &f, queues &q)
{
    if (!f.binary)
        return;
    if (f.first && f.final) {
        rx = gathering{};
        if (f.len)
            dispatch(f.data, f.len, q);
        return;
    }
    if (f.first) {
        rx.open = true;
        rx.bytes.assign(f.data, f.data + f.len);
        return;
    }
    if (!rx.open)
        return;
    rx.bytes.insert(rx.bytes.end(), f.data, f.data + f.len);
    if (!f.final)
        return;
    // The gathered message in a block of exactly its size, so a read past it
    // is caught.
    const size_t len = rx.bytes.size();
    auto *msg = static_cast<uint8_t *>(malloc(len ? len : 1));
    fuzz_check(msg != nullptr);
    if (len)
        memcpy(msg, rx.bytes.data(), len);
    rx = gathering{};
    if (len)
        dispatch(msg, len, q);
    free(msg);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    queues q;
    fuzz_check(q.send && q.local);
    gathering rx;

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
        receive(rx, f, q);
        free(copy);
    }
    return 0;
}
