// The command-line agent for any Linux host: settings from the environment
// and the options, forwards from "--forward", then the same restart loop as
// the camera agent.
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <spdlog/spdlog.h>

#include "agent/axis_proxy.h"
#include "agent/diagnose/diagnose.h"
#include "agent/diagnose/report.h"
#include "agent/metrics_settings.h"
#include "agent/parse_args.h"
#include "agent/proxy_settings.h"
#include "agent/restart_loop.h"
#include "agent/settings.h"
#include "agent/tls_settings.h"
#include "agent/version_report.h"
#include "logging/logger.h"

namespace {

const char usage_text[] =
    "Usage: pontra-agent-cli [options] -f name:proto:host:port [-f ...]\n"
    "\n"
    "Carries TCP connections from the cloud to local services over one TLS WebSocket.\n"
    "\n"
    "Options:\n"
    "  -f, --forward name:proto:host:port  a local service to announce (proto: http, https or tcp);\n"
    "                                      up to ten, names unique; an IPv6 host in brackets,\n"
    "                                      web:http:[::1]:80\n"
    "  -t, --token TOKEN                   use this access token instead of fetching one\n"
    "      --serial SERIAL                 device serial number\n"
    "      --debug                         log at debug level\n"
    "      --http                          plain HTTP and WebSocket on port 80, no TLS\n"
    "      --insecure                      skip every certificate check\n"
    "      --proxy URL                     connect through this HTTP proxy,\n"
    "                                      http://[user:password@]host:port (wins over https_proxy)\n"
    "      --metrics [ADDRESS:]PORT        serve GET and HEAD /ready and /metrics over HTTP at this\n"
    "                                      address (127.0.0.1 when only a port is given; an IPv6\n"
    "                                      address in brackets, [::1]:9100)\n"
    "      --diagnose                      check each step of a run once (clock, proxy, names, TCP,\n"
    "                                      TLS, token service, proxy API, WebSocket, forwards),\n"
    "                                      print one line each and exit with the status of the\n"
    "                                      first that failed; carries no connection\n"
    "      --json                          with --diagnose: one JSON document instead of the lines\n"
    "      --help                          show this text\n"
    "      --version                       show the versions of the agent and its libraries and\n"
    "                                      the TLS cipher order of this CPU\n"
    "\n"
    "Environment:\n"
    "  QEL_API_HOST       host name of the token service\n"
    "  QEL_API_PATH       token-service path template, %s standing for the serial\n"
    "  QEL_API_PASSWORD   the device's MAC address text, its credential at the token service\n"
    "                     (never logged)\n"
    "  PROXY_API_PATH     path of the endpoint request at the proxy API\n"
    "  AUTH_TOKEN         access token (as --token)\n"
    "  DEVICE_SERIAL      device serial number (as --serial)\n"
    "  https_proxy        HTTP proxy for every connection (also HTTPS_PROXY), as --proxy;\n"
    "                     http_proxy is not used\n"
    "  no_proxy           hosts reached without the proxy (also NO_PROXY): names, .domains\n"
    "                     (a name covers the names under it) or *, separated by commas\n"
    "  PONTRA_METRICS     as --metrics\n"
    "  PONTRA_CIPHER_ORDER  which TLS cipher goes first: auto (the default: ChaCha20-Poly1305\n"
    "                     where the CPU has no AES instructions, else AES-GCM), chacha20 or aes\n"
    "  SPDLOG_LEVEL       log levels, e.g. debug or pontra-app=trace\n"
    "  SSL_CERT_FILE      trusted certificates (a PEM file) instead of the system's store;\n"
    "  SSL_CERT_DIR       directories of them, separated by colons; a relative path is taken\n"
    "                     from where the agent started, a missing one refused\n"
    "\n"
    "Without a serial or MAC text, both are derived from /etc/hostname: the serial is the\n"
    "part after the last hyphen of its first line.\n"
    "\n"
    "Under systemd (NOTIFY_SOCKET) the agent reports ready once the tunnel is up, its state\n"
    "as a status line, and keeps the watchdog (WATCHDOG_USEC) fed. SIGUSR1 logs the whole state.\n"
    "SIGHUP tries now: a wait between attempts ends, and an open tunnel is checked with a ping\n"
    "(kept when it answers within 3 s, opened again when not). SIGINT and SIGTERM stop the agent.\n";

const char hostname_file[] = "/etc/hostname";

// Looks at raw words without knowing the options, so it works before parse_args has run. Only a
// whole word matches, and a word counts even where it stands as the value of another option.
bool has_word(int argc, char **argv, const char *word)
{
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], word) == 0)
            return true;
    }
    return false;
}

// unreadable covers every failure of read_camera_identity: no file, no hyphen, or a serial that
// does not fit. serial_too_long arises only when the MAC text has to be derived from the serial
// here.
enum class identity_result { ok, unreadable, serial_too_long };

