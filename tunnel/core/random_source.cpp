#include "tunnel/core/random_source.h"

#include <openssl/rand.h>

#include <climits>

namespace Pontra {

namespace {

class csprng_source : public random_source {
public:
    int fill(uint8_t *out, size_t len) override
    {
        // The generator takes an int count; nobody here asks for that much.
        if (len > INT_MAX)
            return -1;
        return RAND_bytes(out, static_cast<int>(len)) == 1 ? 0 : -1;
    }
};

}  // namespace

random_source &system_random()
{
    static csprng_source source;
    return source;
}

}  // namespace Pontra
