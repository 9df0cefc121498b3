// PNG pictures of any colour type and bit depth written straight with libpng,
// for tests of the reading side.
#pragma once

#include <png.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "scratch.hpp"

namespace kt {

struct png_plan {
    std::uint32_t width = 1, height = 1;
    int colour_type = PNG_COLOR_TYPE_RGBA;
    int bit_depth = 8;
    bool interlaced = false;
    std::vector<png_color> palette;
    std::vector<std::uint8_t> trns_alpha;  // palette alpha values
    bool trns_colour = false;              // grey/RGB tRNS colour below
    png_color_16 trns{};
    double gamma = 0;                      // a gAMA chunk when not 0
    bool srgb = false;                     // an sRGB chunk
    std::vector<std::uint8_t> rows;        // packed rows as libpng wants them, height x rowbytes
};

namespace detail {
inline void png_fixture_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }
inline void png_fixture_warning(png_structp, png_const_charp) {}
inline void png_fixture_write(png_structp png, png_bytep data, png_size_t size) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + size);
}
inline void png_fixture_flush(png_structp) {}

// No object needing destruction lives between setjmp and longjmp here.
inline bool write_png_c(const png_plan* s, png_bytep* rows, std::vector<std::uint8_t>* out) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fixture_error, png_fixture_warning);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, out, png_fixture_write, png_fixture_flush);
    png_set_IHDR(png, info, s->width, s->height, s->bit_depth, s->colour_type,
                 s->interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (!s->palette.empty())
        png_set_PLTE(png, info, s->palette.data(), static_cast<int>(s->palette.size()));
    if (!s->trns_alpha.empty())
        png_set_tRNS(png, info, s->trns_alpha.data(), static_cast<int>(s->trns_alpha.size()), nullptr);
    if (s->trns_colour) png_set_tRNS(png, info, nullptr, 0, &s->trns);
    if (s->gamma > 0) png_set_gAMA(png, info, s->gamma);
    if (s->srgb) png_set_sRGB(png, info, PNG_sRGB_INTENT_PERCEPTUAL);
    png_write_info(png, info);
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}
}  // namespace detail

inline std::vector<std::uint8_t> write_png(const png_plan& s) {
    std::vector<std::uint8_t> out;
    std::vector<png_bytep> rows(s.height);
    const std::size_t row_bytes = s.height ? s.rows.size() / s.height : 0;
    std::vector<std::uint8_t> pixels = s.rows;
    for (std::uint32_t y = 0; y < s.height; ++y) rows[y] = pixels.data() + y * row_bytes;
    if (!detail::write_png_c(&s, rows.data(), &out)) out.clear();
    return out;
}

using scratch_folder = scratch;

}  // namespace kt
