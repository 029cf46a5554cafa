#include "agent/parse_args.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "agent/settings.h"
#include "tunnel/core/text.h"

namespace {

// Number of forwards read so far in this parse, and the index of the item
// the next forward fills.
int forward_item_index = 0;
// Index into argv of the argument being examined.
int arg_index = 0;
// Working copy of the forward value being read (at most 325 characters);
// field_start and field_end bracket the field under examination.
char forward_buf[326];
char *field_start = nullptr;
char *field_end = nullptr;

// Index of an argument already named on stderr (the value of a forward past
// the tenth), so that it is not named again when it is examined on its own.
int named_index = -1;

int debug_requested = 0;
int diagnose_requested = 0;
int json_requested = 0;
FILE *notice_stream = nullptr;

int refuse(const char *message)
{
    fputs(message, stderr);
    return 0;
}

// Flushed so that the notice keeps its place among later writes to the same
// descriptor by other writers (the log sinks).
void notice(const char *message)
{
    FILE *out = notice_stream ? notice_stream : stdout;
    fputs(message, out);
    fflush(out);
}

// Never more than the ten usable items, nor more than the list holds.
int forward_limit()
{
    size_t limit = Pontra::forward_list_max_used;
    if (app_forward_items.size() < limit)
        limit = app_forward_items.size();
    return static_cast<int>(limit);
}

int32_t protocol_from_word(const char *word)
{
    if (strcasecmp(word, "http") == 0)
        return Pontra::FORWARD_HTTP;
    if (strcasecmp(word, "https") == 0)
        return Pontra::FORWARD_HTTPS;
    if (strcasecmp(word, "tcp") == 0)
        return Pontra::FORWARD_TCP;
    return Pontra::FORWARD_NONE;
}

// Reads name:proto:host:port into item forward_item_index. Each field is
// stored as soon as it has been checked, so a refusal leaves the fields
// before it in the item; the item is counted only when all four are good.
// Returns 1 when the forward was read, 0 after a refusal.
int read_forward(const char *value)
{
    if (strnlen(value, sizeof forward_buf) >= sizeof forward_buf)
        return refuse("forward argument is too long\n");
    copy_setting(forward_buf, sizeof forward_buf, value);
    forward_item &item = app_forward_items[static_cast<size_t>(forward_item_index)];

    field_start = forward_buf;
    field_end = strchr(field_start, ':');
    if (field_end == nullptr || field_end == field_start)
        return refuse("forward argument format1: -f name:proto:host:port (e.g. -f fwd1:http:127.0.0.1:80)\n");
    *field_end = '\0';
    if (static_cast<size_t>(field_end - field_start) > sizeof item.name - 1)
        return refuse("forward item name is too long\n");
    for (int i = 0; i < forward_item_index; ++i) {
        if (strcmp(app_forward_items[static_cast<size_t>(i)].name, field_start) == 0)
            return refuse("forward item name must be unique\n");
    }
    copy_setting(item.name, sizeof item.name, field_start);

    field_start = field_end + 1;
    field_end = strchr(field_start, ':');
    if (field_end == nullptr || field_end == field_start)
        return refuse("forward argument format2: -f name:proto:host:port (e.g. -f fwd1:http:127.0.0.1:80)\n");
    *field_end = '\0';
    int32_t protocol = protocol_from_word(field_start);
    if (protocol == Pontra::FORWARD_NONE)
        return refuse("forward proto must be one of: http, https, tcp\n");
    item.protocol = protocol;

    // The host ends at the next colon; an IPv6 address, which holds colons
    // of its own, goes in brackets ("[::1]:80") and is stored without them.
    field_start = field_end + 1;
    if (*field_start == '[') {
        ++field_start;
        field_end = strchr(field_start, ']');
        if (field_end == nullptr || field_end == field_start || field_end[1] != ':')
            return refuse(
                "forward argument format3: -f name:proto:host:port (e.g. -f fwd1:http:127.0.0.1:80)\n");
        *field_end++ = '\0';
        struct in6_addr address;
        if (inet_pton(AF_INET6, field_start, &address) != 1)
            return refuse("forward host in brackets must be an IPv6 address (e.g. -f web:http:[::1]:80)\n");
    } else {
        field_end = strchr(field_start, ':');
        if (field_end == nullptr || field_end == field_start)
            return refuse(
                "forward argument format3: -f name:proto:host:port (e.g. -f fwd1:http:127.0.0.1:80)\n");
    }
    *field_end = '\0';
    if (static_cast<size_t>(field_end - field_start) > sizeof item.host - 1)
        return refuse("forward host is too long\n");
    copy_setting(item.host, sizeof item.host, field_start);

    field_start = field_end + 1;
    if (*field_start == '\0')
        return refuse("forward argument format4: -f name:proto:host:port (e.g. -f fwd1:http:127.0.0.1:80)\n");
    // A whole decimal number from 1 to 65535 and nothing else: a port that
    // is cut down to fit or read up to a typing error would reach some other
    // service than the one meant.
    if (!Pontra::parse_port(field_start, strlen(field_start), &item.port)) {
        item.port = 0;
        return refuse("forward port is invalid\n");
    }

    ++forward_item_index;
    return 1;
}

struct env_setting {
    const char *variable;
    char *setting;
    size_t size;
};

// A variable that is set, even to an empty text, replaces the setting; a
// value too long for the setting is cut.
void read_environment()
{
    const env_setting table[] = {
        {"QEL_API_HOST", api_host, sizeof api_host},
        {"QEL_API_PATH", api_path, sizeof api_path},
        {"QEL_API_PASSWORD", api_password, sizeof api_password},
        {"PROXY_API_PATH", proxy_api_path, sizeof proxy_api_path},
        {"AUTH_TOKEN", token, sizeof token},
        {"DEVICE_SERIAL", device_sn, sizeof device_sn},
    };
    for (const env_setting &entry : table) {
        const char *value = getenv(entry.variable);
        if (value != nullptr)
            copy_setting(entry.setting, entry.size, value);
    }
    api_password_given = api_password[0] != '\0' && getenv("QEL_API_PASSWORD") != nullptr;
}

// An option word that is none of ours is skipped, and said so. What follows
// an "=" is not shown: "--token=..." would otherwise write a credential out.
void skipped_option(const char *arg)
{
    const char *equals = strchr(arg, '=');
    if (equals)
        fprintf(stderr, "unknown option skipped: %.*s=... (an option's value goes in the next argument)\n",
                static_cast<int>(equals - arg), arg);
    else
        fprintf(stderr, "unknown option skipped: %s\n", arg);
}

// A word that is no option is skipped, and said so: a forward written
// without its "-f", say. After an unknown option the word may be that
// option's value, a token among them, so it is counted, never shown.
void skipped_word(int index, const char *arg, bool after_unknown_option)
{
    if (after_unknown_option)
        fprintf(stderr, "ignored argument %d, not shown: it follows an unknown option and may be its value\n",
                index);
    else
        fprintf(stderr, "ignored argument: %s\n", arg);
}

// A forward the full list has no room for: named with its value, which is
// then examined as an argument of its own without being named again. A
// value that is an option word is not one: it takes effect as that option.
void skipped_forward(const char *option, const char *value)
{
    if (value != nullptr && value[0] != '-') {
        fprintf(stderr, "ignored forward past the tenth: %s\n", value);
        named_index = arg_index + 1;
    } else if (value != nullptr) {
        fprintf(stderr, "ignored %s past the tenth forward\n", option);
    } else {
        fprintf(stderr, "ignored %s: no value after it\n", option);
    }
}

bool is_option(const char *arg, const char *long_word, const char *short_word = nullptr)
{
    return strcmp(arg, long_word) == 0 || (short_word != nullptr && strcmp(arg, short_word) == 0);
}

// Starts a parse afresh: the requests of an earlier one dropped, the
// environment read and the forward list emptied. Returns how many forwards
// the list takes.
int begin_parse()
{
    debug_requested = 0;
    diagnose_requested = 0;
    json_requested = 0;
    read_environment();

    // Only the protocols are cleared: a protocol of 0 ends the list, so the
    // stale names, hosts and ports behind it are never read.
    const int limit = forward_limit();
    for (int i = 0; i < limit; ++i)
        app_forward_items[static_cast<size_t>(i)].protocol = Pontra::FORWARD_NONE;
    forward_item_index = 0;
    named_index = -1;
    return limit;
}

// An option whose value is the next argument, stored whole in its setting.
struct value_option {
    const char *long_word;
    const char *short_word;
    char *setting;
    size_t size;
    const char *format;    // said when no value follows
    const char *too_long;  // said when the value does not fit
};

// Reads arg when it is an option with a value, next (null after the last
// argument): 1 when it was read (arg_index then points at the value), 0
// after a refusal, -1 when arg is none of these options.
int read_value_option(const char *arg, const char *next)
{
    const value_option table[] = {
        {"--token", "-t", token, sizeof token, "auth token format: -t token (e.g. -t BASE64_ENCODED_TOKEN)\n",
         "auth token is too long\n"},
        {"--serial", nullptr, device_sn, sizeof device_sn, "device serial format: --serial DEVICE_SERIAL\n",
         "device serial is too long\n"},
        {"--proxy", nullptr, proxy_url, sizeof proxy_url,
         "proxy format: --proxy http://[user:password@]host:port\n", "proxy URL is too long\n"},
        {"--metrics", nullptr, metrics_option, sizeof metrics_option,
         "metrics format: --metrics [ADDRESS:]PORT (e.g. --metrics 9100)\n", "metrics address is too long\n"},
    };
    for (const value_option &option : table) {
        if (!is_option(arg, option.long_word, option.short_word))
            continue;
        if (next == nullptr)
            return refuse(option.format);
        if (strnlen(next, option.size) >= option.size)
            return refuse(option.too_long);
        copy_setting(option.setting, option.size, next);
        ++arg_index;
        return 1;
    }
    return -1;
}

// Reads arg when it is an option without a value; false when it is none.
bool read_flag_option(const char *arg)
{
    if (is_option(arg, "--debug")) {
        notice("--debug argument: adding more log verbosity\n");
        debug_requested = 1;
    } else if (is_option(arg, "--diagnose")) {
        diagnose_requested = 1;
    } else if (is_option(arg, "--json")) {
        json_requested = 1;
    } else if (is_option(arg, "--http")) {
        notice("--http argument: switching to unencrypted HTTP\n");
        conn_port = 80;
        ssl_conn = LCCSCF_ALLOW_INSECURE;
    } else if (is_option(arg, "--insecure")) {
        notice("--insecure argument: skip all certificate checks\n");
        ssl_conn |= LCCSCF_ALLOW_SELFSIGNED | LCCSCF_SKIP_SERVER_CERT_HOSTNAME_CHECK | LCCSCF_ALLOW_EXPIRED |
                    LCCSCF_ALLOW_INSECURE;
    } else {
        return false;
    }
    return true;
}

// The forward option arg with next as its value, the list taking limit
// forwards: 1 when the forward was read or skipped, 0 after a refusal.
int read_forward_option(const char *arg, const char *next, int limit)
{
    // With the list full, or nothing after it, the option word alone is
    // skipped and any value is examined as an argument of its own.
    if (forward_item_index >= limit || next == nullptr) {
        skipped_forward(arg, next);
        return 1;
    }
    if (!read_forward(next))
        return 0;
    ++arg_index;
    return 1;
}

// An argument that is none of the options: skipped, and said so. Returns
// whether it is an unknown option word whose value, if any, is the next
// argument ("--name=value" carries its value along).
bool skip_argument(const char *arg, bool follows_unknown_option)
{
    if (arg[0] == '-') {
        skipped_option(arg);
        return strchr(arg, '=') == nullptr;
    }
    if (arg_index != named_index)
        skipped_word(arg_index, arg, follows_unknown_option);
    return false;
}

}  // namespace

int parse_args_debug_requested()
{
    return debug_requested;
}

int parse_args_diagnose_requested()
{
    return diagnose_requested;
}

int parse_args_json_requested()
{
    return json_requested;
}

void parse_args_notices_to(FILE *out)
{
    notice_stream = out;
}

int parse_args(int argc, char **argv)
{
    const int limit = begin_parse();
    bool after_unknown_option = false;
    for (arg_index = 1; arg_index < argc; ++arg_index) {
        const char *arg = argv[arg_index];
        const char *next = arg_index + 1 < argc ? argv[arg_index + 1] : nullptr;
        const bool follows_unknown_option = after_unknown_option;
        after_unknown_option = false;

        const int value_read = read_value_option(arg, next);
        if (value_read == 0)
            return 0;
        if (value_read > 0 || read_flag_option(arg))
            continue;
        if (is_option(arg, "--forward", "-f")) {
            if (!read_forward_option(arg, next, limit))
                return 0;
            continue;
        }
        after_unknown_option = skip_argument(arg, follows_unknown_option);
    }

    if (forward_item_index == 0) {
        return refuse("Need at least one forward specified. Format: -f name:proto:host:port "
                      "(e.g. -f fwd1:http:127.0.0.1:80)\n");
    }
    return 1;
}
