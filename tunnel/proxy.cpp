// The client object: defaults, configuration, the run lifecycle and the
// tables handed to libwebsockets.
#include "tunnel/proxy.h"

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "build_config.h"
#include "logging/logger.h"
#include "tunnel/core/fault_probe.h"
#include "tunnel/core/library_log.h"
#include "tunnel/core/retry_policy.h"
#include "tunnel/core/text.h"
#include "tunnel/tls/tls_library.h"
#include "tunnel/wire/message.h"

namespace Pontra {

namespace {

// Freed heap kept by the allocator rather than given back to the kernel.
constexpr size_t heap_keep_bytes = 8u << 20;

const struct lws_protocols protocol_table[] = {
    {"qel-websocket", Proxy::websocket_callback, 64, 4096, 0, nullptr, 0},
    {"qel-proxy", Proxy::proxy_client_callback, 32, 4096, 0, nullptr, 0},
    {"qel-authtoken", Proxy::qel_token_api_callback, 64, 4096, 0, nullptr, 0},
    {"qel-proxy-api", Proxy::proxy_api_callback, 64, 4096, 0, nullptr, 0},
    {"qel-proxy-relay", Proxy::proxy_relay_callback, 0, 4096, 0, nullptr, 0},
    // No connection of its own here: it hears the loop's wake-ups.
    {"qel-health", Proxy::health_callback, 0, 0, 0, nullptr, 0},
    // The kernel's routing socket (net_events_lws.h).
    {"qel-network", Proxy::network_callback, 0, 0, 0, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

}  // namespace

Proxy::Proxy()
{
    websocket_flow.owner = this;
    websocket_down.owner = this;
    network_change.owner = this;
    copy_setting(settings.api_host, QEL_DEFAULT_API_HOST);
    copy_setting(settings.api_path, QEL_DEFAULT_API_PATH);
    copy_setting(settings.api_password, "");
    copy_setting(settings.proxy_api_path, "/api/ws-endpoint");
    copy_setting(settings.device_sn, "");
    copy_setting(settings.token, "");
    init_run_retry_policy(websocket.retry_policy());
    init_run_retry_policy(provisioner.retry_policy());
}

Proxy::~Proxy()
{
    // A client is destroyed only when no service thread runs; joining here
    // keeps a careless caller from terminating the process.
    if (service_thread.joinable())
        stop();
    // Wipe the credentials before the memory goes back to the allocator.
    settings.wipe_credentials();
}

int Proxy::get_serial_number(char *)
{
    fputs("get_serial_number not implemented\n", stderr);
    return -1;
}

int Proxy::get_mac_address(char *)
{
    fputs("get_mac_address not implemented\n", stderr);
    return -1;
}

int Proxy::get_camera_info()
{
    fputs("get_camera_info not implemented\n", stderr);
    return -1;
}

char *Proxy::_convert_to_upper(char *text)
{
    for (char *p = text; *p; p++) {
        if (*p >= 'a' && *p <= 'z')
            *p = static_cast<char>(*p - 32);
    }
    return text;
}

void Proxy::set_parameters(char *, char *path, char *mac, char *, char *, char *serial, char *token_in,
                           int port, int ssl_flags, std::vector<forward_item> *forwards)
{
    copy_setting(settings.api_path, path);
    copy_setting(settings.api_password, mac ? _convert_to_upper(mac) : nullptr);
    copy_setting(settings.device_sn, serial ? _convert_to_upper(serial) : nullptr);
    copy_setting(settings.token, token_in);
    settings.conn_port = port;
    settings.ssl_conn = ssl_flags;
    if (forwards)
        settings.forward_items = *forwards;
    else
        settings.forward_items.clear();
}

void Proxy::set_service_endpoints(const char *token_host, const char *proxy_path)
{
    if (token_host && *token_host)
        copy_setting(settings.api_host, token_host);
    if (proxy_path && *proxy_path)
        copy_setting(settings.proxy_api_path, proxy_path);
}

void Proxy::set_metrics_address(const metrics_address *address)
{
    settings.metrics_set = address != nullptr;
    if (address)
        settings.metrics = *address;
}

void Proxy::set_outbound_proxy(const proxy_endpoint *endpoint, const char *no_proxy)
{
    explicit_bzero(&settings.outbound_proxy, sizeof(settings.outbound_proxy));
    settings.outbound_proxy_set = endpoint != nullptr;
    if (endpoint)
        settings.outbound_proxy = *endpoint;
    settings.no_proxy_list = no_proxy ? no_proxy : "";
}

void tune_allocator()
{
    static bool tuned = [] {
        // Payloads waiting for local connections come and go by the thousand
        // (up to about 4 MiB under flow control). With the allocator's
        // default trim threshold that memory went back to the kernel and was
        // faulted in again, zeroed, on every swing: a tenth of the CPU of a
        // transfer.
        mallopt(M_TRIM_THRESHOLD, static_cast<int>(heap_keep_bytes));
        // glibc gives each new thread a heap of its own, and malloc_trim
        // never shrinks the top of those: the service thread's transfers
        // would keep their peak for the process's life. With one heap,
        // malloc_trim gives it all back once the tunnel is quiet
        // (ws_link::heap_check). Only threads started after
        // this call are bound by it.
        mallopt(M_ARENA_MAX, 1);
        return true;
    }();
    (void)tuned;
}

namespace {

// What a run sets up of the process before its loop: the library's log at
// the process logger's level now, the run's first line, and the TLS library
// and the heap, which only the first run changes.
void prepare_process()
{
    library_log_install();
    lwsl_user("Starting Pontra Client\n");
    tls_library_init();
    tune_allocator();
}

// The run's cipher order, one for the three connections: it goes into the
// one TLS client context the client shares, and into the library's settings
// as well. When the TLS library's lists cannot be read its own order stays.
void choose_ciphers(cipher_order order, cipher_lists *ciphers)
{
    const bool cpu_aes = cpu_has_aes_instructions();
    if (run_cipher_lists(order, ciphers)) {
        logger->warn("start: the TLS library's cipher list could not be read; its own order stays");
        return;
    }
    logger->debug("TLS cipher order {}: {} first, {} in TLS 1.2 (CPU {} AES instructions)",
                  cipher_order_name(order), first_cipher(ciphers->tls13), first_cipher(ciphers->tls12),
                  cpu_aes ? "with" : "without");
}

// The event loop's settings: no listening port, the client as every
// protocol's user, the cipher lists (which must outlive the context) and
// the TLS client context every connection shares.
void fill_context_info(lws_context_creation_info *info, Proxy *client, const cipher_lists &ciphers,
                       SSL_CTX *tls_context)
{
    memset(info, 0, sizeof(*info));
    info->protocols = protocol_table;
    info->port = CONTEXT_PORT_NO_LISTEN;
    info->options = LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT;
    info->user = client;
    // The library would otherwise send every connection through whatever
    // http_proxy names, with its own CONNECT handling: an address without a
    // port is taken as "no proxy" and the environment is not read. Proxies
    // are the client's own business (set_outbound_proxy).
    info->http_proxy_address = ":0";
    if (!ciphers.tls12.empty())
        info->client_ssl_cipher_list = ciphers.tls12.c_str();
    if (!ciphers.tls13.empty())
        info->client_tls_1_3_plus_cipher_list = ciphers.tls13.c_str();
    // One TLS client context serves the provisioning requests and the
    // WebSocket alike: each context loads the whole system trust store,
    // about 0.8 MiB with Debian's bundle, that a second one would hold
    // again. The library neither changes nor frees a context it is given;
    // stop() frees it after the library's context is gone.
    info->provided_client_ssl_ctx = tls_context;
}

void log_outbound_proxy(const client_settings &settings)
{
    if (!settings.outbound_proxy_set)
        return;
    if (settings.no_proxy_list.empty())
        logger->info("Connecting through the HTTP proxy {}:{}", settings.outbound_proxy.host,
                     settings.outbound_proxy.port);
    else
        logger->info("Connecting through the HTTP proxy {}:{}, directly to hosts matching {}",
                     settings.outbound_proxy.host, settings.outbound_proxy.port, settings.no_proxy_list);
}

}  // namespace

int Proxy::start()
{
    prepare_process();
    outcome.begin(settings.token[0] == '\0');

    // A timer left in a destroyed context's lists must not be unlinked later.
    websocket.begin_run(this, websocket_connect, websocket_idle, websocket_heap_check, websocket_drain);
    locals.clear();
    locals.set_forwards(&settings.forward_items);
    proxy_connect.begin_run();

    choose_ciphers(settings.tls_cipher_order, &tls_ciphers);
    struct lws_context_creation_info context_info;
    fill_context_info(&context_info, this, tls_ciphers, websocket.tls_context());
    log_outbound_proxy(settings);

    context = lws_create_context(&context_info);
    locals_io.begin(context, &locals);
    if (!context) {
        // Nothing would ever run: end the run so that the entry stops it and
        // tries again.
        logger->error("start: unable to create the event loop's context");
        _end_failed_run();
        return -1;
    }

    provisioner.begin(context, this, qel_token_api_connect, proxy_api_connect);
    health.bind_timers(this, health_watchdog, health_status_refresh, health_status_line);
    health.begin(context);
    network.begin(context, this, network_settle);
    _schedule_first_request();

    try {
        service_thread = std::thread(wait_for_exit, this);
    } catch (const std::system_error &e) {
        // Without a service thread nothing would ever run: end the run so
        // that the entry stops it and tries again with a fresh client.
        logger->error("start: unable to create the service thread: {}", e.what());
        _end_failed_run();
        return -1;
    }
    return 0;
}

void Proxy::_schedule_first_request()
{
    provisioner.first_request();
}

void Proxy::wait_for_exit(void *client)
{
    static_cast<Proxy *>(client)->_wait_for_exit();
}

void Proxy::_wait_for_exit()
{
    while (!outcome.over()) {
        if (lws_service(context, 0) < 0) {
            // The loop cannot go on: the entry must notice and start afresh
            // rather than wait on a thread that has ended.
            logger->error("_wait_for_exit: the event loop failed; the client starts again");
            _end_failed_run();
            return;
        }
    }
}

// A run that failed for a reason of its own (not the cloud's word) is tried
// again by the entry, even with a token handed in.
void Proxy::_end_failed_run()
{
    outcome.own_fault();
}

void Proxy::stop()
{
    outcome.stop();
    // Wake the event loop so the service thread sees the flag now rather than
    // at the next network event or timer.
    if (context)
        lws_cancel_service(context);
    if (service_thread.joinable())
        service_thread.join();
    if (context) {
        // A dial still on its thread must not wake a destroyed loop.
        dial_loop_ended(context);
        lws_context_destroy(context);
        context = nullptr;
    }
    // Destroying the context has closed every connection; whatever the close
    // reasons did not free is freed here, without sending anything.
    locals.clear();
    provisioner.end();
    network.end();
    websocket.end_run();
    health.end();
}

void Proxy::_destroy_message(void *element)
{
    destroy_queued_message(element);
}

}  // namespace Pontra
