// The compressed model file: a five-byte header (magic 0x1173, 24-bit image
// length) followed by a raw deflate stream of the model image.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/text_sink.hpp"
#include "base/byte_store.hpp"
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

enum class unwrap_failure : std::uint8_t {
    none,
    unreadable,      // the file cannot be opened or read, is empty or is no regular file
    too_short,       // fewer bytes than the header
    wrong_magic,     // `magic` holds what was found
    out_of_memory,   // no room for the declared size
    inflate_failed,  // damaged, cut short, or longer than the room made
};

struct unwrap_error {
    unwrap_failure kind = unwrap_failure::none;
    std::uint16_t magic = 0;
};

// Inflates a container; nothing, with the reason in `why`, when it cannot.
[[nodiscard]] std::optional<unwrapped_image> unwrap_container(std::span<const std::uint8_t> file, unwrap_error& why);

// The same for the regular file at `path`, read in pieces only as far as its
// deflate stream goes: what follows the stream is counted from the file's
// size, never read, so a huge tail costs nothing. Bytes past the stream in the
// piece that holds its end are read but never looked at.
[[nodiscard]] std::optional<unwrapped_image> unwrap_container_file(const char* path, unwrap_error& why);

// The tool's own line for a failure that has one (the wrong magic); nothing
// for the others.
void append_message(text_sink& out, const unwrap_error& why);

// Wraps an image in a container, or nothing when compression fails.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> tarn_compress(std::span<const std::uint8_t> image);

}  // namespace kestrelmod::km
