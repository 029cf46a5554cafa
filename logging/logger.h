// Logging facade: named spdlog loggers that share one asynchronous writer
// thread, one distributing sink and one line format.
//
// Every logger handed out by `qel::logger::instance` is a clone of the
// asynchronous logger "default", so all of them write through `dist_sink_`
// to the same children (console always; syslog, rotating file and TCP when
// configured). Callers only format and queue their message; the writer's
// single thread writes the sinks, and a registry thread flushes every logger
// once a second.
//
// The writer's queue holds up to 8,192 messages and a caller waits while it
// is full, so no message is dropped. Its memory follows what it holds
// (logging/block_queue.h): spdlog's own pool builds all 8,192 slots up front,
// about 3.3 MiB that an idle agent would never use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <spdlog/logger.h>

#if defined(SPDLOG_COMPILED_LIB) && !defined(SPDLOG_SHARED_LIB)
// Logging libraries compiled into the program (logging/compiled_in.cpp): the
// formatting engine behind every log call is compiled there, once, rather
// than again in each file that logs.
FMT_BEGIN_NAMESPACE
namespace detail {
extern template void vformat_to<char>(buffer<char> &, basic_string_view<char>,
                                      basic_format_args<FMT_BUFFER_CONTEXT(char)>, locale_ref);
}  // namespace detail
FMT_END_NAMESPACE
#endif

// Forward declarations keep the sink headers (and the macros that
// <syslog.h> brings with them) out of every file that merely logs.
namespace spdlog {
namespace details {
struct console_mutex;
}  // namespace details
namespace sinks {
template <typename Mutex> class dist_sink;
template <typename ConsoleMutex> class ansicolor_stdout_sink;
template <typename Mutex> class syslog_sink;
template <typename Mutex> class rotating_file_sink;
template <typename Mutex> class tcp_sink;
}  // namespace sinks
}  // namespace spdlog

namespace qel {

// The queue and thread that write every line (logger.cpp).
class log_writer;

class logger {
public:
    // Returns the registered logger called `name`, creating it on first
    // request. The first call in a process also builds the shared pool,
    // sinks, the logger "default" and the one-second flusher. Not guarded
    // against concurrent first calls: the process makes its first call
    // during static initialisation, before any thread of its own exists.
    // Throws whatever a syslog or file sink throws when it cannot be made.
    static std::shared_ptr<spdlog::logger> instance(std::string name);

    // Sets up the shared machinery unless "default" is registered, then
    // registers a clone of "default" under `name`. For `instance` only.
    explicit logger(std::string name);

    // (Re)builds the children of `dist_sink_` from the settings below,
    // removing exactly the sinks an earlier build added. For the
    // constructor only.
    static void _reset_sinks();

    // Lets every registered logger and the distributing sink pass `level`
    // and above: for a front end's own verbosity switch.
    static void set_level_everywhere(int level);

    // The text of the latest warning or error written (empty before any),
    // cut to fit `size` with its NUL. Safe from any thread.
    static void last_warning(char *out, std::size_t size);

    // Settings. They are read only while the shared machinery is built, so
    // changing them later has no effect unless "default" is dropped from
    // spdlog's registry and `instance` is asked for a new name.
    static int default_loglevel_;             // spdlog level value, 2 = info
    static std::string log_pattern_;          // line format of every sink
    static std::string journal_pattern_;      // the console's, on a stream to the journal ("%J": "<N>")
    static std::string syslog_ident_;         // non-empty: add a syslog sink
    static std::string logfile_path_;         // non-empty: add a rotating file
    static std::uint32_t logfile_max_size_;   // bytes before the file rotates
    static std::uint32_t logfile_max_files_;  // rotated files kept
    static bool tcp_logsink_enabled_;         // true: add a TCP sink
    static std::string tcp_logsink_host_;
    static std::uint16_t tcp_logsink_port_;

    // Shared sinks. The console, syslog, file and TCP sinks are children of
    // `dist_sink_`; an empty handle means that sink is not attached.
    static std::shared_ptr<spdlog::sinks::dist_sink<std::mutex>> dist_sink_;
    static std::shared_ptr<spdlog::sinks::ansicolor_stdout_sink<spdlog::details::console_mutex>>
        console_sink_;
    static std::shared_ptr<spdlog::sinks::syslog_sink<std::mutex>> syslog_sink_;
    static std::shared_ptr<spdlog::sinks::rotating_file_sink<std::mutex>> file_sink_;
    static std::shared_ptr<spdlog::sinks::tcp_sink<std::mutex>> tcp_sink_;

    // Queue capacity in messages: a caller waits while this many wait.
    static constexpr std::size_t queue_messages = 8192;

private:
    // Keeps the writer alive while this object sets up loggers on it.
    std::shared_ptr<log_writer> writer;
};

}  // namespace qel

// The process logger "pontra-app", built during static initialisation.
extern std::shared_ptr<spdlog::logger> logger;
