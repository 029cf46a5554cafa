// Small text helpers shared by the settings, the provisioning answers and
// the parsers of the HTTP heads and URLs: plain functions over bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Pontra {

// Copies src into a fixed buffer of size bytes: at most size - 1 characters,
// always NUL-terminated (a longer text is cut). A null src empties the
// buffer; a buffer of size 0 is left alone.
void copy_setting(char *dst, size_t size, const char *src);

template <size_t N> void copy_setting(char (&dst)[N], const char *src)
{
    copy_setting(dst, N, src);
}

// ASCII only, whatever the locale: protocol text is not language.
inline char ascii_lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// The blanks of HTTP header values: space and tab.
inline bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// Whether the n bytes at s are the lower-case text word, ignoring their case.
bool same_text_nocase(const char *s, size_t n, const char *word);

// A TCP port written as the n characters at s: one to five decimal digits
// and nothing else (no blank, no sign), of value 1 to 65535. Sets *port and
// returns true, or returns false and leaves *port alone.
bool parse_port(const char *s, size_t n, uint16_t *port);

}  // namespace Pontra
