// Plain G_SETTIMG addresses into a model's own texture data must name the
// same texture byte after every write, wherever the writer moves that data;
// every other word stays as it was.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "api/edit_model.hpp"
#include "builder.hpp"
#include "edit/edit.hpp"
#include "kestrelmod/kestrelmod.hpp"
#include "read_helpers.hpp"
#include "writer/writer.hpp"

namespace {

using kt::addr;
using kt::cmd;
using kt::settimg;

// Texture data as the builder lays it out: tex0 and tex1 overlap (tex1 starts
// 16 bytes into tex0 and runs 16 bytes past it), tex2 stands apart with a gap
// after it, tex3 is external.
struct texture_model {
    std::vector<std::uint8_t> img;
    std::uint32_t t0 = 0, t2 = 0;
};

constexpr std::uint32_t len01 = 32;  // 8 x 4 I8
constexpr std::uint32_t len2 = 16;   // 4 x 4 I8

texture_model build_texture_model() {
    kt::image_builder b;
    texture_model out;
    b.align(8);
    out.t0 = b.filled(len01 + 16, 0x21);
    b.zeros(16);
    b.align(8);
    out.t2 = b.filled(len2, 0x83);
    b.zeros(16);
    const std::uint32_t t0 = out.t0, t1 = out.t0 + 16, t2 = out.t2;

    const std::uint32_t root = b.node(km::type_dl);
    const std::uint32_t child = b.node(km::type_dl);
    b.add_child(root, child);
    const std::uint32_t root_opa = b.display_list({
        settimg(0x05F00002),                  // texconfig reference: rebind's target
        settimg(addr(t0)),                    // start of tex0
        settimg(addr(t0 + 20)),               // inside tex0 and tex1: tex0 wins
        settimg(addr(t1)),                    // tex1's start is inside tex0: tex0 wins
        settimg(addr(t2 + len2 - 1)),         // last byte of tex2
        settimg(addr(t2 + len2)),             // just past tex2: no texture's data
        kt::command(0xE4, 0, 0, 0, addr(t0 + 4)),  // not G_SETTIMG: not an address
        settimg(0x04000000u | (t0 + 4)),      // segment 4: not ours
        kt::end_dl(),
    });
    const std::uint32_t child_opa = b.display_list({settimg(addr(t0 + 40)), kt::end_dl()});
    const std::uint32_t child_xlu = b.display_list({
        settimg(addr(t0 + 40)),  // only inside tex1
        settimg(0x05F00000),     // a reference in a translucent list stays as written
        settimg(addr(t2)),
        kt::end_dl(),
    });
    b.set_rodata(root, b.dl({.opagdl = root_opa}));
    b.set_rodata(child, b.dl({.opagdl = child_opa, .xlugdl = child_xlu}));
    b.texconfigs({
        {.ptr_raw = addr(t0), .width = 8, .height = 4, .format_num = 4, .depth = 8},
        {.ptr_raw = addr(t1), .width = 8, .height = 4, .format_num = 4, .depth = 8},
        {.ptr_raw = addr(t2), .width = 4, .height = 4, .format_num = 4, .depth = 8},
        {.ptr_raw = 0x04001000, .width = 4, .height = 4, .format_num = 4, .depth = 8},
    });
    b.root(root).skel(km::skel_head);
    out.img = b.img;
    return out;
}

struct source_range {
    std::uint32_t start, length;
    bool placed;  // embedded once the ops have run
};

// What a word meant before the write: a byte of texture k's data, or nothing.
struct texture_byte {
    int k;
    std::uint32_t offset;
};

std::optional<texture_byte> meaning(std::uint32_t word, bool opaque, const std::vector<source_range>& ranges,
                                    std::uint8_t opcode) {
    if (km::is_texconfig_ref(word)) {
        const std::uint32_t t = word & 0xFFFF;
        if (!opaque || t >= ranges.size() || !ranges[t].placed) return std::nullopt;
        return texture_byte{static_cast<int>(t), 0};
    }
    if (opcode != km::cmd_settimg || (word >> 24) != 0x05) return std::nullopt;
    const std::uint32_t a = word & 0xFFFFFF;
    for (std::size_t k = 0; k < ranges.size(); ++k)
        if (ranges[k].placed && a >= ranges[k].start && a < ranges[k].start + ranges[k].length)
            return texture_byte{static_cast<int>(k), a - ranges[k].start};
    return std::nullopt;
}

struct address_case {
    std::string name;
    std::string request;
    int moved;  // words that name texture data, before and after
};

void PrintTo(const address_case& c, std::ostream* os) { *os << c.name; }

class TextureAddresses : public testing::TestWithParam<address_case> {};

TEST_P(TextureAddresses, FollowTheirDataThroughEveryEdit) {
    const texture_model src = build_texture_model();
    kt::read_result r = kt::read_image(src.img);
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.err, "");
    km::model& m = *r.m;

