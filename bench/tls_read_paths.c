/*
 * tls_read_paths: the client's CPU cost of two ways of driving TLS 1.3 over a
 * non-blocking TCP socket, received and sent, on loopback.
 *
 *   A  OpenSSL owns the socket (SSL_set_fd). Read-ahead is on with a 64 KiB
 *      read buffer, so one read() brings in several records; each record is
 *      sent with its own write().
 *   B  We own the socket. recv() fills a 64 KiB buffer that BIO_write copies
 *      into a memory BIO for SSL_read_ex; SSL_write_ex appends its records to
 *      a buffer of ours through a small BIO, and send() takes them from there.
 *
 * A forked server streams N bytes to the client in 16 KiB records, or reads
 * N bytes the client sends in 16 KiB writes. Only the client's transfer is
 * timed: thread CPU time from after the handshake until the last byte was
 * read, or until the server closed after reading the last one. The cases
 * take turns, one run of each per round, and the medians are printed.
 *
 *   cc -O2 bench/tls_read_paths.c -lssl -lcrypto -lpthread -o /tmp/tls_read_paths
 *   /tmp/tls_read_paths [-n BYTES] [-r RUNS] [-c COALESCE] [-a] [CASE...]
 *
 * CASE is receive-A, receive-B, send-A or send-B (default: all four).
 * -c lets B gather records until it holds COALESCE bytes before one send()
 * (default 16384: one send per record, as A does); -a makes B read ahead as
 * A does. Under valgrind --tool=callgrind --toggle-collect='transfer_*' only
 * the transfer loops are counted: the forked server runs under valgrind too,
 * but its counts stay at zero. It prints figures only.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define CHUNK (64 * 1024)
#define RECORD (16 * 1024)
#define MAX_RUNS 15

static uint64_t total_bytes = 1ull << 30;
static size_t coalesce = RECORD;
static int b_read_ahead;

static void die(const char *what)
{
    fprintf(stderr, "tls_read_paths: %s (errno %d)\n", what, errno);
    ERR_print_errors_fp(stderr);
    exit(1);
}

static void wait_fd(int fd, short events)
{
    struct pollfd p = {.fd = fd, .events = events};

    if (poll(&p, 1, 10000) != 1)
        die("poll timed out");
}

/* --- a throwaway self-signed certificate --- */

static void make_cert(EVP_PKEY **key, X509 **cert)
{
    X509 *x = X509_new();
    X509_NAME *name;

    *key = EVP_PKEY_Q_keygen(NULL, NULL, "EC", "P-256");
    if (!*key || !x)
        die("key generation");
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, (const unsigned char *)"localhost", -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509_set_pubkey(x, *key);
    if (!X509_sign(x, *key, EVP_sha256()))
        die("certificate signing");
    *cert = x;
}

/* Both ends: TLS 1.3 only, one suite, 64 KiB read-ahead (the server's too,
 * so that it is never what limits the client). */
static SSL_CTX *make_ctx(const SSL_METHOD *method)
{
    SSL_CTX *ctx = SSL_CTX_new(method);

    if (!ctx)
        die("SSL_CTX_new");
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256");
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_default_read_buffer_len(ctx, CHUNK);
    return ctx;
}

/* --- the server: a forked child with a blocking socket, one connection --- */

static void serve(int listener, SSL_CTX *ctx, int sink)
{
    static unsigned char buf[CHUNK];
    uint64_t done = 0;
    size_t n;
    int fd = accept(listener, NULL, NULL);
    SSL *ssl = SSL_new(ctx);

    if (fd < 0 || !ssl)
        die("server accept");
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1)
        die("server handshake");
    memset(buf, 0x5a, sizeof(buf));
    while (done < total_bytes) {
        size_t want = total_bytes - done;

        if (sink ? !SSL_read_ex(ssl, buf, sizeof(buf), &n)
                 : !SSL_write_ex(ssl, buf, want < RECORD ? want : RECORD, &n))
            die("server transfer");
        done += n;
    }
    /* The client takes this close as "the last byte has arrived". */
    close(fd);
    _exit(0);
}

/* --- path B: our buffers around the SSL object --- */

struct out_buffer {
    unsigned char *data;
    size_t len, cap;
};

