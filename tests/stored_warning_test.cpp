// set-texture's warning when a texture cannot hold the picture as given: the
// count of pixels read back otherwise and what the format lacks, through the
// tool and through the library function other commands use.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "builder.hpp"
#include "cli_helpers.hpp"
#include "kestrelmod/kestrelmod.hpp"
#include "png_fixture.hpp"
#include "texture_models.hpp"

namespace {

using kt::scratch;
using bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t width = 4, height = 2;  // 8 pixels

// Texture k has layout kt::every_layout[k]: RGBA16, RGBA32, IA16, IA8, IA4,
// I8, I4, CI8, CI4, each 4x2; texture `data_texture`'s data is `texture_data`, the others'
// zeros.
bytes layouts_model(const bytes& texture_data = bytes(64, 0), int data_texture = 0) {
    kt::image_builder b;
    const std::uint32_t root = kt::dl_root_drawing_texture_0(b);
    std::vector<kt::texconfig_fields> tcs;
    for (const kt::layout_spec& l : kt::every_layout) {
        b.align(8);
        const std::uint32_t data = b.bytes(std::ssize(tcs) == data_texture ? texture_data : bytes(64, 0));
        tcs.push_back({kt::addr(data), width, height, 0, l.format_num, l.depth, {}});
    }
    b.texconfigs(tcs);
    b.root(root).skel(km::skel_head);
    return b.container();
}

using px = std::array<std::uint8_t, 4>;

bytes flatten(const std::vector<px>& pixels) {
    bytes out;
    for (const px& p : pixels) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Eight pixels: `base` everywhere, `odd` at the listed positions.
bytes pixels_with(px base, std::vector<std::pair<int, px>> odd = {}) {
    std::vector<px> all(width * height, base);
    for (const auto& [at, p] : odd) all[static_cast<std::size_t>(at)] = p;
    return flatten(all);
}

struct warning_case {
    const char* name;
    int texture;
    bytes rgba;
    std::string warning;  // without "warning: texture N: ", empty for none
};

void PrintTo(const warning_case& c, std::ostream* os) { *os << c.name; }

constexpr int rgba16 = 0, rgba32 = 1, ia16 = 2, ia8 = 3, ia4 = 4, i8 = 5, i4 = 6, ci8 = 7, ci4 = 8;

std::vector<warning_case> warning_cases() {
    const px five_bit{132, 255, 0, 255};  // 16, 31 and 0 of 32 levels, opaque
    const px grey_17{68, 68, 68, 255};    // 4 of 16 levels
    return {
        {"Rgba32HoldsAnything", rgba32, pixels_with({1, 2, 3, 4}, {{5, {200, 100, 50, 128}}}), ""},
        {"Rgba16ExactLevels", rgba16, pixels_with(five_bit, {{1, {0, 0, 0, 0}}}), ""},
        {"Rgba16SoftAlpha", rgba16, pixels_with(five_bit, {{0, {132, 255, 0, 128}}, {3, {0, 0, 0, 1}}, {7, {255, 255, 255, 254}}}),
         "3 of 8 pixels stored differently (alpha)"},
        {"Rgba16LevelsBetween", rgba16, pixels_with(five_bit, {{2, {133, 255, 0, 255}}, {6, {132, 255, 1, 255}}}),
         "2 of 8 pixels stored differently (bit depth)"},
        {"Rgba16BothApart", rgba16, pixels_with(five_bit, {{2, {133, 255, 0, 255}}, {4, {132, 255, 0, 100}}}),
         "2 of 8 pixels stored differently (alpha, bit depth)"},
        {"I8HoldsEveryGrey", i8, pixels_with({0, 0, 0, 255}, {{1, {1, 1, 1, 255}}, {2, {254, 254, 254, 255}}}), ""},
        {"I8LosesColour", i8, pixels_with({9, 9, 9, 255}, {{4, {10, 20, 30, 255}}}),
         "1 of 8 pixels stored differently (colour)"},
        {"I8LosesColourAndAlpha", i8, pixels_with({9, 9, 9, 255}, {{4, {10, 20, 30, 0}}, {5, {9, 9, 9, 254}}}),
         "2 of 8 pixels stored differently (colour, alpha)"},
        {"I4SixteenGreys", i4, pixels_with(grey_17, {{0, {255, 255, 255, 255}}}), ""},
        {"I4GreyBetweenLevels", i4, pixels_with(grey_17, {{0, {5, 5, 5, 255}}}),
         "1 of 8 pixels stored differently (bit depth)"},
        {"I4Everything", i4, pixels_with(grey_17, {{0, {255, 0, 0, 128}}}),
         "1 of 8 pixels stored differently (colour, alpha, bit depth)"},
        {"Ia16GreyAndAlpha", ia16, pixels_with({77, 77, 77, 3}), ""},
        {"Ia8AlphaBetweenLevels", ia8, pixels_with({68, 68, 68, 128}), "8 of 8 pixels stored differently (alpha)"},
        {"Ia4ExactLevels", ia4, pixels_with({36, 36, 36, 0}, {{7, {255, 255, 255, 255}}}), ""},
        {"Ci8IndexAsGrey", ci8, pixels_with({200, 200, 200, 255}), ""},
        {"Ci4Colour", ci4, pixels_with({255, 0, 0, 255}), "8 of 8 pixels stored differently (colour, bit depth)"},
    };
}

class StoredWarning : public testing::TestWithParam<warning_case> {};

TEST_P(StoredWarning, NamesWhatTheFormatCannotHold) {
    const warning_case& c = GetParam();
    const std::string expected =
        c.warning.empty() ? "" : "warning: texture " + std::to_string(c.texture) + ": " + c.warning + "\n";
    scratch s;
    const std::string in = s / "in.Z", png = s / "picture.png", out = s / "out.Z";
    kt::spit(in, layouts_model());
    kt::png_plan plan;
    plan.width = width;
    plan.height = height;
    plan.rows = c.rgba;
    kt::spit(png, kt::write_png(plan));

    kt::tool_result r = kt::run_tool({"set-texture", in, std::to_string(c.texture), png, out});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.err, expected);
    EXPECT_EQ(r.out.rfind("{\"status\": \"ok\", \"output_file\": ", 0), 0u) << r.out;

    // What the warning counts is what the written file holds.
    kestrelmod::load_result back = kestrelmod::load_file(out);
    ASSERT_TRUE(back);
    std::optional<kestrelmod::pixels> stored = kestrelmod::decode_texture(*back->model, c.texture);
    ASSERT_TRUE(stored);
    std::size_t differing = 0;
    for (std::size_t k = 0; k < width * height; ++k) {
        const std::uint8_t* p = stored->data.data() + k * stored->channels;
        const px as_rgba = stored->channels == 4   ? px{p[0], p[1], p[2], p[3]}
                           : stored->channels == 2 ? px{p[0], p[0], p[0], p[1]}
                                                   : px{p[0], p[0], p[0], 255};
        if (!std::equal(as_rgba.begin(), as_rgba.end(), c.rgba.begin() + static_cast<std::ptrdiff_t>(k * 4)))
            ++differing;
    }
    EXPECT_EQ(expected.empty(), differing == 0);
    if (!expected.empty()) {
        EXPECT_NE(expected.find(": " + std::to_string(differing) + " of 8 pixels"), std::string::npos);
    }

    // pack warns the same way for a picture replaced in an unpacked folder,
    // and only for that one: every other picture goes back as it came out.
    const std::string folder = s / "unpacked";
    kt::tool_result unpacked = kt::run_tool({"unpack", in, folder});
    ASSERT_EQ(unpacked.status, 0) << unpacked.out;
    char picture_name[32];
    std::snprintf(picture_name, sizeof picture_name, "texture-%02d.png", c.texture);
    ASSERT_TRUE(std::filesystem::exists(folder + "/" + picture_name));
    kt::spit(folder + "/" + picture_name, kt::write_png(plan));
    kt::tool_result packed = kt::run_tool({"pack", folder, s / "packed.Z"});
    EXPECT_EQ(packed.status, 0) << packed.out;
    EXPECT_EQ(packed.err, expected);
    EXPECT_EQ(kt::slurp(s / "packed.Z"), kt::slurp(out)) << "pack and set-texture store the picture alike";

    // The library's function for every command that encodes pictures.
    kestrelmod::load_result lib = kestrelmod::load_file(in);
    ASSERT_TRUE(lib);
    ASSERT_TRUE(kestrelmod::encode_texture(*lib->model, c.texture, c.rgba));
    EXPECT_EQ(kestrelmod::texture_stored_warning(*lib->model, c.texture, c.rgba), expected);
}

INSTANTIATE_TEST_SUITE_P(SetTexture, StoredWarning, testing::ValuesIn(warning_cases()),
                         [](const testing::TestParamInfo<warning_case>& i) { return std::string(i.param.name); });

// A picture without alpha over a texture with transparency says how many
// pixels lose it, after the stored-differently line.
struct alpha_case {
    const char* name;
    int texture;
    int colour_type;          // of the picture
    bytes rows;               // as libpng takes them for that colour type
    bool trns = false;        // a transparency chunk (grey/RGB colour, or palette alpha)
    bytes texture_data = bytes(64, 0);  // the texture's data before
    std::string err;          // both commands' standard error
};

void PrintTo(const alpha_case& c, std::ostream* os) { *os << c.name; }

std::vector<alpha_case> alpha_cases() {
    const bytes rgb_green = [] {
        bytes out;
        for (int k = 0; k < 8; ++k) out.insert(out.end(), {132, 255, 0});
        return out;
    }();
    bytes rgb_one_between = rgb_green;
    rgb_one_between[0] = 133;
    bytes three_opaque(64, 0);  // RGBA16: the low bit of each pixel is its alpha
    for (int k = 0; k < 3; ++k) three_opaque[static_cast<std::size_t>(2 * k + 1)] = 1;
    // IA8 texels (intensity high nibble, alpha low): two opaque, one at alpha 14,
    // one at 1, four at 0
    bytes ia8_some_opaque(64, 0);
    const std::pair<std::size_t, std::uint8_t> ia8_set[] = {{0, 0x3F}, {1, 0x0F}, {2, 0x5E}, {5, 0x71}};
    for (const auto& [at, v] : ia8_set) ia8_some_opaque[at] = v;
    const std::string alpha8 = "warning: texture 0: the picture has no alpha channel; 8 pixels that were transparent become opaque\n";
    return {
        {"RgbOverTransparent", rgba16, PNG_COLOR_TYPE_RGB, rgb_green, false, bytes(64, 0), alpha8},
        {"CountsOnlyTheTransparent", rgba16, PNG_COLOR_TYPE_RGB, rgb_green, false, three_opaque,
         "warning: texture 0: the picture has no alpha channel; 5 pixels that were transparent become opaque\n"},
        {"AfterTheStoredLine", rgba16, PNG_COLOR_TYPE_RGB, rgb_one_between, false, bytes(64, 0),
         "warning: texture 0: 1 of 8 pixels stored differently (bit depth)\n" + alpha8},
        {"GreyOverGreyAlpha", ia8, PNG_COLOR_TYPE_GRAY, bytes(8, 0x44), false, bytes(64, 0),
         "warning: texture 3: the picture has no alpha channel; 8 pixels that were transparent become opaque\n"},
        // IA8's alpha has 16 levels: partly transparent pixels count too
        // (catches: only the wholly transparent ones counted)
        {"CountsThePartlyTransparent", ia8, PNG_COLOR_TYPE_GRAY, bytes(8, 0x44), false, ia8_some_opaque,
         "warning: texture 3: the picture has no alpha channel; 6 pixels that were transparent become opaque\n"},
        {"PaletteWithoutTransparency", rgba16, PNG_COLOR_TYPE_PALETTE, bytes(8, 0), false, bytes(64, 0), alpha8},
        {"TransparencyChunkIsAlpha", rgba16, PNG_COLOR_TYPE_RGB, rgb_green, true, bytes(64, 0), ""},
        {"PaletteTransparencyIsAlpha", rgba16, PNG_COLOR_TYPE_PALETTE, bytes(8, 0), true, bytes(64, 0), ""},
        {"NothingWasTransparent", i8, PNG_COLOR_TYPE_GRAY, bytes(8, 0x44), false, bytes(64, 0), ""},
    };
}

class AlphaWarning : public testing::TestWithParam<alpha_case> {};

TEST_P(AlphaWarning, SaysHowManyPixelsBecomeOpaque) {
    const alpha_case& c = GetParam();
    scratch s;
    const std::string in = s / "in.Z", png = s / "picture.png";
    kt::spit(in, layouts_model(c.texture_data, c.texture));
    kt::png_plan plan;
    plan.width = width;
    plan.height = height;
    plan.colour_type = c.colour_type;
    plan.rows = c.rows;
    if (c.colour_type == PNG_COLOR_TYPE_PALETTE) {
        plan.palette = {png_color{132, 255, 0}};
        if (c.trns) plan.trns_alpha = {255};
    } else if (c.trns) {
        plan.trns_colour = true;
        plan.trns.red = plan.trns.green = plan.trns.blue = 7;  // a colour no pixel has
    }
    const bytes picture = kt::write_png(plan);
    kt::spit(png, picture);

    kt::tool_result r = kt::run_tool({"set-texture", in, std::to_string(c.texture), png, s / "out.Z"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.err, c.err);
    // Said only of a texture that was written: a write that fails says none of it
    // (catches: the command's warnings kept when the write fails).
    kt::tool_result unwritten = kt::run_tool({"set-texture", in, std::to_string(c.texture), png, s / "gone/out.Z"});
    EXPECT_EQ(unwritten.out, "{\"status\": \"error\", \"error\": \"could not write output file\"}\n");
    EXPECT_EQ(unwritten.err, "");
    EXPECT_EQ(unwritten.status, 1);
    // What the warning counts is gone from the written file: every pixel is opaque.
    kestrelmod::load_result back = kestrelmod::load_file(s / "out.Z");
    ASSERT_TRUE(back);
    std::optional<kestrelmod::pixels> stored = kestrelmod::decode_texture(*back->model, c.texture);
    ASSERT_TRUE(stored);
    if (stored->channels == 2 || stored->channels == 4) {
        for (std::size_t at = stored->channels - 1; at < stored->data.size(); at += stored->channels)
            EXPECT_EQ(stored->data[at], 255);
    }

    const std::string folder = s / "unpacked";
    ASSERT_EQ(kt::run_tool({"unpack", in, folder}).status, 0);
    char picture_name[32];
    std::snprintf(picture_name, sizeof picture_name, "texture-%02d.png", c.texture);
    kt::spit(folder + "/" + picture_name, picture);
    // A folder's picture is the texture's only data there: pack stores it
    // as set-texture does.
    kt::tool_result packed = kt::run_tool({"pack", folder, s / "packed.Z"});
    EXPECT_EQ(packed.status, 0) << packed.out;
    EXPECT_EQ(kt::slurp(s / "packed.Z"), kt::slurp(s / "out.Z"));
}

INSTANTIATE_TEST_SUITE_P(Pictures, AlphaWarning, testing::ValuesIn(alpha_cases()),
                         [](const testing::TestParamInfo<alpha_case>& i) { return std::string(i.param.name); });

// Where no warning can be given, the function says nothing rather than guess.
TEST(StoredWarning, NothingForTexturesItCannotCompare) {
    kestrelmod::load_result lib = kestrelmod::load_bytes(layouts_model());
    ASSERT_TRUE(lib);
    const bytes red = pixels_with({255, 0, 0, 255});
    EXPECT_EQ(kestrelmod::texture_stored_warning(*lib->model, 9, red), "") << "no such texture";
    EXPECT_EQ(kestrelmod::texture_stored_warning(*lib->model, -1, red), "");
    EXPECT_EQ(kestrelmod::texture_stored_warning(*lib->model, i8, bytes(red.begin(), red.end() - 4)), "")
        << "pixels of another size";
    ASSERT_TRUE(kestrelmod::encode_texture(*lib->model, i8, red));
    EXPECT_EQ(kestrelmod::texture_stored_warning(*lib->model, i8, red),
              "warning: texture 5: 8 of 8 pixels stored differently (colour)\n");
}

}  // namespace
