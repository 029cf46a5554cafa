// The HTTP/1.1 upgrade that opens the tunnel WebSocket, as plain functions
// over bytes: the request head we send and the check of the answer head.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tunnel/core/random_source.h"

namespace Pontra {

// The subprotocol the tunnel asks for and the cloud must answer with.
constexpr const char ws_subprotocol[] = "ra-proxy";

// The answer head may be at most this long, blank line included.
constexpr size_t ws_answer_head_max = 8192;

// Sec-WebSocket-Key: Base64 of 16 bytes (24 characters); Sec-WebSocket-Accept:
// Base64 of a SHA-1 digest (28 characters).
constexpr size_t ws_key_len = 24;
constexpr size_t ws_accept_len = 28;

// Fills key with a fresh Sec-WebSocket-Key from 16 bytes of random and a
// terminating NUL. Returns 0, or -1 when no random bytes can be had.
int ws_make_key(char key[ws_key_len + 1], random_source &random);

// The Sec-WebSocket-Accept value a server must answer to key, NUL-terminated;
// empty (so that no answer matches it) when no digest can be made.
void ws_accept_for_key(const char *key, char accept[ws_accept_len + 1]);

struct ws_request_fields {
    const char *host;  // Host (with ":port" added when port is not the scheme's default)
    int port;
    bool tls;  // the default port is 443 with TLS, 80 without
    const char *path;
    const char *origin;
    const char *protocol;       // Sec-WebSocket-Protocol
    const char *authorization;  // the whole value of the authorization header
    const char *key;            // Sec-WebSocket-Key
};

// Length of the request head for these fields.
size_t ws_request_len(const ws_request_fields &fields);

// Writes the request head (GET path HTTP/1.1, Host, Upgrade, Connection,
// Origin, authorization, Sec-WebSocket-Key, Sec-WebSocket-Protocol,
// Sec-WebSocket-Version 13, blank line) into out. Returns its length, or 0
// when it does not fit in cap bytes.
size_t ws_write_request(char *out, size_t cap, const ws_request_fields &fields);

enum class ws_answer_status {
    need_more,      // the head is not complete yet (and within the bound)
    ok,             // 101, Upgrade: websocket, Connection: upgrade, accept and protocol right
    not_101,        // a complete head with another status (in http_status)
    bad_accept,     // 101 with a missing or wrong Sec-WebSocket-Accept
    bad_protocol,   // 101 with a missing or different Sec-WebSocket-Protocol
    bad_upgrade,    // 101 without Upgrade: websocket or Connection: upgrade
    head_too_long,  // no end of head within ws_answer_head_max bytes
    malformed,      // not an HTTP/1.1 status line, or a header line without a colon
};

struct ws_answer {
    ws_answer_status status;
    int http_status;  // the status line's code, once it has been read (else 0)
    size_t head_len;  // ok / not_101 / bad_*: bytes of the head, blank line included;
                      // what follows belongs to the WebSocket stream
};

// Checks the answer received so far (len bytes at data) against the key we
// sent and the protocol we asked for. Header names are matched without
// regard to case; Connection may list several tokens.
ws_answer ws_parse_answer(const uint8_t *data, size_t len, const char *key, const char *protocol);

// Who says why an answer was refused: the run's log, or the diagnosis's
// report, each with the wording it has always used.
enum class ws_answer_reader { run_log, diagnosis };

// Why an answer with this status opens no WebSocket, for reader; null for
// ok and need_more, and for not_101 in the diagnosis, which names the status
// itself. Every other status not listed reads as malformed.
const char *ws_answer_problem(ws_answer_status status, ws_answer_reader reader);

}  // namespace Pontra
