// The access token's content: the proxy API's host, read from the decoded
// token. The decoded text is a credential: it is wiped before the call
// returns, and only its length may be logged.
#pragma once

#include <cstddef>

namespace Pontra {

enum class token_result {
    ok,
    not_json,
    no_camid,
    no_cmngrid,
    no_proxy_host,
    proxy_host_too_long,
};

constexpr size_t token_decode_buffer_size = 10240;

// Decodes an access token (Base64, standard or URL-safe alphabet, padding
// optional) and takes the proxy API's host from it. *decoded_len receives the
// length of the decoded text: the only thing about it that may be logged.
token_result decode_access_token(const char *token, char *proxy_host, size_t proxy_host_cap,
                                 size_t *decoded_len);

}  // namespace Pontra
