// How much the tunnel socket may hold unsent, from what the kernel says of
// the rate it drains at: sequences of looks and the mark they leave.
#include <gtest/gtest.h>

#include <vector>

#include "tunnel/unsent_mark.h"

using namespace Pontra;

namespace {

socket_drain look(uint64_t rate, bool app_limited = false, uint32_t unsent = 10000)
{
    socket_drain d;
    d.known = true;
    d.rate = rate;
    d.app_limited = app_limited;
    d.unsent = unsent;
    return d;
}

constexpr uint64_t mbit = 1000 * 1000 / 8;

}  // namespace

TEST(unsent_mark, follows_the_rate_the_socket_drains_at)
{
    struct {
        const char *name;
        std::vector<socket_drain> looks;
        uint32_t least, most;
    } cases[] = {
        {"nothing known yet: the floor", {}, unsent_floor, unsent_floor},
        {"a kernel without the rate says nothing", {socket_drain{}}, unsent_floor, unsent_floor},
        {"8 Mbit/s: 20 ms of it", std::vector<socket_drain>(5, look(8 * mbit)), 20000, 20000},
        {"50 Mbit/s", std::vector<socket_drain>(8, look(50 * mbit)), 125000, 125000},
        {"2 Mbit/s", std::vector<socket_drain>(5, look(2 * mbit)), 5000, 5000},
        {"1 Mbit/s is under the floor", std::vector<socket_drain>(5, look(mbit)), unsent_floor, unsent_floor},
        {"a fast link: the ceiling", std::vector<socket_drain>(12, look(1000 * 1000 * 1000)), unsent_ceiling,
         unsent_ceiling},
        {"one burst of acknowledgements raises it no more than twice",
         {look(8 * mbit), look(8 * mbit), look(8 * mbit), look(800 * mbit)}, 40000, 40000},
        {"app-limited samples below the estimate do not lower it",
         {look(8 * mbit), look(8 * mbit), look(8 * mbit), look(mbit, true), look(mbit, true)}, 20000, 20000},
        {"a link that narrows pulls it down within a few looks",
         {look(8 * mbit), look(8 * mbit), look(8 * mbit), look(2 * mbit), look(2 * mbit), look(2 * mbit),
          look(2 * mbit), look(2 * mbit), look(2 * mbit), look(2 * mbit), look(2 * mbit)},
         5000, 5000 * 4 / 3},
        {"a socket found empty while frames waited doubles it",
         {look(8 * mbit), look(8 * mbit), look(8 * mbit), look(8 * mbit, false, 0)}, 40000, 40000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        unsent_mark m;
        m.reset();
        for (const socket_drain &d : c.looks)
            m.update(d);
        EXPECT_GE(m.value(), c.least);
        EXPECT_LE(m.value(), c.most);
        EXPECT_EQ(m.chunk(), m.value() / 2 < unsent_chunk_max ? m.value() / 2 : unsent_chunk_max);
    }
}

TEST(unsent_mark, the_socket_is_told_again_only_when_the_mark_moved_a_quarter)
{
    unsent_mark m;
    m.reset();
    EXPECT_TRUE(m.update(look(8 * mbit))) << "the first look sets it";
    EXPECT_TRUE(m.update(look(8 * mbit))) << "doubled";
    EXPECT_FALSE(m.update(look(8 * mbit))) << "16 KiB to 20 kB is less than a quarter";
    EXPECT_FALSE(m.update(look(8 * mbit)));
    EXPECT_TRUE(m.update(look(16 * mbit)));
    EXPECT_FALSE(m.update(socket_drain{}));
}
