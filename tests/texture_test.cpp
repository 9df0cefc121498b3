// Texel layouts, show checks, used-by scan, PNG reading and the set-texture
// checks, against hand-computed values.
#include <gtest/gtest.h>
#include <zlib.h>

#include <memory>
#include <string>
#include <vector>

#include "model/fields.hpp"
#include "model/model.hpp"
#include "png_fixture.hpp"
#include "texture/listing.hpp"
#include "texture/png_io.hpp"
#include "texture/set_texture.hpp"
#include "texture/texels.hpp"

namespace {

using bytes = std::vector<std::uint8_t>;

std::string case_name(std::string s) {
    for (char& c : s)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return s;
}

km::texconfig make_texconfig(std::uint8_t format_num, std::uint8_t depth, std::uint8_t w, std::uint8_t h,
                             const bytes& data, bool embedded = true) {
    km::texconfig t;
    t.format_num = format_num;
    t.depth = depth;
    t.width = w;
    t.height = h;
    t.embedded = embedded;
    t.ptr_raw = embedded ? 0x05000100u : 0x02001000u;
    if (embedded) t.texdata = km::make_block(data);
    return t;
}

// --- decoding ---

struct decode_case {
    const char* name;
    std::uint8_t format_num, depth, width, height;
    bytes data;
    std::uint32_t channels;
    bytes pixels;
};

class Decode : public testing::TestWithParam<decode_case> {};

TEST_P(Decode, GivesTheTableValues) {
    const decode_case& c = GetParam();
    auto layout = km::texel_layout_of(c.format_num, c.depth);
    ASSERT_TRUE(layout);
    km::pixel_image img = km::decode_texels(*layout, c.width, c.height, c.data);
    EXPECT_EQ(img.channels, c.channels);
    EXPECT_EQ(img.width, c.width);
    EXPECT_EQ(img.height, c.height);
    EXPECT_EQ(img.data, c.pixels);
}

INSTANTIATE_TEST_SUITE_P(
    EveryLayout, Decode,
    testing::Values(
        // red with alpha; then 1,1,1 widened to 8 with alpha 0
        decode_case{"RGBA16", 0, 16, 2, 1, {0xF8, 0x01, 0x08, 0x42}, 4, {255, 0, 0, 255, 8, 8, 8, 0}},
        decode_case{"RGBA32", 0, 32, 1, 1, {0x11, 0x22, 0x33, 0x44}, 4, {0x11, 0x22, 0x33, 0x44}},
        decode_case{"IA16", 3, 16, 1, 1, {0x80, 0x40}, 2, {0x80, 0x40}},
        decode_case{"IA8", 3, 8, 1, 2, {0xA5, 0x0F}, 2, {0xAA, 0x55, 0x00, 0xFF}},
        // 7/1 -> 255/255, 1/1 -> 36/255, 2/0 -> 73/0; the last low nibble holds no texel
        decode_case{"IA4", 3, 4, 3, 1, {0xF3, 0x4C}, 2, {255, 255, 36, 255, 73, 0}},
        decode_case{"I8", 4, 8, 2, 1, {0x00, 0xFE}, 1, {0x00, 0xFE}},
        decode_case{"I4", 4, 4, 3, 1, {0x1F, 0x8A}, 1, {0x11, 0xFF, 0x88}},
        decode_case{"CI8", 2, 8, 1, 1, {0x07}, 1, {0x07}},
        decode_case{"CI4", 2, 4, 2, 1, {0x2E}, 1, {34, 238}},
        // rows follow each other with no padding: texel 2 is the high nibble of byte 1
        decode_case{"I4_rows", 4, 4, 1, 3, {0x12, 0x30}, 1, {0x11, 0x22, 0x33}},
        // data cut short: the texels it holds, high nibble first, then 0
        // catches: the nibbles of the bounded read taken low first
        decode_case{"I4_cut_short", 4, 4, 4, 1, {0x1F}, 1, {0x11, 0xFF, 0x00, 0x00}}),
    [](const testing::TestParamInfo<decode_case>& i) { return case_name(i.param.name); });

TEST(TexelLayout, OnlyTheNineFormatsHaveOne) {
    EXPECT_FALSE(km::texel_layout_of(0, 8));   // RGBA
    EXPECT_FALSE(km::texel_layout_of(0, 0));   // RGBA, depth 0
    EXPECT_FALSE(km::texel_layout_of(1, 16));  // UNKNOWN
    EXPECT_FALSE(km::texel_layout_of(3, 32));  // IA
    EXPECT_FALSE(km::texel_layout_of(4, 16));  // I
    EXPECT_FALSE(km::texel_layout_of(2, 16));  // CI
    EXPECT_FALSE(km::texel_layout_of(7, 4));   // UNKNOWN
    EXPECT_EQ(km::texel_layout_of(0, 16)->depth, 16u);
    EXPECT_EQ(km::texel_layout_of(3, 4)->depth, 4u);
}

// --- encoding ---

struct encode_case {
    const char* name;
    std::uint8_t format_num, depth, width, height;
    bytes rgba;
    bytes old;
    std::uint64_t length;
    bytes want;
};

class Encode : public testing::TestWithParam<encode_case> {};

TEST_P(Encode, RoundsAndKeepsSpareBits) {
    const encode_case& c = GetParam();
    auto layout = km::texel_layout_of(c.format_num, c.depth);
    ASSERT_TRUE(layout);
    EXPECT_EQ(km::encode_texels(*layout, c.width, c.height, c.rgba, c.old, c.length), c.want);
}

bytes with_head(bytes head, std::size_t size, std::uint8_t fill) {
    head.resize(size, fill);
    return head;
}

INSTANTIATE_TEST_SUITE_P(
    EveryLayout, Encode,
    testing::Values(
        // 132 -> 16 at 5 bits (16.5 rounds down), 5 -> 1, alpha 127 -> 0
        encode_case{"RGBA16", 0, 16, 2, 1, {255, 0, 0, 200, 132, 4, 5, 127}, {0, 0, 0, 0}, 4,
                    {0xF8, 0x01, 0x80, 0x02}},
        encode_case{"RGBA32", 0, 32, 1, 1, {1, 2, 3, 4}, {9, 9, 9, 9}, 4, {1, 2, 3, 4}},
        // L of (10, 20, 30) is 18
        encode_case{"IA16", 3, 16, 1, 1, {10, 20, 30, 9}, {0, 0}, 2, {18, 9}},
        encode_case{"IA8", 3, 8, 2, 1, {10, 20, 30, 9, 255, 255, 255, 255}, {0, 0}, 2, {0x11, 0xFF}},
        // the low nibble of the last byte holds no texel and keeps its 0xD
        encode_case{"IA4", 3, 4, 3, 1, {10, 20, 30, 128, 255, 255, 255, 0, 10, 20, 30, 255}, {0xAB, 0xCD}, 2,
                    {0x1E, 0x1D}},
        // pure blue: L = (114 x 255 + 500) / 1000 = 29
        encode_case{"I8", 4, 8, 1, 1, {0, 0, 255, 0}, {7}, 1, {29}},
        // pure green: L = 149.685 rounds up to 150
        // catches: the luminance cut down instead of rounded (no + 500)
        encode_case{"I8_luminance_rounds", 4, 8, 1, 1, {0, 255, 0, 255}, {7}, 1, {150}},
        // a 1x1 texture: 64 bytes, only the high nibble of byte 0 is a texel
        encode_case{"I4_padding", 4, 4, 1, 1, {128, 128, 128, 255}, bytes(64, 0x5A), 64,
                    with_head({0x8A}, 64, 0x5A)},
        encode_case{"CI8", 2, 8, 1, 1, {100, 100, 100, 0}, {0}, 1, {100}},
        encode_case{"CI4", 2, 4, 2, 1, {17, 17, 17, 255, 34, 34, 34, 255}, {0xFF}, 1, {0x12}},
        // data cut at the image end: bytes the old data lacked start as 0
        encode_case{"cut_data_new_bytes_zero", 4, 4, 1, 1, {255, 255, 255, 255}, {0x33}, 64,
                    with_head({0xF3}, 64, 0)}),
    [](const testing::TestParamInfo<encode_case>& i) { return case_name(i.param.name); });

TEST(Encode, DecodedPicturesEncodeBackToTheSameTexels) {
    // Every texel value of every layout survives decode -> RGBA -> encode.
    for (unsigned format_num : {0u, 2u, 3u, 4u}) {
        for (unsigned depth : {4u, 8u, 16u, 32u}) {
            auto layout = km::texel_layout_of(format_num, depth);
            if (!layout) continue;
            SCOPED_TRACE(km::texture_format_name(format_num, depth));
            // Every value of each texel position (both nibbles of a byte, every
            // 16-bit word); a spread of 32-bit ones.
            const std::uint32_t count = depth == 4 ? 32 : depth == 8 ? 256 : depth == 16 ? 65536 : 4096;
            bytes data(count * depth / 8);
            for (std::uint32_t i = 0; i < data.size(); ++i)
                data[i] = static_cast<std::uint8_t>(depth == 4 ? (i << 4) | (15 - i) : depth == 8 ? i : i * 37 + (i >> 8));
            if (depth == 16)
                for (std::uint32_t k = 0; k < count; ++k) km::put_u16(data, k * 2, static_cast<std::uint16_t>(k));
            km::pixel_image img = km::decode_texels(*layout, count, 1, data);
            bytes rgba;
            for (std::uint32_t k = 0; k < count; ++k) {
                const std::uint8_t* p = img.data.data() + k * img.channels;
                if (img.channels == 4) rgba.insert(rgba.end(), p, p + 4);
                if (img.channels == 2) rgba.insert(rgba.end(), {p[0], p[0], p[0], p[1]});
                if (img.channels == 1) rgba.insert(rgba.end(), {p[0], p[0], p[0], 255});
            }
            EXPECT_EQ(km::encode_texels(*layout, count, 1, rgba, data, data.size()), data);
            // The stored-differently comparison finds each texel's RGBA by
            // table: it must see no difference from what decoding gives, for
            // every value (textures of at most 128x128 texels, one after
            // the other).
            for (std::uint32_t first = 0; first < count; first += 128 * 128) {
                const std::uint32_t n = std::min<std::uint32_t>(count - first, 128 * 128);
                const auto w = static_cast<std::uint8_t>(std::min<std::uint32_t>(n, 128));
                const auto h = static_cast<std::uint8_t>(n / w);
                const bytes part(data.begin() + first * depth / 8, data.begin() + (first + n) * depth / 8);
                const km::texconfig t = make_texconfig(static_cast<std::uint8_t>(format_num),
                                                       static_cast<std::uint8_t>(depth), w, h, part);
                const km::stored_difference d =
                    km::compare_stored(t, std::span(rgba).subspan(std::size_t{first} * 4, std::size_t{n} * 4));
                EXPECT_EQ(d.pixels, n);
                EXPECT_EQ(d.differing, 0u) << "from texel " << first;
            }
        }
    }
}

// --- picture names ---

// The names a textures folder's earlier output has, and only those: a later
// run replaces them and refuses anything else.
// catches: the second digit's range ending at 8 (texture-09.png taken as another file)
TEST(TextureNames, EarlierOutputIsTwoDigitsBetweenItsPrefixAndSuffix) {
    const std::pair<const char*, bool> cases[] = {
        {"texture-00.png", true},  {"texture-09.png", true},  {"texture-90.png", true},   {"texture-99.png", true},
        {"texture-9.png", false},  {"texture-100.png", false}, {"texture-0a.png", false}, {"texture-/0.png", false},
        {"Texture-01.png", false}, {"texture-01.PNG", false}, {"texture-01.png~", false},
    };
    for (const auto& [name, ours] : cases) EXPECT_EQ(km::is_texture_name(name), ours) << name;
    EXPECT_EQ(km::texture_file_name(9), "texture-09.png");
    EXPECT_TRUE(km::is_texture_name(km::texture_file_name(63)));
}

// --- show checks ---

struct check_case {
    const char* name;
    km::texconfig t;
    std::string reason;
};

class ShowCheck : public testing::TestWithParam<check_case> {};

TEST_P(ShowCheck, FirstFailingCheckGivesTheReason) {
    const check_case& c = GetParam();
    EXPECT_EQ(km::show_reason(km::check_showable(c.t)), c.reason);
}

INSTANTIATE_TEST_SUITE_P(
    InOrder, ShowCheck,
    testing::Values(
        check_case{"external_with_no_layout", make_texconfig(1, 16, 0, 0, {}, false), "not embedded"},
        check_case{"unknown_format_without_texels", make_texconfig(1, 16, 0, 0, bytes(64)),
                   "no texel layout for UNKNOWN"},
        check_case{"rgba_depth_0", make_texconfig(0, 0, 4, 4, bytes(32)), "no texel layout for RGBA"},
        check_case{"ia_depth_32", make_texconfig(3, 32, 4, 4, bytes(64)), "no texel layout for IA"},
        check_case{"zero_width", make_texconfig(0, 16, 0, 8, bytes(64)), "no texels"},
        check_case{"zero_height_cut", make_texconfig(4, 4, 8, 0, bytes(0)), "no texels"},
        // 3 x 3 four-bit texels: 36 bits, the record gives 4 bytes, the texels need 5
        check_case{"odd_four_bit_count", make_texconfig(4, 4, 3, 3, bytes(4)), "no room for its texels"},
        check_case{"three_four_bit_texels", make_texconfig(2, 4, 3, 1, bytes(1)), "no room for its texels"},
        check_case{"cut_short", make_texconfig(0, 16, 4, 4, bytes(10)), "texture data cut short (10 of 32 bytes)"},
        // catches: data one byte short of its texels taken as whole (`have + 1 < need`)
        check_case{"one_byte_short", make_texconfig(0, 16, 4, 4, bytes(31)), "texture data cut short (31 of 32 bytes)"},
        check_case{"cut_to_nothing", make_texconfig(3, 8, 2, 2, bytes(0)), "texture data cut short (0 of 4 bytes)"},
        // the 64-byte minimum covers a single four-bit texel
        check_case{"one_four_bit_texel", make_texconfig(4, 4, 1, 1, bytes(64)), ""},
        check_case{"whole", make_texconfig(0, 32, 2, 2, bytes(16)), ""}),
    [](const testing::TestParamInfo<check_case>& i) { return case_name(i.param.name); });

// --- used_by ---

std::unique_ptr<km::model> model_with_lists(const std::vector<std::pair<std::vector<std::uint32_t>, bool>>& lists) {
    auto m = std::make_unique<km::model>();
    for (const auto& [words, translucent] : lists) {
        const auto i = static_cast<std::size_t>(m->num_nodes++);
        m->nodes[i] = km::blank_node(static_cast<std::int32_t>(i));
        m->nodes[i].type = km::type_dl;
        bytes cmds;
        for (std::uint32_t w : words) {
            // Words with the top bit of their low byte set ride a texture-id
            // command instead of G_SETTIMG, to show only G_SETTIMG counts.
            const std::uint8_t op = (w & 0x80) ? km::cmd_texture_id : km::cmd_settimg;
            cmds.insert(cmds.end(), {op, 0x10, 0, 0});
            for (int s = 24; s >= 0; s -= 8) cmds.push_back(static_cast<std::uint8_t>(w >> s));
        }
        cmds.insert(cmds.end(), {km::cmd_end_dl, 0, 0, 0, 0, 0, 0, 0});
        (translucent ? m->nodes[i].xlugdl : m->nodes[i].opagdl) = km::make_block(cmds);
    }
    // 0 embedded at 0x100, 1 embedded at 0x200, 2 external, 3 external with 2's low bits
    const std::uint32_t ptrs[] = {0x05000100u, 0x05000200u, 0x02001000u, 0x03001000u};
    for (std::uint32_t k = 0; k < 4; ++k) {
        km::texconfig& t = m->texconfigs[k];
        t.index = static_cast<std::int32_t>(k);
        t.ptr_raw = ptrs[k];
        t.embedded = (ptrs[k] >> 24) == 0x05;
    }
    m->numtexconfigs = 4;
    return m;
}

TEST(UsedBy, ReferenceExactWordOrEmbeddedLowBits) {
    auto m = model_with_lists({
        {{0x05F00001u}, false},               // 0: reference to 1
        {{0x02001000u}, true},                // 1: 2's exact word, in the translucent list
        {{0x06000100u}, false},               // 2: 0's low 24 bits in another segment
        {{0x05F30000u, 0x05000200u}, false},  // 3: reference with bits 16-19 set, and 1's address
        {{0x05F00080u}, false},               // 4: not G_SETTIMG (rides a texture-id command)
        {{0x04001000u}, false},               // 5: low bits of external 2 and 3: no match
        {{0x05E00002u}, false},               // 6: not a reference, no address
    });
    std::vector<std::vector<int>> used = km::textures_used_by(*m);
    ASSERT_EQ(used.size(), 4u);
    EXPECT_EQ(used[0], (std::vector<int>{2, 3}));
    EXPECT_EQ(used[1], (std::vector<int>{0, 3}));
    EXPECT_EQ(used[2], (std::vector<int>{1}));
    EXPECT_EQ(used[3], (std::vector<int>{}));
    EXPECT_EQ(km::texture_used_by(*m, 1), (std::vector<int>{0, 3}));
    EXPECT_EQ(km::texture_used_by(*m, 4), (std::vector<int>{}));
}

TEST(UsedBy, OnlyDlNodesAndWholeCommandsCount) {
    auto m = model_with_lists({{{0x05F00000u}, false}});
    // A node of another type holding the same bytes in no list is not a user,
    // and a list cut inside its G_SETTIMG command names nothing.
    m->nodes[1] = km::blank_node(1);
    m->nodes[1].type = km::type_toggle;
    m->nodes[2] = km::blank_node(2);
    m->nodes[2].type = km::type_dl;
    m->nodes[2].opagdl = km::make_block(bytes{km::cmd_settimg, 0, 0, 0, 0x05, 0xF0, 0x00});
    m->num_nodes = 3;
    EXPECT_EQ(km::texture_used_by(*m, 0), (std::vector<int>{0}));
    // A list without its end command: the G_SETTIMG that ends it counts.
    // catches: the range of commands stopping one command short of the list's end
    m->nodes[2].opagdl = km::make_block(bytes{km::cmd_settimg, 0, 0, 0, 0x05, 0xF0, 0x00, 0x00});
    EXPECT_EQ(km::texture_used_by(*m, 0), (std::vector<int>{0, 2}));
}

// --- PNG reading ---

struct png_case {
    const char* name;
    kt::png_plan plan;
    bytes rgba;
};

kt::png_plan plan(std::uint32_t w, std::uint32_t h, int type, int depth, bytes rows) {
    kt::png_plan s;
    s.width = w;
    s.height = h;
    s.colour_type = type;
    s.bit_depth = depth;
    s.rows = std::move(rows);
    return s;
}

kt::png_plan with_palette(kt::png_plan s, std::vector<png_color> pal, bytes alpha) {
    s.palette = std::move(pal);
    s.trns_alpha = std::move(alpha);
    return s;
}

kt::png_plan with_trns(kt::png_plan s, png_color_16 c) {
    s.trns_colour = true;
    s.trns = c;
    return s;
}

kt::png_plan with_gamma(kt::png_plan s, double gamma, bool srgb) {
    s.gamma = gamma;
    s.srgb = srgb;
    return s;
}

kt::png_plan interlaced(kt::png_plan s) {
    s.interlaced = true;
    return s;
}

class PngRead : public testing::TestWithParam<png_case> {};

TEST_P(PngRead, EveryColourTypeBecomesRgba8) {
    const png_case& c = GetParam();
    bytes file = kt::write_png(c.plan);
    ASSERT_FALSE(file.empty());
    auto size = km::png_read_size(file);
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, c.plan.width);
    EXPECT_EQ(size->height, c.plan.height);
    auto rgba = km::png_decode_rgba(file, *size);
    ASSERT_TRUE(rgba);
    EXPECT_EQ(bytes(rgba->begin(), rgba->end()), c.rgba);
}

