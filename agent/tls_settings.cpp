#include "agent/tls_settings.h"

#include <cstdio>
#include <cstdlib>

int configure_cipher_order(Pontra::Proxy &client)
{
    const char *value = getenv(cipher_order_variable);
    Pontra::cipher_order order = Pontra::cipher_order::automatic;
    if (value && !Pontra::parse_cipher_order(value, &order)) {
        fprintf(stderr, "unusable %s: expected auto, chacha20 or aes\n", cipher_order_variable);
        return -1;
    }
    client.set_cipher_order(order);
    return 0;
}
