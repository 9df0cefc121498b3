// The compressed bytes of a written file, byte for byte: a model made by the
// test builder, edited and written, against a committed golden file. Any
// change to the deflate settings (level 9, memory level 9, raw stream) or to
// the image the writer lays out shows here.
//
// To remake the golden file after a deliberate change:
//   KESTRELMOD_UPDATE_GOLDEN=1 ./golden_file_test --gtest_filter='GoldenFile.*'
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "builder.hpp"
#include "cli_helpers.hpp"
#include "container/container.hpp"
#include "edit/edit.hpp"
#include "read_helpers.hpp"
#include "writer/writer.hpp"

namespace {

using bytes = std::vector<std::uint8_t>;

const std::string golden_path = std::string(KESTRELMOD_SOURCE_DIR) + "/tests/golden/edited.Z";

// Texture bytes in two halves: text over a two-letter alphabet, where the
// level's search depth picks other matches, then noise, whose many literals
// fill a block at another point for each memory level.
bytes texture_bytes(std::size_t text, std::size_t noise) {
    bytes b;
    std::uint32_t x = 2026;
    auto next = [&] { return x = x * 1664525u + 1013904223u; };
    for (std::size_t i = 0; i < text; ++i) b.push_back(static_cast<std::uint8_t>("ab"[next() >> 31]));
    for (std::size_t i = 0; i < noise; ++i) b.push_back(static_cast<std::uint8_t>(next() >> 24));
    return b;
}

// A small head: a root with a mesh under a toggle and an embedded texture.
std::vector<std::uint8_t> source_image() {
    kt::image_builder b;
    const std::uint32_t root = b.node(km::type_position);
    const std::uint32_t mesh = b.node(km::type_dl);
    const std::uint32_t spot = b.node(km::type_headspot);
    b.add_child(root, mesh);
    b.add_child(root, spot);
    b.set_rodata(root, b.filled(24, 5));
    b.set_rodata(spot, b.headspot(1));
    const std::uint32_t verts = b.filled(8 * 16, 1);
    const std::uint32_t list = b.display_list({kt::settimg(0x05F00000), kt::vertex(kt::addr(verts)), kt::end_dl()});
    b.set_rodata(mesh, b.dl({.opagdl = list, .vertices = verts, .numvertices = 8, .rwdataindex = 2}));
    b.align(8);
    const std::uint32_t tex = b.bytes(texture_bytes(12000, 18000));
    b.texconfigs({{.ptr_raw = kt::addr(tex), .width = 100, .height = 100, .depth = 32}});
    b.root(root).skel(13).scale(0.5f).rwdatalen(3);
    return b.img;
}

// What the edit command writes for the source image and one toggle.
bytes written_file(bytes* image = nullptr) {
    auto r = kt::read_image(source_image());
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.err, "");
    const std::optional<km::fault> why =
        km::apply_edits(*r.m, R"({"ops": [{"op": "add_toggle", "part_name": "HAT", "child_node_id": 1}]})");
    EXPECT_FALSE(why) << why->message;
    km::image_buffer out;
    EXPECT_TRUE(km::serialize_model(*r.m, out));
    if (image) image->assign(out.data.begin(), out.data.begin() + out.length);
    return km::tarn_compress(std::span<const std::uint8_t>(out.data.data(), out.length)).value_or(bytes{});
}

bytes deflated(const bytes& image, int level, int window_bits, int mem_level) {
    bytes out(compressBound(static_cast<uLong>(image.size())) + 64);
    z_stream zs{};
    EXPECT_EQ(deflateInit2(&zs, level, Z_DEFLATED, window_bits, mem_level, Z_DEFAULT_STRATEGY), Z_OK);
    zs.next_in = const_cast<Bytef*>(image.data());
    zs.avail_in = static_cast<uInt>(image.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

TEST(GoldenFile, WrittenFileMatchesByteForByte) {
    bytes image;
    const bytes file = written_file(&image);
    ASSERT_GT(file.size(), 5u);
    if (const char* update = std::getenv("KESTRELMOD_UPDATE_GOLDEN"); update && *update) kt::spit(golden_path, file);
    const std::string golden = kt::slurp(golden_path);
    ASSERT_FALSE(golden.empty()) << "missing " << golden_path;
    EXPECT_TRUE(std::string(file.begin(), file.end()) == golden)
        << "written " << file.size() << " bytes, golden " << golden.size();

    // The golden file is sensitive to each setting: with any one changed the
    // stream differs, so the comparison above would fail.
    const bytes stream(file.begin() + 5, file.end());
    EXPECT_EQ(deflated(image, 9, -15, 9), stream);
    EXPECT_NE(deflated(image, 8, -15, 9), stream) << "level";
    EXPECT_NE(deflated(image, 6, -15, 9), stream) << "level";
    EXPECT_NE(deflated(image, 9, -15, 8), stream) << "memory level";
    EXPECT_NE(deflated(image, 9, -14, 9), stream) << "window";
    EXPECT_NE(deflated(image, 9, 15, 9), stream) << "raw stream";
}

}  // namespace
