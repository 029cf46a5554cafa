// The provisioning answers' bodies, as plain functions over bytes: gathered
// piece by piece, then read as JSON. No sockets, so they are tested and
// fuzzed alone.
#pragma once

#include <cstddef>

namespace Pontra {

enum class answer_result {
    ok,
    not_json,
    missing_first,   // access_token, or domain
    missing_second,  // path (domain already stored)
};

// An answer body is gathered into a buffer of answer_buffer_size bytes,
// cleared when the answer's head arrives; two NULs always follow its text.
constexpr size_t answer_buffer_size = 10240;
constexpr size_t answer_text_max = answer_buffer_size - 2;

// Appends one piece of an answer body unless the text would grow past
// answer_text_max; a piece that does not fit is dropped whole and later
// pieces are tried alone.
void collect_answer_piece(char *answer, const void *in, size_t len);

// Token-service answer: copies "access_token" into token (cut to cap - 1).
answer_result parse_token_answer(const char *body, char *token, size_t cap);

// Proxy-API answer: copies "domain" into host before looking at "path", so an
// answer without "path" still replaces host.
answer_result parse_endpoint_answer(const char *body, char *host, size_t host_cap, char *path,
                                    size_t path_cap);

}  // namespace Pontra
