// Child program for test_logger: logs through the process logger (built
// before main, as in the agent) and reports facts the test cannot see from
// outside on standard error, one "key value..." line each.
//
//   logger_probe [--second NAME] [--lower] [--burst N [--threads K]] [--clock]
//                [--rebuild [--file PATH] [--tcp PORT]] [--linger]
//
// Without --burst every logger used writes "check <level>" at each of trace,
// debug, info, warn, error and critical.
//   --second NAME  also log through instance(NAME)
//   --lower        set the loggers used to trace before logging
//   --burst N      write "burst 0" .. "burst N-1" at info instead, then exit
//   --threads K    with --burst: K threads at once, thread T writing
//                  "burst T 0" .. "burst T N-1"
//   --clock        write "clock check" between two clock readings
//   --rebuild      empty spdlog's registry and build the shared sinks again
//                  with the file and TCP sinks asked for; log through
//                  "rebuilt"
//   --linger       write "linger marker", then wait for end of stdin
#include "logging/logger.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/syslog_sink.h>
#include <spdlog/sinks/tcp_sink.h>
#include <spdlog/spdlog.h>

namespace {

struct probe_options {
    std::string second;
    bool lower = false;
    long burst = -1;
    long threads = 0;
    bool clock = false;
    bool rebuild = false;
    std::string file;
    long tcp_port = -1;
    bool linger = false;
};

bool parse_options(int argc, char **argv, probe_options &options)
{
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        bool has_value = i + 1 < argc;
        if (arg == "--second" && has_value) {
            options.second = argv[++i];
        } else if (arg == "--lower") {
            options.lower = true;
        } else if (arg == "--burst" && has_value) {
            options.burst = std::strtol(argv[++i], nullptr, 10);
        } else if (arg == "--threads" && has_value) {
            options.threads = std::strtol(argv[++i], nullptr, 10);
        } else if (arg == "--clock") {
            options.clock = true;
        } else if (arg == "--rebuild") {
            options.rebuild = true;
        } else if (arg == "--file" && has_value) {
            options.file = argv[++i];
        } else if (arg == "--tcp" && has_value) {
            options.tcp_port = std::strtol(argv[++i], nullptr, 10);
        } else if (arg == "--linger") {
            options.linger = true;
        } else {
            return false;
        }
    }
    return true;
}

long long now_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Names the children of the distributing sink in the order lines reach them.
void report_sinks()
{
    std::string order;
    for (const auto &child : qel::logger::dist_sink_->sinks()) {
        const char *kind = "unknown";
        if (child == qel::logger::console_sink_) {
            kind = "console";
        } else if (child == qel::logger::syslog_sink_) {
            kind = "syslog";
        } else if (child == qel::logger::file_sink_) {
            kind = "file";
        } else if (child == qel::logger::tcp_sink_) {
            kind = "tcp";
        }
        order += ' ';
        order += kind;
    }
    std::fprintf(stderr, "sinks%s\n", order.c_str());
}

}  // namespace

int main(int argc, char **argv)
{
    probe_options options;
    if (!parse_options(argc, argv, options)) {
        std::fprintf(stderr, "usage error\n");
        return 2;
    }
    std::fprintf(stderr, "tid %ld\n", static_cast<long>(syscall(SYS_gettid)));
    std::fprintf(stderr, "same_instance %d\n", qel::logger::instance("pontra-app") == logger ? 1 : 0);

    std::shared_ptr<spdlog::logger> primary = logger;
    if (options.rebuild) {
        if (!options.file.empty()) {
            qel::logger::logfile_path_ = options.file;
            qel::logger::logfile_max_size_ = 1024 * 1024;
            qel::logger::logfile_max_files_ = 2;
        }
        if (options.tcp_port >= 0) {
            qel::logger::tcp_logsink_enabled_ = true;
            qel::logger::tcp_logsink_host_ = "127.0.0.1";
            qel::logger::tcp_logsink_port_ = static_cast<std::uint16_t>(options.tcp_port);
        }
        // Loggers left on the old pool would make the periodic flush throw
        // once that pool is gone, so the rebuild starts from an empty
        // registry.
        spdlog::drop_all();
        primary = qel::logger::instance("rebuilt");
    }
    report_sinks();

    std::vector<std::shared_ptr<spdlog::logger>> targets{primary};
    if (!options.second.empty()) {
        targets.push_back(qel::logger::instance(options.second));
        std::fprintf(stderr, "same_sinks %d\n", targets.back()->sinks() == primary->sinks() ? 1 : 0);
    }
    if (options.lower) {
        for (auto &target : targets) {
            target->set_level(spdlog::level::trace);
        }
    }

    if (options.burst >= 0 && options.threads > 0) {
        std::vector<std::thread> writers;
        for (long t = 0; t < options.threads; ++t) {
            writers.emplace_back([&primary, t, count = options.burst] {
                for (long i = 0; i < count; ++i) {
                    primary->info("burst {} {}", t, i);
                }
            });
        }
        for (auto &writer : writers) {
            writer.join();
        }
    } else if (options.burst >= 0) {
        for (long i = 0; i < options.burst; ++i) {
            primary->info("burst {}", i);
        }
    } else {
        for (auto &target : targets) {
            target->trace("check {}", "trace");
            target->debug("check {}", "debug");
            target->info("check {}", "info");
            target->warn("check {}", "warn");
            target->error("check {}", "error");
            target->critical("check {}", "critical");
        }
    }

    if (options.clock) {
        long long before = now_ms();
        primary->info("clock check");
        long long after = now_ms();
        std::fprintf(stderr, "clock %lld %lld\n", before, after);
    }

    if (options.linger) {
        primary->info("linger marker");
        char buffer[256];
        while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {
        }
    }
    return 0;
}
