// PNG pictures in memory. libpng never prints: its errors and warnings come
// back as empty results.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/byte_store.hpp"
#include "base/bytes.hpp"
#include "texture/texels.hpp"

namespace kestrelmod::km {

// How rows are filtered before compression: libpng's adaptive choice (the
// textures folder's pictures), or none, which makes a picture a little
// larger but much cheaper to decode (an unpacked folder, read back by pack).
enum class png_filtering : std::uint8_t { adaptive, none };

// Encodes 8-bit pixels (1 grey, 2 grey + alpha, 4 RGBA channels), not
// interlaced. Nothing on failure; std::bad_alloc when memory runs out.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> png_encode(const pixel_image& img,
                                                                  png_filtering filtering = png_filtering::adaptive);

struct png_size {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Bytes that hold a picture's signature and header chunk.
inline constexpr std::size_t png_header_bytes = 33;

// Reads only the signature and the header chunk (checked, CRC included), so
// a picture's size is known before any of its pixels is looked at.
[[nodiscard]] std::optional<png_size> png_read_size(bytes_view png);

// Decodes any colour type and bit depth to 8-bit RGBA (palette, tRNS, grey
// and low depths expanded; 16-bit channels scaled with rounding; alpha 255
// where the picture has none; no gamma or colour conversion), in a store not
// zero-filled first, as every byte is decoded into. Fails unless the
// picture is exactly `expect` (at most 2^24 pixels), so the caller's size
// check bounds the memory.
// Only the chunks the pixels need are read (header, palette, transparency,
// image data); the others are skipped unread, and reading stops after the
// last row. `has_alpha`, when given, is told whether the picture has an alpha
// channel or a transparency chunk.
[[nodiscard]] std::optional<byte_store> png_decode_rgba(bytes_view png, png_size expect, bool* has_alpha = nullptr);

// What a picture's first bytes (up to png_header_bytes) say: nothing wrong,
// no PNG signature, or a signature with a header that fails its checks.
enum class png_head_fault : std::uint8_t { none, not_png, damaged };
[[nodiscard]] png_head_fault check_png_head(bytes_view head);

// An open picture file, read only as far as its pixels need.
struct picture_file {
    int fd = -1;
    picture_file() = default;
    picture_file(picture_file&& o) noexcept;
    picture_file& operator=(picture_file&& o) noexcept;
    ~picture_file();
};

// Nothing when the file cannot be opened or is no regular file (a folder, a
// FIFO, a device); `why`, when given, then receives the errno of the failed
// open (EISDIR for a folder, 0 for another kind of file).
[[nodiscard]] std::optional<picture_file> open_picture_file(const char* path, int* why = nullptr);

// Reads the file's first bytes, up to png_header_bytes, into `head`: how many
// it holds, and in `why` the errno of a failed read (0 when none failed).
[[nodiscard]] std::size_t read_picture_head(const picture_file& f, std::span<std::uint8_t, png_header_bytes> head,
                                            int& why);
[[nodiscard]] std::optional<png_size> png_read_size(const picture_file& f);
[[nodiscard]] std::optional<byte_store> png_decode_rgba(const picture_file& f, png_size expect,
                                                        bool* has_alpha = nullptr);

}  // namespace kestrelmod::km
