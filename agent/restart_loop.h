// The agent's restart loop, shared by the camera entry and the command-line
// agent: configure, start, poll, stop, and start again while the client asks
// for fresh provisioning and no stop was requested.
#pragma once

#include <atomic>

#include "tunnel/proxy.h"

extern std::atomic<int> reboot;
extern std::atomic<bool> exit_requested;
// SIGUSR1 asks for the whole state in the log.
extern std::atomic<bool> state_log_wanted;

// The stop handler for SIGINT and SIGTERM: stores the two flags, nothing else.
// For SIGUSR1 it stores state_log_wanted.
void on_signal(int signal_number);
void install_stop_handler();

// Runs cycles until no further one is wanted. prepare_forwards, when given,
// refreshes app_forward_items at the start of every cycle.
void run_restart_loop(Pontra::Proxy &client, void (*prepare_forwards)());
