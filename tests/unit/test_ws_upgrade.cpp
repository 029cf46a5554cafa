// The upgrade head: the request we write and the check of the answer.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "fixed_random.h"
#include "tunnel/wire/ws_upgrade.h"

using namespace Pontra;

namespace {

// The sample of RFC 6455, section 1.3.
constexpr const char *sample_key = "dGhlIHNhbXBsZSBub25jZQ==";
// The base64 of a SHA-1 over the key and the fixed GUID of the protocol. A digest of 20 bytes
// gives 28 characters, the last one a padding sign.
constexpr const char *sample_accept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// Each header line carries its own line end, so the tests can drop, repeat or replace one by
// leaving it out of the sum or adding another.
const std::string status_101 = "HTTP/1.1 101 Switching Protocols\r\n";
const std::string upgrade_line = "Upgrade: websocket\r\n";
const std::string connection_line = "Connection: Upgrade\r\n";
const std::string accept_line = std::string("Sec-WebSocket-Accept: ") + sample_accept + "\r\n";
const std::string protocol_line = "Sec-WebSocket-Protocol: tunnel-v1\r\n";
// The extra line end is the blank line that closes the head. This string is built from the ones
// above when the program starts, so it has to stay below them: within one source file such objects
// are initialized in order.
const std::string good = status_101 + upgrade_line + connection_line + accept_line + protocol_line + "\r\n";

// Each answer is checked against sample_key, so only sample_accept can match. An empty `asked`
// means that the request named no protocol.
ws_answer parse(const std::string &text, const char *asked = "tunnel-v1")
{
    // Exactly its size, so a read past it is caught.
    std::vector<uint8_t> block(text.begin(), text.end());
    return ws_parse_answer(block.data(), block.size(), sample_key, asked);
}

// Turns a status into text so that a failed check prints a word instead of a number. The switch
// has no default, which lets a compiler warn when a new status is not listed.
const char *name(ws_answer_status s)
{
    switch (s) {
    case ws_answer_status::need_more:
        return "need_more";
    case ws_answer_status::ok:
        return "ok";
    case ws_answer_status::not_101:
        return "not_101";
    case ws_answer_status::bad_accept:
        return "bad_accept";
    case ws_answer_status::bad_protocol:
        return "bad_protocol";
    case ws_answer_status::bad_upgrade:
        return "bad_upgrade";
    case ws_answer_status::head_too_long:
        return "head_too_long";
    case ws_answer_status::malformed:
        return "malformed";
    }
    return "?";
}

// Tells for which results head_len is set. A refused answer such as not_101 or bad_accept still
// has a complete head with a known end; for the three listed here the length is expected to be 0.
bool has_head_len(ws_answer_status s)
{
    return s != ws_answer_status::need_more && s != ws_answer_status::head_too_long &&
           s != ws_answer_status::malformed;
}

// Only the values that the tests vary are parameters. The path, origin, protocol and key stay
// fixed, so request_head_is_exact can compare the whole text.
ws_request_fields fields(const char *host, int port, bool tls, const char *authorization)
{
    return ws_request_fields{host,        port,          tls,       "/agent/ws?id=7", "cloud.example",
                             "tunnel-v1", authorization, sample_key};
}

// Writes into a buffer 16 bytes larger than needed and filled with '#'. This way the length worked
// out beforehand is compared with the length written, and a byte too many is seen. Not even a
// terminating zero is expected, so the string is built from the count.
std::string request(const ws_request_fields &f)
{
    std::vector<char> out(ws_request_len(f) + 16, '#');
    size_t n = ws_write_request(out.data(), out.size(), f);
    EXPECT_EQ(n, ws_request_len(f));
    EXPECT_EQ(out[n], '#');  // nothing written past it
    return std::string(out.data(), n);
}

}  // namespace

TEST(ws_upgrade, accept_of_the_sample_key)
{
    // One more than the length for the terminating zero, which EXPECT_STREQ relies on.
    char accept_value[ws_accept_len + 1];
    ws_accept_for_key(sample_key, accept_value);
    EXPECT_STREQ(accept_value, sample_accept);
}

