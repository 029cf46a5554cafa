// Local forward connections on the event loop: the raw connections' events
// handed to local_connections, and the socket operations it acts through.
// The rules themselves are in local_connections.
#pragma once

#include <libwebsockets.h>

#include "tunnel/core/kill_connection.h"
#include "tunnel/local/local_connections.h"

namespace Pontra {

// What flow control asks of the WebSocket: hold or resume its reading, and
// write what waits for it.
class websocket_side {
public:
    virtual ~websocket_side() = default;
    virtual void pause_reading(bool pause) = 0;
    virtual void wake_writer() = 0;
};

class local_io_lws : public local_io {
public:
    explicit local_io_lws(websocket_side &websocket) : websocket_(websocket) {}

    // A run begins on context, its connections kept by locals.
    void begin(struct lws_context *context, local_connections *locals)
    {
        context_ = context;
        locals_ = locals;
    }
    // An event of a local connection (the "qel-proxy" protocol).
    int event(struct lws *wsi, enum lws_callback_reasons reason, void *user, void *in, size_t len);

    struct lws *connect(proxy_conn *conn, const forward_item &target) override;
    void want_writable(struct lws *wsi) override;
    void pause_reading(struct lws *wsi, bool pause) override;
    void kill(struct lws *wsi, bool at_once) override;
    void deadline(struct lws *wsi, int secs) override;
    void check_after(struct lws *wsi, int ms) override;
    ssize_t write(struct lws *wsi, const struct iovec *iov, size_t count) override;
    ssize_t read(struct lws *wsi, uint8_t *buf, size_t cap) override;
    void pause_websocket(bool pause) override { websocket_.pause_reading(pause); }
    void websocket_writable() override { websocket_.wake_writer(); }

private:
    websocket_side &websocket_;
    struct lws_context *context_ = nullptr;
    local_connections *locals_ = nullptr;
};

}  // namespace Pontra
