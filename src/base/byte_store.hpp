// The byte vector that file bytes and model images are kept in.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace kestrelmod::km {

// Leaves new elements uninitialised: stores are filled by a read or an
// inflate right away, and zero-filling them first would cost a pass over
// every byte.
template <class T>
struct overwrite_allocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = overwrite_allocator<U>;
    };
    overwrite_allocator() = default;
    template <class U>
    overwrite_allocator(const overwrite_allocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

// Bytes that blocks of the record view, possibly many blocks over one store.
using byte_store = std::vector<std::uint8_t, overwrite_allocator<std::uint8_t>>;

}  // namespace kestrelmod::km
