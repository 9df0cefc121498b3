// A written file means what its model meant: models carrying every situation
// a write used to break (nodes beside the root or reached only as targets,
// duplicate part numbers, vertex loads from other nodes' blocks, lists
// without an end command, commands the writer does not interpret) go
// through writes, edits, unpack + pack and chains of them; every reference
// must name the same content afterwards, or be one the write warned about.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "api/handle.hpp"
#include "builder.hpp"
#include "cli_helpers.hpp"
#include "kestrelmod/kestrelmod.hpp"
#include "scratch.hpp"
#include "edit/edit.hpp"
#include "folder/folder.hpp"
#include "meaning.hpp"
#include "read_helpers.hpp"
#include "texture/listing.hpp"
#include "texture/png_io.hpp"
#include "texture/set_texture.hpp"
#include "texture/texels.hpp"
#include "writer/writer.hpp"

namespace {

using bytes = std::vector<std::uint8_t>;

// Vertex blocks of four entries, each byte telling block and entry apart.
std::vector<std::uint8_t> vertex_block(std::uint8_t seed) {
    std::vector<std::uint8_t> b(4 * km::vertex_entry_size);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(seed + i);
    return b;
}

std::uint32_t headspot(kt::image_builder& b, std::uint16_t rw) {
    const std::uint32_t n = b.node(km::type_headspot);
    b.set_rodata(n, b.headspot(rw));
    return n;
}

struct meaning_case {
    const char* name;
    std::function<bytes()> image;
    std::vector<std::string> edits;     // requests each tried on their own and in chains
    std::vector<std::string> warnings;  // what a write of the image as read says
};

bytes target_and_sibling_nodes() {
    kt::image_builder b;
    b.rwdatalen(50);
    const std::uint32_t root = b.node(km::type_toggle);
    const std::uint32_t dist = b.node(km::type_distance);
    const std::uint32_t sibling = headspot(b, 3);
    const std::uint32_t target = b.node(km::type_toggle);  // reached only as a target
    const std::uint32_t below = headspot(b, 6);
    const std::uint32_t gone = headspot(b, 7);  // the target's target, reached by nothing else
    b.set_rodata(root, b.toggle(target, 1));
    b.set_rodata(dist, b.distance(1.0f, 2.0f, target, 2));
    b.set_rodata(target, b.toggle(gone, 5));
    b.add_child(root, dist);
    b.add_child(target, below);
    b.link(root, kt::next_link, sibling);
    b.link(sibling, kt::prev_link, root);
    b.parts({{target, 1}, {sibling, 0}, {below, 3}});
    b.root(root).skel(km::skel_head);
    return b.img;
}

bytes duplicate_part_numbers() {
    kt::image_builder b;
    b.rwdatalen(50);
    const std::uint32_t root = headspot(b, 1);
    std::vector<std::uint32_t> kids;
    for (std::uint16_t rw : {2, 3, 4}) {
        kids.push_back(headspot(b, rw));
        b.add_child(root, kids.back());
    }
    b.parts({{kids[1], 2}, {kids[0], 2}, {kids[2], 0}, {root, 2}, {kids[0], 0xFFFF}});
    b.root(root).skel(km::skel_head);
    return b.img;
}

// A loads from its own block and from B's; B's list is shared with D, which
// has a block of its own; C has no block and loads from A's.
bytes shared_vertex_loads() {
    kt::image_builder b;
    b.rwdatalen(50);
    b.align(8);
    const std::uint32_t va = b.bytes(vertex_block(0x10));
    const std::uint32_t vb = b.bytes(vertex_block(0x50));
    const std::uint32_t vd = b.bytes(vertex_block(0x90));
    const std::uint32_t la = b.display_list({kt::vertex(kt::addr(va + 16)), kt::vertex(kt::addr(vb + 32)), kt::end_dl()});
    const std::uint32_t lb = b.display_list({kt::vertex(kt::addr(vb)), kt::vertex(kt::addr(va + 48)), kt::end_dl()});
    const std::uint32_t lc = b.display_list({kt::vertex(kt::addr(va)), kt::end_dl()});
    const auto dl = [&](std::uint32_t list, std::uint32_t vertices, std::uint16_t rw) {
        const std::uint32_t n = b.node(km::type_dl);
        kt::dl_fields f;
        f.opagdl = list;
        f.vertices = vertices;
        f.numvertices = vertices ? 4 : 0;
        f.rwdataindex = rw;
        b.set_rodata(n, b.dl(f));
        return n;
    };
    const std::uint32_t a = dl(la, va, 1), bn = dl(lb, vb, 2), c = dl(lc, 0, 3), d = dl(lb, vd, 4);
    b.add_child(a, bn);
    b.add_child(a, c);
    b.add_child(a, d);
    b.root(a).skel(km::skel_head);
    return b.img;
}

// The last list of the image has no end command; a texture it draws with
// sits before it.
bytes unterminated_last_list() {
    kt::image_builder b;
    b.rwdatalen(50);
    const std::uint32_t data = b.filled(32, 0x31);
    b.texconfigs({{kt::addr(data), 4, 4, 0, 0, 16, {}}});
    const std::uint32_t root = b.node(km::type_dl);
    const std::uint32_t child = headspot(b, 2);
    b.add_child(root, child);
    kt::dl_fields f;
    f.rwdataindex = 1;
    const std::uint32_t rodata = b.dl(f);
    b.set_rodata(root, rodata);
    const std::uint32_t list = b.display_list({kt::settimg(kt::addr(data + 8)), kt::settimg(km::texconfig_ref_base)});
    b.set_u32(rodata + km::dl_field::opagdl, kt::addr(list));
    b.root(root).skel(km::skel_head);
    return b.img;
}

// A call to another list, a colour load and a matrix load whose words the
// writer does not interpret, beside a texture address it does follow.
bytes uninterpreted_commands() {
    kt::image_builder b;
    b.rwdatalen(50);
    const std::uint32_t data = b.filled(32, 0x61);
    b.texconfigs({{kt::addr(data), 4, 4, 0, 0, 16, {}}});
    const std::uint32_t other = b.display_list({kt::end_dl()});
    const std::uint32_t list = b.display_list({kt::command(0x06, 0, 0, 0, kt::addr(other)),
                                               kt::command(0x07, 0, 0, 0, kt::addr(data)),
                                               kt::settimg(kt::addr(data + 4)),
                                               kt::command(0xDA, 0, 0, 0, 0x05F00001),
                                               kt::command(0x01, 0, 0, 0, 0x0500FFF0), kt::end_dl()});
    const std::uint32_t root = b.node(km::type_dl);
    kt::dl_fields f;
    f.opagdl = list;
    f.xlugdl = list;
    f.rwdataindex = 1;
    b.set_rodata(root, b.dl(f));
    b.root(root).skel(km::skel_head);
    return b.img;
}

// Texconfigs 0, 1 and 2 read from overlapping bytes (a group through 1),
// 3 from bytes of its own; the list draws with references and plain
// addresses into each.
constexpr std::uint32_t shared_at = 28;  // where the shared bytes start in the image
bytes overlapping_texture_data() {
    kt::image_builder b;
    b.rwdatalen(50);
    const std::uint32_t d = b.filled(80, 0x21);
    const std::uint32_t e = b.filled(32, 0x71);
    const kt::texconfig_fields rgba16{0, 4, 4, 0, 0, 16, {}};
    std::vector<kt::texconfig_fields> t(4, rgba16);
    t[0].ptr_raw = kt::addr(d);
    t[1].ptr_raw = kt::addr(d + 16);
    t[2].ptr_raw = kt::addr(d + 40);
    t[3].ptr_raw = kt::addr(e);
    b.texconfigs(t);
    const std::uint32_t list = b.display_list({kt::settimg(km::texconfig_ref_base + 1), kt::settimg(kt::addr(d + 20)),
                                               kt::settimg(kt::addr(d + 44)), kt::settimg(kt::addr(e + 4)),
                                               kt::settimg(km::texconfig_ref_base + 3), kt::end_dl()});
    const std::uint32_t root = b.node(km::type_dl);
    kt::dl_fields f;
    f.opagdl = list;
    f.rwdataindex = 1;
    b.set_rodata(root, b.dl(f));
    const std::uint32_t child = headspot(b, 2);
    b.add_child(root, child);
    b.root(root).skel(km::skel_head);
    return b.img;
}

std::string set_ptr(int t, std::uint32_t v) {
    return R"({"ops": [{"op": "set_texconfig_ptr", "texconfig_index": )" + std::to_string(t) + R"(, "ptr_raw": )" +
           std::to_string(v) + "}]}";
}

const std::string add_hat = R"({"ops": [{"op": "add_toggle", "part_name": "HUDPIECE", "child_node_id": 1}]})";

const std::vector<meaning_case> cases = {
    {"TargetAndSiblingNodes", target_and_sibling_nodes, {add_hat}, {}},
    {"DuplicatePartNumbers", duplicate_part_numbers, {add_hat}, {}},
    {"SharedVertexLoads", shared_vertex_loads, {add_hat}, {}},
    {"UnterminatedLastList", unterminated_last_list,
     {add_hat, R"({"ops": [{"op": "rebind_texture", "node_id": 0, "texconfig_index": 0}]})"},
     {}},
    {"OverlappingTextureData", overlapping_texture_data,
     {add_hat, R"({"ops": [{"op": "rebind_texture", "node_id": 0, "texconfig_index": 2}]})",
      set_ptr(3, 0x05000000u + shared_at + 16),  // into texconfig 1's data: 3 joins the group
      set_ptr(1, 0x06000000u),                   // external: its plain addresses follow
      set_ptr(0, 0x06000000u)},
     {}},
    {"UninterpretedCommands", uninterpreted_commands, {},
     {"node 0 opaque list command 0: address 0x05000048 could not be kept",
      "node 0 opaque list command 1: address 0x0500001C could not be kept",
      "node 0 opaque list command 4: address 0x0500FFF0 could not be kept",
      "node 0 translucent list command 0: address 0x05000048 could not be kept",
      "node 0 translucent list command 1: address 0x0500001C could not be kept",
      "node 0 translucent list command 4: address 0x0500FFF0 could not be kept"}},
};

struct written {
    bytes image;
    std::vector<std::string> warnings;
};

// Writes the record and checks the file means what the record meant, apart
// from the commands the write warned about, which must be exactly those.
written write_and_compare(km::model& m, const bytes& source) {
    const kt::meaning before = kt::meaning_of(m, source);
    // The keys each warning names, from the record before it is relocated.
    written out;
    km::image_buffer img;
    EXPECT_TRUE(km::serialize_model(m, img, &out.warnings));
    out.image.assign(img.data.begin(), img.data.begin() + img.length);
    std::set<std::string> warned;
    for (const std::string& w : out.warnings) {
        int node = 0, command = 0;
        char which[16] = {};
        if (std::sscanf(w.c_str(), "node %d %15s list command %d", &node, which, &command) == 3)
            warned.insert("node " + kt::node_tag(m, node) + " " + which + " " + std::to_string(command));
    }
    for (const std::string& d : kt::differences(before, kt::meaning_of_image(out.image))) {
        const std::string key = d.substr(0, d.find(':'));
        EXPECT_TRUE(warned.count(key)) << "meaning changed without a warning: " << d;
    }
    return out;
}

std::unique_ptr<km::model> read(const bytes& image) {
    kt::read_result r = kt::read_image(image);
    EXPECT_TRUE(r.ok);
    return std::move(r.m);
}

void edit(km::model& m, const std::string& request) {
    const std::optional<km::fault> why = km::apply_edits(m, request.c_str());
    ASSERT_FALSE(why) << why->message;
}

// unpack, then pack of that folder: the record pack builds.
std::unique_ptr<km::model> through_folder(const km::model& m) {
    std::map<std::string, bytes> files;
    for (km::unpacked_file& f : km::unpack_contents(m, "model.Z").files) files[f.name] = std::move(f.bytes);
    km::folder_access access{"", &files};
    auto back = std::make_unique<km::model>();
    std::optional<km::fault> refused = km::read_folder(access, *back);
    EXPECT_FALSE(refused) << refused->message;
    return back;
}

using folder_files = std::map<std::string, bytes>;

folder_files folder_of(const bytes& image) {
    folder_files files;
    for (km::unpacked_file& f : km::unpack_contents(*read(image), "model.Z").files) files[f.name] = std::move(f.bytes);
    return files;
}

bytes packed_image(const folder_files& files) {
    km::folder_access access{"", &files};
    auto m = std::make_unique<km::model>();
    const std::optional<km::fault> refused = km::read_folder(access, *m);
    EXPECT_FALSE(refused) << refused->message;
    km::image_buffer img;
    if (refused || !km::serialize_model(*m, img)) return {};
    return bytes(img.data.begin(), img.data.begin() + img.length);
}

// The folder is a fixpoint: F2 = unpack(pack(unpack(image))) packs and
// unpacks to itself, and so does the folder of `written`, a file this tool
// wrote.
void expect_folder_fixpoint(const bytes& image, const bytes& written) {
    const folder_files f2 = folder_of(packed_image(folder_of(image)));
    EXPECT_TRUE(folder_of(packed_image(f2)) == f2) << "the second folder is no fixpoint";
    const folder_files f = folder_of(written);
    EXPECT_TRUE(folder_of(packed_image(f)) == f) << "the folder of a written file changed";
}

class Meaning : public ::testing::TestWithParam<meaning_case> {};

TEST_P(Meaning, EveryWriteKeepsWhatTheModelMeant) {
    const meaning_case& c = GetParam();
    const bytes source = c.image();

    auto m = read(source);
    const written first = write_and_compare(*m, source);
    EXPECT_EQ(first.warnings, c.warnings);
    // Written again: the same words it could not follow, and the same bytes.
    auto again = read(first.image);
    const written second = write_and_compare(*again, first.image);
    EXPECT_EQ(second.warnings, first.warnings);
    EXPECT_TRUE(second.image == first.image) << "a second write changed the file";

    // unpack + pack writes what the plain write does, and means the same.
    auto folder = through_folder(*read(source));
    km::image_buffer packed;
    ASSERT_TRUE(km::serialize_model(*folder, packed));
    EXPECT_TRUE(bytes(packed.data.begin(), packed.data.begin() + packed.length) == first.image);
    expect_folder_fixpoint(source, first.image);

    for (const std::string& request : c.edits) {
        SCOPED_TRACE(request);
        auto e = read(source);
        edit(*e, request);
        const written edited = write_and_compare(*e, source);
        // Chains: the edited file through a folder, and written again.
        auto chained = through_folder(*read(edited.image));
        km::image_buffer img;
        ASSERT_TRUE(km::serialize_model(*chained, img));
        const bytes chain(img.data.begin(), img.data.begin() + img.length);
        EXPECT_TRUE(kt::differences(kt::meaning_of_image(edited.image), kt::meaning_of_image(chain)).empty());
        auto twice = read(edited.image);
        write_and_compare(*twice, edited.image);
        expect_folder_fixpoint(edited.image, chain);
    }
}

INSTANTIATE_TEST_SUITE_P(Models, Meaning, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<meaning_case>& i) { return std::string(i.param.name); });

}  // namespace

