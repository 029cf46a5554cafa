/*
 * Decides whether a descriptor is the journal's stream and formats lines for it. Detection
 * compares the device and inode in the environment with what fstat reports. Formatting is done in
 * two layers: a pattern formatter with a flag of its own writes the first line's priority, and a
 * wrapper around it repeats that priority on the message's further lines. Both layers take the
 * digit from journal_priority, so they agree.
 */
#include "logging/journal.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include <spdlog/pattern_formatter.h>

namespace qel {

namespace {

// Reads one decimal number from `text` up to `end_char`; false on anything
// else (a sign, spaces, an empty field, an overflow).
bool read_number(const char *&text, char end_char, unsigned long long *out)
{
    // strtoull itself would skip leading spaces and accept a sign, so the first character must be
    // a digit.
    if (*text < '0' || *text > '9')
        return false;
    errno = 0;
    char *end = nullptr;
    unsigned long long value = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != end_char)
        return false;
    *out = value;
    // This leaves text on the end character, not past it; the caller steps over the colon itself.
    text = end;
    return true;
}

class priority_flag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg &msg, const std::tm &, spdlog::memory_buf_t &dest) override
    {
        const char text[] = {'<', static_cast<char>('0' + journal_priority(msg.level)), '>'};
        dest.append(text, text + sizeof(text));
    }

    std::unique_ptr<custom_flag_formatter> clone() const override
    {
        return std::make_unique<priority_flag>();
    }
};

// The journal takes each line of a stream as an entry of its own: every line
// of a message gets the message's priority, and the breaks that end a
// message (which would only make empty entries) are dropped.
class journal_line_formatter final : public spdlog::formatter {
public:
    explicit journal_line_formatter(std::unique_ptr<spdlog::pattern_formatter> inner)
        : inner_(std::move(inner))
    {
    }

    void format(const spdlog::details::log_msg &msg, spdlog::memory_buf_t &dest) override
    {
        spdlog::details::log_msg trimmed = msg;
        size_t n = msg.payload.size();
        while (n && (msg.payload.data()[n - 1] == '\n' || msg.payload.data()[n - 1] == '\r'))
            n--;
        // Only the view in the copy is shortened; the caller's message keeps its breaks.
        trimmed.payload = spdlog::string_view_t(msg.payload.data(), n);
        spdlog::memory_buf_t line;
        inner_->format(trimmed, line);
        const char prefix[] = {'<', static_cast<char>('0' + journal_priority(msg.level)), '>'};
        for (size_t i = 0; i < line.size(); i++) {
            dest.push_back(line[i]);
            // The first line has its prefix from the pattern, and the break that ends the output
            // gets none after it. With "%J%v", a warning "a\nb\n" is trimmed to "a\nb", formatted
            // as "<4>a\nb\n" and leaves as "<4>a\n<4>b\n".
            if (line[i] == '\n' && i + 1 < line.size())
                dest.append(prefix, prefix + sizeof(prefix));
        }
    }

    std::unique_ptr<spdlog::formatter> clone() const override
    {
        // The cast holds because a pattern_formatter clones to its own type; release hands the
        // object over to the new pointer.
        return std::make_unique<journal_line_formatter>(std::unique_ptr<spdlog::pattern_formatter>(
            static_cast<spdlog::pattern_formatter *>(inner_->clone().release())));
    }

private:
    std::unique_ptr<spdlog::pattern_formatter> inner_;
};

}  // namespace

bool journal_stream_names(const char *value, dev_t device, ino_t inode)
{
    if (value == nullptr)
        return false;
    unsigned long long dev_number = 0;
    unsigned long long inode_number = 0;
    const char *at = value;
    if (!read_number(at, ':', &dev_number))
        return false;
    ++at;
    if (!read_number(at, '\0', &inode_number))
        return false;
    return dev_number == static_cast<unsigned long long>(device) &&
           inode_number == static_cast<unsigned long long>(inode);
}

bool goes_to_journal(int fd)
{
    const char *value = std::getenv("JOURNAL_STREAM");
    if (value == nullptr || value[0] == '\0')
        return false;
    struct stat st;
    // The variable alone is not enough, since this descriptor may have been redirected elsewhere;
    // a descriptor that cannot be examined counts as not the journal.
    if (fstat(fd, &st) != 0)
        return false;
    return journal_stream_names(value, st.st_dev, st.st_ino);
}

int journal_priority(spdlog::level::level_enum level)
{
    switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug:
        return 7;
    case spdlog::level::info:
        return 6;
    case spdlog::level::warn:
        return 4;
    case spdlog::level::err:
        return 3;
    case spdlog::level::critical:
        return 2;
    default:
        // Other values, such as off, are stored as info, which keeps the result the single digit
        // that both prefixes rely on.
        return 6;
    }
}

std::unique_ptr<spdlog::formatter> journal_formatter(const std::string &pattern)
{
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    // The flag has to be added before set_pattern, which compiles the pattern and looks up custom
    // flags as it does so.
    formatter->add_flag<priority_flag>('J').set_pattern(pattern);
    return std::make_unique<journal_line_formatter>(std::move(formatter));
}

}  // namespace qel
