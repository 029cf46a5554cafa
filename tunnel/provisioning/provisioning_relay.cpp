// The relay of the provisioning connections, straight to the host or
// through the outbound proxy (see the header for the order of events and
// who closes what).
#include "tunnel/provisioning/provisioning_relay.h"

#include <openssl/rand.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "logging/logger.h"
#include "tunnel/core/kill_connection.h"

namespace Pontra {

namespace {

// The proxy must have answered within this time.
constexpr int proxy_answer_timeout_s = 20;
// Bytes held for one side before the other side is no longer read.
constexpr size_t relay_high = 64 * 1024;
// The relay's protocol in the client's protocol table.
constexpr const char *relay_protocol = "qel-proxy-relay";

// A listening socket in the abstract namespace under a random name, for the
// HTTPS client to connect to. Returns the descriptor (name in address, with
// the library's "+@" prefix) or -1.
int local_listener(char *address, size_t size)
{
    uint8_t random[16];
    if (RAND_bytes(random, sizeof(random)) != 1)
        return -1;
    char name[64];
    int n = snprintf(name, sizeof(name), "pontra-relay-");
    for (uint8_t b : random)
        n += snprintf(name + n, sizeof(name) - static_cast<size_t>(n), "%02x", b);

    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    struct sockaddr_un sun;
    memset(&sun, 0, sizeof(sun));
    sun.sun_family = AF_UNIX;
    memcpy(sun.sun_path + 1, name, strlen(name));
    socklen_t len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + strlen(name));
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&sun), len) || listen(fd, 1)) {
        close(fd);
        return -1;
    }
    snprintf(address, size, "+@%s", name);
    return fd;
}

// The connection the HTTPS client made, taken only from this process.
int accept_own(int listener)
{
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0)
        return -1;
    struct ucred cred;
    socklen_t len = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) || cred.pid != getpid()) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

provisioning_relay::provisioning_relay(const client_settings &settings, connect_step &proxy_connect,
                                       relay_client &client)
    : settings_(settings), proxy_connect_(proxy_connect), client_(client)
{
}

// --- Opening --------------------------------------------------------------

void provisioning_relay::begin(struct lws_context *context, const char *target, int port, bool through_proxy)
{
    // What is left of an earlier attempt is of no more use.
    drop();
    target_ = target;
    through_proxy_ = through_proxy;
    context_ = context;
    const bool started =
        through_proxy ? dial_.start(context, settings_.outbound_proxy.host, settings_.outbound_proxy.port)
                      : dial_.start(context, target, port);
    if (!started)
        failed(attempt_stage::connect, "no thread for the connection");
}

void provisioning_relay::begin_over(struct lws_context *context, const char *target, int fd)
{
    drop();
    target_ = target;
    through_proxy_ = false;
    context_ = context;
    set_cloud_socket_options(fd);
    struct lws_vhost *vhost = lws_get_vhost_by_name(context, "default");
    if (!vhost) {
        close(fd);
        failed(attempt_stage::connect, "no place on the loop for the connection");
        return;
    }
    take(vhost, fd);
}

void provisioning_relay::dial_done(struct lws_vhost *vhost)
{
    dial_result result;
    if (!dial_.take(&result) || !target_)
        return;
    if (result.fd < 0) {
        const attempt_stage stage = result.unresolved ? attempt_stage::resolve : attempt_stage::connect;
        if (through_proxy_)
            failed(stage, fmt::format("proxy {}:{}: {}", settings_.outbound_proxy.host,
                                      settings_.outbound_proxy.port, result.why));
        else
            failed(stage, result.why);
        return;
    }
    take(vhost, result.fd);
}

// The socket toward the host (or the proxy) becomes the relay's far side.
void provisioning_relay::take(struct lws_vhost *vhost, int fd)
{
    lws_adopt_desc_t desc;
    memset(&desc, 0, sizeof(desc));
    desc.vh = vhost;
    desc.type = LWS_ADOPT_SOCKET;
    desc.fd.sockfd = fd;
    desc.vh_prot_name = relay_protocol;
    desc.opaque = this;
    // On failure the library has closed the socket.
    to_proxy_ = lws_adopt_descriptor_vhost_via_info(&desc);
    if (!to_proxy_) {
        failed(attempt_stage::connect, "the connection could not be taken up");
        return;
    }
    if (connected(to_proxy_))
        kill_connection(to_proxy_);
}

