// The schedule of a connection raced over a host's addresses: which
// address is tried when, and which attempt wins. No sockets and no clock of
// its own: the driver (dialer.cpp) tells it the time and what became of each
// attempt, and asks what to start.
//
// The addresses keep the resolver's order, interleaved by family: the first
// address, then the other family's first, alternating, the rest of the
// longer family at the end. Each attempt starts stagger_ms after the one
// before it started, or at once when an attempt fails; the first attempt
// that completes wins and the others are to be closed. A host with one
// address is tried once, as a plain connect would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Pontra {

class address_race {
public:
    // How long an attempt has the field to itself before the next starts.
    static constexpr int64_t stagger_ms = 250;
    static constexpr int none = -1;

    // families: each address's family (AF_INET6, AF_INET...), in the
    // resolver's order; the race starts at now_ms.
    address_race(const std::vector<int> &families, int64_t now_ms);

    // The address (index into families) to start now, or none; call until it
    // gives none, each time the clock moves or an outcome is told.
    int start_due(int64_t now_ms);
    // When the next attempt is due (none: every address has been tried, or
    // the race is over).
    int64_t next_start_at() const;
    // An attempt's outcome. The first completed wins; a completion after
    // the win is a loser to close.
    void failed(int address, int64_t now_ms);
    void completed(int address);

    int winner() const { return winner_; }
    // Every address was tried and none completed.
    bool all_failed() const;
    bool over() const { return winner_ != none || all_failed(); }
    // The order the addresses are tried in.
    const std::vector<int> &order() const { return order_; }

private:
    std::vector<int> order_;
    size_t started_ = 0;
    size_t failures_ = 0;
    int64_t next_at_ = 0;
    int winner_ = none;
};

}  // namespace Pontra
