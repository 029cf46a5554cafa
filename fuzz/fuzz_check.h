// A check that holds in every build: a failure aborts, which libFuzzer and
// the replay driver both report as a crash with the failing condition.
#pragma once

#include <cstdio>
#include <cstdlib>

#define fuzz_check(cond)                                                              \
    do {                                                                              \
        if (!(cond)) {                                                                \
            fprintf(stderr, "check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
            abort();                                                                  \
        }                                                                             \
    } while (0)
