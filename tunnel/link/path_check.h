// The check of an established WebSocket after the network changed: a ping,
// and the path given up when nothing valid comes back in time. No clock of
// its own: times are microseconds of the caller's monotonic clock.
#pragma once

#include <cstdint>

namespace Pontra {

// The check of an established WebSocket after an event: a ping, and any
// valid traffic from the cloud within deadline_us says the path still
// works. Three seconds: over a working path, even a loaded LTE uplink behind
// the kernel's small unsent mark, a pong comes back within about a second;
// with the debounce's second at most, a dead path is given up four seconds
// after the change, and the next WebSocket is open well inside five.
class path_check {
public:
    static constexpr int64_t deadline_us = 3000 * 1000;

    // An event at now: true when a new check begins (a ping is due); false
    // while one already runs unanswered, whose deadline stands.
    bool begin(int64_t now, int64_t last_valid)
    {
        if (active(last_valid))
            return false;
        running_ = true;
        started_ = now;
        return true;
    }
    // Valid traffic last came at last_valid: the check is over when it came
    // after the check began.
    bool active(int64_t last_valid) const { return running_ && last_valid <= started_; }
    // The deadline has passed unanswered: the path is given up (the check
    // ends).
    bool failed(int64_t now, int64_t last_valid)
    {
        if (!running_)
            return false;
        if (!active(last_valid) || now < due_at()) {
            running_ = active(last_valid);
            return false;
        }
        running_ = false;
        return true;
    }
    int64_t due_at() const { return started_ + deadline_us; }
    void end() { running_ = false; }

private:
    bool running_ = false;
    int64_t started_ = 0;
};

}  // namespace Pontra
