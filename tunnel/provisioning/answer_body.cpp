#include "tunnel/provisioning/answer_body.h"

#include <cjson/cJSON.h>

#include <cstring>

#include "tunnel/core/text.h"

namespace Pontra {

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

}  // namespace Pontra
