// The texture ids that the display lists of a model's DL nodes use.
#pragma once

#include <array>
#include <cstdint>

#include "model/model.hpp"

namespace kestrelmod::km {

inline constexpr int max_texture_ids = 512;

struct texture_id_list {
    std::array<std::uint16_t, max_texture_ids> ids{};
    int count = 0;
};

// Fills `list` with the first 512 distinct ids met in scan order (DL nodes in
// index order, opaque list before translucent, commands in order), sorted
// ascending. Each list is read up to its first end-of-list command.
void collect_texture_ids(const model& m, texture_id_list& list);

}  // namespace kestrelmod::km
