// The pass of --diagnose (diagnose.h), its parts shared by the files that
// hold its steps: diagnose.cpp (the clock, the connections and provisioning)
// and tunnel_step.cpp (the WebSocket, driven by ws_driver.h, and the
// forwards).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agent/diagnose/diagnose.h"
#include "agent/diagnose/probe_socket.h"
#include "agent/diagnose/report.h"
#include "agent/restart_loop.h"
#include "agent/settings.h"
#include "tunnel/core/retry_policy.h"
#include "tunnel/outbound/connect_step.h"
#include "tunnel/provisioning/provisioning_once.h"

// What a run does after a failed connection or a busy service, and after
// the cloud refused its token, in words for the advice, from the run's own
// retry table and the restart loop's waits.
inline const std::string run_retries =
    "a normal run tries again after " +
    Pontra::retry_gaps_words(Pontra::connect_retry_ms, Pontra::connect_retry_steps);
inline const std::string run_starts_afresh =
    "a normal run starts afresh with a new token, " +
    Pontra::doubling_gaps_words(refusal_first_wait_ms, refusal_longest_wait_ms) +
    "; with a token given (--token, AUTH_TOKEN) the program ends instead";

inline probe_clock::time_point step_deadline()
{
    return probe_clock::now() + std::chrono::milliseconds(diagnosis_step_timeout_ms);
}

// The run's client, configured as a run configures it and never started:
// the diagnosis reads the settings as that client holds them (the serial
// and MAC text upper-cased, the proxy API's path defaulted, the outbound
// proxy and the cipher order applied), so it checks exactly what a run
// would use.
class run_settings : public Pontra::Proxy {
public:
    run_settings(const outbound_proxy_choice &proxy, Pontra::cipher_order order)
    {
        set_service_endpoints(::api_host, ::proxy_api_path);
        set_parameters(::api_host, ::api_path, ::api_password, ::ws_host, ::ws_path, ::device_sn, ::token,
                       ::conn_port, ::ssl_conn, &app_forward_items);
        set_outbound_proxy(proxy.set ? &proxy.endpoint : nullptr, proxy.no_proxy);
        set_cipher_order(order);
    }
    const Pontra::client_settings &client() const { return settings; }
    const char *token_host() const { return settings.api_host; }
    const char *token_path_template() const { return settings.api_path; }
    const char *serial() const { return settings.device_sn; }
    const char *mac_text() const { return settings.api_password; }
    const char *endpoint_path() const { return settings.proxy_api_path; }
    const char *given_token() const { return settings.token; }
    int port() const { return settings.conn_port; }
    int flags() const { return settings.ssl_conn; }
    bool tls() const { return settings.ssl_conn & LCCSCF_USE_SSL; }
    Pontra::cipher_order order() const { return settings.tls_cipher_order; }
    const std::vector<forward_item> &forwards() const { return settings.forward_items; }
};

class ws_probe;

// One pass over the steps. Owns its TLS context and the token it fetched or
// was given, wiped when it ends.
class diagnosis {
public:
    diagnosis(const run_settings &settings, const outbound_proxy_choice &proxy, diagnosis_report &report)
        : s_(settings), proxy_(proxy), report_(report)
    {
    }
    ~diagnosis()
    {
        explicit_bzero(token_, sizeof(token_));
        requests_.reset();
        if (ctx_)
            SSL_CTX_free(ctx_);
    }
    void run();

private:
    void check_clock();
    void note_settings();
    bool fetch_token();
    bool read_token(bool fetched);
    bool request_endpoint();
    bool open_tunnel();
    bool upgrade_tunnel(ws_probe &probe);
    bool send_hello(ws_probe &probe);
    bool close_tunnel(ws_probe &probe, probe_socket &conn);
    void check_forwards();
    void skip_rest(const char *from, const char *why);

    bool dial(const char *service, const char *host, probe_socket &conn);
    bool open_socket(const char *service, const char *host, probe_socket &conn);
    bool through_proxy(const char *service, const char *host, probe_socket &conn);
    bool connect_directly(const char *service, const char *host, probe_socket &conn);
    bool start_tls(const char *service, const char *host, probe_socket &conn);
    bool answered(const char *service, const char *host, const char *path, diagnosis_stage stage,
                  const Pontra::attempt_verdict &verdict, probe_clock::time_point start);
    bool tls_of_attempt(const char *service, const char *host, const Pontra::attempt_verdict &verdict,
                        probe_clock::time_point start);
    std::string refusal_advice(const char *service, const Pontra::attempt_verdict &verdict) const;
    std::string tls_advice(long verify, const certificate_facts &cert, const char *host) const;

    const run_settings &s_;
    const outbound_proxy_choice &proxy_;
    diagnosis_report &report_;
    // The outbound proxy's rules as a run's connections follow them.
    Pontra::connect_step proxy_step_{s_.client()};
    SSL_CTX *ctx_ = nullptr;
    // The provisioning requests, a run's, one attempt each (after ctx_,
    // which they use, and gone before it).
    std::unique_ptr<Pontra::provisioning_once> requests_;
    certificate_keeper shown_;
    bool clock_wrong_ = false;
    char token_[sizeof(::token)] = "";
    char proxy_api_host_[256] = "";
    char ws_host_[256] = "";
    char ws_path_[256] = "";
};
