// The outbound proxy's answer to CONNECT: proxy_parse_answer on the input and
// on every prefix of it, each in a block of exactly its size so a read past
// it is caught. A verdict, once given, must stay the same as more bytes
// arrive; head_len never exceeds what was given, and an open tunnel always
// has a 2xx status. The input's first line is also read as a proxy URL and
// as a no_proxy list (against a few host names): whatever it holds, a URL
// taken as usable has a host, a port and a CONNECT request that fits.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "tunnel/outbound/outbound_proxy.h"

using namespace Pontra;

namespace {

proxy_answer parse_copy(const uint8_t *data, size_t len)
{
    auto *block = static_cast<uint8_t *>(malloc(len ? len : 1));
    fuzz_check(block != nullptr);
    if (len)
        memcpy(block, data, len);
    proxy_answer a = proxy_parse_answer(block, len);
    free(block);

    fuzz_check(a.head_len <= len);
    switch (a.status) {
    case proxy_answer_status::need_more:
        fuzz_check(a.head_len == 0 && len < proxy_answer_head_max);
        break;
    case proxy_answer_status::head_too_long:
        fuzz_check(a.head_len == 0 && len >= proxy_answer_head_max);
        break;
    case proxy_answer_status::malformed:
        fuzz_check(a.head_len == 0 && a.http_status == 0);
        break;
    case proxy_answer_status::ok:
    case proxy_answer_status::refused:
        fuzz_check(a.head_len >= 14 && a.head_len <= proxy_answer_head_max);
        fuzz_check(memcmp(data, "HTTP/1.", 7) == 0);
        fuzz_check(data[a.head_len - 1] == '\n');
        fuzz_check(data[a.head_len - 2] == '\n' ||
                   (data[a.head_len - 2] == '\r' && data[a.head_len - 3] == '\n'));
        fuzz_check((a.status == proxy_answer_status::ok) == (a.http_status / 100 == 2));
        fuzz_check(a.http_status >= 0 && a.http_status <= 999);
        break;
    }
    return a;
}

void check_answer(const uint8_t *data, size_t size)
{
    proxy_answer verdict{};
    size_t verdict_at = 0;
    bool decided = false;
    for (size_t p = 0; p <= size; p++) {
        proxy_answer a = parse_copy(data, p);
        if (decided) {
            fuzz_check(a.status == verdict.status && a.http_status == verdict.http_status &&
                       a.head_len == verdict.head_len);
            // Past a few more bytes, only the whole input is looked at.
            if (p > verdict_at + 16 && p < size)
                p = size - 1;
            continue;
        }
        if (a.status != proxy_answer_status::need_more) {
            verdict = a;
            verdict_at = p;
            decided = true;
        }
    }
}

void check_url_and_list(const uint8_t *data, size_t size)
{
    const void *nl = memchr(data, '\n', size);
    std::string text(reinterpret_cast<const char *>(data),
                     nl ? static_cast<size_t>(static_cast<const uint8_t *>(nl) - data) : size);
    text = text.c_str();  // up to a NUL, as the environment would give it

    proxy_endpoint endpoint;
    if (parse_proxy_url(text.c_str(), &endpoint) == proxy_url_result::ok) {
        fuzz_check(endpoint.host[0] != '\0' && endpoint.port != 0);
        fuzz_check(strnlen(endpoint.host, sizeof(endpoint.host)) < sizeof(endpoint.host));
        fuzz_check(strnlen(endpoint.authorization, sizeof(endpoint.authorization)) <
                   sizeof(endpoint.authorization));
        std::vector<char> request(2048, '#');
        size_t n = proxy_write_connect(request.data(), request.size(), endpoint.host, endpoint.port,
                                       endpoint.authorization);
        fuzz_check(n > 0 && n < request.size() && request[n] == '\0');
        fuzz_check(memcmp(request.data(), "CONNECT ", 8) == 0);
        // One request line: nothing in the host may end it early.
        fuzz_check(memchr(request.data(), '\n', n) == strstr(request.data(), "\r\n") + 1);
    } else {
        fuzz_check(endpoint.host[0] == '\0' && endpoint.authorization[0] == '\0');
    }

    static const char *hosts[] = {"cloud.example.com", "example.com", "localhost", "10.0.0.1", "::1"};
    for (const char *host : hosts) {
        bool direct = no_proxy_matches(text.c_str(), host);
        if (text == "*")
            fuzz_check(direct);
    }
    fuzz_check(!no_proxy_matches(text.c_str(), ""));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    check_answer(data, size);
    check_url_and_list(data, size);
    return 0;
}
