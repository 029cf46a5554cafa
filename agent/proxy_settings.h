// The outbound HTTP proxy as users configure it for most Linux tools.
#pragma once

#include "tunnel/proxy.h"

// The outbound proxy the settings name, as every front end reads it.
struct outbound_proxy_choice {
    bool set = false;
    // Holds the proxy's credential: its owner wipes it when done.
    Pontra::proxy_endpoint endpoint{};
    // The hosts reached directly all the same (null: none); points into the
    // environment.
    const char *no_proxy = nullptr;
};

// Reads the outbound proxy: the URL option_url when it is not empty, else
// the environment's https_proxy, else HTTPS_PROXY (an empty variable counts
// as unset); the hosts reached directly come from no_proxy, else NO_PROXY.
// http_proxy is not read: every connection of the agent is HTTPS. Returns
// 0, or -1 after one line on stderr naming the setting and what is wrong
// with it (never the URL itself, which may hold a password): an unusable
// proxy is refused rather than passed by.
int read_outbound_proxy(const char *option_url, outbound_proxy_choice *out);

// Hands the client the outbound proxy that read_outbound_proxy reads.
// Returns 0, or -1 after its line on stderr.
int configure_outbound_proxy(Pontra::Proxy &client, const char *option_url);
