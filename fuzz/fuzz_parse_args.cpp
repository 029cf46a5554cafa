// The command line and environment: parse_args over an argv made from the
// input, with the settings' environment variables set from its start.
//
// Input: [mask] then NUL-separated texts. Bit i of mask set means the i-th
// variable of env_names is set, to the next text in order; the texts left
// over are argv[1..]. The settings are put back to their defaults before each
// run, and the refusals and notices go to /dev/null.
#include <cjson/cJSON.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agent/parse_args.h"
#include "agent/settings.h"
#include "fuzz/fuzz_check.h"
#include "tunnel/wire/hello.h"

namespace {

const char *const env_names[] = {
    "QEL_API_HOST", "QEL_API_PATH", "QEL_API_PASSWORD", "PROXY_API_PATH", "AUTH_TOKEN", "DEVICE_SERIAL",
};

struct text_setting {
    char *text;
    size_t size;
    std::vector<char> saved;
};

std::vector<text_setting> &text_settings()
{
    static std::vector<text_setting> list = {
        {api_host, sizeof api_host, {}},         {api_path, sizeof api_path, {}},
        {api_password, sizeof api_password, {}}, {proxy_api_path, sizeof proxy_api_path, {}},
        {ws_host, sizeof ws_host, {}},           {ws_path, sizeof ws_path, {}},
        {device_sn, sizeof device_sn, {}},       {token, sizeof token, {}},
    };
    return list;
}

struct saved_defaults {
    int32_t port = conn_port;
    int32_t ssl = ssl_conn;
    std::vector<forward_item> forwards = app_forward_items;

    saved_defaults()
    {
        for (text_setting &s : text_settings())
            s.saved.assign(s.text, s.text + s.size);
    }

    void restore() const
    {
        for (text_setting &s : text_settings())
            memcpy(s.text, s.saved.data(), s.size);
        conn_port = port;
        ssl_conn = ssl;
        app_forward_items = forwards;
    }
};

// The announced forwards must be exactly the ones read, in order.
void check_forwards()
{
    size_t count = 0;
    while (count < Pontra::forward_list_max_used && app_forward_items[count].protocol != Pontra::FORWARD_NONE)
        count++;
    fuzz_check(count >= 1);
    for (size_t i = 0; i < count; i++) {
        const forward_item &item = app_forward_items[i];
        fuzz_check(item.protocol >= Pontra::FORWARD_HTTP && item.protocol <= Pontra::FORWARD_TCP);
        fuzz_check(item.port != 0);
        fuzz_check(strnlen(item.name, sizeof item.name) < sizeof item.name && item.name[0]);
        fuzz_check(strnlen(item.host, sizeof item.host) < sizeof item.host && item.host[0]);
        for (size_t j = 0; j < i; j++)
            fuzz_check(strcmp(app_forward_items[j].name, item.name) != 0);
    }

    char *text = build_hello_text(app_forward_items);
    fuzz_check(text != nullptr);
    cJSON *root = cJSON_Parse(text);
    cJSON_free(text);
    fuzz_check(root != nullptr);
    cJSON *list = cJSON_GetObjectItem(root, "forwards");
    fuzz_check(cJSON_IsArray(list) && static_cast<size_t>(cJSON_GetArraySize(list)) == count);
    for (size_t i = 0; i < count; i++) {
        cJSON *name = cJSON_GetObjectItem(cJSON_GetArrayItem(list, static_cast<int>(i)), "name");
        fuzz_check(cJSON_IsString(name) && strcmp(name->valuestring, app_forward_items[i].name) == 0);
    }
    cJSON_Delete(root);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const saved_defaults defaults;
    static FILE *null_out = fopen("/dev/null", "w");
    fuzz_check(null_out != nullptr);
    if (size < 1)
        return 0;
    defaults.restore();

    std::vector<std::string> texts;
    std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
    for (size_t start = 0;;) {
        size_t end = rest.find('\0', start);
        texts.push_back(rest.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }

    size_t next = 0;
    for (size_t i = 0; i < sizeof env_names / sizeof env_names[0]; i++) {
        if ((data[0] >> i & 1) && next < texts.size())
            setenv(env_names[i], texts[next++].c_str(), 1);
        else
            unsetenv(env_names[i]);
    }

    std::vector<char *> argv;
    char program[] = "pontra-agent";
    argv.push_back(program);
    for (size_t i = next; i < texts.size(); i++)
        argv.push_back(&texts[i][0]);
    argv.push_back(nullptr);

    // glibc's standard streams are plain variables: swapping them keeps the
    // descriptors (and so any sanitizer report) where they are.
    FILE *saved_out = stdout, *saved_err = stderr;
    stdout = null_out;
    stderr = null_out;
    int result = parse_args(static_cast<int>(argv.size() - 1), argv.data());
    stdout = saved_out;
    stderr = saved_err;

    fuzz_check(result == 0 || result == 1);
    for (const text_setting &s : text_settings())
        fuzz_check(strnlen(s.text, s.size) < s.size);
    if (result == 1)
        check_forwards();

    for (const char *name : env_names)
        unsetenv(name);
    return 0;
}
