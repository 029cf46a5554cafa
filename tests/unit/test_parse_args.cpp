// Table-driven tests of the command-line and environment settings parser.
//
// Every case starts from known seed settings and a clean environment, runs
// parse_args on the real process-wide settings, and compares the result, the
// exact text written to stdout and stderr, and every setting afterwards with
// the seed plus the case's expected changes (so a setting that should not
// move is checked too).

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "agent/parse_args.h"
#include "agent/settings.h"

namespace {

// Expected messages, written out in full so a changed text fails.
const std::string need_forward =
    "Need at least one forward specified. Format: -f name:proto:host:port (e.g. -f fwd1:http:127.0.0.1:80)\n";
const std::string format1 =
    "forward argument format1: -f name:proto:host:port (e.g. -f fwd1:http:127.0.0.1:80)\n";
const std::string format2 =
    "forward argument format2: -f name:proto:host:port (e.g. -f fwd1:http:127.0.0.1:80)\n";
const std::string format3 =
    "forward argument format3: -f name:proto:host:port (e.g. -f fwd1:http:127.0.0.1:80)\n";
const std::string format4 =
    "forward argument format4: -f name:proto:host:port (e.g. -f fwd1:http:127.0.0.1:80)\n";
const std::string bad_proto = "forward proto must be one of: http, https, tcp\n";
const std::string name_too_long = "forward item name is too long\n";
const std::string name_not_unique = "forward item name must be unique\n";
const std::string host_too_long = "forward host is too long\n";
const std::string port_invalid = "forward port is invalid\n";
const std::string forward_too_long = "forward argument is too long\n";
const std::string token_format = "auth token format: -t token (e.g. -t BASE64_ENCODED_TOKEN)\n";
const std::string token_too_long = "auth token is too long\n";
const std::string serial_format = "device serial format: --serial DEVICE_SERIAL\n";
const std::string serial_too_long = "device serial is too long\n";
const std::string debug_notice = "--debug argument: adding more log verbosity\n";
const std::string http_notice = "--http argument: switching to unencrypted HTTP\n";
const std::string insecure_notice = "--insecure argument: skip all certificate checks\n";
const std::string not_ipv6 = "forward host in brackets must be an IPv6 address (e.g. -f web:http:[::1]:80)\n";

std::string unknown(const std::string &option)
{
    return "unknown option skipped: " + option + "\n";
}

std::string ignored(const std::string &word)
{
    return "ignored argument: " + word + "\n";
}

std::string ignored_after_unknown(int index)
{
    return "ignored argument " + std::to_string(index) +
           ", not shown: it follows an unknown option and may be its value\n";
}

const char *const env_names[] = {"QEL_API_HOST", "QEL_API_PATH",  "QEL_API_PASSWORD", "PROXY_API_PATH",
                                 "AUTH_TOKEN",   "DEVICE_SERIAL", "https_proxy"};

struct forward_view {
    std::string name;
    int32_t protocol;
    std::string host;
    uint16_t port;

