/*
 * Decides by a linear search over the remembered texts whether a line is written or only counted,
 * and words the count for the line that is written next.
 */
#include "logging/repeat_filter.h"

namespace qel {

repeat_filter::verdict repeat_filter::offer(const std::string &text, clock::time_point now)
{
    verdict v;
    for (entry &e : seen_) {
        if (e.text != text)
            continue;
        // The window runs from the last write, and lines held back do not extend it. With five
        // minutes, a text written at 0:00 and offered at 1:00 and 2:00 is counted twice, then
        // written at 5:00 with a count of 2.
        if (now - e.written < window_) {
            e.held_back++;
            v.write = false;
            return v;
        }
        v.held_back = e.held_back;
        v.since = now - e.written;
        e.written = now;
        e.held_back = 0;
        return v;
    }
    if (seen_.size() < capacity_) {
        seen_.push_back(entry{text, now, 0});
        return v;
    }
    // The text written longest ago makes room; its count, if any, is lost
    // with it, which only makes its next line look new.
    entry *oldest = &seen_.front();
    for (entry &e : seen_) {
        if (e.written < oldest->written)
            oldest = &e;
    }
    *oldest = entry{text, now, 0};
    return v;
}

std::string repeat_filter::count_note(const verdict &v)
{
    if (!v.write || v.held_back == 0)
        return std::string();
    // Whole minutes are cut, not rounded: 119 s reads as 1 min, 59 s stays in seconds.
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(v.since).count();
    std::string note = " (" + std::to_string(v.held_back) +
                       (v.held_back == 1 ? " more time" : " more times") + " since it was last written, ";
    if (minutes > 0)
        note += std::to_string(minutes) + " min ago)";
    else
        note += std::to_string(std::chrono::duration_cast<std::chrono::seconds>(v.since).count()) + " s ago)";
    return note;
}

}  // namespace qel