namespace {

// Texture data read from shared bytes is written once: each member's
// pointer lands where its bytes lay, and a write of one member shows in all.
TEST(SharedTextureData, IsWrittenOnceAndChangesTogether) {
    auto m = read(overlapping_texture_data());
    km::image_buffer img;
    ASSERT_TRUE(km::serialize_model(*m, img));
    const bytes image(img.data.begin(), img.data.begin() + img.length);
    auto back = read(image);
    const auto at = [&](int t) { return back->texconfigs[static_cast<std::size_t>(t)].ptr_raw & km::address_offset_mask; };
    EXPECT_EQ(at(1), at(0) + 16);
    EXPECT_EQ(at(2), at(0) + 40);
    EXPECT_EQ(at(0) % 8, 0u);
    // The 72 bytes the group spans are written once, then texconfig 3's
    // own block, last in the image.
    EXPECT_EQ(at(3), (at(0) + 72 + 7) / 8 * 8);
    EXPECT_EQ(image.size(), at(3) + 32u);

    // One member replaced: the others change where they share its bytes.
    std::vector<std::uint8_t> rgba(4 * 4 * 4, 0xFF);
    km::texconfig& t1 = back->texconfigs[1];
    km::replace_texels(t1, rgba);
    EXPECT_EQ(km::share_replaced_texdata(*back, 1),
              "warning: texture 1 shares its data with texture 0, which changes too\n"
              "warning: texture 1 shares its data with texture 2, which changes too\n");
    const auto data = [&](int t) { return back->texconfigs[static_cast<std::size_t>(t)].texdata.bytes(); };
    EXPECT_TRUE(std::equal(data(0).begin() + 16, data(0).end(), data(1).begin()));
    EXPECT_TRUE(std::equal(data(2).begin(), data(2).begin() + 8, data(1).begin() + 24));
    EXPECT_EQ(data(0)[15], image[at(0) + 15]);  // outside the overlap: as it was
    EXPECT_EQ(data(2)[8], image[at(2) + 8]);
}

// set_texconfig_ptr to an address no texture's data holds whole is refused.
TEST(SharedTextureData, PointerToNoTextureDataIsRefused) {
    for (std::uint32_t v : {0x05000000u + shared_at + 8, 0x05000000u + shared_at + 60, 0x05FFFFF0u, 0x05000000u}) {
        SCOPED_TRACE(v);
        auto m = read(overlapping_texture_data());
        const std::optional<km::fault> why = km::apply_edits(*m, set_ptr(3, v).c_str());
        ASSERT_TRUE(why);
        EXPECT_EQ(why->message, "op 0 failed: set_texconfig_ptr: ptr_raw names no texture data");
    }
}

// pack refuses sharing members that disagree, naming the first pair
// (texconfig 2's first bytes lie in 1's data).
TEST(SharedTextureData, PackRefusesMembersThatDisagree) {
    auto m = read(overlapping_texture_data());
    std::map<std::string, bytes> files;
    for (km::unpacked_file& f : km::unpack_contents(*m, "model.Z").files) files[f.name] = std::move(f.bytes);
    // Texconfig 2's picture with its first pixel changed.
    km::pixel_image picture = km::decode_texture(m->texconfigs[2]);
    picture.data[0] ^= 0xFF;
    const std::string name = km::texture_file_name(2);
    ASSERT_TRUE(files.count(name));
    files[name] = *km::png_encode(picture);
    km::folder_access access{"", &files};
    auto back = std::make_unique<km::model>();
    const std::optional<km::fault> refused = km::read_folder(access, *back);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->message, "model.json: texconfigs[2]: texture data shares bytes with texconfigs[1] and differs");
}

}  // namespace

