// The agent's restart loop, shared by the camera entry and the command-line
// agent: configure, start, poll, stop, and start again while the client asks
// for fresh provisioning and no stop was requested.
#pragma once

#include <atomic>
#include <cstdint>

#include "tunnel/proxy.h"

extern std::atomic<int> reboot;
extern std::atomic<bool> exit_requested;
// SIGUSR1 asks for the whole state in the log.
extern std::atomic<bool> state_log_wanted;
// SIGHUP asks that whatever the agent waits for be tried now: a pause
// between runs ends (one run per signal), a run's waits end and an
// established WebSocket is checked (Proxy::try_now).
extern std::atomic<bool> try_now_wanted;

// The stop handler for SIGINT and SIGTERM: stores the two flags, nothing else.
// For SIGUSR1 it stores state_log_wanted, for SIGHUP try_now_wanted.
void on_signal(int signal_number);
void install_stop_handler();

// Runs cycles until no further one is wanted. prepare_forwards, when given,
// refreshes app_forward_items at the start of every cycle.
void run_restart_loop(Pontra::Proxy &client, void (*prepare_forwards)());

// Fresh starts after refusals by the cloud (a 4xx but 408 and 429, an
// unreadable token, a 403 on the upgrade) are spaced out so that a fleet
// refused together does not ask again every second: the least time between
// the starts of a refused run and of the next one, after the n-th refusal in
// a row. The first is the second the poll gives anyway; each further one
// doubles, up to five minutes, and share (0 to 1, drawn at random) takes up
// to 20 % off it. 0 for n = 0.
constexpr uint32_t refusal_first_wait_ms = 1000;
constexpr uint32_t refusal_longest_wait_ms = 5 * 60 * 1000;
uint32_t refusal_wait_ms(unsigned refusals, double share);
