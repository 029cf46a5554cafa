#include "logging/logger.h"

#include <syslog.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <exception>
#include <utility>

#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/cfg/env.h>
#include <spdlog/details/console_globals.h>
#include <spdlog/details/registry.h>
#include <spdlog/details/thread_pool.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/syslog_sink.h>
#include <spdlog/sinks/tcp_sink.h>
#include <spdlog/spdlog.h>

namespace qel {

namespace {

constexpr std::size_t queue_messages = 8192;
constexpr std::size_t worker_threads = 1;
const char default_logger_name[] = "default";

// The distributing sink, which also keeps the text of the latest warning or
// error that went through it (for the agent's health reports). It runs on
// the writer thread; the text is read under the sink's own lock.
class recording_dist_sink : public spdlog::sinks::dist_sink<std::mutex> {
public:
    void copy_last_warning(char *out, std::size_t size)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::size_t n = last_len_ < size ? last_len_ : size - 1;
        std::memcpy(out, last_, n);
        out[n] = '\0';
    }

protected:
    void sink_it_(const spdlog::details::log_msg &msg) override
    {
        if (msg.level >= spdlog::level::warn && msg.level <= spdlog::level::critical) {
            std::size_t n = msg.payload.size() < sizeof(last_) ? msg.payload.size() : sizeof(last_);
            // Lines end without their breaks.
            while (n && (msg.payload.data()[n - 1] == '\n' || msg.payload.data()[n - 1] == '\r'))
                n--;
            std::memcpy(last_, msg.payload.data(), n);
            last_len_ = n;
        }
        dist_sink<std::mutex>::sink_it_(msg);
    }

private:
    char last_[255] = {};
    std::size_t last_len_ = 0;
};

spdlog::level::level_enum to_level(int value)
{
    return static_cast<spdlog::level::level_enum>(value);
}

} // namespace

// The settings and handles are defined ahead of ::logger at the end of this
// file: objects of one file are initialised in order, so the process logger
// built there sees their defaults. The handles are constant-initialised.
int logger::default_loglevel_ = spdlog::level::info;
std::string logger::log_pattern_ = "%Y:%m:%d %H:%M:%S.%e [%=20n] [%=6t] %^%=7l%$ %v";
std::string logger::syslog_ident_;
std::string logger::logfile_path_;
std::uint32_t logger::logfile_max_size_ = 0;
std::uint32_t logger::logfile_max_files_ = 0;
bool logger::tcp_logsink_enabled_ = false;
std::string logger::tcp_logsink_host_;
std::uint16_t logger::tcp_logsink_port_ = 0;

std::shared_ptr<spdlog::sinks::dist_sink<std::mutex>> logger::dist_sink_;
std::shared_ptr<spdlog::sinks::ansicolor_stdout_sink<spdlog::details::console_mutex>> logger::console_sink_;
std::shared_ptr<spdlog::sinks::syslog_sink<std::mutex>> logger::syslog_sink_;
std::shared_ptr<spdlog::sinks::rotating_file_sink<std::mutex>> logger::file_sink_;
std::shared_ptr<spdlog::sinks::tcp_sink<std::mutex>> logger::tcp_sink_;

std::shared_ptr<spdlog::logger> logger::instance(std::string name)
{
    if (auto existing = spdlog::get(name)) {
        return existing;
    }
    // Only the constructor's side effects matter: it registers the logger.
    logger{name};
    return spdlog::get(name);
}

