#include "agent/restart_loop.h"

#include <syslog.h>

#include <csignal>
#include <cerrno>
#include <ctime>

#include "agent/settings.h"
#include "logging/logger.h"

std::atomic<int> reboot{1};
std::atomic<bool> exit_requested{false};
std::atomic<bool> state_log_wanted{false};

static_assert(std::atomic<int>::is_always_lock_free, "the stop handler needs lock-free flags");
static_assert(std::atomic<bool>::is_always_lock_free, "the stop handler needs lock-free flags");

void on_signal(int signal_number)
{
    if (signal_number == SIGINT || signal_number == SIGTERM) {
        reboot = 0;
        exit_requested = true;
    } else if (signal_number == SIGUSR1) {
        state_log_wanted = true;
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

// Sleeps one second, resuming a sleep that a signal cut short.
void sleep_one_second()
{
    struct timespec left = {1, 0};
    while (nanosleep(&left, &left) == -1 && errno == EINTR) {
    }
}

}  // namespace

void run_restart_loop(Pontra::Proxy &client, void (*prepare_forwards)())
{
    while (reboot && !stop_requested()) {
        reboot = 0;
        if (prepare_forwards)
            prepare_forwards();

        syslog(LOG_INFO, "Setting parameters.\n");
        client.set_parameters(api_host, api_path, api_password, ws_host, ws_path, device_sn, token,
                              conn_port, ssl_conn, &app_forward_items);
        syslog(LOG_INFO, "Starting Pontra Client.\n");
        syslog(LOG_INFO, "Serial Number: %s", device_sn);
        syslog(LOG_INFO, "MAC Address: %s", api_password);

        // A run that could not start has ended already; the next one comes
        // after the usual second, not at once.
        if (client.start() != 0 && !stop_requested())
            sleep_one_second();

        while (!stop_requested() && !client.get_force_exit()) {
            if (state_log_wanted.exchange(false))
                client.request_state_log();
            sleep_one_second();
        }

        client.stop();
        reboot = client.get_restart();
        syslog(LOG_INFO, "Stopped Pontra Client.\n");
        if (reboot && !exit_requested)
            syslog(LOG_INFO, "Rebooting Pontra Client...\n");
    }
}
