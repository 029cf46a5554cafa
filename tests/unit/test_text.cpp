// The small text helpers: bounded copies into fixed buffers, letter case, the
// strict port parser and the HTTP answer head, one line per case.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tunnel/core/text.h"
#include "tunnel/wire/http_head.h"

using namespace Pontra;

// Drives four text helpers: a bounded copy, a case-blind comparison, a port parser and a reader of
// an HTTP answer's head. Each test walks a table of inputs on both sides of the helper's limits.
// The copy and port tests put marker values in the outputs first, so that a stray write shows.
TEST(text, copy_setting_table)
{
    struct {
        const char *src;
        size_t size;
        const char *expected;
    } cases[] = {
        {"abc", 8, "abc"},
        {"abcdefg", 8, "abcdefg"},   // size - 1 characters fit
        {"abcdefgh", 8, "abcdefg"},  // one more is cut
        {"abcdefghijkl", 4, "abc"},
        {"", 8, ""},
        {nullptr, 8, ""},  // null empties the buffer
        {"abc", 1, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.src ? c.src : "(null)") + " into " + std::to_string(c.size));
        // Larger than every size in the table, so the byte at index size is in bounds and must
        // still hold the marker.
        char buf[16];
        memset(buf, '#', sizeof(buf));
        copy_setting(buf, c.size, c.src);
        EXPECT_STREQ(buf, c.expected);
        // Nothing written past the buffer.
        EXPECT_EQ(buf[c.size], '#');
    }
    // Size 0 leaves no room even for a terminator, so nothing may be written.
    char untouched[2] = {'#', '#'};
    copy_setting(untouched, 0, "abc");
    EXPECT_EQ(untouched[0], '#');

    // The size comes from the array here: 4 bytes hold three characters and the terminator.
    char fixed[4];
    copy_setting(fixed, "abcdef");
    EXPECT_STREQ(fixed, "abc");
}

TEST(text, same_text_nocase_table)
{
    // Only ASCII letters fold: 0xC9 and 0xE9 are a case pair in Latin-1 but stay different.
    struct {
        const char *s;
        const char *word;
        bool same;
    } cases[] = {
        {"Upgrade", "upgrade", true},   {"UPGRADE", "upgrade", true}, {"upgrade", "upgrade", true},
        {"upgraded", "upgrade", false}, {"upgrad", "upgrade", false}, {"", "", true},
        {"", "upgrade", false},         {"\xc9", "\xe9", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.s);
        EXPECT_EQ(same_text_nocase(c.s, strlen(c.s), c.word), c.same);
    }
}

TEST(text, parse_port_table)
{
    // Leading zeros pass up to five characters in all: 00080 is 80, while 000080 is refused
    // although its value would fit.
    struct {
        const char *text;
        bool ok;
        uint16_t port;
    } cases[] = {
        {"0", false, 0},      {"1", true, 1},      {"65535", true, 65535}, {"65536", false, 0},
        {"70000", false, 0},  {"-1", false, 0},    {"8080abc", false, 0},  {" 80", false, 0},
        {"", false, 0},       {"80 ", false, 0},   {"+80", false, 0},      {"00080", true, 80},
        {"000080", false, 0}, {"99999", false, 0}, {"443", true, 443},     {"0x50", false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        uint16_t port = 7;
        EXPECT_EQ(parse_port(c.text, strlen(c.text), &port), c.ok);
        // A refusal leaves the port as it was.
        EXPECT_EQ(port, c.ok ? c.port : 7);
    }
    uint16_t port = 7;
    EXPECT_FALSE(parse_port(nullptr, 0, &port));
    // Only the n characters given are read.
    EXPECT_TRUE(parse_port("8080abc", 4, &port));
    EXPECT_EQ(port, 8080);
}

// The head reader itself; the upgrade and proxy answer tables cover the
// rest through their own parsers.
TEST(text, http_head_table)
{
    using st = http_head_status;
    // In the first row the status line takes 15 characters and CR LF, so headers start at 17; a
    // 6-byte header line and the blank line bring len to 25. Without the blank line len stays 0,
    // though the status may be known. Reaching max before the end gives too_long instead of
    // need_more.
    struct {
        std::string head;
        size_t max;
        const char *versions;
        st status;
        int http_status;
        size_t headers_at;
        size_t len;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nA: b\r\n\r\nbody", 64, "1", st::complete, 200, 17, 25},
        {"HTTP/1.0 200\n\n", 64, "01", st::complete, 200, 13, 14},
        {"HTTP/1.0 200\n\n", 64, "1", st::malformed, 0, 0, 0},
        {"HTTP/1.1 200 OK\r\nA: b\r\n", 64, "1", st::need_more, 200, 17, 0},
        {"HTTP/1.1 200 OK\r\nA: b\r\n", 20, "1", st::too_long, 200, 17, 0},
        {"HTTP/1.", 64, "1", st::need_more, 0, 0, 0},
        {"HTTP/1.1 200 OK", 15, "1", st::too_long, 0, 0, 0},
        {"HTTP/2 200\r\n\r\n", 64, "1", st::malformed, 0, 0, 0},
        {"", 64, "1", st::need_more, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.head);
        // A copy of exactly the head's size leaves no terminator for the reader to lean on.
        std::vector<char> block(c.head.begin(), c.head.end());
        http_head h = http_read_head(block.data(), block.size(), c.max, c.versions);
        EXPECT_EQ(static_cast<int>(h.status), static_cast<int>(c.status));
        EXPECT_EQ(h.http_status, c.http_status);
        EXPECT_EQ(h.headers_at, c.headers_at);
        EXPECT_EQ(h.len, c.len);
    }
}
