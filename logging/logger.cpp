#include "logging/logger.h"

#include "logging/block_queue.h"
#include "logging/env_levels.h"
#include "logging/journal.h"

#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <thread>
#include <utility>

#include <spdlog/details/console_globals.h>
#include <spdlog/details/log_msg_buffer.h>
#include <spdlog/details/registry.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/syslog_sink.h>
#include <spdlog/sinks/tcp_sink.h>
#include <spdlog/spdlog.h>

namespace qel {

namespace {

const char default_logger_name[] = "default";
// Messages per block of the writer's queue: an idle queue holds one block
// (about 6.6 KiB), a full one 512.
constexpr std::size_t queue_block_messages = 16;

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

// The console writes standard output. When that is a stream to the journal,
// its lines carry their priority and leave the time to the journal; the
// other sinks keep the pattern. Called after every change of the sinks'
// formatters, which would otherwise give the console the pattern again.
void give_console_its_form()
{
    if (logger::console_sink_ && goes_to_journal(STDOUT_FILENO))
        logger::console_sink_->set_formatter(journal_formatter(logger::journal_pattern_));
}

}  // namespace

class queued_logger;

// One entry of the writer's queue: a line with the logger that wrote it, a
// flush of that logger's sinks, or the writer's end.
struct log_record {
    enum class kind : unsigned char { line, flush, stop };

    kind what = kind::stop;
    std::shared_ptr<queued_logger> owner;
    spdlog::details::log_msg_buffer msg;

    log_record() = default;
    log_record(kind type, std::shared_ptr<queued_logger> from) : what(type), owner(std::move(from)) {}
    log_record(std::shared_ptr<queued_logger> from, const spdlog::details::log_msg &line)
        : what(kind::line), owner(std::move(from)), msg(line)
    {
    }
    log_record(log_record &&) = default;
    log_record &operator=(log_record &&) = default;
};

// The one thread that writes every sink, fed through a queue of
// `logger::queue_messages` entries whose memory follows what it holds.
// Destroying the writer writes whatever is still queued, then ends the
// thread.
class log_writer {
public:
    explicit log_writer(std::size_t capacity) : queue_(capacity), thread_([this] { _run(); }) {}

    ~log_writer()
    {
        try {
            queue_.push(log_record::kind::stop, nullptr);
            thread_.join();
        } catch (const std::exception &e) {
            std::fprintf(stderr, "log writer: %s\n", e.what());
        }
    }

    log_writer(const log_writer &) = delete;
    log_writer &operator=(const log_writer &) = delete;

    // Waits while the queue is full.
    template <typename... Args> void post(Args &&...args) { queue_.push(std::forward<Args>(args)...); }

private:
    void _run();

    block_queue<log_record, queue_block_messages> queue_;
    std::thread thread_;
};

// An asynchronous logger on the shared writer: callers format and queue,
// the writer's thread writes the sinks in the order lines were queued. Like
// spdlog's own asynchronous logger, each queued entry holds its logger, so a
// logger dropped with lines still queued lives until they are written.
class queued_logger final : public std::enable_shared_from_this<queued_logger>, public spdlog::logger {
public:
    queued_logger(std::string name, spdlog::sink_ptr sink, std::weak_ptr<log_writer> to)
        : spdlog::logger(std::move(name), std::move(sink)), writer_(std::move(to))
    {
    }

    std::shared_ptr<spdlog::logger> clone(std::string new_name) override
    {
        auto cloned = std::make_shared<queued_logger>(*this);
        cloned->name_ = std::move(new_name);
        return cloned;
    }

    // On the writer's thread. A sink that fails is reported through the
    // logger's error handler and the other sinks still get the line.
    void write_line(const spdlog::details::log_msg &msg)
    {
        for (auto &sink : sinks_) {
            if (!sink->should_log(msg.level))
                continue;
            try {
                sink->log(msg);
            } catch (const std::exception &e) {
                err_handler_(e.what());
            } catch (...) {
                err_handler_("unknown exception in a sink");
            }
        }
        if (should_flush_(msg))
            write_flush();
    }

    // On the writer's thread.
    void write_flush()
    {
        for (auto &sink : sinks_) {
            try {
                sink->flush();
            } catch (const std::exception &e) {
                err_handler_(e.what());
            } catch (...) {
                err_handler_("unknown exception in a sink");
            }
        }
    }

protected:
    void sink_it_(const spdlog::details::log_msg &msg) override
    {
        if (auto writer = writer_.lock())
            writer->post(shared_from_this(), msg);
        else
            spdlog::throw_spdlog_ex("log: the writer does not exist any more");
    }

    void flush_() override
    {
        if (auto writer = writer_.lock())
            writer->post(log_record::kind::flush, shared_from_this());
        else
            spdlog::throw_spdlog_ex("log flush: the writer does not exist any more");
    }

private:
    std::weak_ptr<log_writer> writer_;
};

void log_writer::_run()
{
    log_record record;
    for (;;) {
        queue_.pop(record);
        switch (record.what) {
        case log_record::kind::line:
            record.owner->write_line(record.msg);
            break;
        case log_record::kind::flush:
            record.owner->write_flush();
            break;
        case log_record::kind::stop:
            return;
        }
        // A logger dropped by everyone else ends here, not with the next
        // line.
        record.owner.reset();
    }
}

// The settings and handles are defined ahead of ::logger at the end of this
// file: objects of one file are initialised in order, so the process logger
// built there sees their defaults. The handles are constant-initialised.
int logger::default_loglevel_ = spdlog::level::info;
std::string logger::log_pattern_ = "%Y:%m:%d %H:%M:%S.%e [%=20n] [%=6t] %^%=7l%$ %v";
std::string logger::journal_pattern_ = "%J[%=20n] [%=6t] %=7l %v";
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

// The writer every logger posts to. Defined after the sinks' handles and
// ahead of ::logger, whose construction builds spdlog's registry: objects
// are destroyed in the reverse order, so at exit the registry (with its
// flusher) goes first, then the writer, writing every line still queued and
// ending its thread, and the sinks' handles only after that.
static std::shared_ptr<log_writer> shared_writer;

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
        // A writer left from an earlier build writes what it holds and ends.
        shared_writer = std::make_shared<log_writer>(queue_messages);
        writer = shared_writer;

        _reset_sinks();

        // A caller waits while the queue is full, so no message is ever
        // dropped.
        auto async = std::make_shared<queued_logger>(default_logger_name, dist_sink_, writer);
        async->set_formatter(
            std::make_unique<spdlog::pattern_formatter>(log_pattern_, spdlog::pattern_time_type::local));
        give_console_its_form();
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
    load_env_levels();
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
        syslog_sink_ =
            std::make_shared<spdlog::sinks::syslog_sink<std::mutex>>(syslog_ident_, LOG_PID, 0, false);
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
    give_console_its_form();

    // With SPDLOG_LEVEL set the sink passes everything, so that the levels
    // named there decide alone; otherwise it filters at the default level,
    // whatever level a logger is given later.
    const char *env_level = std::getenv("SPDLOG_LEVEL");
    if (env_level == nullptr || env_level[0] == '\0') {
        dist_sink_->set_level(to_level(default_loglevel_));
    }
    load_env_levels();
}

}  // namespace qel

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