const std::vector<png_color> two_colours = {{10, 20, 30}, {40, 50, 60}};

INSTANTIATE_TEST_SUITE_P(
    ColourTypesAndDepths, PngRead,
    testing::Values(
        png_case{"grey1", plan(8, 1, PNG_COLOR_TYPE_GRAY, 1, {0xB0}),
                 {255, 255, 255, 255, 0, 0, 0, 255, 255, 255, 255, 255, 255, 255, 255, 255,
                  0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255}},
        png_case{"grey2", plan(4, 1, PNG_COLOR_TYPE_GRAY, 2, {0x1B}),
                 {0, 0, 0, 255, 85, 85, 85, 255, 170, 170, 170, 255, 255, 255, 255, 255}},
        png_case{"grey4", plan(2, 1, PNG_COLOR_TYPE_GRAY, 4, {0x3C}), {0x33, 0x33, 0x33, 255, 0xCC, 0xCC, 0xCC, 255}},
        png_case{"grey8_trns", with_trns(plan(2, 1, PNG_COLOR_TYPE_GRAY, 8, {0x40, 0x41}), {0, 0, 0, 0, 0x40}),
                 {0x40, 0x40, 0x40, 0, 0x41, 0x41, 0x41, 255}},
        // 16-bit values are rounded, not cut: 0x0080 -> 0, 0x0081 -> 1, 0x1280 -> 18
        png_case{"grey16", plan(3, 1, PNG_COLOR_TYPE_GRAY, 16, {0x00, 0x80, 0x00, 0x81, 0x12, 0x80}),
                 {0, 0, 0, 255, 1, 1, 1, 255, 18, 18, 18, 255}},
        png_case{"grey_alpha8", plan(1, 1, PNG_COLOR_TYPE_GRAY_ALPHA, 8, {0x10, 0x20}), {16, 16, 16, 32}},
        png_case{"grey_alpha16", plan(1, 1, PNG_COLOR_TYPE_GRAY_ALPHA, 16, {0x00, 0x81, 0xFF, 0xFF}), {1, 1, 1, 255}},
        png_case{"rgb8", plan(1, 1, PNG_COLOR_TYPE_RGB, 8, {1, 2, 3}), {1, 2, 3, 255}},
        png_case{"rgb8_trns", with_trns(plan(2, 1, PNG_COLOR_TYPE_RGB, 8, {1, 2, 3, 1, 2, 4}), {0, 1, 2, 3, 0}),
                 {1, 2, 3, 0, 1, 2, 4, 255}},
        png_case{"rgb16", plan(1, 1, PNG_COLOR_TYPE_RGB, 16, {0x00, 0x81, 0x00, 0x80, 0xFF, 0xFF}), {1, 0, 255, 255}},
        png_case{"rgba8", plan(1, 1, PNG_COLOR_TYPE_RGBA, 8, {9, 8, 7, 6}), {9, 8, 7, 6}},
        // stored values as they are: no gamma or colour conversion
        png_case{"rgb8_gamma", with_gamma(plan(1, 1, PNG_COLOR_TYPE_RGB, 8, {64, 128, 192}), 1.0, false),
                 {64, 128, 192, 255}},
        png_case{"grey_alpha8_srgb", with_gamma(plan(1, 1, PNG_COLOR_TYPE_GRAY_ALPHA, 8, {100, 50}), 0.45455, true),
                 {100, 100, 100, 50}},
        png_case{"rgba16", plan(1, 1, PNG_COLOR_TYPE_RGBA, 16, {0x00, 0x81, 0, 0, 0, 0, 0x80, 0x80}), {1, 0, 0, 128}},
        png_case{"palette1_trns", with_palette(plan(2, 1, PNG_COLOR_TYPE_PALETTE, 1, {0x40}), two_colours, {0x80}),
                 {10, 20, 30, 128, 40, 50, 60, 255}},
        png_case{"palette4", with_palette(plan(2, 1, PNG_COLOR_TYPE_PALETTE, 4, {0x10}), two_colours, {}),
                 {40, 50, 60, 255, 10, 20, 30, 255}},
        png_case{"palette8", with_palette(plan(1, 2, PNG_COLOR_TYPE_PALETTE, 8, {1, 0}), two_colours, {7, 9}),
                 {40, 50, 60, 9, 10, 20, 30, 7}},
        png_case{"interlaced_rgb", interlaced(plan(3, 3, PNG_COLOR_TYPE_RGB, 8,
                                                   {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
                                                    16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27})),
                 {1, 2, 3, 255, 4, 5, 6, 255, 7, 8, 9, 255, 10, 11, 12, 255, 13, 14, 15, 255,
                  16, 17, 18, 255, 19, 20, 21, 255, 22, 23, 24, 255, 25, 26, 27, 255}}),
    [](const testing::TestParamInfo<png_case>& i) { return case_name(i.param.name); });

