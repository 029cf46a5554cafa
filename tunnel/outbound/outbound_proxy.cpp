#include "tunnel/outbound/outbound_proxy.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "tunnel/core/text.h"
#include "tunnel/wire/http_head.h"

namespace Pontra {

namespace {

int hex_value(char c)
{
    if (is_digit(c))
        return c - '0';
    c = ascii_lower(c);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// %-decodes the n characters at s into out (cap bytes, NUL-terminated).
// False on a broken escape, an escaped NUL or when it does not fit.
bool percent_decode(const char *s, size_t n, char *out, size_t cap)
{
    size_t o = 0;
    for (size_t i = 0; i < n; i++) {
        char c = s[i];
        if (c == '%') {
            if (i + 2 >= n)
                return false;
            int hi = hex_value(s[i + 1]);
            int lo = hex_value(s[i + 2]);
            if (hi < 0 || lo < 0 || (hi == 0 && lo == 0))
                return false;
            c = static_cast<char>(hi * 16 + lo);
            i += 2;
        }
        if (o + 1 >= cap)
            return false;
        out[o++] = c;
    }
    out[o] = '\0';
    return true;
}

proxy_url_result fail(proxy_endpoint *out, proxy_url_result result)
{
    explicit_bzero(out, sizeof(*out));
    return result;
}

// Base64 of "user:password" as the Basic scheme's credential.
bool make_basic_authorization(const char *user, size_t user_len, const char *password, size_t password_len,
                              bool has_password, proxy_endpoint *out)
{
    char plain[512];
    char decoded_user[256];
    char decoded_password[256];
    bool ok =
        percent_decode(user, user_len, decoded_user, sizeof(decoded_user)) &&
        (!has_password || percent_decode(password, password_len, decoded_password, sizeof(decoded_password)));
    int n = -1;
    if (ok)
        n = snprintf(plain, sizeof(plain), "%s:%s", decoded_user, has_password ? decoded_password : "");
    explicit_bzero(decoded_user, sizeof(decoded_user));
    explicit_bzero(decoded_password, sizeof(decoded_password));
    if (n < 0 || static_cast<size_t>(n) >= sizeof(plain)) {
        explicit_bzero(plain, sizeof(plain));
        return false;
    }
    // 4 characters for every 3 bytes, and "Basic " before them.
    static_assert(sizeof(out->authorization) > 6 + (sizeof(plain) + 2) / 3 * 4, "room for the value");
    memcpy(out->authorization, "Basic ", 6);
    EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out->authorization + 6),
                    reinterpret_cast<const unsigned char *>(plain), n);
    explicit_bzero(plain, sizeof(plain));
    return true;
}

}  // namespace

proxy_url_result parse_proxy_url(const char *url, proxy_endpoint *out)
{
    explicit_bzero(out, sizeof(*out));
    if (!url)
        return fail(out, proxy_url_result::no_host);
    const char *p = url;
    const char *scheme_end = strstr(p, "://");
    if (scheme_end) {
        if (scheme_end - p != 4 || strncasecmp(p, "http", 4) != 0)
            return fail(out, proxy_url_result::bad_scheme);
        p = scheme_end + 3;
    }

    // The authority ends at the first "/"; only a lone "/" may follow it.
    const char *end = strchr(p, '/');
    if (end && end[1] != '\0')
        return fail(out, proxy_url_result::bad_path);
    if (!end)
        end = p + strlen(p);
    if (memchr(p, '?', static_cast<size_t>(end - p)) || memchr(p, '#', static_cast<size_t>(end - p)))
        return fail(out, proxy_url_result::bad_path);

    // The user part ends at the last "@", so a password may hold one.
    const char *at = nullptr;
    for (const char *q = p; q < end; q++) {
        if (*q == '@')
            at = q;
    }
    const char *host = p;
    if (at) {
        const char *colon = static_cast<const char *>(memchr(p, ':', static_cast<size_t>(at - p)));
        size_t user_len = static_cast<size_t>((colon ? colon : at) - p);
        const char *password = colon ? colon + 1 : at;
        if (!make_basic_authorization(p, user_len, password, static_cast<size_t>(at - password),
                                      colon != nullptr, out))
            return fail(out, proxy_url_result::bad_user);
        host = at + 1;
    }

    const char *host_end;
    const char *port_at = nullptr;
    if (*host == '[') {
        const char *close = static_cast<const char *>(memchr(host, ']', static_cast<size_t>(end - host)));
        if (!close || close == host + 1)
            return fail(out, proxy_url_result::no_host);
        if (close + 1 < end) {
            if (close[1] != ':')
                return fail(out, proxy_url_result::bad_port);
            port_at = close + 2;
        }
        host++;
        host_end = close;
    } else {
        const char *colon = static_cast<const char *>(memchr(host, ':', static_cast<size_t>(end - host)));
        host_end = colon ? colon : end;
        if (colon)
            port_at = colon + 1;
    }
    size_t host_len = static_cast<size_t>(host_end - host);
    if (!host_len)
        return fail(out, proxy_url_result::no_host);
    if (host_len >= sizeof(out->host))
        return fail(out, proxy_url_result::too_long);
    for (size_t i = 0; i < host_len; i++) {
        // Nothing that could end the CONNECT request line early.
        unsigned char c = static_cast<unsigned char>(host[i]);
        if (c <= ' ' || c == 0x7f || c == '%')
            return fail(out, proxy_url_result::no_host);
    }

    out->port = proxy_default_port;
    if (port_at && !parse_port(port_at, static_cast<size_t>(end - port_at), &out->port))
        return fail(out, proxy_url_result::bad_port);
    memcpy(out->host, host, host_len);
    out->host[host_len] = '\0';
    return proxy_url_result::ok;
}

