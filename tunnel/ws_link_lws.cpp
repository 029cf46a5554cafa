// The tunnel WebSocket's link over libwebsockets (ws_link_lws.h). The event
// loop carries a plain TCP connection ("RAW"); TLS, the upgrade and the
// frames are the link's.
#include "tunnel/ws_link_lws.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace Pontra {

int ws_link_lws::event(struct lws *wsi, enum lws_callback_reasons reason, void *in, size_t len)
{
    switch (reason) {
    /* connecting */
    case LWS_CALLBACK_RAW_CONNECTED:
        return link_.connected(wsi);

    /* traffic */
    case LWS_CALLBACK_RAW_RX:
        return link_.received(static_cast<const uint8_t *>(in), len);

    case LWS_CALLBACK_RAW_WRITEABLE:
        return link_.writable();

    /* the end */
    case LWS_CALLBACK_CLIENT_CONNECTION_ERROR:
        link_.connection_error();
        return 0;

    case LWS_CALLBACK_RAW_CLOSE:
        link_.closed();
        return 0;

    default:
        return 0;
    }
}

bool ws_link_lws::connect(connect_attempt &attempt, const char *address, int port)
{
    struct lws_client_connect_info info;
    memset(&info, 0, sizeof(info));
    info.context = context_;
    info.address = address;
    info.port = port;
    // TLS is the link's: the library carries the TCP connection only.
    info.ssl_connection = 0;
    info.method = "RAW";
    info.userdata = &attempt;
    info.pwsi = &attempt.wsi;
    info.local_protocol_name = "qel-websocket";
    return lws_client_connect_via_info(&info) != nullptr;
}

long ws_link_lws::send_some(const uint8_t *data, size_t len)
{
    return send_to_socket(fd(), data, len);
}

long ws_link_lws::recv(uint8_t *buf, size_t cap)
{
    for (;;) {
        ssize_t n = ::recv(fd(), buf, cap, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        return static_cast<long>(n);
    }
}

void ws_link_lws::want_writable()
{
    lws_callback_on_writable(link_.handle());
}

void ws_link_lws::timeout(enum pending_timeout reason, int secs)
{
    lws_set_timeout(link_.handle(), reason, secs);
}

// Outside the connection's own callback it is ended by a timeout.
void ws_link_lws::kill()
{
    lws_set_timeout(link_.handle(), PENDING_TIMEOUT_KILLED_BY_PROXY_CLIENT_CLOSE, LWS_TO_KILL_ASYNC);
}

socket_drain ws_link_lws::drain()
{
    return read_socket_drain(fd());
}

void ws_link_lws::set_unsent_limit(uint32_t bytes)
{
    Pontra::set_unsent_limit(fd(), bytes);
}

}  // namespace Pontra
