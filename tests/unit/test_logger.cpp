// Tests of the logging facade. Line format, level selection, sinks and
// delivery are observed on the output of a real child process
// (logger_probe), whose process logger is built during static
// initialisation just like the agent's; object identity is checked in
// this process, which links the same library.
#include "logging/logger.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/syslog_sink.h>
#include <spdlog/sinks/tcp_sink.h>
#include <spdlog/spdlog.h>

// POSIX leaves it to the program to declare this variable; make_environment walks it to copy the
// test runner's environment into the child.
extern char **environ;

namespace {

using steady = std::chrono::steady_clock;

// An upper bound for one probe run, not a delay: the polls return as soon as something happens, so
// a quick run costs nothing extra.
constexpr std::chrono::seconds run_deadline{30};

std::string probe_path()
{
    // The environment variable wins over the compile-time macro, and an empty one counts as unset.
    // With neither given the result is an empty string, which SetUp turns into a failure.
    if (const char *path = std::getenv("LOGGER_PROBE_PATH"); path != nullptr && path[0] != '\0') {
        return path;
    }
#ifdef LOGGER_PROBE_PATH
    return LOGGER_PROBE_PATH;
#else
    return "";
#endif
}

int remaining_ms(steady::time_point deadline)
{
    // The result goes straight to poll(), where a negative timeout means waiting for ever, so a
    // deadline already passed must give 0. Poll then still reports whatever is ready at that
    // moment.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// A probe run with pipes on all three standard streams. The destructor
// kills and reaps the child if a test left it running.
class probe_process {
public:
    // env_overrides: "NAME=value" to set, "NAME" alone to remove.
    probe_process(const std::vector<std::string> &args, const std::vector<std::string> &env_overrides)
    {
        // The first argument is the program's own path, as is customary for argv[0]. Both text
        // vectors must be complete before pointers() is called on them, since growing one
        // afterwards could move its strings and leave the pointers dangling.
        std::vector<std::string> argv_text{probe_path()};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<std::string> env_text = make_environment(env_overrides);
        std::vector<char *> argv_ptrs = pointers(argv_text);
        std::vector<char *> env_ptrs = pointers(env_text);

        int in_pipe[2], out_pipe[2], err_pipe[2];
        // With O_CLOEXEC the child keeps only the copies that dup2 makes on 0, 1 and 2. Otherwise
        // it would also inherit the write end of its own input pipe and could never see end of
        // file there.
        if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 ||
            pipe2(err_pipe, O_CLOEXEC) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
        int rc = posix_spawn(&pid, argv_ptrs[0], &actions, nullptr, argv_ptrs.data(), env_ptrs.data());
        posix_spawn_file_actions_destroy(&actions);
        // The parent must give up the child's ends. While it held a write end of the output pipes,
        // reading them would never reach end of file and finish() would run into its deadline.
        close(in_pipe[0]);
        close(out_pipe[1]);
        close(err_pipe[1]);
        stdin_fd = in_pipe[1];
        stdout_fd = out_pipe[0];
        stderr_fd = err_pipe[0];
        // posix_spawn returns the error number itself and may leave pid undefined on failure, so
        // pid goes back to -1 to keep the destructor from signalling an unrelated process.
        if (rc != 0) {
            pid = -1;
            return;
        }
        // glibc 2.36 declares pidfd_open without C linkage for C++.
        pid_fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    }

    ~probe_process()
    {
        // finish() sets pid to -1 once the child is reaped, so a number the system may have reused
        // is not signalled. SIGKILL cannot be caught or ignored, which is why the wait that
        // follows needs no deadline.
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        // Descriptors closed earlier by close_stdin() or drain() are -1 by now and are skipped, so
        // none is closed twice.
        for (int fd : {stdin_fd, stdout_fd, stderr_fd, pid_fd}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }

    // A copy would own the same pid and descriptors, and the second destructor would kill and
    // close them again.
    probe_process(const probe_process &) = delete;
    probe_process &operator=(const probe_process &) = delete;

    // Both are needed: finish() waits for the exit on pid_fd, so a child without one cannot be
    // waited for within a deadline. The destructor looks at pid alone and still cleans up such a
    // child. After a successful finish() this is false again.
    bool started() const { return pid > 0 && pid_fd >= 0; }

    void close_stdin()
    {
        // May be called repeatedly; only the first call closes. The child then reads end of file
        // on its standard input.
        if (stdin_fd >= 0) {
            close(stdin_fd);
            stdin_fd = -1;
        }
    }

    // Reads both output streams to their end, then reaps the child.
    // Returns false if the deadline passed first.
    bool finish(steady::time_point deadline)
    {
        // A probe that waits on its standard input would not exit while this end is open, so it is
        // closed before the wait begins.
        close_stdin();
        // Both streams are served in one loop. Reading one to its end first could deadlock, with
        // the child blocked on writing to the other, full pipe.
        while (stdout_fd >= 0 || stderr_fd >= 0) {
            // Poll ignores an entry whose descriptor is negative and sets its revents to 0, so a
            // stream that has ended drops out while the other goes on.
            pollfd fds[2] = {{stdout_fd, POLLIN, 0}, {stderr_fd, POLLIN, 0}};
            int ready = poll(fds, 2, remaining_ms(deadline));
            // Zero is the deadline, a negative value an error. Either way pid stays set, so the
            // destructor kills and reaps the child, and the output read so far stays in out and
            // err.
            if (ready <= 0) {
                return false;
            }
            drain(fds[0], stdout_fd, out);
            drain(fds[1], stderr_fd, err);
        }
        // End of file on both streams only shows that they were closed; the process may still be
        // running. A pidfd becomes readable when the process ends, so this wait respects the
        // deadline and the waitpid after it does not block.
        pollfd exit_poll{pid_fd, POLLIN, 0};
        if (poll(&exit_poll, 1, remaining_ms(deadline)) != 1) {
            return false;
        }
        int status = 0;
        if (waitpid(pid, &status, 0) != pid) {
            return false;
        }
        pid = -1;
        exit_status = status;
        return true;
    }

    std::string out;
    std::string err;
    // The raw status from waitpid, to be read with WIFEXITED and WEXITSTATUS. It stays -1 until
    // finish() succeeds.
    int exit_status = -1;

private:
    static std::vector<std::string> make_environment(const std::vector<std::string> &overrides)
    {
        // Keyed by name so that an override replaces the inherited value; appending to a plain
        // list could pass the same variable twice.
        std::map<std::string, std::string> vars;
        for (char **entry = environ; *entry != nullptr; ++entry) {
            std::string text = *entry;
            auto eq = text.find('=');
            if (eq != std::string::npos) {
                vars[text.substr(0, eq)] = text.substr(eq + 1);
            }
        }
        // The level variable of whoever runs the tests must not leak in.
        vars.erase("SPDLOG_LEVEL");
        // Applied after the erase above, so a test can still set SPDLOG_LEVEL itself. The split is
        // at the first '=', so a value may contain more of them: "SPDLOG_LEVEL=second=debug" sets
        // the variable to "second=debug".
        for (const auto &item : overrides) {
            auto eq = item.find('=');
            if (eq == std::string::npos) {
                vars.erase(item);
            } else {
                vars[item.substr(0, eq)] = item.substr(eq + 1);
            }
        }
        std::vector<std::string> env;
        for (const auto &[name, value] : vars) {
            env.push_back(name + "=" + value);
        }
        return env;
    }

    // Takes a non-const reference because posix_spawn wants char * entries. The result points into
    // the given strings, which must stay alive and unchanged while it is used; the null at the end
    // marks the end of the list.
    static std::vector<char *> pointers(std::vector<std::string> &texts)
    {
        std::vector<char *> ptrs;
        for (auto &text : texts) {
            ptrs.push_back(text.data());
        }
        ptrs.push_back(nullptr);
        return ptrs;
    }

    static void drain(const pollfd &polled, int &fd, std::string &sink)
    {
        // Any event counts, not just POLLIN: when the writer has closed an empty pipe, poll may
        // report POLLHUP alone, and the read below must still happen to find the end of file.
        // Without it finish() would spin.
        if (fd < 0 || polled.revents == 0) {
            return;
        }
        char buffer[65536];
        ssize_t got = read(fd, buffer, sizeof buffer);
        // One read per call, because poll has promised only that the next read will not block. End
        // of file and real errors close the stream; an interrupted read leaves it open for the
        // next round.
        if (got > 0) {
            sink.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            close(fd);
            fd = -1;
        }
    }

    pid_t pid = -1;
    int pid_fd = -1;
    int stdin_fd = -1;
    int stdout_fd = -1;
    int stderr_fd = -1;
};

// What is left of a probe run once the process object is gone. When completed is false, the child
// did not start or missed the deadline, and exit_status is still -1.
struct run_result {
    bool completed = false;
    int exit_status = -1;
    std::string out;
    std::string err;
};

run_result run_probe(const std::vector<std::string> &args, const std::vector<std::string> &env = {})
{
    run_result result;
    probe_process probe(args, env);
    if (!probe.started()) {
        return result;
    }
    result.completed = probe.finish(steady::now() + run_deadline);
    // Copied even when the deadline was missed, so that a failing test can show the partial
    // output.
    result.exit_status = probe.exit_status;
    result.out = probe.out;
    result.err = probe.err;
    return result;
}

std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    // A final newline does not add an empty line: "a\nb\n" gives two entries, as does "a\nb".
    // Empty text gives none.
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Value after "key " on the probe's report lines, empty if absent.
std::string report_value(const std::string &err, const std::string &key)
{
    for (const auto &line : split_lines(err)) {
        // Searching backwards from position 0 can match only at the start of the line. The space
        // belongs to the match, so "sinks" does not pick up a longer key beginning with the same
        // letters. The first matching line wins.
        if (line.rfind(key + " ", 0) == 0) {
            return line.substr(key.size() + 1);
        }
    }
    return "";
}

// One output line taken apart, with the padding removed. The thread id stays text because it is
// compared with the text the probe reports. parse_line fills the members by position, so their
// order matters.
struct log_line {
    int year, month, day, hour, minute, second, millis;
    std::string name;
    std::string thread_id;
    std::string level;
    std::string message;
};

// Centring leaves the smaller half of the padding on the left and never
// cuts a longer value.
bool centred(const std::string &left, const std::string &value, const std::string &right, std::size_t width)
{
    // The comparison comes first because the sizes are unsigned and the subtraction would wrap.
    // For width 20, "odd" needs 17 spaces, 8 on the left and 9 on the right; "critical" in width 7
    // needs none.
    std::size_t pad = value.size() < width ? width - value.size() : 0;
    return left.size() == pad / 2 && right.size() == pad - pad / 2;
}

// Parses one line of "%Y:%m:%d %H:%M:%S.%e [%=20n] [%=6t] %^%=7l%$ %v"
// and checks the padding of every centred field.
std::optional<log_line> parse_line(const std::string &line, std::string &why)
{
    // Static, so the expression is compiled once rather than for each line. Every centred field
    // yields three groups: left padding, value, right padding. The message must start with a
    // non-blank, so surplus spaces cannot hide in it and fall to the padding groups, where
    // centred() rejects them.
    static const std::regex shape(R"(^(\d{4}):(\d{2}):(\d{2}) (\d{2}):(\d{2}):(\d{2})\.(\d{3}) )"
                                  R"(\[( *)([^ \]]+)( *)\] \[( *)(\d+)( *)\] ( *)([a-z]+)( *) (\S.*)$)");
    std::smatch m;
    if (!std::regex_match(line, m, shape)) {
        why = "shape";
        return std::nullopt;
    }
    // Groups 1 to 7 are the date and time; 9, 12, 15 and 17 are the values, with the padding
    // groups in between left out. The expression limits the numbers to at most four digits, so
    // stoi cannot fail.
    log_line parsed{std::stoi(m[1]),
                    std::stoi(m[2]),
                    std::stoi(m[3]),
                    std::stoi(m[4]),
                    std::stoi(m[5]),
                    std::stoi(m[6]),
                    std::stoi(m[7]),
                    m[9],
                    m[12],
                    m[15],
                    m[17]};
    if (!centred(m[8], m[9], m[10], 20)) {
        why = "name padding";
        return std::nullopt;
    }
    if (!centred(m[11], m[12], m[13], 6)) {
        why = "thread id padding";
        return std::nullopt;
    }
    if (!centred(m[14], m[15], m[16], 7)) {
        why = "level padding";
        return std::nullopt;
    }
    // The pattern admits no signs, so only month and day need a lower bound. Second 60 is allowed
    // for a leap second.
    if (parsed.month < 1 || parsed.month > 12 || parsed.day < 1 || parsed.day > 31 || parsed.hour > 23 ||
        parsed.minute > 59 || parsed.second > 60) {
        why = "date range";
        return std::nullopt;
    }
    return parsed;
}

// Parses every line of a stream, failing the test on the first bad one.
std::vector<log_line> parse_all(const std::string &text)
{
    std::vector<log_line> lines;
    for (const auto &line : split_lines(text)) {
        std::string why;
        auto parsed = parse_line(line, why);
        // A non-fatal check, since gtest's ASSERT macros work only in functions returning void. A
        // bad line is reported and left out of the result, and parsing goes on with the next.
        EXPECT_TRUE(parsed.has_value()) << why << ": \"" << line << "\"";
        if (parsed) {
            lines.push_back(*parsed);
        }
    }
    return lines;
}

// The name a line shows for the level the probe wrote as "check <call>".
std::string shown_level(const std::string &call)
{
    return call == "warn" ? "warning" : call;
}

// "<logger> <level shown>" for each "check" line, in output order.
std::vector<std::string> check_lines(const std::vector<log_line> &lines)
{
    std::vector<std::string> seen;
    for (const auto &line : lines) {
        // Other lines, such as "clock check", do not begin with this word and are passed over. The
        // 6 below is the length of "check ", so "check warn" yields "warn", which must be shown as
        // "warning".
        if (line.message.rfind("check ", 0) == 0) {
            EXPECT_EQ(line.level, shown_level(line.message.substr(6))) << line.message;
            seen.push_back(line.name + " " + line.level);
        }
    }
    return seen;
}

// Builds entries in the same "<logger> <level>" form as check_lines(), so the two vectors can be
// compared directly, order and duplicates included.
std::vector<std::string> expect_levels(const std::string &name, const std::vector<std::string> &levels)
{
    std::vector<std::string> lines;
    for (const auto &level : levels) {
        lines.push_back(name + " " + level);
    }
    return lines;
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The names as shown in the output, from least to most severe. Comparisons are by position, so
// this must also be the order in which the probe writes its check lines.
const std::vector<std::string> all_levels{"trace", "debug", "info", "warning", "error", "critical"};
const std::vector<std::string> from_debug{"debug", "info", "warning", "error", "critical"};
const std::vector<std::string> from_info{"info", "warning", "error", "critical"};
const std::vector<std::string> from_error{"error", "critical"};

class logger_probe_test : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, so a missing or non-executable probe is
    // reported as such and not as missing output.
    void SetUp() override
    {
        ASSERT_FALSE(probe_path().empty()) << "probe path not configured";
        ASSERT_EQ(access(probe_path().c_str(), X_OK), 0) << probe_path();
    }
};

TEST_F(logger_probe_test, lines_have_the_documented_shape)
{
    // "odd" leaves an odd number of pad spaces; the long name must not be
    // cut; "critical" is wider than its 7-character column.
    auto run = run_probe({"--second", "odd", "--clock"});
    auto run_long = run_probe({"--second", "a-rather-long-logger-name"});
    for (const auto *result : {&run, &run_long}) {
        ASSERT_TRUE(result->completed);
        ASSERT_TRUE(WIFEXITED(result->exit_status) && WEXITSTATUS(result->exit_status) == 0) << result->err;
        auto lines = parse_all(result->out);
        ASSERT_FALSE(lines.empty());
        // The lines pass through a queue to a worker, so equality with the id the probe reports
        // shows that the id is taken at the logging call, not when the line is written.
        std::string tid = report_value(result->err, "tid");
        for (const auto &line : lines) {
            EXPECT_EQ(line.thread_id, tid) << "thread id must be the logging thread's";
        }
    }
    EXPECT_NE(run.out.find(" [     pontra-app     ] "), std::string::npos);
    EXPECT_NE(run.out.find(" [        odd         ] "), std::string::npos);
    EXPECT_NE(run_long.out.find(" [a-rather-long-logger-name] "), std::string::npos);
    EXPECT_NE(run.out.find("]  info   check info\n"), std::string::npos);
    EXPECT_NE(run.out.find("] warning check warn\n"), std::string::npos);
    EXPECT_NE(run.out.find("] critical check critical\n"), std::string::npos);
    // Output to a pipe carries no colour escapes.
    EXPECT_EQ(run.out.find('\x1b'), std::string::npos);
}

TEST_F(logger_probe_test, timestamps_are_local_time_with_milliseconds)
{
    // A zone fourteen hours east of UTC: a UTC stamp would be far outside
    // the clock readings taken around the call.
    auto run = run_probe({"--clock"}, {"TZ=<+14>-14"});
    ASSERT_TRUE(run.completed);
    std::istringstream clock(report_value(run.err, "clock"));
    // The report carries two numbers, the clock just before and just after the logging call, in
    // milliseconds since the epoch.
    long long before = 0, after = 0;
    ASSERT_TRUE(clock >> before >> after) << run.err;

    std::optional<log_line> stamped;
    for (const auto &line : parse_all(run.out)) {
        if (line.message == "clock check") {
            stamped = line;
        }
    }
    ASSERT_TRUE(stamped.has_value()) << run.out;
    std::tm fields{};
    // struct tm counts years from 1900 and months from 0.
    fields.tm_year = stamped->year - 1900;
    fields.tm_mon = stamped->month - 1;
    fields.tm_mday = stamped->day;
    fields.tm_hour = stamped->hour;
    fields.tm_min = stamped->minute;
    fields.tm_sec = stamped->second;
    // timegm reads the fields as UTC, so the zone's fourteen hours (50400 seconds) are taken off
    // again. A stamp of 1970:01:01 14:00:00.250 becomes 250 milliseconds.
    long long stamp_ms = (static_cast<long long>(timegm(&fields)) - 14 * 3600) * 1000 + stamped->millis;
    // Both bounds are inclusive, as the readings and the stamp may fall in the same millisecond.
    EXPECT_LE(before, stamp_ms);
    EXPECT_LE(stamp_ms, after);
}

// One row of the level table: the value of SPDLOG_LEVEL, the probe's arguments and the check lines
// that must appear. An unset variable and an empty one are separate cases.
struct level_case {
    const char *label;
    std::optional<std::string> spdlog_level;  // nullopt: variable unset
    std::vector<std::string> args;
    std::vector<std::string> expected;
};

void PrintTo(const level_case &c, std::ostream *os)
{
    *os << c.label;
}

// Inherits the probe check in SetUp and adds the parameter.
class level_selection : public logger_probe_test, public ::testing::WithParamInterface<level_case> {};

TEST_P(level_selection, passes_exactly_the_selected_lines)
{
    const level_case &c = GetParam();
    std::vector<std::string> env;
    // Nothing is added for an unset variable; make_environment() has already removed any inherited
    // value.
    if (c.spdlog_level) {
        env.push_back("SPDLOG_LEVEL=" + *c.spdlog_level);
    }
    auto run = run_probe(c.args, env);
    ASSERT_TRUE(run.completed);
    // Checked before the lines because the "off" case expects none, and a probe that crashed early
    // would look the same.
    ASSERT_TRUE(WIFEXITED(run.exit_status) && WEXITSTATUS(run.exit_status) == 0) << run.err;
    EXPECT_EQ(check_lines(parse_all(run.out)), c.expected) << run.out;
}

const std::vector<std::string> second_args{"--second", "second"};

INSTANTIATE_TEST_SUITE_P(
    environment, level_selection,
    ::testing::Values(
        level_case{"unset", std::nullopt, {}, expect_levels("pontra-app", from_info)},
        level_case{"empty", std::string(""), {}, expect_levels("pontra-app", from_info)},
        // The distributing sink filters at info, so lowering a logger later
        // changes nothing.
        level_case{"unset_lowered", std::nullopt, {"--lower"}, expect_levels("pontra-app", from_info)},
        level_case{"debug", std::string("debug"), {}, expect_levels("pontra-app", from_debug)},
        level_case{"trace_two_loggers", std::string("trace"), second_args,
                   concat(expect_levels("pontra-app", all_levels), expect_levels("second", all_levels))},
        level_case{"named_app_trace", std::string("pontra-app=trace"), second_args,
                   concat(expect_levels("pontra-app", all_levels), expect_levels("second", from_info))},
        level_case{"named_second_debug", std::string("second=debug"), second_args,
                   concat(expect_levels("pontra-app", from_info), expect_levels("second", from_debug))},
        level_case{"error", std::string("error"), {}, expect_levels("pontra-app", from_error)},
        level_case{"off", std::string("off"), {}, {}},
        // An unknown level name is ignored, but the variable is set, so the
        // sink no longer filters and a lowered logger shows everything.
        level_case{
            "unknown_lowered", std::string("bogus"), {"--lower"}, expect_levels("pontra-app", all_levels)}),
    [](const ::testing::TestParamInfo<level_case> &param_info) {
        // Becomes part of the test name, so labels must be unique and consist of letters, digits
        // and underscores.
        return std::string(param_info.param.label);
    });

TEST_F(logger_probe_test, second_name_shares_sinks_and_instance_is_stable)
{
    auto run = run_probe(second_args);
    ASSERT_TRUE(run.completed);
    EXPECT_EQ(report_value(run.err, "same_instance"), "1");
    EXPECT_EQ(report_value(run.err, "same_sinks"), "1");
    // A single name shows that asking for the second logger did not add another sink.
    EXPECT_EQ(report_value(run.err, "sinks"), "console");
}

TEST_F(logger_probe_test, queued_lines_are_written_before_exit)
{
    // More lines than the queue holds: callers wait instead of dropping,
    // and the worker drains the queue when the process exits.
    constexpr int count = 20000;
    auto run = run_probe({"--burst", std::to_string(count)});
    ASSERT_TRUE(run.completed);
    ASSERT_TRUE(WIFEXITED(run.exit_status) && WEXITSTATUS(run.exit_status) == 0) << run.err;
    auto lines = split_lines(run.out);
    // Fatal because the loop below indexes lines up to count.
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        // Only the tail is fixed, as time stamp and thread id vary. It starts at the bracket, so
        // "burst 7" cannot match the end of "burst 17", and checking by index proves the order as
        // well.
        std::string expected_tail = "]  info   burst " + std::to_string(i);
        ASSERT_GE(lines[i].size(), expected_tail.size());
        ASSERT_EQ(lines[i].substr(lines[i].size() - expected_tail.size()), expected_tail) << "line " << i;
    }
}

TEST_F(logger_probe_test, lines_from_several_threads_are_all_written_in_each_threads_order)
{
    // Four threads at once, three times the queue's capacity in all: the
    // queue grows, fills, makes callers wait and empties again many times.
    constexpr int threads = 4;
    constexpr int count = 6000;
    auto run = run_probe({"--burst", std::to_string(count), "--threads", std::to_string(threads)});
    ASSERT_TRUE(run.completed);
    ASSERT_TRUE(WIFEXITED(run.exit_status) && WEXITSTATUS(run.exit_status) == 0) << run.err;
    auto lines = split_lines(run.out);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(threads * count));
    // The first number is the writing thread, the second that thread's own counter.
    const std::regex tail(R"(\]  info   burst (\d+) (\d+)$)");
    // Holds the number each thread must show next. Threads may interleave freely, but a lost,
    // repeated or swapped line within one thread breaks its count at once.
    std::vector<int> next(threads, 0);
    for (std::size_t n = 0; n < lines.size(); ++n) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(lines[n], m, tail)) << "line " << n << ": " << lines[n];
        int thread = std::stoi(m[1]);
        // Must come before the lookup in next, which is not bounds-checked; the pattern already
        // excludes negative numbers.
        ASSERT_LT(thread, threads) << lines[n];
        ASSERT_EQ(std::stoi(m[2]), next[thread]) << "line " << n << " of thread " << thread;
        ++next[thread];
    }
    EXPECT_EQ(next, std::vector<int>(threads, count));
}

