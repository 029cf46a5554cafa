#include "agent/proxy_settings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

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
    // *name keeps its earlier value here.
    return nullptr;
}

}  // namespace

int read_outbound_proxy(const char *option_url, outbound_proxy_choice *out)
{
    // Cleared before the first return, so no credential from an earlier use of *out outlives this
    // call.
    explicit_bzero(&out->endpoint, sizeof(out->endpoint));
    out->set = false;
    const char *source = "--proxy";
    const char *url =
        option_url && *option_url ? option_url : first_set("https_proxy", "HTTPS_PROXY", &source);
    const char *list_name = nullptr;
    out->no_proxy = first_set("no_proxy", "NO_PROXY", &list_name);
    if (!url)
        return 0;
    Pontra::proxy_url_result result = Pontra::parse_proxy_url(url, &out->endpoint);
    if (result != Pontra::proxy_url_result::ok) {
        fprintf(stderr, "unusable proxy URL in %s (%s): expected http://[user:password@]host:port\n", source,
                Pontra::proxy_url_problem(result));
        return -1;
    }
    out->set = true;
    return 0;
}

int configure_outbound_proxy(Pontra::Proxy &client, const char *option_url)
{
    outbound_proxy_choice choice;
    if (read_outbound_proxy(option_url, &choice) != 0)
        return -1;
    client.set_outbound_proxy(choice.set ? &choice.endpoint : nullptr, choice.no_proxy);
    // explicit_bzero is not optimised away, as a plain memset of a local about to go out of scope
    // may be.
    explicit_bzero(&choice.endpoint, sizeof(choice.endpoint));
    return 0;
}
