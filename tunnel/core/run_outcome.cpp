#include "tunnel/core/run_outcome.h"

#include <libwebsockets.h>

#include <ctime>

#include "logging/logger.h"

namespace Pontra {

namespace {

// The entry looks at a run's end once a second.
constexpr int64_t entry_poll_ms = 1000;

int64_t monotonic_ms()
{
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

void run_outcome::begin(bool fetches_token)
{
    begun_ms_ = monotonic_ms();
    fetches_token_ = fetches_token;
    restart_ = 0;
    over_ = 0;
    failed_ = 0;
    established_ = 0;
}

void run_outcome::refused(bool afresh)
{
    if (afresh)
        restart_ = 1;
    over_ = 1;
}

void run_outcome::exhausted(const char *where, bool library_log, const char *tail)
{
    if (library_log)
        lwsl_err("%s: connection attempts exhausted\n", where);
    logger->error("{}: connection attempts exhausted{}", where, tail);
    over_ = 1;
}

void run_outcome::own_fault()
{
    failed_ = 1;
    restart_ = 1;
    over_ = 1;
}

void run_outcome::stop()
{
    if (!fetches_token_ && !failed_)
        restart_ = 0;
    over_ = 1;
}

next_run run_outcome::next() const
{
    if (!restart())
        return next_run::none;
    return failed() ? next_run::at_once : next_run::after_refusals;
}

uint32_t run_outcome::afresh_in_ms() const
{
    const uint32_t wait = established() ? refusal_wait_after_up_ms_ : refusal_wait_ms_;
    const int64_t left = static_cast<int64_t>(wait) - (monotonic_ms() - begun_ms_);
    return static_cast<uint32_t>(left > entry_poll_ms ? left : entry_poll_ms);
}

}  // namespace Pontra