    bool operator==(const forward_view &o) const
    {
        return name == o.name && protocol == o.protocol && host == o.host && port == o.port;
    }
};

void PrintTo(const forward_view &f, std::ostream *os)
{
    *os << "{" << f.name << ", " << f.protocol << ", " << f.host << ", " << f.port << "}";
}

// Everything the parser may touch, as plain values.
struct settings_view {
    std::string api_host, api_path, api_password, proxy_api_path, token, device_sn, proxy_url;
    int32_t conn_port;
    int32_t ssl_conn;
    std::vector<forward_view> forwards;
    int debug;
    int diagnose = 0;
    int json = 0;
    bool password_given = false;
};

settings_view read_settings()
{
    settings_view v{api_host,
                    api_path,
                    api_password,
                    proxy_api_path,
                    token,
                    device_sn,
                    proxy_url,
                    conn_port,
                    ssl_conn,
                    {},
                    parse_args_debug_requested(),
                    parse_args_diagnose_requested(),
                    parse_args_json_requested(),
                    api_password_given};
    for (const forward_item &f : app_forward_items)
        v.forwards.push_back({f.name, f.protocol, f.host, f.port});
    return v;
}

void write_settings(const settings_view &v)
{
    copy_setting(api_host, sizeof api_host, v.api_host.c_str());
    copy_setting(api_path, sizeof api_path, v.api_path.c_str());
    copy_setting(api_password, sizeof api_password, v.api_password.c_str());
    copy_setting(proxy_api_path, sizeof proxy_api_path, v.proxy_api_path.c_str());
    copy_setting(token, sizeof token, v.token.c_str());
    copy_setting(device_sn, sizeof device_sn, v.device_sn.c_str());
    copy_setting(proxy_url, sizeof proxy_url, v.proxy_url.c_str());
    conn_port = v.conn_port;
    ssl_conn = v.ssl_conn;
    api_password_given = v.password_given;
    app_forward_items.assign(v.forwards.size(), forward_item{});
    for (size_t i = 0; i < v.forwards.size(); ++i) {
        forward_item &f = app_forward_items[i];
        copy_setting(f.name, sizeof f.name, v.forwards[i].name.c_str());
        copy_setting(f.host, sizeof f.host, v.forwards[i].host.c_str());
        f.protocol = v.forwards[i].protocol;
        f.port = v.forwards[i].port;
    }
}

// Distinct from every value a case writes, so an unexpected write shows.
settings_view seed_view()
{
    return {"seed.api.host",
            "/seed/api?serial=%s",
            "seed-password",
            "/seed/proxy",
            "seed-token",
            "SEED-SERIAL",
            "http://seed.proxy:1",
            443,
            LCCSCF_USE_SSL,
            std::vector<forward_view>(Pontra::forward_list_size, {"", 0, "", 0}),
            0};
}

void compare(const settings_view &want, const settings_view &got)
{
    EXPECT_EQ(want.api_host, got.api_host);
    EXPECT_EQ(want.api_path, got.api_path);
    EXPECT_EQ(want.api_password, got.api_password);
    EXPECT_EQ(want.proxy_api_path, got.proxy_api_path);
    // Lengths first: the long cases would otherwise print pages of text.
    EXPECT_EQ(want.token.size(), got.token.size());
    EXPECT_TRUE(want.token == got.token) << "token differs";
    EXPECT_EQ(want.device_sn, got.device_sn);
    EXPECT_EQ(want.proxy_url, got.proxy_url);
    EXPECT_EQ(want.conn_port, got.conn_port);
    EXPECT_EQ(want.ssl_conn, got.ssl_conn);
    EXPECT_EQ(want.debug, got.debug);
    EXPECT_EQ(want.diagnose, got.diagnose);
    EXPECT_EQ(want.json, got.json);
    EXPECT_EQ(want.password_given, got.password_given);
    ASSERT_EQ(want.forwards.size(), got.forwards.size());
    for (size_t i = 0; i < want.forwards.size(); ++i)
        EXPECT_EQ(want.forwards[i], got.forwards[i]) << "forward item " << i;
}

struct parse_result {
    int result;
    std::string out;
    std::string err;
};

parse_result run_parse(const std::vector<std::string> &args)
{
    std::vector<std::string> storage{"agent"};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &s : storage)
        argv.push_back(&s[0]);
    argv.push_back(nullptr);

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int result = parse_args(static_cast<int>(storage.size()), argv.data());
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    return {result, out, err};
}

// Expected changes relative to the seed.
using edit = std::function<void(settings_view &)>;