logger::logger(std::string name)
{
    auto default_logger = spdlog::get(default_logger_name);
    if (!default_logger) {
        auto &registry = spdlog::details::registry::instance();
        spdlog::init_thread_pool(queue_messages, worker_threads);
        {
            std::lock_guard<std::recursive_mutex> lock(registry.tp_mutex());
            thread_pool = registry.get_tp();
        }

        _reset_sinks();

        // The blocking policy makes a caller wait while the queue is full,
        // so no message is ever dropped.
        auto async = std::make_shared<spdlog::async_logger>(
            default_logger_name, dist_sink_, thread_pool, spdlog::async_overflow_policy::block);
        async->set_formatter(
            std::make_unique<spdlog::pattern_formatter>(log_pattern_, spdlog::pattern_time_type::local));
        async->set_level(to_level(default_loglevel_));

        registry.flush_every(std::chrono::seconds(1));
        // Also registers it under its name.
        spdlog::set_default_logger(async);
        default_logger = std::move(async);
    }

    // Asking for "default" itself must not register a second logger of
    // that name (the registry would throw).
    if (name != default_logger_name) {
        spdlog::register_logger(default_logger->clone(std::move(name)));
    }
    spdlog::cfg::load_env_levels();
}

void logger::_reset_sinks()
{
    if (!dist_sink_) {
        dist_sink_ = std::make_shared<recording_dist_sink>();
    }

    if (syslog_sink_) {
        dist_sink_->remove_sink(syslog_sink_);
        syslog_sink_.reset();
    }
    if (!syslog_ident_.empty()) {
        // Facility 0 keeps openlog's default; syslog stamps its own header,
        // so only the message text is handed over.
        syslog_sink_ = std::make_shared<spdlog::sinks::syslog_sink<std::mutex>>(syslog_ident_, LOG_PID, 0, false);
        dist_sink_->add_sink(syslog_sink_);
    }

    if (console_sink_) {
        dist_sink_->remove_sink(console_sink_);
        console_sink_.reset();
    }
    if (tcp_sink_) {
        dist_sink_->remove_sink(tcp_sink_);
        tcp_sink_.reset();
    }

    if (tcp_logsink_enabled_) {
        try {
            spdlog::sinks::tcp_sink_config config(tcp_logsink_host_, tcp_logsink_port_);
            // Connect on the first line: an absent collector must not stop
            // the logger from being built.
            config.lazy_connect = true;
            tcp_sink_ = std::make_shared<spdlog::sinks::tcp_sink<std::mutex>>(config);
            dist_sink_->add_sink(tcp_sink_);
        } catch (const std::exception &e) {
            spdlog::info("Failed to create tcp sink: {}", e.what());
        }
    }

    console_sink_ = std::make_shared<spdlog::sinks::ansicolor_stdout_sink<spdlog::details::console_mutex>>();
    dist_sink_->add_sink(console_sink_);

    if (file_sink_) {
        dist_sink_->remove_sink(file_sink_);
        file_sink_.reset();
    }
    if (!logfile_path_.empty()) {
        file_sink_ = std::make_shared<spdlog::sinks::rotating_file_sink<std::mutex>>(
            logfile_path_, logfile_max_size_, logfile_max_files_);
        dist_sink_->add_sink(file_sink_);
    }

    dist_sink_->set_pattern(log_pattern_);

    // With SPDLOG_LEVEL set the sink passes everything, so that the levels
    // named there decide alone; otherwise it filters at the default level,
    // whatever level a logger is given later.
    const char *env_level = std::getenv("SPDLOG_LEVEL");
    if (env_level == nullptr || env_level[0] == '\0') {
        dist_sink_->set_level(to_level(default_loglevel_));
    }
    spdlog::cfg::load_env_levels();
}

} // namespace qel

std::shared_ptr<spdlog::logger> logger = qel::logger::instance("pontra-app");

void qel::logger::set_level_everywhere(int level)
{
    auto lvl = static_cast<spdlog::level::level_enum>(level);
    if (dist_sink_)
        dist_sink_->set_level(lvl);
    spdlog::apply_all([lvl](const std::shared_ptr<spdlog::logger> &l) { l->set_level(lvl); });
}

void qel::logger::last_warning(char *out, std::size_t size)
{
    if (size == 0)
        return;
    out[0] = '\0';
    // dist_sink_ is always the recording kind (_reset_sinks makes it).
    if (dist_sink_)
        static_cast<recording_dist_sink *>(dist_sink_.get())->copy_last_warning(out, size);
}
