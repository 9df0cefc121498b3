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

namespace kestrelmod::km {

inline constexpr std::uint16_t container_magic = 0x1173;
inline constexpr std::uint32_t container_header_size = 5;
namespace container_field {
inline constexpr std::uint32_t magic = 0;          // u16
inline constexpr std::uint32_t declared_size = 2;  // u24: the image length
}  // namespace container_field
// Room the reader makes beyond the declared size.
inline constexpr std::uint32_t inflate_slack = 4096;

// The whole file, or its first `limit` bytes, or nothing when it cannot be
// opened, is empty, is no regular file (a directory, a FIFO, a device) or
// cannot be read.
[[nodiscard]] std::optional<byte_store> read_file_contents(const char* path, std::size_t limit = SIZE_MAX);

struct unwrapped_image {
    std::shared_ptr<byte_store> image;  // exactly `length` bytes
    std::uint32_t length = 0;
};

enum class unwrap_failure : std::uint8_t {
    none,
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

// The tool's own line for a failure that has one (the wrong magic); nothing
// for the others.
void append_message(text_sink& out, const unwrap_error& why);

// Wraps an image in a container, or nothing when compression fails.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> tarn_compress(std::span<const std::uint8_t> image);

// Told the temporary file's path right after it is created, and nullptr once
// it is gone (renamed over the target or removed).
struct temp_file_watch {
    void (*notify)(const char* temp_path, void* context) = nullptr;
    void* context = nullptr;
};

// Whether write_file_contents syncs the directory after its rename, or the
// caller does it once after several renames.
enum class dir_sync : std::uint8_t { after_rename, by_caller };

// Replaces the file at `path` with `bytes`, atomically and durably: a
// temporary file beside it is written, synced and renamed over it, then the
// directory is synced. A failure before the rename leaves whatever was there
// untouched and no temporary file behind; a failed directory sync leaves the
// new file in place and still counts as a failure.
[[nodiscard]] bool write_file_contents(const char* path, std::span<const std::uint8_t> bytes,
                                       temp_file_watch watch = {}, dir_sync sync = dir_sync::after_rename);

// fsync of a directory itself, making its new names, renames and removals
// durable; false when it cannot be opened or synced.
[[nodiscard]] bool sync_directory(const char* dir);

}  // namespace kestrelmod::km