    const std::optional<km::fault> why = km::apply_edits(m, GetParam().request.c_str());
    ASSERT_FALSE(why) << why->message;

    // Meanings are taken from the record as the ops left it, against the
    // ranges the data was read from.
    std::vector<source_range> ranges;
    for (std::uint32_t k = 0; k < 4; ++k) {
        const km::texconfig& tc = m.texconfigs[k];
        const std::uint32_t start = k == 0 ? src.t0 : k == 1 ? src.t0 + 16 : k == 2 ? src.t2 : 0;
        ranges.push_back({start, k == 2 ? len2 : len01, tc.embedded && tc.texdata.present});
    }
    struct list_seen {
        std::vector<std::uint8_t> bytes;
        bool opaque;
    };
    std::vector<list_seen> before;  // root opaque, child opaque, child translucent
    for (int i = 0; i < m.num_nodes; ++i) {
        const km::model_node& n = m.nodes[static_cast<std::size_t>(i)];
        if (n.type != km::type_dl) continue;
        before.push_back({{n.opagdl.bytes().begin(), n.opagdl.bytes().end()}, true});
        if (n.xlugdl.present) before.push_back({{n.xlugdl.bytes().begin(), n.xlugdl.bytes().end()}, false});
    }
    ASSERT_EQ(before.size(), 3u);

    km::image_buffer out;
    ASSERT_TRUE(km::serialize_model(m, out));
    const std::vector<std::uint8_t> written(out.data.begin(), out.data.begin() + out.length);

    // Read the written file back and follow every word.
    kt::read_result back = kt::read_image(written);
    ASSERT_TRUE(back.ok);
    ASSERT_EQ(back.err, "");
    std::vector<list_seen> after;
    for (int i = 0; i < back.m->num_nodes; ++i) {
        const km::model_node& n = back.m->nodes[static_cast<std::size_t>(i)];
        if (n.type != km::type_dl) continue;
        after.push_back({{n.opagdl.bytes().begin(), n.opagdl.bytes().end()}, true});
        if (n.xlugdl.present) after.push_back({{n.xlugdl.bytes().begin(), n.xlugdl.bytes().end()}, false});
    }
    ASSERT_EQ(after.size(), before.size());

    int moved = 0;
    for (std::size_t l = 0; l < before.size(); ++l) {
        ASSERT_EQ(after[l].bytes.size(), before[l].bytes.size());
        for (std::size_t at = 0; at + 8 <= before[l].bytes.size(); at += 8) {
            SCOPED_TRACE("list " + std::to_string(l) + " command " + std::to_string(at / 8));
            const std::uint32_t was = km::be_u32(before[l].bytes, at + 4);
            const std::uint32_t now = km::be_u32(after[l].bytes, at + 4);
            EXPECT_TRUE(std::equal(before[l].bytes.begin() + static_cast<long>(at),
                                   before[l].bytes.begin() + static_cast<long>(at) + 4,
                                   after[l].bytes.begin() + static_cast<long>(at)));
            const auto meant = meaning(was, before[l].opaque, ranges, before[l].bytes[at]);
            if (!meant) {
                EXPECT_EQ(now, was);
                continue;
            }
            ++moved;
            const km::texconfig& tc = back.m->texconfigs[static_cast<std::size_t>(meant->k)];
            const std::uint32_t data_at = tc.ptr_raw & 0xFFFFFF;
            EXPECT_EQ(now, 0x05000000u + data_at + meant->offset) << "texture " << meant->k;
            ASSERT_LT(now & 0xFFFFFF, written.size());
            const std::uint32_t source = ranges[static_cast<std::size_t>(meant->k)].start + meant->offset;
            EXPECT_EQ(written[now & 0xFFFFFF], src.img[source]) << "texture " << meant->k;
        }
    }
    EXPECT_EQ(moved, GetParam().moved);

    // The record now measures from the new positions: writing it again gives
    // the same bytes.
    km::image_buffer again;
    ASSERT_TRUE(km::serialize_model(m, again));
    EXPECT_EQ(std::vector<std::uint8_t>(again.data.begin(), again.data.begin() + again.length), written);
}

