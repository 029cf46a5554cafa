// --diagnose: the steps of a run in order, each once, each on its line.
#include "agent/diagnose/diagnose.h"

#include <openssl/rand.h>
#include <openssl/x509_vfy.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "agent/diagnose/pass.h"
#include "agent/diagnose/probe_socket.h"
#include "agent/diagnose/report.h"
#include "agent/settings.h"
#include "agent/tls_settings.h"
#include "build_config.h"
#include "logging/logger.h"
#include "tunnel/outbound/outbound_proxy.h"
#include "tunnel/provisioning/access_token.h"
#include "tunnel/provisioning/answer_body.h"
#include "tunnel/provisioning/answer_status.h"
#include "tunnel/provisioning/provisioning_once.h"
#include "tunnel/provisioning/token_path.h"
#include "tunnel/tls/tls_library.h"
#include "tunnel/wire/message.h"
#include "tunnel/wire/ws_frame.h"
#include "tunnel/wire/ws_upgrade.h"

namespace {

std::string joined(const std::vector<probe_address> &addresses)
{
    std::string text;
    for (const probe_address &address : addresses)
        text += (text.empty() ? "" : ", ") + address.text;
    return text;
}

std::vector<std::string> address_list(const std::vector<probe_address> &addresses)
{
    std::vector<std::string> list;
    for (const probe_address &address : addresses)
        list.push_back(address.text);
    return list;
}

std::string utc_text(time_t when)
{
    struct tm parts = {};
    gmtime_r(&when, &parts);
    char text[40];
    strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S UTC", &parts);
    return text;
}

// The certificate's figures on step, and its words for the summary.
std::string certificate_figures(diagnosis_step &step, const certificate_facts &cert)
{
    if (!cert.present)
        return "no certificate";
    step.text("subject", cert.subject).text("names", cert.names).text("not_before", cert.not_before);
    step.text("not_after", cert.not_after).number("days_left", static_cast<double>(cert.days_left));
    return fmt::format("certificate {} ({}), valid {} to {}", cert.subject, cert.names, cert.not_before,
                       cert.not_after);
}

}  // namespace

void diagnosis::run()
{
    check_clock();
    note_settings();
    if (s_.tls()) {
        Pontra::tls_library_init();
        Pontra::cipher_lists lists;
        // As a run: without the lists, the library's own order stays.
        Pontra::run_cipher_lists(s_.order(), &lists);
        ctx_ = Pontra::tls_client_context(lists);
        if (ctx_)
            shown_.attach(ctx_);
        if (!ctx_) {
            const std::string given = trust_paths_text();
            report_.fail(diagnosis_step("TLS", "context"), diagnosis_stage::tls,
                         "no TLS context could be made (the trust store could not be read)",
                         given.empty()
                             ? "check the system CA bundle, or name one in SSL_CERT_FILE or SSL_CERT_DIR"
                             : "check " + given + ", which take the place of the system's store");
            skip_rest("token service", "no TLS context");
            check_forwards();
            return;
        }
    }
    requests_ = std::make_unique<Pontra::provisioning_once>(s_.client(), ctx_);
    const bool given = s_.given_token()[0] != '\0';
    if (given) {
        Pontra::copy_setting(token_, s_.given_token());
        report_.skip(diagnosis_step("token service", "request"),
                     fmt::format("an access token was given, {} bytes", strlen(token_)));
    }
    if ((given || fetch_token()) && read_token(!given) && request_endpoint())
        open_tunnel();
    check_forwards();
}

void diagnosis::check_clock()
{
    const time_t now = time(nullptr);
    struct tm parts = {};
    gmtime_r(&now, &parts);
    const int year = parts.tm_year + 1900;
    diagnosis_step step("system clock", "time");
    step.text("utc", utc_text(now)).number("year", year).number("build_year", PONTRA_BUILD_YEAR);
    if (year >= PONTRA_BUILD_YEAR) {
        report_.ok(std::move(step), utc_text(now));
        return;
    }
    clock_wrong_ = true;
    report_.fail(
        std::move(step), diagnosis_stage::clock,
        fmt::format("{}, a year before this program was built ({})", utc_text(now), PONTRA_BUILD_YEAR),
        "set the clock (NTP): until it is right every certificate looks not yet valid, the likely "
        "cause of any certificate failure below");
}

