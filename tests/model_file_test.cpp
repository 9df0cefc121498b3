// Model files are read in pieces only as far as their deflate stream goes:
// the same image as from the whole bytes across piece boundaries, what
// follows the stream counted from the file's size, and a huge tail costing
// neither memory nor time.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "builder.hpp"
#include "cli_helpers.hpp"
#include "container/container.hpp"

namespace {

using kt::scratch;

// Bytes that barely compress, so the stream spans several pieces.
std::vector<std::uint8_t> noisy(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    // The fixed seed makes every call repeat one sequence, so a shorter result is a prefix of a
    // longer one. It must not be zero: the shift and xor steps map zero to itself, and the output
    // would be all zeros and compress very well.
    std::uint32_t s = 0x9E3779B9u;
    for (auto& b : v) {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        b = static_cast<std::uint8_t>(s);
    }
    return v;
}

// One row describes how a valid compressed file is altered before reading. The loop applies the
// changes in a fixed order: cut the stream, patch the declared size, then append the tail.
struct file_case {
    const char* name;
    std::size_t image_size;
    std::size_t tail;         // bytes appended after the stream
    int declared_delta;       // added to the declared size
    std::size_t cut;          // bytes removed from the end of the stream
    bool ok;
};

TEST(ModelFile, ReadInPiecesAsFromWholeBytes) {
    // Pieces are 1 MiB: this stream takes three.
    constexpr std::size_t piece = 1 << 20, big = 2 * piece + 300000;
    const std::vector<file_case> cases = {
        {"small, no tail", 1000, 0, 0, 0, true},
        {"several pieces, no tail", big, 0, 0, 0, true},
        {"several pieces, one byte after", big, 1, 0, 0, true},
        {"several pieces, a piece and more after", big, piece + 3, 0, 0, true},
        {"declared larger", big, 10, 5000, 0, true},
        {"declared too small for the stream", big, 0, -5000, 0, false},
        {"stream cut short by one byte", big, 0, 0, 1, false},
        {"stream cut short by a piece", big, 0, 0, piece, false},
    };
    scratch s;
    // Compressing the large image once serves all seven large cases. Each case then alters its own
    // copy of the file.
    const std::vector<std::uint8_t> big_image = noisy(big), big_file = *km::tarn_compress(big_image);
    for (const file_case& c : cases) {
        const std::vector<std::uint8_t> image = c.image_size == big ? big_image : noisy(c.image_size);
        std::vector<std::uint8_t> file = c.image_size == big ? big_file : *km::tarn_compress(image);
        // Taken before the tail is appended, so this is the file offset where the reader should
        // say the stream ends.
        const std::size_t stream_end = file.size() - c.cut;
        file.resize(stream_end);
        // The field holds 24 bits, so the sum has to stay below 16777216. The largest here is
        // 2397152 + 5000 = 2402152.
        km::put_u24(file, km::container_field::declared_size,
                    static_cast<std::uint32_t>(static_cast<int>(c.image_size) + c.declared_delta));
        // One byte more than needed is generated and never inserted. With a tail of 0 the inserted
        // range is empty and the file stays as it was.
        const std::vector<std::uint8_t> tail = noisy(c.tail + 1);
        file.insert(file.end(), tail.begin(), tail.begin() + static_cast<std::ptrdiff_t>(c.tail));
        kt::spit(s / "m.Z", file);

        km::fault from_file_why, from_bytes_why;
        auto from_file = km::unwrap_container_file((s / "m.Z").c_str(), from_file_why);
        auto from_bytes = km::unwrap_container(file, from_bytes_why);
        // These two checks end the test on a mismatch, so the results dereferenced below are known
        // to hold a value.
        ASSERT_EQ(from_file.has_value(), c.ok) << c.name;
        ASSERT_EQ(from_bytes.has_value(), c.ok) << c.name;
        if (!c.ok) {
            for (const km::fault* why : {&from_file_why, &from_bytes_why}) {
                EXPECT_EQ(why->code, km::error_code::decompression_failed) << c.name;
                EXPECT_EQ(why->message, "decompression failed") << c.name;
            }
            continue;
        }
        for (const auto* r : {&*from_file, &*from_bytes}) {
            // The length is that of the inflated data, not the declared one: in the "declared
            // larger" case it is 2397152 while declared is 2402152.
            EXPECT_EQ(r->length, c.image_size) << c.name;
            EXPECT_TRUE(std::equal(image.begin(), image.end(), r->image->begin(), r->image->end())) << c.name;
            EXPECT_EQ(r->declared, c.image_size + static_cast<std::size_t>(c.declared_delta)) << c.name;
            EXPECT_EQ(r->stream_end, stream_end) << c.name;
            EXPECT_EQ(r->trailing, c.tail) << c.name;
        }
    }
}

TEST(ModelFile, FilesThatHoldNoModel) {
    scratch s;
    kt::spit(s / "empty.Z", std::string());
    // The explicit length keeps the final zero byte, where a plain C string would end after two.
    // These bytes get past the magic check, so the expected failure is decompression.
    kt::spit(s / "three.Z", std::string("\x11\x73\x00", 3));
    // The first two letters, 'h' and 'e', are 0x68 and 0x65, which gives the 0x6865 in the
    // expected message.
    kt::spit(s / "text.Z", std::string("hello, world"));
    // Nothing opens this FIFO for writing, so a reader using an ordinary blocking open would hang
    // here instead of failing.
    ASSERT_EQ(::mkfifo((s / "fifo.Z").c_str(), 0600), 0);
    struct expect {
        std::string path;
        km::error_code code;
        std::string message;
    };
    const auto unread = [](const std::string& p) { return "could not read '" + p + "'"; };
    const std::vector<expect> cases = {
        {s / "missing.Z", km::error_code::could_not_read, unread(s / "missing.Z")},
        {s / "empty.Z", km::error_code::could_not_read, unread(s / "empty.Z")},
        {s.path, km::error_code::could_not_read, unread(s.path)},
        {s / "fifo.Z", km::error_code::could_not_read, unread(s / "fifo.Z")},
        {s / "three.Z", km::error_code::decompression_failed, "decompression failed"},
        {s / "text.Z", km::error_code::wrong_magic, "not a KX compressed file (magic=0x6865)\ndecompression failed"},
    };
    for (const expect& c : cases) {
        // A fresh fault for each case keeps an earlier code or message from satisfying the checks.
        km::fault why;
        EXPECT_FALSE(km::unwrap_container_file(c.path.c_str(), why)) << c.path;
        EXPECT_EQ(why.code, c.code) << c.path;
        EXPECT_EQ(why.message, c.message) << c.path;
    }
}

// The example followed by 4 GiB (a sparse file): validate prints what it
// prints for the example alone, check names the tail, and neither reads it.
TEST(ModelFile, HugeTailCostsNothing) {
    scratch s;
    const std::string example = std::string(KESTRELMOD_SOURCE_DIR) + "/examples/head.Z";
    const std::string bytes = kt::slurp(example);
    const std::string path = s / "head.Z";
    kt::spit(path, bytes);
    constexpr std::uint64_t tail = std::uint64_t{4} << 30;
    {
        // Opened without O_TRUNC, so the example's bytes stay in place and ftruncate only extends
        // the file with a hole that reads as zeros.
        const int fd = ::open(path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(bytes.size() + tail)), 0);
        ::close(fd);
    }
    const kt::tool_result alone = kt::run_tool({"validate", example});
    const kt::tool_result validate = kt::run_tool({"validate", path});
    // The two runs get different paths, so this also requires that the output not depend on the
    // folder.
    EXPECT_EQ(validate.out, alone.out);
    EXPECT_EQ(validate.status, 0);
    const kt::tool_result check = kt::run_tool({"check", path});
    // The expected offset is the example's full size, which holds only if its deflate stream ends
    // at its last byte.
    EXPECT_EQ(check.out, "{\"file\": \"" + path +
                             "\", \"ok\": false, \"problems\": [{\"kind\": \"trailing_bytes\", \"message\": \"" +
                             std::to_string(tail) + " bytes follow the end of the deflate stream at file offset " +
                             std::to_string(bytes.size()) + "\"}]}\n");
    EXPECT_EQ(check.status, 1);
    for (const kt::tool_result* r : {&validate, &check}) {
        // The limit is 64 MiB, a small fraction of the 4 GiB tail. Reading the hole would need no
        // disk data but would still cost processor time, which the next check bounds.
        EXPECT_LT(r->max_rss_kb, 64 * 1024);
        EXPECT_LT(r->cpu_seconds, 0.5);
    }
}

}  // namespace