/* The SSL object's write BIO: appends every record to our buffer, never
 * refuses, never blocks. The buffer is ours to send. */
static int out_write(BIO *bio, const char *in, int len)
{
    struct out_buffer *out = BIO_get_data(bio);

    if (out->len + (size_t)len > out->cap) {
        size_t cap = (out->len + (size_t)len) * 2;
        unsigned char *grown = realloc(out->data, cap);

        if (!grown)
            return -1;
        out->data = grown;
        out->cap = cap;
    }
    memcpy(out->data + out->len, in, (size_t)len);
    out->len += (size_t)len;
    return len;
}

static long out_ctrl(BIO *bio, int cmd, long num, void *ptr)
{
    (void)bio, (void)num, (void)ptr;
    return cmd == BIO_CTRL_FLUSH; /* OpenSSL flushes after the handshake flight */
}

static int out_create(BIO *bio)
{
    BIO_set_init(bio, 1);
    return 1;
}

static BIO *out_bio_new(struct out_buffer *out)
{
    static BIO_METHOD *method;
    BIO *bio;

    if (!method) {
        method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "out buffer");
        BIO_meth_set_write(method, out_write);
        BIO_meth_set_ctrl(method, out_ctrl);
        BIO_meth_set_create(method, out_create);
    }
    bio = BIO_new(method);
    if (!bio)
        die("BIO_new");
    BIO_set_data(bio, out);
    return bio;
}

/* Sends everything our buffer holds, waiting for room when the socket is full. */
static void flush_out(int fd, struct out_buffer *out)
{
    size_t sent = 0;

    while (sent < out->len) {
        ssize_t n = send(fd, out->data + sent, out->len - sent, MSG_NOSIGNAL);

        if (n > 0)
            sent += (size_t)n;
        else if (n < 0 && errno == EAGAIN)
            wait_fd(fd, POLLOUT);
        else
            die("send");
    }
    out->len = 0;
}

/* One recv() into the memory BIO; waits when the socket has nothing. */
static void feed_in(int fd, BIO *in)
{
    static unsigned char net[CHUNK];
    ssize_t n;

    for (;;) {
        n = recv(fd, net, sizeof(net), 0);
        if (n > 0)
            break;
        if (n < 0 && errno == EAGAIN)
            wait_fd(fd, POLLIN);
        else
            die("recv");
    }
    if (BIO_write(in, net, (int)n) != n)
        die("BIO_write");
}

/* --- the client's transfers, one function per path and direction --- */

static unsigned char payload[CHUNK];

__attribute__((noinline)) static void transfer_receive_a(SSL *ssl, int fd)
{
    uint64_t got = 0;
    size_t n;

    while (got < total_bytes) {
        if (SSL_read_ex(ssl, payload, sizeof(payload), &n))
            got += n;
        else if (SSL_get_error(ssl, 0) == SSL_ERROR_WANT_READ)
            wait_fd(fd, POLLIN);
        else
            die("receive-A");
    }
}

__attribute__((noinline)) static void transfer_receive_b(SSL *ssl, int fd, BIO *in, struct out_buffer *out)
{
    uint64_t got = 0;
    size_t n;

    while (got < total_bytes) {
        if (SSL_read_ex(ssl, payload, sizeof(payload), &n)) {
            got += n;
            continue;
        }
        if (SSL_get_error(ssl, 0) != SSL_ERROR_WANT_READ)
            die("receive-B");
        if (out->len) /* nothing in a plain stream, but a key update would answer */
            flush_out(fd, out);
        feed_in(fd, in);
    }
}

/* Waits for the server's close after its last read; the rest of what it
 * sent (session tickets the client never read) is dropped with it. */
static void wait_server_close(int fd)
{
    unsigned char scrap[4096];

    for (;;) {
        ssize_t n = recv(fd, scrap, sizeof(scrap), 0);

        if (n == 0 || (n < 0 && errno == ECONNRESET))
            return;
        if (n < 0 && errno == EAGAIN)
            wait_fd(fd, POLLIN);
        else if (n < 0)
            die("recv at the end");
    }
}

