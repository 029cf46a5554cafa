// The camera agent: identity from the host name, the two camera services as
// forwards, and the restart loop until SIGINT or SIGTERM (SIGHUP: try now).
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "agent/axis_proxy.h"
#include "agent/metrics_settings.h"
#include "agent/proxy_settings.h"
#include "agent/restart_loop.h"
#include "agent/settings.h"
#include "agent/tls_settings.h"
#include "agent/version_report.h"

namespace {

void set_forward(forward_item &item, const char *name, const char *host, int32_t protocol, uint16_t port)
{
    copy_setting(item.name, sizeof(item.name), name);
    copy_setting(item.host, sizeof(item.host), host);
    item.protocol = protocol;
    item.port = port;
}

// The camera's own HTTP interface and RTSP server.
void write_camera_forwards()
{
    set_forward(app_forward_items[0], "axisHTTP", "127.0.0.1", Pontra::FORWARD_HTTP, 80);
    set_forward(app_forward_items[1], "axisRTSP", "127.0.0.1", Pontra::FORWARD_TCP, 554);
}

}  // namespace

int main(int argc, char **argv)
{
    // The camera agent takes no arguments and passes over any it is given,
    // this one alone excepted.
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--version") == 0) {
            write_version_report("pontra-agent", stdout);
            return 0;
        }
    }
    Pontra::tune_allocator();
    // Checked where the agent was started, which a relative path names: an
    // unusable one is refused as the other settings are, with status 255.
    if (settle_trust_paths() != 0)
        return -1;
    // Whom the agent trusts must not depend on where it was started: the TLS
    // library also loads certificates from a path relative to the working
    // directory.
    if (chdir("/") != 0)
        perror("chdir /");

    auto *client = new Axis_Proxy();
    // Without the proxy it was told to use, a camera must not try to connect
    // directly: that is not the network its owner described.
    if (configure_outbound_proxy(*client, nullptr) != 0 || configure_metrics(*client, nullptr) != 0) {
        delete client;
        return -1;
    }
    if (configure_cipher_order(*client) != 0) {
        delete client;
        return -1;
    }

    install_stop_handler();
    openlog(nullptr, LOG_PID, LOG_USER);
    syslog(LOG_INFO, "Start Application");

    if (client->get_camera_info() != 0) {
        fputs("Failed to set parameters.\n", stderr);
        delete client;
        return -1;
    }

    run_restart_loop(*client, write_camera_forwards);

    syslog(LOG_INFO, "End Application");
    delete client;
    return 0;
}
