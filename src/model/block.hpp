// An owned byte block of the model record. Blocks read from one image share
// that image's bytes (crafted files can point hundreds of lists at one huge
// range); the first write to a shared block gives it a copy of its own.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "base/byte_store.hpp"

namespace kestrelmod::km {

struct byte_block {
    std::shared_ptr<byte_store> store;  // backing bytes, possibly shared
    std::uint32_t offset = 0;                           // start of this block in store
    std::uint32_t length = 0;                           // bytes in the block
    bool present = false;                               // present-but-empty differs from absent

    const std::uint8_t* data() const { return store ? store->data() + offset : nullptr; }
    std::span<const std::uint8_t> bytes() const { return {data(), length}; }

    // Bytes that may be written without touching any other block.
    std::span<std::uint8_t> mutable_bytes() {
        if (!store) return {};
        if (store.use_count() > 1) {
            auto own = std::make_shared<byte_store>(data(), data() + length);
            store = std::move(own);
            offset = 0;
        }
        return {store->data() + offset, length};
    }

    void reset() { *this = byte_block{}; }
};

// A block that views [offset, offset + length) of a shared store.
inline byte_block share_block(const std::shared_ptr<byte_store>& store, std::uint32_t offset,
                              std::uint32_t length) {
    byte_block b;
    b.store = store;
    b.offset = offset;
    b.length = length;
    b.present = true;
    return b;
}

// A block holding its own copy of the given bytes.
inline byte_block make_block(std::span<const std::uint8_t> bytes) {
    byte_block b;
    b.store = std::make_shared<byte_store>(bytes.begin(), bytes.end());
    b.length = static_cast<std::uint32_t>(bytes.size());
    b.present = true;
    return b;
}

}  // namespace kestrelmod::km