// Without a serial, the host name gives it, as on a camera; without a MAC
// text, the serial gives it, as on a camera. A run and the diagnosis take
// the identity alike.
identity_result complete_identity()
{
    if (device_sn[0] == '\0') {
        char mac[sizeof(api_password)];
        // The MAC text goes into a scratch buffer and is dropped, so a value already in
        // api_password is kept. The buffer has the size of api_password, which means a serial from
        // the host name must also fit as MAC text.
        if (read_camera_identity(hostname_file, device_sn, sizeof(device_sn), mac, sizeof(mac)) != 0)
            return identity_result::unreadable;
    }
    if (api_password[0] == '\0') {
        size_t n = strlen(device_sn);
        // serialToMac checks no bounds, so the length is tested first. Twelve characters take 12 +
        // 5 = 17 with the colons, and \`>=\` keeps one more byte for the terminator: api_password
        // would need at least 18.
        if (n + (n - 1) / 2 >= sizeof(api_password))
            return identity_result::serial_too_long;
        serialToMac(device_sn, api_password);
    }
    return identity_result::ok;
}

// Settings refused before the diagnosis could begin: the line on stderr
// says which; for fleet tools the document says so too.
int refused_settings(bool diagnose_json)
{
    // Without JSON nothing more is printed here. Either way the exit status is the number of the
    // settings stage, so a caller can tell this refusal from a step that failed later.
    if (diagnose_json) {
        diagnosis_report report(stdout, true);
        report.fail(diagnosis_step("settings", "options and environment"), diagnosis_stage::settings,
                    "refused (standard error names the option or variable)", "correct it and start again");
        report.finish();
    }
    return static_cast<int>(diagnosis_stage::settings);
}

int diagnose(const outbound_proxy_choice &proxy, Pontra::cipher_order order, bool json)
{
    // The report (or the document) is all that goes to standard output: the
    // run's parts that the diagnosis drives would log what it says already.
    qel::logger::set_level_everywhere(spdlog::level::off);
    const char *problem = nullptr;
    switch (complete_identity()) {
    case identity_result::ok:
        break;
    case identity_result::unreadable:
        problem =
            "no serial given, and /etc/hostname gives none (unreadable, or its first line has no hyphen "
            "or too long a serial after it)";
        break;
    case identity_result::serial_too_long:
        problem = "the serial is too long to derive a MAC address text from: set QEL_API_PASSWORD";
        break;
    }
    return run_diagnosis(proxy, order, problem, stdout, json);
}

}  // namespace

int main(int argc, char **argv)
{
    Pontra::tune_allocator();
    // Either answers wherever it stands, before any setting is looked at:
    // the first of them wins.
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--help") == 0) {
            fputs(usage_text, stdout);
            return 0;
        }
        if (strcmp(argv[i], "--version") == 0) {
            write_version_report("pontra-agent-cli", stdout);
            return 0;
        }
    }
    // A diagnosis in JSON keeps standard output for its document, even when
    // the settings are refused before the options are all read.
    const bool json_wanted = has_word(argc, argv, "--json") && has_word(argc, argv, "--diagnose");
    if (json_wanted)
        parse_args_notices_to(stderr);
    if (parse_args(argc, argv) != 1)
        return refused_settings(json_wanted);
    const bool diagnosing = parse_args_diagnose_requested();
    if (parse_args_json_requested() && !diagnosing) {
        fputs("--json goes with --diagnose\n", stderr);
        return 2;
    }
    outbound_proxy_choice proxy;
    bool metrics_set = false;
    Pontra::metrics_address metrics{};
    Pontra::cipher_order order = Pontra::cipher_order::automatic;
    if (read_outbound_proxy(proxy_url, &proxy) != 0 ||
        read_metrics_address(metrics_option, &metrics_set, &metrics) != 0 || read_cipher_order(&order) != 0 ||
        settle_trust_paths() != 0)
        return refused_settings(json_wanted);

    if (parse_args_debug_requested())
        qel::logger::set_level_everywhere(spdlog::level::debug);

    // The TLS library also loads certificates from a path relative to the
    // working directory: trust must not depend on where the agent started.
    // The trust variables were made absolute against it above.
    if (chdir("/") != 0)
        perror("chdir /");

    if (diagnosing) {
        int status = diagnose(proxy, order, json_wanted);
        explicit_bzero(&proxy.endpoint, sizeof(proxy.endpoint));
        return status;
    }

    auto *client = new Pontra::Proxy();
    client->set_outbound_proxy(proxy.set ? &proxy.endpoint : nullptr, proxy.no_proxy);
    explicit_bzero(&proxy.endpoint, sizeof(proxy.endpoint));
    client->set_metrics_address(metrics_set ? &metrics : nullptr);
    client->set_cipher_order(order);

    install_stop_handler();
    openlog(nullptr, LOG_PID, LOG_USER);
    syslog(LOG_INFO, "Start Application");

    switch (complete_identity()) {
    case identity_result::ok:
        break;
    case identity_result::unreadable:
        fputs("Failed to set parameters.\n", stderr);
        delete client;
        return 1;
    case identity_result::serial_too_long:
        fputs("device serial is too long to derive a MAC address text; set QEL_API_PASSWORD\n", stderr);
        delete client;
        return 1;
    }

    client->set_service_endpoints(api_host, proxy_api_path);
    run_restart_loop(*client, nullptr);

    syslog(LOG_INFO, "End Application");
    delete client;
    return 0;
}
