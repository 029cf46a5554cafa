// A TCG plugin for qemu-user that says where a program's instructions go:
// how often each translated block ran, and the system calls the program made
// (how many of each number, and the bytes their return values report). The
// running total is written as bench/insn_count.c writes it, so the same
// reader waits on it; the profile is written on request:
//
//   qemu-arm -plugin tb_profile.so,out=FILE,profile=PROFILE PROGRAM ...
//
// Creating PROFILE.req asks for a snapshot: within 20 ms PROFILE is replaced
// by one (whole, renamed into place) and PROFILE.req is removed. Snapshots
// are cumulative; a load's own profile is the difference of two. Lines:
//
//   base HEX                      host address of guest address 0
//   map START END OFFSET PATH     a file mapped into the guest (guest addresses)
//   sys NUMBER CALLS BYTES        calls of a system call; BYTES sums returns > 0
//   tb VADDR INSNS EXECS          a translated block that ran: its start, size
//
// The guest's mappings are the host's own (qemu-user maps guest memory at
// base + guest address), read from the host's /proc/self/maps at the
// snapshot. A block translated again (code flushed) gets a second line with
// the same VADDR: the reader adds them. Symbols are resolved offline
// (bench/tb_symbols.py), from the ELF files the map lines name.
#include <errno.h>
#include <inttypes.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <qemu-plugin.h>

QEMU_PLUGIN_EXPORT int qemu_plugin_version = QEMU_PLUGIN_VERSION;

#define MAX_VCPUS 1024
// Blocks are kept in chunks that never move: the exec callback holds a
// pointer to its block's entry.
#define CHUNK 8192
#define MAX_CHUNKS 4096
// ARM EABI system call numbers are below 512; the ARM private ones
// (0xf0000 and up) share the last slot.
#define MAX_SYSCALLS 512

struct counter {
    uint64_t insns;
    char pad[56];
};

struct block {
    uint64_t vaddr;
    uint64_t execs;
    uint32_t insns;
};

struct syscall_stat {
    uint64_t calls;
    uint64_t bytes;
};

static struct counter counters[MAX_VCPUS];
static struct block *chunks[MAX_CHUNKS];
static size_t n_blocks;
static pthread_mutex_t blocks_lock = PTHREAD_MUTEX_INITIALIZER;
static struct syscall_stat syscalls[MAX_SYSCALLS];
static uintptr_t guest_base;
static int have_base;

static char out_path[4096], tmp_path[4200];
static char profile_path[4096], profile_tmp[4200], request_path[4200];
static pthread_mutex_t write_lock = PTHREAD_MUTEX_INITIALIZER;

static uint64_t total(void)
{
    uint64_t sum = 0;
    for (int i = 0; i < MAX_VCPUS; i++)
        sum += __atomic_load_n(&counters[i].insns, __ATOMIC_RELAXED);
    return sum;
}

static void write_total(void)
{
    FILE *f = fopen(tmp_path, "w");
    if (f) {
        fprintf(f, "%" PRIu64 "\n", total());
        if (fclose(f) == 0)
            rename(tmp_path, out_path);
    }
}

static void write_maps(FILE *out)
{
    FILE *maps = fopen("/proc/self/maps", "r");
    if (!maps)
        return;
    char line[4096 + 256];
    while (fgets(line, sizeof(line), maps)) {
        unsigned long long start, end, offset;
        char perms[8];
        int path_at = 0;
        if (sscanf(line, "%llx-%llx %7s %llx %*s %*s %n", &start, &end, perms, &offset, &path_at) < 4 ||
            !path_at || line[path_at] != '/')
            continue;
        line[strcspn(line, "\n")] = 0;
        // Only the guest's 4 GiB window; qemu's own libraries lie outside.
        if (start < guest_base || end > guest_base + (1ULL << 32))
            continue;
        fprintf(out, "map %llx %llx %llx %s\n", start - guest_base, end - guest_base, offset, line + path_at);
    }
    fclose(maps);
}

static void write_profile(void)
{
    FILE *f = fopen(profile_tmp, "w");
    if (!f)
        return;
    fprintf(f, "base %" PRIxPTR "\n", guest_base);
    write_maps(f);
    for (int i = 0; i < MAX_SYSCALLS; i++) {
        uint64_t calls = __atomic_load_n(&syscalls[i].calls, __ATOMIC_RELAXED);
        if (calls)
            fprintf(f, "sys %d %" PRIu64 " %" PRIu64 "\n", i, calls,
                    __atomic_load_n(&syscalls[i].bytes, __ATOMIC_RELAXED));
    }
    pthread_mutex_lock(&blocks_lock);
    size_t n = n_blocks;
    pthread_mutex_unlock(&blocks_lock);
    for (size_t i = 0; i < n; i++) {
        struct block *b = &chunks[i / CHUNK][i % CHUNK];
        uint64_t execs = __atomic_load_n(&b->execs, __ATOMIC_RELAXED);
        if (execs)
            fprintf(f, "tb %" PRIx64 " %u %" PRIu64 "\n", b->vaddr, b->insns, execs);
    }
    if (fclose(f) == 0)
        rename(profile_tmp, profile_path);
}

