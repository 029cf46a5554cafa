// The tunnel message format and the provisioning answers, without sockets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tunnel/core/version.h"
#include "tunnel/provisioning/access_token.h"
#include "tunnel/provisioning/answer_body.h"
#include "tunnel/wire/hello.h"
#include "tunnel/wire/message.h"

using namespace Pontra;

namespace {

std::vector<uint8_t> bytes(std::initializer_list<int> list)
{
    std::vector<uint8_t> out;
    for (int b : list)
        out.push_back(static_cast<uint8_t>(b));
    return out;
}

forward_item item(const char *name, int32_t protocol, const char *host, uint16_t port)
{
    forward_item f{};
    strcpy(f.name, name);
    strcpy(f.host, host);
    f.protocol = protocol;
    f.port = port;
    return f;
}

std::vector<forward_item> camera_forwards()
{
    std::vector<forward_item> list(forward_list_size, forward_item{});
    list[0] = item("axisHTTP", 1, "127.0.0.1", 80);
    list[1] = item("axisRTSP", 3, "127.0.0.1", 554);
    return list;
}

std::string hello(const std::vector<forward_item> &list)
{
    char *text = build_hello_text(list);
    std::string out = text ? text : "<null>";
    free(text);
    return out;
}

std::string message_bytes(const queued_message &m)
{
    return std::string(reinterpret_cast<const char *>(m.buf + message_headroom), m.len);
}

}  // namespace

TEST(message_format, classification_table)
{
    struct {
        std::vector<uint8_t> msg;
        bool binary;
        message_kind expected;
    } cases[] = {
        {bytes({'O', 0x34, 0x12, 0}), true, message_kind::open},
        {bytes({'C', 0x34, 0x12}), true, message_kind::close},
        {bytes({'D', 0x34, 0x12, 'x'}), true, message_kind::data},
        {bytes({'D', 1, 0, 'a', 'b', 'c', 'd'}), true, message_kind::data},
        {bytes({'O', 1, 0, 0, 0}), true, message_kind::ignored},  // 5-byte open
        {bytes({'O', 1, 0}), true, message_kind::ignored},        // 3-byte open
        {bytes({'C', 1, 0, 0}), true, message_kind::ignored},     // 4-byte close
        {bytes({'C', 1}), true, message_kind::ignored},
        {bytes({'D', 1, 0}), true, message_kind::ignored},  // data without payload
        {bytes({'D'}), true, message_kind::ignored},
        {bytes({'X', 1, 0, 0}), true, message_kind::ignored},  // unknown letters
        {bytes({'o', 1, 0, 0}), true, message_kind::ignored},
        {bytes({'c', 1, 0}), true, message_kind::ignored},
        {bytes({'O', 1, 0, 0}), false, message_kind::ignored},  // text frames
        {bytes({'D', 1, 0, 'x'}), false, message_kind::ignored},
        {bytes({}), true, message_kind::ignored},
    };
    for (const auto &c : cases) {
        std::string shown(c.msg.begin(), c.msg.end());
        EXPECT_EQ(classify_message(c.msg.data(), c.msg.size(), c.binary), c.expected)
            << "message \"" << shown << "\" binary=" << c.binary;
    }
}

TEST(message_format, client_id_is_little_endian_both_ways)
{
    uint8_t open[] = {'O', 0x34, 0x12, 1};
    EXPECT_EQ(message_client_id(open), 0x1234);

    // The headroom in front is left as it was.
    close_message_block close;
    memset(close, 0xAA, sizeof(close));
    build_close_message(close, 0x1234);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(close), sizeof(close)),
              std::string(message_headroom, '\xAA') + std::string("C\x34\x12", 3));

    queued_message data{};
    ASSERT_EQ(build_data_message(&data, 0xBEEF, "hello", 5), 0);
    EXPECT_EQ(message_bytes(data), std::string("D\xEF\xBEhello", 8));
    free(data.buf);
}

TEST(message_format, local_piece_is_the_bytes_as_they_go_to_the_service)
{
    std::string piece("payload\0bytes", 13);
    queued_message payload{};
    ASSERT_EQ(build_local_piece(&payload, reinterpret_cast<const uint8_t *>(piece.data()), piece.size()), 0);
    EXPECT_EQ(message_bytes(payload), piece);
    free(payload.buf);
}

TEST(message_format, destroy_message_frees_and_clears)
{
    queued_message m{};
    ASSERT_EQ(build_data_message(&m, 7, "x", 1), 0);
    destroy_queued_message(&m);
    EXPECT_EQ(m.buf, nullptr);
    EXPECT_EQ(m.len, 0u);
}