TEST(ws_upgrade, answers_table)
{
    const std::string head_101 = status_101 + upgrade_line + connection_line + accept_line;
    // The rows also fix the order and strictness of the checks. A status other than 101 wins over
    // a header line without a colon, which is malformed under 101. Connection is searched as a
    // list for a whole word in any case, so "keep-alive, Upgrade" passes and "upgraded" does not.
    // The accept value and the protocol have to match exactly, and a second accept line is refused
    // even when both are right.
    struct {
        const char *name;
        std::string head;
        const char *asked;
        ws_answer_status expected;
        // The status number is reported as soon as the status line is complete and valid, even
        // when the result is need_more or malformed. It is 0 when that line is missing or broken.
        int http_status;
    } cases[] = {
        {"good", good, "tunnel-v1", ws_answer_status::ok, 101},
        {"no reason phrase",
         "HTTP/1.1 101\r\n" + upgrade_line + connection_line + accept_line + protocol_line + "\r\n",
         "tunnel-v1", ws_answer_status::ok, 101},
        {"bare line ends",
         "HTTP/1.1 101 OK\nUpgrade: websocket\nConnection: upgrade\n" + accept_line + protocol_line + "\n",
         "tunnel-v1", ws_answer_status::ok, 101},
        {"names in any case",
         status_101 + "UPGRADE: WebSocket\r\nconnection: UPGRADE\r\nsec-websocket-accept: " + sample_accept +
             "\r\nSEC-WEBSOCKET-PROTOCOL: tunnel-v1\r\n\r\n",
         "tunnel-v1", ws_answer_status::ok, 101},
        {"connection list",
         status_101 + upgrade_line + "Connection: keep-alive, Upgrade\r\n" + accept_line + protocol_line +
             "\r\n",
         "tunnel-v1", ws_answer_status::ok, 101},
        {"connection over two lines",
         status_101 + upgrade_line + "Connection: keep-alive\r\nConnection: upgrade\r\n" + accept_line +
             protocol_line + "\r\n",
         "tunnel-v1", ws_answer_status::ok, 101},
        {"spaces around values",
         status_101 + "Upgrade:   websocket \r\nConnection:Upgrade\r\nSec-WebSocket-Accept:  " +
             sample_accept + "\t\r\nSec-WebSocket-Protocol:  tunnel-v1  \r\n\r\n",
         "tunnel-v1", ws_answer_status::ok, 101},
        {"other headers",
         status_101 + "Server: x\r\n" + upgrade_line + "Date: y\r\n" + connection_line + accept_line +
             protocol_line + "\r\n",
         "tunnel-v1", ws_answer_status::ok, 101},
        {"403", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", "tunnel-v1", ws_answer_status::not_101,
         403},
        {"500", "HTTP/1.1 500 Internal Server Error\r\n\r\n", "tunnel-v1", ws_answer_status::not_101, 500},
        {"200 with odd headers", "HTTP/1.1 200 OK\r\nno colon here\r\n\r\n", "tunnel-v1",
         ws_answer_status::not_101, 200},
        {"wrong accept",
         status_101 + upgrade_line + connection_line +
             "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo\r\n" + protocol_line + "\r\n",
         "tunnel-v1", ws_answer_status::bad_accept, 101},
        {"accept in another case",
         status_101 + upgrade_line + connection_line +
             "Sec-WebSocket-Accept: S3PPLMBITXAQ9KYGZZHZRBK+XOO=\r\n" + protocol_line + "\r\n",
         "tunnel-v1", ws_answer_status::bad_accept, 101},
        {"missing accept", status_101 + upgrade_line + connection_line + protocol_line + "\r\n", "tunnel-v1",
         ws_answer_status::bad_accept, 101},
        {"accept twice", head_101 + accept_line + protocol_line + "\r\n", "tunnel-v1",
         ws_answer_status::bad_accept, 101},
        {"missing protocol", head_101 + "\r\n", "tunnel-v1", ws_answer_status::bad_protocol, 101},
        {"different protocol", head_101 + "Sec-WebSocket-Protocol: tunnel-v2\r\n\r\n", "tunnel-v1",
         ws_answer_status::bad_protocol, 101},
        {"protocol in another case", head_101 + "Sec-WebSocket-Protocol: Tunnel-v1\r\n\r\n", "tunnel-v1",
         ws_answer_status::bad_protocol, 101},
        {"protocol list", head_101 + "Sec-WebSocket-Protocol: tunnel-v1, x\r\n\r\n", "tunnel-v1",
         ws_answer_status::bad_protocol, 101},
        {"protocol not asked for", good, "", ws_answer_status::bad_protocol, 101},
        {"no protocol asked, none given", head_101 + "\r\n", "", ws_answer_status::ok, 101},
        {"no upgrade", status_101 + connection_line + accept_line + protocol_line + "\r\n", "tunnel-v1",
         ws_answer_status::bad_upgrade, 101},
        {"upgrade to something else",
         status_101 + "Upgrade: h2c\r\n" + connection_line + accept_line + protocol_line + "\r\n",
         "tunnel-v1", ws_answer_status::bad_upgrade, 101},
        {"no connection", status_101 + upgrade_line + accept_line + protocol_line + "\r\n", "tunnel-v1",
         ws_answer_status::bad_upgrade, 101},
        {"connection without upgrade",
         status_101 + upgrade_line + "Connection: keep-alive\r\n" + accept_line + protocol_line + "\r\n",
         "tunnel-v1", ws_answer_status::bad_upgrade, 101},
        {"connection upgraded",
         status_101 + upgrade_line + "Connection: upgraded\r\n" + accept_line + protocol_line + "\r\n",
         "tunnel-v1", ws_answer_status::bad_upgrade, 101},
        {"header without colon",
         status_101 + upgrade_line + "junk\r\n" + connection_line + accept_line + protocol_line + "\r\n",
         "tunnel-v1", ws_answer_status::malformed, 101},
        {"HTTP/1.0", "HTTP/1.0 101 Switching Protocols\r\n\r\n", "tunnel-v1", ws_answer_status::malformed, 0},
        {"lower-case version", "http/1.1 101 Switching Protocols\r\n\r\n", "tunnel-v1",
         ws_answer_status::malformed, 0},
        {"two-digit status", "HTTP/1.1 10 Switching\r\n\r\n", "tunnel-v1", ws_answer_status::malformed, 0},
        {"four-digit status", "HTTP/1.1 1010 Switching\r\n\r\n", "tunnel-v1", ws_answer_status::malformed, 0},
        {"letters for status", "HTTP/1.1 1x1 Switching\r\n\r\n", "tunnel-v1", ws_answer_status::malformed, 0},
        {"not HTTP at all", "SSH-2.0-x\r\n\r\n", "tunnel-v1", ws_answer_status::malformed, 0},
        {"wrong at once", "<", "tunnel-v1", ws_answer_status::malformed, 0},
        {"empty", "", "tunnel-v1", ws_answer_status::need_more, 0},
        {"status line only", status_101, "tunnel-v1", ws_answer_status::need_more, 101},
        {"no blank line yet", status_101 + upgrade_line + connection_line, "tunnel-v1",
         ws_answer_status::need_more, 101},
    };
    for (const auto &c : cases) {
        // The second round puts a binary frame with the payload "hi" right behind the head, as
        // when the server's first frame arrives in the same read. The result must not change, and
        // head_len must still end before the frame.
        for (const std::string &trailing : {std::string(), std::string("\x82\x02hi", 4)}) {
            ws_answer a = parse(c.head + trailing, c.asked);
            if (c.expected == ws_answer_status::need_more && !trailing.empty())
                continue;  // the trailing bytes would be taken for the head
            EXPECT_STREQ(name(a.status), name(c.expected)) << c.name;
            EXPECT_EQ(a.http_status, c.http_status) << c.name;
            // This is the size of the head alone, without the trailing bytes, so that a caller can
            // find where the frames begin.
            EXPECT_EQ(a.head_len, has_head_len(c.expected) ? c.head.size() : 0u) << c.name;
        }
    }
}