namespace {

// set-texture of a member says which others change, before the rest, and
// the written file holds the new bytes in every member.
TEST(SharedTextureData, SetTextureSaysWhichTexturesChangeToo) {
    kt::scratch s;
    kt::spit(s / "in.Z", *km::tarn_compress(overlapping_texture_data()));
    const km::pixel_image white{4, 4, 4, std::vector<std::uint8_t>(64, 0xFF)};
    kt::spit(s / "white.png", *km::png_encode(white));
    kt::tool_result r = kt::run_tool({"set-texture", s / "in.Z", "1", s / "white.png", s / "out.Z"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.err,
              "warning: texture 1 shares its data with texture 0, which changes too\n"
              "warning: texture 1 shares its data with texture 2, which changes too\n");
    kestrelmod::load_result back = kestrelmod::load_file(s / "out.Z");
    ASSERT_TRUE(back);
    const km::model& m = km::record_of(*back->model);
    const auto data = [&](int t) { return m.texconfigs[static_cast<std::size_t>(t)].texdata.bytes(); };
    EXPECT_TRUE(std::all_of(data(1).begin(), data(1).end(), [](std::uint8_t b) { return b == 0xFF; }));
    EXPECT_TRUE(std::all_of(data(0).begin() + 16, data(0).end(), [](std::uint8_t b) { return b == 0xFF; }));
    EXPECT_TRUE(std::all_of(data(2).begin(), data(2).begin() + 8, [](std::uint8_t b) { return b == 0xFF; }));
    EXPECT_NE(data(0)[0], 0xFF);
    EXPECT_NE(data(2)[8], 0xFF);
    kt::tool_result checked = kt::run_tool({"check", s / "out.Z"});
    EXPECT_EQ(checked.status, 0) << checked.out;
}

// The library's encode of a member changes the others where they share its
// bytes, as set-texture does, and the saved file holds the new bytes in each.
// catches: encode_texture leaving the other members' copies of the bytes as they were
TEST(SharedTextureData, EncodedMemberChangesTheOthersToo) {
    kestrelmod::load_result in = kestrelmod::load_bytes(*km::tarn_compress(overlapping_texture_data()));
    ASSERT_TRUE(in);
    ASSERT_TRUE(kestrelmod::encode_texture(*in->model, 1, std::vector<std::uint8_t>(4 * 4 * 4, 0xFF)));
    kestrelmod::result<kestrelmod::saved> out = kestrelmod::save_bytes(*in->model);
    ASSERT_TRUE(out);
    kestrelmod::load_result back = kestrelmod::load_bytes(out->bytes);
    ASSERT_TRUE(back);
    for (const kestrelmod::model* m : {in->model.get(), back->model.get()}) {
        SCOPED_TRACE(m == in->model.get() ? "encoded" : "saved and read back");
        const bytes t0 = *kestrelmod::texconfig(*m, 0)->texdata;
        const bytes t1 = *kestrelmod::texconfig(*m, 1)->texdata;
        const bytes t2 = *kestrelmod::texconfig(*m, 2)->texdata;
        const auto white = [](auto from, auto to) { return std::all_of(from, to, [](std::uint8_t b) { return b == 0xFF; }); };
        EXPECT_TRUE(white(t1.begin(), t1.end()));
        EXPECT_TRUE(white(t0.begin() + 16, t0.end()));
        EXPECT_TRUE(white(t2.begin(), t2.begin() + 8));
        EXPECT_NE(t0[0], 0xFF);
        EXPECT_NE(t2[8], 0xFF);
    }
}

}  // namespace
