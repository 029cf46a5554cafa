// The race's schedule (address_race.h).
#include "tunnel/outbound/address_race.h"

namespace Pontra {

address_race::address_race(const std::vector<int> &families, int64_t now_ms) : next_at_(now_ms)
{
    if (families.empty())
        return;
    // Two queues in the resolver's order: the first address's family, and
    // every other family.
    std::vector<int> first, other;
    for (size_t i = 0; i < families.size(); ++i)
        (families[i] == families[0] ? first : other).push_back(static_cast<int>(i));
    order_.reserve(families.size());
    for (size_t i = 0; i < first.size() || i < other.size(); ++i) {
        if (i < first.size())
            order_.push_back(first[i]);
        if (i < other.size())
            order_.push_back(other[i]);
    }
}

int address_race::start_due(int64_t now_ms)
{
    if (winner_ != none || started_ >= order_.size() || now_ms < next_at_)
        return none;
    next_at_ = now_ms + stagger_ms;
    return order_[started_++];
}

int64_t address_race::next_start_at() const
{
    if (winner_ != none || started_ >= order_.size())
        return none;
    return next_at_;
}

void address_race::failed(int, int64_t now_ms)
{
    ++failures_;
    // A failure frees the field: the next address need not wait its turn.
    if (now_ms < next_at_)
        next_at_ = now_ms;
}

void address_race::completed(int address)
{
    if (winner_ == none)
        winner_ = address;
}

bool address_race::all_failed() const
{
    return winner_ == none && started_ == order_.size() && failures_ >= order_.size();
}

}  // namespace Pontra