TEST(ws_upgrade, answers_split_at_every_byte_ask_for_more)
{
    const std::string cases[] = {good, "HTTP/1.1 403 Forbidden\r\nX: y\r\n\r\n"};
    for (const std::string &head : cases) {
        // The loop stops one byte short of the whole head, so the last cut lacks only the final
        // newline. The 403 is in the list because a refusal, too, is reported only once its head
        // is complete.
        for (size_t cut = 0; cut < head.size(); cut++) {
            ws_answer a = parse(head.substr(0, cut));
            ASSERT_EQ(a.status, ws_answer_status::need_more) << "cut at " << cut;
            ASSERT_EQ(a.head_len, 0u);
        }
        ws_answer whole = parse(head);
        EXPECT_NE(whole.status, ws_answer_status::need_more);
        EXPECT_EQ(whole.head_len, head.size());
    }
}

TEST(ws_upgrade, the_head_is_bounded)
{
    // A filler header that makes the whole head exactly n bytes long.
    auto head_of = [](size_t n) {
        std::string rest = upgrade_line + connection_line + accept_line + protocol_line + "\r\n";
        std::string filler = "X-Filler: ";
        // What is left after the fixed lines, the filler's name and its two-byte line end is
        // padding. The subtraction is unsigned, so n has to be at least the sum of those parts.
        size_t pad = n - status_101.size() - rest.size() - filler.size() - 2;
        return status_101 + filler + std::string(pad, 'f') + "\r\n" + rest;
    };
    // The limit applies to the head and not to the bytes passed in, so "more" behind a head of the
    // largest size does no harm. For an unfinished head the answer turns at the limit itself: at
    // ws_answer_head_max - 1 bytes one more could still complete it, at ws_answer_head_max bytes
    // nothing allowed can follow. The last row shows that a status line without an end is bounded
    // as well.
    struct {
        std::string text;
        ws_answer_status expected;
    } cases[] = {
        {head_of(ws_answer_head_max), ws_answer_status::ok},
        {head_of(ws_answer_head_max) + "more", ws_answer_status::ok},
        {head_of(ws_answer_head_max + 1), ws_answer_status::head_too_long},
        {head_of(ws_answer_head_max + 1).substr(0, ws_answer_head_max - 1), ws_answer_status::need_more},
        {head_of(ws_answer_head_max + 1).substr(0, ws_answer_head_max), ws_answer_status::head_too_long},
        {"HTTP/1.1 101 " + std::string(20000, 'x'), ws_answer_status::head_too_long},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(name(parse(c.text).status), name(c.expected)) << c.text.size() << " bytes";
}

TEST(ws_upgrade, request_head_is_exact)
{
    // Compared as one string, so the order of the lines, the lower-case authorization name and
    // each line end count. The port is missing because 443 is the default with TLS.
    EXPECT_EQ(request(fields("cloud.example", 443, true, "Bearer abc.def")),
              "GET /agent/ws?id=7 HTTP/1.1\r\n"
              "Host: cloud.example\r\n"
              "Upgrade: websocket\r\n"
              "Connection: Upgrade\r\n"
              "Origin: cloud.example\r\n"
              "authorization: Bearer abc.def\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
              "Sec-WebSocket-Protocol: tunnel-v1\r\n"
              "Sec-WebSocket-Version: 13\r\n"
              "\r\n");
}

TEST(ws_upgrade, request_host_and_authorization_table)
{
    // The port is left out only when it is the default for the kind of connection: 443 with TLS,
    // 80 without. The swapped pairs, 80 with TLS and 443 without, therefore name it. An empty
    // authorization still gets its line, with nothing after the space.
    struct {
        const char *host;
        int port;
        bool tls;
        const char *authorization;
        const char *host_line;
        const char *authorization_line;
    } cases[] = {
        {"cloud.example", 443, true, "t", "Host: cloud.example\r\n", "authorization: t\r\n"},
        {"cloud.example", 80, false, "t", "Host: cloud.example\r\n", "authorization: t\r\n"},
        {"cloud.example", 8443, true, "t", "Host: cloud.example:8443\r\n", "authorization: t\r\n"},
        {"cloud.example", 80, true, "t", "Host: cloud.example:80\r\n", "authorization: t\r\n"},
        {"cloud.example", 443, false, "t", "Host: cloud.example:443\r\n", "authorization: t\r\n"},
        {"10.0.0.1", 7681, false, "", "Host: 10.0.0.1:7681\r\n", "authorization: \r\n"},
    };
    for (const auto &c : cases) {
        std::string head = request(fields(c.host, c.port, c.tls, c.authorization));
        // The line end in front and the one that closes host_line tie the match to a whole line.
        // Without the closing one, "Host: cloud.example" would also be found in a line that goes
        // on with ":8443".
        EXPECT_NE(head.find(std::string("\r\n") + c.host_line), std::string::npos) << head;
        EXPECT_NE(head.find(std::string("\r\n") + c.authorization_line), std::string::npos) << head;
    }
}

TEST(ws_upgrade, request_that_does_not_fit_is_not_written)
{
    ws_request_fields f = fields("cloud.example", 8443, true, "Bearer x");
    size_t len = ws_request_len(f);
    // The caps lie on both sides of the exact length. A buffer of len bytes is enough, as no room
    // for a terminating zero is needed.
    struct {
        size_t cap;
        size_t expected;
    } cases[] = {
        {0, 0}, {1, 0}, {len - 1, 0}, {len, len}, {len + 1, len},
    };
    for (const auto &c : cases) {
        // One byte more than the cap that is passed on, so a write just past the cap lands in the
        // vector and shows up as a changed '#'.
        std::vector<char> out(c.cap + 1, '#');
        EXPECT_EQ(ws_write_request(out.data(), c.cap, f), c.expected) << c.cap;
        // When the request does not fit, the result is 0 and the buffer is untouched, without even
        // a partial head in it.
        if (!c.expected) {
            EXPECT_EQ(std::string(out.begin(), out.end()), std::string(c.cap + 1, '#')) << c.cap;
        }
    }
}

TEST(ws_upgrade, keys_are_fresh_base64_of_16_bytes)
{
    char a[ws_key_len + 1], b[ws_key_len + 1];
    ASSERT_EQ(ws_make_key(a, system_random()), 0);
    ASSERT_EQ(ws_make_key(b, system_random()), 0);
    EXPECT_EQ(strlen(a), ws_key_len);
    EXPECT_STRNE(a, b);
    unsigned char decoded[24];
    // EVP_DecodeBlock counts the padding as bytes: 18 for "==" at the end.
    EXPECT_EQ(EVP_DecodeBlock(decoded, reinterpret_cast<const unsigned char *>(a), ws_key_len), 18);
    EXPECT_EQ(std::string(a + 22), "==");
}

TEST(ws_upgrade, the_key_is_base64_of_the_bytes_drawn)
{
    // RFC 6455, section 1.3: the nonce "the sample nonce" as the key.
    const std::string nonce = "the sample nonce";
    fixed_random random{std::vector<uint8_t>(nonce.begin(), nonce.end())};
    char key[ws_key_len + 1];
    ASSERT_EQ(ws_make_key(key, random), 0);
    EXPECT_STREQ(key, "dGhlIHNhbXBsZSBub25jZQ==");

    random.failing = true;
    EXPECT_EQ(ws_make_key(key, random), -1);
}

// Each refused answer in the run's log and in the diagnosis's report: one
// table, the two wordings each output has always had.
TEST(ws_upgrade, answer_problems_in_each_wording)
{
    struct {
        ws_answer_status status;
        const char *run_log;
        const char *diagnosis;
    } cases[] = {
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
        {static_cast<ws_answer_status>(99), "malformed upgrade answer", "not an HTTP answer"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.status));
        const char *run = ws_answer_problem(c.status, ws_answer_reader::run_log);
        const char *diag = ws_answer_problem(c.status, ws_answer_reader::diagnosis);
        EXPECT_STREQ(run, c.run_log);
        EXPECT_STREQ(diag, c.diagnosis);
    }
    // The subprotocol the words name is the one asked for.
    EXPECT_NE(std::string(ws_answer_problem(ws_answer_status::bad_protocol, ws_answer_reader::run_log))
                  .find(ws_subprotocol),
              std::string::npos);
}
