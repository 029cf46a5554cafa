#include "tunnel/core/fault_probe.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace Pontra {

std::atomic<const char *> fault_probe_target{nullptr};

namespace {
std::atomic<unsigned> entries_to_skip{0};
}

void arm_fault_probe(const char *where, unsigned skip)
{
    fault_probe_target.store(nullptr);
    entries_to_skip.store(skip);
    fault_probe_target.store(where);
}

void fault_probe_hit(const char *where)
{
    const char *target = fault_probe_target.load();
    if (!target || strcmp(target, where) != 0)
        return;
    unsigned skip = entries_to_skip.load();
    while (skip && !entries_to_skip.compare_exchange_weak(skip, skip - 1)) {
    }
    if (skip)
        return;
    // Fires once: the guard's own recovery runs without it.
    if (!fault_probe_target.compare_exchange_strong(target, nullptr))
        return;
    fprintf(stderr, "fault_probe: threw in %s\n", where);
    throw std::bad_alloc();
}

}  // namespace Pontra
