// Tests of the logger's queue: order and completeness under several writers,
// the wait while it is full, and storage that follows what it holds.
#include "logging/block_queue.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using steady = std::chrono::steady_clock;

// The -1 defaults mark an item that no push filled, which the range check after each pop would
// catch. The two-argument constructor lets push(p, s) build the element from its parts.
struct item {
    int producer = -1;
    long sequence = -1;

    item() = default;
    item(int p, long s) : producer(p), sequence(s) {}
};

// Polls `ready` until it holds or five seconds pass.
template <typename Predicate> bool eventually(Predicate ready)
{
    // A steady clock keeps the limit right when the system time is changed. The predicate is tried
    // before the deadline, so it runs at least once.
    auto deadline = steady::now() + std::chrono::seconds(5);
    while (!ready()) {
        if (steady::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

struct burst_case {
    const char *name;
    std::size_t capacity;
    int producers;
    long per_producer;
};

class block_queue_burst : public ::testing::TestWithParam<burst_case> {};

// This thread is the one consumer while the producers run, so pushes and pops overlap, and with
// the small capacities the producers outrun the space.
TEST_P(block_queue_burst, every_element_arrives_once_in_its_producers_order)
{
    const burst_case &c = GetParam();
    qel::block_queue<item, 4> queue(c.capacity);
    std::vector<std::thread> producers;
    for (int p = 0; p < c.producers; ++p) {
        // p and n are copied because the loop moves on while the thread runs. The queue is shared
        // by reference and must outlive the threads, hence the join below.
        producers.emplace_back([&queue, p, n = c.per_producer] {
            for (long s = 0; s < n; ++s)
                queue.push(p, s);
        });
    }
    // Holds the sequence number expected next from each producer. A lost, repeated or swapped
    // element shows up as a mismatch. No order is demanded between different producers.
    std::vector<long> next(c.producers, 0);
    std::size_t most_blocks = 0;
    const long total = c.producers * c.per_producer;
    // Pops exactly as many elements as are pushed, so the loop needs no end signal and no producer
    // is left waiting for space.
    for (long n = 0; n < total; ++n) {
        item got;
        queue.pop(got);
        ASSERT_GE(got.producer, 0);
        ASSERT_LT(got.producer, c.producers);
        ASSERT_EQ(got.sequence, next[got.producer]) << "element " << n << " of producer " << got.producer;
        ++next[got.producer];
        ASSERT_LE(queue.size(), c.capacity);
        // Sampled after each pop and compared below with capacity / 4 + 3 in whole numbers: 4
        // blocks for capacity 6, and 2051 for 8192.
        most_blocks = std::max(most_blocks, queue.blocks_held());
    }
    for (auto &t : producers)
        t.join();
    EXPECT_EQ(next, std::vector<long>(c.producers, c.per_producer));
    EXPECT_EQ(queue.size(), 0u);
    // The chain never outgrows the capacity (plus a partly read block at
    // each end and the spare), and an emptied queue keeps one block.
    EXPECT_LE(most_blocks, c.capacity / 4 + 3);
    EXPECT_EQ(queue.blocks_held(), 1u);
}

INSTANTIATE_TEST_SUITE_P(cases, block_queue_burst,
                         ::testing::Values(burst_case{"one_producer_small_capacity", 6, 1, 20000},
                                           burst_case{"four_producers_small_capacity", 10, 4, 20000},
                                           burst_case{"four_producers_logger_capacity", 8192, 4, 20000},
                                           burst_case{"capacity_one", 1, 3, 5000}),
                         [](const ::testing::TestParamInfo<burst_case> &param_info) {
                             return param_info.param.name;
                         });

TEST(block_queue, a_push_into_a_full_queue_waits_for_a_pop)
{
    qel::block_queue<item, 2> queue(3);
    for (long s = 0; s < 3; ++s)
        queue.push(0, s);
    std::atomic<bool> pushed{false};
    std::thread late([&] {
        queue.push(1, 0);
        pushed = true;
    });
    // One waiting push proves that the thread is blocked inside push. Without this wait, the check
    // that pushed is false could pass just because the thread had not started.
    ASSERT_TRUE(eventually([&] { return queue.waiting_pushes() == 1; }));
    EXPECT_FALSE(pushed);
    EXPECT_EQ(queue.size(), 3u);

    item got;
    queue.pop(got);
    EXPECT_EQ(got.sequence, 0);
    // The single pop freed one place, which must be enough to wake the waiting push.
    ASSERT_TRUE(eventually([&] { return pushed.load(); }));
    late.join();
    std::vector<std::pair<int, long>> rest;
    for (int i = 0; i < 3; ++i) {
        queue.pop(got);
        rest.emplace_back(got.producer, got.sequence);
    }
    // The late element comes after the two that were queued before it.
    EXPECT_EQ(rest, (std::vector<std::pair<int, long>>{{0, 1}, {0, 2}, {1, 0}}));
}

TEST(block_queue, storage_follows_what_is_held)
{
    qel::block_queue<item, 4> queue(64);
    // No block is allocated until the first push. After that, 64 elements in blocks of 4 take 16
    // blocks.
    EXPECT_EQ(queue.blocks_held(), 0u);
    for (long s = 0; s < 64; ++s)
        queue.push(0, s);
    EXPECT_EQ(queue.blocks_held(), 16u);
    item got;
    // 40 pops leave 24 elements, which fill 6 blocks.
    for (long s = 0; s < 40; ++s)
        queue.pop(got);
    // Ten blocks read to their end: one kept as the spare, nine given back.
    EXPECT_EQ(queue.blocks_held(), 6u + 1u);
    for (long s = 40; s < 64; ++s) {
        queue.pop(got);
        // Reading goes on at 40, so giving blocks back has lost or moved nothing.
        EXPECT_EQ(got.sequence, s);
    }
    EXPECT_EQ(queue.blocks_held(), 1u);
}

TEST(block_queue, elements_still_held_are_destroyed_with_the_queue)
{
    // Weak pointers watch the values without keeping them alive.
    std::vector<std::weak_ptr<int>> watched;
    {
        qel::block_queue<std::shared_ptr<int>, 3> queue(16);
        for (int i = 0; i < 10; ++i) {
            auto value = std::make_shared<int>(i);
            watched.push_back(value);
            // Moving leaves the queue as the sole owner, so a value can expire only if the queue
            // destroys or hands over its element.
            queue.push(std::move(value));
        }
        std::shared_ptr<int> first;
        // Taking one out leaves the first block of three partly read, and the tenth value leaves
        // the last one partly filled, so destruction must cope with both ends.
        queue.pop(first);
        EXPECT_EQ(*first, 0);
    }
    for (const auto &w : watched)
        EXPECT_TRUE(w.expired());
}

}  // namespace
