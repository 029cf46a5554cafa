#include "agent/diagnose/probe_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "tunnel/tls/cipher_order.h"

namespace {

// Bytes read from the socket at a time.
constexpr size_t read_chunk = 16 * 1024;

int ms_until(probe_clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - probe_clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

std::string address_text(const sockaddr *address)
{
    char text[INET6_ADDRSTRLEN] = "";
    if (address->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(address)->sin_addr, text, sizeof(text));
    else if (address->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(address)->sin6_addr, text, sizeof(text));
    return text;
}

// A lookup in flight, shared by the caller and the thread that resolves: a
// caller that stops waiting leaves the answer to the thread to free.
struct lookup {
    std::mutex lock;
    std::condition_variable finished;
    bool done = false;
    bool abandoned = false;
    int code = 0;
    int error_number = 0;
    addrinfo *result = nullptr;
    std::string host;
    std::string service;
};

void resolve(const std::shared_ptr<lookup> &job)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *result = nullptr;
    int code = getaddrinfo(job->host.c_str(), job->service.c_str(), &hints, &result);
    const int error_number = errno;
    std::lock_guard<std::mutex> hold(job->lock);
    if (job->abandoned) {
        if (result)
            freeaddrinfo(result);
        return;
    }
    job->code = code;
    job->error_number = error_number;
    job->result = result;
    job->done = true;
    job->finished.notify_all();
}

std::string time_text(const ASN1_TIME *when)
{
    struct tm parts = {};
    if (!when || ASN1_TIME_to_tm(when, &parts) != 1)
        return "";
    char text[40];
    strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S UTC", &parts);
    return text;
}

std::string asn1_text(const ASN1_STRING *value)
{
    unsigned char *utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, value);
    if (n < 0)
        return "";
    std::string text(reinterpret_cast<char *>(utf8), static_cast<size_t>(n));
    OPENSSL_free(utf8);
    return text;
}

}  // namespace

double ms_since(probe_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(probe_clock::now() - start).count();
}

resolution resolve_host(const char *host, int port, int timeout_ms)
{
    resolution found;
    auto job = std::make_shared<lookup>();
    job->host = host;
    job->service = std::to_string(port);
    // The resolver has no deadline of its own (it waits as resolv.conf
    // says), so it runs on a thread of its own that is let go at the
    // deadline. The thread ends by returning: a thread that the C library
    // ends (as its asynchronous resolver does) would need libgcc_s, which a
    // camera may not have.
    try {
        std::thread(resolve, job).detach();
    } catch (const std::system_error &) {
        resolve(job);
    }
    std::unique_lock<std::mutex> hold(job->lock);
    if (!job->finished.wait_for(hold, std::chrono::milliseconds(timeout_ms), [&] { return job->done; })) {
        job->abandoned = true;
        found.timed_out = true;
        found.error = EAI_AGAIN;
        found.error_text = "no answer within " + std::to_string(timeout_ms / 1000) + " s";
        return found;
    }
    if (job->code != 0) {
        found.error = job->code;
        found.error_text = job->code == EAI_SYSTEM ? strerror(job->error_number) : gai_strerror(job->code);
    }
    for (addrinfo *entry = job->result; entry; entry = entry->ai_next) {
        if (entry->ai_addrlen > sizeof(sockaddr_storage))
            continue;
        probe_address address{};
        memcpy(&address.address, entry->ai_addr, entry->ai_addrlen);
        address.length = entry->ai_addrlen;
        address.text = address_text(entry->ai_addr);
        bool seen = false;
        for (const probe_address &other : found.addresses)
            seen = seen || other.text == address.text;
        if (!seen)
            found.addresses.push_back(std::move(address));
    }
    if (job->result)
        freeaddrinfo(job->result);
    job->result = nullptr;
    return found;
}