const char *proxy_url_problem(proxy_url_result result)
{
    switch (result) {
    case proxy_url_result::ok:
        return "usable";
    case proxy_url_result::bad_scheme:
        return "only http:// proxies are supported";
    case proxy_url_result::no_host:
        return "no proxy host";
    case proxy_url_result::bad_port:
        return "the port must be a number from 1 to 65535";
    case proxy_url_result::bad_path:
        return "nothing may follow host:port but a single /";
    case proxy_url_result::bad_user:
        return "unreadable user or password";
    case proxy_url_result::too_long:
        return "the proxy host name is too long";
    }
    return "unusable";
}

bool no_proxy_matches(const char *list, const char *host)
{
    if (!list || !host || !*host)
        return false;
    size_t host_len = strlen(host);
    if (host[host_len - 1] == '.')
        host_len--;

    const char *p = list;
    while (*p) {
        while (*p == ',' || *p == ' ' || *p == '\t')
            p++;
        const char *start = p;
        while (*p && *p != ',' && *p != ' ' && *p != '\t')
            p++;
        size_t n = static_cast<size_t>(p - start);
        if (!n)
            continue;
        if (n == 1 && *start == '*')
            return true;
        // A ":port" after a name or a bracketed address is not compared.
        if (*start == '[') {
            const char *close = static_cast<const char *>(memchr(start, ']', n));
            if (close) {
                start++;
                n = static_cast<size_t>(close - start);
            }
        } else {
            // One colon: name:port; more: an IPv6 address.
            const char *colon = static_cast<const char *>(memchr(start, ':', n));
            size_t after = colon ? n - static_cast<size_t>(colon + 1 - start) : 0;
            if (colon && !memchr(colon + 1, ':', after))
                n = static_cast<size_t>(colon - start);
        }
        if (n && start[n - 1] == '.')
            n--;
        if (n && *start == '.') {
            start++;
            n--;
        }
        if (!n || n > host_len)
            continue;
        if (strncasecmp(host + host_len - n, start, n) != 0)
            continue;
        // The entry itself, or a name under it.
        if (n == host_len || host[host_len - n - 1] == '.')
            return true;
    }
    return false;
}

size_t proxy_write_connect(char *out, size_t cap, const char *host, int port, const char *authorization)
{
    // An IPv6 address goes in brackets so that its port stays readable.
    const bool bracket = strchr(host, ':') != nullptr;
    const char *open = bracket ? "[" : "";
    const char *close = bracket ? "]" : "";
    int n;
    if (authorization && *authorization)
        n = snprintf(out, cap,
                     "CONNECT %s%s%s:%d HTTP/1.1\r\nHost: %s%s%s:%d\r\nProxy-Authorization: %s\r\n\r\n", open,
                     host, close, port, open, host, close, port, authorization);
    else
        n = snprintf(out, cap, "CONNECT %s%s%s:%d HTTP/1.1\r\nHost: %s%s%s:%d\r\n\r\n", open, host, close,
                     port, open, host, close, port);
    if (n < 0 || static_cast<size_t>(n) >= cap) {
        if (cap)
            explicit_bzero(out, cap);
        return 0;
    }
    return static_cast<size_t>(n);
}

proxy_answer proxy_parse_answer(const uint8_t *data, size_t len)
{
    proxy_answer answer{proxy_answer_status::need_more, 0, 0};
    http_head head = http_read_head(reinterpret_cast<const char *>(data), len, proxy_answer_head_max, "01");
    switch (head.status) {
    case http_head_status::need_more:
        answer.http_status = head.http_status;
        break;
    case http_head_status::too_long:
        answer.status = proxy_answer_status::head_too_long;
        answer.http_status = head.http_status;
        break;
    case http_head_status::malformed:
        answer.status = proxy_answer_status::malformed;
        break;
    case http_head_status::complete:
        answer.status = head.http_status / 100 == 2 ? proxy_answer_status::ok : proxy_answer_status::refused;
        answer.http_status = head.http_status;
        answer.head_len = head.len;
        break;
    }
    return answer;
}

const char *proxy_answer_problem(proxy_answer_status status)
{
    switch (status) {
    case proxy_answer_status::need_more:
    case proxy_answer_status::ok:
        return nullptr;
    case proxy_answer_status::refused:
        return "proxy refused the tunnel";
    case proxy_answer_status::malformed:
        return "proxy answer is not HTTP";
    case proxy_answer_status::head_too_long:
        return "proxy answer head too long";
    }
    return "proxy answer not understood";
}

}  // namespace Pontra
