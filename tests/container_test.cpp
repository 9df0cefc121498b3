/*
 * Checks the compressed model container and the file helpers that read and write it. Small
 * builders make a patterned image, deflate it and put a five-byte header in front, so a test can
 * declare a length that differs from the real one or damage the stream. A table of such files goes
 * through unwrap_container, which reports a refusal in a fault with code, value and message; a
 * second test sends the output of tarn_compress back through it. The file tests work in scratch
 * directories and look at what is left there afterwards.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <dirent.h>

#include "builder.hpp"
#include "cli_helpers.hpp"
#include "container/container.hpp"
#include "files/atomic_write.hpp"

namespace {

// Gives the bare deflate stream that follows the container's header. The output starts at
// compressBound plus 16 bytes so that one deflate call with Z_FINISH has room for the whole
// stream, and is then cut to total_out.
std::vector<std::uint8_t> raw_deflate(const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> out(compressBound(static_cast<uLong>(data.size())) + 16);
    z_stream zs{};
    // Negative window bits (-15) select raw deflate with a 32 KiB window: no zlib header in front
    // and no Adler-32 at the end.
    deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    zs.next_in = const_cast<Bytef*>(data.data());
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

std::vector<std::uint8_t> container_of(const std::vector<std::uint8_t>& image, std::uint32_t declared) {
    // The length is stored big-endian in 24 bits, so 1000 (0x3E8) becomes 00 03 E8. It is written
    // as given, whatever the image's real size.
    std::vector<std::uint8_t> c = {0x11, 0x73, static_cast<std::uint8_t>(declared >> 16),
                                   static_cast<std::uint8_t>(declared >> 8), static_cast<std::uint8_t>(declared)};
    auto z = raw_deflate(image);
    c.insert(c.end(), z.begin(), z.end());
    return c;
}

std::vector<std::uint8_t> pattern(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    // Fixed, varied bytes, so that misplaced output shows in a comparison; index 8, for example,
    // gives 248 ^ 1 = 249.
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((i * 31) ^ (i >> 3));
    return v;
}

struct unwrap_case {
    const char* what;
    std::vector<std::uint8_t> file;
    bool ok;
    std::uint32_t length;  // the image's, or a failure's value (the magic found, or 0)
    const char* message;   // a failure's
};

TEST(Container, Unwrap) {
    auto img1000 = pattern(1000), img5000 = pattern(5000);
    auto cut = container_of(img5000, 5000);
    // Dropping the last ten bytes leaves a stream that starts well but never reaches its end.
    cut.resize(cut.size() - 10);
    auto trailing = container_of(img1000, 1000);
    trailing.insert(trailing.end(), {1, 2, 3, 4});
    // In the rows that succeed, length is what was really inflated, not what the header declares:
    // 0 and 0xFFFFFF both yield 1000.
    std::vector<unwrap_case> cases = {
        {"four bytes", {0x11, 0x73, 0, 0}, false, 0, "decompression failed"},
        {"the header alone", {0x11, 0x73, 0, 0, 0}, false, 0, "decompression failed"},
        {"gzip magic", {0x1F, 0x8B, 8, 0, 0, 0}, false, 0x1f8b,
         "not a KX compressed file (magic=0x1f8b)\ndecompression failed"},
        {"swapped magic", {0x73, 0x11, 0, 0, 0, 0}, false, 0x7311,
         "not a KX compressed file (magic=0x7311)\ndecompression failed"},
        {"declared 0, 1000 bytes inside", container_of(img1000, 0), true, 1000, ""},
        {"declared 0, 5000 bytes inside", container_of(img5000, 0), false, 0, "decompression failed"},
        {"declared larger than the image", container_of(img1000, 0xFFFFFF), true, 1000, ""},
        {"stream cut short", cut, false, 0, "decompression failed"},
        {"bytes after the stream", trailing, true, 1000, ""},
        {"damaged stream", {0x11, 0x73, 0, 0, 10, 0xFF, 0xFF, 0xFF}, false, 0, "decompression failed"},
    };
    for (auto& c : cases) {
        km::fault why;
        auto r = km::unwrap_container(c.file, why);
        EXPECT_EQ(r.has_value(), c.ok) << c.what;
        if (!c.ok) {
            // The message decides the expected code: the two magic rows start with "not a", and
            // their value is the first two bytes read big-endian.
            const bool magic = std::string_view(c.message).starts_with("not a");
            EXPECT_EQ(why.code, magic ? km::error_code::wrong_magic : km::error_code::decompression_failed) << c.what;
            EXPECT_EQ(why.value, c.length) << c.what;
            EXPECT_EQ(why.message, c.message) << c.what;
        }
        // The has_value check above does not stop the loop, so r must be tested again before it is
        // dereferenced.
        if (r && c.ok) {
            EXPECT_EQ(r->length, c.length) << c.what;
            auto expect = c.length == 1000 ? img1000 : img5000;
            EXPECT_TRUE(std::equal(expect.begin(), expect.end(), r->image->begin())) << c.what;
        }
    }
}

TEST(Container, CompressWritesHeaderAndReadsBack) {
    auto img = pattern(1000);
    auto c = km::tarn_compress(img);
    ASSERT_TRUE(c);
    EXPECT_EQ(std::vector<std::uint8_t>(c->begin(), c->begin() + 5),
              (std::vector<std::uint8_t>{0x11, 0x73, 0x00, 0x03, 0xE8}));
    km::fault err;
    auto back = km::unwrap_container(*c, err);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->length, 1000u);
    EXPECT_TRUE(std::equal(img.begin(), img.end(), back->image->begin()));

    auto empty = km::tarn_compress({});
    ASSERT_TRUE(empty);
    // The OR is zero only if all three length bytes are zero. An empty image still has a deflate
    // stream after the header, which is why it reads back while the bare header in the table above
    // is refused.
    EXPECT_EQ((*empty)[2] | (*empty)[3] | (*empty)[4], 0);
    auto back0 = km::unwrap_container(*empty, err);
    ASSERT_TRUE(back0);
    EXPECT_EQ(back0->length, 0u);
}

TEST(Container, ReadFileContents) {
    kt::scratch space;
    const std::string& dir = space.path;
    kt::spit(dir + "/empty", std::string());
    kt::spit(dir + "/three", std::string("abc"));
    EXPECT_FALSE(km::read_file_contents((dir + "/missing").c_str()));
    EXPECT_FALSE(km::read_file_contents((dir + "/empty").c_str()));
    EXPECT_FALSE(km::read_file_contents(dir.c_str()));  // a directory is no model file
    auto three = km::read_file_contents((dir + "/three").c_str());
    ASSERT_TRUE(three);
    EXPECT_EQ(three->size(), 3u);
}

using kt::entries;

TEST(Container, WriteReplacesWholeFileWithOrdinaryMode) {
    kt::scratch space;
    const std::string& dir = space.path;
    std::string path = dir + "/out.Z";
    // The old content is longer than the new three bytes, so an overwrite without truncation would
    // show.
    kt::spit(path, std::string(5000, 'x'));
    // The mask is process-wide: it is pinned so the mode check below does not depend on the
    // environment (0666 without 022 is 0644), then restored for other tests.
    mode_t old = ::umask(022);
    std::vector<std::uint8_t> bytes = {1, 2, 3};
    EXPECT_TRUE(km::write_file_contents(path.c_str(), bytes));
    ::umask(old);
    EXPECT_EQ(kt::slurp(path), std::string("\x01\x02\x03"));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(entries(dir), std::vector<std::string>{"out.Z"});  // no temporary left
}

TEST(Container, FailedWriteLeavesTargetAndNoTemporary) {
    kt::scratch space;
    const std::string& dir = space.path;
    std::vector<std::uint8_t> bytes = {1, 2, 3};
    EXPECT_FALSE(km::write_file_contents((dir + "/missing/out.Z").c_str(), bytes));
    // A directory in the way of the rename: the write fails and nothing stays behind.
    ::mkdir((dir + "/taken").c_str(), 0755);
    EXPECT_FALSE(km::write_file_contents((dir + "/taken").c_str(), bytes));
    EXPECT_EQ(entries(dir), std::vector<std::string>{"taken"});
}

}  // namespace