edit item(size_t i, std::string name, int32_t protocol, std::string host, uint16_t port)
{
    return [=](settings_view &v) { v.forwards[i] = {name, protocol, host, port}; };
}
edit token_is(std::string value)
{
    return [=](settings_view &v) { v.token = value; };
}
edit serial_is(std::string value)
{
    return [=](settings_view &v) { v.device_sn = value; };
}
edit proxy_is(std::string value)
{
    return [=](settings_view &v) { v.proxy_url = value; };
}
edit tls(int32_t port, int32_t flags)
{
    return [=](settings_view &v) {
        v.conn_port = port;
        v.ssl_conn = flags;
    };
}
edit password_given()
{
    return [](settings_view &v) { v.password_given = true; };
}
edit debug_on()
{
    return [](settings_view &v) { v.debug = 1; };
}

edit diagnose_on(bool json)
{
    return [json](settings_view &v) {
        v.diagnose = 1;
        v.json = json;
    };
}
edit env_settings(std::string host, std::string path, std::string password, std::string proxy_path,
                  std::string auth_token, std::string serial)
{
    return [=](settings_view &v) {
        v.api_host = host;
        v.api_path = path;
        v.api_password = password;
        v.proxy_api_path = proxy_path;
        v.token = auth_token;
        v.device_sn = serial;
    };
}

// The forward most cases use, and what it stores.
const std::string web = "web:http:127.0.0.1:80";
const edit web_item = item(0, "web", 1, "127.0.0.1", 80);

// "-f fN:tcp:127.0.0.N:100N" for N below count, and the items they fill.
std::vector<std::string> numbered_forwards(int count)
{
    std::vector<std::string> args;
    for (int i = 0; i < count; ++i) {
        args.push_back(i % 2 ? "--forward" : "-f");
        args.push_back("f" + std::to_string(i) + ":tcp:127.0.0." + std::to_string(i) + ":" +
                       std::to_string(1000 + i));
    }
    return args;
}
edit numbered_items(int count)
{
    return [=](settings_view &v) {
        for (int i = 0; i < count; ++i) {
            v.forwards[static_cast<size_t>(i)] = {"f" + std::to_string(i), 3, "127.0.0." + std::to_string(i),
                                                  static_cast<uint16_t>(1000 + i)};
        }
    };
}
std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

using env_list = std::vector<std::pair<const char *, std::string>>;

struct parse_case {
    const char *label;
    env_list env;
    std::vector<std::string> args;
    int result;
    std::string out;
    std::string err;
    std::vector<edit> changes;
};

void PrintTo(const parse_case &c, std::ostream *os)
{
    *os << c.label;
}

