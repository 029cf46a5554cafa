#include "tunnel/wire/ws_upgrade.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstring>

#include "tunnel/core/text.h"
#include "tunnel/wire/http_head.h"

namespace Pontra {

namespace {

constexpr char accept_guid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr size_t key_random_bytes = 16;

// Appends the request head's pieces to out, or only counts them when out is
// null.
struct head_writer {
    char *out;
    size_t len = 0;

    void put(const char *s, size_t n)
    {
        if (out && n)
            memcpy(out + len, s, n);
        len += n;
    }
    void put(const char *s) { put(s ? s : "", s ? strlen(s) : 0); }
    void line(const char *name, const char *value)
    {
        put(name);
        put(value);
        put("\r\n", 2);
    }
};

void write_head(head_writer &w, const ws_request_fields &fields)
{
    w.put("GET ");
    w.put(fields.path);
    w.put(" HTTP/1.1\r\n");

    w.put("Host: ");
    w.put(fields.host);
    if (fields.port != (fields.tls ? 443 : 80)) {
        char port[16];
        int n = snprintf(port, sizeof(port), ":%d", fields.port);
        w.put(port, static_cast<size_t>(n));
    }
    w.put("\r\n", 2);

    w.line("Upgrade: ", "websocket");
    w.line("Connection: ", "Upgrade");
    w.line("Origin: ", fields.origin);
    // Lower case: the name as the cloud has always received it.
    w.line("authorization: ", fields.authorization);
    w.line("Sec-WebSocket-Key: ", fields.key);
    w.line("Sec-WebSocket-Protocol: ", fields.protocol);
    w.line("Sec-WebSocket-Version: ", "13");
    w.put("\r\n", 2);
}

http_text trim(const char *p, size_t n)
{
    while (n && is_blank(*p)) {
        p++;
        n--;
    }
    while (n && is_blank(p[n - 1]))
        n--;
    return {p, n};
}

bool has_upgrade_token(http_text value)
{
    size_t start = 0;
    while (start <= value.n) {
        const void *comma = memchr(value.p + start, ',', value.n - start);
        size_t stop = comma ? static_cast<size_t>(static_cast<const char *>(comma) - value.p) : value.n;
        http_text token = trim(value.p + start, stop - start);
        if (same_text_nocase(token.p, token.n, "upgrade"))
            return true;
        start = stop + 1;
    }
    return false;
}

struct answer_headers {
    bool upgrade = false;
    bool connection = false;
    int accept_count = 0;
    http_text accept{nullptr, 0};
    int protocol_count = 0;
    http_text protocol{nullptr, 0};
};

// Reads the header lines between the status line and the blank line; false
// when one of them has no colon.
bool read_headers(const char *head, size_t pos, size_t end, answer_headers *h)
{
    http_text line;
    size_t next;
    while (http_next_line(head, pos, end, &line, &next) && line.n) {
        pos = next;
        const void *colon = memchr(line.p, ':', line.n);
        if (!colon)
            return false;
        size_t name_len = static_cast<size_t>(static_cast<const char *>(colon) - line.p);
        http_text value = trim(line.p + name_len + 1, line.n - name_len - 1);
        if (same_text_nocase(line.p, name_len, "upgrade")) {
            h->upgrade = h->upgrade || same_text_nocase(value.p, value.n, "websocket");
        } else if (same_text_nocase(line.p, name_len, "connection")) {
            h->connection = h->connection || has_upgrade_token(value);
        } else if (same_text_nocase(line.p, name_len, "sec-websocket-accept")) {
            h->accept_count++;
            h->accept = value;
        } else if (same_text_nocase(line.p, name_len, "sec-websocket-protocol")) {
            h->protocol_count++;
            h->protocol = value;
        }
    }
    return true;
}

bool equals(http_text t, const char *s)
{
    return t.n == strlen(s) && memcmp(t.p, s, t.n) == 0;
}

}  // namespace

int ws_make_key(char key[ws_key_len + 1], random_source &random)
{
    unsigned char nonce[key_random_bytes];
    if (random.fill(nonce, sizeof(nonce)))
        return -1;
    EVP_EncodeBlock(reinterpret_cast<unsigned char *>(key), nonce, sizeof(nonce));
    return 0;
}

void ws_accept_for_key(const char *key, char accept[ws_accept_len + 1])
{
    accept[0] = '\0';
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_len = 0;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    if (!ctx)
        return;
    bool made = EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) == 1 &&
                EVP_DigestUpdate(ctx, key, strlen(key)) == 1 &&
                EVP_DigestUpdate(ctx, accept_guid, sizeof(accept_guid) - 1) == 1 &&
                EVP_DigestFinal_ex(ctx, digest, &digest_len) == 1 && digest_len == 20;
    EVP_MD_CTX_free(ctx);
    if (made)
        EVP_EncodeBlock(reinterpret_cast<unsigned char *>(accept), digest, static_cast<int>(digest_len));
}