__attribute__((noinline)) static void transfer_send_a(SSL *ssl, int fd)
{
    uint64_t sent = 0;
    size_t n;

    while (sent < total_bytes) {
        size_t want = total_bytes - sent < RECORD ? total_bytes - sent : RECORD;

        if (SSL_write_ex(ssl, payload, want, &n))
            sent += n;
        else if (SSL_get_error(ssl, 0) == SSL_ERROR_WANT_WRITE)
            wait_fd(fd, POLLOUT); /* retried with the same arguments */
        else
            die("send-A");
    }
    wait_server_close(fd);
}

__attribute__((noinline)) static void transfer_send_b(SSL *ssl, int fd, struct out_buffer *out)
{
    uint64_t sent = 0;
    size_t n;

    while (sent < total_bytes) {
        size_t want = total_bytes - sent < RECORD ? total_bytes - sent : RECORD;

        if (!SSL_write_ex(ssl, payload, want, &n))
            die("send-B");
        sent += n;
        if (out->len >= coalesce)
            flush_out(fd, out);
    }
    flush_out(fd, out);
    wait_server_close(fd);
}

/* --- one run: fork the server, connect, handshake, time the transfer --- */

struct figures {
    double cpu, user, sys, wall;
};

static double seconds(struct timeval tv)
{
    return (double)tv.tv_sec + (double)tv.tv_usec / 1e6;
}

