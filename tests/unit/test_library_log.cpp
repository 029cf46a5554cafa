// libwebsockets' log through the process logger: the level of each library
// bit, the mask, the text written, and lines written through the library's
// own calls from several threads arriving once each (or counted) with the
// peer being served.
#include "tunnel/core/library_log.h"

#include <gtest/gtest.h>

#include <libwebsockets.h>

#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"

namespace {

TEST(library_log, each_library_level_has_the_loggers_level)
{
    const struct {
        int bit;
        spdlog::level::level_enum level;
    } cases[] = {
        {LLL_ERR, spdlog::level::err},       {LLL_WARN, spdlog::level::warn},
        {LLL_NOTICE, spdlog::level::info},   {LLL_USER, spdlog::level::info},
        {LLL_INFO, spdlog::level::debug},    {LLL_DEBUG, spdlog::level::debug},
        {LLL_PARSER, spdlog::level::debug},  {LLL_HEADER, spdlog::level::debug},
        {LLL_CLIENT, spdlog::level::debug},  {LLL_THREAD, spdlog::level::debug},
        {LLL_LATENCY, spdlog::level::debug}, {LLL_EXT, spdlog::level::debug},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Pontra::library_log_level(c.bit), c.level) << "bit " << c.bit;
}

TEST(library_log, the_mask_widens_only_for_debug_and_never_to_the_payload_dumps)
{
    EXPECT_EQ(Pontra::library_log_mask(false), LLL_ERR | LLL_WARN | LLL_USER);
    EXPECT_EQ(Pontra::library_log_mask(true), LLL_ERR | LLL_WARN | LLL_USER | LLL_NOTICE | LLL_INFO);
}

TEST(library_log, text_loses_its_line_ends_and_names_the_peer)
{
    const struct {
        const char *line;
        const char *peer;
        const char *text;
    } cases[] = {
        {"SSL error: certificate has expired (preverify_ok=0;err=10;depth=0)\n", "api.test:443",
         "SSL error: certificate has expired (preverify_ok=0;err=10;depth=0) [api.test:443]"},
        {"Starting Pontra Client\n", "", "Starting Pontra Client"},
        {"two breaks\r\n\n", nullptr, "two breaks"},
        {"\n", "", ""},
        {"no break", "h:1", "no break [h:1]"},
        {"inner\nbreak\n", "", "inner\nbreak"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Pontra::library_log_text(c.line, c.peer), c.text) << c.line;
}

TEST(library_log, the_agents_own_lines_are_told_from_the_librarys)
{
    const struct {
        int bit;
        const char *line;
        bool own;
    } cases[] = {
        {LLL_USER, "Starting Pontra Client\n", true},
        {LLL_WARN, "_websocket_callback: upgrade refused\n", true},
        {LLL_ERR, "_websocket_connect: connection attempts exhausted\n", true},
        {LLL_ERR, "SSL error: certificate has expired (preverify_ok=0;err=10;depth=0)\n", false},
        {LLL_ERR, "lws_interface_to_sa: unable to getifaddrs: errno 97\n", false},
        {LLL_WARN, "__lws_websocket_callback: no\n", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Pontra::library_log_is_own(c.bit, c.line), c.own) << c.line;
}

// The hook from several threads at once, while a peer is being served: a
// library line said twenty times is written once, an own line every time,
// each at its level and naming the peer.
TEST(library_log, lines_from_several_threads_are_written_once_each_with_the_peer)
{
    auto log = log_capture::attach();
    Pontra::library_log_peer_set("api.test", 443);
    constexpr int threads = 4, each = 5;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; t++) {
        writers.emplace_back([] {
            for (int i = 0; i < each; i++) {
                Pontra::library_log_emit(LLL_ERR,
                                         "SSL error: unit test expired (preverify_ok=0;err=10;depth=0)\n");
                Pontra::library_log_emit(LLL_WARN, "_websocket_callback: unit test own line\n");
            }
        });
    }
    for (auto &w : writers)
        w.join();
    Pontra::library_log_peer_clear();

    const std::string library = "SSL error: unit test expired (preverify_ok=0;err=10;depth=0) [api.test:443]";
    EXPECT_EQ(log->count(library, spdlog::level::err), 1u);
    EXPECT_EQ(log->count(library), 1u);
    EXPECT_EQ(log->count("_websocket_callback: unit test own line [api.test:443]", spdlog::level::warn),
              static_cast<size_t>(threads * each));
    log->detach();
}

// The library's own log calls go through the hook once it is installed, at
// the mask for the logger's level (info here).
TEST(library_log, the_librarys_calls_reach_the_logger)
{
    auto log = log_capture::attach();
    Pontra::library_log_install();
    Pontra::library_log_peer_set("2001:db8::5", 8443);
    lwsl_err("unit test library error\n");
    Pontra::library_log_peer_clear();
    lwsl_user("unit test user line\n");
    lwsl_user("unit test user line\n");
    lwsl_notice("unit test notice, left out below debug\n");
    // At debug the library's notices come too, each time: only warnings and
    // errors are held back.
    const spdlog::level::level_enum level = logger->level();
    logger->set_level(spdlog::level::debug);
    Pontra::library_log_install();
    lwsl_notice("unit test notice at debug\n");
    lwsl_notice("unit test notice at debug\n");
    logger->set_level(level);

    EXPECT_EQ(log->count("unit test library error [[2001:db8::5]:8443]", spdlog::level::err), 1u);
    EXPECT_EQ(log->count("unit test user line", spdlog::level::info), 2u) << "the agent's own, each written";
    EXPECT_EQ(log->count("unit test user line ["), 0u) << "no peer once it is cleared";
    EXPECT_EQ(log->count("unit test notice, left out"), 0u);
    EXPECT_EQ(log->count("unit test notice at debug", spdlog::level::info), 2u);
    log->detach();
    lws_set_log_level(LLL_ERR | LLL_WARN | LLL_NOTICE, lwsl_emit_stderr);
}

}  // namespace
