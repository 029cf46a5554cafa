// Receive buffers that hold memory only where data has reached: a vector of
// bytes whose resize() leaves the new bytes unwritten, so the pages of a
// large buffer become resident as data fills them, not when it is sized.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace Pontra {

template <typename T> struct uninit_allocator : std::allocator<T> {
    template <typename U> struct rebind {
        using other = uninit_allocator<U>;
    };
    uninit_allocator() noexcept = default;
    template <typename U> uninit_allocator(const uninit_allocator<U> &) noexcept {}

    // Value-initialisation (what resize() asks for) becomes
    // default-initialisation: nothing is written for a byte.
    template <typename U> void construct(U *p) noexcept { ::new (static_cast<void *>(p)) U; }
    template <typename U, typename... Args> void construct(U *p, Args &&...args)
    {
        ::new (static_cast<void *>(p)) U(std::forward<Args>(args)...);
    }
};

using byte_buffer = std::vector<uint8_t, uninit_allocator<uint8_t>>;

}  // namespace Pontra
