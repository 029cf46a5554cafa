// The dialer (dialer.h): the resolver and the race on a detached thread,
// the result handed to the loop under the job's lock.
#include "tunnel/outbound/dialer.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "logging/logger.h"
#include "tunnel/core/network_tally.h"
#include "tunnel/outbound/address_race.h"
#include "tunnel/outbound/last_good.h"

namespace Pontra {

// What a dial's thread and its owner share. The thread writes result and
// done once; cancelled is the owner's word that nobody will take it.
struct dial_job {
    std::mutex lock;
    bool done = false;
    bool cancelled = false;
    dial_result result;
    // Written to at cancel(), so that the race's poll ends at once.
    int cancel_fd = -1;
    struct lws_context *loop = nullptr;
    std::string host;
    int port = 0;

    ~dial_job()
    {
        if (cancel_fd >= 0)
            close(cancel_fd);
        if (result.fd >= 0)
            close(result.fd);
    }
};

namespace {

// The loops that may still be woken, each with its dials; a loop leaves
// before it is destroyed, and its dials are cancelled then. Never
// destroyed: a thread still in the resolver at the process's exit may look
// at them after static destructors have run.
std::mutex &loops_lock = *new std::mutex;
std::map<struct lws_context *, std::vector<std::weak_ptr<dial_job>>> &live_loops()
{
    static auto *loops = new std::map<struct lws_context *, std::vector<std::weak_ptr<dial_job>>>;
    return *loops;
}

void wake(struct lws_context *loop)
{
    std::lock_guard<std::mutex> guard(loops_lock);
    if (live_loops().count(loop))
        lws_cancel_service(loop);
}

// Nobody will take the job's result: a socket it holds is closed now, one
// still to come is closed by its thread.
void cancel_job(dial_job &job)
{
    std::lock_guard<std::mutex> guard(job.lock);
    job.cancelled = true;
    if (job.result.fd >= 0) {
        close(job.result.fd);
        job.result.fd = -1;
    }
    uint64_t one = 1;
    (void)!write(job.cancel_fd, &one, sizeof(one));
}

int64_t now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

struct candidate {
    struct sockaddr_storage address;
    socklen_t len;
};

void numeric(const candidate &c, char *out, size_t size)
{
    const void *raw =
        c.address.ss_family == AF_INET6
            ? static_cast<const void *>(&reinterpret_cast<const sockaddr_in6 *>(&c.address)->sin6_addr)
            : static_cast<const void *>(&reinterpret_cast<const sockaddr_in *>(&c.address)->sin_addr);
    if (!inet_ntop(c.address.ss_family, raw, out, static_cast<socklen_t>(size)))
        snprintf(out, size, "?");
}

// The host's addresses in the resolver's order; the kept one when the
// lookup failed and there is one (kept set), none otherwise (why set).
std::vector<candidate> addresses_of(dial_job &job, bool *kept, bool *unresolved, char *why, size_t why_size)
{
    std::vector<candidate> out;
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    char port[8];
    snprintf(port, sizeof(port), "%d", job.port);
    struct addrinfo *list = nullptr;
    int rc = getaddrinfo(job.host.c_str(), port, &hints, &list);
    if (rc == 0) {
        for (struct addrinfo *ai = list; ai; ai = ai->ai_next) {
            if ((ai->ai_family != AF_INET && ai->ai_family != AF_INET6) ||
                ai->ai_addrlen > sizeof(sockaddr_storage))
                continue;
            candidate c{};
            memcpy(&c.address, ai->ai_addr, ai->ai_addrlen);
            c.len = ai->ai_addrlen;
            out.push_back(c);
        }
        freeaddrinfo(list);
        if (out.empty()) {
            snprintf(why, why_size, "no IPv4 or IPv6 address");
            *unresolved = true;
        }
        return out;
    }
    snprintf(why, why_size, "%s", rc == EAI_SYSTEM ? strerror(errno) : gai_strerror(rc));
    *unresolved = true;
    last_good::kept_address k;
    if (last_good::lookup_failed(rc) && last_good::recall(job.host.c_str(), &k)) {
        candidate c{};
        memcpy(&c.address, &k.address, k.len);
        c.len = k.len;
        out.push_back(c);
        *kept = true;
        // Whatever fails now fails at the connect to the kept address.
        *unresolved = false;
    }
    return out;
}

// A non-blocking connect begun (or done) toward c: the socket, or -1.
int begin_connect(const candidate &c, bool *connected, int *error)
{
    int fd = socket(c.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = errno;
        return -1;
    }
    set_cloud_socket_options(fd);
    int rc;
    do
        rc = connect(fd, reinterpret_cast<const sockaddr *>(&c.address), c.len);
    while (rc < 0 && errno == EINTR);
    if (rc == 0) {
        *connected = true;
        return fd;
    }
    if (errno == EINPROGRESS)
        return fd;
    *error = errno;
    close(fd);
    return -1;
}

struct in_flight {
    int fd;
    int address;
};

// Races the addresses: the winner's socket (its index in winner), or -1
// once all failed, the deadline passed or the dial was cancelled.
int race(const std::vector<candidate> &addresses, int cancel_fd, int *winner, char *why, size_t why_size)
{
    std::vector<int> families;
    for (const candidate &c : addresses)
        families.push_back(c.address.ss_family);
    const int64_t deadline = now_ms() + dial_connect_timeout_ms;
    address_race schedule(families, now_ms());
    std::vector<in_flight> live;
    int last_error = ETIMEDOUT;
    int won_fd = -1;

    while (won_fd < 0 && !schedule.over()) {
        int64_t now = now_ms();
        if (now >= deadline)
            break;
        for (int i; won_fd < 0 && (i = schedule.start_due(now)) != address_race::none;) {
            bool connected = false;
            int fd = begin_connect(addresses[static_cast<size_t>(i)], &connected, &last_error);
            if (fd < 0) {
                schedule.failed(i, now);
            } else if (connected) {
                schedule.completed(i);
                won_fd = fd;
            } else {
                live.push_back({fd, i});
            }
        }
        if (won_fd >= 0 || schedule.over())
            break;

        int64_t wait = deadline - now;
        int64_t next = schedule.next_start_at();
        if (next != address_race::none && next - now < wait)
            wait = next - now;
        std::vector<struct pollfd> fds;
        fds.push_back({cancel_fd, POLLIN, 0});
        for (const in_flight &a : live)
            fds.push_back({a.fd, POLLOUT, 0});
        int n = poll(fds.data(), fds.size(), static_cast<int>(wait < 0 ? 0 : wait));
        if (n < 0 && errno != EINTR)
            break;
        if (fds[0].revents)
            break;
        now = now_ms();
        for (size_t k = live.size(); k-- > 0;) {
            if (!fds[k + 1].revents)
                continue;
            int error = 0;
            socklen_t len = sizeof(error);
            if (getsockopt(live[k].fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0) {
                if (won_fd < 0) {
                    schedule.completed(live[k].address);
                    won_fd = live[k].fd;
                    live.erase(live.begin() + static_cast<long>(k));
                }
                continue;
            }
            last_error = error ? error : errno;
            schedule.failed(live[k].address, now);
            close(live[k].fd);
            live.erase(live.begin() + static_cast<long>(k));
        }
    }
    // The losers, and everything when nobody won.
    for (const in_flight &a : live)
        close(a.fd);
    if (won_fd >= 0)
        *winner = schedule.winner();
    else
        snprintf(why, why_size, "%s", strerror(last_error));
    return won_fd;
}

void run(std::shared_ptr<dial_job> job)
{
    dial_result result;
    try {
        std::vector<candidate> addresses =
            addresses_of(*job, &result.kept, &result.unresolved, result.why, sizeof(result.why));
        if (!addresses.empty()) {
            int winner = -1;
            result.fd = race(addresses, job->cancel_fd, &winner, result.why, sizeof(result.why));
            if (result.fd >= 0) {
                const candidate &won = addresses[static_cast<size_t>(winner)];
                numeric(won, result.address, sizeof(result.address));
                last_good::remember(job->host.c_str(), reinterpret_cast<const sockaddr *>(&won.address),
                                    won.len);
            }
        }
    } catch (const std::bad_alloc &) {
        snprintf(result.why, sizeof(result.why), "out of memory");
    }
    struct lws_context *loop = nullptr;
    {
        std::lock_guard<std::mutex> guard(job->lock);
        if (job->cancelled) {
            if (result.fd >= 0)
                close(result.fd);
            return;
        }
        job->result = result;
        job->done = true;
        loop = job->loop;
    }
    wake(loop);
}

}  // namespace

void set_cloud_socket_options(int fd)
{
    unsigned ms = cloud_user_timeout_ms;
    // Fails with EOPNOTSUPP on a socket that is not TCP, which needs none.
    (void)setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof(ms));
}

bool dialer::start(struct lws_context *context, const char *host, int port)
{
    cancel();
    auto job = std::make_shared<dial_job>();
    job->host = host ? host : "";
    job->port = port;
    job->loop = context;
    job->cancel_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (job->cancel_fd < 0) {
        logger->error("dial {}: no event descriptor: {}", job->host, strerror(errno));
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(loops_lock);
        auto &dials = live_loops()[context];
        // Those over and let go of leave the list.
        dials.erase(std::remove_if(dials.begin(), dials.end(), [](const auto &d) { return d.expired(); }),
                    dials.end());
        dials.push_back(job);
    }
    try {
        std::thread(run, job).detach();
    } catch (const std::system_error &e) {
        logger->error("dial {}: unable to start its thread: {}", job->host, e.what());
        return false;
    }
    job_ = std::move(job);
    return true;
}

bool dialer::take(dial_result *out)
{
    if (!job_)
        return false;
    bool cancelled = false;
    {
        std::lock_guard<std::mutex> guard(job_->lock);
        cancelled = job_->cancelled;
        if (!cancelled && !job_->done)
            return false;
        if (!cancelled) {
            *out = job_->result;
            // The socket is the caller's now.
            job_->result.fd = -1;
        }
    }
    if (cancelled) {
        // Ended with its loop (dial_loop_ended): nothing to take.
        job_.reset();
        return false;
    }
    if (out->fd >= 0 && out->kept) {
        logger->warn("{} does not resolve: connecting to {}, the address that last worked for it", job_->host,
                     out->address);
        network_tally::count(network_tally::last_good_uses);
    }
    job_.reset();
    return true;
}

void dialer::cancel()
{
    if (!job_)
        return;
    cancel_job(*job_);
    job_.reset();
}

void dial_loop_ended(struct lws_context *context)
{
    std::lock_guard<std::mutex> guard(loops_lock);
    auto found = live_loops().find(context);
    if (found == live_loops().end())
        return;
    for (const auto &dial : found->second)
        if (auto job = dial.lock())
            cancel_job(*job);
    live_loops().erase(found);
}

}  // namespace Pontra
