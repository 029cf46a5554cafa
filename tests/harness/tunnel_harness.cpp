// Drives one tunnel client in-process for the integration tests: configures it
// from the command line, starts it, reports its exit flag, and obeys "stop",
// "start" and "exit" on standard input. "--ws-endpoint HOST PATH" begins each
// run at the WebSocket instead of provisioning; "--drain-timeout SECONDS"
// shortens how long a closed client's unwritten payloads may take;
// "--metrics [ADDRESS:]PORT" serves readiness and metrics there;
// "--status-interval SECONDS" logs the status line that often.
// "--cipher-order auto|chacha20|aes" sets which TLS cipher goes first.
// "--proxy http://HOST:PORT" sends every connection through that proxy.
// "--throw-in NAME[@N]" (and "throw NAME[@N]" on standard input) makes the
// entry into the exception guard of that name after N others throw
// std::bad_alloc.
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "build_config.h"
#include "logging/logger.h"
#include "tunnel/proxy.h"

namespace {

// A client that can begin its run at the WebSocket, with a known endpoint,
// instead of provisioning first.
class harness_proxy : public Pontra::Proxy {
public:
    std::string direct_ws_host, direct_ws_path;

protected:
    void _schedule_first_request() override
    {
        if (direct_ws_host.empty()) {
            Pontra::Proxy::_schedule_first_request();
            return;
        }
        provisioner.use_endpoint(direct_ws_host.c_str(), direct_ws_path.c_str());
        websocket.attempt().timer.arm(context, 1);
    }
};

struct harness_settings {
    std::string token, serial, mac, api_host, proxy_api_path, ws_host, ws_path;
    std::string api_path = QEL_DEFAULT_API_PATH;
    int port = 443;
    int ssl = LCCSCF_USE_SSL;
    int drain_timeout_s = 0;    // 0: the client's own
    int status_interval_s = 0;  // 0: the client's own
    bool metrics_set = false;
    Pontra::metrics_address metrics{};
    Pontra::cipher_order cipher_order = Pontra::cipher_order::automatic;
    // An outbound HTTP proxy for every connection (empty: none).
    std::string proxy;
    // A guard whose next entry throws std::bad_alloc (empty: none).
    std::string throw_in;
    std::vector<Pontra::forward_item> forwards =
        std::vector<Pontra::forward_item>(Pontra::forward_list_size, Pontra::forward_item{});
    size_t forward_count = 0;
};

bool parse_forward(const std::string &spec, Pontra::forward_item &item)
{
    // name:proto:host:port, the host taken up to the last colon
    size_t a = spec.find(':');
    size_t b = a == std::string::npos ? a : spec.find(':', a + 1);
    size_t c = spec.rfind(':');
    if (a == std::string::npos || b == std::string::npos || c <= b)
        return false;
    item = Pontra::forward_item{};
    snprintf(item.name, sizeof(item.name), "%s", spec.substr(0, a).c_str());
    std::string proto = spec.substr(a + 1, b - a - 1);
    item.protocol = proto == "http" ? 1 : proto == "https" ? 2 : proto == "tcp" ? 3 : atoi(proto.c_str());
    snprintf(item.host, sizeof(item.host), "%s", spec.substr(b + 1, c - b - 1).c_str());
    item.port = static_cast<uint16_t>(atoi(spec.substr(c + 1).c_str()));
    return true;
}

// Harness lines go after every log line queued before them.
void say(const std::string &line)
{
    logger->flush();
    fprintf(stdout, "HARNESS %s\n", line.c_str());
    fflush(stdout);
}

}  // namespace

