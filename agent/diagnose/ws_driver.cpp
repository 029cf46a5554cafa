#include "agent/diagnose/ws_driver.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "logging/logger.h"
#include "tunnel/core/random_source.h"
#include "tunnel/core/text.h"
#include "tunnel/wire/message.h"

namespace {

// The link's connection handle: the driver never hands it to the event
// loop, the link only keeps it.
struct lws *const probe_handle = reinterpret_cast<struct lws *>(uintptr_t{0x1000});
// The link's writable turns for one step: the hello takes one.
constexpr int write_turns_max = 64;

std::unique_ptr<Pontra::client_settings> link_settings(const Pontra::client_settings &run, const char *token)
{
    auto settings = std::make_unique<Pontra::client_settings>(run);
    Pontra::copy_setting(settings->token, token);
    // The probe's connection went through the outbound proxy already.
    settings->outbound_proxy_set = false;
    return settings;
}

// Where the answer's head ends in what has come (its blank line included),
// or 0 while it has not.
size_t head_end(const std::vector<uint8_t> &in)
{
    static const uint8_t blank[] = {'\r', '\n', '\r', '\n'};
    auto at = std::search(in.begin(), in.end(), blank, blank + sizeof(blank));
    return at == in.end() ? 0 : static_cast<size_t>(at - in.begin()) + sizeof(blank);
}

}  // namespace

ws_probe::ws_probe(probe_socket &conn, const Pontra::client_settings &settings, const char *token,
                   Pontra::ws_endpoint endpoint)
    : probe_(conn), settings_(link_settings(settings, token)), proxy_connect_(*settings_),
      locals_(no_locals_), link_(*settings_, ciphers_, endpoint, outcome_, proxy_connect_, seen_, locals_,
                                 *this, *this, Pontra::system_random())
{
    // The link says what it sees through the health hooks, which the report
    // words; its own lines (on standard output, and its warnings in the
    // library's log on standard error) would only interleave the report
    // with the same news. With --debug they stay, for the developer.
    if (logger && !logger->should_log(spdlog::level::debug)) {
        held_level_ = logger->level();
        qel::logger::set_level_everywhere(spdlog::level::off);
        lws_set_log_level(LLL_ERR, nullptr);
    }
    outcome_.begin(false);
    proxy_connect_.begin_run();
    locals_.set_forwards(&settings_->forward_items);
    link_.begin_run(nullptr, nullptr, nullptr, nullptr, nullptr);
}

ws_probe::~ws_probe()
{
    end_connection();
    link_.end_run();
    settings_->wipe_credentials();
    if (!in_.empty())  // an empty vector's data() may be null
        explicit_bzero(in_.data(), in_.size());
    if (held_level_ >= 0)
        qel::logger::set_level_everywhere(held_level_);
}

long ws_probe::send_some(const uint8_t *data, size_t len)
{
    if (probe_.write_all(data, len, deadline_, &error_) != 0) {
        write_failed_ = true;
        errno = EIO;
        return -1;
    }
    return static_cast<long>(len);
}

long ws_probe::recv(uint8_t *, size_t)
{
    // The driver reads for the link and hands it the bytes (upgrade()).
    errno = EAGAIN;
    return -1;
}

void ws_probe::end_connection()
{
    if (!open_)
        return;
    open_ = false;
    link_.closed();
}

int ws_probe::write_turns()
{
    for (int turn = 0; writable_due_ && turn < write_turns_max; turn++) {
        writable_due_ = false;
        if (link_.writable() != 0 || write_failed_)
            return -1;
    }
    return 0;
}

ws_probe_end ws_probe::upgrade(probe_clock::time_point deadline)
{
    deadline_ = deadline;
    // The socket is open: the link's attempt begins and connects at once.
    link_.connect();
    open_ = true;
    int result = link_.connected(probe_handle);
    size_t given = 0;
    while (result == 0 && !write_failed_ && link_.phase() == Pontra::ws_link_phase::upgrading) {
        long got = probe_.read_more(&in_, Pontra::ws_answer_head_max + 1, deadline, &error_);
        if (got <= 0) {
            end_connection();
            return got == 0 ? ws_probe_end::ended : ws_probe_end::io_error;
        }
        // Up to the head's end, or all of what is here while it has none.
        const size_t end = head_end(in_);
        const size_t upto = end ? end : in_.size();
        result = link_.received(in_.data() + given, upto - given);
        given = upto;
    }
    if (write_failed_) {
        end_connection();
        return ws_probe_end::io_error;
    }
    rest_.assign(in_.begin() + static_cast<long>(given), in_.end());
    if (result != 0)
        end_connection();
    return ws_probe_end::done;
}

ws_probe_end ws_probe::send_queued(probe_clock::time_point deadline)
{
    deadline_ = deadline;
    if (write_turns() == 0)
        return ws_probe_end::done;
    end_connection();
    return write_failed_ ? ws_probe_end::io_error : ws_probe_end::done;
}
