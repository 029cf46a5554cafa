// A blocking first-in first-out queue with a fixed capacity whose storage
// follows what it holds.
//
// Elements live in blocks of `block_slots` slots, chained from the oldest to
// the newest. A block is allocated when the newest one is full and given back
// once the reader has emptied it, so an idle queue holds one block, and a
// queue that once held `capacity` elements does not keep their memory. Any
// number of threads may push; pushes are ordered by the queue's lock, and
// elements come out in that order.
//
// Overflow policy: a push waits while `capacity` elements are held, and also
// while no block can be allocated and none is free, until the reader makes
// room. No element is ever dropped, and a failed allocation is only a wait:
// the reader always frees a block by emptying the oldest one.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <new>
#include <utility>

namespace qel {

template <typename T, std::size_t block_slots> class block_queue {
    static_assert(block_slots > 0, "a block holds at least one element");
    static_assert(alignof(T) <= alignof(std::max_align_t), "blocks come from malloc");

public:
    explicit block_queue(std::size_t capacity) : capacity_(capacity) {}

    block_queue(const block_queue &) = delete;
    block_queue &operator=(const block_queue &) = delete;

    // Destroys what is still held. The caller makes sure nobody pushes or
    // pops any more.
    ~block_queue()
    {
        while (head_) {
            block *next = head_->next;
            std::size_t end = next ? block_slots : tail_index_;
            for (std::size_t i = head_index_; i < end; ++i)
                head_->at(i)->~T();
            std::free(head_);
            head_ = next;
            head_index_ = 0;
        }
        std::free(spare_);
    }

    // Constructs an element from `args` at the back, waiting while the queue
    // is full or has no room it can allocate. Whatever the element's
    // constructor throws leaves the queue unchanged.
    template <typename... Args> void push(Args &&...args)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        ++waiting_pushes_;
        not_full_.wait(lock, [this] { return size_ < capacity_ && _make_room(); });
        --waiting_pushes_;
        new (tail_->at(tail_index_)) T(std::forward<Args>(args)...);
        ++tail_index_;
        ++size_;
        lock.unlock();
        not_empty_.notify_one();
    }

    // Waits for the oldest element and moves it into `out`.
    void pop(T &out)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        not_empty_.wait(lock, [this] { return size_ > 0; });
        T *front = head_->at(head_index_);
        out = std::move(*front);
        front->~T();
        ++head_index_;
        --size_;
        _release_emptied();
        lock.unlock();
        not_full_.notify_one();
    }

    std::size_t size() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return size_;
    }

    // Blocks allocated now, the spare included: for tests and measurements.
    std::size_t blocks_held() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::size_t count = spare_ ? 1 : 0;
        for (block *b = head_; b; b = b->next)
            ++count;
        return count;
    }

    // Pushes waiting for room now: lets a test see a push blocked.
    std::size_t waiting_pushes() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return waiting_pushes_;
    }

    static constexpr std::size_t block_bytes() { return sizeof(block); }

private:
    struct block {
        block *next;
        alignas(T) unsigned char slots[block_slots * sizeof(T)];

        T *at(std::size_t i) { return reinterpret_cast<T *>(slots + i * sizeof(T)); }
    };

    // Makes sure the tail has a free slot; false when no block can be had
    // now (allocation failed and no spare), which the caller waits out.
    // Called with the lock held.
    bool _make_room()
    {
        if (tail_ && tail_index_ < block_slots)
            return true;
        block *fresh = spare_;
        if (fresh)
            spare_ = nullptr;
        else
            fresh = static_cast<block *>(std::malloc(sizeof(block)));
        if (!fresh)
            return false;
        fresh->next = nullptr;
        if (tail_)
            tail_->next = fresh;
        else
            head_ = fresh;
        tail_ = fresh;
        tail_index_ = 0;
        return true;
    }

    // After a pop: a fully read oldest block leaves the chain; it becomes the
    // spare when there is none, so that a steady flow across a block
    // boundary does not allocate each time. An empty queue keeps its one
    // block, rewound, and gives the spare back. Called with the lock held.
    void _release_emptied()
    {
        if (size_ == 0) {
            // Only the tail block can hold anything now: the others were
            // read to their end.
            while (head_ != tail_) {
                block *next = head_->next;
                std::free(head_);
                head_ = next;
            }
            head_index_ = 0;
            tail_index_ = 0;
            std::free(spare_);
            spare_ = nullptr;
            return;
        }
        if (head_index_ < block_slots)
            return;
        block *emptied = head_;
        head_ = emptied->next;
        head_index_ = 0;
        if (spare_)
            std::free(emptied);
        else
            spare_ = emptied;
    }

    mutable std::mutex mutex_;
    std::condition_variable not_empty_;
    std::condition_variable not_full_;
    const std::size_t capacity_;
    std::size_t size_ = 0;
    std::size_t waiting_pushes_ = 0;
    block *head_ = nullptr;       // oldest block; the reader's
    std::size_t head_index_ = 0;  // next slot to read in head_
    block *tail_ = nullptr;       // newest block; the writers'
    std::size_t tail_index_ = 0;  // next slot to fill in tail_
    block *spare_ = nullptr;      // an emptied block kept for the next
};

}  // namespace qel
