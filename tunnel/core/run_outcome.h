// What became of a run, and so what the entry does next. The run's parts
// report on the service thread (the cloud refused, attempts ran out, a fault
// of its own, the tunnel came up); the entry's thread reads it while it
// polls and after stop. Only these flags cross threads.
#pragma once

#include <atomic>
#include <cstdint>

namespace Pontra {

// What the entry does once a run has stopped.
enum class next_run : uint8_t {
    none,            // the program ends
    after_refusals,  // another run, spaced out from the refused ones before it
    at_once,         // another run after the usual second: the run failed on its own
};

class run_outcome {
public:
    // A run begins. fetches_token: it provisions a token of its own, rather
    // than use one handed in.
    void begin(bool fetches_token);
    // The cloud refused: the run ends; afresh, it provisions anew next time.
    void refused(bool afresh);
    // A connection's attempts ran out: the run ends. The log says whose
    // (where), in the library's log too when library_log, the line ending
    // in tail.
    void exhausted(const char *where, bool library_log = false, const char *tail = "");
    // A fault of the run's own (no memory, no event loop): it ends and
    // another starts, whatever the token.
    void own_fault();
    // The tunnel came up in this run.
    void tunnel_up() { established_ = 1; }
    // The entry stops the run: with a token handed in, a run that ended on
    // the cloud's word is not tried again.
    void stop();

    // Whether the run has ended and waits for the entry's stop.
    bool over() const { return over_.load() != 0; }
    bool restart() const { return restart_.load() != 0; }
    bool failed() const { return failed_.load() != 0; }
    bool established() const { return established_.load() != 0; }
    // Whether the run, once stopped, is followed by one that provisions
    // anew (a run handed its token is not, unless it failed on its own).
    bool provisions_afresh() const { return restart() && (fetches_token_ || failed()); }
    // After stop: what the entry does next, unless it was asked to stop.
    next_run next() const;
    // The entry's wait, counted from the start of this run, before the run
    // that follows a refusal (set by the entry before the run starts;
    // after_up_ms for a run whose tunnel came up); and,
    // on the service thread once the run is refused, how long from now until
    // that run begins, counting the second the entry may take to notice.
    void set_refusal_wait(uint32_t ms, uint32_t after_up_ms)
    {
        refusal_wait_ms_ = ms;
        refusal_wait_after_up_ms_ = after_up_ms;
    }
    uint32_t afresh_in_ms() const;

private:
    std::atomic<int32_t> over_{0};
    std::atomic<int32_t> restart_{1};
    std::atomic<int32_t> failed_{0};
    std::atomic<int32_t> established_{0};
    bool fetches_token_ = false;
    uint32_t refusal_wait_ms_ = 1000;
    uint32_t refusal_wait_after_up_ms_ = 1000;
    int64_t begun_ms_ = 0;  // monotonic clock
};

}  // namespace Pontra
