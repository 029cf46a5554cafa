// Where the client's byte path draws the random bytes the protocol asks of
// it: the mask key of every frame it sends and the key of its upgrade. The
// parts that frame and upgrade never call a generator themselves; they are
// handed a source, the system's in a run and a fixed one in a test, so that
// a test can know the exact bytes that go on the wire.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Pontra {

class random_source {
public:
    virtual ~random_source() = default;
    // Fills the len bytes at out and returns 0, or returns -1 when no random
    // bytes can be had (out is then not to be used).
    virtual int fill(uint8_t *out, size_t len) = 0;
};

// The system's CSPRNG, one for the process; any thread may draw from it.
random_source &system_random();

}  // namespace Pontra