std::vector<parse_case> cases()
{
    const std::string token_8191(8191, 't'), token_8192(8192, 't');
    const std::string serial_255(255, 'S'), serial_256(256, 'S');
    const std::string proxy_2047(2047, 'p'), proxy_2048(2048, 'p');
    const std::string name_50(50, 'n'), name_51(51, 'n');
    const std::string host_255(255, 'h'), host_256(256, 'h');
    // name:proto:host:port with the longest name and host: 311 characters
    // before the port, which is padded out to make 325 and 326 in all.
    const std::string longest_head = name_50 + ":tcp:" + host_255 + ":";
    const std::string value_325 = longest_head + "80" + std::string(12, 'x');
    const std::string value_326 = longest_head + "80" + std::string(13, 'x');
    const env_list all_env = {{"QEL_API_HOST", "env.host"},         {"QEL_API_PATH", "/env/path"},
                              {"QEL_API_PASSWORD", "env-password"}, {"PROXY_API_PATH", "/env/proxy"},
                              {"AUTH_TOKEN", "env-token"},          {"DEVICE_SERIAL", "ENV-SERIAL"}};
    const env_list all_empty = {{"QEL_API_HOST", ""},   {"QEL_API_PATH", ""}, {"QEL_API_PASSWORD", ""},
                                {"PROXY_API_PATH", ""}, {"AUTH_TOKEN", ""},   {"DEVICE_SERIAL", ""}};
    const env_list all_long = {
        {"QEL_API_HOST", std::string(200, 'a')},     {"QEL_API_PATH", std::string(200, 'b')},
        {"QEL_API_PASSWORD", std::string(200, 'c')}, {"PROXY_API_PATH", std::string(300, 'd')},
        {"AUTH_TOKEN", std::string(9000, 'e')},      {"DEVICE_SERIAL", std::string(300, 'f')}};
    const edit all_long_cut =
        env_settings(std::string(127, 'a'), std::string(127, 'b'), std::string(127, 'c'),
                     std::string(255, 'd'), std::string(8191, 'e'), std::string(255, 'f'));

    return {
        // Each case laid out by hand, on one line where it fits.
        // clang-format off
        // label, environment, arguments, result, stdout, stderr, changes from the seed
        {"no_arguments", {}, {}, 0, "", need_forward, {}},
        {"no_arguments_environment_copied", all_env, {}, 0, "", need_forward,
         {env_settings("env.host", "/env/path", "env-password", "/env/proxy", "env-token", "ENV-SERIAL"),
          password_given()}},
        // An empty password is none given: the identity derives the MAC text.
        {"password_given_only_when_not_empty", {{"QEL_API_PASSWORD", ""}}, {"-f", web}, 1, "", "",
         {[](settings_view &v) { v.api_password = ""; }, web_item}},
        {"environment_set_but_empty", all_empty, {"-f", web}, 1, "", "", {env_settings("", "", "", "", "", ""), web_item}},
        {"environment_values_cut", all_long, {"-f", web}, 1, "", "", {all_long_cut, password_given(), web_item}},
        {"options_override_environment", all_env, {"-t", "arg-token", "--serial", "ARG-SN", "-f", web}, 1, "", "",
         {env_settings("env.host", "/env/path", "env-password", "/env/proxy", "arg-token", "ARG-SN"), password_given(),
          web_item}},
        {"later_options_override_earlier", {}, {"-t", "one", "--token", "two", "--serial", "A", "--serial", "B", "-f", web}, 1, "", "",
         {token_is("two"), serial_is("B"), web_item}},
        {"unknown_arguments_skipped", {}, {"extra", "--HTTP", "-F", "x", "-T", "--forward", web, "--Debug"}, 1, "",
         ignored("extra") + unknown("--HTTP") + unknown("-F") + ignored_after_unknown(4) + unknown("-T") +
             unknown("--Debug"),
         {web_item}},
        // A forward written without its option word is named, and so is
        // every word after it; the word after an unknown option is counted
        // only: "--tokn SECRET" must not show the secret.
        {"words_named", {}, {web, "-f", "cam:tcp:127.0.0.1:554", "stray"}, 1, "", ignored(web) + ignored("stray"),
         {item(0, "cam", 3, "127.0.0.1", 554)}},
        {"word_after_unknown_option_not_shown", {}, {"--tokn", "s3cret-value", "-f", web, "after"}, 1, "",
         unknown("--tokn") + ignored_after_unknown(2) + ignored("after"), {web_item}},
        {"word_after_unknown_option_with_value_shown", {}, {"--tokn=x", "word", "-f", web}, 1, "",
         "unknown option skipped: --tokn=... (an option's value goes in the next argument)\n" + ignored("word"),
         {web_item}},
        {"unknown_option_value_not_shown", {}, {"--token=secret", "-f", web, "--x=", "-"}, 1, "",
         "unknown option skipped: --token=... (an option's value goes in the next argument)\n"
         "unknown option skipped: --x=... (an option's value goes in the next argument)\n" + unknown("-"), {web_item}},
        {"value_consumed_not_examined", {}, {"-t", "--http", "--serial", "--debug", "-f", web}, 1, "", "",
         {token_is("--http"), serial_is("--debug"), web_item}},

        {"token_8191_accepted", {}, {"--token", token_8191, "-f", web}, 1, "", "", {token_is(token_8191), web_item}},
        {"token_8192_refused", {}, {"-f", web, "--token", token_8192, "--debug"}, 0, "", token_too_long, {web_item}},
        {"token_without_value", {}, {"-f", web, "--token"}, 0, "", token_format, {web_item}},
        {"short_token_without_value", {}, {"-t"}, 0, "", token_format, {}},
        {"proxy_option", {}, {"--proxy", "http://u:p@proxy.test:3128", "-f", web}, 1, "", "",
         {proxy_is("http://u:p@proxy.test:3128"), web_item}},
        // The environment's proxy is read by the entry (proxy_settings.h), not here.
        {"proxy_environment_not_copied", {{"https_proxy", "http://env.proxy:3128"}}, {"-f", web}, 1, "", "", {web_item}},
        {"proxy_2047_accepted", {}, {"--proxy", proxy_2047, "-f", web}, 1, "", "", {proxy_is(proxy_2047), web_item}},
        {"proxy_2048_refused", {}, {"-f", web, "--proxy", proxy_2048}, 0, "", "proxy URL is too long\n", {web_item}},
        {"proxy_without_value", {}, {"-f", web, "--proxy"}, 0, "",
         "proxy format: --proxy http://[user:password@]host:port\n", {web_item}},
        {"serial_255_accepted", {}, {"--serial", serial_255, "-f", web}, 1, "", "", {serial_is(serial_255), web_item}},
        {"serial_256_refused", {}, {"--serial", serial_256, "-f", web}, 0, "", serial_too_long, {}},
        {"serial_without_value", {}, {"-f", web, "--serial"}, 0, "", serial_format, {web_item}},

        {"debug_notice", {}, {"--debug", "-f", web}, 1, debug_notice, "", {debug_on(), web_item}},
        {"diagnose_without_notice", {}, {"-f", web, "--diagnose"}, 1, "", "", {diagnose_on(false), web_item}},
        {"diagnose_json_anywhere", {}, {"--json", "--diagnose", "-f", web}, 1, "", "", {diagnose_on(true), web_item}},
        {"http", {}, {"--http", "-f", web}, 1, http_notice, "", {tls(80, 16), web_item}},
        {"insecure", {}, {"--insecure", "-f", web}, 1, insecure_notice, "", {tls(443, 31), web_item}},
        {"http_then_insecure", {}, {"--http", "--insecure", "-f", web}, 1, http_notice + insecure_notice, "", {tls(80, 30), web_item}},
        {"insecure_then_http", {}, {"--insecure", "--http", "-f", web}, 1, insecure_notice + http_notice, "", {tls(80, 16), web_item}},

        {"forward_http", {}, {"-f", web}, 1, "", "", {web_item}},
        {"forward_tcp_long_option", {}, {"--forward", "ssh:tcp:localhost:22"}, 1, "", "", {item(0, "ssh", 3, "localhost", 22)}},
        {"proto_in_capitals", {}, {"-f", "tls:HTTPS:127.0.0.1:443"}, 1, "", "", {item(0, "tls", 2, "127.0.0.1", 443)}},
        {"proto_mixed_case", {}, {"-f", "raw:TcP:127.0.0.1:9"}, 1, "", "", {item(0, "raw", 3, "127.0.0.1", 9)}},
        // The host ends at the third colon; the rest, "8080::1", is no port.
        {"ipv6_host_ends_at_third_colon", {}, {"-f", "v6:tcp:fe80:8080::1"}, 0, "", port_invalid, {item(0, "v6", 3, "fe80", 0)}},
        {"ipv6_host_rest_is_bad_port", {}, {"-f", "v6:tcp:2001:db8::1"}, 0, "", port_invalid, {item(0, "v6", 3, "2001", 0)}},
        // An IPv6 address goes in brackets, and is stored without them.
        {"ipv6_loopback_in_brackets", {}, {"-f", "web:http:[::1]:80"}, 1, "", "", {item(0, "web", 1, "::1", 80)}},
        {"ipv6_address_in_brackets", {}, {"-f", "cam:tcp:[2001:db8::a:1]:554"}, 1, "", "",
         {item(0, "cam", 3, "2001:db8::a:1", 554)}},
        {"ipv6_mapped_ipv4_in_brackets", {}, {"-f", "m:tcp:[::ffff:127.0.0.1]:22"}, 1, "", "",
         {item(0, "m", 3, "::ffff:127.0.0.1", 22)}},
        {"ipv6_bracket_port_checked", {}, {"-f", "web:http:[::1]:65536"}, 0, "", port_invalid, {item(0, "web", 1, "::1", 0)}},
        {"ipv6_bracket_not_closed", {}, {"-f", "web:http:[::1:80"}, 0, "", format3, {item(0, "web", 1, "", 0)}},
        {"ipv6_bracket_no_colon_after", {}, {"-f", "web:http:[::1]80"}, 0, "", format3, {item(0, "web", 1, "", 0)}},
        {"ipv6_bracket_no_port", {}, {"-f", "web:http:[::1]"}, 0, "", format3, {item(0, "web", 1, "", 0)}},
        {"ipv6_bracket_empty", {}, {"-f", "web:http:[]:80"}, 0, "", format3, {item(0, "web", 1, "", 0)}},
        {"ipv6_bracket_empty_port", {}, {"-f", "web:http:[::1]:"}, 0, "", format4, {item(0, "web", 1, "::1", 0)}},
        {"bracket_holds_ipv4", {}, {"-f", "web:http:[127.0.0.1]:80"}, 0, "", not_ipv6, {item(0, "web", 1, "", 0)}},
        {"bracket_holds_name", {}, {"-f", "web:http:[localhost]:80"}, 0, "", not_ipv6, {item(0, "web", 1, "", 0)}},
        {"bracket_holds_scoped_address", {}, {"-f", "web:http:[fe80::1%eth0]:80"}, 0, "", not_ipv6,
         {item(0, "web", 1, "", 0)}},
        {"port_65536_refused", {}, {"-f", "web:http:127.0.0.1:65536"}, 0, "", port_invalid, {item(0, "web", 1, "127.0.0.1", 0)}},
        // A port is a whole decimal number from 1 to 65535: nothing is cut
        // down to fit, and nothing after a typing error is passed over.
        {"port_70000_refused", {}, {"-f", "web:http:127.0.0.1:70000"}, 0, "", port_invalid, {item(0, "web", 1, "127.0.0.1", 0)}},
        {"port_trailing_text_refused", {}, {"-f", "web:http:127.0.0.1:8080abc"}, 0, "", port_invalid, {item(0, "web", 1, "127.0.0.1", 0)}},
        {"port_blanks_and_sign_refused", {}, {"-f", "web:http:127.0.0.1: +22"}, 0, "", port_invalid, {item(0, "web", 1, "127.0.0.1", 0)}},
        {"port_negative_refused", {}, {"-f", "web:http:127.0.0.1:-1"}, 0, "", port_invalid, {item(0, "web", 1, "127.0.0.1", 0)}},
        {"port_many_digits_refused", {}, {"-f", "web:http:127.0.0.1:123456789012345678901"}, 0, "", port_invalid,
         {item(0, "web", 1, "127.0.0.1", 0)}},
        {"port_1_accepted", {}, {"-f", "web:http:127.0.0.1:1"}, 1, "", "", {item(0, "web", 1, "127.0.0.1", 1)}},
        {"port_65535_accepted", {}, {"-f", "web:http:127.0.0.1:65535"}, 1, "", "", {item(0, "web", 1, "127.0.0.1", 65535)}},
        {"port_zero_refused", {}, {"-f", "web:http:127.0.0.1:0"}, 0, "", port_invalid, {item(0, "web", 1, "127.0.0.1", 0)}},
        {"port_without_digits_refused", {}, {"-f", "web:http:127.0.0.1:http"}, 0, "", port_invalid, {item(0, "web", 1, "127.0.0.1", 0)}},

        {"ten_forwards", {}, numbered_forwards(10), 1, "", "", {numbered_items(10)}},
        {"eleven_forwards_first_ten_read", {}, numbered_forwards(11), 1, "",
         "ignored forward past the tenth: f10:tcp:127.0.0.10:1010\n", {numbered_items(10)}},
        {"twelve_forwards_both_named", {}, plus(numbered_forwards(12), {"stray"}), 1, "",
         "ignored forward past the tenth: f10:tcp:127.0.0.10:1010\n"
         "ignored forward past the tenth: f11:tcp:127.0.0.11:1011\n" + ignored("stray"),
         {numbered_items(10)}},
        {"forward_after_ten_value_examined", {}, plus(numbered_forwards(10), {"-f", "--http"}), 1, http_notice,
         "ignored -f past the tenth forward\n", {numbered_items(10), tls(80, 16)}},
        {"forward_after_ten_without_value", {}, plus(numbered_forwards(10), {"--forward"}), 1, "",
         "ignored --forward: no value after it\n", {numbered_items(10)}},
        {"forward_without_value_skipped", {}, {"-f", web, "-f"}, 1, "", "ignored -f: no value after it\n", {web_item}},
        {"forward_only_option", {}, {"--forward"}, 0, "", "ignored --forward: no value after it\n" + need_forward, {}},

        {"format1_no_colon", {}, {"-f", "web"}, 0, "", format1, {}},
        {"format1_colon_first", {}, {"-f", ":http:127.0.0.1:80"}, 0, "", format1, {}},
        {"format1_empty_value", {}, {"-f", ""}, 0, "", format1, {}},
        {"name_50_accepted", {}, {"-f", name_50 + ":http:127.0.0.1:80"}, 1, "", "", {item(0, name_50, 1, "127.0.0.1", 80)}},
        {"name_51_refused", {}, {"-f", name_51 + ":http:127.0.0.1:80"}, 0, "", name_too_long, {}},
        {"repeated_name_refused", {}, {"-f", web, "-f", "web:tcp:127.0.0.2:22", "--debug"}, 0, "", name_not_unique, {web_item}},
        {"names_case_sensitive", {}, {"-f", web, "-f", "WEB:tcp:127.0.0.2:22"}, 1, "", "",
         {web_item, item(1, "WEB", 3, "127.0.0.2", 22)}},
        {"format2_no_colon", {}, {"-f", "web:http"}, 0, "", format2, {item(0, "web", 0, "", 0)}},
        {"format2_empty_proto", {}, {"-f", "web::127.0.0.1:80"}, 0, "", format2, {item(0, "web", 0, "", 0)}},
        {"proto_unknown", {}, {"-f", "web:ftp:127.0.0.1:21"}, 0, "", bad_proto, {item(0, "web", 0, "", 0)}},
        {"format3_no_colon", {}, {"-f", "web:http:127.0.0.1"}, 0, "", format3, {item(0, "web", 1, "", 0)}},
        {"format3_empty_host", {}, {"-f", "web:http::80"}, 0, "", format3, {item(0, "web", 1, "", 0)}},
        {"host_255_accepted", {}, {"-f", "web:http:" + host_255 + ":80"}, 1, "", "", {item(0, "web", 1, host_255, 80)}},
        {"host_256_refused", {}, {"-f", "web:http:" + host_256 + ":80"}, 0, "", host_too_long, {item(0, "web", 1, "", 0)}},
        {"format4_empty_port", {}, {"-f", "web:http:127.0.0.1:"}, 0, "", format4, {item(0, "web", 1, "127.0.0.1", 0)}},
        // The longest value fits the working buffer and is read to its end
        // (where "80" and its padding are no port).
        {"value_325_read", {}, {"-f", value_325}, 0, "", port_invalid, {item(0, name_50, 3, host_255, 0)}},
        {"value_326_refused", {}, {"-f", value_326}, 0, "", forward_too_long, {}},
        {"refusal_in_second_forward", {}, {"-f", web, "--forward", "web2:http:127.0.0.1", "--http"}, 0, "", format3,
         {web_item, item(1, "web2", 1, "", 0)}},
        // clang-format on
    };
}