INSTANTIATE_TEST_SUITE_P(
    Each, TextureAddresses,
    testing::Values(
        address_case{"AddToggle", R"({"ops": [{"op": "add_toggle", "part_name": "HAT", "child_node_id": 1}]})", 8},
        address_case{"RebindTexture",
                     R"({"ops": [{"op": "add_toggle", "part_name": "HAT", "child_node_id": 1},
                                 {"op": "rebind_texture", "node_id": 0, "texconfig_index": 1}]})", 8},
        // A pointer to where the texture's data was read from (tex2 at 0x60)
        // keeps that data, and the addresses into it follow it.
        address_case{"SetTexconfigPtr",
                     R"({"ops": [{"op": "add_toggle", "part_name": "HAT", "child_node_id": 1},
                                 {"op": "set_texconfig_ptr", "texconfig_index": 2, "ptr_raw": 83886176}]})", 8},
        // Data that is no longer embedded is not placed: addresses into it stay.
        address_case{"PointerMadeExternal",
                     R"({"ops": [{"op": "add_toggle", "part_name": "HAT", "child_node_id": 1},
                                 {"op": "set_texconfig_ptr", "texconfig_index": 2, "ptr_raw": 67108864}]})", 5}),
    [](const testing::TestParamInfo<address_case>& i) { return i.param.name; });

// Edit, edit the written file, list the textures: each texture is drawn by as
// many display-list nodes as before.
void expect_bindings_survive_two_edits(const std::vector<std::uint8_t>& file, const std::string& child) {
    kestrelmod::load_result first = kestrelmod::load_bytes(file);
    ASSERT_TRUE(first);
    std::vector<std::size_t> used;
    for (const auto& t : kestrelmod::list_textures(*first->model)) used.push_back(t.used_by.size());
    std::size_t bound = 0;
    for (std::size_t u : used) bound += u;
    ASSERT_GT(bound, 0u);

    std::vector<std::uint8_t> bytes = file;
    for (const char* part : {"HAT", "SUNGLASSES"}) {
        kestrelmod::load_result in = kestrelmod::load_bytes(bytes);
        ASSERT_TRUE(in);
        const std::string request =
            std::string(R"({"ops": [{"op": "add_toggle", "part_name": ")") + part + R"(", "child_node_id": )" + child + "}]}";
        ASSERT_TRUE(kestrelmod::apply_edit(*in->model, request));
        kestrelmod::result<kestrelmod::saved> saved = kestrelmod::save_bytes(*in->model);
        ASSERT_TRUE(saved);
        bytes = saved->bytes;
    }
    kestrelmod::load_result last = kestrelmod::load_bytes(bytes);
    ASSERT_TRUE(last);
    std::vector<std::size_t> now;
    for (const auto& t : kestrelmod::list_textures(*last->model)) now.push_back(t.used_by.size());
    EXPECT_EQ(now, used);
}

TEST(TextureAddressChain, BindingsSurviveAnEditOfAnEditedFile) {
    {
        // Textures of their own data (where data is shared, the lowest index
        // takes the address), bound by plain addresses in both lists.
        SCOPED_TRACE("plain addresses");
        kt::image_builder b;
        b.align(8);
        const std::uint32_t t0 = b.filled(len01, 0x10);
        const std::uint32_t t1 = b.filled(len01, 0x50);
        const std::uint32_t root = b.node(km::type_dl);
        const std::uint32_t child = b.node(km::type_dl);
        b.add_child(root, child);
        const std::uint32_t opa = b.display_list({settimg(addr(t0)), settimg(addr(t1)), kt::end_dl()});
        const std::uint32_t xlu = b.display_list({settimg(addr(t1)), kt::end_dl()});
        b.set_rodata(root, b.dl({.opagdl = opa}));
        b.set_rodata(child, b.dl({.xlugdl = xlu}));
        b.texconfigs({
            {.ptr_raw = addr(t0), .width = 8, .height = 4, .format_num = 4, .depth = 8},
            {.ptr_raw = addr(t1), .width = 8, .height = 4, .format_num = 4, .depth = 8},
        });
        b.root(root).skel(km::skel_head);
        expect_bindings_survive_two_edits(*km::tarn_compress(b.img), "1");
    }
    {
        SCOPED_TRACE("the bundled example");
        std::optional<km::byte_store> example = km::read_file_contents(KESTRELMOD_SOURCE_DIR "/examples/head.Z");
        ASSERT_TRUE(example);
        expect_bindings_survive_two_edits({example->begin(), example->end()}, "5");
    }
}

}  // namespace
