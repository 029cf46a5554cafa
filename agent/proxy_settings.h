// The outbound HTTP proxy as users configure it for most Linux tools.
#pragma once

#include "tunnel/proxy.h"

// Hands the client its outbound proxy: the URL option_url when it is not
// empty, else the environment's https_proxy, else HTTPS_PROXY (an empty
// variable counts as unset); the hosts reached directly come from no_proxy,
// else NO_PROXY. http_proxy is not read: every connection of the agent is
// HTTPS. Returns 0, or -1 after one line on stderr naming the setting and
// what is wrong with it (never the URL itself, which may hold a password):
// an unusable proxy is refused rather than passed by.
int configure_outbound_proxy(Pontra::Proxy &client, const char *option_url);

// Hands the client the address of its readiness and metrics endpoint: the
// option's value when it is not empty, else PONTRA_METRICS (an empty
// variable counts as unset), else none. Returns 0, or -1 after one line on
// stderr naming the setting and what is wrong with it.
int configure_metrics(Pontra::Proxy &client, const char *option_value);
