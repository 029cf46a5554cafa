// A TCG plugin for qemu-user that counts the guest instructions a program
// executes, so its cost can be compared on the camera's instruction set
// without the camera. Built against the plugin header of Debian's qemu
// source package (bench/arm_run.sh), loaded as
//
//   qemu-arm -plugin insn_count.so,out=FILE PROGRAM ...
//
// Every 20 ms, and when the program exits, FILE is replaced by one line: the
// instructions executed so far by all its threads. A benchmark reads it
// before and after each load; the program's own idle work between loads is
// the error of that difference.
//
// Counted per translation block as it runs: each guest thread (one vCPU in
// qemu-user) adds to a counter of its own, so no count is lost between
// threads. Only user-space instructions exist here: system calls run in the
// host kernel and are not counted.
#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <qemu-plugin.h>

QEMU_PLUGIN_EXPORT int qemu_plugin_version = QEMU_PLUGIN_VERSION;

// qemu-user gives every thread the program starts a vCPU index of its own;
// indexes beyond this share the last counter (not exact, never lost).
#define MAX_VCPUS 1024

// One cache line each: the threads never write the same line.
struct counter {
    uint64_t insns;
    char pad[56];
};

static struct counter counters[MAX_VCPUS];
static char out_path[4096];
static char tmp_path[4200];
static pthread_mutex_t write_lock = PTHREAD_MUTEX_INITIALIZER;

static uint64_t total(void)
{
    uint64_t sum = 0;
    for (int i = 0; i < MAX_VCPUS; i++)
        sum += __atomic_load_n(&counters[i].insns, __ATOMIC_RELAXED);
    return sum;
}

// Written to a new file and renamed over the old one, so a reader always
// sees a whole line.
static void write_total(void)
{
    pthread_mutex_lock(&write_lock);
    FILE *f = fopen(tmp_path, "w");
    if (f) {
        fprintf(f, "%llu\n", (unsigned long long)total());
        if (fclose(f) == 0)
            rename(tmp_path, out_path);
    }
    pthread_mutex_unlock(&write_lock);
}

static void *writer(void *unused)
{
    (void)unused;
    const struct timespec period = {0, 20 * 1000 * 1000};
    for (;;) {
        write_total();
        nanosleep(&period, NULL);
    }
    return NULL;
}

static void tb_executed(unsigned int vcpu_index, void *udata)
{
    struct counter *c = &counters[vcpu_index < MAX_VCPUS ? vcpu_index : MAX_VCPUS - 1];
    // One writer per counter: a plain add, published for the reader.
    __atomic_store_n(&c->insns, c->insns + (uint64_t)(uintptr_t)udata, __ATOMIC_RELAXED);
}

static void tb_translated(qemu_plugin_id_t id, struct qemu_plugin_tb *tb)
{
    (void)id;
    size_t n = qemu_plugin_tb_n_insns(tb);
    qemu_plugin_register_vcpu_tb_exec_cb(tb, tb_executed, QEMU_PLUGIN_CB_NO_REGS, (void *)(uintptr_t)n);
}

static void at_exit(qemu_plugin_id_t id, void *unused)
{
    (void)id;
    (void)unused;
    write_total();
}

QEMU_PLUGIN_EXPORT int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t *info, int argc,
                                           char **argv)
{
    (void)info;
    for (int i = 0; i < argc; i++) {
        if (strncmp(argv[i], "out=", 4) == 0)
            snprintf(out_path, sizeof(out_path), "%s", argv[i] + 4);
    }
    if (!out_path[0]) {
        fprintf(stderr, "insn_count: give out=FILE\n");
        return -1;
    }
    snprintf(tmp_path, sizeof(tmp_path), "%s.%ld.tmp", out_path, (long)getpid());
    qemu_plugin_register_vcpu_tb_trans_cb(id, tb_translated);
    qemu_plugin_register_atexit_cb(id, at_exit, NULL);
    pthread_t thread;
    int err = pthread_create(&thread, NULL, writer, NULL);
    if (err) {
        fprintf(stderr, "insn_count: no writer thread: %s\n", strerror(err));
        return -1;
    }
    pthread_detach(thread);
    return 0;
}
