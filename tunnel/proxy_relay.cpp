// The outbound HTTP proxy for the provisioning connections: a raw connection
// to the proxy asks for a tunnel to the real host (CONNECT) and, once the
// proxy has opened it, relays bytes between the tunnel and a local socket on
// which the library's HTTPS client makes the request as it would directly.
// TLS runs end to end between that client and the real host, checked
// against the real host's name; the relay sees only ciphertext.
//
// Order of events: connect to the proxy, CONNECT written, answer head read
// and checked (proxy_parse_answer), local socket made and the HTTPS client
// started on it, then bytes both ways until either side ends, which ends
// the other. A failure before the HTTPS client exists is retried on the
// provisioning connection's own policy; after that, the HTTPS client's own
// events (closed, connection error) decide, as on a direct connection.
#include <openssl/rand.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "logging/logger.h"
#include "tunnel/proxy.h"

namespace Pontra
{

namespace
{

// The proxy must have answered within this time.
constexpr int proxy_answer_timeout_s = 20;
// Bytes held for one side before the other side is no longer read.
constexpr size_t relay_high = 64 * 1024;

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

} // namespace

// --- Opening --------------------------------------------------------------

void Proxy::_relay_begin(provisioning_request &r)
{
    proxy_relay *relay = &r.relay;
    // What is left of an earlier attempt is of no more use.
    _relay_drop(relay);
    relay->request = &r;
    relay->target = r.host;
    relay->owner = this;

    struct lws_client_connect_info info;
    memset(&info, 0, sizeof(info));
    info.context = context;
    info.address = settings.outbound_proxy.host;
    info.port = settings.outbound_proxy.port;
    info.host = settings.outbound_proxy.host;
    info.ssl_connection = 0;
    info.method = "RAW";
    info.local_protocol_name = "qel-proxy-relay";
    info.opaque_user_data = relay;
    info.pwsi = &relay->to_proxy;
    if (!lws_client_connect_via_info(&info) && !relay->outcome)
        _relay_failed(relay, "unable to connect to the proxy");
}

// The proxy's answer so far: 0 while it is incomplete or once the tunnel
// is open, -1 when the proxy connection must close.
int Proxy::_relay_answer(proxy_relay *relay, const uint8_t *in, size_t len)
{
    relay->answer.insert(relay->answer.end(), in, in + len);
    size_t head_len = 0;
    const char *why = nullptr;
    switch (proxy_connect.judge_answer(relay->target, relay->answer.data(), relay->answer.size(), false,
                                       &head_len, &why)) {
    case connect_verdict::need_more:
        return 0;
    case connect_verdict::refused:
        _relay_failed(relay, nullptr);
        return -1;
    case connect_verdict::open:
        break;
    }

    lws_set_timeout(relay->to_proxy, NO_PENDING_TIMEOUT, 0);
    relay->tunnel_open = true;
    // Whatever followed the head came from the real host.
    relay->toward_client.assign(relay->answer.begin() + static_cast<long>(head_len),
                                relay->answer.end());
    relay->answer.clear();
    relay->answer.shrink_to_fit();
    return _relay_open_client(relay);
}

// Starts the HTTPS client on a local socket and adopts the socket's other
// end as the client side of the relay.
int Proxy::_relay_open_client(proxy_relay *relay)
{
    char address[96];
    int listener = local_listener(address, sizeof(address));
    if (listener < 0) {
        _relay_failed(relay, "no local socket for the relay");
        return -1;
    }
    // From here on the HTTPS client's events decide the outcome.
    relay->outcome = true;
    _request_open(*relay->request, address);

    // A local connect is complete when the call returns; without it the
    // HTTPS client has failed already, and its own events have said so.
    int fd = accept_own(listener);
    close(listener);
    if (fd < 0)
        return -1;
    lws_adopt_desc_t desc;
    memset(&desc, 0, sizeof(desc));
    desc.vh = lws_get_vhost(relay->to_proxy);
    desc.type = LWS_ADOPT_SOCKET;
    desc.fd.sockfd = fd;
    desc.vh_prot_name = "qel-proxy-relay";
    desc.opaque = relay;
    relay->to_client = lws_adopt_descriptor_vhost_via_info(&desc);
    if (!relay->to_client)
        return -1; // the descriptor was closed: the HTTPS client sees its end go
    if (!relay->toward_client.empty())
        lws_callback_on_writable(relay->to_client);
    return 0;
}

// A failure before the HTTPS client began: the provisioning connection is
// retried on its own policy, once.
void Proxy::_relay_failed(proxy_relay *relay, const char *why)
{
    if (relay->outcome)
        return;
    relay->outcome = true;
    if (why)
        proxy_connect.failed(relay->target, why);
    _request_retry(*relay->request);
}

// --- Relaying ---------------------------------------------------------------

int Proxy::_proxy_relay_callback(struct lws *wsi, enum lws_callback_reasons reason, void *in, size_t len)
{
    auto *relay = static_cast<proxy_relay *>(lws_get_opaque_user_data(wsi));
    // A connection of an attempt given up earlier has nothing more to do.
    const bool ours = relay && (wsi == relay->to_proxy || wsi == relay->to_client);

    switch (reason) {
    /* connecting */
    case LWS_CALLBACK_RAW_CONNECTED: {
        if (!ours)
            return -1;
        relay->toward_proxy.clear();
        if (!proxy_connect.write_request(relay->target, relay->toward_proxy)) {
            _relay_failed(relay, "CONNECT request too long");
            return -1;
        }
        lws_set_timeout(wsi, PENDING_TIMEOUT_AWAITING_PROXY_RESPONSE, proxy_answer_timeout_s);
        lws_callback_on_writable(wsi);
        return 0;
    }

    /* traffic */
    case LWS_CALLBACK_RAW_RX: {
        if (!ours)
            return -1;
        const auto *bytes = static_cast<const uint8_t *>(in);
        if (wsi == relay->to_proxy && !relay->tunnel_open)
            return _relay_answer(relay, bytes, len);
        struct lws *other = wsi == relay->to_proxy ? relay->to_client : relay->to_proxy;
        std::vector<uint8_t> &toward = wsi == relay->to_proxy ? relay->toward_client : relay->toward_proxy;
        if (!other)
            return -1;
        toward.insert(toward.end(), bytes, bytes + len);
        if (toward.size() >= relay_high)
            lws_rx_flow_control(wsi, 0);
        lws_callback_on_writable(other);
        return 0;
    }

    case LWS_CALLBACK_RAW_WRITEABLE:
        if (!ours)
            return -1;
        return _relay_writable(relay, wsi);

    /* the end */
    case LWS_CALLBACK_CLIENT_CONNECTION_ERROR:
        if (ours && wsi == relay->to_proxy) {
            relay->to_proxy = nullptr;
            _relay_failed(relay, "unable to connect to the proxy");
        }
        return 0;

    case LWS_CALLBACK_RAW_CLOSE:
        if (ours)
            _relay_closed(relay, wsi);
        return 0;

    default:
        return 0;
    }
}

int Proxy::_relay_writable(proxy_relay *relay, struct lws *wsi)
{
    std::vector<uint8_t> &toward = wsi == relay->to_proxy ? relay->toward_proxy : relay->toward_client;
    struct lws *other = wsi == relay->to_proxy ? relay->to_client : relay->to_proxy;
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
    else if (relay->tunnel_open)
        return -1;
    return 0;
}

void Proxy::_relay_closed(proxy_relay *relay, struct lws *wsi)
{
    if (wsi == relay->to_proxy) {
        relay->to_proxy = nullptr;
        if (!relay->tunnel_open) {
            // Hung up before (or in the middle of) its answer.
            _relay_failed(relay, relay->answer.empty() ? "closed without an answer"
                                                       : "closed in the middle of its answer");
            return;
        }
        // What the real host sent goes to the HTTPS client before its end.
        if (!relay->to_client)
            return;
        if (relay->toward_client.empty() && !lws_partial_buffered(relay->to_client))
            kill_connection(relay->to_client);
        else
            lws_callback_on_writable(relay->to_client);
        return;
    }
    relay->to_client = nullptr;
    // The HTTPS client is done: nothing more goes to the real host.
    kill_connection(relay->to_proxy);
}

// Lets go of an earlier attempt's connections: they end without acting on
// this relay again.
void Proxy::_relay_drop(proxy_relay *relay)
{
    for (struct lws *wsi : {relay->to_proxy, relay->to_client}) {
        if (wsi) {
            lws_set_opaque_user_data(wsi, nullptr);
            kill_connection(wsi);
        }
    }
    // The CONNECT request (and its credential) may still wait there.
    if (!relay->toward_proxy.empty())
        explicit_bzero(relay->toward_proxy.data(), relay->toward_proxy.size());
    *relay = proxy_relay{};
}

} // namespace Pontra
