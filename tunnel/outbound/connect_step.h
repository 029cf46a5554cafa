// The outbound proxy's part of a connection: whether a host is reached
// through it, the CONNECT request, and the proxy's answer, judged the same
// way for the tunnel WebSocket and for the provisioning relay. A refusal is
// put in words here (cause()) for the attempt's failure line; a 407 (or a
// proxy's 401), which no retry mends, is also logged as an error once per run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tunnel/core/client_settings.h"
#include "tunnel/outbound/outbound_proxy.h"

namespace Pontra {

// Where the proxy's answer stands.
enum class connect_verdict : uint8_t {
    need_more,  // not all of its head yet
    open,       // the tunnel is open: the head was head_len bytes
    refused,    // no tunnel (logged)
};

class connect_step {
public:
    explicit connect_step(const client_settings &settings) : settings_(settings) {}

    // A run begins: its first proxy login failure is reported again.
    void begin_run() { auth_failure_logged_ = false; }
    // Whether a connection to host goes through the proxy.
    bool applies_to(const char *host) const;
    // Appends the CONNECT request for host (the client's port) to out; the
    // scratch that held the credential is wiped. False when it does not fit.
    bool write_request(const char *host, std::vector<uint8_t> &out) const;
    // Judges the answer received so far. only_head: nothing may follow the
    // head yet (the real host speaks only after we have). Refused: why says
    // why in words.
    connect_verdict judge_answer(const char *host, const uint8_t *data, size_t len, bool only_head,
                                 size_t *head_len, const char **why);
    // Says why the tunnel to target did not open (answer, when one came).
    void refused(const char *target, const proxy_answer &answer, const char *why);
    // The same, for a proxy that ended or failed before its answer was whole.
    void failed(const char *target, const char *why);
    // The latest refusal in words, naming the proxy ("proxy 192.0.2.1:3128
    // refused the tunnel: HTTP 403"); never its credential.
    const std::string &cause() const { return cause_; }

private:
    const client_settings &settings_;
    bool auth_failure_logged_ = false;
    std::string cause_;
};

}  // namespace Pontra