connect_result probe_socket::connect_tcp(const std::vector<probe_address> &addresses, int timeout_ms,
                                         std::string *which, std::string *error)
{
    close();
    const auto deadline = probe_clock::now() + std::chrono::milliseconds(timeout_ms);
    connect_result result = connect_result::failed;
    *error = "no address to connect to";
    for (const probe_address &address : addresses) {
        *which = address.text;
        fd_ = socket(address.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd_ < 0) {
            *error = strerror(errno);
            continue;
        }
        int err = 0;
        if (::connect(fd_, reinterpret_cast<const sockaddr *>(&address.address), address.length) != 0) {
            err = errno;
            if (err == EINPROGRESS) {
                int ready = wait(true, deadline);
                socklen_t len = sizeof(err);
                if (ready == 1 && getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
                    err = errno;
                else if (ready == 0)
                    err = ETIMEDOUT;
                else if (ready < 0)
                    err = errno;
            }
        }
        if (err == 0)
            return connect_result::open;
        close();
        *error =
            err == ETIMEDOUT ? "no answer within " + std::to_string(timeout_ms / 1000) + " s" : strerror(err);
        result = err == ECONNREFUSED ? connect_result::refused
                 : err == ETIMEDOUT  ? connect_result::timed_out
                                     : connect_result::failed;
        if (ms_until(deadline) == 0)
            break;
    }
    return result;
}

int probe_socket::begin_stream(SSL_CTX *ctx, const char *host, int flags, std::string *error)
{
    ended_ = false;
    if (stream_.begin(ctx, host, flags) != 0) {
        *error = stream_.last_error();
        return -1;
    }
    return 0;
}

int probe_socket::handshake(int timeout_ms, std::string *error)
{
    const auto deadline = probe_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int done = stream_.handshake();
        // A failure's alert goes to the server too, as in a run.
        if (flush(deadline, error) != 0)
            return -1;
        if (done == 1)
            return 0;
        if (done < 0) {
            *error = stream_.last_error();
            return -1;
        }
        int filled = fill(deadline, error);
        if (filled == 0) {
            *error = "the server closed the connection during the handshake";
            return -1;
        }
        if (filled < 0)
            return -1;
    }
}

int probe_socket::write_all(const uint8_t *data, size_t len, probe_clock::time_point deadline,
                            std::string *error)
{
    if (stream_.write(data, len) != 0) {
        *error = stream_.last_error();
        return -1;
    }
    return flush(deadline, error);
}

long probe_socket::read_more(std::vector<uint8_t> *in, size_t max, probe_clock::time_point deadline,
                             std::string *error)
{
    for (;;) {
        if (in->size() >= max) {
            *error = "more than " + std::to_string(max) + " bytes";
            return -1;
        }
        uint8_t buf[read_chunk];
        size_t room = max - in->size() < sizeof(buf) ? max - in->size() : sizeof(buf);
        long n = stream_.read(buf, room);
        if (n > 0) {
            in->insert(in->end(), buf, buf + n);
            return n;
        }
        // Whatever TLS has to send in return (a key update) goes out first.
        if (flush(deadline, error) != 0)
            return -1;
        if (n < 0 || ended_) {
            // A peer that ends the stream, with or without TLS's own close,
            // has said all it will.
            if (ended_ || strcmp(stream_.last_error(), "TLS closed by the peer") == 0)
                return 0;
            *error = stream_.last_error();
            return -1;
        }
        int filled = fill(deadline, error);
        if (filled < 0)
            return -1;
        if (filled == 0)
            ended_ = true;
    }
}

long probe_socket::verify_result() const
{
    return stream_.session() ? SSL_get_verify_result(stream_.session()) : X509_V_OK;
}

void probe_socket::close()
{
    stream_.end();
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    ended_ = false;
}

int probe_socket::release()
{
    stream_.end();
    const int fd = fd_;
    fd_ = -1;
    ended_ = false;
    return fd;
}

