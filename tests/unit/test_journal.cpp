// Lines for the journal: JOURNAL_STREAM read against a stream's device and
// inode, the priority of each level, and the logger probe run with its
// standard output (or error) named by JOURNAL_STREAM, beside a run where the
// variable names another stream. Also the notice for SPDLOG_LEVEL entries
// that name no level.
#include "logging/journal.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <spdlog/details/log_msg.h>

extern char **environ;

namespace {

TEST(journal, stream_variable_names_one_device_and_inode)
{
    const struct {
        const char *value;
        bool names;
    } cases[] = {
        {"2049:131", true},   {"2049:132", false},
        {"2048:131", false},  {"", false},
        {nullptr, false},     {"2049", false},
        {"2049:", false},     {":131", false},
        {"2049:131:", false}, {" 2049:131", false},
        {"2049:131 ", false}, {"-2049:131", false},
        {"2049:+131", false}, {"0x801:131", false},
        {"02049:0131", true}, {"2049:99999999999999999999999", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(qel::journal_stream_names(c.value, 2049, 131), c.names) << (c.value ? c.value : "(unset)");
}

TEST(journal, each_level_has_its_syslog_priority)
{
    const struct {
        spdlog::level::level_enum level;
        int priority;
    } cases[] = {
        {spdlog::level::trace, 7}, {spdlog::level::debug, 7}, {spdlog::level::info, 6},
        {spdlog::level::warn, 4},  {spdlog::level::err, 3},   {spdlog::level::critical, 2},
    };
    for (const auto &c : cases)
        EXPECT_EQ(qel::journal_priority(c.level), c.priority)
            << spdlog::level::to_string_view(c.level).data();
}

TEST(journal, formatter_puts_the_priority_first)
{
    auto formatter = qel::journal_formatter("%J[%n] %l %v");
    spdlog::details::log_msg msg("pontra-app", spdlog::level::warn, "Unable to connect to api.test:443");
    spdlog::memory_buf_t out;
    formatter->format(msg, out);
    EXPECT_EQ(std::string(out.data(), out.size()),
              "<4>[pontra-app] warning Unable to connect to api.test:443\n");
    spdlog::memory_buf_t lines;
    formatter->format(spdlog::details::log_msg("a", spdlog::level::err, "first\nsecond\n\n"), lines);
    EXPECT_EQ(std::string(lines.data(), lines.size()), "<3>[a] error first\n<3>second\n")
        << "each line of a message has its priority; its final breaks make no empty entries";
    auto copy = formatter->clone();
    spdlog::memory_buf_t again;
    copy->format(spdlog::details::log_msg("x", spdlog::level::critical, "y"), again);
    EXPECT_EQ(std::string(again.data(), 4), "<2>[");
}

// --- the logger probe with its streams in files --------------------------------

// LOGGER_PROBE_PATH in the environment wins, as for the logger's tests: the
// armhf run reaches the probe through a script that starts it under qemu.
std::string probe_path()
{
    if (const char *path = std::getenv("LOGGER_PROBE_PATH"); path != nullptr && path[0] != '\0')
        return path;
#ifdef LOGGER_PROBE_PATH
    return LOGGER_PROBE_PATH;
#else
    return "";
#endif
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string device_and_inode(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return "";
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

struct probe_run {
    bool ended = false;
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the probe with standard output and error in files of their own and
// `journal` naming the first (1), the second (2) or another file (0);
// `level` is SPDLOG_LEVEL (unset when empty). Waits at most 30 s.
probe_run run_probe(int journal, const std::string &level)
{
    probe_run run;
    char out_path[] = "/tmp/journal-probe-out-XXXXXX";
    char err_path[] = "/tmp/journal-probe-err-XXXXXX";
    char other_path[] = "/tmp/journal-probe-other-XXXXXX";
    int out_fd = mkstemp(out_path), err_fd = mkstemp(err_path), other_fd = mkstemp(other_path);
    EXPECT_TRUE(out_fd >= 0 && err_fd >= 0 && other_fd >= 0);
    std::map<std::string, std::string> vars;
    for (char **entry = environ; *entry; ++entry) {
        std::string text = *entry;
        auto eq = text.find('=');
        if (eq != std::string::npos)
            vars[text.substr(0, eq)] = text.substr(eq + 1);
    }
    vars.erase("SPDLOG_LEVEL");
    vars["JOURNAL_STREAM"] = device_and_inode(journal == 1 ? out_fd : journal == 2 ? err_fd : other_fd);
    if (!level.empty())
        vars["SPDLOG_LEVEL"] = level;
    std::vector<std::string> env_text;
    for (const auto &[name, value] : vars)
        env_text.push_back(name + "=" + value);
    std::vector<char *> env;
    for (auto &text : env_text)
        env.push_back(text.data());
    env.push_back(nullptr);
    std::string path = probe_path();
    char *argv[] = {path.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(spawned, 0) << path;
    if (spawned == 0) {
        const int pid_fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        pollfd polled{pid_fd, POLLIN, 0};
        run.ended = pid_fd >= 0 && poll(&polled, 1, 30000) == 1;
        if (!run.ended)
            kill(pid, SIGKILL);
        waitpid(pid, &run.status, 0);
        if (pid_fd >= 0)
            close(pid_fd);
    }
    run.out = read_file(out_path);
    run.err = read_file(err_path);
    for (int fd : {out_fd, err_fd, other_fd})
        close(fd);
    for (const char *p : {out_path, err_path, other_path})
        unlink(p);
    return run;
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

TEST(journal_probe, lines_on_the_journals_stream_carry_their_priority_and_no_time)
{
    probe_run run = run_probe(1, "trace");
    ASSERT_TRUE(run.ended);
    ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.err;
    static const std::regex shape(R"(^<([0-7])>\[ *pontra-app *\] \[ *\d+ *\]  *([a-z]+) +check ([a-z]+)$)");
    const std::map<std::string, std::string> priority = {{"trace", "7"},   {"debug", "7"}, {"info", "6"},
                                                         {"warning", "4"}, {"error", "3"}, {"critical", "2"}};
    std::vector<std::string> seen;
    for (const auto &line : lines_of(run.out)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
        EXPECT_EQ(m[1].str(), priority.at(m[2].str())) << line;
        seen.push_back(m[3].str());
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"trace", "debug", "info", "warn", "error", "critical"}));
}

TEST(journal_probe, lines_elsewhere_keep_the_pattern)
{
    // JOURNAL_STREAM names standard error here, and another file: standard
    // output is not the journal's in either run.
    for (int journal : {0, 2}) {
        probe_run run = run_probe(journal, "");
        ASSERT_TRUE(run.ended);
        auto lines = lines_of(run.out);
        ASSERT_EQ(lines.size(), 4u) << run.out;  // info and above
        for (const auto &line : lines)
            EXPECT_TRUE(
                std::regex_search(line, std::regex(R"(^\d{4}:\d{2}:\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \[)")))
                << line;
    }
}

TEST(journal_probe, unknown_level_names_are_named_once_and_the_rest_applies)
{
    const struct {
        std::string value;
        int journal;
        std::string notice;  // empty: none
        size_t lines;        // the probe's check lines written
    } cases[] = {
        {"verbose", 0,
         "SPDLOG_LEVEL: no such level in \"verbose\", skipped; the levels are trace, debug, info, "
         "warning (warn), error (err), critical and off",
         4},
        {"pontra-app=loud,debug", 2,
         "<4>SPDLOG_LEVEL: no such level in \"pontra-app=loud\", skipped; the levels are trace, debug, "
         "info, warning (warn), error (err), critical and off",
         5},
        {" a = verbose , b=, err ", 0,
         "SPDLOG_LEVEL: no such level in \"a = verbose\", \"b=\", skipped; the levels are trace, debug, "
         "info, warning (warn), error (err), critical and off",
         2},
        {std::string(513, ','), 0, "SPDLOG_LEVEL: longer than 512 characters, ignored whole", 4},
        {"WARNING,pontra-app=Trace", 0, "", 6},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        probe_run run = run_probe(c.journal, c.value);
        ASSERT_TRUE(run.ended);
        EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.err;
        std::vector<std::string> notices;
        for (const auto &line : lines_of(run.err)) {
            if (line.find("SPDLOG_LEVEL") != std::string::npos)
                notices.push_back(line);
        }
        if (c.notice.empty())
            EXPECT_TRUE(notices.empty()) << run.err;
        else
            EXPECT_EQ(notices, std::vector<std::string>{c.notice});
        EXPECT_EQ(lines_of(run.out).size(), c.lines) << run.out;
    }
}

}  // namespace