TEST(message_format, hello_for_the_camera_forwards_is_exact)
{
    EXPECT_EQ(hello(camera_forwards()),
              "{\"websocket_buffer_size\":4096,\"agent_version\":\"0.1.2\",\"forwards\":["
              "{\"name\":\"axisHTTP\",\"protocol\":\"http\",\"host\":\"127.0.0.1\",\"port\":80},"
              "{\"name\":\"axisRTSP\",\"protocol\":\"tcp\",\"host\":\"127.0.0.1\",\"port\":554}]}");
}

TEST(message_format, hello_forwards_list)
{
    std::vector<forward_item> empty(forward_list_size, forward_item{});
    EXPECT_EQ(hello(empty), "{\"websocket_buffer_size\":4096,\"agent_version\":\"0.1.2\",\"forwards\":[]}");
    EXPECT_EQ(hello({}), "{\"websocket_buffer_size\":4096,\"agent_version\":\"0.1.2\",\"forwards\":[]}");

    // Eleven filled items: only ten are ever announced.
    std::vector<forward_item> eleven;
    for (int i = 0; i < 11; i++)
        eleven.push_back(item(("f" + std::to_string(i)).c_str(), 3, "h", static_cast<uint16_t>(1000 + i)));
    std::string text = hello(eleven);
    EXPECT_NE(text.find("\"name\":\"f9\""), std::string::npos);
    EXPECT_EQ(text.find("\"name\":\"f10\""), std::string::npos);

    // The list stops at the first empty item; protocol names; a 16-bit port.
    std::vector<forward_item> mixed(forward_list_size, forward_item{});
    mixed[0] = item("a", 2, "example.host", 65535);
    mixed[1] = item("b", 7, "h", 1);
    mixed[3] = item("hidden", 1, "h", 2);
    EXPECT_EQ(hello(mixed),
              "{\"websocket_buffer_size\":4096,\"agent_version\":\"0.1.2\",\"forwards\":["
              "{\"name\":\"a\",\"protocol\":\"https\",\"host\":\"example.host\",\"port\":65535},"
              "{\"name\":\"b\",\"protocol\":\"tcp\",\"host\":\"h\",\"port\":1}]}");
}

// The forwards a run announces and the diagnosis checks: up to the first
// empty item, ten at most.
TEST(message_format, forwards_in_use_table)
{
    struct {
        const char *name;
        std::vector<unsigned> filled;  // the indexes of items with a protocol
        size_t size;
        size_t in_use;
    } cases[] = {
        {"none", {}, forward_list_size, 0},
        {"one", {0}, forward_list_size, 1},
        {"a gap ends the list", {0, 1, 3}, forward_list_size, 2},
        {"the eleventh is never used", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, forward_list_size, 10},
        {"a short list", {0, 1}, 2, 2},
        {"an empty list", {}, 0, 0},
    };
    for (const auto &c : cases) {
        std::vector<forward_item> list(c.size, forward_item{});
        for (unsigned i : c.filled)
            list[i] = item("f", FORWARD_TCP, "h", static_cast<uint16_t>(i + 1));
        EXPECT_EQ(forwards_in_use(list), c.in_use) << c.name;
    }
}

TEST(message_format, forward_index_validity)
{
    std::vector<forward_item> list(forward_list_size, forward_item{});
    list[0] = item("a", 1, "h", 1);
    list[2] = item("c", 3, "h", 3);  // after a gap: never announced, still valid
    list[10] = item("k", 3, "h", 11);
    struct {
        unsigned index;
        bool valid;
    } cases[] = {{0, true}, {1, false}, {2, true}, {9, false}, {10, false}, {255, false}};
    for (const auto &c : cases)
        EXPECT_EQ(forward_index_valid(list, c.index), c.valid) << "index " << c.index;
    EXPECT_FALSE(forward_index_valid({}, 0));
}

TEST(provisioning_answers, token_answer_table)
{
    struct {
        const char *body;
        answer_result result;
        const char *token;
    } cases[] = {
        {"{\"access_token\":\"abc\"}", answer_result::ok, "abc"},
        {"{\"ACCESS_TOKEN\":\"upper\"}", answer_result::ok, "upper"},
        {"{\"access_token\":\"first\",\"access_token\":\"second\"}", answer_result::ok, "first"},
        {"{\"access_token\":\"x\"} trailing garbage", answer_result::ok, "x"},
        {"{\"access_token\":42}", answer_result::missing_first, ""},
        {"{\"other\":\"x\"}", answer_result::missing_first, ""},
        {"[]", answer_result::missing_first, ""},
        {"not json", answer_result::not_json, ""},
        {"", answer_result::not_json, ""},
    };
    for (const auto &c : cases) {
        char token[8192] = "";
        EXPECT_EQ(parse_token_answer(c.body, token, sizeof(token)), c.result) << c.body;
        EXPECT_STREQ(token, c.token) << c.body;
    }
}

