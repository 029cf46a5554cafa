// A test's way to show that no exception crosses the event loop's C frames:
// armed, the next entry into the guard of that name throws std::bad_alloc,
// as an allocation failing inside it would, and the guard must take it down
// its allocation-failure path. Only the test harness arms it; unarmed, a
// guard pays one load and a branch that is never taken.
#pragma once

#include <atomic>

namespace Pontra {

// Arms the probe for the entry into the guard named where (a string that
// outlives the arming) after skip entries, or disarms it (null). Any thread.
void arm_fault_probe(const char *where, unsigned skip = 0);

extern std::atomic<const char *> fault_probe_target;
void fault_probe_hit(const char *where);

// Called first thing inside each guard.
inline void fault_probe(const char *where)
{
    if (fault_probe_target.load(std::memory_order_relaxed))
        fault_probe_hit(where);
}

}  // namespace Pontra
