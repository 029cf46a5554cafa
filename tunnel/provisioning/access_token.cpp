#include "tunnel/provisioning/access_token.h"

#include <cjson/cJSON.h>
#include <libwebsockets.h>

#include <cstring>

#include "tunnel/core/text.h"

namespace Pontra {

token_result decode_access_token(const char *token, char *proxy_host, size_t proxy_host_cap,
                                 size_t *decoded_len)
{
    // Sized for the longest token the settings hold (8191 characters decode to
    // at most 6143 bytes), so the decoded text always ends in a NUL.
    char decoded[token_decode_buffer_size];
    memset(decoded, 0, sizeof(decoded));
    lws_b64_decode_string(token, decoded, static_cast<int>(sizeof(decoded)));
    decoded[sizeof(decoded) - 1] = '\0';
    *decoded_len = strlen(decoded);

    token_result result = token_result::ok;
    cJSON *root = cJSON_Parse(decoded);
    if (!root) {
        result = token_result::not_json;
    } else if (!cJSON_IsNumber(cJSON_GetObjectItem(root, "camid"))) {
        result = token_result::no_camid;
    } else if (!cJSON_IsNumber(cJSON_GetObjectItem(root, "cmngrid"))) {
        result = token_result::no_cmngrid;
    } else {
        cJSON *host = cJSON_GetObjectItem(root, "pontra");
        if (!cJSON_IsString(host) || !host->valuestring)
            result = token_result::no_proxy_host;
        else if (strlen(host->valuestring) >= proxy_host_cap)
            result = token_result::proxy_host_too_long;
        else
            copy_setting(proxy_host, proxy_host_cap, host->valuestring);
    }
    cJSON_Delete(root);
    // The decoded text is a credential: leave no copy of it on the stack.
    explicit_bzero(decoded, sizeof(decoded));
    return result;
}

}  // namespace Pontra