int provisioning_relay::connected(struct lws *wsi)
{
    toward_proxy_.clear();
    if (!through_proxy_) {
        // The connection is the host's own: the HTTPS client starts at once.
        tunnel_open_ = true;
        return open_client();
    }
    if (!proxy_connect_.write_request(target_, toward_proxy_)) {
        proxy_failed("CONNECT request too long");
        return -1;
    }
    lws_set_timeout(wsi, PENDING_TIMEOUT_AWAITING_PROXY_RESPONSE, proxy_answer_timeout_s);
    lws_callback_on_writable(wsi);
    return 0;
}

// The proxy's answer so far: 0 while it is incomplete or once the tunnel
// is open, -1 when the proxy connection must close.
int provisioning_relay::answer(const uint8_t *in, size_t len)
{
    answer_.insert(answer_.end(), in, in + len);
    size_t head_len = 0;
    const char *why = nullptr;
    switch (proxy_connect_.judge_answer(target_, answer_.data(), answer_.size(), false, &head_len, &why)) {
    case connect_verdict::need_more:
        return 0;
    case connect_verdict::refused:
        failed(attempt_stage::connect, proxy_connect_.cause());
        return -1;
    case connect_verdict::open:
        break;
    }

    lws_set_timeout(to_proxy_, NO_PENDING_TIMEOUT, 0);
    tunnel_open_ = true;
    // Whatever followed the head came from the real host.
    toward_client_.assign(answer_.begin() + static_cast<long>(head_len), answer_.end());
    answer_.clear();
    answer_.shrink_to_fit();
    return open_client();
}

// Starts the HTTPS client on a local socket and adopts the socket's other
// end as the client side of the relay.
int provisioning_relay::open_client()
{
    char address[96];
    int listener = local_listener(address, sizeof(address));
    if (listener < 0) {
        failed(attempt_stage::connect, "no local socket for the relay");
        return -1;
    }
    // From here on the HTTPS client's events decide the outcome.
    decided_ = true;
    client_.open_over(address);

    // A local connect is complete when the call returns; without it the
    // HTTPS client has failed already, and its own events have said so.
    int fd = accept_own(listener);
    close(listener);
    if (fd < 0)
        return -1;
    lws_adopt_desc_t desc;
    memset(&desc, 0, sizeof(desc));
    desc.vh = lws_get_vhost(to_proxy_);
    desc.type = LWS_ADOPT_SOCKET;
    desc.fd.sockfd = fd;
    desc.vh_prot_name = relay_protocol;
    desc.opaque = this;
    to_client_ = lws_adopt_descriptor_vhost_via_info(&desc);
    if (!to_client_)
        return -1;  // the descriptor was closed: the HTTPS client sees its end go
    if (!toward_client_.empty())
        lws_callback_on_writable(to_client_);
    return 0;
}

// A failure before the HTTPS client began: the request is retried on its
// own policy, once.
void provisioning_relay::failed(attempt_stage stage, const std::string &cause)
{
    if (decided_)
        return;
    decided_ = true;
    client_.relay_failed(stage, cause);
}

// The same, for the proxy's part of the connection.
void provisioning_relay::proxy_failed(const char *why)
{
    if (decided_)
        return;
    proxy_connect_.failed(target_, why);
    failed(attempt_stage::connect, proxy_connect_.cause());
}

// --- Relaying ---------------------------------------------------------------

int provisioning_relay::event(struct lws *wsi, enum lws_callback_reasons reason, void *in, size_t len)
{
    auto *relay = static_cast<provisioning_relay *>(lws_get_opaque_user_data(wsi));
    if (relay && (wsi == relay->to_proxy_ || wsi == relay->to_client_))
        return relay->on_event(wsi, reason, in, len);
    // A connection of an attempt given up earlier has nothing more to do.
    switch (reason) {
    case LWS_CALLBACK_RAW_RX:
    case LWS_CALLBACK_RAW_WRITEABLE:
        return -1;
    default:
        return 0;
    }
}

