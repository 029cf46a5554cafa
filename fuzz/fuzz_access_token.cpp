// Access tokens: decode_access_token over any token text the settings can
// hold (at most 8191 characters; the text ends at the first NUL, as it does
// when the token arrives in an answer or on the command line).
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "tunnel/provisioning/access_token.h"

using namespace Pontra;

namespace {

constexpr size_t token_text_max = 8191;
constexpr size_t proxy_host_size = 256;  // the client's proxy_api_host
constexpr unsigned char untouched = 0x5a;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string token(reinterpret_cast<const char *>(data), size < token_text_max ? size : token_text_max);
    token.resize(strlen(token.c_str()));

    std::vector<char> host(proxy_host_size, static_cast<char>(untouched));
    size_t decoded_len = ~static_cast<size_t>(0);
    token_result result = decode_access_token(token.c_str(), host.data(), host.size(), &decoded_len);

    // Four characters of Base64 give at most three bytes; the longest token
    // decodes to at most 6143, well inside the decoding buffer.
    fuzz_check(decoded_len <= 3 * ((token.size() + 3) / 4));
    fuzz_check(decoded_len < token_decode_buffer_size);

    if (result == token_result::ok) {
        size_t n = strnlen(host.data(), host.size());
        fuzz_check(n < host.size());
        for (size_t i = n + 1; i < host.size(); i++)
            fuzz_check(static_cast<unsigned char>(host[i]) == untouched);
    } else {
        for (char c : host)
            fuzz_check(static_cast<unsigned char>(c) == untouched);
    }
    return 0;
}
