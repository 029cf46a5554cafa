#include "tunnel/provisioning/token_path.h"

#include <cstdio>
#include <cstring>

namespace Pontra {

void token_request_path(char *path, size_t size, const char *tmpl, const char *serial)
{
    const char *mark = strstr(tmpl, "%s");
    if (!mark) {
        snprintf(path, size, "%s", tmpl);
        return;
    }
    snprintf(path, size, "%.*s%s%s", static_cast<int>(mark - tmpl), tmpl, serial, mark + 2);
}

}  // namespace Pontra