void diagnosis::note_settings()
{
    const char *tls = !s_.tls()                                ? "plain HTTP and WebSocket, no TLS (--http)"
                      : (s_.flags() & LCCSCF_ALLOW_SELFSIGNED) ? "TLS without certificate checks (--insecure)"
                                                               : "TLS with certificate and host-name checks";
    std::string proxy = "no outbound proxy";
    if (proxy_.set) {
        proxy = fmt::format("outbound proxy {}:{}{}", proxy_.endpoint.host, proxy_.endpoint.port,
                            proxy_.endpoint.authorization[0] ? " with a user" : "");
        if (proxy_.no_proxy)
            proxy += fmt::format(", not for {}", proxy_.no_proxy);
    }
    const std::string trust = trust_paths_text();
    report_.note(
        fmt::format("settings: serial {}, token service {}, port {}, {}, {}, cipher order {}, trusting {}",
                    s_.serial()[0] ? s_.serial() : "(none)", s_.token_host(), s_.port(), tls, proxy,
                    Pontra::cipher_order_name(s_.order()), trust.empty() ? "the system's store" : trust));
}

void diagnosis::skip_rest(const char *from, const char *why)
{
    static const char *const services[] = {"token service", "proxy API", "tunnel endpoint"};
    bool after = false;
    for (const char *service : services) {
        after = after || strcmp(service, from) == 0;
        if (after && !(strcmp(service, "token service") == 0 && s_.given_token()[0]))
            report_.skip(diagnosis_step(service, "all steps"), fmt::format("not tried: {}", why));
    }
}

// --- Connections ------------------------------------------------------------

// A connection to host, directly or through the outbound proxy's tunnel, by
// the rules a run's connections follow.
bool diagnosis::dial(const char *service, const char *host, probe_socket &conn)
{
    return proxy_step_.applies_to(host) ? through_proxy(service, host, conn)
                                        : connect_directly(service, host, conn);
}

bool diagnosis::open_socket(const char *service, const char *host, probe_socket &conn)
{
    if (!dial(service, host, conn))
        return false;
    if (!s_.tls()) {
        std::string error;
        return conn.begin_stream(nullptr, host, s_.flags(), &error) == 0;
    }
    return start_tls(service, host, conn);
}

bool diagnosis::connect_directly(const char *service, const char *host, probe_socket &conn)
{
    diagnosis_step name(service, "name resolution");
    name.text("host", host);
    auto start = probe_clock::now();
    resolution found = resolve_host(host, s_.port(), diagnosis_step_timeout_ms);
    const double resolve_ms = ms_since(start);
    name.number("ms", resolve_ms).list("addresses", address_list(found.addresses));
    if (found.addresses.empty()) {
        report_.fail(std::move(name), diagnosis_stage::name_resolution,
                     fmt::format("{} does not resolve: {}", host, found.error_text),
                     fmt::format("check the host name and the resolver (/etc/resolv.conf, /etc/hosts); {}",
                                 run_retries));
        return false;
    }
    report_.ok(std::move(name),
               fmt::format("{} -> {} ({})", host, joined(found.addresses), diagnosis_ms_text(resolve_ms)));

    diagnosis_step tcp(service, "TCP connect");
    std::string which, error;
    start = probe_clock::now();
    connect_result result = conn.connect_tcp(found.addresses, diagnosis_step_timeout_ms, &which, &error);
    const double connect_ms = ms_since(start);
    tcp.text("address", which).number("port", s_.port()).number("ms", connect_ms);
    if (result != connect_result::open) {
        tcp.text("result", result == connect_result::refused     ? "refused"
                           : result == connect_result::timed_out ? "timed out"
                                                                 : "failed");
        report_.fail(
            std::move(tcp), diagnosis_stage::tcp, fmt::format("{}:{}: {}", which, s_.port(), error),
            fmt::format("{}; a firewall or a network without a route to the cloud stops it, or the "
                        "service is down (an outbound proxy is set with https_proxy); {}",
                        result == connect_result::refused ? "nothing takes connections there" : "no answer",
                        run_retries));
        return false;
    }
    report_.ok(std::move(tcp),
               fmt::format("{}:{} open in {}", which, s_.port(), diagnosis_ms_text(connect_ms)));
    return true;
}

