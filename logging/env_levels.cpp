/*
 * Turns a comma-separated list of levels into settings in spdlog's registry, and builds the one
 * line that names entries it cannot use. load_env_levels passes the variable's text first to
 * load_levels and then to levels_notice. Those two split the text separately, with the same length
 * limit and the same helpers, so a change to the syntax has to be made in both or the notice will
 * disagree with what was applied.
 */
#include "logging/env_levels.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>
#include <utility>

#include <spdlog/common.h>
#include <spdlog/details/registry.h>

#include "logging/journal.h"

namespace qel {

namespace {

std::string trimmed(const std::string &s, size_t begin, size_t end)
{
    const char *spaces = " \n\r\t";
    size_t first = s.find_first_not_of(spaces, begin);
    // The search runs past end, so a blank field finds a character of a later entry. The
    // comparison catches that, and it also returns before end - 1 could wrap when end is 0.
    if (first == std::string::npos || first >= end)
        return std::string();
    size_t last = s.find_last_not_of(spaces, end - 1);
    return s.substr(first, last + 1 - first);
}

// A level's name in any case as spdlog reads it; false for a name it does
// not know.
bool read_level(std::string name, spdlog::level::level_enum *level)
{
    for (char &c : name) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    *level = spdlog::level::from_str(name);
    // from_str answers off for text it does not know, so off counts only when it was spelled out.
    return *level != spdlog::level::off || name == "off";
}

}  // namespace

void load_levels(const std::string &spec)
{
    if (spec.empty() || spec.size() > 512)
        return;

    // Name to level text, the last entry for a name winning; "" is the
    // global level.
    std::unordered_map<std::string, std::string> named;
    size_t at = 0;
    while (at < spec.size()) {
        size_t comma = spec.find(',', at);
        size_t end = comma == std::string::npos ? spec.size() : comma;
        if (end > at) {
            size_t eq = spec.find('=', at);
            // An equals sign past end belongs to a later entry: in "debug,a=trace" the first entry
            // ends at 5 and the sign is at 7, so debug is the global level.
            if (eq == std::string::npos || eq >= end)
                named[std::string()] = trimmed(spec, at, end);
            else
                named[trimmed(spec, at, eq)] = trimmed(spec, eq + 1, end);
        }
        at = end + 1;
    }

    std::unordered_map<std::string, spdlog::level::level_enum> levels;
    spdlog::level::level_enum global = spdlog::level::info;
    bool global_found = false;
    for (auto &entry : named) {
        spdlog::level::level_enum level;
        if (!read_level(entry.second, &level))
            continue;
        if (entry.first.empty()) {
            global_found = true;
            global = level;
        } else {
            levels[entry.first] = level;
        }
    }
    // A null global leaves the loggers that the list does not name at the level they have.
    spdlog::details::registry::instance().set_levels(std::move(levels), global_found ? &global : nullptr);
}

std::string levels_notice(const std::string &value)
{
    if (value.size() > 512)
        return "SPDLOG_LEVEL: longer than 512 characters, ignored whole";
    std::string unknown;
    size_t at = 0;
    while (at < value.size()) {
        size_t comma = value.find(',', at);
        size_t end = comma == std::string::npos ? value.size() : comma;
        size_t eq = value.find('=', at);
        const std::string level_text =
            trimmed(value, eq == std::string::npos || eq >= end ? at : eq + 1, end);
        spdlog::level::level_enum level;
        const std::string entry = trimmed(value, at, end);
        if (!entry.empty() && !read_level(level_text, &level))
            unknown += (unknown.empty() ? "\"" : ", \"") + entry + "\"";
        at = end + 1;
    }
    if (unknown.empty())
        return std::string();
    return "SPDLOG_LEVEL: no such level in " + unknown +
           ", skipped; the levels are trace, debug, info, warning (warn), error (err), critical and off";
}

void load_env_levels()
{
    const char *value = std::getenv("SPDLOG_LEVEL");
    if (!value)
        return;
    load_levels(value);
    // The levels are read again whenever a logger is made: the notice is
    // said once in a process.
    static std::atomic<bool> noticed{false};
    const std::string notice = levels_notice(value);
    // The empty check comes first so that a call with nothing to report does not use up the one
    // notice; exchange lets a single thread through.
    if (!notice.empty() && !noticed.exchange(true))
        std::fprintf(stderr, "%s%s\n", goes_to_journal(STDERR_FILENO) ? "<4>" : "", notice.c_str());
}

}  // namespace qel
