// The outbound proxy: its URL, the no_proxy list, the CONNECT request and the
// check of the proxy's answer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tunnel/outbound/outbound_proxy.h"

using namespace Pontra;

namespace {

struct url_case {
    const char *url;
    proxy_url_result result;
    const char *host;
    int port;
    const char *authorization;
};

// "Basic " + Base64 of the decoded "user:password".
const url_case url_cases[] = {
    {"http://proxy.example:3128", proxy_url_result::ok, "proxy.example", 3128, ""},
    {"HTTP://proxy.example:3128/", proxy_url_result::ok, "proxy.example", 3128, ""},
    {"proxy.example:8080", proxy_url_result::ok, "proxy.example", 8080, ""},
    {"http://proxy.example", proxy_url_result::ok, "proxy.example", 1080, ""},
    {"http://10.1.2.3:1", proxy_url_result::ok, "10.1.2.3", 1, ""},
    {"http://[fd00::1]:3128", proxy_url_result::ok, "fd00::1", 3128, ""},
    {"http://[fd00::1]", proxy_url_result::ok, "fd00::1", 1080, ""},
    {"http://cam:secret@proxy.example:3128", proxy_url_result::ok, "proxy.example", 3128,
     "Basic Y2FtOnNlY3JldA=="},
    {"http://cam@proxy.example:3128", proxy_url_result::ok, "proxy.example", 3128, "Basic Y2FtOg=="},
    {"http://cam:@proxy.example:3128", proxy_url_result::ok, "proxy.example", 3128, "Basic Y2FtOg=="},
    {"http://c%41m:p%40ss@proxy.example:3128", proxy_url_result::ok, "proxy.example", 3128,
     "Basic Y0FtOnBAc3M="},
    {"http://cam:p@ss@proxy.example:3128", proxy_url_result::ok, "proxy.example", 3128, "Basic Y2FtOnBAc3M="},
    {"http://proxy.example:65535", proxy_url_result::ok, "proxy.example", 65535, ""},
    {"https://proxy.example:3128", proxy_url_result::bad_scheme, "", 0, ""},
    {"socks5://proxy.example:1080", proxy_url_result::bad_scheme, "", 0, ""},
    {"htt://proxy.example:3128", proxy_url_result::bad_scheme, "", 0, ""},
    {"", proxy_url_result::no_host, "", 0, ""},
    {"http://", proxy_url_result::no_host, "", 0, ""},
    {"http://:3128", proxy_url_result::no_host, "", 0, ""},
    {"http://cam:secret@:3128", proxy_url_result::no_host, "", 0, ""},
    {"http://[fd00::1:3128", proxy_url_result::no_host, "", 0, ""},
    {"http://pro xy:3128", proxy_url_result::no_host, "", 0, ""},
    {"http://proxy.example:", proxy_url_result::bad_port, "", 0, ""},
    {"http://proxy.example:0", proxy_url_result::bad_port, "", 0, ""},
    {"http://proxy.example:65536", proxy_url_result::bad_port, "", 0, ""},
    {"http://proxy.example:80a", proxy_url_result::bad_port, "", 0, ""},
    {"http://proxy.example:-1", proxy_url_result::bad_port, "", 0, ""},
    {"http://proxy.example:3128:1", proxy_url_result::bad_port, "", 0, ""},
    {"http://[fd00::1]3128", proxy_url_result::bad_port, "", 0, ""},
    {"http://proxy.example:3128/path", proxy_url_result::bad_path, "", 0, ""},
    {"http://proxy.example:3128?x", proxy_url_result::bad_path, "", 0, ""},
    {"http://cam:p%4@proxy.example:3128", proxy_url_result::bad_user, "", 0, ""},
    {"http://cam:p%00@proxy.example:3128", proxy_url_result::bad_user, "", 0, ""},
};

TEST(outbound_proxy, url_table)
{
    for (const url_case &c : url_cases) {
        SCOPED_TRACE(c.url);
        proxy_endpoint out;
        memset(&out, 'x', sizeof(out));
        ASSERT_EQ(parse_proxy_url(c.url, &out), c.result);
        EXPECT_STREQ(out.host, c.host);
        EXPECT_EQ(out.port, c.port);
        EXPECT_STREQ(out.authorization, c.authorization);
    }
}

TEST(outbound_proxy, url_length_limits)
{
    proxy_endpoint out;
    std::string host(255, 'h');
    EXPECT_EQ(parse_proxy_url(("http://" + host + ":1").c_str(), &out), proxy_url_result::ok);
    EXPECT_EQ(parse_proxy_url(("http://" + host + "h:1").c_str(), &out), proxy_url_result::too_long);
    std::string password(255, 'p');
    EXPECT_EQ(parse_proxy_url(("http://u:" + password + "@h:1").c_str(), &out), proxy_url_result::ok);
    EXPECT_EQ(strlen(out.authorization), 6u + (2 + 255 + 2) / 3 * 4);
    EXPECT_EQ(parse_proxy_url(("http://u:" + password + "p@h:1").c_str(), &out), proxy_url_result::bad_user);
    EXPECT_STREQ(out.authorization, "");
}

struct match_case {
    const char *list;
    const char *host;
    bool direct;
};

const match_case match_cases[] = {
    {"*", "cloud.example.com", true},
    {"example.com", "example.com", true},
    {"example.com", "cloud.example.com", true},
    {"example.com", "EXAMPLE.COM.", true},
    {"Example.Com", "cloud.example.com", true},
    {".example.com", "cloud.example.com", true},
    {".example.com", "example.com", true},
    {"example.com.", "a.b.example.com", true},
    {"example.com", "badexample.com", false},
    {"example.com", "example.com.evil", false},
    {"cloud.example.com", "example.com", false},
    {"localhost, .internal,example.com", "cloud.example.com", true},
    {"localhost .internal\texample.com", "db.internal", true},
    {",,, ,", "example.com", false},
    {"", "example.com", false},
    {"example.com:443", "cloud.example.com", true},
    {"10.0.0.1", "10.0.0.1", true},
    {"10.0.0.1", "110.0.0.1", false},
    {"[fd00::1]:443", "fd00::1", true},
    {"fd00::1", "fd00::1", true},
    {"**", "example.com", false},
    {"*.example.com", "cloud.example.com", false},
    {"other.org", "example.com", false},
};

TEST(outbound_proxy, no_proxy_table)
{
    for (const match_case &c : match_cases) {
        SCOPED_TRACE(std::string(c.list) + " / " + c.host);
        EXPECT_EQ(no_proxy_matches(c.list, c.host), c.direct);
    }
    EXPECT_FALSE(no_proxy_matches(nullptr, "example.com"));
    EXPECT_FALSE(no_proxy_matches("*", ""));
}

TEST(outbound_proxy, connect_request)
{
    char out[512];
    size_t n = proxy_write_connect(out, sizeof(out), "cloud.example.com", 443, "");
    EXPECT_EQ(std::string(out, n),
              "CONNECT cloud.example.com:443 HTTP/1.1\r\nHost: cloud.example.com:443\r\n\r\n");
    n = proxy_write_connect(out, sizeof(out), "fd00::2", 8443, "Basic Y2FtOnNlY3JldA==");
    EXPECT_EQ(std::string(out, n), "CONNECT [fd00::2]:8443 HTTP/1.1\r\nHost: [fd00::2]:8443\r\n"
                                   "Proxy-Authorization: Basic Y2FtOnNlY3JldA==\r\n\r\n");
    // One byte short: nothing is written that could be sent.
    size_t exact = n;
    EXPECT_EQ(proxy_write_connect(out, exact, "fd00::2", 8443, "Basic Y2FtOnNlY3JldA=="), 0u);
    EXPECT_EQ(std::string(out, exact).find("Y2Ft"), std::string::npos);
    EXPECT_EQ(proxy_write_connect(out, exact + 1, "fd00::2", 8443, "Basic Y2FtOnNlY3JldA=="), exact);
}

struct answer_case {
    std::string text;
    proxy_answer_status status;
    int http_status;
    size_t head_len;
};

TEST(outbound_proxy, answer_table)
{
    const std::string ok = "HTTP/1.1 200 Connection established\r\nProxy-agent: tinyproxy/1.11.1\r\n\r\n";
    const std::string long_head = "HTTP/1.1 200 OK\r\nX: " + std::string(proxy_answer_head_max, 'a');
    const std::string at_bound =
        "HTTP/1.1 200 OK\r\nX: " + std::string(proxy_answer_head_max - 24, 'a') + "\r\n\r\n";
    const answer_case cases[] = {
        {"", proxy_answer_status::need_more, 0, 0},
        {"HTTP/1.", proxy_answer_status::need_more, 0, 0},
        {"HTTP/1.1 200 Connection established\r\n", proxy_answer_status::need_more, 200, 0},
        {ok, proxy_answer_status::ok, 200, ok.size()},
        {ok + "\x16\x03\x03", proxy_answer_status::ok, 200, ok.size()},
        {"HTTP/1.0 200\r\n\r\n", proxy_answer_status::ok, 200, 16},
        {"HTTP/1.1 204 No Content\n\n", proxy_answer_status::ok, 204, 25},
        {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n",
         proxy_answer_status::refused, 407, 73},
        {"HTTP/1.1 403 Forbidden\r\n\r\n", proxy_answer_status::refused, 403, 26},
        {"HTTP/1.1 502 Bad Gateway\r\n\r\n", proxy_answer_status::refused, 502, 28},
        {"HTTP/1.1 101 Switching\r\n\r\n", proxy_answer_status::refused, 101, 26},
        {"SSH-2.0-OpenSSH\r\n", proxy_answer_status::malformed, 0, 0},
        {"garbage", proxy_answer_status::malformed, 0, 0},
        {"HTTP/2 200\r\n\r\n", proxy_answer_status::malformed, 0, 0},
        {"HTTP/1.1 20 OK\r\n\r\n", proxy_answer_status::malformed, 0, 0},
        {"HTTP/1.1 2000 OK\r\n\r\n", proxy_answer_status::malformed, 0, 0},
        {"HTTP/1.1  200 OK\r\n\r\n", proxy_answer_status::malformed, 0, 0},
        {"\r\nHTTP/1.1 200 OK\r\n\r\n", proxy_answer_status::malformed, 0, 0},
        {long_head, proxy_answer_status::head_too_long, 200, 0},
        {std::string(proxy_answer_head_max, 'H').replace(0, 7, "HTTP/1."), proxy_answer_status::head_too_long,
         0, 0},
        {at_bound, proxy_answer_status::ok, 200, proxy_answer_head_max},
        {at_bound.substr(0, at_bound.size() - 1) + "x\r\n\r\n", proxy_answer_status::head_too_long, 200, 0},
    };
    for (const answer_case &c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60));
        std::vector<uint8_t> block(c.text.begin(), c.text.end());
        proxy_answer a = proxy_parse_answer(block.data(), block.size());
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.http_status, c.http_status);
        EXPECT_EQ(a.head_len, c.head_len);
    }
}

}  // namespace
