// Texel layouts of embedded textures: which formats can be turned into
// pictures, why one cannot, and the conversions between texel bytes and
// 8-bit pixels in both directions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "model/model.hpp"

namespace kestrelmod::km {

enum class texel_kind : std::uint8_t { rgba16, rgba32, ia16, ia8, ia4, i8, i4, ci8, ci4 };

struct texel_layout {
    texel_kind kind;
    std::uint32_t depth;     // bits per texel
    std::uint32_t channels;  // of the decoded picture: 1 grey, 2 grey + alpha, 4 RGBA
};

// The layout of a format number and depth, when the format has one.
[[nodiscard]] std::optional<texel_layout> texel_layout_of(unsigned format_num, unsigned depth);

// 8-bit pixels, rows from the top, `channels` bytes per pixel.
struct pixel_image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t channels = 0;
    std::vector<std::uint8_t> data;
};

// Why a texconfig cannot be shown as a picture, in the order the checks run.
enum class show_block : std::uint8_t { none, not_embedded, no_layout, no_texels, no_room, cut_short };

struct show_check {
    show_block block = show_block::none;
    const char* format = "";   // the format name
    std::uint64_t have = 0;    // texture data bytes held (cut_short)
    std::uint64_t need = 0;    // bytes the texels need
};

// Bytes `width` x `height` texels of `depth` bits take, the last one rounded up.
std::uint64_t texel_bytes_needed(std::uint32_t width, std::uint32_t height, std::uint32_t depth);

show_check check_showable(const texconfig& t);

// The reason text of a failed check; empty for none. Used by the listing
// (whole text) and, with its own prefix, by set-texture.
std::string show_reason(const show_check& c);

// Decodes the texel bytes of a texture that passed check_showable.
pixel_image decode_texels(const texel_layout& layout, std::uint32_t width, std::uint32_t height, bytes_view data);
pixel_image decode_texture(const texconfig& t);  // same, for a showable texconfig

// Encodes 8-bit RGBA pixels (width x height x 4 bytes) over `old` texture
// data: the result is `length` bytes, each bit holding no texel keeps its old
// value, bytes past the old data are 0.
std::vector<std::uint8_t> encode_texels(const texel_layout& layout, std::uint32_t width, std::uint32_t height,
                                        bytes_view rgba, bytes_view old, std::uint64_t length);

// Length of a texconfig's new texture data: the old length when it holds
// every texel, else the size its record gives.
std::uint64_t new_texdata_length(const texconfig& t, const texel_layout& layout);

// DL nodes whose opaque or translucent list sets texconfig k as the texture
// image, ascending.
std::vector<int> texture_used_by(const model& m, int k);

// used_by for every texconfig at once (entry k for texconfig k).
std::vector<std::vector<int>> textures_used_by(const model& m);

// How a texture as stored differs from the 8-bit RGBA pixels it was encoded
// from, both compared as 8-bit RGBA (grey g as (g, g, g, 255), grey with
// alpha as (g, g, g, a)), and what the format could not hold: colour (in a
// grey or index format), alpha levels, or levels per channel.
struct stored_difference {
    std::uint64_t differing = 0;  // pixels
    std::uint64_t pixels = 0;
    bool colour = false;
    bool alpha = false;
    bool bit_depth = false;
};

// For a texconfig with a texel layout whose texels were just encoded from
// `rgba` (width x height x 4 bytes).
stored_difference compare_stored(const texconfig& t, bytes_view rgba);

// Gives texconfig t new texture data of its own, encoded from 8-bit RGBA
// pixels of its size, over its old data, at new_texdata_length. The texconfig
// must have a texel layout.
void replace_texels(texconfig& t, bytes_view rgba);

}  // namespace kestrelmod::km
