// The model writer: lays the record out as a new image and relocates addresses.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "model/model.hpp"

namespace kestrelmod::km {

struct image_buffer {
    std::vector<std::uint8_t> data;  // `length` bytes once the layout is done
    std::uint32_t length = 0;
};

struct image_layout {
    std::array<std::int32_t, max_nodes> dfs_order{};
    std::int32_t dfs_count = 0;
    std::array<std::uint32_t, max_nodes> node_pos{};
    std::array<std::uint32_t, max_nodes> rodata_pos{};
    std::array<std::uint32_t, max_nodes> vertices_pos{};
    std::array<std::uint32_t, max_nodes> colours_pos{};
    std::array<std::uint32_t, max_nodes> opagdl_pos{};
    std::array<std::uint32_t, max_nodes> xlugdl_pos{};
    std::uint32_t texconfigs_pos = 0;
    std::array<std::uint32_t, max_texconfigs> texdata_pos{};
    std::uint32_t parts_pos = 0;
};

// Builds the image of the record into `out`, sorting the record's parts and
// relocating its display lists on the way. False, with nothing useful in
// `out`, when the image would be longer than 16,777,215 bytes.
[[nodiscard]] bool serialize_model(model& m, image_buffer& out);

// Appends `node` and every node below it (child, then its next chain) to
// `order` in depth-first pre-order. A node already in order[0, count) is not
// taken again, so cycles and shared subtrees end the walk there.
void collect_nodes_dfs(const model& m, std::int32_t node, std::array<std::int32_t, max_nodes>& order,
                       std::int32_t& count);

// Reserves `size` bytes at the next multiple of `align` past `length` and
// returns their position (only `length` moves: the bytes are allocated when
// the layout is done). 0 (never a block position: the header lives there)
// when the block would end past max_image_length; nothing changes then.
std::uint32_t place_block(image_buffer& buf, std::uint32_t align, std::uint64_t size);

// Placement pass: a fresh zero-filled buffer of the final image length and
// every block position. False when the image would be too long.
[[nodiscard]] bool layout_image(const model& m, image_buffer& buf, image_layout& layout);

// Emission pass over a finished layout: writes every field into the buffer,
// relocates the record's display lists and sorts its parts table.
void emit_image(model& m, image_buffer& buf, const image_layout& layout);

}  // namespace kestrelmod::km
