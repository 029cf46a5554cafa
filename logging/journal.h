// Lines for the system journal. A service whose standard output or error is
// a stream to the journal gets JOURNAL_STREAM="DEVICE:INODE" from systemd,
// naming that stream. On such a stream a line that starts with "<N>" is
// stored at priority N (sd-daemon(3)), and the journal stamps every line
// itself, so a timestamp of our own would only be said twice.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include <spdlog/common.h>
#include <spdlog/formatter.h>

namespace qel {

// True when `value` (JOURNAL_STREAM's text, may be null) names the stream
// with this device and inode: two decimal numbers with a colon between.
bool journal_stream_names(const char *value, dev_t device, ino_t inode);

// True when file descriptor `fd` is the stream JOURNAL_STREAM names.
bool goes_to_journal(int fd);

// The syslog priority of a level: trace and debug 7, info 6, warning 4,
// error 3, critical 2.
int journal_priority(spdlog::level::level_enum level);

// A formatter that writes `pattern` with "%J" standing for the line's "<N>";
// every further line of a message starts with "<N>" too, and the message's
// own breaks at its end are dropped.
std::unique_ptr<spdlog::formatter> journal_formatter(const std::string &pattern);

}  // namespace qel
