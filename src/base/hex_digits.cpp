/*
 * Builds the table of digit pairs once, in a function-local static, and returns the same reference
 * on later calls.
 */
#include "base/hex_digits.hpp"

namespace kestrelmod::km {

const hex_pair_table& hex_pairs() {
    static const hex_pair_table table = [] {
        hex_pair_table t{};
        for (std::size_t i = 0; i < t.size(); ++i) {
            const int hi = hex_values[i >> 8], lo = hex_values[i & 0xFF];
            // "4f" gives 4 << 4 | 15 = 79.
            t[i] = static_cast<std::int16_t>(hi < 0 || lo < 0 ? -1 : hi << 4 | lo);
        }
        return t;
    }();
    return table;
}

}  // namespace kestrelmod::km
