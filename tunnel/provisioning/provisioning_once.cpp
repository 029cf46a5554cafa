// Single provisioning attempts on a loop of their own (see the header).
#include "tunnel/provisioning/provisioning_once.h"

#include <unistd.h>

#include <cstring>
#include <new>

#include "tunnel/core/library_log.h"
#include "tunnel/core/retry_policy.h"
#include "tunnel/core/text.h"

namespace Pontra {

template <int (provisioning::*event)(struct lws *, enum lws_callback_reasons, void *, void *, size_t)>
int provisioning_once::guarded(struct lws *wsi, enum lws_callback_reasons reason, void *user, void *in,
                               size_t len)
{
    auto *self = static_cast<provisioning_once *>(lws_context_user(lws_get_context(wsi)));
    if (!self)
        return 0;
    try {
        return (self->provisioner_.*event)(wsi, reason, user, in, len);
    } catch (const std::bad_alloc &) {
        // The connection closes; its attempt is judged as one that failed.
        return -1;
    }
}

int provisioning_once::token_callback(struct lws *wsi, enum lws_callback_reasons reason, void *user, void *in,
                                      size_t len)
{
    return guarded<&provisioning::token_event>(wsi, reason, user, in, len);
}

int provisioning_once::endpoint_callback(struct lws *wsi, enum lws_callback_reasons reason, void *user,
                                         void *in, size_t len)
{
    return guarded<&provisioning::endpoint_event>(wsi, reason, user, in, len);
}

int provisioning_once::relay_callback(struct lws *wsi, enum lws_callback_reasons reason, void *, void *in,
                                      size_t len)
{
    return provisioning_relay::event(wsi, reason, in, len);
}

provisioning_once::provisioning_once(const client_settings &settings, SSL_CTX *tls) : settings_(settings)
{
    // The protocols of a run's table that provisioning's connections use,
    // under the same names (the requests' roles name them).
    static const lws_protocols protocol_table[] = {
        {"qel-authtoken", token_callback, 64, 4096, 0, nullptr, 0},
        {"qel-proxy-api", endpoint_callback, 64, 4096, 0, nullptr, 0},
        {"qel-proxy-relay", relay_callback, 0, 4096, 0, nullptr, 0},
        {nullptr, nullptr, 0, 0, 0, nullptr, 0},
    };
    init_run_retry_policy(provisioner_.retry_policy());
    library_log_install();
    outcome_.begin(settings_.token[0] == '\0');
    proxy_connect_.begin_run();

    struct lws_context_creation_info info;
    memset(&info, 0, sizeof(info));
    info.protocols = protocol_table;
    info.port = CONTEXT_PORT_NO_LISTEN;
    info.options = LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT;
    info.user = this;
    // As in a run: the outbound proxy is the client's business, never the
    // library's reading of http_proxy.
    info.http_proxy_address = ":0";
    info.provided_client_ssl_ctx = tls;
    context_ = lws_create_context(&info);
    if (context_)
        provisioner_.begin(context_, nullptr, nullptr, nullptr);
}

provisioning_once::~provisioning_once()
{
    if (context_) {
        lws_sul_cancel(&deadline_.sul);
        lws_context_destroy(context_);
    }
    provisioner_.end();
    wipe_answers();
    settings_.wipe_credentials();
}

void provisioning_once::use_token(const char *token)
{
    copy_setting(settings_.token, token);
}

void provisioning_once::wipe_answers()
{
    provisioner_.token_request().wipe_answer();
    provisioner_.endpoint_request().wipe_answer();
}

attempt_verdict provisioning_once::token_over(int fd, int timeout_ms)
{
    return run_one(provisioner_.token_request(), &provisioning::token_connect, fd, timeout_ms);
}

attempt_verdict provisioning_once::endpoint_over(int fd, int timeout_ms)
{
    return run_one(provisioner_.endpoint_request(), &provisioning::endpoint_connect, fd, timeout_ms);
}

void provisioning_once::deadline_passed(lws_sorted_usec_list_t *sul)
{
    lws_container_of(sul, deadline_timer, sul)->passed = true;
}

// One attempt from the request's timer body to its verdict: the loop turns
// until the request machine has judged it, the run's own reading has ended
// it (an unreadable token) or the deadline has passed.
attempt_verdict provisioning_once::run_one(provisioning_request &request, void (provisioning::*connect)(),
                                           int fd, int timeout_ms)
{
    attempt_verdict verdict;
    if (!context_) {
        close(fd);
        verdict.failure.stage = attempt_stage::connect;
        verdict.failure.cause = "no event loop could be made";
        return verdict;
    }
    request.single_attempt(&verdict);
    request.hand_socket(fd);
    deadline_.passed = false;
    lws_sul_schedule(context_, 0, &deadline_.sul, deadline_passed,
                     static_cast<lws_usec_t>(timeout_ms) * LWS_US_PER_MS);
    (provisioner_.*connect)();
    while (!verdict.settled && !outcome_.over() && !deadline_.passed) {
        if (lws_service(context_, 0) < 0)
            break;
    }
    lws_sul_cancel(&deadline_.sul);
    request.single_attempt(nullptr);
    // A socket the request never took (its reading ended it first) is not
    // left open.
    request.hand_socket(-1);
    return verdict;
}

}  // namespace Pontra
