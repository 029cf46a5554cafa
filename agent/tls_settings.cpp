/*
 * Reads the cipher order from the environment and passes it to the client; a value that does not
 * parse is reported on stderr and leaves the client untouched.
 */
#include "agent/tls_settings.h"

#include <cstdio>
#include <cstdlib>

int read_cipher_order(Pontra::cipher_order *order)
{
    const char *value = getenv(cipher_order_variable);
    *order = Pontra::cipher_order::automatic;
    if (value && !Pontra::parse_cipher_order(value, order)) {
        fprintf(stderr, "unusable %s: expected auto, chacha20 or aes\n", cipher_order_variable);
        return -1;
    }
    return 0;
}

int configure_cipher_order(Pontra::Proxy &client)
{
    Pontra::cipher_order order;
    if (read_cipher_order(&order) != 0)
        return -1;
    client.set_cipher_order(order);
    return 0;
}