// A directory that lives as long as the object. If it could not be made, path is empty: the tests
// check for that, and the destructor then removes nothing.
class temp_dir {
public:
    temp_dir()
    {
        // A writable array, not a pointer to a literal, because mkdtemp replaces the X characters
        // in place.
        char pattern[] = "/tmp/test_logger.XXXXXX";
        if (mkdtemp(pattern) != nullptr) {
            path = pattern;
        }
    }
    ~temp_dir()
    {
        if (!path.empty()) {
            std::string command = "rm -rf '" + path + "'";
            if (std::system(command.c_str()) != 0) {
                // Leftovers in /tmp are harmless.
            }
        }
    }
    std::string path;
};

std::string read_file(const std::string &path)
{
    // A file that does not exist yet reads as empty text, which the flush test relies on when it
    // looks before the probe has created its log.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Accepts the single connection a probe made and reads it to its end.
std::string collect_connection(int listener, steady::time_point deadline)
{
    pollfd accept_poll{listener, POLLIN, 0};
    // Bounded, so a probe that never connected gives an empty string instead of blocking the test
    // in accept.
    if (poll(&accept_poll, 1, remaining_ms(deadline)) != 1) {
        return "";
    }
    int conn = accept(listener, nullptr, nullptr);
    if (conn < 0) {
        return "";
    }
    std::string text;
    for (;;) {
        pollfd read_poll{conn, POLLIN, 0};
        // On a timeout or read error the text received so far is returned, and the comparison in
        // the test then shows what is missing.
        if (poll(&read_poll, 1, remaining_ms(deadline)) != 1) {
            break;
        }
        char buffer[4096];
        ssize_t got = read(conn, buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
    close(conn);
    return text;
}

TEST_F(logger_probe_test, rebuilt_sinks_write_tcp_console_and_file_alike)
{
    temp_dir dir;
    ASSERT_FALSE(dir.path.empty());
    std::string log_path = dir.path + "/probe.log";

    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port is still 0 here, so the kernel picks a free one, which getsockname reads back
    // below. Tests running side by side therefore do not collide.
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    // Listening before the probe starts lets its connection complete in the backlog without an
    // accept. The few lines wait in the socket buffer, so they can be collected after the run has
    // ended.
    ASSERT_EQ(listen(listener, 4), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length), 0);

    // Taken before the run, so the run and the collecting share roughly one time limit.
    auto deadline = steady::now() + run_deadline;
    auto run = run_probe({"--rebuild", "--file", log_path, "--tcp", std::to_string(ntohs(address.sin_port))});
    std::string collected = collect_connection(listener, deadline);
    close(listener);
    ASSERT_TRUE(run.completed);
    ASSERT_TRUE(WIFEXITED(run.exit_status) && WEXITSTATUS(run.exit_status) == 0) << run.err;

    // The names come in the order in which the sinks are attached.
    EXPECT_EQ(report_value(run.err, "sinks"), "tcp console file");
    auto expected = expect_levels("rebuilt", from_info);
    EXPECT_EQ(check_lines(parse_all(run.out)), expected);
    // Compared byte for byte, time stamps included: all three sinks must use the same pattern, and
    // none may add or drop a line.
    EXPECT_EQ(collected, run.out);
    EXPECT_EQ(read_file(log_path), run.out);
}

TEST_F(logger_probe_test, buffered_sinks_are_flushed_while_running)
{
    // The file sink buffers its writes; only the periodic flush can bring
    // the marker to disk while the probe waits on its standard input.
    temp_dir dir;
    ASSERT_FALSE(dir.path.empty());
    std::string log_path = dir.path + "/probe.log";
    // Non-blocking, so that the emptying loop below ends when no events are left. The watch is set
    // before the probe starts, so the creation of the log file cannot be missed.
    int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, dir.path.c_str(), IN_MODIFY | IN_CREATE), 0);

    probe_process probe({"--rebuild", "--file", log_path, "--linger"}, {});
    ASSERT_TRUE(probe.started());
    auto deadline = steady::now() + std::chrono::seconds(10);
    bool seen = false;
    while (!seen) {
        // Look first, then wait. A write that lands between the two leaves an event in the queue,
        // so the poll returns at once and the file is read again.
        seen = read_file(log_path).find("linger marker") != std::string::npos;
        if (seen) {
            break;
        }
        pollfd event_poll{watch, POLLIN, 0};
        if (poll(&event_poll, 1, remaining_ms(deadline)) != 1) {
            break;
        }
        char events[4096];
        // The events serve only as a wake-up and their content is not used. They are emptied
        // before the file is read again, so a later write raises a fresh one.
        while (read(watch, events, sizeof events) > 0) {
        }
    }
    close(watch);
    EXPECT_TRUE(seen) << "marker not flushed while the probe was running";
    // Only now is the probe's standard input closed, which lets it leave its wait. Had that
    // happened before the search, the flush at exit could have brought the marker to disk.
    ASSERT_TRUE(probe.finish(steady::now() + run_deadline));
    EXPECT_TRUE(WIFEXITED(probe.exit_status) && WEXITSTATUS(probe.exit_status) == 0) << probe.err;
}

