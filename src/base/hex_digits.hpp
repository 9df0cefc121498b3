// Hex digits in text: the value of one digit, and of a pair of digits in a
// single lookup for long runs of them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kestrelmod::km {

// Value of each byte as a hex digit (either case), -1 for any other byte.
inline constexpr std::array<std::int8_t, 256> hex_values = [] {
    std::array<std::int8_t, 256> t{};
    for (auto& v : t) v = -1;
    for (int c = 0; c < 10; ++c) t[static_cast<std::size_t>('0' + c)] = static_cast<std::int8_t>(c);
    for (int c = 0; c < 6; ++c) {
        t[static_cast<std::size_t>('a' + c)] = static_cast<std::int8_t>(10 + c);
        t[static_cast<std::size_t>('A' + c)] = static_cast<std::int8_t>(10 + c);
    }
    return t;
}();

inline int hex_digit(char c) { return hex_values[static_cast<unsigned char>(c)]; }

// Value of each pair of bytes (the first in the high half of the index) as
// two hex digits, -1 for any other pair. Filled on first use (too many steps
// for some compilers' compile-time evaluation), so only a caller that
// decodes long runs pays.
using hex_pair_table = std::array<std::int16_t, 65536>;
const hex_pair_table& hex_pairs();

// The pair of digits at `p[0]`, `p[1]`.
inline int hex_pair(const hex_pair_table& pairs, const char* p) {
    return pairs[static_cast<std::size_t>(static_cast<unsigned char>(p[0])) << 8 | static_cast<unsigned char>(p[1])];
}

}  // namespace kestrelmod::km
