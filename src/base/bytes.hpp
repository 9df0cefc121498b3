// Bounded big-endian access to byte ranges. Every decode of outside bytes goes
// through here: a read that runs past the end yields 0 for the missing bytes,
// a write past the end is dropped, and offsets are 64-bit so sums cannot wrap.
#pragma once

#include <bit>
#include <cstdint>
#include <span>

namespace kestrelmod::km {

using bytes_view = std::span<const std::uint8_t>;
using bytes_span = std::span<std::uint8_t>;

inline std::uint8_t be_u8(bytes_view b, std::uint64_t off) {
    return off < b.size() ? b[static_cast<std::size_t>(off)] : 0;
}

inline std::uint16_t be_u16(bytes_view b, std::uint64_t off) {
    return static_cast<std::uint16_t>((be_u8(b, off) << 8) | be_u8(b, off + 1));
}

inline std::uint32_t be_u24(bytes_view b, std::uint64_t off) {
    return (static_cast<std::uint32_t>(be_u8(b, off)) << 16) | (static_cast<std::uint32_t>(be_u8(b, off + 1)) << 8) |
           static_cast<std::uint32_t>(be_u8(b, off + 2));
}

inline std::uint32_t be_u32(bytes_view b, std::uint64_t off) {
    return (static_cast<std::uint32_t>(be_u8(b, off)) << 24) |
           (static_cast<std::uint32_t>(be_u8(b, off + 1)) << 16) |
           (static_cast<std::uint32_t>(be_u8(b, off + 2)) << 8) |
           static_cast<std::uint32_t>(be_u8(b, off + 3));
}

inline float be_f32(bytes_view b, std::uint64_t off) { return std::bit_cast<float>(be_u32(b, off)); }

inline void put_u8(bytes_span b, std::uint64_t off, std::uint8_t v) {
    if (off < b.size()) b[static_cast<std::size_t>(off)] = v;
}

inline void put_u16(bytes_span b, std::uint64_t off, std::uint16_t v) {
    put_u8(b, off, static_cast<std::uint8_t>(v >> 8));
    put_u8(b, off + 1, static_cast<std::uint8_t>(v));
}

// The low 24 bits of `v`.
inline void put_u24(bytes_span b, std::uint64_t off, std::uint32_t v) {
    put_u8(b, off, static_cast<std::uint8_t>(v >> 16));
    put_u8(b, off + 1, static_cast<std::uint8_t>(v >> 8));
    put_u8(b, off + 2, static_cast<std::uint8_t>(v));
}

inline void put_u32(bytes_span b, std::uint64_t off, std::uint32_t v) {
    put_u8(b, off, static_cast<std::uint8_t>(v >> 24));
    put_u8(b, off + 1, static_cast<std::uint8_t>(v >> 16));
    put_u8(b, off + 2, static_cast<std::uint8_t>(v >> 8));
    put_u8(b, off + 3, static_cast<std::uint8_t>(v));
}

inline void put_f32(bytes_span b, std::uint64_t off, float v) { put_u32(b, off, std::bit_cast<std::uint32_t>(v)); }

}  // namespace kestrelmod::km