bool diagnosis::through_proxy(const char *service, const char *host, probe_socket &conn)
{
    const Pontra::proxy_endpoint &proxy = proxy_.endpoint;
    const std::string where = fmt::format("{}:{}", proxy.host, proxy.port);
    diagnosis_step step(service, "outbound proxy");
    step.text("proxy", where).text("target", fmt::format("{}:{}", host, s_.port()));
    auto start = probe_clock::now();
    resolution found = resolve_host(proxy.host, proxy.port, diagnosis_step_timeout_ms);
    step.number("resolve_ms", ms_since(start)).list("addresses", address_list(found.addresses));
    const std::string fix_url = "check the proxy's host and port in --proxy or https_proxy";
    if (found.addresses.empty()) {
        report_.fail(std::move(step), diagnosis_stage::outbound_proxy,
                     fmt::format("the proxy's name {} does not resolve: {}", proxy.host, found.error_text),
                     fix_url + " and the resolver; " + run_retries);
        return false;
    }
    std::string which, error;
    start = probe_clock::now();
    connect_result result = conn.connect_tcp(found.addresses, diagnosis_step_timeout_ms, &which, &error);
    const double connect_ms = ms_since(start);
    step.text("address", which).number("connect_ms", connect_ms);
    if (result != connect_result::open) {
        report_.fail(std::move(step), diagnosis_stage::outbound_proxy,
                     fmt::format("the proxy {} ({}) not reached: {}", where, which, error),
                     fix_url + "; " + run_retries);
        return false;
    }

    std::vector<uint8_t> request;
    std::vector<uint8_t> in;
    const auto deadline = step_deadline();
    int failed = conn.begin_stream(nullptr, host, s_.flags(), &error) ||
                 !proxy_step_.write_request(host, request) ||
                 conn.write_all(request.data(), request.size(), deadline, &error);
    if (!request.empty())
        explicit_bzero(request.data(), request.size());
    // Judged as a run judges it: nothing may follow the head, since the host
    // speaks only after the client has.
    Pontra::connect_verdict verdict = Pontra::connect_verdict::need_more;
    const char *why = nullptr;
    while (!failed) {
        size_t head_len = 0;
        verdict = proxy_step_.judge_answer(host, in.data(), in.size(), true, &head_len, &why);
        if (verdict != Pontra::connect_verdict::need_more)
            break;
        long got = conn.read_more(&in, Pontra::proxy_answer_head_max + 1, deadline, &error);
        if (got <= 0) {
            if (got == 0)
                error = in.empty() ? "the proxy closed the connection without an answer"
                                   : "the proxy closed the connection in the middle of its answer";
            failed = 1;
        }
    }
    const Pontra::proxy_answer answer = Pontra::proxy_parse_answer(in.data(), in.size());
    step.number("connect_status", answer.http_status);
    if (failed || verdict != Pontra::connect_verdict::open) {
        std::string advice =
            fmt::format("the proxy does not let this host reach {}:{}: ask for CONNECT to that "
                        "port, or list {} in no_proxy; {}",
                        host, s_.port(), host, run_retries);
        if (answer.http_status == 407 || answer.http_status == 401) {
            error = fmt::format("the proxy refused its credential (HTTP {})", answer.http_status);
            advice = std::string(proxy.authorization[0] ? "check the user and password"
                                                        : "the proxy wants a user and password: give them") +
                     " in --proxy or https_proxy (%-encoded); a normal run logs this once and keeps retrying";
        } else if (!failed) {
            error = answer.status == Pontra::proxy_answer_status::refused
                        ? fmt::format("CONNECT {}:{} answered HTTP {}", host, s_.port(), answer.http_status)
                        : why;
        }
        report_.fail(std::move(step), diagnosis_stage::outbound_proxy,
                     fmt::format("the proxy {} ({}): {}", where, which, error), advice);
        return false;
    }
    report_.ok(std::move(step),
               fmt::format("{} ({}) reached in {}, CONNECT {}:{} answered {}", where, which,
                           diagnosis_ms_text(connect_ms), host, s_.port(), answer.http_status));
    return true;
}

