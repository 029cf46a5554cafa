// The readiness and metrics endpoint's answers to request heads, without a
// socket: which method and path reach which answer, and what each answer
// holds.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tunnel/core/version.h"
#include "tunnel/health/health_endpoint.h"

using namespace Pontra;

namespace {

// 2026-12-17 12:03:44 UTC
constexpr int64_t at_ms = 1797509024000;

agent_state in_phase(tunnel_phase phase)
{
    agent_state s;
    s.phase = phase;
    snprintf(s.host, sizeof(s.host), "%s", "proxy.example.net");
    s.websocket_connects = 3;
    return s;
}

TEST(HealthRoute, MethodAndPathChooseTheAnswer)
{
    struct row {
        health_method method;
        const char *path;
        health_route route;
    };
    const row rows[] = {
        {health_method::get, "/ready", health_route::ready},
        {health_method::head, "/ready", health_route::ready},
        {health_method::get, "/metrics", health_route::metrics},
        {health_method::head, "/metrics", health_route::metrics},
        // methods other than GET and HEAD are refused on every path
        {health_method::other, "/ready", health_route::not_found},
        {health_method::other, "/metrics", health_route::not_found},
        {health_method::other, "/", health_route::not_found},
        // paths: exact, case and all
        {health_method::get, "/", health_route::not_found},
        {health_method::get, "/ready/", health_route::not_found},
        {health_method::get, "/readyz", health_route::not_found},
        {health_method::get, "//ready", health_route::not_found},
        {health_method::get, "/Ready", health_route::not_found},
        {health_method::head, "/METRICS", health_route::not_found},
        {health_method::get, "/metrics/x", health_route::not_found},
        {health_method::get, "ready", health_route::not_found},
        // malformed heads: no path, an empty one, stray bytes after it
        {health_method::get, nullptr, health_route::not_found},
        {health_method::head, nullptr, health_route::not_found},
        {health_method::get, "", health_route::not_found},
        {health_method::get, "/ready ", health_route::not_found},
        {health_method::get, "/ready\r", health_route::not_found},
        {health_method::get, "/metrics HTTP/1.1", health_route::not_found},
    };
    for (const row &r : rows)
        EXPECT_EQ(health_route_of(r.method, r.path), r.route)
            << "method " << static_cast<int>(r.method) << " path " << (r.path ? r.path : "(none)");
}

TEST(HealthAnswer, ReadyIsOkOnlyWhileTheTunnelIsUp)
{
    struct row {
        tunnel_phase phase;
        unsigned int status;
    };
    const row rows[] = {
        {tunnel_phase::up, 200},       {tunnel_phase::starting, 503},   {tunnel_phase::token, 503},
        {tunnel_phase::endpoint, 503}, {tunnel_phase::connecting, 503},
    };
    for (const row &r : rows) {
        const agent_state state = in_phase(r.phase);
        const health_answer answer = health_answer_for(health_route::ready, state, at_ms);
        EXPECT_EQ(answer.status, r.status) << static_cast<int>(r.phase);
        EXPECT_STREQ(answer.type, "application/json");
        EXPECT_EQ(answer.body, state_ready_json(state, at_ms));
    }
}

TEST(HealthAnswer, MetricsAndNotFound)
{
    const agent_state state = in_phase(tunnel_phase::connecting);

    const health_answer metrics = health_answer_for(health_route::metrics, state, at_ms);
    EXPECT_EQ(metrics.status, 200u);
    EXPECT_STREQ(metrics.type, "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_EQ(metrics.body, state_metrics_text(state, agent_version));
    EXPECT_NE(metrics.body.find(agent_version), std::string::npos);

    const health_answer missing = health_answer_for(health_route::not_found, state, at_ms);
    EXPECT_EQ(missing.status, 404u);
    EXPECT_STREQ(missing.type, "text/plain; charset=utf-8");
    EXPECT_EQ(missing.body, "not found\n");
}

}  // namespace
