// What --diagnose reports: one step per line as it completes, or, for fleet
// tools, one JSON document at the end; and the exit status, which names the
// stage that failed.
//
// The report holds no credential: callers put figures in it (host names,
// addresses, times, statuses, sizes), never a token, anything decoded from
// one but the proxy API's host, a password or an answer body.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

// The exit statuses of --diagnose. 1 and 2 are those of a run; the others
// name the first stage that failed, in the order a run meets them. A wrong
// clock counts only when nothing else failed (it shows as a TLS failure
// otherwise), and a forward only when the tunnel came up.
enum class diagnosis_stage : int {
    passed = 0,
    identity = 1,         // no serial: /etc/hostname unreadable or without one
    settings = 2,         // an option or variable refused
    clock = 3,            // the system clock reads a year before the build's
    outbound_proxy = 4,   // the HTTP proxy: not reached, CONNECT refused, 407
    name_resolution = 5,  // a cloud host name does not resolve
    tcp = 6,              // no TCP connection to a cloud host
    tls = 7,              // TLS handshake or certificate refused
    token_service = 8,    // no usable token: a refusal, a busy service, a bad answer
    proxy_api = 9,        // no usable endpoint: 404, 403, a busy service, a bad answer
    upgrade = 10,         // the WebSocket upgrade refused, or the tunnel cut short
    forward = 11,         // a forward refused, timed out or unresolvable
};

// The stage's word in the JSON document ("name_resolution").
const char *diagnosis_stage_word(diagnosis_stage stage);

// One figure of a step: a text, a number or a list of texts.
struct diagnosis_figure {
    enum class kind { text, number, list };
    std::string key;
    kind type = kind::text;
    std::string text;
    double number = 0;
    std::vector<std::string> list;
};

struct diagnosis_step {
    enum class outcome { ok, failed, skipped };
    std::string target;  // what is checked: "token service", "forward web"
    std::string name;    // the step: "name resolution", "TLS"
    outcome result = outcome::ok;
    diagnosis_stage stage = diagnosis_stage::passed;  // what a failure counts as
    std::string summary;                              // the figures in words, for the line
    std::string error;
    std::string advice;  // what to do, or what a normal run would do next
    std::vector<diagnosis_figure> figures;

    diagnosis_step(std::string target_, std::string name_)
        : target(std::move(target_)), name(std::move(name_))
    {
    }
    diagnosis_step &text(const char *key, std::string value);
    diagnosis_step &number(const char *key, double value);
    diagnosis_step &list(const char *key, std::vector<std::string> values);
};

class diagnosis_report {
public:
    // Lines (or, with json, the document at finish) go to out.
    diagnosis_report(FILE *out, bool json) : out_(out), json_(json) {}

    // Each records the step and, in the text form, prints its line at once,
    // so that a step that hangs shows where.
    void ok(diagnosis_step step, std::string summary);
    void fail(diagnosis_step step, diagnosis_stage stage, std::string error, std::string advice);
    void skip(diagnosis_step step, std::string why);

    // A line of its own that is no step (the settings in use).
    void note(const std::string &line);

    // 0 when every step passed, else the stage of the first failure (the
    // clock's only when nothing else failed).
    int exit_status() const;
    // Prints the result line, or the whole JSON document.
    void finish();

private:
    void print_line(const diagnosis_step &step);

    FILE *out_;
    bool json_;
    std::vector<diagnosis_step> steps_;
    std::vector<std::string> notes_;
};

// Milliseconds with one decimal for the lines: "0.4 ms", "12 ms", "1520 ms".
std::string diagnosis_ms_text(double ms);