bool diagnosis::start_tls(const char *service, const char *host, probe_socket &conn)
{
    diagnosis_step step(service, "TLS");
    std::string error;
    shown_.forget();
    auto start = probe_clock::now();
    int failed = conn.begin_stream(ctx_, host, s_.flags(), &error) ||
                 conn.handshake(diagnosis_step_timeout_ms, &error);
    const double handshake_ms = ms_since(start);
    certificate_facts cert = certificate_facts_of(shown_.certificate());
    step.number("ms", handshake_ms);
    const std::string about = certificate_figures(step, cert);
    if (failed) {
        const long verify = conn.verify_result();
        step.number("verify_result", static_cast<double>(verify));
        std::string words = error;
        if (verify != X509_V_OK) {
            words = fmt::format("certificate refused: {}", X509_verify_cert_error_string(verify));
            step.text("verify_error", X509_verify_cert_error_string(verify));
        }
        report_.fail(std::move(step), diagnosis_stage::tls, fmt::format("{}; {}", words, about),
                     tls_advice(verify, cert, host));
        return false;
    }
    const std::string suite = Pontra::negotiated_suite(conn.session());
    step.text("suite", suite);
    const char *checked =
        (s_.flags() & LCCSCF_ALLOW_SELFSIGNED) ? "not checked (--insecure)" : "trusted, host name matches";
    report_.ok(std::move(step), fmt::format("{}; {}, {} days left, {}; handshake {}", suite, about,
                                            cert.days_left, checked, diagnosis_ms_text(handshake_ms)));
    return true;
}

namespace {

// What to do about an issuer not trusted: where the trusted certificates
// come from decides it, and a variable already set is named with its path
// rather than advised.
std::string trust_advice()
{
    const std::string given = trust_paths_text();
    if (given.empty())
        return "the certificate's issuer is not trusted here: install the CA into the system trust store or "
               "point SSL_CERT_FILE or SSL_CERT_DIR at it";
    return "the certificate's issuer is not trusted here: the trusted certificates are those of " + given +
           " (in place of the system's): add the CA there";
}

}  // namespace

std::string diagnosis::tls_advice(long verify, const certificate_facts &cert, const char *host) const
{
    const std::string clock = clock_wrong_ ? "the system clock is wrong (see above): set it first; " : "";
    std::string advice;
    switch (verify) {
    case X509_V_ERR_CERT_NOT_YET_VALID:
        advice = clock_wrong_ ? "set the system clock (NTP): the certificate only looks not yet valid"
                              : fmt::format("the certificate is valid from {}: check the system clock ({}); "
                                            "if it is right, the server's certificate is wrong",
                                            cert.not_before, utc_text(time(nullptr)));
        break;
    case X509_V_ERR_CERT_HAS_EXPIRED:
        advice = clock + fmt::format("the certificate expired on {}: check the system clock; if it is right, "
                                     "the server must renew its certificate",
                                     cert.not_after);
        break;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        advice =
            fmt::format("the certificate is for {}, not {}: check the host name setting and that the name "
                        "resolves to the service (not a captive portal or another server)",
                        cert.names.empty() ? cert.subject : cert.names, host);
        break;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        advice = clock + trust_advice() +
                 "; a TLS-inspecting firewall answering in the service's place gives the same";
        break;
    case X509_V_OK:
        advice = clock +
                 "the TLS handshake failed: the server and this program share no TLS version or suite "
                 "(TLS 1.2 at least), or something that is not the service answered on the port";
        break;
    default:
        advice = clock + "the server's certificate is not acceptable: see the reason";
        break;
    }
    return advice + "; " + run_retries;
}

