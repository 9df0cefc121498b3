// Limits of a record that reading an image and checking a record before a
// write both keep to: each rule once, with the words of its refusal. (The
// parts and texconfigs tables' limit is table_capacity_message, model.hpp.)
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "model/format.hpp"

namespace kestrelmod::km {

// A node table holds at most max_nodes nodes; a negative count is none.
inline constexpr bool node_count_fits(std::int64_t count) { return count >= 0 && count <= max_nodes; }
// Whether a node table of `count` nodes takes one more: the check of an
// added node, so it can never make a table the reader refuses.
inline constexpr bool node_table_has_room(std::int64_t count) { return node_count_fits(count + 1); }
// The refusal of a node table that does not fit: "more than 256 nodes".
std::string too_many_nodes_message();

// An opaque type's data is kept up to opaque_rodata_keep bytes.
inline constexpr bool opaque_rodata_fits(std::uint64_t length) { return length <= opaque_rodata_keep; }
// The refusal of more: "holds 80 bytes, more than 64".
std::string opaque_rodata_message(std::uint64_t length);

// A POSITION node's data is written as its first position_rodata_size
// bytes: more would be lost.
inline constexpr bool position_rodata_kept(std::uint64_t length) { return length <= position_rodata_size; }

// Bytes a counted block (vertices, colours) holds for `count` entries of
// `entry_size` bytes; -1 for a negative count, which no block matches.
inline constexpr std::int64_t counted_block_bytes(std::int64_t count, std::uint32_t entry_size) {
    return count < 0 ? -1 : count * static_cast<std::int64_t>(entry_size);
}
inline constexpr bool block_matches_count(std::uint64_t length, std::uint32_t entry_size, std::int64_t count) {
    const std::int64_t bytes = counted_block_bytes(count, entry_size);
    return bytes >= 0 && length == static_cast<std::uint64_t>(bytes);
}
// The refusal of a block whose entries disagree with its count, `key` naming
// the block: "holds 3 vertices, numvertices is 4".
std::string block_count_message(std::uint64_t entries, std::string_view key, std::int64_t count);

}  // namespace kestrelmod::km
