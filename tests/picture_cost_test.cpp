// Hostile pictures cost set-texture what their pixels need, never what their
// chunks claim: chunks the pixels do not need are skipped unread, decoding
// stops after the last row, and the file is read no further than that.
#include <gtest/gtest.h>
#include <unistd.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <optional>
#include <ostream>
#include <functional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "builder.hpp"
#include "cli_helpers.hpp"
#include "kestrelmod/kestrelmod.hpp"
#include "png_fixture.hpp"

namespace {

using kt::scratch;
using bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t side = 16;  // the model's one texture: RGBA32 16x16

std::string rgba32_model(const scratch& s) {
    kt::image_builder b;
    const std::uint32_t root = kt::dl_root_drawing_texture_0(b);
    b.align(8);
    const std::uint32_t data = b.bytes(bytes(side * side * 4, 0x5A));
    b.texconfigs({{kt::addr(data), side, side, 0, 0, 32, {}}});
    b.root(root).skel(km::skel_head);
    const std::string path = s / "in.Z";
    kt::spit(path, b.container());
    return path;
}

bytes pattern_pixels(std::uint32_t w, std::uint32_t h) {
    bytes px;
    for (std::uint32_t i = 0; i < w * h; ++i)
        px.insert(px.end(), {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i * 7),
                             static_cast<std::uint8_t>(255 - i), static_cast<std::uint8_t>(i % 3 ? 255 : i)});
    return px;
}

bytes picture_pixels() { return pattern_pixels(side, side); }

// Filtered RGBA rows as the image data holds them (filter 0 before each
// row); for an interlaced picture, the rows of each pass that has pixels.
bytes filtered_rows(const bytes& px, std::uint32_t w, std::uint32_t h, bool interlaced) {
    bytes rows;
    for (int pass = 0; pass < (interlaced ? 7 : 1); ++pass) {
        if (interlaced && PNG_PASS_COLS(w, pass) == 0) continue;
        for (std::uint32_t y = 0; y < h; ++y) {
            if (interlaced && !PNG_ROW_IN_INTERLACE_PASS(y, pass)) continue;
            rows.push_back(0);
            for (std::uint32_t x = 0; x < w; ++x)
                if (!interlaced || PNG_COL_IN_INTERLACE_PASS(x, pass))
                    rows.insert(rows.end(), px.begin() + (y * w + x) * 4, px.begin() + (y * w + x + 1) * 4);
        }
    }
    return rows;
}

void put_be32(bytes& out, std::uint32_t v) {
    out.resize(out.size() + 4);
    km::put_u32(out, out.size() - 4, v);
}

bytes chunk(const char* type, const bytes& data) {
    bytes out(8 + data.size() + 4);
    km::put_u32(out, 0, static_cast<std::uint32_t>(data.size()));
    std::copy_n(type, 4, out.begin() + 4);
    std::copy(data.begin(), data.end(), out.begin() + 8);
    km::put_u32(out, 8 + data.size(),
                static_cast<std::uint32_t>(crc32(crc32(0, nullptr, 0), out.data() + 4, static_cast<uInt>(data.size() + 4))));
    return out;
}

bytes signature_and_header(std::uint32_t w = side, std::uint32_t h = side, bool interlaced = false) {
    bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    bytes ihdr;
    put_be32(ihdr, w);
    put_be32(ihdr, h);
    ihdr.insert(ihdr.end(), {8, 6, 0, 0, static_cast<std::uint8_t>(interlaced ? 1 : 0)});
    const bytes c = chunk("IHDR", ihdr);
    out.insert(out.end(), c.begin(), c.end());
    return out;
}

