#include "tunnel/core/client_settings.h"

#include <cstring>

namespace Pontra {

void client_settings::wipe_credentials()
{
    explicit_bzero(token, sizeof(token));
    explicit_bzero(api_password, sizeof(api_password));
    explicit_bzero(&outbound_proxy, sizeof(outbound_proxy));
}

}  // namespace Pontra
