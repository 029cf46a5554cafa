#include "tunnel/outbound/connect_step.h"

#include <cstring>

#include "logging/logger.h"
#include "tunnel/core/attempt_report.h"

namespace Pontra {

bool connect_step::applies_to(const char *host) const
{
    return settings_.outbound_proxy_set && !no_proxy_matches(settings_.no_proxy_list.c_str(), host);
}

bool connect_step::write_request(const char *host, std::vector<uint8_t> &out) const
{
    char request[1024];
    size_t n = proxy_write_connect(request, sizeof(request), host, settings_.conn_port,
                                   settings_.outbound_proxy.authorization);
    if (n)
        out.insert(out.end(), request, request + n);
    explicit_bzero(request, sizeof(request));
    return n != 0;
}

connect_verdict connect_step::judge_answer(const char *host, const uint8_t *data, size_t len, bool only_head,
                                           size_t *head_len, const char **why_out)
{
    proxy_answer answer = proxy_parse_answer(data, len);
    if (answer.status == proxy_answer_status::need_more)
        return connect_verdict::need_more;
    const char *why = proxy_answer_problem(answer.status);
    if (!why && only_head && answer.head_len != len)
        why = "bytes after the proxy's answer";
    if (why) {
        refused(host, answer, why);
        *why_out = why;
        return connect_verdict::refused;
    }
    *head_len = answer.head_len;
    return connect_verdict::open;
}

// A 407 says the credential is wrong, which no retry mends: it is an error,
// said once per run. Some proxies (tinyproxy among them) answer a CONNECT
// without the right credential with 401; a CONNECT is the proxy's own
// business, so that is the same refusal. Neither is the token service's
// answer: the connection is retried, never provisioned afresh.
void connect_step::refused(const char *target, const proxy_answer &answer, const char *why)
{
    const proxy_endpoint &proxy = settings_.outbound_proxy;
    if (answer.status == proxy_answer_status::refused &&
        (answer.http_status == 407 || answer.http_status == 401)) {
        if (!auth_failure_logged_)
            logger->error("Proxy authentication failed at {}:{} (HTTP {}): check the proxy's user and "
                          "password",
                          proxy.host, proxy.port, answer.http_status);
        auth_failure_logged_ = true;
    }
    (void)target;  // the attempt's line names the host the tunnel was for
    if (answer.status == proxy_answer_status::refused)
        cause_ = fmt::format("proxy {}:{} refused the tunnel: {}", proxy.host, proxy.port,
                             status_words(answer.http_status));
    else
        cause_ = fmt::format("proxy {}:{}: {}", proxy.host, proxy.port, why);
}

void connect_step::failed(const char *target, const char *why)
{
    const proxy_answer none{proxy_answer_status::malformed, 0, 0};
    refused(target, none, why);
}

}  // namespace Pontra