// In this process: the library built "pontra-app" before main.

TEST(logger_facade, process_logger_exists_before_main)
{
    ASSERT_NE(logger, nullptr);
    EXPECT_EQ(logger->name(), "pontra-app");
    EXPECT_EQ(spdlog::get("pontra-app"), logger);
    ASSERT_NE(spdlog::get("default"), nullptr);
    EXPECT_EQ(spdlog::default_logger(), spdlog::get("default"));
}

TEST(logger_facade, same_name_gives_the_same_logger_and_no_new_sinks)
{
    // A snapshot taken before the calls; sinks are compared by pointer, so an added or replaced
    // one would show.
    auto children = qel::logger::dist_sink_->sinks();
    auto first = qel::logger::instance("pontra-app");
    auto second = qel::logger::instance("pontra-app");
    EXPECT_EQ(first, logger);
    EXPECT_EQ(second, logger);
    EXPECT_EQ(qel::logger::dist_sink_->sinks(), children);
}

TEST(logger_facade, new_name_is_a_clone_on_the_same_sinks)
{
    auto children = qel::logger::dist_sink_->sinks();
    // The registry belongs to the whole process, so this name stays registered after the test.
    // Another test that needs a new logger must use a different name.
    auto other = qel::logger::instance("facade-second");
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other, logger);
    EXPECT_EQ(other->name(), "facade-second");
    EXPECT_EQ(spdlog::get("facade-second"), other);
    EXPECT_EQ(other->sinks(), logger->sinks());
    // Fatal because the next check reads element 0.
    ASSERT_EQ(other->sinks().size(), 1u);
    EXPECT_EQ(other->sinks()[0], qel::logger::dist_sink_);
    EXPECT_EQ(qel::logger::dist_sink_->sinks(), children);
}

