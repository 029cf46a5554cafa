/*
 * Allocation-failure injection for tests, loaded with LD_PRELOAD.
 *
 *   PONTRA_FAIL_ALLOC=SIZE[@MARKER][xCOUNT]
 *
 * makes COUNT (default 1) allocations of exactly SIZE bytes fail with ENOMEM.
 * With @MARKER, only allocations made after the first one of MARKER bytes
 * count, so a test can arm the failure with a request of a size that only
 * the step before the one under test allocates. malloc, calloc (its total)
 * and realloc (its new size, with or without a block) are covered; every
 * failure made is reported on standard error as
 *
 *   fail_alloc: failed <function>(<size>)
 *
 * so that a test can tell an injected failure from none at all. With
 * PONTRA_FAIL_ALLOC_IN=NAME only the program of that name fails anything,
 * so that the tools that start it (a shell, a namespace helper) run as
 * they are.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern void *__libc_malloc(size_t);
extern void *__libc_calloc(size_t, size_t);
extern void *__libc_realloc(void *, size_t);

static size_t fail_size;
static size_t marker_size;
static atomic_int armed;
static atomic_long remaining;

__attribute__((constructor)) static void fail_alloc_setup(void)
{
    const char *rule = getenv("PONTRA_FAIL_ALLOC");
    if (!rule || !*rule)
        return;
    const char *only = getenv("PONTRA_FAIL_ALLOC_IN");
    if (only && *only && strcmp(program_invocation_short_name, only) != 0)
        return;
    char *end;
    unsigned long size = strtoul(rule, &end, 10);
    unsigned long marker = 0, count = 1;
    if (*end == '@')
        marker = strtoul(end + 1, &end, 10);
    if (*end == 'x')
        count = strtoul(end + 1, &end, 10);
    if (*end || !size || !count) {
        static const char msg[] = "fail_alloc: unreadable PONTRA_FAIL_ALLOC\n";
        (void)!write(2, msg, sizeof(msg) - 1);
        _exit(97);
    }
    fail_size = size;
    marker_size = marker;
    atomic_store(&remaining, (long)count);
    atomic_store(&armed, marker ? 0 : 1);
}

static int should_fail(const char *fn, size_t size)
{
    if (!fail_size)
        return 0;
    if (!atomic_load(&armed)) {
        if (size == marker_size)
            atomic_store(&armed, 1);
        return 0;
    }
    if (size != fail_size)
        return 0;
    if (atomic_fetch_sub(&remaining, 1) <= 0) {
        atomic_store(&remaining, 0);
        return 0;
    }
    char line[96];
    int n = snprintf(line, sizeof(line), "fail_alloc: failed %s(%zu)\n", fn, size);
    if (n > 0)
        (void)!write(2, line, (size_t)n < sizeof(line) ? (size_t)n : sizeof(line) - 1);
    errno = ENOMEM;
    return 1;
}

void *malloc(size_t size)
{
    return should_fail("malloc", size) ? NULL : __libc_malloc(size);
}

void *calloc(size_t n, size_t size)
{
    size_t total;
    if (!__builtin_mul_overflow(n, size, &total) && should_fail("calloc", total))
        return NULL;
    return __libc_calloc(n, size);
}

void *realloc(void *block, size_t size)
{
    return should_fail("realloc", size) ? NULL : __libc_realloc(block, size);
}
