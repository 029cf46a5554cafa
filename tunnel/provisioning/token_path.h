// The token service's request path, as a plain function over text.
#pragma once

#include <cstddef>

namespace Pontra {

// Fills path (size bytes, always NUL-terminated) with the path template
// tmpl, its first "%s" replaced by serial; a template without "%s" is
// taken as it is.
void token_request_path(char *path, size_t size, const char *tmpl, const char *serial);

}  // namespace Pontra
