// Holds back a line that was written a short while ago: a library that
// repeats the same complaint at every connection attempt fills the log with
// one line twenty times over, where one line and a count say the same.
//
// No clock and no I/O of its own: the caller passes the time and writes what
// the verdict says. Not thread-safe; its one user holds a lock around it.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace qel {

class repeat_filter {
public:
    using clock = std::chrono::steady_clock;

    // What to do with one offered line. `write` false: the line is counted
    // and not written. `write` true: write it; `held_back` lines of the same
    // text were counted since it was last written, `since` ago.
    struct verdict {
        bool write = true;
        std::size_t held_back = 0;
        clock::duration since{};
    };

    // A text written at `t` is held back until `t + window`; the first
    // offer after that is written again with the count. At most `capacity`
    // texts are remembered: a new one takes the place of the one written
    // longest ago.
    explicit repeat_filter(clock::duration window = std::chrono::minutes(5), std::size_t capacity = 32)
        : window_(window), capacity_(capacity)
    {
    }

    verdict offer(const std::string &text, clock::time_point now);

    // The suffix that says how many were held back, e.g.
    // " (19 more since it was last written, 5 min ago)"; empty for none.
    static std::string count_note(const verdict &v);

private:
    struct entry {
        std::string text;
        clock::time_point written;
        std::size_t held_back;
    };

    clock::duration window_;
    std::size_t capacity_;
    std::vector<entry> seen_;
};

}  // namespace qel