// A wrong checksum in a chunk the pixels need: a critical chunk refuses the
// picture wherever it lies (the first or the last data chunk, the palette);
// a wrong transparency chunk is dropped, as the PNG rules say of a damaged
// ancillary chunk, and the pixels read as opaque.
struct checksum_case {
    const char* name;
    const char* chunk;
    int nth;  // which chunk of that type, -1 for the last
    bool refused;
};

void PrintTo(const checksum_case& c, std::ostream* os) { *os << c.name; }

class PngChecksum : public testing::TestWithParam<checksum_case> {};

// The file's chunks: offset of each and its type and data length.
struct chunk_at {
    std::size_t offset;
    std::string type;
    std::uint32_t length;
};

std::vector<chunk_at> chunks_of(const bytes& f) {
    std::vector<chunk_at> out;
    for (std::size_t at = 8; at + 12 <= f.size();) {
        const std::uint32_t length = static_cast<std::uint32_t>(f[at] << 24 | f[at + 1] << 16 | f[at + 2] << 8 | f[at + 3]);
        out.push_back({at, std::string(f.begin() + static_cast<std::ptrdiff_t>(at + 4), f.begin() + static_cast<std::ptrdiff_t>(at + 8)), length});
        at += 12 + std::size_t{length};
    }
    return out;
}

