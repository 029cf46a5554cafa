// How much the tunnel socket may hold unsent, from what the kernel says of
// the rate it drains at: sequences of looks and the mark they leave.
#include <gtest/gtest.h>

#include <vector>

#include "tunnel/link/unsent_mark.h"

using namespace Pontra;

namespace {

// One sample as update() takes it. By default it describes a link under load: the rate is a real
// measurement, 10000 bytes are unsent and the socket has refused more.
struct look {
    socket_drain drain;
    bool refused = true;  // the socket refused bytes since the last look
    look(uint64_t rate, bool app_limited = false, uint32_t unsent = 10000, bool refused_ = true)
        : refused(refused_)
    {
        drain.known = true;
        drain.rate = rate;
        drain.app_limited = app_limited;
        drain.unsent = unsent;
    }
    // Passes a sample through unchanged. A default socket_drain stands for a kernel that does not
    // report the rate; refused keeps its initial true.
    explicit look(socket_drain d) : drain(d) {}
};

// In bytes per second, 125000. So 8 * mbit is 1000000 bytes per second, and 20 ms of that are the
// 20000 bytes expected below.
constexpr uint64_t mbit = 1000 * 1000 / 8;

}  // namespace

TEST(unsent_mark, follows_the_rate_the_socket_drains_at)
{
    struct {
        const char *name;
        std::vector<look> looks;
        // Equal bounds demand an exact mark, as in 50 Mbit/s: 6250000 bytes per second times 20 ms
        // is 125000. Only the narrowing link has room, from 5000 to 6666, as its mark may still be
        // on the way down. Rows repeat a look because one look raises the mark at most twofold:
        // 800 Mbit/s after 20000 gives 40000, not 2000000.
        uint32_t least, most;
    } cases[] = {
        {"nothing known yet: the floor", {}, unsent_floor, unsent_floor},
        {"a kernel without the rate says nothing", {look(socket_drain{})}, unsent_floor, unsent_floor},
        {"8 Mbit/s: 20 ms of it", std::vector<look>(5, look(8 * mbit)), 20000, 20000},
        {"50 Mbit/s", std::vector<look>(8, look(50 * mbit)), 125000, 125000},
        {"2 Mbit/s", std::vector<look>(5, look(2 * mbit)), 5000, 5000},
        {"1 Mbit/s is under the floor", std::vector<look>(5, look(mbit)), unsent_floor, unsent_floor},
        {"a fast link: the ceiling", std::vector<look>(12, look(1000 * 1000 * 1000)), unsent_ceiling,
         unsent_ceiling},
        {"a fast link whose samples are the rate of what it was given grows as it runs dry",
         std::vector<look>(12, look(1000 * 1000 * 1000, true, 0)), unsent_ceiling, unsent_ceiling},
        {"a small burst's rate on an idle link raises nothing",
         std::vector<look>(5, look(120 * 1000 * 1000, true, 0, false)), unsent_floor, unsent_floor},
        {"one burst of acknowledgements raises it no more than twice",
         {look(8 * mbit), look(8 * mbit), look(8 * mbit), look(800 * mbit)},
         40000,
         40000},
        {"samples of what it was given do not lower it either",
         {look(8 * mbit), look(8 * mbit), look(8 * mbit), look(mbit, true), look(mbit, true)},
         20000,
         20000},
        {"a link that narrows pulls it down within a few looks",
         {look(8 * mbit), look(8 * mbit), look(8 * mbit), look(2 * mbit), look(2 * mbit), look(2 * mbit),
          look(2 * mbit), look(2 * mbit), look(2 * mbit), look(2 * mbit), look(2 * mbit)},
         5000,
         5000 * 4 / 3},
        {"a socket that refused bytes and then ran dry, the link wanting more, doubles it",
         {look(8 * mbit), look(8 * mbit), look(8 * mbit), look(8 * mbit, true, 0)},
         40000,
         40000},
        {"a socket that is empty because it was given little does not",
         {look(8 * mbit), look(8 * mbit), look(8 * mbit), look(8 * mbit, true, 0, false)},
         20000,
         20000},
        {"nor one that ran dry while the link was the limit (woken late)",
         {look(8 * mbit), look(8 * mbit), look(8 * mbit), look(8 * mbit, false, 0)},
         20000,
         20000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new mark for each row, since every look builds on the state the earlier ones left.
        unsent_mark m;
        m.reset();
        for (const look &l : c.looks)
            m.update(l.drain, l.refused);
        EXPECT_GE(m.value(), c.least);
        EXPECT_LE(m.value(), c.most);
        // With a mark of 20000 a chunk is 10000 bytes, unless unsent_chunk_max is smaller.
        EXPECT_EQ(m.chunk(true), m.value() / 2 < unsent_chunk_max ? m.value() / 2 : unsent_chunk_max)
            << "while the socket is the limit, half the mark";
        EXPECT_EQ(m.chunk(false), unsent_chunk_max) << "while the processor is, full records";
    }
}

TEST(unsent_mark, the_socket_is_told_again_only_when_the_mark_moved_a_quarter)
{
    unsent_mark m;
    m.reset();
    // Captures the mark by reference, so the calls below form one sequence and their order
    // matters.
    auto update = [&m](const look &l) { return m.update(l.drain, l.refused); };
    EXPECT_TRUE(update(look(8 * mbit))) << "the first look sets it";
    EXPECT_TRUE(update(look(8 * mbit))) << "doubled";
    // From 16384 to 20000 is a rise of about 22 percent.
    EXPECT_FALSE(update(look(8 * mbit))) << "16 KiB to 20 kB is less than a quarter";
    EXPECT_FALSE(update(look(8 * mbit)));
    // 20 ms at this rate are 40000 bytes, double the 20000 before.
    EXPECT_TRUE(update(look(16 * mbit)));
    // A sample without a known rate gives no reason to move the mark.
    EXPECT_FALSE(update(look(socket_drain{})));
}
