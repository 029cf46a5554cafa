// Which line each failed or successful attempt gets: a new cause at once, the
// same cause counted and said again at most every five minutes, the first
// success after failures said once.
#include <gtest/gtest.h>

#include <vector>

#include "tunnel/core/attempt_report.h"

using namespace Pontra;

namespace {

constexpr int64_t s = 1000;
constexpr int64_t min = 60 * s;

constexpr attempt_stage tls = attempt_stage::tls;
constexpr attempt_stage resolve = attempt_stage::resolve;
constexpr attempt_stage http = attempt_stage::http;
constexpr report_level warning = report_level::warning;
constexpr report_level info = report_level::info;
constexpr report_level none = report_level::none;

const attempt_next retry_in_2s{next_kind::retry, 1500};

// One event of a sequence: a failure (ok false) or a success at at_ms, and
// the line expected of it ("" with none).
struct step {
    int64_t at_ms;
    bool ok;
    attempt_stage stage;
    const char *cause;
    report_level level;
    const char *line;
};

struct sequence_case {
    const char *name;
    attempt_service service;
    std::vector<step> steps;
};

const char *expired = "certificate has expired";
const char *unknown_name = "Name or service not known";

const std::vector<sequence_case> sequences = {
    {"new cause at once, success after it",
     attempt_service::token,
     {
         {0, false, tls, expired, warning,
          "Attempt failed: token service api.test:443, TLS: certificate has expired; next attempt in 2 s"},
         {12 * s, true, tls, "", info,
          "Connected: token service api.test:443 after 1 failed attempts in 12 s"},
     }},
    {"the same cause counted, said again after five minutes",
     attempt_service::proxy_api,
     {
         {0, false, http, "503 Service Unavailable", warning,
          "Attempt failed: proxy API api.test:443, HTTP status: 503 Service Unavailable; next attempt in 2 "
          "s"},
         {5 * s, false, http, "503 Service Unavailable", none, ""},
         {5 * min - 1, false, http, "503 Service Unavailable", none, ""},
         {5 * min, false, http, "503 Service Unavailable", warning,
          "Still failing: proxy API api.test:443, HTTP status: 503 Service Unavailable (4 attempts in 5 "
          "min); "
          "next attempt in 2 s"},
         {9 * min, false, http, "503 Service Unavailable", none, ""},
         {10 * min, false, http, "503 Service Unavailable", warning,
          "Still failing: proxy API api.test:443, HTTP status: 503 Service Unavailable (6 attempts in 10 "
          "min); "
          "next attempt in 2 s"},
         {11 * min, true, http, "", info,
          "Connected: proxy API api.test:443 after 6 failed attempts in 11 min"},
     }},
    {"a changed cause said at once, the count restarts",
     attempt_service::websocket,
     {
         {0, false, resolve, unknown_name, warning,
          "Attempt failed: tunnel WebSocket api.test:443, name resolution: Name or service not known; "
          "next attempt in 2 s"},
         {3 * s, false, tls, expired, warning,
          "Attempt failed: tunnel WebSocket api.test:443, TLS: certificate has expired; next attempt in 2 s"},
         {6 * s, false, resolve, unknown_name, warning,
          "Attempt failed: tunnel WebSocket api.test:443, name resolution: Name or service not known; "
          "next attempt in 2 s"},
         {6 * min, false, resolve, unknown_name, warning,
          "Still failing: tunnel WebSocket api.test:443, name resolution: Name or service not known "
          "(2 attempts in 5 min); next attempt in 2 s"},
     }},
    {"the same words at another stage are another cause",
     attempt_service::token,
     {
         {0, false, http, "x", warning,
          "Attempt failed: token service api.test:443, HTTP status: x; next attempt in 2 s"},
         {1 * s, false, tls, "x", warning,
          "Attempt failed: token service api.test:443, TLS: x; next attempt in 2 s"},
     }},
    {"a success without failures says nothing; after one the cause is new again",
     attempt_service::token,
     {
         {0, true, tls, "", none, ""},
         {1 * s, false, tls, expired, warning,
          "Attempt failed: token service api.test:443, TLS: certificate has expired; next attempt in 2 s"},
         {2 * s, true, tls, "", info, "Connected: token service api.test:443 after 1 failed attempts in 1 s"},
         {3 * s, false, tls, expired, warning,
          "Attempt failed: token service api.test:443, TLS: certificate has expired; next attempt in 2 s"},
         {4 * s, true, tls, "", info, "Connected: token service api.test:443 after 1 failed attempts in 1 s"},
         {5 * s, true, tls, "", none, ""},
     }},
};

TEST(AttemptReport, Sequences)
{
    for (const sequence_case &c : sequences) {
        attempt_reporter reporter(c.service);
        for (size_t i = 0; i < c.steps.size(); i++) {
            const step &e = c.steps[i];
            report_line line =
                e.ok ? reporter.succeeded("api.test", 443, e.at_ms)
                     : reporter.failed({e.stage, e.cause, "api.test", 443}, retry_in_2s, e.at_ms);
            EXPECT_EQ(line.level, e.level) << c.name << ", step " << i;
            EXPECT_EQ(line.text, e.line) << c.name << ", step " << i;
        }
    }
}

TEST(AttemptReport, NextStepWords)
{
    struct next_case {
        attempt_next next;
        const char *words;
    } cases[] = {
        {{next_kind::retry, 1000}, "next attempt in 1 s"},
        {{next_kind::retry, 1001}, "next attempt in 2 s"},
        {{next_kind::retry, 0}, "next attempt in 0 s"},
        {{next_kind::endpoint_again, 4200}, "new endpoint request in 5 s"},
        {{next_kind::afresh, 300000}, "provisioning afresh in 300 s"},
        {{next_kind::none, 5000}, "no further attempt"},
    };
    for (const next_case &c : cases)
        EXPECT_EQ(next_words(c.next), c.words);
}

TEST(AttemptReport, StatusWords)
{
    struct status_case {
        int status;
        const char *words;
    } cases[] = {
        {401, "401 Unauthorized"},        {403, "403 Forbidden"}, {404, "404 Not Found"},
        {503, "503 Service Unavailable"}, {418, "418"},           {0, "0"},
    };
    for (const status_case &c : cases)
        EXPECT_EQ(status_words(c.status), c.words);
}

TEST(AttemptReport, DurationWords)
{
    struct duration_case {
        int64_t ms;
        const char *words;
    } cases[] = {
        {-5, "0 s"},
        {0, "0 s"},
        {999, "0 s"},
        {12 * s, "12 s"},
        {119 * s, "119 s"},
        {2 * min, "2 min"},
        {3 * min + 59 * s, "3 min"},
        {90 * min, "90 min"},
    };
    for (const duration_case &c : cases)
        EXPECT_EQ(duration_words(c.ms), c.words) << c.ms;
}

TEST(AttemptReport, Labels)
{
    struct label_case {
        attempt_stage stage;
        const char *words;
        const char *label;
    } stages[] = {
        {attempt_stage::resolve, "name resolution", "resolve"},
        {attempt_stage::connect, "TCP connect", "connect"},
        {attempt_stage::tls, "TLS", "tls"},
        {attempt_stage::http, "HTTP status", "http"},
        {attempt_stage::upgrade, "upgrade", "upgrade"},
        {attempt_stage::closed, "closed by the cloud", "closed"},
        {attempt_stage::silent, "no traffic", "silent"},
    };
    for (const label_case &c : stages) {
        EXPECT_STREQ(stage_words(c.stage), c.words);
        EXPECT_STREQ(stage_label(c.stage), c.label);
    }
    EXPECT_STREQ(service_label(attempt_service::token), "token");
    EXPECT_STREQ(service_label(attempt_service::proxy_api), "proxy_api");
    EXPECT_STREQ(service_label(attempt_service::websocket), "websocket");
}

}  // namespace