// --- Provisioning ---------------------------------------------------------------
//
// Each request is a run's own (provisioning_once.h), made once over the
// connection dialed above: its TLS, its request head, its reading of the
// answer and judge_retry's word on it are what a run's first attempt meets.

// The TLS step of a request's attempt, from the certificate check the
// context saw and the attempt's failure, when it failed there.
bool diagnosis::tls_of_attempt(const char *service, const char *host, const Pontra::attempt_verdict &verdict,
                               probe_clock::time_point start)
{
    diagnosis_step step(service, "TLS");
    certificate_facts cert = certificate_facts_of(shown_.certificate());
    const bool checked = cert.present;
    const double handshake_ms =
        checked ? std::chrono::duration<double, std::milli>(shown_.checked_at() - start).count()
                : ms_since(start);
    step.number("ms", handshake_ms);
    const std::string about = certificate_figures(step, cert);
    const bool failed_here = verdict.settled
                                 ? !verdict.good && (verdict.failure.stage == Pontra::attempt_stage::tls ||
                                                     verdict.failure.stage == Pontra::attempt_stage::connect)
                                 : !checked;
    if (failed_here) {
        const long verify = checked ? shown_.verify_result() : X509_V_OK;
        step.number("verify_result", static_cast<double>(verify));
        std::string words = verdict.settled
                                ? verdict.failure.cause
                                : fmt::format("no handshake within {} s", diagnosis_step_timeout_ms / 1000);
        if (verify != X509_V_OK) {
            words = fmt::format("certificate refused: {}", X509_verify_cert_error_string(verify));
            step.text("verify_error", X509_verify_cert_error_string(verify));
        }
        report_.fail(std::move(step), diagnosis_stage::tls, fmt::format("{}; {}", words, about),
                     tls_advice(verify, cert, host));
        return false;
    }
    step.text("suite", shown_.suite());
    const char *checks =
        (s_.flags() & LCCSCF_ALLOW_SELFSIGNED) ? "not checked (--insecure)" : "trusted, host name matches";
    report_.ok(std::move(step), fmt::format("{}; {}, {} days left, {}; handshake {}", shown_.suite(), about,
                                            cert.days_left, checks, diagnosis_ms_text(handshake_ms)));
    return true;
}

namespace {

const char *next_step_label(const Pontra::attempt_verdict &verdict)
{
    if (verdict.good)
        return "none";
    switch (verdict.next.step) {
    case Pontra::retry_step::retry:
        return "retry";
    case Pontra::retry_step::refuse:
        return verdict.next.afresh ? "provision afresh" : "refused";
    case Pontra::retry_step::exhausted:
        return "exhausted";
    }
    return "retry";
}

}  // namespace

