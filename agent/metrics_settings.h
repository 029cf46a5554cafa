// Where the readiness and metrics endpoint listens, as the option and the
// environment name it.
#pragma once

#include "tunnel/proxy.h"

// Reads the address of the readiness and metrics endpoint: the option's
// value when it is not empty, else PONTRA_METRICS (an empty variable counts
// as unset), else none (*set false). Returns 0, or -1 after one line on
// stderr naming the setting and what is wrong with it.
int read_metrics_address(const char *option_value, bool *set, Pontra::metrics_address *address);

// Hands the client the address that read_metrics_address reads. Returns 0,
// or -1 after its line on stderr.
int configure_metrics(Pontra::Proxy &client, const char *option_value);