TEST_P(PngChecksum, CriticalChunksRefuseTransparencyIsDropped) {
    const checksum_case& c = GetParam();
    // Palette pixels that compress badly enough to fill several data chunks,
    // every colour half transparent.
    constexpr std::uint32_t side = 256;
    bytes indexes(side * side);
    std::uint32_t noise = 12345;
    for (std::uint8_t& i : indexes) {
        noise = noise * 1103515245u + 12345u;
        i = static_cast<std::uint8_t>(noise >> 30 & 1);
    }
    bytes file = kt::write_png(with_palette(plan(side, side, PNG_COLOR_TYPE_PALETTE, 8, indexes), two_colours, {128, 128}));
    ASSERT_FALSE(file.empty());
    std::vector<chunk_at> found;
    for (const chunk_at& ch : chunks_of(file))
        if (ch.type == c.chunk) found.push_back(ch);
    ASSERT_FALSE(found.empty());
    if (std::string(c.chunk) == "IDAT") {
        ASSERT_GE(found.size(), 2u);
    }
    const chunk_at& ch = c.nth < 0 ? found.back() : found.at(static_cast<std::size_t>(c.nth));
    file.at(ch.offset + 8 + ch.length + 3) ^= 0x10;  // the CRC's last byte

    // The size is read from a whole header only. Seeded: the header's CRC not
    // checked when the size is read.
    EXPECT_EQ(km::png_read_size(file).has_value(), std::string(c.chunk) != "IHDR");
    const std::optional<km::byte_store> rgba = km::png_decode_rgba(file, {side, side});
    if (c.refused) {
        EXPECT_FALSE(rgba);
        return;
    }
    ASSERT_TRUE(rgba);
    bytes opaque;
    for (std::uint8_t i : indexes) opaque.insert(opaque.end(), {two_colours[i].red, two_colours[i].green, two_colours[i].blue, 255});
    EXPECT_EQ(bytes(rgba->begin(), rgba->end()), opaque);
}

