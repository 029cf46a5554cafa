#include "agent/metrics_settings.h"

#include <cstdio>
#include <cstdlib>

int read_metrics_address(const char *option_value, bool *set, Pontra::metrics_address *address)
{
    *set = false;
    const char *source = "--metrics";
    const char *value = option_value && *option_value ? option_value : nullptr;
    if (!value) {
        source = "PONTRA_METRICS";
        value = getenv(source);
    }
    if (!value || !*value)
        return 0;
    if (const char *problem = Pontra::parse_metrics_address(value, address)) {
        fprintf(stderr, "unusable metrics address in %s (%s): expected [ADDRESS:]PORT\n", source, problem);
        return -1;
    }
    *set = true;
    return 0;
}

int configure_metrics(Pontra::Proxy &client, const char *option_value)
{
    bool set = false;
    Pontra::metrics_address address;
    if (read_metrics_address(option_value, &set, &address) != 0)
        return -1;
    client.set_metrics_address(set ? &address : nullptr);
    return 0;
}
