// load_tool: both ends of the benchmark's TCP traffic.
//
// "serve" is the local service behind the device: each connection starts with
// a 9-byte request (a mode letter and a little-endian 64-bit count):
//   'S' sink:   read count bytes, check them against the pattern, answer with
//               'K' (all matched) or 'X', then the offset of the first
//               mismatch (count when none) as 8 bytes;
//   'R' source: send count bytes of the pattern;
//   'E' echo:   send back everything read, until end of stream.
// The other modes are clients, run against a tunnel's public port; each prints
// one JSON line. The byte at stream offset i is pattern[i % pattern_period],
// so both ends check every byte without hashing.
//
//   load_tool serve PORT
//   load_tool c2d HOST PORT BYTES        bulk, client to service
//   load_tool d2c HOST PORT BYTES        bulk, service to client
//   load_tool rtt HOST PORT COUNT SIZE   ping-pong round trips on one connection
//   load_tool short HOST PORT COUNT      connect, 64-byte echo, close, COUNT times
//   load_tool hold HOST PORT COUNT       COUNT echo connections, held until stdin closes
// A client fails when it makes no progress for LOAD_TOOL_TIMEOUT seconds
// (default 120); the service waits up to 300 s.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { pattern_period = (1 << 20) + 17, io_chunk = 256 * 1024 };

static uint8_t *pattern2;  // the pattern twice, so any period-sized window is contiguous
static int timeout_seconds = 120;

static void make_pattern(void)
{
    pattern2 = malloc(2 * (size_t)pattern_period);
    uint64_t x = 0x9e3779b97f4a7c15ull;
    for (size_t i = 0; i < pattern_period; i++) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        pattern2[i] = (uint8_t)(x >> 24);
    }
    memcpy(pattern2 + pattern_period, pattern2, pattern_period);
}

static const uint8_t *pattern_at(uint64_t offset)
{
    return pattern2 + offset % pattern_period;
}