INSTANTIATE_TEST_SUITE_P(Png, PngChecksum,
                         testing::Values(checksum_case{"header", "IHDR", 0, true},
                                         checksum_case{"palette", "PLTE", 0, true},
                                         checksum_case{"transparency", "tRNS", 0, false},
                                         checksum_case{"first_data", "IDAT", 0, true},
                                         checksum_case{"last_data", "IDAT", -1, true}),
                         [](const testing::TestParamInfo<checksum_case>& i) { return case_name(i.param.name); });

TEST(PngWrite, ReadsBackAsWritten) {
    km::pixel_image grey{2, 1, 1, {7, 200}};
    km::pixel_image ga{1, 2, 2, {7, 0, 200, 255}};
    auto g = km::png_encode(grey);
    auto a = km::png_encode(ga);
    ASSERT_TRUE(g && a);
    const auto g_back = km::png_decode_rgba(*g, {2, 1});
    const auto a_back = km::png_decode_rgba(*a, {1, 2});
    ASSERT_TRUE(g_back && a_back);
    EXPECT_EQ(bytes(g_back->begin(), g_back->end()), (bytes{7, 7, 7, 255, 200, 200, 200, 255}));
    EXPECT_EQ(bytes(a_back->begin(), a_back->end()), (bytes{7, 7, 7, 0, 200, 200, 200, 255}));
    EXPECT_FALSE(km::png_encode(km::pixel_image{2, 2, 1, {1, 2, 3}}));  // too few bytes
    EXPECT_FALSE(km::png_encode(km::pixel_image{0, 0, 4, {}}));
}

