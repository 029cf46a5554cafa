#include "tunnel/core/metrics_address.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

namespace Pontra {

const char *parse_metrics_address(const char *text, metrics_address *out)
{
    if (!text || !*text)
        return "empty";
    const char *colon = strrchr(text, ':');
    const char *port_text = colon ? colon + 1 : text;
    char host[sizeof(out->host)] = "127.0.0.1";
    if (colon) {
        const char *not_address = "the address must be an IPv4 address, or an IPv6 address in brackets";
        // "[v6]:port": the address without its brackets.
        const bool bracketed = text[0] == '[' && colon > text && colon[-1] == ']';
        const char *start = bracketed ? text + 1 : text;
        size_t n = static_cast<size_t>(colon - start) - (bracketed ? 1 : 0);
        if (n == 0 || n >= sizeof(host))
            return not_address;
        memcpy(host, start, n);
        host[n] = '\0';
        unsigned char addr[sizeof(struct in6_addr)];
        if (inet_pton(bracketed ? AF_INET6 : AF_INET, host, addr) != 1)
            return not_address;
    }
    if (!*port_text || strspn(port_text, "0123456789") != strlen(port_text) || strlen(port_text) > 5)
        return "the port must be a number from 1 to 65535";
    long port = strtol(port_text, nullptr, 10);
    if (port < 1 || port > 65535)
        return "the port must be a number from 1 to 65535";
    memcpy(out->host, host, sizeof(host));
    out->port = static_cast<uint16_t>(port);
    return nullptr;
}

}  // namespace Pontra
