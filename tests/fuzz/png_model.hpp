// The fixed model the PNG harness replaces textures in: one small embedded
// texture of every texel layout, sizes chosen so four-bit ones have a spare
// half byte or padding. The first input byte picks the texture.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "builder.hpp"

namespace kt {

struct png_target {
    std::uint8_t format_num, depth, width, height;
};

inline constexpr std::array<png_target, 9> png_targets = {{
    {0, 16, 4, 3}, {0, 32, 2, 2}, {3, 16, 3, 2}, {3, 8, 5, 1}, {3, 4, 1, 1},
    {4, 8, 2, 3}, {4, 4, 4, 4}, {2, 8, 3, 3}, {2, 4, 2, 1},
}};

inline std::vector<std::uint8_t> png_target_image() {
    image_builder b;
    std::uint32_t root = b.node(km::type_dl);
    std::vector<texconfig_fields> tcs;
    for (const png_target& t : png_targets) {
        const std::uint32_t bits = std::uint32_t{t.width} * t.height * t.depth;
        b.align(8);
        const std::uint32_t at = b.filled(bits < 8 ? 64 : bits / 8, static_cast<std::uint8_t>(t.width * 31 + t.depth));
        tcs.push_back({addr(at), t.width, t.height, 0, t.format_num, t.depth, {}});
    }
    dl_fields f;
    f.opagdl = b.display_list({settimg(km::texconfig_ref_base + 1), end_dl()});
    b.set_rodata(root, b.dl(f));
    b.texconfigs(tcs);
    b.root(root);
    return b.img;
}

}  // namespace kt
