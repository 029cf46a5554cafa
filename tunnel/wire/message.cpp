#include "tunnel/wire/message.h"

#include <cjson/cJSON.h>

#include <cstdlib>
#include <cstring>

#include "tunnel/core/text.h"

namespace Pontra {

message_kind classify_message(const uint8_t *msg, size_t len, bool binary)
{
    if (!binary || len == 0)
        return message_kind::ignored;
    switch (msg[0]) {
    case cmd_open:
        return len == open_message_len ? message_kind::open : message_kind::ignored;
    case cmd_close:
        return len == close_message_len ? message_kind::close : message_kind::ignored;
    case cmd_data:
        return len > message_header_len ? message_kind::data : message_kind::ignored;
    default:
        return message_kind::ignored;
    }
}

bool forward_index_valid(const std::vector<forward_item> &forwards, unsigned index)
{
    return index < forward_list_max_used && index < forwards.size() &&
           forwards[index].protocol != FORWARD_NONE;
}

static int allocate_message(queued_message *out, size_t len)
{
    auto *block = static_cast<uint8_t *>(malloc(message_headroom + len));
    if (!block)
        return -1;
    out->buf = block;
    out->len = static_cast<uint32_t>(len);
    return 0;
}

static void write_header(uint8_t *msg, uint8_t cmd, uint16_t client_id)
{
    msg[0] = cmd;
    msg[1] = static_cast<uint8_t>(client_id & 0xff);
    msg[2] = static_cast<uint8_t>(client_id >> 8);
}

void destroy_queued_message(void *element)
{
    auto *msg = static_cast<queued_message *>(element);
    free(msg->buf);
    msg->buf = nullptr;
    msg->len = 0;
}

void build_close_message(close_message_block &block, uint16_t client_id)
{
    write_header(block + message_headroom, cmd_close, client_id);
}

int build_data_message(queued_message *out, uint16_t client_id, const void *payload, size_t n)
{
    if (allocate_message(out, message_header_len + n))
        return -1;
    uint8_t *msg = out->buf + message_headroom;
    write_header(msg, cmd_data, client_id);
    memcpy(msg + message_header_len, payload, n);
    return 0;
}

int build_local_piece(queued_message *out, const uint8_t *payload, size_t n)
{
    if (allocate_message(out, n))
        return -1;
    memcpy(out->buf + message_headroom, payload, n);
    return 0;
}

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
    for (size_t i = 0; list && i < forwards.size() && i < forward_list_max_used; i++) {
        const forward_item &item = forwards[i];
        if (item.protocol == FORWARD_NONE)
            break;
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

void collect_answer_piece(char *answer, const void *in, size_t len)
{
    size_t cur = strnlen(answer, answer_text_max + 1);
    if (cur + len <= answer_text_max)
        memcpy(answer + cur, in, len);
}

namespace {

// Copies root's string member name into out; false when it has none.
bool copy_member(const cJSON *root, const char *name, char *out, size_t cap)
{
    const cJSON *item = cJSON_GetObjectItem(root, name);
    if (!cJSON_IsString(item) || !item->valuestring)
        return false;
    copy_setting(out, cap, item->valuestring);
    return true;
}

}  // namespace

answer_result parse_token_answer(const char *body, char *token, size_t cap)
{
    cJSON *root = cJSON_Parse(body);
    if (!root)
        return answer_result::not_json;
    answer_result result =
        copy_member(root, "access_token", token, cap) ? answer_result::ok : answer_result::missing_first;
    cJSON_Delete(root);
    return result;
}

answer_result parse_endpoint_answer(const char *body, char *host, size_t host_cap, char *path,
                                    size_t path_cap)
{
    cJSON *root = cJSON_Parse(body);
    if (!root)
        return answer_result::not_json;
    answer_result result = answer_result::ok;
    if (!copy_member(root, "domain", host, host_cap))
        result = answer_result::missing_first;
    else if (!copy_member(root, "path", path, path_cap))
        result = answer_result::missing_second;
    cJSON_Delete(root);
    return result;
}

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
