#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>

#include "logging/logger.h"
#include "tunnel/core/forward_item.h"
#include "tunnel/local/local_io_lws.h"
#include "tunnel/wire/message.h"

namespace Pontra {

// The headroom in front of every queued message is the room the library's
// write call wants (LWS_PRE). The message format states it as a number of its
// own, free of the library; here, where the local connections meet the
// library, the two are held equal.
static_assert(message_headroom == LWS_PRE, "queued messages keep LWS_PRE bytes of headroom");

int local_io_lws::event(struct lws *wsi, enum lws_callback_reasons reason, void *user, void *in, size_t len)
{
    auto *conn = static_cast<proxy_conn *>(user);

    switch (reason) {
    case LWS_CALLBACK_RAW_CONNECTED:
        if (!conn)
            return -1;
        locals_->connected(conn, wsi);
        return 0;

    case LWS_CALLBACK_RAW_ADOPT:
        logger->info("LWS_CALLBACK_RAW_ADOPT\n");
        if (conn)
            locals_->adopted(conn, wsi);
        return 0;

    case LWS_CALLBACK_RAW_RX:
        if (!conn)
            return -1;
        return locals_->readable(conn, static_cast<const uint8_t *>(in), len);

    case LWS_CALLBACK_RAW_WRITEABLE:
        if (!conn)
            return 0;
        return locals_->writable(conn);

    case LWS_CALLBACK_RAW_CLOSE:
        locals_->closed(conn);
        return 0;

    case LWS_CALLBACK_CLIENT_CONNECTION_ERROR:
        locals_->failed(conn);
        return 0;

    case LWS_CALLBACK_TIMER:
        if (conn)
            locals_->flow_check(conn);
        return 0;

    default:
        return 0;
    }
}

// --- What local_connections acts through ----------------------------------

void kill_connection(struct lws *wsi, bool at_once)
{
    if (wsi)
        lws_set_timeout(wsi, PENDING_TIMEOUT_KILLED_BY_PROXY_CLIENT_CLOSE,
                        at_once ? LWS_TO_KILL_SYNC : LWS_TO_KILL_ASYNC);
}

struct lws *local_io_lws::connect(proxy_conn *conn, const forward_item &target)
{
    struct lws_client_connect_info info;
    memset(&info, 0, sizeof(info));
    info.context = context_;
    info.address = target.host;
    info.port = target.port;
    info.ssl_connection = 0;
    info.userdata = conn;
    info.method = "RAW";
    info.pwsi = &conn->wsi;
    info.local_protocol_name = "qel-proxy";
    return lws_client_connect_via_info(&info);
}

void local_io_lws::want_writable(struct lws *wsi)
{
    if (wsi)
        lws_callback_on_writable(wsi);
}

void local_io_lws::pause_reading(struct lws *wsi, bool pause)
{
    if (wsi)
        lws_rx_flow_control(wsi, pause ? 0 : 1);
}

void local_io_lws::kill(struct lws *wsi, bool at_once)
{
    kill_connection(wsi, at_once);
}

void local_io_lws::deadline(struct lws *wsi, int secs)
{
    if (wsi)
        lws_set_timeout(wsi, PENDING_TIMEOUT_KILLED_BY_PROXY_CLIENT_CLOSE, secs);
}

// The connection's own timer: the library drops it with the connection.
void local_io_lws::check_after(struct lws *wsi, int ms)
{
    if (wsi)
        lws_set_timer_usecs(wsi, static_cast<lws_usec_t>(ms) * LWS_US_PER_MS);
}

// The bytes go to the socket ourselves, never through lws_write: the library
// would keep the unsent rest of a partial write in a buffer of its own and
// stop reading the connection until it drained, and a service that answers
// while it reads would then wait on us for good.
ssize_t local_io_lws::write(struct lws *wsi, const struct iovec *iov, size_t count)
{
    struct msghdr mh {};
    mh.msg_iov = const_cast<struct iovec *>(iov);
    mh.msg_iovlen = count;
    return sendmsg(static_cast<int>(lws_get_socket_fd(wsi)), &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
}

ssize_t local_io_lws::read(struct lws *wsi, uint8_t *buf, size_t cap)
{
    const int fd = static_cast<int>(lws_get_socket_fd(wsi));
    for (;;) {
        ssize_t n = recv(fd, buf, cap, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        return n;
    }
}

}  // namespace Pontra
