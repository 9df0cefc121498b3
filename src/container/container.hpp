// The compressed model file: a five-byte header (magic 0x1173, 24-bit image
// length) followed by a raw deflate stream of the model image.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "report/json.hpp"

namespace km {

inline constexpr std::uint16_t container_magic = 0x1173;
inline constexpr std::uint32_t container_header_size = 5;

// The whole file, or nothing when it cannot be opened, is empty or cannot be read.
std::optional<std::vector<std::uint8_t>> read_file_contents(const char* path);

struct unwrapped_image {
    std::shared_ptr<std::vector<std::uint8_t>> image;  // may be longer than `length`
    std::uint32_t length = 0;
};

// Inflates a container. Prints the wrong-magic line to `err` itself; every
// other failure is silent. Releases `file` in every case.
std::optional<unwrapped_image> unwrap_container(std::vector<std::uint8_t>&& file, text_sink& err);

// Wraps an image in a container, or nothing when compression fails.
std::optional<std::vector<std::uint8_t>> tarn_compress(std::span<const std::uint8_t> image);

// Replaces the file at `path` with `bytes`, atomically: a failed write leaves
// whatever was there before untouched and no temporary file behind.
bool write_file_contents(const char* path, std::span<const std::uint8_t> bytes);

}  // namespace km
