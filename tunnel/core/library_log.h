// libwebsockets' own log, written through the process logger: one format,
// one set of sinks and the journal's priorities for the library's lines as
// for ours, where the library alone would write them on standard error with
// a timestamp and level of its own.
//
// The library's hook is given a level bit and the bare message text (no
// connection), so the host it concerns comes from the "peer being served":
// provisioning names its host while its HTTPS request is in flight, and the
// hook appends " [host:port]" to every line meanwhile. The library repeats
// its TLS complaint at every attempt: the same warning or error line again
// within 5 min is counted, not written, and the count is said when it is
// written again. Lines below warning, and the agent's own lines written
// through the library's calls, are never held back.
//
// Every function is safe from any thread: the hook's state is under one
// lock, and the logger queues the line. The library itself is not: built for
// one service thread, it formats every line into one static buffer before
// calling the hook, so two threads in its log calls at once may swap their
// texts. Every call of ours is made on the thread that runs the loop, or
// before that thread starts.
#pragma once

#include <cstddef>
#include <string>

#include <spdlog/common.h>

namespace Pontra {

// The logger level of a libwebsockets level bit (LLL_*): ERR error, WARN
// warning, NOTICE and USER info, every other bit debug.
spdlog::level::level_enum library_log_level(int lws_level);

// The bits the library writes: errors, warnings and the user level; with
// notices and information as well when the agent logs at debug. Never the
// library's debug level: the client hex-dumps every payload it sends there,
// and payloads are the camera's own traffic, credentials included.
int library_log_mask(bool agent_debug);

// The text written for one library line: its line breaks at the end
// removed, then " [peer]" when `peer` is not empty.
std::string library_log_text(const char *line, const char *peer);

// True for a line of the agent's own, written through the library's log
// calls (the user level, or a line that starts with one of the client's
// callback names): each such line is written every time.
bool library_log_is_own(int lws_level, const char *line);

// The hook itself: writes one line the library hands over at its level
// bit (held back or counted as said above).
void library_log_emit(int lws_level, const char *line);

// Sets the library's log to the mask for the process logger's level now,
// through the hook.
void library_log_install();

// The host that the library's lines are about until cleared; `host` is
// copied (cut to 255 bytes).
void library_log_peer_set(const char *host, int port);
void library_log_peer_clear();

// The agent's own lines from parts that include no libwebsockets header
// (wire/): written through the library's log call exactly as its warning
// and hex-dump macros would, so that they take the same mask and hook as
// the lines written with the macros.
void library_log_warn(const char *format, ...) __attribute__((format(printf, 1, 2)));
// At the library's debug level, which library_log_mask never lets through.
void library_log_hexdump_debug(const void *data, size_t len);

}  // namespace Pontra
