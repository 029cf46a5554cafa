// --diagnose: one pass through what a run does, each step checked once and
// reported with its figures, without retries, without carrying any client.
//
// The token service (unless a token is given), the proxy API and the tunnel
// endpoint are each resolved and connected to (through the outbound proxy
// when it applies, by the CONNECT rules of a run), with the figures of each
// step. Over those connections the two provisioning requests are a run's
// own (tunnel/provisioning/provisioning_once.h): its HTTPS client with its TLS context,
// request heads and answer readers, one attempt each, judge_retry's word on
// it reported. To the tunnel endpoint TLS goes with a run's trust and
// checks, the run's own WebSocket link sends the upgrade and the hello, and
// the tunnel is closed at once with a close frame. Then each forward gets a
// TCP connection. Every wait ends within step_timeout_ms.
//
// Nothing that is printed holds the access token or anything decoded from
// it but the proxy API's host (which a run logs too), the MAC address text
// or the proxy's password.
#pragma once

#include <cstdio>

#include "agent/proxy_settings.h"
#include "tunnel/tls/cipher_order.h"

// The longest any one step waits: a resolver, a connection, a handshake, an
// answer.
constexpr int diagnosis_step_timeout_ms = 10 * 1000;

// Runs the diagnosis on the process-wide settings (agent/settings.h), handed
// to a client exactly as a run hands them, with the outbound proxy and cipher
// order the front end read. identity_problem, when not null, says why no
// serial could be had: the diagnosis then reports that alone. Writes the
// lines (or, with json, one JSON document) to out and returns the exit
// status (diagnosis_stage in report.h).
int run_diagnosis(const outbound_proxy_choice &proxy, Pontra::cipher_order order,
                  const char *identity_problem, FILE *out, bool json);