// The HTTP step of a request's attempt (and before it the TLS step): true
// when a 200 answer came. What a run does next is judge_retry's word on the
// same attempt.
bool diagnosis::answered(const char *service, const char *host, const char *path, diagnosis_stage stage,
                         const Pontra::attempt_verdict &verdict, probe_clock::time_point start)
{
    if (s_.tls() && !tls_of_attempt(service, host, verdict, start))
        return false;
    diagnosis_step step(service, "HTTP");
    step.text("path", path);
    // The request's own time, from the end of the certificate check on.
    const double ms = ms_since(s_.tls() && shown_.certificate() ? shown_.checked_at() : start);
    step.number("ms", ms).number("status", verdict.status);
    if (verdict.settled)
        step.text("run_next", next_step_label(verdict));
    if (!verdict.settled || verdict.status == Pontra::no_answer) {
        const std::string why = verdict.settled
                                    ? verdict.failure.cause
                                    : fmt::format("no answer within {} s", diagnosis_step_timeout_ms / 1000);
        report_.fail(std::move(step), stage, fmt::format("GET {}: {}", path, why),
                     std::string("the service did not answer as HTTP should; ") + run_retries);
        return false;
    }
    if (verdict.status != 200) {
        if (verdict.retry_after_ms)
            step.number("retry_after_s", verdict.retry_after_ms / 1000.0);
        report_.fail(std::move(step), stage, fmt::format("GET {} answered HTTP {}", path, verdict.status),
                     refusal_advice(service, verdict));
        return false;
    }
    report_.ok(std::move(step), fmt::format("GET {} answered 200 in {}", path, diagnosis_ms_text(ms)));
    return true;
}

std::string diagnosis::refusal_advice(const char *service, const Pontra::attempt_verdict &verdict) const
{
    const int status = verdict.status;
    const bool token_service = strcmp(service, "token service") == 0;
    if (verdict.next.step != Pontra::retry_step::refuse) {
        std::string advice = fmt::format("the {} is busy or failing; {}", service, run_retries);
        if (verdict.retry_after_ms > 1000)
            advice +=
                fmt::format(", here not before {} s as its Retry-After asks", verdict.retry_after_ms / 1000);
        return advice;
    }
    if (token_service) {
        std::string advice = status == 401
                                 ? "the token service does not know this device or its credential: "
                                   "check the serial (--serial, DEVICE_SERIAL or /etc/hostname) and "
                                   "QEL_API_PASSWORD (the MAC address text)"
                                 : "the token service refused the request: check QEL_API_HOST and "
                                   "QEL_API_PATH";
        return advice + "; a normal run starts afresh, 1, 2, 4, 8, ... s apart (up to five minutes)";
    }
    if (!verdict.next.afresh)
        return "the cloud refused this device for good: check PROXY_API_PATH and that the device is registered; "
               "a normal run ends (the service starts it again 5 s later)";
    return fmt::format("the {} refused the access token; {}", service, run_starts_afresh);
}

bool diagnosis::fetch_token()
{
    probe_socket conn;
    if (!dial("token service", s_.token_host(), conn)) {
        skip_rest("proxy API", "the token service was not reached");
        return false;
    }
    char path[sizeof(::api_path) + sizeof(::device_sn)];
    Pontra::token_request_path(path, sizeof(path), s_.token_path_template(), s_.serial());
    shown_.forget();
    const auto start = probe_clock::now();
    const Pontra::attempt_verdict verdict = requests_->token_over(conn.release(), diagnosis_step_timeout_ms);
    if (!answered("token service", s_.token_host(), path, diagnosis_stage::token_service, verdict, start)) {
        skip_rest("proxy API", "no access token");
        return false;
    }
    if (!verdict.good) {
        // The run's reader refused the answer: which way, in its words.
        const char *body = requests_->token_answer();
        const size_t body_len = strlen(body);
        char scratch[sizeof(token_)];
        const Pontra::answer_result result = Pontra::parse_token_answer(body, scratch, sizeof(scratch));
        explicit_bzero(scratch, sizeof(scratch));
        requests_->wipe_answers();
        report_.fail(
            diagnosis_step("token service", "answer").number("bytes", static_cast<double>(body_len)),
            diagnosis_stage::token_service,
            fmt::format("{} ({} bytes)",
                        result == Pontra::answer_result::not_json ? "the answer is not JSON"
                                                                  : "the answer holds no access_token",
                        body_len),
            std::string("the token service answers what this program does not read; ") + run_retries);
        skip_rest("proxy API", "no access token");
        return false;
    }
    Pontra::copy_setting(token_, requests_->token());
    return true;
}