// --- set-texture checks on hostile and mismatched input ---

// A PNG chunk with its length and CRC.
bytes chunk(const char* type, const bytes& body) {
    // Element by element: a range insert here trips a false overflow warning
    // in GCC 12's optimiser.
    bytes typed;
    for (int i = 0; i < 4; ++i) typed.push_back(static_cast<std::uint8_t>(type[i]));
    for (std::uint8_t v : body) typed.push_back(v);
    const uLong crc = crc32(0, typed.data(), static_cast<uInt>(typed.size()));
    bytes c;
    for (int s = 24; s >= 0; s -= 8) c.push_back(static_cast<std::uint8_t>(body.size() >> s));
    for (std::uint8_t v : typed) c.push_back(v);
    for (int s = 24; s >= 0; s -= 8) c.push_back(static_cast<std::uint8_t>(crc >> s));
    return c;
}

bytes header_only_png(std::uint32_t w, std::uint32_t h, std::uint8_t filter_method = 0) {
    bytes f = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    bytes ihdr;
    for (std::uint32_t v : {w, h})
        for (int s = 24; s >= 0; s -= 8) ihdr.push_back(static_cast<std::uint8_t>(v >> s));
    ihdr.insert(ihdr.end(), {8, 6, 0, filter_method, 0});
    for (std::uint8_t v : chunk("IHDR", ihdr)) f.push_back(v);
    return f;
}