struct saved_variable {
    const char *name;
    bool set;
    std::string value;
};

// The parser works on process-wide state: keep what the process had and put
// it back afterwards, and give every test the same starting point.
class parse_args_state : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        saved_settings = read_settings();
        saved_env.clear();
        for (const char *name : env_names) {
            const char *value = getenv(name);
            saved_env.push_back({name, value != nullptr, value ? value : ""});
        }
    }

    static void TearDownTestSuite()
    {
        for (const saved_variable &v : saved_env) {
            if (v.set)
                setenv(v.name, v.value.c_str(), 1);
            else
                unsetenv(v.name);
        }
        write_settings(saved_settings);
    }

    void SetUp() override
    {
        for (const char *name : env_names)
            unsetenv(name);
        write_settings(seed_view());
    }

    void TearDown() override
    {
        for (const char *name : env_names)
            unsetenv(name);
    }

    static settings_view saved_settings;
    static std::vector<saved_variable> saved_env;
};

settings_view parse_args_state::saved_settings;
std::vector<saved_variable> parse_args_state::saved_env;

class parse_args_cases : public parse_args_state, public testing::WithParamInterface<parse_case> {};

TEST_P(parse_args_cases, table)
{
    const parse_case &c = GetParam();
    for (const auto &var : c.env)
        ASSERT_EQ(0, setenv(var.first, var.second.c_str(), 1));

    parse_result r = run_parse(c.args);

    EXPECT_EQ(c.result, r.result);
    EXPECT_EQ(c.out, r.out);
    EXPECT_EQ(c.err, r.err);
    settings_view want = seed_view();
    for (const edit &change : c.changes)
        change(want);
    compare(want, read_settings());
}

