// Promises the code keeps at its edges, each checked where a user meets it:
// JSON string escaping at the bounds of what it escapes, the parts order the
// writer keeps for equal part numbers, and texture data cut short by the
// image end given back its full length.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "base/text_sink.hpp"
#include "builder.hpp"
#include "cli_helpers.hpp"
#include "container/container.hpp"
#include "kestrelmod/kestrelmod.hpp"
#include "read_helpers.hpp"
#include "report/json.hpp"

namespace {

using kt::scratch;
using bytes = std::vector<std::uint8_t>;

// --- JSON strings ---

struct escape_case {
    const char* name;
    std::string in, out;  // out without the quotes
};

void PrintTo(const escape_case& c, std::ostream* os) { *os << c.name; }

class JsonEscape : public testing::TestWithParam<escape_case> {};

TEST_P(JsonEscape, ControlBytesOnlyAndShortFormsWhereJsonHasThem) {
    km::text_sink out;
    km::json_string(out, GetParam().in);
    EXPECT_EQ(out.buf, "\"" + GetParam().out + "\"");
}

INSTANTIATE_TEST_SUITE_P(
    Json, JsonEscape,
    testing::Values(escape_case{"Nul", std::string(1, '\0'), "\\u0000"},
                    escape_case{"Unit separator 1F, last escaped", "a\x1f" "b", "a\\u001fb"},
                    escape_case{"Space 20, first kept", "a b", "a b"},
                    escape_case{"Backspace", "\b", "\\b"},
                    escape_case{"Form feed", "\f", "\\f"},
                    escape_case{"Carriage return", "\r", "\\r"},
                    escape_case{"Newline and tab", "\n\t", "\\n\\t"},
                    escape_case{"Vertical tab 0B has no short form", "\v", "\\u000b"},
                    escape_case{"Escape 1B", "\x1b", "\\u001b"},
                    escape_case{"Quote and backslash", "\"\\", "\\\"\\\\"},
                    escape_case{"Delete 7F as it is", "\x7f", "\x7f"},
                    escape_case{"Bytes above as they are", "\x80\xff\xc3\xa9", "\x80\xff\xc3\xa9"},
                    escape_case{"Slash as it is", "a/b", "a/b"}),
    [](const testing::TestParamInfo<escape_case>& i) {
        std::string n;
        for (char c : std::string(i.param.name))
            if (std::isalnum(static_cast<unsigned char>(c))) n += c;
        return n;
    });

// The same through the tool: a file name's bytes in the report.
TEST(JsonEscape, FileNameBytesInTheToolsReport) {
    scratch s;
    const std::string name = std::string("m\x1f\b\f\r\x7f\xe9.Z");
    kt::spit(s / name, kt::two_node_container());
    kt::tool_result r = kt::run_tool({"validate", s / name});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"file\": \"m\\u001f\\b\\f\\r\x7f\xe9.Z\""), std::string::npos) << r.out;
}

// --- the parts order ---

// Five DL nodes told apart by their vertex counts 11 to 15, named by parts
// entries in this order: (11, 2), (12, 2), (13, 1), (14, 2), (15, -1).
bytes parts_model() {
    kt::image_builder b;
    std::uint32_t root = b.node(km::type_chrinfo);
    b.set_rodata(root, b.chrinfo(0, 0, 0, 0));
    std::vector<std::uint32_t> dl;
    for (std::int16_t v = 11; v <= 15; ++v) {
        dl.push_back(b.node(km::type_dl));
        kt::dl_fields f;
        f.numvertices = v;
        b.set_rodata(dl.back(), b.dl(f));
        b.add_child(root, dl.back());
    }
    b.align(8);
    b.texconfigs({{kt::addr(b.filled(64, 1)), 4, 4, 0, 4, 8, {}}});
    b.parts({{dl[0], 2}, {dl[1], 2}, {dl[2], 1}, {dl[3], 2}, {dl[4], 0xFFFF}});
    b.root(root).skel(km::skel_head);
    return b.img;
}

