#include "agent/restart_loop.h"

#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <random>

#include "agent/settings.h"
#include "logging/logger.h"

std::atomic<int> reboot{1};
std::atomic<bool> exit_requested{false};
std::atomic<bool> state_log_wanted{false};
std::atomic<bool> try_now_wanted{false};

static_assert(std::atomic<int>::is_always_lock_free, "the stop handler needs lock-free flags");
static_assert(std::atomic<bool>::is_always_lock_free, "the stop handler needs lock-free flags");

void on_signal(int signal_number)
{
    if (signal_number == SIGINT || signal_number == SIGTERM) {
        reboot = 0;
        exit_requested = true;
    } else if (signal_number == SIGUSR1) {
        state_log_wanted = true;
    } else if (signal_number == SIGHUP) {
        try_now_wanted = true;
    }
}

void install_stop_handler()
{
    struct sigaction action = {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGUSR1, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
}

namespace {

// Logs the stop request once, on the entry's thread, the first time it is seen.
bool stop_requested()
{
    static bool reported = false;
    if (!exit_requested)
        return false;
    if (!reported) {
        reported = true;
        logger->warn("\nSIGTERM received\n\n");
    }
    return true;
}

// Sleeps one second, resuming a sleep that a signal cut short unless it
// asked for something to be tried now (a stop request is looked at after
// the second, as it always was).
void sleep_one_second()
{
    struct timespec left = {1, 0};
    while (nanosleep(&left, &left) == -1 && errno == EINTR) {
        if (try_now_wanted)
            return;
    }
}

// The random share of a refusal wait.
double jitter_share()
{
    static std::minstd_rand generator = [] {
        std::minstd_rand::result_type seed;
        try {
            seed = std::random_device{}();
        } catch (const std::exception &) {
            seed = static_cast<std::minstd_rand::result_type>(
                std::chrono::steady_clock::now().time_since_epoch().count() ^ getpid());
        }
        return std::minstd_rand(seed);
    }();
    return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
}

// Waits, after the n-th refusal in a row, until the next run may start:
// wait_ms (refusal_wait_ms, drawn before the run so that its failure line
// could say it) after the refused run started. A stop request ends the
// wait within a tenth of a second, and so does SIGHUP (the next run starts
// at once); the signal may reach any thread, so the flags are looked at
// rather than a sleep relied upon to be cut short.
void wait_after_refusal(Pontra::Proxy &client, unsigned refusals, uint32_t wait_ms,
                        std::chrono::steady_clock::time_point run_started)
{
    using namespace std::chrono;
    const auto next_start = run_started + milliseconds(wait_ms);
    auto now = steady_clock::now();
    if (next_start <= now)
        return;
    if (refusals > 1) {
        auto seconds = duration_cast<milliseconds>(next_start - now).count() / 1000.0;
        logger->info("provisioning refused again; next attempt in {:.0f} s", seconds < 1 ? 1 : seconds);
    }
    while (!stop_requested() && now < next_start) {
        if (try_now_wanted.exchange(false)) {
            logger->info("SIGHUP: trying now: the next run starts at once");
            return;
        }
        // No run, no service thread: the service manager's watchdog is fed
        // from here meanwhile.
        client.between_runs(static_cast<uint32_t>(duration_cast<milliseconds>(next_start - now).count()));
        auto slice = std::min<steady_clock::duration>(next_start - now, milliseconds(100));
        struct timespec left = {0, static_cast<long>(duration_cast<nanoseconds>(slice).count())};
        nanosleep(&left, nullptr);
        now = steady_clock::now();
    }
}

}  // namespace

uint32_t refusal_wait_ms(unsigned refusals, double share)
{
    if (refusals == 0)
        return 0;
    if (refusals == 1)
        return refusal_first_wait_ms;
    uint32_t wait = refusal_longest_wait_ms;
    // Past the ninth, doubling has long reached the longest wait.
    if (refusals <= 10)
        wait = std::min(refusal_longest_wait_ms, refusal_first_wait_ms << (refusals - 1));
    share = std::min(std::max(share, 0.0), 1.0);
    return wait - static_cast<uint32_t>(wait * 0.2 * share);
}

void run_restart_loop(Pontra::Proxy &client, void (*prepare_forwards)())
{
    // Runs in a row that the cloud refused before a tunnel came up.
    unsigned refusals = 0;
    while (reboot && !stop_requested()) {
        reboot = 0;
        if (prepare_forwards)
            prepare_forwards();

        syslog(LOG_INFO, "Setting parameters.\n");
        client.set_parameters(api_host, api_path, api_password, ws_host, ws_path, device_sn, token, conn_port,
                              ssl_conn, &app_forward_items);
        syslog(LOG_INFO, "Starting Pontra Client.\n");
        syslog(LOG_INFO, "Serial Number: %s", device_sn);
        // A password the user chose is a secret; a MAC text derived from the
        // serial is not, and the camera agent's line shows it as ever.
        if (api_password_given)
            syslog(LOG_INFO, "MAC Address: (given in QEL_API_PASSWORD, not shown)");
        else
            syslog(LOG_INFO, "MAC Address: %s", api_password);

        // Should the cloud refuse this run, the next one waits this long
        // from its start (a run that had its tunnel up counts as the first
        // refusal); the client says so in the refusal's line.
        const double share = jitter_share();
        const uint32_t wait_if_refused = refusal_wait_ms(refusals + 1, share);
        const uint32_t wait_if_refused_after_up = refusal_wait_ms(1, share);
        client.set_refusal_wait(wait_if_refused, wait_if_refused_after_up);
        const auto run_started = std::chrono::steady_clock::now();
        // A run that could not start has ended already; the next one comes
        // after the usual second, not at once.
        if (client.start() != 0 && !stop_requested())
            sleep_one_second();

        while (!stop_requested() && !client.get_force_exit()) {
            if (state_log_wanted.exchange(false))
                client.request_state_log();
            if (try_now_wanted.exchange(false))
                client.try_now("SIGHUP");
            sleep_one_second();
        }

        client.stop();
        const Pontra::run_outcome &outcome = client.result();
        const Pontra::next_run next = outcome.next();
        reboot = next != Pontra::next_run::none;
        syslog(LOG_INFO, "Stopped Pontra Client.\n");
        if (outcome.established())
            refusals = 0;
        if (reboot && !exit_requested) {
            syslog(LOG_INFO, "Rebooting Pontra Client...\n");
            // A run that failed for a fault of its own was not refused: it
            // starts again as before, after the second its poll took.
            if (next == Pontra::next_run::after_refusals) {
                ++refusals;
                wait_after_refusal(client, refusals,
                                   refusals == 1 ? wait_if_refused_after_up : wait_if_refused, run_started);
            }
        }
    }
}
