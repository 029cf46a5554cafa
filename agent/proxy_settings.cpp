#include "agent/proxy_settings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

// The first of the variables that is set and not empty: its value, and its
// name in *name.
const char *first_set(const char *a, const char *b, const char **name)
{
    for (const char *variable : {a, b}) {
        const char *value = getenv(variable);
        if (value && *value) {
            *name = variable;
            return value;
        }
    }
    return nullptr;
}

} // namespace

int configure_metrics(Pontra::Proxy &client, const char *option_value)
{
    const char *source = "--metrics";
    const char *value = option_value && *option_value ? option_value : nullptr;
    if (!value) {
        source = "PONTRA_METRICS";
        value = getenv(source);
    }
    if (!value || !*value) {
        client.set_metrics_address(nullptr);
        return 0;
    }
    Pontra::metrics_address address;
    if (const char *problem = Pontra::parse_metrics_address(value, &address)) {
        fprintf(stderr, "unusable metrics address in %s (%s): expected [ADDRESS:]PORT\n", source, problem);
        return -1;
    }
    client.set_metrics_address(&address);
    return 0;
}

int configure_outbound_proxy(Pontra::Proxy &client, const char *option_url)
{
    const char *source = "--proxy";
    const char *url =
        option_url && *option_url ? option_url : first_set("https_proxy", "HTTPS_PROXY", &source);
    const char *list_name = nullptr;
    const char *no_proxy = first_set("no_proxy", "NO_PROXY", &list_name);
    if (!url) {
        client.set_outbound_proxy(nullptr, nullptr);
        return 0;
    }
    Pontra::proxy_endpoint endpoint;
    Pontra::proxy_url_result result = Pontra::parse_proxy_url(url, &endpoint);
    if (result != Pontra::proxy_url_result::ok) {
        fprintf(stderr, "unusable proxy URL in %s (%s): expected http://[user:password@]host:port\n", source,
                Pontra::proxy_url_problem(result));
        return -1;
    }
    client.set_outbound_proxy(&endpoint, no_proxy);
    explicit_bzero(&endpoint, sizeof(endpoint));
    return 0;
}