static double now(clockid_t clock)
{
    struct timespec ts;

    clock_gettime(clock, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static struct figures run_once(SSL_CTX *server_ctx, SSL_CTX *client_ctx, int receive, int path_b)
{
    struct sockaddr_in addr = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
    socklen_t addr_len = sizeof(addr);
    struct out_buffer out = {0};
    struct rusage ru0, ru1;
    struct figures f;
    double cpu0, wall0;
    BIO *in = NULL;
    int listener = socket(AF_INET, SOCK_STREAM, 0), fd, status;
    SSL *ssl = SSL_new(client_ctx);
    pid_t server;

    if (listener < 0 || bind(listener, (struct sockaddr *)&addr, sizeof(addr)) || listen(listener, 1) ||
        getsockname(listener, (struct sockaddr *)&addr, &addr_len))
        die("listen");
    server = fork();
    if (server < 0)
        die("fork");
    if (server == 0)
        serve(listener, server_ctx, !receive);
    close(listener);

    fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (connect(fd, (struct sockaddr *)&addr, sizeof(addr)) && errno != EINPROGRESS)
        die("connect");
    wait_fd(fd, POLLOUT);

    if (path_b) {
        in = BIO_new(BIO_s_mem());
        BIO_set_mem_eof_return(in, -1); /* empty means "wait", not EOF */
        out.cap = 4 * CHUNK;
        out.data = malloc(out.cap);
        SSL_set_bio(ssl, in, out_bio_new(&out));
        /* Reading ahead saves system calls on a socket; from memory it
         * only adds a move of the unread rest to the front of its buffer. */
        SSL_set_read_ahead(ssl, b_read_ahead);
    } else {
        SSL_set_fd(ssl, fd);
    }
    for (;;) {
        int r = SSL_connect(ssl), err = SSL_get_error(ssl, r);

        if (path_b)
            flush_out(fd, &out);
        if (r == 1)
            break;
        if (err == SSL_ERROR_WANT_READ && path_b)
            feed_in(fd, in);
        else if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE)
            wait_fd(fd, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT);
        else
            die("client handshake");
    }

    getrusage(RUSAGE_THREAD, &ru0);
    cpu0 = now(CLOCK_THREAD_CPUTIME_ID);
    wall0 = now(CLOCK_MONOTONIC);
    if (receive && path_b)
        transfer_receive_b(ssl, fd, in, &out);
    else if (receive)
        transfer_receive_a(ssl, fd);
    else if (path_b)
        transfer_send_b(ssl, fd, &out);
    else
        transfer_send_a(ssl, fd);
    f.wall = now(CLOCK_MONOTONIC) - wall0;
    f.cpu = now(CLOCK_THREAD_CPUTIME_ID) - cpu0;
    getrusage(RUSAGE_THREAD, &ru1);
    f.user = seconds(ru1.ru_utime) - seconds(ru0.ru_utime);
    f.sys = seconds(ru1.ru_stime) - seconds(ru0.ru_stime);

    SSL_free(ssl);
    free(out.data);
    close(fd);
    if (waitpid(server, &status, 0) != server || !WIFEXITED(status) || WEXITSTATUS(status))
        die("server failed");
    return f;
}

static int by_value(const void *a, const void *b)
{
    double x = *(const double *)a, y = *(const double *)b;

    return (x > y) - (x < y);
}

static double median(double *v, int n)
{
    qsort(v, (size_t)n, sizeof(*v), by_value);
    return v[n / 2];
}

int main(int argc, char **argv)
{
    static const char *const all[] = {"receive-A", "receive-B", "send-A", "send-B"};
    const char *const *cases = all;
    static double cpu[4][MAX_RUNS], user[4][MAX_RUNS], sys[4][MAX_RUNS], rate[4][MAX_RUNS];
    int runs = 3, ncases = 4, opt;
    SSL_CTX *server_ctx, *client_ctx;
    EVP_PKEY *key;
    X509 *cert;

    while ((opt = getopt(argc, argv, "n:r:c:a")) != -1) {
        if (opt == 'n')
            total_bytes = strtoull(optarg, NULL, 0);
        else if (opt == 'r')
            runs = atoi(optarg);
        else if (opt == 'c')
            coalesce = strtoul(optarg, NULL, 0);
        else if (opt == 'a')
            b_read_ahead = 1;
        else
            return 2;
    }
    if (runs < 1 || runs > MAX_RUNS || !total_bytes)
        return 2;
    if (optind < argc) {
        cases = (const char *const *)argv + optind;
        ncases = argc - optind < 4 ? argc - optind : 4;
    }

    make_cert(&key, &cert);
    server_ctx = make_ctx(TLS_server_method());
    client_ctx = make_ctx(TLS_client_method());
    if (SSL_CTX_use_certificate(server_ctx, cert) != 1 || SSL_CTX_use_PrivateKey(server_ctx, key) != 1)
        die("server certificate");
    memset(payload, 0xa5, sizeof(payload));

    for (int c = 0; c < ncases; c++) {
        if (strcmp(cases[c], "receive-A") && strcmp(cases[c], "receive-B") && strcmp(cases[c], "send-A") &&
            strcmp(cases[c], "send-B")) {
            fprintf(stderr, "unknown case %s\n", cases[c]);
            return 2;
        }
    }
    printf("%llu bytes per run, median of %d, TLS_AES_128_GCM_SHA256, 16 KiB records, "
           "B sends every %zu bytes, B reads ahead: %s, %s\n",
           (unsigned long long)total_bytes, runs, coalesce, b_read_ahead ? "yes" : "no",
           OpenSSL_version(OPENSSL_VERSION));
    fflush(stdout); /* before the first fork */

    /* Round by round, every case once per round: load that comes and goes
     * on the machine then falls on all cases alike. */
    for (int r = 0; r < runs; r++) {
        for (int c = 0; c < ncases; c++) {
            int receive = !strncmp(cases[c], "receive-", 8);
            int path_b = cases[c][strlen(cases[c]) - 1] == 'B';
            struct figures f = run_once(server_ctx, client_ctx, receive, path_b);
            double per_gib = (double)(1ull << 30) / (double)total_bytes;

            cpu[c][r] = f.cpu * per_gib;
            user[c][r] = f.user * per_gib;
            sys[c][r] = f.sys * per_gib;
            rate[c][r] = (double)total_bytes / f.wall / 1e6;
        }
    }

    printf("%-10s %10s %10s %10s %10s   %s\n", "path", "cpu s/GiB", "user", "sys", "wall MB/s",
           "cpu s/GiB of each run");
    for (int c = 0; c < ncases; c++) {
        char each[16 * MAX_RUNS] = "";

        for (int r = 0; r < runs; r++)
            snprintf(each + strlen(each), sizeof(each) - strlen(each), " %.3f", cpu[c][r]);
        printf("%-10s %10.3f %10.3f %10.3f %10.0f  %s\n", cases[c], median(cpu[c], runs),
               median(user[c], runs), median(sys[c], runs), median(rate[c], runs), each);
    }
    return 0;
}
