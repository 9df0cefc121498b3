#include "base/crc32.hpp"

#include <zlib.h>

#include <algorithm>
#include <climits>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#include <immintrin.h>
#define KESTRELMOD_CRC_FOLD 1
#endif

namespace kestrelmod::km {

namespace {

#ifdef KESTRELMOD_CRC_FOLD

// The method for bit-reflected polynomials from the literature on folding
// CRCs with carry-less multiplication: four 128-bit lanes are folded forward
// 64 bytes a step, then into one lane, reduced to 64 bits and by Barrett
// reduction to 32. Each constant is x^e mod P (P = 0x104C11DB7) for the
// distance folded, bit-reflected and shifted left by one; mu is
// floor(x^64 / P) and P itself, both reflected.
constexpr long long k1 = 0x154442bd4;   // e = 4 * 128 + 32
constexpr long long k2 = 0x1c6e41596;   // e = 4 * 128 - 32
constexpr long long k3 = 0x1751997d0;   // e = 128 + 32
constexpr long long k4 = 0x0ccaa009e;   // e = 128 - 32
constexpr long long k5 = 0x163cd6124;   // e = 64
constexpr long long p_reflected = 0x1db710641;
constexpr long long mu_reflected = 0x1f7011641;

__attribute__((target("pclmul,sse4.1"))) __m128i fold_into(__m128i x, __m128i k, __m128i next) {
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

__attribute__((target("pclmul,sse4.1"))) __m128i load16(const std::uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// The CRC register (not inverted) after `n` bytes, n a multiple of 16 and at
// least 64.
__attribute__((target("pclmul,sse4.1"))) std::uint32_t fold(std::uint32_t reg, const std::uint8_t* p, std::size_t n) {
    const __m128i k1k2 = _mm_set_epi64x(k2, k1);
    const __m128i k3k4 = _mm_set_epi64x(k4, k3);
    const __m128i k5k0 = _mm_set_epi64x(0, k5);
    const __m128i poly = _mm_set_epi64x(mu_reflected, p_reflected);
    const __m128i low32 = _mm_setr_epi32(-1, 0, -1, 0);

    __m128i x1 = _mm_xor_si128(load16(p), _mm_cvtsi32_si128(static_cast<int>(reg)));
    __m128i x2 = load16(p + 16), x3 = load16(p + 32), x4 = load16(p + 48);
    for (p += 64, n -= 64; n >= 64; p += 64, n -= 64) {
        x1 = fold_into(x1, k1k2, load16(p));
        x2 = fold_into(x2, k1k2, load16(p + 16));
        x3 = fold_into(x3, k1k2, load16(p + 32));
        x4 = fold_into(x4, k1k2, load16(p + 48));
    }
    x1 = fold_into(x1, k3k4, x2);
    x1 = fold_into(x1, k3k4, x3);
    x1 = fold_into(x1, k3k4, x4);
    for (; n >= 16; p += 16, n -= 16) x1 = fold_into(x1, k3k4, load16(p));

    // 128 bits to 64, then to 32 and the Barrett reduction.
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(x1, k3k4, 0x10));
    x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), k5k0, 0x00), _mm_srli_si128(x1, 4));
    __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), poly, 0x10);
    t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), poly, 0x00);
    return static_cast<std::uint32_t>(_mm_extract_epi32(_mm_xor_si128(x1, t), 1));
}

// Asked of the processor on first use, not at start-up: a command that
// reads no picture pays nothing for it.
bool can_fold() {
    static const bool yes = [] {
        unsigned a = 0, b = 0, c = 0, d = 0;
        return __get_cpuid(1, &a, &b, &c, &d) != 0 && (c & bit_PCLMUL) != 0 && (c & bit_SSE4_1) != 0;
    }();
    return yes;
}

#endif

}  // namespace

std::uint32_t crc32_of(std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
#ifdef KESTRELMOD_CRC_FOLD
    if (n >= 64 && can_fold()) {
        const std::size_t whole = n & ~std::size_t{15};
        crc = ~fold(~crc, p, whole);
        p += whole;
        n -= whole;
    }
#endif
    uLong c = crc;
    while (n > 0) {
        const auto now = static_cast<uInt>(std::min<std::size_t>(n, UINT_MAX));
        c = crc32(c, p, now);
        p += now;
        n -= now;
    }
    return static_cast<std::uint32_t>(c);
}

}  // namespace kestrelmod::km
