#include "tunnel/core/library_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <libwebsockets.h>

#include "logging/logger.h"
#include "logging/repeat_filter.h"

namespace Pontra {

namespace {

// The names the client's own lines through the library begin with.
const char *const own_line_heads[] = {"_websocket_callback: ", "_websocket_connect: "};

struct hook_state {
    std::mutex lock;
    char peer[262] = {};
    qel::repeat_filter repeats;
};

hook_state &state()
{
    // Built on first use and never destroyed: the library may still log
    // while the program's statics are being torn down.
    static hook_state *the_state = new hook_state();
    return *the_state;
}

}  // namespace

void library_log_emit(int lws_level, const char *line)
{
    // Called from C: nothing may be thrown out of here.
    try {
        const spdlog::level::level_enum level = library_log_level(lws_level);
        if (!line || !logger || !logger->should_log(level))
            return;
        // Only warnings and errors are held back: the lines a debug run
        // adds come in sequences worth reading whole, and their churn would
        // push the repeated warnings out of the filter's table.
        const bool held_back_if_repeated =
            level >= spdlog::level::warn && !library_log_is_own(lws_level, line);
        std::string text;
        qel::repeat_filter::verdict verdict;
        {
            hook_state &s = state();
            std::lock_guard<std::mutex> hold(s.lock);
            text = library_log_text(line, s.peer);
            if (held_back_if_repeated)
                verdict = s.repeats.offer(text, qel::repeat_filter::clock::now());
        }
        if (verdict.write)
            logger->log(level, "{}{}", text, qel::repeat_filter::count_note(verdict));
    } catch (...) {
    }
}

spdlog::level::level_enum library_log_level(int lws_level)
{
    if (lws_level & LLL_ERR)
        return spdlog::level::err;
    if (lws_level & LLL_WARN)
        return spdlog::level::warn;
    if (lws_level & (LLL_NOTICE | LLL_USER))
        return spdlog::level::info;
    return spdlog::level::debug;
}

int library_log_mask(bool agent_debug)
{
    int mask = LLL_ERR | LLL_WARN | LLL_USER;
    if (agent_debug)
        mask |= LLL_NOTICE | LLL_INFO;
    return mask;
}

std::string library_log_text(const char *line, const char *peer)
{
    size_t n = line ? std::strlen(line) : 0;
    while (n && (line[n - 1] == '\n' || line[n - 1] == '\r'))
        n--;
    std::string text(line ? line : "", n);
    if (peer && peer[0]) {
        text += " [";
        text += peer;
        text += ']';
    }
    return text;
}

bool library_log_is_own(int lws_level, const char *line)
{
    if (lws_level & LLL_USER)
        return true;
    for (const char *head : own_line_heads) {
        if (std::strncmp(line, head, std::strlen(head)) == 0)
            return true;
    }
    return false;
}

void library_log_install()
{
    lws_set_log_level(library_log_mask(logger && logger->should_log(spdlog::level::debug)), library_log_emit);
}

void library_log_peer_set(const char *host, int port)
{
    hook_state &s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    const char *name = host ? host : "";
    // An IPv6 address keeps its port apart in brackets.
    if (std::strchr(name, ':'))
        std::snprintf(s.peer, sizeof(s.peer), "[%.255s]:%d", name, port);
    else
        std::snprintf(s.peer, sizeof(s.peer), "%.255s:%d", name, port);
}

void library_log_peer_clear()
{
    hook_state &s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    s.peer[0] = '\0';
}

void library_log_warn(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    _lws_logv(LLL_WARN, format, args);
    va_end(args);
}

void library_log_hexdump_debug(const void *data, size_t len)
{
    lwsl_hexdump_level(LLL_DEBUG, data, len);
}

}  // namespace Pontra
