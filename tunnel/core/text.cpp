#include "tunnel/core/text.h"

#include <cstring>

namespace Pontra {

void copy_setting(char *dst, size_t size, const char *src)
{
    if (size == 0)
        return;
    size_t n = src ? strnlen(src, size - 1) : 0;
    if (n)
        memcpy(dst, src, n);
    dst[n] = '\0';
}

bool same_text_nocase(const char *s, size_t n, const char *word)
{
    size_t i = 0;
    for (; i < n && word[i]; i++) {
        if (ascii_lower(s[i]) != word[i])
            return false;
    }
    return i == n && !word[i];
}

bool parse_port(const char *s, size_t n, uint16_t *port)
{
    if (!s || !n || n > 5)
        return false;
    unsigned value = 0;
    for (size_t i = 0; i < n; i++) {
        if (!is_digit(s[i]))
            return false;
        value = value * 10 + static_cast<unsigned>(s[i] - '0');
    }
    if (!value || value > 65535)
        return false;
    *port = static_cast<uint16_t>(value);
    return true;
}

}  // namespace Pontra