size_t ws_request_len(const ws_request_fields &fields)
{
    head_writer counter{nullptr};
    write_head(counter, fields);
    return counter.len;
}

size_t ws_write_request(char *out, size_t cap, const ws_request_fields &fields)
{
    if (ws_request_len(fields) > cap)
        return 0;
    head_writer writer{out};
    write_head(writer, fields);
    return writer.len;
}

ws_answer ws_parse_answer(const uint8_t *data, size_t len, const char *key, const char *protocol)
{
    ws_answer answer{ws_answer_status::need_more, 0, 0};
    const char *bytes = reinterpret_cast<const char *>(data);
    http_head head = http_read_head(bytes, len, ws_answer_head_max, "1");
    answer.http_status = head.http_status;
    switch (head.status) {
    case http_head_status::need_more:
        return answer;
    case http_head_status::too_long:
        answer.status = ws_answer_status::head_too_long;
        return answer;
    case http_head_status::malformed:
        answer.status = ws_answer_status::malformed;
        return answer;
    case http_head_status::complete:
        break;
    }
    answer.head_len = head.len;

    if (head.http_status != 101) {
        answer.status = ws_answer_status::not_101;
        return answer;
    }
    answer_headers h;
    if (!read_headers(bytes, head.headers_at, head.len, &h)) {
        answer.status = ws_answer_status::malformed;
        answer.head_len = 0;
        return answer;
    }

    char accept[ws_accept_len + 1];
    ws_accept_for_key(key ? key : "", accept);
    const char *asked = protocol ? protocol : "";
    if (!h.upgrade || !h.connection)
        answer.status = ws_answer_status::bad_upgrade;
    else if (h.accept_count != 1 || !accept[0] || !equals(h.accept, accept))
        answer.status = ws_answer_status::bad_accept;
    else if (h.protocol_count > 1 || (h.protocol_count == 0 && asked[0]) ||
             (h.protocol_count == 1 && !equals(h.protocol, asked)))
        answer.status = ws_answer_status::bad_protocol;
    else
        answer.status = ws_answer_status::ok;
    return answer;
}

namespace {

struct answer_problem {
    ws_answer_status status;
    const char *run_log;
    const char *diagnosis;
};

// One row a status; the last row stands for any status not listed.
constexpr answer_problem answer_problems[] = {
    {ws_answer_status::ok, nullptr, nullptr},
    {ws_answer_status::need_more, nullptr, nullptr},
    {ws_answer_status::not_101, "upgrade refused", nullptr},
    {ws_answer_status::bad_accept, "upgrade answer with a wrong Sec-WebSocket-Accept",
     "101 with a wrong Sec-WebSocket-Accept"},
    {ws_answer_status::bad_protocol, "upgrade answer without the ra-proxy subprotocol",
     "101 without the ra-proxy subprotocol"},
    {ws_answer_status::bad_upgrade, "upgrade answer without Upgrade: websocket",
     "101 without Upgrade: websocket"},
    {ws_answer_status::head_too_long, "upgrade answer head too long", "an answer head too long"},
    {ws_answer_status::malformed, "malformed upgrade answer", "not an HTTP answer"},
};

}  // namespace

const char *ws_answer_problem(ws_answer_status status, ws_answer_reader reader)
{
    const answer_problem *row = &answer_problems[sizeof(answer_problems) / sizeof(answer_problems[0]) - 1];
    for (const answer_problem &candidate : answer_problems)
        if (candidate.status == status)
            row = &candidate;
    return reader == ws_answer_reader::run_log ? row->run_log : row->diagnosis;
}

}  // namespace Pontra
