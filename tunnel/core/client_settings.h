// What the client is told before a run: who it is, where the token service
// is, what it forwards and how it connects. Set from the entry's thread
// between runs; every part of a run reads it and only provisioning writes
// in it (the token it fetched).
#pragma once

#include <libwebsockets.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tunnel/core/cipher_order_setting.h"
#include "tunnel/core/forward_item.h"
#include "tunnel/core/metrics_address.h"
#include "tunnel/core/proxy_endpoint.h"

namespace Pontra {

struct client_settings {
    char api_host[128] = "";
    char api_path[128] = "";
    // The MAC address text: the device's credential at the token service.
    char api_password[128] = "";
    char proxy_api_path[256] = "";
    char device_sn[256] = "";
    // The access token: handed in, or fetched by the run.
    char token[8192] = "";
    int32_t conn_port = 443;
    int32_t ssl_conn = LCCSCF_USE_SSL;
    std::vector<forward_item> forward_items;
    // The outbound proxy, when one is configured, and the hosts reached
    // directly all the same.
    bool outbound_proxy_set = false;
    proxy_endpoint outbound_proxy{};
    std::string no_proxy_list;
    // Which cipher the TLS connections offer first.
    cipher_order tls_cipher_order = cipher_order::automatic;
    // The readiness and metrics endpoint, when one is wanted.
    bool metrics_set = false;
    metrics_address metrics{};
    // Seconds between status lines while the tunnel is up.
    int status_line_interval_s = 600;

    // Wipes the credentials (token, MAC text, the proxy's login).
    void wipe_credentials();
};

}  // namespace Pontra
