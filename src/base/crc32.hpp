// The CRC-32 of PNG chunks (and zlib), computed as zlib's crc32 computes it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrelmod::km {

// The CRC of `n` bytes at `p`, continued from `crc` (0 to start), exactly as
// zlib's crc32(crc, p, n). Runs of 64 bytes and more are folded 16 bytes a
// step with carry-less multiplication where the processor has it: a picture
// read by pack passes every byte of its image data through here.
std::uint32_t crc32_of(std::uint32_t crc, const std::uint8_t* p, std::size_t n);

}  // namespace kestrelmod::km