static double now_seconds(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

// Waits until fd is ready; 0 when it is, -1 when timeout_seconds pass without
// it: a transfer that makes no progress that long has stalled.
static int wait_ready(int fd, short events)
{
    struct pollfd pfd = {fd, events, 0};
    int n;
    do
        n = poll(&pfd, 1, timeout_seconds * 1000);
    while (n < 0 && errno == EINTR);
    return n > 0 ? 0 : -1;
}

static int send_all(int fd, const void *p, size_t n)
{
    const uint8_t *b = p;
    while (n) {
        if (wait_ready(fd, POLLOUT) < 0)
            return -1;
        ssize_t w = send(fd, b, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (w <= 0)
            return -1;
        b += w;
        n -= (size_t)w;
    }
    return 0;
}

// Up to n bytes; 0 at end of stream, -1 on error or stall.
static ssize_t recv_some(int fd, void *p, size_t n)
{
    while (1) {
        if (wait_ready(fd, POLLIN) < 0)
            return -1;
        ssize_t r = recv(fd, p, n, MSG_DONTWAIT);
        if (r < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        return r;
    }
}

// 0 when n bytes came, -1 on end of stream, error or stall.
static int recv_all(int fd, void *p, size_t n)
{
    uint8_t *b = p;
    while (n) {
        ssize_t r = recv_some(fd, b, n);
        if (r <= 0)
            return -1;
        b += r;
        n -= (size_t)r;
    }
    return 0;
}

// Offset of the first byte of p[0..n) that differs from the pattern at
// stream offset `at`, or -1.
static int64_t first_mismatch(const uint8_t *p, size_t n, uint64_t at)
{
    if (memcmp(p, pattern_at(at), n) == 0)
        return -1;
    for (size_t i = 0; i < n; i++)
        if (p[i] != pattern_at(at)[i])
            return (int64_t)(at + i);
    return -1;
}

static void put_le64(uint8_t *p, uint64_t v)
{
    for (int i = 0; i < 8; i++)
        p[i] = (uint8_t)(v >> (8 * i));
}

static uint64_t get_le64(const uint8_t *p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--)
        v = (v << 8) | p[i];
    return v;
}

// --- the local service --------------------------------------------------------

static void wait_end_of_stream(int fd, uint8_t *buf)
{
    while (recv_some(fd, buf, io_chunk) > 0) {
    }
}

static void *serve_connection(void *arg)
{
    int fd = (int)(intptr_t)arg;
    uint8_t *buf = malloc(io_chunk);
    uint8_t request[9];
    if (recv_all(fd, request, sizeof(request)) == 0) {
        uint64_t count = get_le64(request + 1);
        if (request[0] == 'S') {
            uint64_t got = 0;
            int64_t bad = -1;
            while (got < count) {
                size_t want = count - got < io_chunk ? (size_t)(count - got) : io_chunk;
                ssize_t r = recv_some(fd, buf, want);
                if (r <= 0)
                    break;
                if (bad < 0)
                    bad = first_mismatch(buf, (size_t)r, got);
                got += (uint64_t)r;
            }
            if (got == count) {
                uint8_t answer[9];
                answer[0] = bad < 0 ? 'K' : 'X';
                put_le64(answer + 1, bad < 0 ? count : (uint64_t)bad);
                send_all(fd, answer, sizeof(answer));
                wait_end_of_stream(fd, buf);
            }
        } else if (request[0] == 'R') {
            uint64_t sent = 0;
            while (sent < count) {
                size_t n = count - sent < io_chunk ? (size_t)(count - sent) : io_chunk;
                if (send_all(fd, pattern_at(sent), n) < 0)
                    break;
                sent += n;
            }
            wait_end_of_stream(fd, buf);
        } else if (request[0] == 'E') {
            ssize_t r;
            while ((r = recv_some(fd, buf, io_chunk)) > 0)
                if (send_all(fd, buf, (size_t)r) < 0)
                    break;
        }
    }
    close(fd);
    free(buf);
    return NULL;
}

static int serve(int port)
{
    timeout_seconds = 300;  // a service outlives any one client's stall
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, (struct sockaddr *)&addr, sizeof(addr)) || listen(fd, 1024)) {
        perror("bind/listen");
        return 1;
    }
    socklen_t len = sizeof(addr);
    getsockname(fd, (struct sockaddr *)&addr, &len);
    printf("READY port=%d\n", ntohs(addr.sin_port));
    fflush(stdout);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 128 * 1024);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    while (1) {
        // Standard input closing ends the service: its owner went away.
        struct pollfd pfd[2] = {{fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        if (poll(pfd, 2, -1) < 0)
            continue;
        if (pfd[1].revents) {
            char sink[64];
            if (read(STDIN_FILENO, sink, sizeof(sink)) <= 0)
                return 0;
        }
        if (!(pfd[0].revents & POLLIN))
            continue;
        int c = accept(fd, NULL, NULL);
        if (c < 0)
            continue;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        pthread_t thread;
        if (pthread_create(&thread, &attr, serve_connection, (void *)(intptr_t)c))
            close(c);
    }
}

// --- clients --------------------------------------------------------------------

static int connect_to(const char *host, int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
    inet_pton(AF_INET, host, &addr.sin_addr);
    struct timeval tv = {.tv_sec = timeout_seconds};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));  // bounds connect()
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    if (connect(fd, (struct sockaddr *)&addr, sizeof(addr))) {
        close(fd);
        return -1;
    }
    return fd;
}

static int send_request(int fd, char mode, uint64_t count)
{
    uint8_t request[9];
    request[0] = (uint8_t)mode;
    put_le64(request + 1, count);
    return send_all(fd, request, sizeof(request));
}

