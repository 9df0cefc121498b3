// The compressed model file: a five-byte header (magic 0x1173, 24-bit image
// length) followed by a raw deflate stream of the model image.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/byte_store.hpp"
#include "base/fault.hpp"
#include "files/read_file.hpp"  // read_file_contents, for the model file's callers

namespace kestrelmod::km {

inline constexpr std::uint16_t container_magic = 0x1173;
inline constexpr std::uint32_t container_header_size = 5;
namespace container_field {
inline constexpr std::uint32_t magic = 0;          // u16
inline constexpr std::uint32_t declared_size = 2;  // u24: the image length
}  // namespace container_field
// Room the reader makes beyond the declared size.
inline constexpr std::uint32_t inflate_slack = 4096;


struct unwrapped_image {
    std::shared_ptr<byte_store> image;  // exactly `length` bytes
    std::uint32_t length = 0;
    std::uint32_t declared = 0;     // the header's declared size, which need not be `length`
    std::uint64_t stream_end = 0;   // file offset just past the deflate stream
    std::uint64_t trailing = 0;     // bytes of the file after the stream, never read
};

// Inflates a container; nothing, with the reason in `why`, when it cannot:
// could_not_read (the file cannot be opened or read, is empty or is no
// regular file), wrong_magic (the value: the magic found), or
// decompression_failed (fewer bytes than the header, no room for the
// declared size, a damaged or cut-short stream, or one longer than the room
// made).
[[nodiscard]] std::optional<unwrapped_image> unwrap_container(std::span<const std::uint8_t> file, fault& why);

// The same for the regular file at `path`, read in pieces only as far as its
// deflate stream goes: what follows the stream is counted from the file's
// size, never read, so a huge tail costs nothing. Bytes past the stream in the
// piece that holds its end are read but never looked at.
[[nodiscard]] std::optional<unwrapped_image> unwrap_container_file(const char* path, fault& why);

// Wraps an image in a container, or nothing when compression fails.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> tarn_compress(std::span<const std::uint8_t> image);

}  // namespace kestrelmod::km
