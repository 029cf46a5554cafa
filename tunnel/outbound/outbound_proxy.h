// The outbound HTTP proxy, as plain functions over bytes: reading the proxy
// URL, matching host names against the no_proxy list, the CONNECT request we
// send and the check of the proxy's answer head. No sockets here; the
// connections that use them are in ws_link.cpp and provisioning_relay.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tunnel/core/proxy_endpoint.h"

namespace Pontra {

// Without a port in its URL a proxy is asked on this one (as curl does).
constexpr uint16_t proxy_default_port = 1080;

// The proxy's answer head may be at most this long, blank line included.
constexpr size_t proxy_answer_head_max = 4096;

enum class proxy_url_result {
    ok,
    bad_scheme,  // a scheme other than http
    no_host,     // nothing (or an unclosed bracket) where the host goes
    bad_port,    // not a number from 1 to 65535
    bad_path,    // anything after the authority but a single "/"
    bad_user,    // a user or password too long, or with a broken %-escape
    too_long,    // a host name longer than proxy_endpoint::host holds
};

// Reads "[http://][user[:password]@]host[:port][/]" (the scheme in any case,
// user and password %-decoded, an IPv6 host in brackets) into out. On any
// result but ok, out holds no credential.
proxy_url_result parse_proxy_url(const char *url, proxy_endpoint *out);

// What is wrong with a URL, in words for the refusal message.
const char *proxy_url_problem(proxy_url_result result);

// Whether host is to be reached directly according to a no_proxy list:
// entries separated by commas or blanks, each "*" (every host), a host name
// or address (that host and, for a name, every name under it) or ".domain"
// (the domain itself and every name under it). Case is ignored, and so are
// a trailing dot and a ":port" on an entry. Null or empty matches nothing.
bool no_proxy_matches(const char *list, const char *host);

// Writes "CONNECT host:port HTTP/1.1" with its Host header, the
// Proxy-Authorization header when authorization is not empty, and the blank
// line, into out. Returns the length, or 0 when it does not fit in cap.
size_t proxy_write_connect(char *out, size_t cap, const char *host, int port, const char *authorization);

enum class proxy_answer_status {
    need_more,      // no end of head yet, and within the bound
    ok,             // a complete head with a 2xx status: the tunnel is open
    refused,        // a complete head with another status (in http_status)
    malformed,      // not an HTTP/1.x status line
    head_too_long,  // no end of head within proxy_answer_head_max bytes
};

struct proxy_answer {
    proxy_answer_status status;
    int http_status;  // the status line's code once it has been read, else 0
    size_t head_len;  // ok / refused: bytes of the head, blank line included
};

// Checks the proxy's answer received so far (len bytes at data). The status
// line is judged as soon as it is complete, so a proxy that sends garbage is
// found out without waiting for a head that never ends.
proxy_answer proxy_parse_answer(const uint8_t *data, size_t len);

// Why a finished answer keeps the tunnel shut, for the log; nullptr while it
// is incomplete or when the tunnel is open.
const char *proxy_answer_problem(proxy_answer_status status);

}  // namespace Pontra