TEST(provisioning_answers, long_token_is_cut)
{
    std::string body = "{\"access_token\":\"" + std::string(9000, 'A') + "\"}";
    char token[8192];
    ASSERT_EQ(parse_token_answer(body.c_str(), token, sizeof(token)), answer_result::ok);
    EXPECT_EQ(strlen(token), 8191u);
}

TEST(provisioning_answers, endpoint_answer_table)
{
    std::string long_domain(300, 'd');
    std::string long_answer = "{\"domain\":\"" + long_domain + "\",\"path\":\"/p\"}";
    struct {
        std::string body;
        answer_result result;
        std::string host, path;
    } cases[] = {
        {"{\"domain\":\"ws.example\",\"path\":\"/device-ws\"}", answer_result::ok, "ws.example",
         "/device-ws"},
        {"{\"DOMAIN\":\"a\",\"Path\":\"/b\"}", answer_result::ok, "a", "/b"},
        {"{\"domain\":\"only\"}", answer_result::missing_second, "only", "old-path"},
        {"{\"path\":\"/p\"}", answer_result::missing_first, "old-host", "old-path"},
        {"{\"domain\":1,\"path\":\"/p\"}", answer_result::missing_first, "old-host", "old-path"},
        {"{", answer_result::not_json, "old-host", "old-path"},
        {long_answer, answer_result::ok, long_domain.substr(0, 255), "/p"},
    };
    for (const auto &c : cases) {
        char host[256] = "old-host", path[256] = "old-path";
        EXPECT_EQ(parse_endpoint_answer(c.body.c_str(), host, sizeof(host), path, sizeof(path)), c.result)
            << c.body;
        EXPECT_EQ(std::string(host), c.host) << c.body;
        EXPECT_EQ(std::string(path), c.path) << c.body;
    }
}

TEST(provisioning_answers, access_token_decoding_table)
{
    // {"camid":1,"cmngrid":2,"pontra":"proxy.example"} in both alphabets,
    // with and without padding; the text is chosen to need '+'/'/' forms.
    const std::string json = "{\"camid\":1,\"cmngrid\":2,\"pontra\":\"proxy.example\",\"x\":\"?>?>\"}";
    const std::string standard =
        "eyJjYW1pZCI6MSwiY21uZ3JpZCI6MiwicG9udHJhIjoicHJveHkuZXhhbXBsZSIsIngiOiI/Pj8+In0=";
    std::string urlsafe = standard;
    for (char &ch : urlsafe)
        ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
    std::string unpadded = urlsafe.substr(0, urlsafe.find('='));

    struct {
        std::string token;
        token_result result;
    } cases[] = {
        {standard, token_result::ok},
        {urlsafe, token_result::ok},
        {unpadded, token_result::ok},
        {"bm90IGpzb24=", token_result::not_json},                                // "not json"
        {"e30=", token_result::no_camid},                                        // {}
        {"eyJjYW1pZCI6IjEyIn0=", token_result::no_camid},                        // {"camid":"12"}
        {"eyJjYW1pZCI6MX0=", token_result::no_cmngrid},                          // {"camid":1}
        {"eyJjYW1pZCI6MSwiY21uZ3JpZCI6Mn0=", token_result::no_proxy_host},       // no pontra
        {"eyJjYW1pZCI6MSwiY21uZ3JpZCI6MiwiUE9OVFJBIjoiaCJ9", token_result::ok},  // "PONTRA":"h"
        {"", token_result::not_json},
    };
    ASSERT_NE(standard.find_first_of("+/"), std::string::npos);
    for (const auto &c : cases) {
        char host[256] = "";
        size_t decoded_len = 0;
        EXPECT_EQ(decode_access_token(c.token.c_str(), host, sizeof(host), &decoded_len), c.result)
            << c.token;
    }
    char host[256] = "";
    size_t decoded_len = 0;
    ASSERT_EQ(decode_access_token(unpadded.c_str(), host, sizeof(host), &decoded_len), token_result::ok);
    EXPECT_STREQ(host, "proxy.example");
    EXPECT_EQ(decoded_len, json.size());
}

