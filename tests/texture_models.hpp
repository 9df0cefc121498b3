// Generated models with one texture of every texel layout, for the round
// trips through pictures.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "builder.hpp"
#include "model/format.hpp"

namespace kt {

using bytes = std::vector<std::uint8_t>;

struct layout_spec {
    std::uint8_t format_num, depth;
};
inline constexpr layout_spec every_layout[] = {{0, 16}, {0, 32}, {3, 16}, {3, 8}, {3, 4}, {4, 8}, {4, 4}, {2, 8}, {2, 4}};

// A root with a few DL nodes drawing with random texconfigs: one of every
// layout in random sizes (odd four-bit counts only where the 64-byte minimum
// leaves room), random texel bytes, plus one external texture.
inline bytes random_texture_model(std::mt19937& rng) {
    auto pick = [&](unsigned n) { return static_cast<std::uint32_t>(rng() % n); };
    image_builder b;
    std::uint32_t root = b.node(km::type_chrinfo);
    b.set_rodata(root, b.chrinfo(0, 0, 0, 0));
    std::vector<texconfig_fields> tcs;
    for (const layout_spec& l : every_layout) {
        texconfig_fields t;
        t.format_num = l.format_num;
        t.depth = l.depth;
        t.width = static_cast<std::uint8_t>(1 + pick(24));
        t.height = static_cast<std::uint8_t>(1 + pick(12));
        const std::uint32_t bits = std::uint32_t{t.width} * t.height * l.depth;
        if (bits % 8 && bits >= 8) t.width = static_cast<std::uint8_t>(t.width + 1);  // even count of 4-bit texels
        const std::uint32_t all_bits = std::uint32_t{t.width} * t.height * l.depth;
        const std::uint32_t size = all_bits < 8 ? 64 : all_bits / 8;
        bytes data(size);
        for (auto& v : data) v = static_cast<std::uint8_t>(rng());
        b.align(8);
        t.ptr_raw = addr(b.bytes(data));
        t.byte6 = static_cast<std::uint8_t>(pick(256));
        tcs.push_back(t);
    }
    tcs.push_back({0x02001800u, 32, 32, 0, 0, 16, {}});
    const std::uint32_t dls = 1 + pick(4);
    for (std::uint32_t i = 0; i < dls; ++i) {
        std::uint32_t n = b.node(km::type_dl);
        b.add_child(root, n);
        dl_fields f;
        f.opagdl = b.display_list({settimg(km::texconfig_ref_base + pick(static_cast<unsigned>(tcs.size()))),
                                   command(0xE7), end_dl()});
        if (pick(2)) f.xlugdl = b.display_list({settimg(tcs[pick(static_cast<unsigned>(tcs.size()))].ptr_raw), end_dl()});
        b.set_rodata(n, b.dl(f));
    }
    b.texconfigs(tcs);
    b.root(root).skel(km::skel_head);
    return b.img;
}

}  // namespace kt
