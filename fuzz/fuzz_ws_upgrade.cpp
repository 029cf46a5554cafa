// The upgrade answer: ws_parse_answer on the input and on every prefix of
// it, each in a block of exactly its size so a read past it is caught. A
// verdict, once given, must stay the same (status, code, head length) as
// more bytes arrive; head_len never exceeds what was given. Also writes a
// request head from fields taken from the input: ws_request_len agrees with
// ws_write_request, and a buffer one byte short is left untouched.
//
// Input: [mode] then the answer. Mode bits 0-1: the protocol asked for
// ("tunnel-v1", none, "a b", "tunnel-v1"); bit 2: the answer is put after a
// good 101 status line, Upgrade and Connection, so the accept and protocol
// checks are reached more often. The answer also gives the request's fields:
// up to five NUL-separated texts (host, path, origin, protocol,
// authorization); mode bits 3-5 pick the port, bit 6 sets TLS.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "tunnel/wire/ws_upgrade.h"

using namespace Pontra;

namespace {

constexpr const char *key = "dGhlIHNhbXBsZSBub25jZQ==";

ws_answer parse_copy(const uint8_t *data, size_t len, const char *protocol)
{
    auto *block = static_cast<uint8_t *>(malloc(len ? len : 1));
    fuzz_check(block != nullptr);
    if (len)
        memcpy(block, data, len);
    ws_answer a = ws_parse_answer(block, len, key, protocol);
    free(block);

    fuzz_check(a.head_len <= len);
    switch (a.status) {
    case ws_answer_status::need_more:
        fuzz_check(a.head_len == 0 && len < ws_answer_head_max);
        break;
    case ws_answer_status::head_too_long:
        fuzz_check(a.head_len == 0 && len >= ws_answer_head_max);
        break;
    case ws_answer_status::malformed:
        fuzz_check(a.head_len == 0);
        break;
    case ws_answer_status::not_101:
    case ws_answer_status::ok:
    case ws_answer_status::bad_accept:
    case ws_answer_status::bad_protocol:
    case ws_answer_status::bad_upgrade:
        // A complete head: a status line, and it ends with an empty line.
        fuzz_check(a.head_len >= 13 && a.head_len <= ws_answer_head_max);
        fuzz_check(memcmp(data, "HTTP/1.1 ", 9) == 0);
        fuzz_check(data[a.head_len - 1] == '\n');
        fuzz_check(data[a.head_len - 2] == '\n' ||
                   (data[a.head_len - 2] == '\r' && data[a.head_len - 3] == '\n'));
        fuzz_check((a.status == ws_answer_status::not_101) == (a.http_status != 101));
        fuzz_check(a.http_status >= 0 && a.http_status <= 999);
        break;
    }
    return a;
}

bool same(const ws_answer &a, const ws_answer &b)
{
    return a.status == b.status && a.http_status == b.http_status && a.head_len == b.head_len;
}

void check_answer(const uint8_t *data, size_t size, const char *protocol)
{
    ws_answer verdict{};
    size_t verdict_at = 0;
    bool decided = false;
    int status_seen = 0;
    for (size_t p = 0; p <= size; p++) {
        ws_answer a = parse_copy(data, p, protocol);
        if (decided) {
            fuzz_check(same(a, verdict));
            // Past a few more bytes, only the whole input is looked at.
            if (p > verdict_at + 16 && p < size)
                p = size - 1;
            continue;
        }
        if (status_seen)
            fuzz_check(a.http_status == status_seen || a.status == ws_answer_status::head_too_long);
        status_seen = a.http_status;
        if (a.status != ws_answer_status::need_more) {
            verdict = a;
            verdict_at = p;
            decided = true;
        }
    }
}

void check_request(const uint8_t *data, size_t size, uint8_t mode)
{
    std::vector<std::string> texts(5);
    size_t field = 0;
    for (size_t i = 0; i < size && field < texts.size(); i++) {
        if (data[i] == 0)
            field++;
        else
            texts[field] += static_cast<char>(data[i]);
    }
    static const int ports[] = {443, 80, 8443, 0, -1, 65535, 7681, 2147483647};
    ws_request_fields f{texts[0].c_str(), ports[(mode >> 3) & 7], (mode & 0x40) != 0, texts[1].c_str(),
                        texts[2].c_str(), texts[3].c_str(),       texts[4].c_str(),   key};
    const size_t len = ws_request_len(f);
    std::vector<char> out(len + 1, '#');
    fuzz_check(ws_write_request(out.data(), len + 1, f) == len);
    fuzz_check(out[len] == '#');
    fuzz_check(memcmp(out.data(), "GET ", 4) == 0);
    fuzz_check(len >= 4 && memcmp(out.data() + len - 4, "\r\n\r\n", 4) == 0);

    std::vector<char> short_out(len, '#');
    fuzz_check(ws_write_request(short_out.data(), len - 1, f) == 0);
    for (char c : short_out)
        fuzz_check(c == '#');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    static const char *protocols[] = {"tunnel-v1", "", "a b", "tunnel-v1"};
    const uint8_t mode = data[0];
    const char *protocol = protocols[mode & 3];
    data++;
    size--;

    if (mode & 4) {
        std::string head =
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
        std::vector<uint8_t> answer(head.begin(), head.end());
        answer.insert(answer.end(), data, data + size);
        check_answer(answer.data(), answer.size(), protocol);
    } else {
        check_answer(data, size, protocol);
    }
    check_request(data, size, mode);
    return 0;
}