int main(int argc, char **argv)
{
    Pontra::tune_allocator();
    harness_settings s;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                fprintf(stderr, "missing value for %s\n", arg.c_str());
                exit(2);
            }
            return argv[++i];
        };
        if (arg == "--port")
            s.port = atoi(value().c_str());
        else if (arg == "--ssl")
            s.ssl = atoi(value().c_str());
        else if (arg == "--token")
            s.token = value();
        else if (arg == "--serial")
            s.serial = value();
        else if (arg == "--mac")
            s.mac = value();
        else if (arg == "--api-host")
            s.api_host = value();
        else if (arg == "--api-path")
            s.api_path = value();
        else if (arg == "--proxy-api-path")
            s.proxy_api_path = value();
        else if (arg == "--proxy")
            s.proxy = value();
        else if (arg == "--throw-in")
            s.throw_in = value();
        else if (arg == "--drain-timeout")
            s.drain_timeout_s = atoi(value().c_str());
        else if (arg == "--status-interval")
            s.status_interval_s = atoi(value().c_str());
        else if (arg == "--metrics") {
            std::string text = value();
            if (const char *problem = Pontra::parse_metrics_address(text.c_str(), &s.metrics)) {
                fprintf(stderr, "bad metrics address %s: %s\n", text.c_str(), problem);
                return 2;
            }
            s.metrics_set = true;
        } else if (arg == "--cipher-order") {
            std::string word = value();
            if (!Pontra::parse_cipher_order(word.c_str(), &s.cipher_order)) {
                fprintf(stderr, "bad cipher order %s\n", word.c_str());
                return 2;
            }
        } else if (arg == "--ws-endpoint") {
            s.ws_host = value();
            s.ws_path = value();
        } else if (arg == "--forward") {
            std::string spec = value();
            if (s.forward_count >= s.forwards.size() || !parse_forward(spec, s.forwards[s.forward_count])) {
                fprintf(stderr, "bad forward %s\n", spec.c_str());
                return 2;
            }
            s.forward_count++;
        } else {
            fprintf(stderr, "unknown option %s\n", arg.c_str());
            return 2;
        }
    }

    harness_proxy client;
    client.direct_ws_host = s.ws_host;
    client.direct_ws_path = s.ws_path;
    client.set_service_endpoints(s.api_host.c_str(), s.proxy_api_path.c_str());
    if (s.drain_timeout_s)
        client.set_local_drain_timeout(s.drain_timeout_s);
    if (s.metrics_set)
        client.set_metrics_address(&s.metrics);
    if (s.status_interval_s)
        client.set_status_line_interval(s.status_interval_s);
    client.set_cipher_order(s.cipher_order);
    if (!s.proxy.empty()) {
        Pontra::proxy_endpoint proxy{};
        if (Pontra::parse_proxy_url(s.proxy.c_str(), &proxy) != Pontra::proxy_url_result::ok) {
            fprintf(stderr, "bad proxy %s\n", s.proxy.c_str());
            return 2;
        }
        client.set_outbound_proxy(&proxy, nullptr);
    }
    // The probe's target must outlive the arming.
    static std::string probe_target;
    auto arm_probe = [](const std::string &spec) {
        // NAME, or NAME@N: after N entries.
        size_t at = spec.find('@');
        probe_target = spec.substr(0, at);
        unsigned skip = at == std::string::npos ? 0 : static_cast<unsigned>(atoi(spec.c_str() + at + 1));
        Pontra::arm_fault_probe(probe_target.c_str(), skip);
    };
    if (!s.throw_in.empty())
        arm_probe(s.throw_in);

    // The caller's buffers, as the entry's would be: set_parameters upper-cases
    // the MAC text and the serial in place.
    std::vector<char> path(s.api_path.begin(), s.api_path.end()), mac(s.mac.begin(), s.mac.end()),
        serial(s.serial.begin(), s.serial.end()), token(s.token.begin(), s.token.end());
    for (auto *v : {&path, &mac, &serial, &token})
        v->push_back('\0');
    char empty[1] = "";

    // Block sizes that allocation-failure tests aim at.
    say("sizes proxy_conn=" + std::to_string(sizeof(Pontra::proxy_conn)) +
        " queued_message=" + std::to_string(sizeof(Pontra::queued_message)) + " cloud_queue=" +
        std::to_string(sizeof(Pontra::cloud_queue)) + " headroom=" + std::to_string(LWS_PRE));

    auto configure_and_start = [&]() {
        client.set_parameters(empty, path.data(), mac.data(), empty, empty, serial.data(), token.data(),
                              s.port, s.ssl, &s.forwards);
        say("started rc=" + std::to_string(client.start()));
    };
    configure_and_start();

    bool reported = false;
    bool running = true;
    std::string pending;
    while (true) {
        if (running && !reported && client.get_force_exit()) {
            reported = true;
            say("force_exit restart=" + std::to_string(client.get_restart()));
        }
        struct pollfd pfd = {STDIN_FILENO, POLLIN, 0};
        if (poll(&pfd, 1, 20) <= 0)
            continue;
        char buf[256];
        ssize_t n = read(STDIN_FILENO, buf, sizeof(buf));
        if (n <= 0)
            break;  // the test went away
        pending.append(buf, static_cast<size_t>(n));
        size_t eol;
        while ((eol = pending.find('\n')) != std::string::npos) {
            std::string cmd = pending.substr(0, eol);
            pending.erase(0, eol + 1);
            if (cmd == "stop") {
                client.stop();
                running = false;
                say("stopped force_exit=" + std::to_string(client.get_force_exit()) +
                    " restart=" + std::to_string(client.get_restart()));
            } else if (cmd == "start") {
                reported = false;
                running = true;
                configure_and_start();
            } else if (cmd.rfind("throw ", 0) == 0) {
                Pontra::arm_fault_probe(nullptr);
                arm_probe(cmd.substr(6));
                say("armed " + probe_target);
            } else if (cmd == "exit") {
                if (running)
                    client.stop();
                say("exited rc=0");
                return 0;
            }
        }
    }
    if (running)
        client.stop();
    return 0;
}
