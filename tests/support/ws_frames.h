// What the cloud sends, built without the code under test: unmasked server
// frames and the tunnel messages they carry; and what the client sends, its
// masked frames, read back. The unit tests, the fuzz targets and the benchmark
// all build their input here, so that a frame is encoded one way only.
//
// Header-only; every function works on std::string or std::vector<uint8_t>
// alike (Buf), since the tests of the byte path use one and the tests of the
// link the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ws_frames {

constexpr uint8_t fin_bit = 0x80;
constexpr uint8_t mask_bit = 0x80;

// Appends one server frame: b0 (FIN, RSV bits and opcode) as given, no mask,
// the length in its shortest form unless length_bytes forces 0, 2 or 8
// extended length bytes, then the n payload bytes.
template <class Buf>
void append_server_frame(Buf &out, uint8_t b0, const void *payload, size_t n, int length_bytes = -1)
{
    using unit = typename Buf::value_type;
    if (length_bytes < 0)
        length_bytes = n <= 125 ? 0 : n <= 0xffff ? 2 : 8;
    out.push_back(static_cast<unit>(b0));
    if (length_bytes == 0) {
        out.push_back(static_cast<unit>(n));
    } else if (length_bytes == 2) {
        out.push_back(static_cast<unit>(126));
        out.push_back(static_cast<unit>(n >> 8));
        out.push_back(static_cast<unit>(n));
    } else {
        out.push_back(static_cast<unit>(127));
        for (int shift = 56; shift >= 0; shift -= 8)
            out.push_back(static_cast<unit>(static_cast<uint64_t>(n) >> shift));
    }
    const auto *p = static_cast<const unit *>(payload);
    out.insert(out.end(), p, p + n);
}

// One whole server frame of the opcode, FIN set unless fin is false.
template <class Buf> Buf server_frame(uint8_t opcode, const Buf &payload, bool fin = true)
{
    Buf out;
    append_server_frame(out, static_cast<uint8_t>((fin ? fin_bit : 0) | opcode), payload.data(),
                        payload.size());
    return out;
}

// --- Tunnel messages, as the cloud sends them ------------------------------
// A command byte and the client id in little-endian order; an open adds its
// forward-index byte, a data message its payload.

template <class Buf = std::string> Buf open_message(uint16_t id, uint8_t forward = 0)
{
    using unit = typename Buf::value_type;
    return Buf{static_cast<unit>('O'), static_cast<unit>(id & 0xff), static_cast<unit>(id >> 8),
               static_cast<unit>(forward)};
}

template <class Buf = std::string> Buf close_message(uint16_t id)
{
    using unit = typename Buf::value_type;
    return Buf{static_cast<unit>('C'), static_cast<unit>(id & 0xff), static_cast<unit>(id >> 8)};
}

template <class Buf> Buf data_message(uint16_t id, const Buf &payload)
{
    using unit = typename Buf::value_type;
    Buf out;
    out.reserve(3 + payload.size());
    out.push_back(static_cast<unit>('D'));
    out.push_back(static_cast<unit>(id & 0xff));
    out.push_back(static_cast<unit>(id >> 8));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// --- The client's frames, read back ----------------------------------------

template <class Buf> struct client_frame {
    uint8_t opcode;
    bool fin;
    bool masked;
    Buf payload;  // unmasked with the frame's key
};

template <class Buf> struct client_frames {
    std::vector<client_frame<Buf>> frames;
    size_t end = 0;    // where reading stopped: the wire's size unless cut or a lone byte is left
    bool cut = false;  // a frame's header or payload runs past the end of the wire
};

// Reads the frames of wire from `from` on, each unmasked if its mask bit is
// set; stops at the first frame that is not all there.
template <class Buf> client_frames<Buf> read_client_frames(const Buf &wire, size_t from = 0)
{
    client_frames<Buf> out;
    size_t pos = from;
    auto byte = [&](size_t i) { return static_cast<uint8_t>(wire[i]); };
    while (pos + 2 <= wire.size()) {
        const bool masked = byte(pos + 1) & mask_bit;
        uint64_t len = byte(pos + 1) & 0x7f;
        size_t at = pos + 2;
        if (len >= 126) {
            const size_t n = len == 126 ? 2 : 8;
            if (at + n > wire.size()) {
                out.cut = true;
                break;
            }
            len = 0;
            for (size_t i = 0; i < n; i++)
                len = len << 8 | byte(at + i);
            at += n;
        }
        const size_t key = at;
        if (masked)
            at += 4;
        if (at > wire.size() || len > wire.size() - at) {
            out.cut = true;
            break;
        }
        client_frame<Buf> f{
            static_cast<uint8_t>(byte(pos) & 0x0f), (byte(pos) & fin_bit) != 0, masked,
            Buf(wire.begin() + static_cast<long>(at), wire.begin() + static_cast<long>(at + len))};
        if (masked)
            for (size_t i = 0; i < len; i++)
                f.payload[i] = static_cast<typename Buf::value_type>(f.payload[i] ^ wire[key + i % 4]);
        out.frames.push_back(std::move(f));
        pos = at + len;
    }
    out.end = pos;
    return out;
}

}  // namespace ws_frames