TEST(provisioning_answers, proxy_host_longer_than_its_setting_is_unreadable)
{
    auto b64 = [](const std::string &in) {
        static const char *t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string out;
        for (size_t i = 0; i < in.size(); i += 3) {
            uint32_t v = static_cast<uint8_t>(in[i]) << 16;
            if (i + 1 < in.size())
                v |= static_cast<uint8_t>(in[i + 1]) << 8;
            if (i + 2 < in.size())
                v |= static_cast<uint8_t>(in[i + 2]);
            out += t[(v >> 18) & 63];
            out += t[(v >> 12) & 63];
            out += i + 1 < in.size() ? t[(v >> 6) & 63] : '=';
            out += i + 2 < in.size() ? t[v & 63] : '=';
        }
        return out;
    };
    for (size_t len : {255u, 256u}) {
        std::string token = b64("{\"camid\":1,\"cmngrid\":2,\"pontra\":\"" + std::string(len, 'h') + "\"}");
        char host[256] = "";
        size_t decoded_len = 0;
        EXPECT_EQ(decode_access_token(token.c_str(), host, sizeof(host), &decoded_len),
                  len == 255 ? token_result::ok : token_result::proxy_host_too_long)
            << len;
        if (len == 255) {
            EXPECT_EQ(strlen(host), 255u);
        }
    }
}

#include "tunnel/local/flow_control.h"

TEST(provisioning_answers, answer_pieces_table)
{
    // Pieces of the given sizes (letters a, b, c... in turn) gathered into a
    // cleared answer buffer: the text that results.
    struct {
        std::vector<size_t> pieces;
        size_t expected_len;
        std::string expected_start;
    } cases[] = {
        {{}, 0, ""},
        {{3, 2}, 5, "aaabb"},
        {{answer_text_max}, answer_text_max, "aaa"},
        {{answer_text_max + 1}, 0, ""},                          // too long alone: dropped
        {{answer_text_max - 1, 2}, answer_text_max - 1, "aaa"},  // the second does not fit
        {{answer_text_max - 1, 2, 1}, answer_text_max, "aaa"},   // a later smaller one still does
        {{answer_text_max - 1, 2, 1, 1}, answer_text_max, "aaa"},
        {{10, answer_text_max, 5}, 15, "aaaaaaaaaaccccc"},
    };
    for (const auto &c : cases) {
        std::vector<char> answer(answer_buffer_size, '\0');
        for (size_t i = 0; i < c.pieces.size(); i++) {
            std::string piece(c.pieces[i], static_cast<char>('a' + i));
            collect_answer_piece(answer.data(), piece.data(), piece.size());
        }
        size_t len = strnlen(answer.data(), answer.size());
        EXPECT_EQ(len, c.expected_len) << c.pieces.size() << " pieces";
        EXPECT_EQ(std::string(answer.data(), std::min(len, c.expected_start.size())), c.expected_start);
        EXPECT_EQ(answer[answer_buffer_size - 2], '\0');
        EXPECT_EQ(answer[answer_buffer_size - 1], '\0');
    }
}

TEST(flow_control, marks_table)
{
    struct {
        int32_t queued;
        bool pause, resume;
    } websocket[] = {
        {0, false, true},     {1000, false, true}, {1001, false, false},
        {1009, false, false}, {1010, true, false}, {1500, true, false},
    };
    for (const auto &c : websocket) {
        EXPECT_EQ(websocket_rx_should_pause(c.queued), c.pause) << c.queued;
        EXPECT_EQ(websocket_rx_may_resume(c.queued), c.resume) << c.queued;
    }
    struct {
        uint32_t free_slots;
        bool pause, resume;
    } reader[] = {
        {0, true, false},    {15, true, false},  {16, false, false},
        {511, false, false}, {512, false, true}, {1023, false, true},
    };
    for (const auto &c : reader) {
        EXPECT_EQ(local_reader_should_pause(c.free_slots), c.pause) << c.free_slots;
        EXPECT_EQ(local_readers_may_resume(c.free_slots), c.resume) << c.free_slots;
    }
    // A read that becomes several messages pauses when the slots left after
    // its last message would.
    struct {
        uint32_t free_slots, messages;
        bool pause;
    } long_read[] = {
        {19, 4, false}, {18, 4, true}, {23, 8, false}, {22, 8, true}, {3, 4, true}, {1023, 8, false},
    };
    for (const auto &c : long_read)
        EXPECT_EQ(local_reader_should_pause(c.free_slots, c.messages), c.pause)
            << c.free_slots << "/" << c.messages;
}
