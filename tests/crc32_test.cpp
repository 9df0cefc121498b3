// The folded CRC-32 gives zlib's crc32 for every length, start offset and
// running value, including runs split across calls.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <vector>

#include "base/crc32.hpp"
#include "base/text_sink.hpp"

namespace {

namespace km = kestrelmod::km;

std::vector<std::uint8_t> noise(std::size_t n) {
    std::vector<std::uint8_t> b(n);
    std::uint32_t s = 2463534242u;
    for (std::uint8_t& v : b) {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        v = static_cast<std::uint8_t>(s);
    }
    return b;
}

std::uint32_t zlib_crc(std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
    return static_cast<std::uint32_t>(crc32(crc, p, static_cast<uInt>(n)));
}

TEST(Crc32, MatchesZlibForEveryLengthOffsetAndStart) {
    const std::vector<std::uint8_t> data = noise(20000);
    for (std::uint32_t start : {0u, 0xFFFFFFFFu, 0x12345678u}) {
        for (std::size_t offset = 0; offset < 16; ++offset) {
            for (std::size_t n = 0; n <= 300; ++n)
                ASSERT_EQ(km::crc32_of(start, data.data() + offset, n), zlib_crc(start, data.data() + offset, n))
                    << "start " << start << " offset " << offset << " length " << n;
            for (std::size_t n : {1000u, 4096u, 8192u, 8193u, 19000u})
                ASSERT_EQ(km::crc32_of(start, data.data() + offset, n), zlib_crc(start, data.data() + offset, n))
                    << "start " << start << " offset " << offset << " length " << n;
        }
    }
}

TEST(Crc32, SplitRunsGiveTheWholeRunsCrc) {
    const std::vector<std::uint8_t> data = noise(5000);
    const std::uint32_t whole = zlib_crc(0, data.data(), data.size());
    for (std::size_t cut : {0u, 1u, 15u, 63u, 64u, 65u, 2500u, 4999u, 5000u}) {
        const std::uint32_t first = km::crc32_of(0, data.data(), cut);
        EXPECT_EQ(km::crc32_of(first, data.data() + cut, data.size() - cut), whole) << cut;
    }
    // A known value: the CRC of "123456789".
    const std::uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(km::crc32_of(0, check, sizeof check), 0xCBF43926u);
}

// Formatting into a sink: lines on either side of the stack buffer (256
// bytes with its terminating NUL) come out whole, no byte added or lost.
// catches: a line of exactly 256 bytes taken from the stack buffer (`<=` for `<`)
// catches: a long line kept with the NUL the formatter ends it with (no resize)
TEST(TextSink, FormatsLinesOfEveryLengthAroundTheStackBufferWhole) {
    for (std::size_t n : {2u, 254u, 255u, 256u, 257u, 300u, 5000u}) {
        std::string body(n - 2, 'a');
        for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
        km::text_sink out;
        out.put('<');
        km::sink_printf(out, "%s|%d", body.c_str(), 7);
        EXPECT_EQ(out.buf, "<" + body + "|7") << "formatted length " << n;
    }
}

}  // namespace
