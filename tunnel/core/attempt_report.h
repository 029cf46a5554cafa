// Why an attempt to reach the cloud failed, in one line an operator reads:
// per service (the token service, the proxy API, the tunnel WebSocket) each
// failed attempt and each success is handed in with the time, and the
// reporter says which line, if any, the log gets:
//   a cause other than the previous attempt's, at warning, at once:
//     "Attempt failed: token service api.test:443, TLS: certificate has expired; next attempt in 2 s"
//   the same cause again: counted, and at most once every five minutes
//     "Still failing: ... (K attempts in M min); next attempt in 5 s"
//   the first success after failures, at info:
//     "Connected: token service api.test:443 after K failed attempts in 12 s"
// No I/O and no clock of its own, so that it is tested as a table of cases.
// The texts hold host names, numbers and the libraries' words for errors,
// never a credential: callers hand in nothing else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Pontra {

enum class attempt_service : uint8_t { token, proxy_api, websocket };
constexpr size_t attempt_service_count = 3;

// Where in an attempt it failed, in the order an attempt lives.
enum class attempt_stage : uint8_t {
    resolve,  // the host's name
    connect,  // the TCP connection (or the outbound proxy's tunnel)
    tls,      // the handshake: the certificate check's words, or the alert
    http,     // a provisioning answer's status
    upgrade,  // the WebSocket upgrade's answer
    closed,   // an established WebSocket closed by the cloud
    silent,   // an established WebSocket given up for want of valid traffic
};
constexpr size_t attempt_stage_count = 7;

// The words in the log line ("token service", "TLS") and the metric's
// labels ("token", "tls").
const char *service_words(attempt_service service);
const char *service_label(attempt_service service);
const char *stage_words(attempt_stage stage);
const char *stage_label(attempt_stage stage);

// Whether service has such a stage: provisioning's requests have no
// upgrade and are never established.
bool stage_applies(attempt_service service, attempt_stage stage);

// What the run does after a failed attempt.
enum class next_kind : uint8_t {
    retry,           // the same request again
    endpoint_again,  // the endpoint is asked for again (the WebSocket's next connection)
    afresh,          // the run ends, the next one provisions a token and endpoint anew
    none,            // the run ends with no further attempt
};
struct attempt_next {
    next_kind kind = next_kind::none;
    uint32_t delay_ms = 0;  // until the next step begins
};
// "next attempt in 3 s" (the delay rounded up to whole seconds), "new
// endpoint request in 3 s", "provisioning afresh in 3 s", "no further attempt".
std::string next_words(const attempt_next &next);

struct attempt_failure {
    attempt_stage stage = attempt_stage::connect;
    std::string cause;  // in the resolver's, kernel's, TLS library's or cloud's words
    std::string host;
    int port = 0;
};
// "token service api.test:443, TLS: certificate has expired": the cause as
// the log line and the readiness answer give it.
std::string failure_words(attempt_service service, const attempt_failure &failure);

// "401 Unauthorized": an HTTP status with its reason, the number alone for
// one without a common reason.
std::string status_words(int status);

// A close frame's payload as the cloud gave it: `code 4003 "reason"`, or
// `no code` for an empty one. Control bytes of the reason show as '?'.
std::string close_words(const uint8_t *payload, size_t len);

// "12 s" below two minutes, else whole minutes ("3 min").
std::string duration_words(int64_t ms);

enum class report_level : uint8_t { none, warning, info };
struct report_line {
    report_level level = report_level::none;
    std::string text;
};

// One service's failures since its last success. Times are milliseconds of
// any clock that does not go back.
class attempt_reporter {
public:
    // The least time between two "Still failing" lines of one cause.
    static constexpr int64_t still_failing_every_ms = 5 * 60 * 1000;

    explicit attempt_reporter(attempt_service service) : service_(service) {}

    report_line failed(const attempt_failure &failure, const attempt_next &next, int64_t now_ms);
    // host:port: where the service answered.
    report_line succeeded(const std::string &host, int port, int64_t now_ms);
    // Failed attempts since the last success.
    uint64_t failures() const { return failures_; }

private:
    attempt_service service_;
    uint64_t failures_ = 0;
    int64_t first_failure_ms_ = 0;
    // The previous attempt's cause, since when it has come in a row, how
    // often, and when a line last said it.
    attempt_stage stage_ = attempt_stage::connect;
    std::string cause_;
    int64_t cause_since_ms_ = 0;
    uint64_t cause_count_ = 0;
    int64_t cause_logged_ms_ = 0;
};

}  // namespace Pontra
