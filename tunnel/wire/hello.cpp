#include "tunnel/wire/hello.h"

#include <cjson/cJSON.h>

#include "tunnel/core/version.h"
#include "tunnel/wire/message.h"

namespace Pontra {

const char *forward_protocol_name(int32_t protocol)
{
    switch (protocol) {
    case FORWARD_HTTP:
        return "http";
    case FORWARD_HTTPS:
        return "https";
    default:
        return "tcp";
    }
}

char *build_hello_text(const std::vector<forward_item> &forwards)
{
    cJSON *root = cJSON_CreateObject();
    if (!root)
        return nullptr;
    cJSON_AddNumberToObject(root, "websocket_buffer_size", websocket_buffer_size);
    cJSON_AddStringToObject(root, "agent_version", agent_version);
    cJSON *list = cJSON_AddArrayToObject(root, "forwards");
    const size_t used = forwards_in_use(forwards);
    for (size_t i = 0; list && i < used; i++) {
        const forward_item &item = forwards[i];
        cJSON *entry = cJSON_CreateObject();
        if (!entry)
            break;
        cJSON_AddStringToObject(entry, "name", item.name);
        cJSON_AddStringToObject(entry, "protocol", forward_protocol_name(item.protocol));
        cJSON_AddStringToObject(entry, "host", item.host);
        cJSON_AddNumberToObject(entry, "port", item.port);
        cJSON_AddItemToArray(list, entry);
    }
    char *text = cJSON_PrintUnformatted(root);
    cJSON_Delete(root);
    return text;
}

}  // namespace Pontra