static int run_c2d(const char *host, int port, uint64_t count)
{
    double t0 = now_seconds();
    int fd = connect_to(host, port);
    if (fd < 0 || send_request(fd, 'S', count) < 0) {
        printf("{\"ok\": false, \"error\": \"connect\"}\n");
        return 1;
    }
    uint64_t sent = 0;
    while (sent < count) {
        size_t n = count - sent < io_chunk ? (size_t)(count - sent) : io_chunk;
        if (send_all(fd, pattern_at(sent), n) < 0)
            break;
        sent += n;
    }
    uint8_t answer[9];
    int answered = sent == count && recv_all(fd, answer, sizeof(answer)) == 0;
    double t1 = now_seconds();
    close(fd);
    int ok = answered && answer[0] == 'K' && get_le64(answer + 1) == count;
    printf("{\"ok\": %s, \"bytes\": %llu, \"sent\": %llu, \"seconds\": %.6f, \"answer\": \"%c\", "
           "\"first_mismatch\": %lld}\n",
           ok ? "true" : "false", (unsigned long long)count, (unsigned long long)sent, t1 - t0,
           answered ? answer[0] : '-', answered && answer[0] == 'X' ? (long long)get_le64(answer + 1) : -1LL);
    return ok ? 0 : 1;
}

static int run_d2c(const char *host, int port, uint64_t count)
{
    uint8_t *buf = malloc(io_chunk);
    double t0 = now_seconds();
    int fd = connect_to(host, port);
    if (fd < 0 || send_request(fd, 'R', count) < 0) {
        printf("{\"ok\": false, \"error\": \"connect\"}\n");
        return 1;
    }
    uint64_t got = 0;
    int64_t bad = -1;
    while (got < count) {
        size_t want = count - got < io_chunk ? (size_t)(count - got) : io_chunk;
        ssize_t r = recv_some(fd, buf, want);
        if (r <= 0)
            break;
        if (bad < 0)
            bad = first_mismatch(buf, (size_t)r, got);
        got += (uint64_t)r;
    }
    double t1 = now_seconds();
    close(fd);
    int ok = got == count && bad < 0;
    printf("{\"ok\": %s, \"bytes\": %llu, \"received\": %llu, \"seconds\": %.6f, \"first_mismatch\": %lld}\n",
           ok ? "true" : "false", (unsigned long long)count, (unsigned long long)got, t1 - t0,
           (long long)bad);
    free(buf);
    return ok ? 0 : 1;
}

static int compare_double(const void *a, const void *b)
{
    double x = *(const double *)a, y = *(const double *)b;
    return x < y ? -1 : x > y;
}

static double percentile(const double *sorted, int n, double p)
{
    int i = (int)(p * (n - 1) + 0.5);
    return sorted[i < 0 ? 0 : i >= n ? n - 1 : i];
}

static int run_rtt(const char *host, int port, int count, int size)
{
    const int warmup = 100;
    uint8_t *out = malloc((size_t)size), *in = malloc((size_t)size);
    double *rtt = malloc(sizeof(double) * (size_t)count);
    int fd = connect_to(host, port);
    if (fd < 0 || send_request(fd, 'E', 0) < 0) {
        printf("{\"ok\": false, \"error\": \"connect\"}\n");
        return 1;
    }
    int done = 0, bad = 0;
    for (int i = -warmup; i < count; i++) {
        memcpy(out, pattern_at((uint64_t)(i + warmup) * 7), (size_t)size);
        double t0 = now_seconds();
        if (send_all(fd, out, (size_t)size) < 0 || recv_all(fd, in, (size_t)size) < 0)
            break;
        double t1 = now_seconds();
        if (memcmp(in, out, (size_t)size))
            bad++;
        if (i >= 0)
            rtt[done++] = (t1 - t0) * 1e6;
    }
    close(fd);
    int ok = done == count && !bad;
    double mean = 0;
    for (int i = 0; i < done; i++)
        mean += rtt[i] / done;
    qsort(rtt, (size_t)done, sizeof(double), compare_double);
    printf(
        "{\"ok\": %s, \"count\": %d, \"done\": %d, \"mismatched\": %d, \"p50_us\": %.1f, \"p90_us\": %.1f, "
        "\"p99_us\": %.1f, \"max_us\": %.1f, \"mean_us\": %.1f}\n",
        ok ? "true" : "false", count, done, bad, done ? percentile(rtt, done, 0.50) : 0,
        done ? percentile(rtt, done, 0.90) : 0, done ? percentile(rtt, done, 0.99) : 0,
        done ? rtt[done - 1] : 0, mean);
    return ok ? 0 : 1;
}