struct set_case {
    const char* name;
    std::string index;
    bytes png;
    std::string message;
};

// Texconfigs: 0 I8 2x1 embedded, 1 external, 2 UNKNOWN, 3 no texels, 4 no room, 5 cut short.
std::unique_ptr<km::model> set_texture_model() {
    auto m = std::make_unique<km::model>();
    const km::texconfig tcs[] = {
        make_texconfig(4, 8, 2, 1, {0xAA, 0xBB}),     make_texconfig(4, 8, 2, 1, {}, false),
        make_texconfig(1, 8, 2, 1, {0, 0}),           make_texconfig(4, 8, 0, 1, bytes(64)),
        make_texconfig(4, 4, 3, 3, bytes(4)),         make_texconfig(4, 8, 4, 1, {0x01, 0x02}),
    };
    for (std::size_t k = 0; k < std::size(tcs); ++k) {
        m->texconfigs[k] = tcs[k];
        m->texconfigs[k].index = static_cast<std::int32_t>(k);
    }
    m->numtexconfigs = static_cast<std::int32_t>(std::size(tcs));
    return m;
}

bytes grey_png(std::uint32_t w, std::uint32_t h) {
    return kt::write_png(plan(w, h, PNG_COLOR_TYPE_GRAY, 8, bytes(std::size_t{w} * h, 0x42)));
}

bytes with_byte(bytes b, std::size_t at, std::uint8_t v) {
    b.at(at) ^= v;
    return b;
}

bytes cut(bytes b, std::size_t n) {
    b.resize(std::min(n, b.size()));
    return b;
}

class SetTexture : public testing::TestWithParam<set_case> {};

TEST_P(SetTexture, FirstFailingCheckGivesItsMessage) {
    const set_case& c = GetParam();
    auto m = set_texture_model();
    const bytes before(m->texconfigs[0].texdata.bytes().begin(), m->texconfigs[0].texdata.bytes().end());
    km::set_texture_result r = km::set_texture_from_png(*m, c.index, "pics/new \"one\".png", c.png);
    const std::optional<km::fault> why = km::set_texture_refusal(r);
    ASSERT_TRUE(why);
    EXPECT_EQ(why->code, km::error_code::refused_texture);
    EXPECT_EQ(why->message, c.message);
    EXPECT_FALSE(r.ok());
    const bytes after(m->texconfigs[0].texdata.bytes().begin(), m->texconfigs[0].texdata.bytes().end());
    EXPECT_EQ(after, before);
}

const std::string unreadable = "set-texture: could not read image 'pics/new \"one\".png'";
const std::string not_png = unreadable + ": not a PNG file";
const std::string damaged = unreadable + ": damaged PNG data";