void append(bytes& out, const bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// Raw deflate of `in`, flushed to a byte boundary and not final, so pieces
// made this way can be joined into one stream.
bytes deflate_piece(const bytes& in) {
    z_stream zs{};
    deflateInit2(&zs, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
    bytes out(deflateBound(&zs, in.size()) + 64);
    zs.next_in = const_cast<Bytef*>(in.data());
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_SYNC_FLUSH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

constexpr std::size_t zero_piece_size = 16u << 20;

const bytes& zero_piece() {
    static const bytes piece = deflate_piece(bytes(zero_piece_size, 0));
    return piece;
}

// A picture whose zlib stream holds `px` followed by `zero_pieces` x 16 MiB
// of zeros, in IDAT chunks of at most `idat_size` bytes; built from one
// compressed piece repeated, so 4 GiB of zeros cost 4 MB here.
bytes rows_then_zeros(const bytes& px, std::uint32_t w, std::uint32_t h, bool interlaced,
                      std::uint64_t zero_pieces, std::size_t idat_size) {
    const bytes rows = filtered_rows(px, w, h, interlaced);
    bytes stream = {0x78, 0xDA};
    append(stream, deflate_piece(rows));
    uLong adler = adler32(adler32(0, nullptr, 0), rows.data(), static_cast<uInt>(rows.size()));
    static const uLong zero_adler = [] {
        const bytes zeros(zero_piece_size, 0);
        return adler32(adler32(0, nullptr, 0), zeros.data(), static_cast<uInt>(zeros.size()));
    }();
    for (std::uint64_t i = 0; i < zero_pieces; ++i) {
        append(stream, zero_piece());
        adler = adler32_combine64(adler, zero_adler, static_cast<z_off64_t>(zero_piece_size));
    }
    append(stream, {0x03, 0x00});  // a final empty block
    put_be32(stream, static_cast<std::uint32_t>(adler));
    bytes png = signature_and_header(w, h, interlaced);
    for (std::size_t at = 0; at < stream.size(); at += idat_size)
        append(png, chunk("IDAT", bytes(stream.begin() + static_cast<std::ptrdiff_t>(at),
                                        stream.begin() + static_cast<std::ptrdiff_t>(std::min(stream.size(), at + idat_size)))));
    append(png, chunk("IEND", {}));
    return png;
}

bytes rows_then_zeros(std::uint64_t zero_pieces, std::size_t idat_size) {
    return rows_then_zeros(picture_pixels(), side, side, false, zero_pieces, idat_size);
}

bytes plain_picture() {
    kt::png_plan p;
    p.width = p.height = side;
    p.rows = picture_pixels();
    return kt::write_png(p);
}

struct hostile_case {
    const char* name;
    std::function<void(const std::string& path)> make;
    bool accepted;  // else refused as unreadable
};

std::vector<hostile_case> hostile_cases() {
    return {
        {"TextChunkClaims2GiBIn61Bytes",
         [](const std::string& path) {
             bytes png = signature_and_header();
             put_be32(png, 0x7FFFFFFFu);
             append(png, {'t', 'E', 'X', 't', 'k', 0});
             png.resize(61, 'x');
             kt::spit(path, png);
         },
         false},
        {"ThreeHundredCompressedTextChunksOf7MiB",
         [](const std::string& path) {
             bytes text = {'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 0};
             uLongf n = compressBound(7u << 20);
             bytes packed(n);
             const bytes letters(7u << 20, 'a');
             compress2(packed.data(), &n, letters.data(), static_cast<uLong>(letters.size()), 9);
             packed.resize(n);
             append(text, packed);
             const bytes one = chunk("zTXt", text);
             bytes png = signature_and_header();
             for (int i = 0; i < 300; ++i) append(png, one);
             const bytes plain = plain_picture();
             append(png, bytes(plain.begin() + 33, plain.end()));  // its image data and end
             kt::spit(path, png);
         },
         true},
        {"FourGiBOfCompressedZerosAfterTheLastRow",
         [](const std::string& path) { kt::spit(path, rows_then_zeros(256, 1u << 20)); }, true},
        {"OneGiBOfZerosInTheChunkOfTheLastRow",
         [](const std::string& path) { kt::spit(path, rows_then_zeros(64, 0x7FFFFFFF)); }, true},
        {"PictureFollowedBy4GiB",
         [](const std::string& path) {
             const bytes plain = plain_picture();
             kt::spit(path, plain);
             ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(plain.size() + (std::uint64_t{4} << 30))), 0);
         },
         true},
    };
}

void PrintTo(const hostile_case& c, std::ostream* os) { *os << c.name; }

class HostilePicture : public testing::TestWithParam<hostile_case> {};

TEST_P(HostilePicture, CostsWhatItsPixelsNeed) {
    scratch s;
    const std::string in = rgba32_model(s);
    const std::string png = s / "picture.png";
    GetParam().make(png);
    const std::string out = s / "out.Z";
    // Measured as /usr/bin/time measures the tool alone: the peak memory
    // wait4 gives a forked child counts the test program's pages too.
    kt::tool_options timed;
    timed.binary = "/usr/bin/time";
    kt::tool_result r = kt::run_tool({"-f", "%M %U %S", "-o", s / "time", KESTRELMOD_BIN, "set-texture", in, "0", png, out},
                                     "", timed);
    const std::string times = kt::slurp(s / "time");
    long peak_kb = 0;
    double user = 0, system = 0;
    ASSERT_EQ(std::sscanf(times.c_str() + times.rfind('\n', times.size() - 2) + 1, "%ld %lf %lf", &peak_kb, &user, &system), 3)
        << times;
    EXPECT_LT(peak_kb, 64 * 1024);
    EXPECT_LT(user + system, 0.5);
    if (!GetParam().accepted) {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "{\"status\": \"error\", \"error\": \"set-texture: could not read image '" + png + "': damaged PNG data\"}\n");
        EXPECT_NE(::access(out.c_str(), F_OK), 0);
        return;
    }
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    kestrelmod::load_result back = kestrelmod::load_file(out);
    ASSERT_TRUE(back);
    std::optional<kestrelmod::pixels> stored = kestrelmod::decode_texture(*back->model, 0);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->data, picture_pixels());
}

