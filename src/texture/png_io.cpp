#include "texture/png_io.hpp"

#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstring>
#include <new>

namespace kestrelmod::km {

namespace {

// Chunks a texture picture needs are small; refuse to buffer huge ancillary
// chunks (compressed text bombs and the like).
constexpr png_alloc_size_t chunk_memory_limit = 8u << 20;
// Any size a PNG header can state is read, so a size check can name it; only
// pictures up to this many pixels are ever decoded or encoded.
constexpr std::uint32_t dimension_limit = 0x7FFFFFFFu;
constexpr std::uint64_t pixel_limit = std::uint64_t{1} << 24;

void silent_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void silent_warning(png_structp, png_const_charp) {}

struct memory_reader {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at;
};

void read_from_memory(png_structp png, png_bytep out, png_size_t want) {
    auto* r = static_cast<memory_reader*>(png_get_io_ptr(png));
    if (want == 0) return;
    if (want > r->size - r->at) png_error(png, "truncated");
    std::memcpy(out, r->data + r->at, want);
    r->at += want;
}

struct memory_writer {
    std::vector<std::uint8_t>* out;
    bool failed;
};

void write_to_memory(png_structp png, png_bytep data, png_size_t size) {
    auto* w = static_cast<memory_writer*>(png_get_io_ptr(png));
    try {
        w->out->insert(w->out->end(), data, data + size);
    } catch (const std::bad_alloc&) {
        w->failed = true;
    }
    // Outside the handler: png_error leaves this frame by longjmp.
    if (w->failed) png_error(png, "out of memory");
}

void flush_nothing(png_structp) {}

png_structp new_reader() {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, silent_error, silent_warning);
    if (!png) return nullptr;
    png_set_user_limits(png, dimension_limit, dimension_limit);
    png_set_chunk_malloc_max(png, chunk_memory_limit);
    return png;
}

// The functions holding setjmp keep only plain C data between setjmp and any
// longjmp: nothing there needs destruction.

// Signature and IHDR as the format defines them: the chunk first, 13 bytes
// long, its CRC right, its fields in range.
bool read_header(bytes_view f, std::uint32_t* width, std::uint32_t* height) {
    constexpr std::size_t header_end = 8 + 4 + 4 + 13 + 4;
    if (f.size() < header_end || png_sig_cmp(f.data(), 0, 8) != 0) return false;
    if (be_u32(f, 8) != 13 || std::memcmp(f.data() + 12, "IHDR", 4) != 0) return false;
    if (crc32(crc32(0, nullptr, 0), f.data() + 12, 17) != be_u32(f, 29)) return false;
    const std::uint32_t w = be_u32(f, 16), h = be_u32(f, 20);
    const unsigned depth = be_u8(f, 24), colour = be_u8(f, 25);
    if (w == 0 || h == 0 || w > dimension_limit || h > dimension_limit) return false;
    bool depth_ok = false;
    switch (colour) {
        case PNG_COLOR_TYPE_GRAY: depth_ok = depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16; break;
        case PNG_COLOR_TYPE_PALETTE: depth_ok = depth == 1 || depth == 2 || depth == 4 || depth == 8; break;
        case PNG_COLOR_TYPE_RGB:
        case PNG_COLOR_TYPE_GRAY_ALPHA:
        case PNG_COLOR_TYPE_RGBA: depth_ok = depth == 8 || depth == 16; break;
        default: break;
    }
    if (!depth_ok || be_u8(f, 26) != 0 || be_u8(f, 27) != 0 || be_u8(f, 28) > 1) return false;
    *width = w;
    *height = h;
    return true;
}

// Decodes into `pixels` (width x height x 4 bytes) through `rows` (height
// pointers), both allocated by the caller.
bool decode_rgba_c(const std::uint8_t* data, std::size_t size, std::uint32_t width, std::uint32_t height,
                   std::uint8_t* pixels, png_bytep* rows) {
    png_structp png = new_reader();
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return false;
    }
    memory_reader reader{data, size, 0};
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_set_read_fn(png, &reader, read_from_memory);
    png_read_info(png, info);
    if (png_get_image_width(png, info) != width || png_get_image_height(png, info) != height) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    const int colour = png_get_color_type(png, info);
    png_set_expand(png);  // palette to RGB, grey below 8 bits to 8, tRNS to alpha
    png_set_scale_16(png);
    if (colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
    png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);  // only where there is no alpha yet
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    if (png_get_rowbytes(png, info) != std::size_t{width} * 4 || png_get_bit_depth(png, info) != 8) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    for (std::uint32_t y = 0; y < height; ++y) rows[y] = pixels + std::size_t{y} * width * 4;
    png_read_image(png, rows);
    // Every pixel is in; what follows the rows (more compressed data, text
    // chunks, the end chunk) is not read, so trailing bulk costs nothing.
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

bool encode_c(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height, int colour_type,
              std::size_t row_bytes, png_bytep* rows, memory_writer* writer, bool unfiltered) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, silent_error, silent_warning);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, writer, write_to_memory, flush_nothing);
    if (unfiltered) {
        png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
        png_set_compression_level(png, 0);
    }
    png_set_IHDR(png, info, width, height, 8, colour_type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (std::uint32_t y = 0; y < height; ++y)
        rows[y] = const_cast<png_bytep>(pixels + std::size_t{y} * row_bytes);  // libpng only reads them
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> png_encode(const pixel_image& img, png_filtering filtering) {
    int colour = 0;
    switch (img.channels) {
        case 1: colour = PNG_COLOR_TYPE_GRAY; break;
        case 2: colour = PNG_COLOR_TYPE_GRAY_ALPHA; break;
        case 4: colour = PNG_COLOR_TYPE_RGBA; break;
        default: return std::nullopt;
    }
    const std::size_t row_bytes = std::size_t{img.width} * img.channels;
    if (img.width == 0 || img.height == 0 || std::uint64_t{img.width} * img.height > pixel_limit ||
        img.data.size() != row_bytes * img.height)
        return std::nullopt;
    std::vector<std::uint8_t> out;
    std::vector<png_bytep> rows(img.height);
    memory_writer writer{&out, false};
    if (!encode_c(img.data.data(), img.width, img.height, colour, row_bytes, rows.data(), &writer,
                  filtering == png_filtering::none))
        return std::nullopt;
    return out;
}

std::optional<png_size> png_read_size(bytes_view png) {
    png_size s;
    if (!read_header(png, &s.width, &s.height)) return std::nullopt;
    return s;
}

std::optional<std::vector<std::uint8_t>> png_decode_rgba(bytes_view png, png_size expect) {
    if (expect.width == 0 || expect.height == 0 || std::uint64_t{expect.width} * expect.height > pixel_limit)
        return std::nullopt;
    std::vector<std::uint8_t> pixels(std::size_t{expect.width} * expect.height * 4);
    std::vector<png_bytep> rows(expect.height);
    if (!decode_rgba_c(png.data(), png.size(), expect.width, expect.height, pixels.data(), rows.data()))
        return std::nullopt;
    return pixels;
}

}  // namespace kestrelmod::km
