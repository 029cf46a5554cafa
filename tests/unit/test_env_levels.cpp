// The levels named in SPDLOG_LEVEL: qel::load_levels against spdlog's own
// parser, on the same registry, for a table of values.
#include "logging/env_levels.h"

#include <gtest/gtest.h>

#include <spdlog/cfg/helpers.h>
#if defined(SPDLOG_COMPILED_LIB) && !defined(SPDLOG_SHARED_LIB)
// spdlog compiled into the programs leaves its own parser out (it would bring
// the C++ runtime's string streams along): the test compiles it for itself.
#include <spdlog/cfg/helpers-inl.h>
#endif
#include <spdlog/logger.h>
#include <spdlog/spdlog.h>

#include <string>
#include <vector>

namespace {

const char *const names[] = {"a", "b", "pontra-app", "Pontra-App"};

// The levels that loggers end up with after applying spec: those that
// existed before, then one made afterwards under each name (it takes the
// registry's named or global level).
std::vector<int> levels_after(void (*apply)(const std::string &), const std::string &spec)
{
    spdlog::drop_all();
    spdlog::set_level(spdlog::level::info);
    spdlog::details::registry::instance().set_levels({}, nullptr);
    for (const char *name : names)
        spdlog::register_logger(std::make_shared<spdlog::logger>(name));
    apply(spec);
    std::vector<int> out;
    for (const char *name : names)
        out.push_back(spdlog::get(name)->level());
    spdlog::drop_all();
    for (const char *name : names) {
        auto late = std::make_shared<spdlog::logger>(name);
        spdlog::initialize_logger(late);
        out.push_back(late->level());
    }
    auto unnamed = std::make_shared<spdlog::logger>("unnamed");
    spdlog::initialize_logger(unnamed);
    out.push_back(unnamed->level());
    spdlog::drop_all();
    return out;
}

void spdlog_parser(const std::string &spec)
{
    spdlog::cfg::helpers::load_levels(spec);
}

void our_parser(const std::string &spec)
{
    qel::load_levels(spec);
}

TEST(EnvLevels, SameLevelsAsSpdlogsOwnParser)
{
    const std::vector<std::string> specs = {
        "",
        "debug",
        "DEBUG",
        "trace",
        "warn",
        "err",
        "critical",
        "off",
        "bogus",
        "pontra-app=trace",
        "off,pontra-app=debug",
        "*=off,a=debug",
        " a = trace , b=ERROR ",
        "a=debug,a=bogus",
        "a=bogus,a=debug",
        "debug,",
        "debug, ",
        ",,a=warn,,",
        "=trace",
        "a=",
        "a=b=c",
        "\ta\t=\tinfo\n,b\r=\rwarn",
        "info,debug",
        "Pontra-App=trace,pontra-app=critical",
        std::string(512, ','),
        "debug" + std::string(508, ' '),
        "debug" + std::string(508, ' ') + ",",
    };
    for (const auto &spec : specs) {
        EXPECT_EQ(levels_after(spdlog_parser, spec), levels_after(our_parser, spec))
            << "SPDLOG_LEVEL=\"" << spec << "\"";
    }
    // Sanity: the table does change levels, so equality means something.
    EXPECT_NE(levels_after(our_parser, "off,pontra-app=debug"), levels_after(our_parser, ""));
}

}  // namespace
