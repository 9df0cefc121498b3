// The model writer: lays the record out as a new image and relocates addresses.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "model/model.hpp"

namespace km {

struct image_buffer {
    std::vector<std::uint8_t> data;
    std::uint32_t length = 0;
    std::uint32_t capacity = 0;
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
bool serialize_model(model& m, image_buffer& out);

}  // namespace km
