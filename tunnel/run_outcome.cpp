/*
 * Keeps a run's end as a few flags: the reporting calls set them, and next() turns restart and
 * failed into the entry's choice. begin() clears what the last run left.
 */
#include "tunnel/run_outcome.h"

#include <libwebsockets.h>

#include "logging/logger.h"

namespace Pontra {

void run_outcome::begin(bool fetches_token)
{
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
    // Stored last, so a thread that sees over_ set also sees the two flags above.
    over_ = 1;
}

void run_outcome::stop()
{
    // A fault of the run's own keeps its restart even with a token handed in.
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

}  // namespace Pontra
