// The tunnel WebSocket's link over libwebsockets (ws_link_lws.h). The event
// loop carries a plain TCP connection ("RAW"), raced over the endpoint's
// addresses off the loop and adopted once connected; TLS, the upgrade and
// the frames are the link's.
#include "tunnel/link/ws_link_lws.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Pontra {

int ws_link_lws::event(struct lws *wsi, enum lws_callback_reasons reason, void *in, size_t len)
{
    switch (reason) {
    /* connecting */
    case LWS_CALLBACK_EVENT_WAIT_CANCELLED:
        return dialed(lws_get_vhost(wsi));

    case LWS_CALLBACK_RAW_ADOPT:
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

bool ws_link_lws::connect(connect_attempt &, const char *address, int port)
{
    return dial_.start(context_, address, port);
}

bool ws_link_lws::cancel_connect()
{
    if (!dial_.pending())
        return false;
    dial_.cancel();
    return true;
}

int ws_link_lws::dialed(struct lws_vhost *vhost)
{
    dial_result result;
    if (!dial_.take(&result))
        return 0;
    if (link_.phase() != ws_link_phase::connecting) {
        // The attempt ended meanwhile (the run is ending).
        if (result.fd >= 0)
            close(result.fd);
        return 0;
    }
    if (result.fd < 0) {
        link_.dial_failed(result.unresolved, result.why);
        link_.connection_error();
        return 0;
    }
    lws_adopt_desc_t info;
    memset(&info, 0, sizeof(info));
    info.vh = vhost;
    // A raw socket: the adopted connection hears LWS_CALLBACK_RAW_ADOPT,
    // and from there on the same events as one the library connected.
    info.type = LWS_ADOPT_SOCKET;
    info.fd.sockfd = result.fd;
    info.vh_prot_name = "qel-websocket";
    // On failure the library has closed the socket.
    if (!lws_adopt_descriptor_vhost_via_info(&info) && link_.phase() == ws_link_phase::connecting)
        link_.connection_error();
    return 0;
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
    if (!link_.handle())
        return;
    lws_set_timeout(link_.handle(), reason, secs);
}

// Outside the connection's own callback it is ended by a timeout.
void ws_link_lws::kill()
{
    if (!link_.handle())
        return;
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
