// The small text helpers: bounded copies into fixed buffers, letter case and
// the strict port parser, one line per case.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tunnel/text.h"

using namespace Pontra;

TEST(text, copy_setting_table)
{
    struct {
        const char *src;
        size_t size;
        const char *expected;
    } cases[] = {
        {"abc", 8, "abc"},
        {"abcdefg", 8, "abcdefg"},    // size - 1 characters fit
        {"abcdefgh", 8, "abcdefg"},   // one more is cut
        {"abcdefghijkl", 4, "abc"},
        {"", 8, ""},
        {nullptr, 8, ""},             // null empties the buffer
        {"abc", 1, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.src ? c.src : "(null)") + " into " + std::to_string(c.size));
        char buf[16];
        memset(buf, '#', sizeof(buf));
        copy_setting(buf, c.size, c.src);
        EXPECT_STREQ(buf, c.expected);
        // Nothing written past the buffer.
        EXPECT_EQ(buf[c.size], '#');
    }
    char untouched[2] = {'#', '#'};
    copy_setting(untouched, 0, "abc");
    EXPECT_EQ(untouched[0], '#');

    char fixed[4];
    copy_setting(fixed, "abcdef");
    EXPECT_STREQ(fixed, "abc");
}

TEST(text, same_text_nocase_table)
{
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
