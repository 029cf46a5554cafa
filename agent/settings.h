// Process-wide agent settings, handed to the tunnel client at every cycle.
// Sizes include the terminating NUL.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "tunnel/core/text.h"
#include "tunnel/proxy.h"

using Pontra::forward_item;

extern char api_host[128];
extern char api_path[128];
extern char api_password[128];
// True when the user gave api_password (QEL_API_PASSWORD, not empty): a
// credential of their choosing, which no log shows. A MAC address text the
// identity derived from the serial is logged as the camera agent logs it.
extern bool api_password_given;
extern char proxy_api_path[256];
extern char ws_host[256];
extern char ws_path[256];
extern char device_sn[256];
extern char token[8192];
// The outbound proxy's URL given as an option (empty: none given).
extern char proxy_url[2048];
// Where readiness and metrics are served, as given with --metrics (empty:
// not given).
extern char metrics_option[64];
extern int32_t conn_port;
extern int32_t ssl_conn;
extern std::vector<forward_item> app_forward_items;

// Bounded copy into a settings buffer (tunnel/core/text.h).
using Pontra::copy_setting;
