// A capture of the agent's log for unit tests: every line written while it
// is attached, with its level, so that a test asserts what was said and how
// loudly.
#pragma once

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logging/logger.h"

// The log's lines while it is attached. The log is written on a thread of
// its own: a marker is logged and waited for (at most 10 s), and so is
// everything logged before it. Lines logged before attach() are not kept.
class log_capture : public spdlog::sinks::base_sink<std::mutex> {
public:
    static std::shared_ptr<log_capture> attach()
    {
        auto capture = std::make_shared<log_capture>();
        qel::logger::dist_sink_->add_sink(capture);
        capture->from_ = capture->settle();
        return capture;
    }
    void detach()
    {
        for (const auto &child : qel::logger::dist_sink_->sinks()) {
            if (child.get() == this) {
                qel::logger::dist_sink_->remove_sink(child);
                return;
            }
        }
    }
    // Lines written since attach() that hold part; with a level, only
    // those logged at it.
    size_t count(const std::string &part)
    {
        return count_if(part, [](spdlog::level::level_enum) { return true; });
    }
    size_t count(const std::string &part, spdlog::level::level_enum level)
    {
        return count_if(part, [level](spdlog::level::level_enum at) { return at == level; });
    }

protected:
    void sink_it_(const spdlog::details::log_msg &msg) override
    {
        {
            std::lock_guard<std::mutex> lock(lines_mutex_);
            lines_.emplace_back(msg.payload.data(), msg.payload.size());
            levels_.push_back(msg.level);
        }
        written_.notify_all();
    }
    void flush_() override {}

private:
    template <typename Wanted> size_t count_if(const std::string &part, Wanted wanted)
    {
        const size_t end = settle();
        std::lock_guard<std::mutex> lock(lines_mutex_);
        size_t n = 0;
        for (size_t i = from_; i < end; i++)
            n += lines_[i].find(part) != std::string::npos && wanted(levels_[i]);
        return n;
    }
    // Logs a marker and waits until it is written: the lines before it.
    size_t settle()
    {
        const std::string marker = "log capture marker " + std::to_string(++markers_);
        logger->info("{}", marker);
        std::unique_lock<std::mutex> lock(lines_mutex_);
        written_.wait_for(lock, std::chrono::seconds(10),
                          [&] { return std::find(lines_.begin(), lines_.end(), marker) != lines_.end(); });
        return lines_.size();
    }

    std::mutex lines_mutex_;
    std::condition_variable written_;
    std::vector<std::string> lines_;
    std::vector<spdlog::level::level_enum> levels_;
    size_t from_ = 0;
    int markers_ = 0;
};
