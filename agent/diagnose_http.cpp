#include "agent/diagnose_http.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "tunnel/wire/http_head.h"
#include "tunnel/provisioning/answer_body.h"

namespace {

// An answer's head may be this long, as the upgrade's; a chunked body adds
// a few bytes per chunk to the most a run reads.
constexpr size_t head_max = 8192;
constexpr size_t received_max = head_max + 2 * Pontra::answer_text_max;

// The value of the first header called name in the head's header lines,
// without the blanks around it; empty when there is none.
std::string header_value(const std::vector<uint8_t> &in, const Pontra::http_head &head, const char *name)
{
    const char *text = reinterpret_cast<const char *>(in.data());
    const size_t name_len = strlen(name);
    size_t pos = head.headers_at;
    Pontra::http_text line{};
    size_t next = 0;
    // Stops at the empty line that ends the head, so body bytes are not taken for headers.
    while (pos < head.len && Pontra::http_next_line(text, pos, head.len, &line, &next) && line.n) {
        // The colon must follow the name directly: "Date" does not match "Dated: x", whose fifth
        // byte is 'd'. The length test comes first so that line.p[name_len] lies inside the line.
        if (line.n > name_len && line.p[name_len] == ':' && strncasecmp(line.p, name, name_len) == 0) {
            size_t start = name_len + 1, end = line.n;
            while (start < end && (line.p[start] == ' ' || line.p[start] == '\t'))
                start++;
            while (end > start && (line.p[end - 1] == ' ' || line.p[end - 1] == '\t'))
                end--;
            return std::string(line.p + start, end - start);
        }
        pos = next;
    }
    return "";
}

void wipe(std::vector<uint8_t> &bytes)
{
    // clear() alone would leave the bytes in memory, so they are zeroed while size() still covers
    // them.
    if (!bytes.empty())
        explicit_bzero(bytes.data(), bytes.size());
    bytes.clear();
}

}  // namespace

// For the 12 bytes "4\r\nabcd\r\n0\r\n", size 4 puts pos at 3, the data ends at 7, the CRLF moves
// pos to 9, and the size 0 line returns true with "abcd". On false, *out may hold the chunks
// decoded so far.
bool http_dechunk(const uint8_t *data, size_t len, std::vector<uint8_t> *out, bool *malformed)
{
    *malformed = false;
    out->clear();
    size_t pos = 0;
    for (;;) {
        // The size line: hex digits, maybe extensions after ';', CRLF.
        const uint8_t *end = static_cast<const uint8_t *>(memchr(data + pos, '\n', len - pos));
        if (!end)
            return false;
        char *after = nullptr;
        unsigned long size = strtoul(reinterpret_cast<const char *>(data + pos), &after, 16);
        // A size line without a hex digit is malformed. The upper limit also keeps size + 2 below
        // from wrapping round.
        if (after == reinterpret_cast<const char *>(data + pos) || size > Pontra::answer_text_max) {
            *malformed = true;
            return false;
        }
        pos = static_cast<size_t>(end - data) + 1;
        if (size == 0)
            return true;  // trailers, if any, say nothing the run reads
        if (len - pos < size + 2)
            return false;
        out->insert(out->end(), data + pos, data + pos + size);
        pos += size;
        if (data[pos] == '\r')
            pos++;
        // The two bytes after the data are known to be there, so a missing newline means
        // malformed, not incomplete.
        if (pos >= len || data[pos] != '\n') {
            *malformed = pos < len;
            return false;
        }
        pos++;
    }
}

http_answer http_get(probe_link &link, const char *host, int port, bool tls, const char *path,
                     const char *authorization, probe_clock::time_point deadline)
{
    http_answer answer;
    std::string host_field = host;
    // With TLS, port 8443 gives "Host: name:8443" while 443 is left out; Origin carries the host
    // without a port either way.
    if (port != (tls ? 443 : 80))
        host_field += ":" + std::to_string(port);
    std::string request = std::string("GET ") + path + " HTTP/1.1\r\nHost: " + host_field + "\r\nOrigin: " + host +
                          "\r\nAuthorization: " + authorization + "\r\nAccept: */*\r\nConnection: close\r\n\r\n";
    std::string error;
    int sent = link.write_all(reinterpret_cast<const uint8_t *>(request.data()), request.size(), deadline, &error);
    // Wiped before the result is looked at, so a failed send clears the credential here too.
    explicit_bzero(&request[0], request.size());
    if (sent != 0) {
        answer.error = "request not sent: " + error;
        return answer;
    }

    std::vector<uint8_t> in;
    Pontra::http_head head{};
    for (;;) {
        head = Pontra::http_read_head(reinterpret_cast<const char *>(in.data()), in.size(), head_max, "01");
        if (head.status == Pontra::http_head_status::complete)
            break;
        if (head.status == Pontra::http_head_status::malformed) {
            answer.error = "not an HTTP answer";
            return answer;
        }
        if (head.status == Pontra::http_head_status::too_long) {
            answer.error = "an answer head longer than " + std::to_string(head_max) + " bytes";
            return answer;
        }
        long n = link.read_more(&in, received_max, deadline, &error);
        if (n == 0) {
            answer.error = in.empty() ? "the server closed the connection without an answer"
                                      : "the server closed the connection in the middle of its answer";
            return answer;
        }
        if (n < 0) {
            answer.error = error;
            return answer;
        }
    }
    answer.status = head.http_status;
    answer.retry_after = header_value(in, head, "Retry-After");
    answer.date = header_value(in, head, "Date");
    if (answer.status != 200) {
        // Only a 200 answer's body is read, as in a run.
        answer.complete = true;
        wipe(in);
        return answer;
    }

    const bool chunked = strcasecmp(header_value(in, head, "Transfer-Encoding").c_str(), "chunked") == 0;
    const std::string length_text = header_value(in, head, "Content-Length");
    // Without a Content-Length, -1 leaves the end of the connection to mark the end of a body that
    // is not chunked.
    const long long length = length_text.empty() ? -1 : atoll(length_text.c_str());
    for (;;) {
        // Taken anew each round, because read_more may have moved the vector's storage.
        const uint8_t *body = in.data() + head.len;
        const size_t have = in.size() - head.len;
        bool done = false, malformed = false;
        if (chunked) {
            done = http_dechunk(body, have, &answer.body, &malformed);
        } else if (length >= 0 && have >= static_cast<size_t>(length)) {
            answer.body.assign(body, body + length);
            done = true;
        }
        if (malformed) {
            answer.error = "a malformed chunked body";
            break;
        }
        if (done)
            break;
        long n = link.read_more(&in, received_max, deadline, &error);
        // With neither chunks nor a length, the peer's close ends the body normally and leaves
        // error empty.
        if (n == 0 && !chunked && length < 0) {
            answer.body.assign(in.begin() + static_cast<long>(head.len), in.end());
            break;
        }
        if (n <= 0) {
            answer.error = n == 0 ? "the server closed the connection in the middle of the body" : error;
            break;
        }
    }
    wipe(in);
    // received_max lets in more than a body may hold, and several chunks can add up past the
    // limit, so the collected size is checked here.
    if (answer.error.empty() && answer.body.size() > Pontra::answer_text_max)
        answer.error = "an answer body longer than the " + std::to_string(Pontra::answer_text_max) +
                       " bytes a run reads";
    if (!answer.error.empty()) {
        wipe(answer.body);
        return answer;
    }
    answer.complete = true;
    return answer;
}
