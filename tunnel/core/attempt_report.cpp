// Which line a failed or successful attempt gets (attempt_report.h).
#include "tunnel/core/attempt_report.h"

#include <spdlog/fmt/fmt.h>

namespace Pontra {

namespace {

int64_t whole_seconds_up(uint32_t ms)
{
    return (static_cast<int64_t>(ms) + 999) / 1000;
}

}  // namespace

const char *service_words(attempt_service service)
{
    switch (service) {
    case attempt_service::token:
        return "token service";
    case attempt_service::proxy_api:
        return "proxy API";
    case attempt_service::websocket:
        return "tunnel WebSocket";
    }
    return "service";
}

const char *service_label(attempt_service service)
{
    switch (service) {
    case attempt_service::token:
        return "token";
    case attempt_service::proxy_api:
        return "proxy_api";
    case attempt_service::websocket:
        return "websocket";
    }
    return "unknown";
}

const char *stage_words(attempt_stage stage)
{
    switch (stage) {
    case attempt_stage::resolve:
        return "name resolution";
    case attempt_stage::connect:
        return "TCP connect";
    case attempt_stage::tls:
        return "TLS";
    case attempt_stage::http:
        return "HTTP status";
    case attempt_stage::upgrade:
        return "upgrade";
    case attempt_stage::closed:
        return "closed by the cloud";
    case attempt_stage::silent:
        return "no traffic";
    }
    return "attempt";
}

const char *stage_label(attempt_stage stage)
{
    switch (stage) {
    case attempt_stage::resolve:
        return "resolve";
    case attempt_stage::connect:
        return "connect";
    case attempt_stage::tls:
        return "tls";
    case attempt_stage::http:
        return "http";
    case attempt_stage::upgrade:
        return "upgrade";
    case attempt_stage::closed:
        return "closed";
    case attempt_stage::silent:
        return "silent";
    }
    return "unknown";
}

bool stage_applies(attempt_service service, attempt_stage stage)
{
    if (service == attempt_service::websocket)
        return stage != attempt_stage::http;
    return stage <= attempt_stage::http;
}

std::string next_words(const attempt_next &next)
{
    switch (next.kind) {
    case next_kind::retry:
        return fmt::format("next attempt in {} s", whole_seconds_up(next.delay_ms));
    case next_kind::endpoint_again:
        return fmt::format("new endpoint request in {} s", whole_seconds_up(next.delay_ms));
    case next_kind::afresh:
        return fmt::format("provisioning afresh in {} s", whole_seconds_up(next.delay_ms));
    case next_kind::none:
        break;
    }
    return "no further attempt";
}

std::string failure_words(attempt_service service, const attempt_failure &failure)
{
    return fmt::format("{} {}:{}, {}: {}", service_words(service), failure.host, failure.port,
                       stage_words(failure.stage), failure.cause);
}

std::string status_words(int status)
{
    static const struct {
        int status;
        const char *reason;
    } reasons[] = {
        {200, "OK"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {426, "Upgrade Required"},
        {429, "Too Many Requests"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
    };
    for (const auto &r : reasons) {
        if (r.status == status)
            return fmt::format("{} {}", status, r.reason);
    }
    return fmt::format("{}", status);
}

std::string close_words(const uint8_t *payload, size_t len)
{
    if (len < 2)
        return "no code";
    const unsigned code = static_cast<unsigned>(payload[0]) << 8 | payload[1];
    std::string reason;
    for (size_t i = 2; i < len; i++) {
        const uint8_t c = payload[i];
        reason += c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c);
    }
    return fmt::format("code {} \"{}\"", code, reason);
}

std::string duration_words(int64_t ms)
{
    const int64_t seconds = ms > 0 ? ms / 1000 : 0;
    if (seconds < 120)
        return fmt::format("{} s", seconds);
    return fmt::format("{} min", seconds / 60);
}

report_line attempt_reporter::failed(const attempt_failure &failure, const attempt_next &next, int64_t now_ms)
{
    if (failures_++ == 0)
        first_failure_ms_ = now_ms;
    const bool same = cause_count_ > 0 && failure.stage == stage_ && failure.cause == cause_;
    if (!same) {
        stage_ = failure.stage;
        cause_ = failure.cause;
        cause_since_ms_ = now_ms;
        cause_count_ = 1;
        cause_logged_ms_ = now_ms;
        return {report_level::warning,
                fmt::format("Attempt failed: {}; {}", failure_words(service_, failure), next_words(next))};
    }
    cause_count_++;
    if (now_ms - cause_logged_ms_ < still_failing_every_ms)
        return {};
    cause_logged_ms_ = now_ms;
    const int64_t minutes = (now_ms - cause_since_ms_) / 60000;
    return {report_level::warning,
            fmt::format("Still failing: {} ({} attempts in {} min); {}", failure_words(service_, failure),
                        cause_count_, minutes > 0 ? minutes : 1, next_words(next))};
}

report_line attempt_reporter::succeeded(const std::string &host, int port, int64_t now_ms)
{
    const uint64_t failures = failures_;
    failures_ = 0;
    cause_count_ = 0;
    cause_.clear();
    if (failures == 0)
        return {};
    return {report_level::info,
            fmt::format("Connected: {} {}:{} after {} failed attempts in {}", service_words(service_), host,
                        port, failures, duration_words(now_ms - first_failure_ms_))};
}

}  // namespace Pontra