TEST(logger_facade, defaults_attach_only_the_console)
{
    // In spdlog's numbering trace is 0, debug 1 and info 2.
    EXPECT_EQ(qel::logger::default_loglevel_, 2);
    // The expression and the widths 20, 6 and 7 in parse_line() mirror this pattern, so a change
    // to it has to be made there too.
    EXPECT_EQ(qel::logger::log_pattern_, "%Y:%m:%d %H:%M:%S.%e [%=20n] [%=6t] %^%=7l%$ %v");
    EXPECT_TRUE(qel::logger::syslog_ident_.empty());
    EXPECT_TRUE(qel::logger::logfile_path_.empty());
    EXPECT_FALSE(qel::logger::tcp_logsink_enabled_);
    ASSERT_NE(qel::logger::dist_sink_, nullptr);
    ASSERT_NE(qel::logger::console_sink_, nullptr);
    std::vector<spdlog::sink_ptr> only_console{qel::logger::console_sink_};
    EXPECT_EQ(qel::logger::dist_sink_->sinks(), only_console);
    EXPECT_EQ(qel::logger::syslog_sink_, nullptr);
    EXPECT_EQ(qel::logger::file_sink_, nullptr);
    EXPECT_EQ(qel::logger::tcp_sink_, nullptr);
}

// The latest warning or error is kept (for the agent's health reports);
// lines below warning level leave it as it is.
TEST(logger_facade, keeps_the_latest_warning_or_error)
{
    // Asks again every 5 milliseconds for up to ten seconds, since the text may be stored a little
    // after the logging call returns. The do loop makes sure it looks at least once.
    auto wait_for = [](const std::string &want) {
        char text[64];
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        do {
            qel::logger::last_warning(text, sizeof(text));
            if (want == text)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } while (std::chrono::steady_clock::now() < deadline);
        ADD_FAILURE() << "last warning is \"" << text << "\", not \"" << want << "\"";
        return false;
    };
    // The message ends in a newline but the expected text does not: the kept copy must have it
    // removed.
    logger->warn("first warning {}\n", 1);
    EXPECT_TRUE(wait_for("first warning 1"));
    logger->info("an info line");
    logger->error("then an error");
    EXPECT_TRUE(wait_for("then an error"));
    // A message longer than the caller's buffer is cut: of 100 characters, 63 fit into the 64
    // bytes beside the terminating null.
    logger->warn("{}", std::string(100, 'w'));
    EXPECT_TRUE(wait_for(std::string(63, 'w')));
}

}  // namespace