// The proxy API's host from the token: the only thing decoded from it that is
// shown, as a run logs it too.
bool diagnosis::read_token(bool fetched)
{
    diagnosis_step step("access token", fetched ? "received" : "given");
    size_t decoded_len = 0;
    Pontra::token_result result =
        Pontra::decode_access_token(token_, proxy_api_host_, sizeof(proxy_api_host_), &decoded_len);
    step.number("bytes", static_cast<double>(strlen(token_)));
    if (result != Pontra::token_result::ok) {
        const char *problem = result == Pontra::token_result::not_json     ? "not Base64 of JSON"
                              : result == Pontra::token_result::no_camid   ? "without its camid"
                              : result == Pontra::token_result::no_cmngrid ? "without its cmngrid"
                              : result == Pontra::token_result::no_proxy_host
                                  ? "without the proxy API's host"
                                  : "with too long a proxy API host";
        report_.fail(std::move(step), diagnosis_stage::token_service,
                     fmt::format("{} bytes, unreadable: {}", strlen(token_), problem),
                     fetched
                         ? std::string("the token service hands out tokens this program does not read; ") +
                               run_starts_afresh
                         : std::string("the token given (--token, AUTH_TOKEN) is not an access token: "
                                       "check it, or leave it out to fetch one"));
        skip_rest("proxy API", "no usable access token");
        return false;
    }
    step.text("proxy_api_host", proxy_api_host_);
    report_.ok(std::move(step), fmt::format("{} bytes; proxy API {}", strlen(token_), proxy_api_host_));
    return true;
}

bool diagnosis::request_endpoint()
{
    probe_socket conn;
    if (!dial("proxy API", proxy_api_host_, conn)) {
        skip_rest("tunnel endpoint", "the proxy API was not reached");
        return false;
    }
    shown_.forget();
    const auto start = probe_clock::now();
    const Pontra::attempt_verdict verdict =
        requests_->endpoint_over(conn.release(), diagnosis_step_timeout_ms);
    if (!answered("proxy API", proxy_api_host_, s_.endpoint_path(), diagnosis_stage::proxy_api, verdict,
                  start)) {
        skip_rest("tunnel endpoint", "no endpoint");
        return false;
    }
    diagnosis_step step("proxy API", "endpoint");
    if (!verdict.good) {
        char host[sizeof(ws_host_)], path[sizeof(ws_path_)];
        const Pontra::answer_result result = Pontra::parse_endpoint_answer(requests_->endpoint_answer(), host,
                                                                           sizeof(host), path, sizeof(path));
        const char *problem = result == Pontra::answer_result::not_json        ? "the answer is not JSON"
                              : result == Pontra::answer_result::missing_first ? "the answer names no domain"
                                                                               : "the answer names no path";
        report_.fail(std::move(step), diagnosis_stage::proxy_api, problem,
                     std::string("the proxy API answers what this program does not read; ") + run_retries);
        skip_rest("tunnel endpoint", "no endpoint");
        return false;
    }
    Pontra::copy_setting(ws_host_, requests_->endpoint().host);
    Pontra::copy_setting(ws_path_, requests_->endpoint().path);
    step.text("host", ws_host_).text("path", ws_path_);
    report_.ok(std::move(step), fmt::format("{}:{}{}", ws_host_, s_.port(), ws_path_));
    return true;
}

int run_diagnosis(const outbound_proxy_choice &proxy, Pontra::cipher_order order,
                  const char *identity_problem, FILE *out, bool json)
{
    diagnosis_report report(out, json);
    if (identity_problem) {
        report.fail(diagnosis_step("settings", "identity"), diagnosis_stage::identity, identity_problem,
                    "give the serial with --serial or DEVICE_SERIAL, or fix the first line of /etc/hostname "
                    "(the serial follows its last hyphen)");
        report.finish();
        return report.exit_status();
    }
    {
        run_settings settings(proxy, order);
        diagnosis pass(settings, proxy, report);
        pass.run();
    }
    report.finish();
    return report.exit_status();
}
