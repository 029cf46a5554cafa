// Local forward connections, the event loop's side: the raw connections'
// callback and the socket operations that local_connections acts through.
// The rules themselves are in local_connections.cpp.
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>

#include "logging/logger.h"
#include "tunnel/proxy.h"

namespace Pontra {

int Proxy::_proxy_client_callback(struct lws *wsi, enum lws_callback_reasons reason, void *user, void *in,
                                  size_t len)
{
    auto *conn = static_cast<proxy_conn *>(user);

    switch (reason) {
    case LWS_CALLBACK_RAW_CONNECTED:
        if (!conn)
            return -1;
        locals.connected(conn, wsi);
        return 0;

    case LWS_CALLBACK_RAW_ADOPT:
        logger->info("LWS_CALLBACK_RAW_ADOPT\n");
        if (conn)
            locals.adopted(conn, wsi);
        return 0;

    case LWS_CALLBACK_RAW_RX:
        if (!conn)
            return -1;
        return locals.readable(conn, static_cast<const uint8_t *>(in), len);

    case LWS_CALLBACK_RAW_WRITEABLE:
        if (!conn)
            return 0;
        return locals.writable(conn);

    case LWS_CALLBACK_RAW_CLOSE:
        locals.closed(conn);
        return 0;

    case LWS_CALLBACK_CLIENT_CONNECTION_ERROR:
        locals.failed(conn);
        return 0;

    default:
        return 0;
    }
}

// --- What local_connections acts through ----------------------------------

struct lws *Proxy::local_io_lws::connect(proxy_conn *conn, const forward_item &target) {
    struct lws_client_connect_info info;
    memset(&info, 0, sizeof(info));
    info.context = owner->context;
    info.address = target.host;
    info.port = target.port;
    info.ssl_connection = 0;
    info.userdata = conn;
    info.method = "RAW";
    info.pwsi = &conn->wsi;
    info.local_protocol_name = "qel-proxy";
    return lws_client_connect_via_info(&info);
}

void Proxy::local_io_lws::want_writable(struct lws *wsi)
{
    if (wsi)
        lws_callback_on_writable(wsi);
}

void Proxy::local_io_lws::pause_reading(struct lws *wsi, bool pause)
{
    if (wsi)
        lws_rx_flow_control(wsi, pause ? 0 : 1);
}

void Proxy::local_io_lws::kill(struct lws *wsi, bool at_once)
{
    kill_connection(wsi, at_once);
}

void Proxy::local_io_lws::deadline(struct lws *wsi, int secs)
{
    if (wsi)
        lws_set_timeout(wsi, PENDING_TIMEOUT_KILLED_BY_PROXY_CLIENT_CLOSE, secs);
}

// The bytes go to the socket ourselves, never through lws_write: the library
// would keep the unsent rest of a partial write in a buffer of its own and
// stop reading the connection until it drained, and a service that answers
// while it reads would then wait on us for good.
ssize_t Proxy::local_io_lws::write(struct lws *wsi, const struct iovec *iov, size_t count)
{
    struct msghdr mh {
    };
    mh.msg_iov = const_cast<struct iovec *>(iov);
    mh.msg_iovlen = count;
    return sendmsg(static_cast<int>(lws_get_socket_fd(wsi)), &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
}

ssize_t Proxy::local_io_lws::read(struct lws *wsi, uint8_t *buf, size_t cap)
{
    const int fd = static_cast<int>(lws_get_socket_fd(wsi));
    for (;;) {
        ssize_t n = recv(fd, buf, cap, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        return n;
    }
}

void Proxy::local_io_lws::pause_websocket(bool pause)
{
    struct lws *ws = owner->websocket.handle();
    if (!ws)
        return;
    // The frames still held from the same read stay unhandled until the
    // WebSocket resumes (see ws_link::frames); once it does, they wait
    // for no further bytes.
    lws_rx_flow_control(ws, pause ? 0 : 1);
    if (!pause) {
        owner->websocket.drain_timer().arm(owner->context, 1);
    }
}

void Proxy::local_io_lws::websocket_writable()
{
    if (owner->websocket.handle())
        lws_callback_on_writable(owner->websocket.handle());
}

}  // namespace Pontra