static void *writer(void *unused)
{
    (void)unused;
    const struct timespec period = {0, 20 * 1000 * 1000};
    for (;;) {
        pthread_mutex_lock(&write_lock);
        write_total();
        if (access(request_path, F_OK) == 0) {
            write_profile();
            unlink(request_path);
        }
        pthread_mutex_unlock(&write_lock);
        nanosleep(&period, NULL);
    }
    return NULL;
}

static void tb_executed(unsigned int vcpu_index, void *udata)
{
    struct block *b = udata;
    struct counter *c = &counters[vcpu_index < MAX_VCPUS ? vcpu_index : MAX_VCPUS - 1];
    __atomic_store_n(&c->insns, c->insns + b->insns, __ATOMIC_RELAXED);
    // Blocks are shared by the threads: an atomic add loses no run.
    __atomic_fetch_add(&b->execs, 1, __ATOMIC_RELAXED);
}

static void tb_translated(qemu_plugin_id_t id, struct qemu_plugin_tb *tb)
{
    (void)id;
    size_t n = qemu_plugin_tb_n_insns(tb);
    if (!__atomic_load_n(&have_base, __ATOMIC_ACQUIRE) && n) {
        struct qemu_plugin_insn *insn = qemu_plugin_tb_get_insn(tb, 0);
        guest_base = (uintptr_t)qemu_plugin_insn_haddr(insn) - (uintptr_t)qemu_plugin_insn_vaddr(insn);
        __atomic_store_n(&have_base, 1, __ATOMIC_RELEASE);
    }
    pthread_mutex_lock(&blocks_lock);
    struct block *b = NULL;
    size_t i = n_blocks;
    if (i / CHUNK < MAX_CHUNKS) {
        if (!chunks[i / CHUNK])
            chunks[i / CHUNK] = calloc(CHUNK, sizeof(struct block));
        if (chunks[i / CHUNK]) {
            b = &chunks[i / CHUNK][i % CHUNK];
            b->vaddr = qemu_plugin_tb_vaddr(tb);
            b->insns = (uint32_t)n;
            n_blocks++;
        }
    }
    pthread_mutex_unlock(&blocks_lock);
    if (!b) {
        fprintf(stderr, "tb_profile: out of block slots\n");
        abort();
    }
    qemu_plugin_register_vcpu_tb_exec_cb(tb, tb_executed, QEMU_PLUGIN_CB_NO_REGS, b);
}

static unsigned syscall_slot(int64_t num)
{
    return num >= 0 && num < MAX_SYSCALLS - 1 ? (unsigned)num : MAX_SYSCALLS - 1;
}

static void syscall_entered(qemu_plugin_id_t id, unsigned int vcpu_index, int64_t num, uint64_t a1,
                            uint64_t a2, uint64_t a3, uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7,
                            uint64_t a8)
{
    (void)id, (void)vcpu_index, (void)a1, (void)a2, (void)a3, (void)a4, (void)a5, (void)a6, (void)a7,
        (void)a8;
    __atomic_fetch_add(&syscalls[syscall_slot(num)].calls, 1, __ATOMIC_RELAXED);
}

static void syscall_returned(qemu_plugin_id_t id, unsigned int vcpu_index, int64_t num, int64_t ret)
{
    (void)id, (void)vcpu_index;
    // The guest sees 32-bit returns: errors are -4095..-1.
    int32_t value = (int32_t)ret;
    if (value > 0)
        __atomic_fetch_add(&syscalls[syscall_slot(num)].bytes, (uint64_t)value, __ATOMIC_RELAXED);
}

static void at_exit(qemu_plugin_id_t id, void *unused)
{
    (void)id;
    (void)unused;
    pthread_mutex_lock(&write_lock);
    write_total();
    write_profile();
    pthread_mutex_unlock(&write_lock);
}

QEMU_PLUGIN_EXPORT int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t *info, int argc,
                                           char **argv)
{
    (void)info;
    for (int i = 0; i < argc; i++) {
        if (strncmp(argv[i], "out=", 4) == 0)
            snprintf(out_path, sizeof(out_path), "%s", argv[i] + 4);
        else if (strncmp(argv[i], "profile=", 8) == 0)
            snprintf(profile_path, sizeof(profile_path), "%s", argv[i] + 8);
    }
    if (!out_path[0] || !profile_path[0]) {
        fprintf(stderr, "tb_profile: give out=FILE,profile=FILE\n");
        return -1;
    }
    snprintf(tmp_path, sizeof(tmp_path), "%s.%ld.tmp", out_path, (long)getpid());
    snprintf(profile_tmp, sizeof(profile_tmp), "%s.%ld.tmp", profile_path, (long)getpid());
    snprintf(request_path, sizeof(request_path), "%s.req", profile_path);
    qemu_plugin_register_vcpu_tb_trans_cb(id, tb_translated);
    qemu_plugin_register_vcpu_syscall_cb(id, syscall_entered);
    qemu_plugin_register_vcpu_syscall_ret_cb(id, syscall_returned);
    qemu_plugin_register_atexit_cb(id, at_exit, NULL);
    pthread_t thread;
    int err = pthread_create(&thread, NULL, writer, NULL);
    if (err) {
        fprintf(stderr, "tb_profile: no writer thread: %s\n", strerror(err));
        return -1;
    }
    pthread_detach(thread);
    return 0;
}