INSTANTIATE_TEST_SUITE_P(SetTexture, HostilePicture, testing::ValuesIn(hostile_cases()),
                         [](const testing::TestParamInfo<hostile_case>& i) { return std::string(i.param.name); });

}  // namespace

namespace {

// Decoding stops after the last row whatever the picture's shape: passes
// without pixels, single rows and columns included. 1 GiB of compressed zeros
// follows the rows; inflating it would take seconds.
struct shape_case {
    std::uint32_t width, height;
    bool interlaced;
};

void PrintTo(const shape_case& c, std::ostream* os) {
    *os << c.width << "x" << c.height << (c.interlaced ? " interlaced" : "");
}

class DecodeStops : public testing::TestWithParam<shape_case> {};

TEST_P(DecodeStops, AfterTheLastRow) {
    const shape_case c = GetParam();
    const bytes px = pattern_pixels(c.width, c.height);
    const bytes png = rows_then_zeros(px, c.width, c.height, c.interlaced, 64, 1u << 16);
    const std::clock_t start = std::clock();
    std::optional<kestrelmod::pixels> got = kestrelmod::png_decode(png);
    const double cpu = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, px);
    EXPECT_LT(cpu, 0.5);
}

INSTANTIATE_TEST_SUITE_P(Png, DecodeStops,
                         testing::Values(shape_case{1, 1, false}, shape_case{16, 16, false}, shape_case{1, 1, true},
                                         shape_case{1, 9, true}, shape_case{9, 1, true}, shape_case{5, 3, true},
                                         shape_case{16, 16, true}, shape_case{17, 10, true}),
                         [](const testing::TestParamInfo<shape_case>& i) {
                             return std::to_string(i.param.width) + "x" + std::to_string(i.param.height) +
                                    (i.param.interlaced ? "Interlaced" : "");
                         });

// Every pass of an interlaced picture is decoded, the last one (49 of these
// 98 rows) too, when its data comes in chunks after the earlier passes'.
// Seeded: the row count leaving out the last pass, so decoding stopped
// before it.
TEST(DecodeInterlaced, NotStoppedBeforeTheLastPass) {
    const bytes px = pattern_pixels(64, 98);
    std::optional<kestrelmod::pixels> got = kestrelmod::png_decode(rows_then_zeros(px, 64, 98, true, 0, 64));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, px);
}

}  // namespace
