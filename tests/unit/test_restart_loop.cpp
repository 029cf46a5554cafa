// The spacing of fresh starts after refusals in a row, and what each signal asks for.
#include <gtest/gtest.h>

#include <csignal>

#include "agent/restart_loop.h"

TEST(restart_loop, refusal_wait_table)
{
    struct {
        unsigned refusals;
        double share;
        uint32_t ms;
    } cases[] = {
        // One case a line.
        // clang-format off
        {0, 0.0, 0},
        {1, 0.0, 1000},
        {1, 1.0, 1000},  // the first is the poll's second, as before
        {2, 0.0, 2000},
        {2, 0.5, 1800},
        {2, 1.0, 1600},
        {3, 0.0, 4000},
        {4, 0.0, 8000},
        {4, 1.0, 6400},
        {5, 0.25, 15200},
        {9, 0.0, 256000},
        {10, 0.0, 300000},  // 512 s, cut to five minutes
        {10, 1.0, 240000},
        {11, 0.0, 300000},
        {40, 0.0, 300000},
        {4000000000u, 0.5, 270000},
        {2, -1.0, 2000},  // shares outside 0 to 1 are held to it
        {2, 7.0, 1600},
        // clang-format on
    };
    for (const auto &c : cases)
        EXPECT_EQ(refusal_wait_ms(c.refusals, c.share), c.ms) << c.refusals << " refusals, share " << c.share;
}

// What each ending of a run leads the entry to do, with a token fetched by
// the run or handed in.
TEST(restart_loop, run_outcome_to_next_run)
{
    using Pontra::next_run;
    enum class ending { stopped, refused_afresh, refused, exhausted, own_fault };
    struct {
        bool fetches_token;
        ending how;
        bool tunnel_came_up;
        next_run next;
        bool failed;
    } cases[] = {
        // A stop while the run went on: a fetched token goes on, a handed-in
        // one ends the program (it cannot be fetched again).
        {true, ending::stopped, true, next_run::none, false},
        {false, ending::stopped, true, next_run::none, false},
        // The cloud refused and a new token is wanted: only a run that can
        // fetch one goes on, spaced out from the refusals before it.
        {true, ending::refused_afresh, false, next_run::after_refusals, false},
        {false, ending::refused_afresh, false, next_run::none, false},
        {true, ending::refused_afresh, true, next_run::after_refusals, false},
        // Refused without asking for a new token: the run ends for good.
        {true, ending::refused, false, next_run::none, false},
        {true, ending::exhausted, false, next_run::none, false},
        // A fault of the run's own: another run at once, whatever the token.
        {true, ending::own_fault, false, next_run::at_once, true},
        {false, ending::own_fault, false, next_run::at_once, true},
        {false, ending::own_fault, true, next_run::at_once, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "fetches " << c.fetches_token << " ending "
                                        << static_cast<int>(c.how) << " up " << c.tunnel_came_up);
        Pontra::run_outcome outcome;
        outcome.begin(c.fetches_token);
        EXPECT_FALSE(outcome.over());
        if (c.tunnel_came_up)
            outcome.tunnel_up();
        switch (c.how) {
        case ending::stopped:
            break;
        case ending::refused_afresh:
            outcome.refused(true);
            break;
        case ending::refused:
            outcome.refused(false);
            break;
        case ending::exhausted:
            outcome.exhausted("test");
            break;
        case ending::own_fault:
            outcome.own_fault();
            break;
        }
        EXPECT_EQ(outcome.over(), c.how != ending::stopped);
        outcome.stop();
        EXPECT_TRUE(outcome.over());
        EXPECT_EQ(outcome.next(), c.next);
        EXPECT_EQ(outcome.failed(), c.failed);
        EXPECT_EQ(outcome.established(), c.tunnel_came_up);
        // The next run starts clean.
        outcome.begin(c.fetches_token);
        EXPECT_FALSE(outcome.over());
        EXPECT_FALSE(outcome.failed());
        EXPECT_FALSE(outcome.established());
    }
}

TEST(restart_loop, each_signal_stores_its_flag_alone)
{
    struct signal_case {
        int signal_number;
        bool exit, state_log, try_now;
    };
    const signal_case cases[] = {
        {SIGINT, true, false, false},
        {SIGTERM, true, false, false},
        {SIGUSR1, false, true, false},
        {SIGHUP, false, false, true},
    };
    for (const signal_case &c : cases) {
        SCOPED_TRACE(c.signal_number);
        reboot = 1;
        exit_requested = false;
        state_log_wanted = false;
        try_now_wanted = false;
        on_signal(c.signal_number);
        EXPECT_EQ(exit_requested.load(), c.exit);
        EXPECT_EQ(reboot.load(), c.exit ? 0 : 1);
        EXPECT_EQ(state_log_wanted.load(), c.state_log);
        EXPECT_EQ(try_now_wanted.load(), c.try_now);
    }
    reboot = 1;
    exit_requested = false;
    state_log_wanted = false;
    try_now_wanted = false;
}
