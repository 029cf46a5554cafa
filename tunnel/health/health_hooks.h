// What provisioning and the WebSocket tell the agent's health as a run goes
// on: the phase it is in, the answers it got, the retries it waits for and
// the WebSocket's ups and downs. All on the service thread.
#pragma once

#include <cstdint>

#include "tunnel/core/attempt_report.h"
#include "tunnel/health/agent_state.h"
#include "tunnel/wire/ws_upgrade.h"

namespace Pontra {

class health_hooks {
public:
    virtual ~health_hooks() = default;
    // A phase begins, toward host.
    virtual void phase(tunnel_phase phase, const char *host) = 0;
    // A provisioning answer's status.
    virtual void http_status(int32_t status) = 0;
    // A provisioning request is tried again in delay_ms.
    virtual void retry(uint32_t delay_ms) = 0;
    // The WebSocket's upgrade answer, once its head is complete, whatever
    // it says.
    virtual void upgrade_answered(const ws_answer &) {}
    virtual void websocket_up() = 0;
    // Why a WebSocket that never came up failed.
    virtual void websocket_failure(const char *why) = 0;
    // The WebSocket is gone; was_up: it had come up.
    virtual void websocket_down(bool was_up) = 0;
    // An attempt of service failed (why, where), and what the run does
    // next; or it succeeded at host:port (the token or endpoint received,
    // the WebSocket established). The log says why (attempt_report.h).
    virtual void attempt_failed(attempt_service, const attempt_failure &, const attempt_next &) {}
    virtual void attempt_succeeded(attempt_service, const char * /*host*/, int /*port*/) {}
};

}  // namespace Pontra
