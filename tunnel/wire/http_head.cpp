#include "tunnel/wire/http_head.h"

#include <cstring>

#include "tunnel/core/text.h"

namespace Pontra {

namespace {

constexpr char version_prefix[] = "HTTP/1.";
constexpr size_t version_prefix_len = sizeof(version_prefix) - 1;
// "HTTP/1.v NNN"
constexpr size_t status_code_at = version_prefix_len + 2;
constexpr size_t status_line_min = status_code_at + 3;

bool minor_version_ok(char c, const char *minor_versions)
{
    return c && strchr(minor_versions, c);
}

// Whether the n bytes at s can still begin a status line: they must begin
// "HTTP/1.", the rest is judged once the line is complete.
bool may_begin_status_line(const char *s, size_t n)
{
    return memcmp(s, version_prefix, n < version_prefix_len ? n : version_prefix_len) == 0;
}

// The status code of a status line, or -1 when it is none.
int read_status_line(http_text line, const char *minor_versions)
{
    if (line.n < status_line_min || memcmp(line.p, version_prefix, version_prefix_len) != 0 ||
        !minor_version_ok(line.p[version_prefix_len], minor_versions) ||
        line.p[version_prefix_len + 1] != ' ')
        return -1;
    const char *code = line.p + status_code_at;
    if (!is_digit(code[0]) || !is_digit(code[1]) || !is_digit(code[2]))
        return -1;
    if (line.n > status_line_min && code[3] != ' ')
        return -1;
    return (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
}

}  // namespace

bool http_next_line(const char *head, size_t pos, size_t end, http_text *line, size_t *next)
{
    if (pos >= end)
        return false;
    const void *lf = memchr(head + pos, '\n', end - pos);
    if (!lf)
        return false;
    size_t stop = static_cast<size_t>(static_cast<const char *>(lf) - head);
    *next = stop + 1;
    if (stop > pos && head[stop - 1] == '\r')
        stop--;
    *line = {head + pos, stop - pos};
    return true;
}

http_head http_read_head(const char *data, size_t len, size_t max, const char *minor_versions)
{
    http_head head{http_head_status::need_more, 0, 0, 0};
    const size_t end = len < max ? len : max;
    const http_head_status unended = len >= max ? http_head_status::too_long : http_head_status::need_more;

    if (end && !may_begin_status_line(data, end)) {
        head.status = http_head_status::malformed;
        return head;
    }
    http_text line;
    size_t pos;
    if (!http_next_line(data, 0, end, &line, &pos)) {
        head.status = unended;
        return head;
    }
    int status = read_status_line(line, minor_versions);
    if (status < 0) {
        head.status = http_head_status::malformed;
        return head;
    }
    head.http_status = status;
    head.headers_at = pos;

    // The head ends after the first empty line.
    size_t next;
    for (;;) {
        if (!http_next_line(data, pos, end, &line, &next)) {
            head.status = unended;
            return head;
        }
        pos = next;
        if (line.n == 0)
            break;
    }
    head.status = http_head_status::complete;
    head.len = pos;
    return head;
}

}  // namespace Pontra