static int run_short(const char *host, int port, int count)
{
    double *each = malloc(sizeof(double) * (size_t)count);
    uint8_t out[9 + 64], in[64];
    out[0] = 'E';
    put_le64(out + 1, 0);
    int done = 0, failed = 0;
    double t0 = now_seconds();
    for (int i = 0; i < count; i++) {
        memcpy(out + 9, pattern_at((uint64_t)i * 64), 64);
        double s = now_seconds();
        int fd = connect_to(host, port);
        // Request and payload in one write, as a client's first packet would.
        int good = fd >= 0 && send_all(fd, out, sizeof(out)) == 0 && recv_all(fd, in, sizeof(in)) == 0 &&
                   memcmp(in, out + 9, sizeof(in)) == 0;
        if (fd >= 0)
            close(fd);
        if (!good) {
            failed++;
            continue;
        }
        each[done++] = (now_seconds() - s) * 1e3;
    }
    double total = now_seconds() - t0;
    qsort(each, (size_t)done, sizeof(double), compare_double);
    printf("{\"ok\": %s, \"count\": %d, \"done\": %d, \"failed\": %d, \"seconds\": %.4f, \"p50_ms\": %.3f, "
           "\"p99_ms\": %.3f}\n",
           failed ? "false" : "true", count, done, failed, total, done ? percentile(each, done, 0.5) : 0,
           done ? percentile(each, done, 0.99) : 0);
    return failed ? 1 : 0;
}

static int run_hold(const char *host, int port, int count)
{
    int *fds = malloc(sizeof(int) * (size_t)count);
    int opened = 0, echoed = 0;
    for (int i = 0; i < count; i++) {
        fds[i] = connect_to(host, port);
        if (fds[i] < 0)
            continue;
        opened++;
        uint8_t out[10] = {'E', 0, 0, 0, 0, 0, 0, 0, 0, (uint8_t)i};
        send_all(fds[i], out, sizeof(out));
    }
    for (int i = 0; i < count; i++) {
        uint8_t b;
        if (fds[i] >= 0 && recv_all(fds[i], &b, 1) == 0 && b == (uint8_t)i)
            echoed++;
    }
    printf("HELD opened=%d echoed=%d\n", opened, echoed);
    fflush(stdout);
    // Held until the owner closes standard input or the time runs out.
    struct pollfd pfd = {STDIN_FILENO, POLLIN, 0};
    poll(&pfd, 1, timeout_seconds * 1000);
    for (int i = 0; i < count; i++)
        if (fds[i] >= 0)
            close(fds[i]);
    printf("{\"ok\": %s, \"count\": %d, \"opened\": %d, \"echoed\": %d}\n",
           echoed == count ? "true" : "false", count, opened, echoed);
    return echoed == count ? 0 : 1;
}

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    const char *t = getenv("LOAD_TOOL_TIMEOUT");
    if (t && atoi(t) > 0)
        timeout_seconds = atoi(t);
    make_pattern();
    if (argc == 3 && !strcmp(argv[1], "serve"))
        return serve(atoi(argv[2]));
    if (argc >= 5) {
        const char *mode = argv[1], *host = argv[2];
        int port = atoi(argv[3]);
        if (!strcmp(mode, "c2d"))
            return run_c2d(host, port, strtoull(argv[4], NULL, 10));
        if (!strcmp(mode, "d2c"))
            return run_d2c(host, port, strtoull(argv[4], NULL, 10));
        if (!strcmp(mode, "rtt") && argc == 6)
            return run_rtt(host, port, atoi(argv[4]), atoi(argv[5]));
        if (!strcmp(mode, "short"))
            return run_short(host, port, atoi(argv[4]));
        if (!strcmp(mode, "hold"))
            return run_hold(host, port, atoi(argv[4]));
    }
    fprintf(stderr, "usage: see the comment at the top of load_tool.c\n");
    return 2;
}
