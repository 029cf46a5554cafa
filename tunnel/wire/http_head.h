// The head of an HTTP/1.x answer, as a plain function over bytes: the status
// line and where the head ends. The WebSocket upgrade (ws_upgrade) and the
// outbound proxy's answer to CONNECT (outbound_proxy) both read their
// answers with it and judge the status and headers themselves.
#pragma once

#include <cstddef>

namespace Pontra {

// A run of bytes inside the head.
struct http_text {
    const char *p;
    size_t n;
};

// One line of the head, starting at pos: its text without the line end (LF
// or CRLF), and where the next line starts. False when no line end is
// within end.
bool http_next_line(const char *head, size_t pos, size_t end, http_text *line, size_t *next);

enum class http_head_status {
    need_more,  // no end of head yet, and within the bound
    complete,   // a status line and the header lines up to an empty line
    malformed,  // not a status line that the caller accepts
    too_long,   // no end of head within the bound
};

struct http_head {
    http_head_status status;
    int http_status;    // the status line's code once it has been read, else 0
    size_t headers_at;  // where the header lines begin, once the status line is read
    size_t len;         // complete: bytes of the head, empty line included; else 0
};

// Reads the answer received so far (len bytes at data), of which only the
// first max bytes may hold the head. The status line is "HTTP/1.v NNN",
// then the line's end or a space and a reason, where v is one of the
// characters of minor_versions. Bytes that cannot begin "HTTP/1." are
// refused at once, so a peer that sends something else is found out without
// waiting for a head that never ends.
http_head http_read_head(const char *data, size_t len, size_t max, const char *minor_versions);

}  // namespace Pontra