std::string case_name(const testing::TestParamInfo<parse_case> &param)
{
    return param.param.label;
}

INSTANTIATE_TEST_SUITE_P(all, parse_args_cases, testing::ValuesIn(cases()), case_name);

// State kept between calls must not leak from one parse into the next: the
// forward count, the names read (for uniqueness) and the debug request start
// afresh, and only the protocols of the old items are cleared.
TEST_F(parse_args_state, second_parse_starts_afresh)
{
    parse_result first = run_parse({"--debug", "-f", "a:http:127.0.0.1:80", "-f", "b:tcp:127.0.0.2:22"});
    ASSERT_EQ(1, first.result);

    parse_result second = run_parse({"-f", "b:https:127.0.0.3:443"});
    EXPECT_EQ(1, second.result);
    EXPECT_EQ("", second.out);
    EXPECT_EQ("", second.err);

    settings_view want = seed_view();
    want.forwards[0] = {"b", 2, "127.0.0.3", 443};
    want.forwards[1] = {"b", 0, "127.0.0.2", 22};
    compare(want, read_settings());
}

// Item 10 is beyond the usable ten and is never written, even when stale.
TEST_F(parse_args_state, reset_clears_only_usable_protocols)
{
    settings_view stale = seed_view();
    for (size_t i = 0; i < stale.forwards.size(); ++i)
        stale.forwards[i] = {"old" + std::to_string(i), 3, "127.0.0.9", 9};
    write_settings(stale);

    parse_result r = run_parse({});
    EXPECT_EQ(0, r.result);
    EXPECT_EQ(need_forward, r.err);

    settings_view want = stale;
    for (size_t i = 0; i < Pontra::forward_list_max_used; ++i)
        want.forwards[i].protocol = 0;
    compare(want, read_settings());
}

}  // namespace
