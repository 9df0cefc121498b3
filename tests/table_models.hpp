// Models whose texconfig and parts tables run past what a written file
// holds, for the tests of their refusal through the library and the tool.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "builder.hpp"

namespace kt {

// A HEADSPOT root, `ntex` external 4x4 texconfigs and `nparts` parts naming it.
inline std::vector<std::uint8_t> long_tables(int ntex, int nparts) {
    image_builder b;
    const std::uint32_t root = b.node(km::type_headspot);
    b.set_rodata(root, b.headspot(1));
    b.texconfigs(std::vector<texconfig_fields>(static_cast<std::size_t>(ntex), texconfig_fields{0x06000000u, 4, 4}));
    std::vector<std::pair<std::uint32_t, std::uint16_t>> parts;
    for (int p = 0; p < nparts; ++p) parts.push_back({root, static_cast<std::uint16_t>(p)});
    if (nparts) b.parts(parts);
    b.root(root).skel(km::skel_head);
    return b.container();
}

}  // namespace kt