// The sort by signed 16-bit part number is stable: equal numbers keep the
// order they were read in, so every part names the node it named before; the
// written table is read back and its node addresses followed.
TEST(PartsOrder, EditWritesThemSortedStably) {
    scratch s;
    const bytes img = parts_model();
    kt::spit(s / "in.Z", *km::tarn_compress(img));
    auto in = kt::read_image(img);
    ASSERT_TRUE(in.ok);
    const std::string noop = R"({"ops": [{"op": "set_texconfig_ptr", "texconfig_index": 0, "ptr_raw": )" +
                             std::to_string(in.m->texconfigs[0].ptr_raw) + "}]}";
    kt::tool_result r = kt::run_tool({"edit", s / "in.Z", s / "out.Z"}, noop);
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    const std::string written = kt::slurp(s / "out.Z");
    km::fault why;
    auto image = km::unwrap_container(std::span(reinterpret_cast<const std::uint8_t*>(written.data()), written.size()), why);
    ASSERT_TRUE(image);
    auto back = kt::read_image(bytes(image->image->begin(), image->image->end()));
    ASSERT_TRUE(back.ok) << back.err;
    ASSERT_EQ(back.m->numparts, 5);
    struct entry {
        int part;
        int vertices;
        bool operator==(const entry&) const = default;
    };
    std::vector<entry> order;
    for (int k = 0; k < 5; ++k) {
        const km::part_entry& p = back.m->parts[static_cast<std::size_t>(k)];
        ASSERT_TRUE(km::node_in_table(*back.m, p.node_id)) << "entry " << k;
        order.push_back({static_cast<std::int16_t>(p.part_num), back.m->nodes[static_cast<std::size_t>(p.node_id)].numvertices});
    }
    // -1 first, then 1, then the three 2s as read: 11, 12, 14.
    EXPECT_EQ(order, (std::vector<entry>{{-1, 15}, {1, 13}, {2, 11}, {2, 12}, {2, 14}}));
}

// --- texture data cut short ---

// An IA8 4x4 texture (16 bytes) whose data starts 6 bytes before the image end.
bytes cut_texture_model() {
    kt::image_builder b;
    const std::uint32_t root = kt::dl_root_drawing_texture_0(b);
    const std::uint32_t table = b.texconfigs({{0, 4, 4, 0, 3, 8, {}}});
    b.root(root).skel(km::skel_head);
    b.align(8);
    const std::uint32_t tail = b.bytes(bytes(6, 0x33));
    b.set_u32(table + km::texconfig_field::ptr_raw, kt::addr(tail));
    return b.img;
}

TEST(CutTexture, EncodeTextureGivesTheDataItsFullLength) {
    kestrelmod::load_result in = kestrelmod::load_bytes(*km::tarn_compress(cut_texture_model()));
    ASSERT_TRUE(in);
    ASSERT_EQ(kestrelmod::list_textures(*in->model)[0].reason, "texture data cut short (6 of 16 bytes)");
    ASSERT_NE(kestrelmod::inspect_report(*in->model, "cut.Z").find("\"texdata_len\": 6"), std::string::npos);

    bytes rgba;
    for (std::uint8_t k = 0; k < 16; ++k) rgba.insert(rgba.end(), {static_cast<std::uint8_t>(k * 17), static_cast<std::uint8_t>(k * 17),
                                                                     static_cast<std::uint8_t>(k * 17), static_cast<std::uint8_t>(255 - k * 17)});
    EXPECT_TRUE(kestrelmod::encode_texture(*in->model, 0, rgba));
    EXPECT_NE(kestrelmod::inspect_report(*in->model, "cut.Z").find("\"texdata_len\": 16"), std::string::npos)
        << "the report says the data has its full length";

    // Saved and read again: the texture points at 16 bytes of its own that
    // hold the pixels.
    kestrelmod::result<kestrelmod::saved> saved = kestrelmod::save_bytes(*in->model);
    ASSERT_TRUE(saved);
    kestrelmod::load_result back = kestrelmod::load_bytes(saved->bytes);
    ASSERT_TRUE(back);
    EXPECT_NE(kestrelmod::inspect_report(*back->model, "cut.Z").find("\"texdata_len\": 16"), std::string::npos);
    const std::vector<kestrelmod::texture_info> listed = kestrelmod::list_textures(*back->model);
    EXPECT_EQ(listed[0].reason, "");
    EXPECT_EQ(listed[0].used_by, std::vector<int>{0});
    std::optional<kestrelmod::pixels> px = kestrelmod::decode_texture(*back->model, 0);
    ASSERT_TRUE(px);
    ASSERT_EQ(px->channels, 2u);
    for (std::size_t k = 0; k < 16; ++k) {
        EXPECT_EQ(px->data[k * 2], rgba[k * 4]) << k;
        EXPECT_EQ(px->data[k * 2 + 1], rgba[k * 4 + 3]) << k;
    }
}

}  // namespace
