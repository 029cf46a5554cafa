// The client's timers. Each record knows its client and its callback; the
// event loop calls the callback with the address of sul, and the callback
// finds its client with owner_of, whatever record the timer sits in.
#pragma once

#include <libwebsockets.h>

#include <cstdint>
#include <cstring>

namespace Pontra {

class Proxy;

struct client_timer {
    lws_sorted_usec_list_t sul;
    Proxy *owner;
    sul_cb_t fire;

    // Ties the record to its client and callback, forgetting any place it
    // held in a destroyed loop's lists. Only while it is not armed in a live
    // loop.
    void bind(Proxy *client, sul_cb_t callback)
    {
        memset(&sul, 0, sizeof(sul));
        owner = client;
        fire = callback;
    }
    void arm(struct lws_context *context, lws_usec_t us) { lws_sul_schedule(context, 0, &sul, fire, us); }
    // The next try on a retry policy: false once its attempts have run out.
    bool arm_retry(struct lws_context *context, const lws_retry_bo_t *retry, uint16_t *count)
    {
        return lws_retry_sul_schedule(context, 0, &sul, retry, fire, count) == 0;
    }
    void cancel() { lws_sul_cancel(&sul); }

    static Proxy *owner_of(lws_sorted_usec_list_t *sul)
    {
        return lws_container_of(sul, client_timer, sul)->owner;
    }
};

// One outgoing connection and the timer that starts its attempts.
struct connect_attempt {
    client_timer timer;
    struct lws *wsi;
    uint16_t retry_count;
};

}  // namespace Pontra