INSTANTIATE_TEST_SUITE_P(
    InOrder, SetTexture,
    testing::Values(
        set_case{"index_not_digits", "1a", grey_png(2, 1), "set-texture: invalid texconfig_index '1a'"},
        set_case{"index_signed", "+0", grey_png(2, 1), "set-texture: invalid texconfig_index '+0'"},
        set_case{"index_empty", "", grey_png(2, 1), "set-texture: invalid texconfig_index ''"},
        set_case{"index_past_count", "6", grey_png(2, 1), "set-texture: invalid texconfig_index '6'"},
        set_case{"index_huge", "99999999999999999999", {}, "set-texture: invalid texconfig_index '99999999999999999999'"},
        set_case{"not_embedded", "1", {}, "set-texture: texture 1 is not embedded"},
        set_case{"no_layout", "2", {}, "set-texture: no texel layout for UNKNOWN"},
        set_case{"no_texels", "003", {}, "set-texture: texture 3 has no texels"},
        set_case{"no_room", "4", {}, "set-texture: texture 4 has no room for its texels"},
        set_case{"empty_file", "0", {}, unreadable},
        set_case{"not_png", "0", bytes(100, 'x'), not_png},
        set_case{"cut_in_signature", "0", cut(grey_png(2, 1), 5), not_png},
        set_case{"cut_in_header", "0", cut(grey_png(2, 1), 20), damaged},
        set_case{"bad_header_crc", "0", with_byte(grey_png(2, 1), 29, 0x01), damaged},
        set_case{"zero_width_header", "0", header_only_png(0, 1), damaged},
        // catches: the header's filter method not checked, so the size was judged first
        set_case{"unknown_filter_method_header", "0", header_only_png(1, 2, 1), damaged},
        set_case{"wrong_size", "0", grey_png(1, 2), "set-texture: image is 1x2, texture 0 is 2x1"},
        // never decoded: the size check comes first
        set_case{"huge_size", "0", header_only_png(60000, 60000), "set-texture: image is 60000x60000, texture 0 is 2x1"},
        set_case{"largest_size", "0", header_only_png(0x7FFFFFFF, 0x7FFFFFFF),
                 "set-texture: image is 2147483647x2147483647, texture 0 is 2x1"},
        set_case{"no_pixel_data", "0", header_only_png(2, 1), damaged},
        set_case{"cut_in_pixels", "0", cut(grey_png(2, 1), grey_png(2, 1).size() - 14), damaged},
        set_case{"bad_data_crc", "0", with_byte(grey_png(2, 1), grey_png(2, 1).size() - 16, 0x40), damaged}),
    [](const testing::TestParamInfo<set_case>& i) { return case_name(i.param.name); });

TEST(SetTexture, ReplacesTheDataAndGivesCutDataItsLength) {
    auto m = set_texture_model();
    const km::byte_block old = m->texconfigs[0].texdata;
    auto r = km::set_texture_from_png(*m, "0", "a.png", kt::write_png(plan(2, 1, PNG_COLOR_TYPE_GRAY, 8, {5, 250})));
    EXPECT_TRUE(r.ok()) << km::set_texture_refusal(r)->message;
    EXPECT_FALSE(km::set_texture_refusal(r));
    EXPECT_EQ(bytes(m->texconfigs[0].texdata.bytes().begin(), m->texconfigs[0].texdata.bytes().end()), (bytes{5, 250}));
    EXPECT_EQ(bytes(old.bytes().begin(), old.bytes().end()), (bytes{0xAA, 0xBB}));  // the old block is not written

    // texture 5 holds 2 of its 4 bytes: it gets all 4
    r = km::set_texture_from_png(*m, "5", "b.png", kt::write_png(plan(4, 1, PNG_COLOR_TYPE_GRAY, 8, {1, 2, 3, 4})));
    EXPECT_TRUE(r.ok()) << km::set_texture_refusal(r)->message;
    EXPECT_EQ(bytes(m->texconfigs[5].texdata.bytes().begin(), m->texconfigs[5].texdata.bytes().end()),
              (bytes{1, 2, 3, 4}));

    // an address made embedded by an edit, with no data at all: it gets the
    // record's 64 bytes, those past the texels 0
    m->texconfigs[3] = make_texconfig(4, 4, 1, 1, {});
    m->texconfigs[3].texdata.reset();
    r = km::set_texture_from_png(*m, "3", "c.png", kt::write_png(plan(1, 1, PNG_COLOR_TYPE_GRAY, 8, {255})));
    EXPECT_TRUE(r.ok()) << km::set_texture_refusal(r)->message;
    bytes want(64, 0);
    want[0] = 0xF0;
    EXPECT_EQ(bytes(m->texconfigs[3].texdata.bytes().begin(), m->texconfigs[3].texdata.bytes().end()), want);

    // data exactly as long as its texels keeps that length, also where the
    // record's size for it differs (a 1x1 I4 texture: one byte, not 64); the
    // low nibble past the texel stays as it was
    // catches: data of exactly the length its texels need given the record's size (`>` for `>=`)
    m->texconfigs[3] = make_texconfig(4, 4, 1, 1, {0x07});
    r = km::set_texture_from_png(*m, "3", "d.png", kt::write_png(plan(1, 1, PNG_COLOR_TYPE_GRAY, 8, {255})));
    EXPECT_TRUE(r.ok()) << km::set_texture_refusal(r)->message;
    EXPECT_EQ(bytes(m->texconfigs[3].texdata.bytes().begin(), m->texconfigs[3].texdata.bytes().end()), (bytes{0xF7}));
}

}  // namespace
