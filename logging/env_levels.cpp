/*
 * Turns a comma-separated level list into a map of logger levels plus an optional global level,
 * and hands both to spdlog's registry in one call. The environment variable's text takes the same
 * path as a list passed in directly.
 */
#include "logging/env_levels.h"

#include <cstdlib>
#include <unordered_map>
#include <utility>

#include <spdlog/common.h>
#include <spdlog/details/registry.h>

namespace qel {

namespace {

std::string trimmed(const std::string &s, size_t begin, size_t end)
{
    const char *spaces = " \n\r\t";
    size_t first = s.find_first_not_of(spaces, begin);
    // Also covers an empty range: for "=debug" the name range is 0 to 0, and returning here keeps
    // end - 1 from wrapping.
    if (first == std::string::npos || first >= end)
        return std::string();
    size_t last = s.find_last_not_of(spaces, end - 1);
    return s.substr(first, last + 1 - first);
}

} // namespace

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
            // An '=' at or past end belongs to a later entry: in "info,net=debug" the first entry
            // ends at 4 and the '=' is at 8, so "info" is global.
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
        std::string name = entry.second;
        for (char &c : name) {
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        }
        spdlog::level::level_enum level = spdlog::level::from_str(name);
        // from_str gives off for names it doesn't know, so off counts only when spelled out.
        // Duplicates are already merged, so "net=debug,net=bogus" sets nothing for net.
        if (level == spdlog::level::off && name != "off")
            continue;
        if (entry.first.empty()) {
            global_found = true;
            global = level;
        } else {
            levels[entry.first] = level;
        }
    }
    // The null pointer marks that no global level was named, so the initial info is not applied.
    spdlog::details::registry::instance().set_levels(std::move(levels), global_found ? &global : nullptr);
}

void load_env_levels()
{
    const char *value = std::getenv("SPDLOG_LEVEL");
    if (value)
        load_levels(value);
}

} // namespace qel
