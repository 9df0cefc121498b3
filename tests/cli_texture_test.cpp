// The textures and set-texture commands through the real binary: argument
// and load handling, every set-texture message in its order, the folder
// rules, and the round trip of every texel layout through the tool's own
// pictures.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "builder.hpp"
#include "cli_helpers.hpp"
#include "png_fixture.hpp"
#include "texture_models.hpp"

namespace {

using kt::scratch;

std::string error_status(const std::string& message) {
    return "{\"status\": \"error\", \"error\": \"" + message + "\"}\n";
}

// Texconfigs, one per set-texture check that can refuse them:
//   0 RGBA16 2x2 (fine)   1 external        2 format 1 (no layout)
//   3 I8 0x4 (no texels)  4 I4 3x3 (no room: 36 bits need 5 bytes, the record gives 4)
//   5 IA8 4x4 cut by the image end (fine for set-texture)
std::string checks_model(const scratch& s) {
    kt::image_builder b;
    const std::uint32_t root = kt::dl_root_drawing_texture_0(b);
    b.align(8);
    const std::uint32_t rgba = b.bytes(std::vector<std::uint8_t>(8, 0x5A));
    const std::uint32_t other = b.bytes(std::vector<std::uint8_t>(64, 0x11));
    std::vector<kt::texconfig_fields> tcs = {
        {kt::addr(rgba), 2, 2, 0, 0, 16, {}},  {0x02001000u, 8, 8, 0, 0, 16, {}},
        {kt::addr(other), 4, 4, 0, 1, 8, {}},  {kt::addr(other), 0, 4, 0, 4, 8, {}},
        {kt::addr(other), 3, 3, 0, 4, 4, {}},  {0, 4, 4, 0, 3, 8, {}},
    };
    const std::uint32_t table = b.texconfigs(tcs);
    b.root(root).skel(km::skel_head);
    // Texture 5's data starts 6 bytes before the image end.
    b.align(8);
    const std::uint32_t tail = b.bytes(std::vector<std::uint8_t>(6, 0x33));
    b.set_u32(table + 5 * km::texconfig_record_size + km::texconfig_field::ptr_raw, kt::addr(tail));
    const std::string path = s / "in.Z";
    kt::spit(path, b.container());
    return path;
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// ptr_raw of texconfig 0, read from the header's table address.
std::uint32_t first_texture_pointer(const std::vector<std::uint8_t>& img) {
    const std::uint32_t table = km::be_u32(img, km::modeldef_field::texconfigs) & km::address_offset_mask;
    return km::be_u32(img, table + km::texconfig_field::ptr_raw);
}

// "WxH" of texture k in a textures status object.
std::optional<std::string> texture_size(const std::string& status, int k) {
    const std::string key = "{ \"index\": " + std::to_string(k) + ", ";
    const std::size_t at = status.find(key);
    if (at == std::string::npos) return std::nullopt;
    const std::size_t w = status.find("\"width\": ", at), h = status.find("\"height\": ", at);
    if (w == std::string::npos || h == std::string::npos) return std::nullopt;
    return std::to_string(std::stoul(status.substr(w + 9))) + "x" + std::to_string(std::stoul(status.substr(h + 10)));
}

std::vector<std::uint8_t> rgba_png(std::uint32_t w, std::uint32_t h) {
    kt::png_plan p;
    p.width = w;
    p.height = h;
    p.rows.assign(std::size_t{w} * h * 4, 0x80);
    return kt::write_png(p);
}

TEST(CliSetTexture, EachCheckInItsOrderWithItsMessage) {
    scratch s;
    const std::string in = checks_model(s);
    const std::string good = s / "good.png", small = s / "small.png", garbage = s / "garbage.png",
                      empty = s / "empty.png", broken = s / "broken.png";
    kt::spit(good, rgba_png(2, 2));
    kt::spit(small, rgba_png(1, 2));
    kt::spit(garbage, std::string("not a picture"));
    kt::spit(empty, std::string());
    // Signature and header intact, pixel data cut away.
    std::vector<std::uint8_t> cut = rgba_png(2, 2);
    cut.resize(33 + 8);
    kt::spit(broken, cut);
    const std::string missing = s / "missing.png";
    struct message_case {
        const char* name;
        std::string index, image, message;
    };
    const std::vector<message_case> cases = {
        {"letters", "x", good, "set-texture: invalid texconfig_index 'x'"},
        {"empty index", "", good, "set-texture: invalid texconfig_index ''"},
        {"sign", "+0", good, "set-texture: invalid texconfig_index '+0'"},
        {"negative", "-1", good, "set-texture: invalid texconfig_index '-1'"},
        {"space", " 0", good, "set-texture: invalid texconfig_index ' 0'"},
        {"past the table", "6", good, "set-texture: invalid texconfig_index '6'"},
        // catches: the tool's own index check letting the table's size through (`>` for `>=`)
        {"past the table, leading zero", "06", good, "set-texture: invalid texconfig_index '06'"},
        {"huge", "99999999999999999999", good, "set-texture: invalid texconfig_index '99999999999999999999'"},
        {"quote escaped", "1\"", good, "set-texture: invalid texconfig_index '1\\\"'"},
        {"external before the picture", "1", missing, "set-texture: texture 1 is not embedded"},
        {"no layout", "2", missing, "set-texture: no texel layout for UNKNOWN"},
        {"no texels", "3", missing, "set-texture: texture 3 has no texels"},
        {"no room", "4", missing, "set-texture: texture 4 has no room for its texels"},
        {"missing picture", "0", missing, "set-texture: could not read image '" + missing + "': No such file or directory"},
        {"a folder", "0", s.path, "set-texture: could not read image '" + s.path + "': Is a directory"},
        {"empty picture", "0", empty, "set-texture: could not read image '" + empty + "': not a PNG file"},
        {"not a picture", "0", garbage, "set-texture: could not read image '" + garbage + "': not a PNG file"},
        {"size before pixels", "0", small, "set-texture: image is 1x2, texture 0 is 2x2"},
        {"pixels that do not decode", "0", broken, "set-texture: could not read image '" + broken + "': damaged PNG data"},
    };
    for (const message_case& c : cases) {
        SCOPED_TRACE(c.name);
        kt::tool_result r = kt::run_tool({"set-texture", in, c.index, c.image, s / "out.Z"});
        EXPECT_EQ(r.out, error_status(c.message));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 1);
        EXPECT_FALSE(exists(s / "out.Z")) << "nothing may be written";
    }
    // Leading zeros are still decimal digits, and data cut by the image end
    // is replaced at the length its record gives.
    for (const char* index : {"00", "5"}) {
        SCOPED_TRACE(index);
        const std::string png = std::string(index) == "5" ? s / "four.png" : good;
        kt::spit(s / "four.png", rgba_png(4, 4));
        kt::tool_result r = kt::run_tool({"set-texture", in, index, png, s / "out.Z"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.out.rfind("{\"status\": \"ok\", \"output_file\": ", 0), 0u) << r.out;
    }
    kt::tool_result back = kt::run_tool({"inspect", s / "out.Z"});
    EXPECT_NE(back.out.find("\"texdata_len\": 16"), std::string::npos) << "IA8 4x4 holds 16 bytes once replaced";
}

TEST(CliSetTexture, ArgumentsAreCheckedAfterTheLoadAndBeforeTheIndex) {
    scratch s;
    const std::string in = checks_model(s);
    struct arg_case {
        const char* name;
        std::vector<std::string> args;
        std::string err;
    };
    const std::vector<arg_case> cases = {
        {"no index", {"set-texture", in}, "error: set-texture requires <index> <image.png> <output.Z>\n"},
        {"no output", {"set-texture", in, "x", "p.png"}, "error: set-texture requires <index> <image.png> <output.Z>\n"},
        {"same path", {"set-texture", in, "x", "p.png", in}, "error: output path must differ from input (safety)\n"},
        {"load first", {"set-texture", s / "none.Z"}, "error: could not read '" + s / "none.Z" + "'\n"},
    };
    for (const arg_case& c : cases) {
        SCOPED_TRACE(c.name);
        kt::tool_result r = kt::run_tool(c.args);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, 1);
    }
}

TEST(CliTextures, ArgumentsFolderRulesAndEscapedNames) {
    scratch s;
    const std::string in = checks_model(s);
    kt::tool_result r = kt::run_tool({"textures", in});
    EXPECT_EQ(r.err, "error: textures requires output directory\n");
    EXPECT_EQ(r.status, 1);
    r = kt::run_tool({"textures", s / "none.Z", s / "pics"});
    EXPECT_EQ(r.err, "error: could not read '" + s / "none.Z" + "'\n");
    EXPECT_FALSE(exists(s / "pics")) << "a failed load makes no folder";

    kt::spit(s / "plain", std::string("x"));
    r = kt::run_tool({"textures", in, s / "plain"});
    EXPECT_EQ(r.out, error_status("could not create output directory"));
    EXPECT_EQ(r.status, 1);
    r = kt::run_tool({"textures", in, s / "no/such/parent"});
    EXPECT_EQ(r.out, error_status("could not create output directory"));

    // A folder of ours; its name needs escaping in the status object.
    const std::string dir = s / "a\"b\\c";
    r = kt::run_tool({"textures", in, dir}, "", s.path);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("\"output_dir\": \"" + s.path + "/a\\\"b\\\\c\",\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("{ \"index\": 5, \"format\": \"IA8\", \"width\": 4, \"height\": 4, \"embedded\": true, "
                         "\"png\": null, \"reason\": \"texture data cut short (6 of 16 bytes)\", \"used_by\": [] }"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(kt::entries(dir), (std::vector<std::string>{"index.html", "texture-00.png"}));

    // Anything but our own output stops the run before a file is written.
    kt::spit(dir + "/notes.txt", std::string("mine"));
    kt::spit(dir + "/texture-00.png", std::string("old"));
    r = kt::run_tool({"textures", in, dir});
    EXPECT_EQ(r.out, error_status("output directory holds other files"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(kt::slurp(dir + "/texture-00.png"), "old");
}

// Pictures the tool wrote, put back one by one, give the file an edit that
// changes nothing writes: for every texel layout, over generated models.
TEST(CliSetTexture, EveryLayoutRoundTripsThroughItsOwnPicture) {
    std::mt19937 rng(11);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("model " + std::to_string(round));
        scratch s;
        const std::string in = s / "gen.Z";
        kt::image_builder b;
        b.img = kt::random_texture_model(rng);
        kt::spit(in, b.container());
        kt::tool_result listed = kt::run_tool({"textures", in, s / "pics"});
        ASSERT_EQ(listed.status, 0) << listed.out << listed.err;

        const std::string noop =
            R"({"ops": [{"op": "set_texconfig_ptr", "texconfig_index": 0, "ptr_raw": )" +
            std::to_string(first_texture_pointer(b.img)) + "}]}";
        kt::tool_result unchanged = kt::run_tool({"edit", in, s / "noop.Z"}, noop);
        ASSERT_EQ(unchanged.status, 0) << unchanged.out;
        const std::string baseline = kt::slurp(s / "noop.Z");

        int replaced = 0;
        for (std::size_t k = 0; k < std::size(kt::every_layout); ++k) {
            const std::string png = s / ("pics/texture-0" + std::to_string(k) + ".png");
            ASSERT_TRUE(exists(png)) << png;
            kt::tool_result r = kt::run_tool({"set-texture", in, std::to_string(k), png, s / "back.Z"});
            ASSERT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_EQ(r.err, "") << "a picture put back unchanged is stored as it is";
            EXPECT_TRUE(kt::slurp(s / "back.Z") == baseline) << "texture " << k;
            ++replaced;
        }
        EXPECT_EQ(replaced, 9);

        // And a picture of other pixels does change the file.
        const std::string flat = s / "flat.png";
        std::optional<std::string> size = texture_size(listed.out, 0);
        ASSERT_TRUE(size);
        const std::uint32_t w = static_cast<std::uint32_t>(std::stoul(*size)),
                            h = static_cast<std::uint32_t>(std::stoul(size->substr(size->find('x') + 1)));
        kt::png_plan p;
        p.width = w;
        p.height = h;
        for (std::uint32_t i = 0; i < w * h; ++i) p.rows.insert(p.rows.end(), {0x10, 0x20, 0x30, 0xFF});
        kt::spit(flat, kt::write_png(p));
        kt::tool_result r = kt::run_tool({"set-texture", in, "0", flat, s / "other.Z"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_FALSE(kt::slurp(s / "other.Z") == baseline);
    }
}

}  // namespace

namespace {

// The picture is read only once the index and texture passed their checks,
// and only its header while its size is wrong: neither a FIFO nor a huge file
// holds the run up.
TEST(CliSetTexture, PicturesAreReadOnlyAsFarAsTheChecksNeed) {
    scratch s;
    const std::string in = checks_model(s);
    const std::string fifo = s / "fifo.png";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    kt::tool_result r = kt::run_tool({"set-texture", in, "9", fifo, s / "out.Z"});
    EXPECT_EQ(r.out, error_status("set-texture: invalid texconfig_index '9'"));
    r = kt::run_tool({"set-texture", in, "0", fifo, s / "out.Z"});
    EXPECT_EQ(r.out, error_status("set-texture: could not read image '" + fifo + "': not a regular file"));

    // A 1 GiB sparse file whose header says 1x2: refused without reading it.
    const std::string huge = s / "huge.png";
    std::vector<std::uint8_t> head = rgba_png(1, 2);
    head.resize(33);
    kt::spit(huge, head);
    ASSERT_EQ(::truncate(huge.c_str(), off_t{1} << 30), 0);
    r = kt::run_tool({"set-texture", in, "0", huge, s / "out.Z"});
    EXPECT_EQ(r.out, error_status("set-texture: image is 1x2, texture 0 is 2x2"));
    EXPECT_LT(r.max_rss_kb, 256 * 1024) << "the picture was read whole";

    // Bulk after the last row is never inflated, nor is the end chunk needed.
    std::vector<std::uint8_t> cut = rgba_png(2, 2);
    cut.resize(cut.size() - 12);  // the end chunk
    kt::spit(s / "no_end.png", cut);
    r = kt::run_tool({"set-texture", in, "0", s / "no_end.png", s / "out.Z"});
    EXPECT_EQ(r.status, 0) << r.out;
}

}  // namespace