int provisioning_relay::on_event(struct lws *wsi, enum lws_callback_reasons reason, void *in, size_t len)
{
    switch (reason) {
    /* traffic */
    case LWS_CALLBACK_RAW_RX:
        return received(wsi, static_cast<const uint8_t *>(in), len);

    case LWS_CALLBACK_RAW_WRITEABLE:
        return writable(wsi);

    /* the end */
    case LWS_CALLBACK_RAW_CLOSE:
        closed(wsi);
        return 0;

    default:
        return 0;
    }
}

int provisioning_relay::received(struct lws *wsi, const uint8_t *in, size_t len)
{
    if (wsi == to_proxy_ && !tunnel_open_)
        return answer(in, len);
    struct lws *other = wsi == to_proxy_ ? to_client_ : to_proxy_;
    std::vector<uint8_t> &toward = wsi == to_proxy_ ? toward_client_ : toward_proxy_;
    if (!other)
        return -1;
    toward.insert(toward.end(), in, in + len);
    if (toward.size() >= relay_high)
        lws_rx_flow_control(wsi, 0);
    lws_callback_on_writable(other);
    return 0;
}

int provisioning_relay::writable(struct lws *wsi)
{
    std::vector<uint8_t> &toward = wsi == to_proxy_ ? toward_proxy_ : toward_client_;
    struct lws *other = wsi == to_proxy_ ? to_client_ : to_proxy_;
    if (!toward.empty()) {
        // The library keeps what the socket does not take and sends it
        // before the next writable event.
        std::vector<uint8_t> frame(LWS_PRE + toward.size());
        memcpy(frame.data() + LWS_PRE, toward.data(), toward.size());
        int written = lws_write(wsi, frame.data() + LWS_PRE, toward.size(), LWS_WRITE_RAW);
        explicit_bzero(frame.data(), frame.size());
        explicit_bzero(toward.data(), toward.size());
        toward.clear();
        if (written < 0)
            return -1;
    }
    if (lws_partial_buffered(wsi)) {
        lws_callback_on_writable(wsi);
        return 0;
    }
    // All of it has gone: the other side may be read again, or, when it
    // has ended, this one ends too.
    if (other)
        lws_rx_flow_control(other, 1);
    else if (tunnel_open_)
        return -1;
    return 0;
}

void provisioning_relay::closed(struct lws *wsi)
{
    if (wsi == to_proxy_) {
        to_proxy_ = nullptr;
        if (!tunnel_open_) {
            // Hung up before (or in the middle of) its answer.
            proxy_failed(answer_.empty() ? "closed without an answer" : "closed in the middle of its answer");
            return;
        }
        // What the real host sent goes to the HTTPS client before its end.
        if (!to_client_)
            return;
        host_ended_ = true;
        if (toward_client_.empty() && !lws_partial_buffered(to_client_))
            kill_connection(to_client_);
        else
            lws_callback_on_writable(to_client_);
        return;
    }
    to_client_ = nullptr;
    // The HTTPS client is done: nothing more goes to the real host.
    kill_connection(to_proxy_);
}

// --- Letting go -------------------------------------------------------------

// An earlier attempt's connections end without acting on this relay again.
void provisioning_relay::drop()
{
    for (struct lws *wsi : {to_proxy_, to_client_}) {
        if (wsi) {
            lws_set_opaque_user_data(wsi, nullptr);
            kill_connection(wsi);
        }
    }
    forget();
}

// The attempt's state, without touching its connections (gone, or let go of).
void provisioning_relay::forget()
{
    dial_.cancel();
    // The CONNECT request (and its credential) may still wait there.
    if (!toward_proxy_.empty())
        explicit_bzero(toward_proxy_.data(), toward_proxy_.size());
    target_ = nullptr;
    to_proxy_ = nullptr;
    to_client_ = nullptr;
    tunnel_open_ = false;
    decided_ = false;
    host_ended_ = false;
    // Their memory goes back too: a relay is idle for most of a run.
    answer_ = std::vector<uint8_t>();
    toward_proxy_ = std::vector<uint8_t>();
    toward_client_ = std::vector<uint8_t>();
}

}  // namespace Pontra