int probe_socket::wait(bool for_write, probe_clock::time_point deadline)
{
    for (;;) {
        struct pollfd entry = {fd_, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
        int n = poll(&entry, 1, ms_until(deadline));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n;
        return 1;
    }
}

int probe_socket::flush(probe_clock::time_point deadline, std::string *error)
{
    for (;;) {
        Pontra::socket_sink sink(fd_);
        int state = stream_.flush(sink);
        if (state == 0)
            return 0;
        if (state < 0) {
            *error = stream_.last_error();
            return -1;
        }
        int ready = wait(true, deadline);
        if (ready <= 0) {
            *error = ready == 0 ? "timed out: the peer took nothing more" : strerror(errno);
            return -1;
        }
    }
}

int probe_socket::fill(probe_clock::time_point deadline, std::string *error)
{
    for (;;) {
        int ready = wait(false, deadline);
        if (ready <= 0) {
            *error = ready == 0 ? "timed out waiting for an answer" : strerror(errno);
            return -1;
        }
        size_t room = 0;
        uint8_t *at = stream_.space(read_chunk, &room);
        if (!at) {
            *error = "no memory for received bytes";
            return -1;
        }
        ssize_t n = recv(fd_, at, room, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (n < 0) {
            *error = strerror(errno);
            return -1;
        }
        if (n == 0)
            return 0;
        stream_.commit(static_cast<size_t>(n));
        return 1;
    }
}

void certificate_keeper::attach(SSL_CTX *ctx)
{
    SSL_CTX_set_cert_verify_callback(ctx, keep_and_verify, this);
}

void certificate_keeper::forget()
{
    X509_free(leaf_);
    leaf_ = nullptr;
    verify_ = X509_V_OK;
    suite_.clear();
}

int certificate_keeper::keep_and_verify(X509_STORE_CTX *store, void *arg)
{
    auto *keeper = static_cast<certificate_keeper *>(arg);
    if (X509 *leaf = X509_STORE_CTX_get0_cert(store)) {
        X509_up_ref(leaf);
        keeper->forget();
        keeper->leaf_ = leaf;
    }
    // The library's own verification, with the connection's own callback
    // (which loosens what the flags allow).
    const int verified = X509_verify_cert(store);
    keeper->verify_ = verified > 0 ? X509_V_OK : X509_STORE_CTX_get_error(store);
    // The server's hello has come before its certificate: the suite is known.
    const auto *ssl =
        static_cast<const SSL *>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    keeper->suite_ = Pontra::negotiated_suite(ssl);
    keeper->checked_at_ = probe_clock::now();
    return verified;
}

certificate_facts certificate_facts_of(X509 *cert)
{
    certificate_facts facts;
    if (!cert)
        return facts;
    facts.present = true;
    X509_NAME *subject = X509_get_subject_name(cert);
    int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (at >= 0) {
        facts.subject = "CN=" + asn1_text(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at)));
    } else {
        char line[256];
        X509_NAME_oneline(subject, line, sizeof(line));
        facts.subject = line;
    }
    auto *names =
        static_cast<GENERAL_NAMES *>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names); i++) {
        const GENERAL_NAME *name = sk_GENERAL_NAME_value(names, i);
        std::string text;
        if (name->type == GEN_DNS) {
            text = asn1_text(name->d.dNSName);
        } else if (name->type == GEN_IPADD) {
            const ASN1_OCTET_STRING *ip = name->d.iPAddress;
            char buf[INET6_ADDRSTRLEN] = "";
            if (ip->length == 4 || ip->length == 16)
                inet_ntop(ip->length == 4 ? AF_INET : AF_INET6, ip->data, buf, sizeof(buf));
            text = buf;
        }
        if (text.empty())
            continue;
        if (!facts.names.empty())
            facts.names += ", ";
        facts.names += text;
    }
    GENERAL_NAMES_free(names);
    facts.not_before = time_text(X509_get0_notBefore(cert));
    facts.not_after = time_text(X509_get0_notAfter(cert));
    int days = 0, seconds = 0;
    if (ASN1_TIME_diff(&days, &seconds, nullptr, X509_get0_notAfter(cert)))
        facts.days_left = days;
    return facts;
}
