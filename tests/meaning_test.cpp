// A written file means what its model meant: models carrying every situation
// a write used to break (nodes beside the root or reached only as targets,
// duplicate part numbers, vertex loads from other nodes' blocks, lists
// without an end command, commands the writer does not interpret) go
// through writes, edits, unpack + pack and chains of them; every reference
// must name the same content afterwards, or be one the write warned about.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "builder.hpp"
#include "edit/edit.hpp"
#include "folder/folder.hpp"
#include "meaning.hpp"
#include "read_helpers.hpp"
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

const std::string add_hat = R"({"ops": [{"op": "add_toggle", "part_name": "HUDPIECE", "child_node_id": 1}]})";

const std::vector<meaning_case> cases = {
    {"TargetAndSiblingNodes", target_and_sibling_nodes, {add_hat}, {}},
    {"DuplicatePartNumbers", duplicate_part_numbers, {add_hat}, {}},
    {"SharedVertexLoads", shared_vertex_loads, {add_hat}, {}},
    {"UnterminatedLastList", unterminated_last_list,
     {add_hat, R"({"ops": [{"op": "rebind_texture", "node_id": 0, "texconfig_index": 0}]})"},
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
    km::error_text err{};
    ASSERT_TRUE(km::apply_edits(m, request.c_str(), err)) << err.data();
}

// unpack, then pack of that folder: the record pack builds.
std::unique_ptr<km::model> through_folder(const km::model& m) {
    std::map<std::string, bytes> files;
    for (km::unpacked_file& f : km::unpack_contents(m, "model.Z").files) files[f.name] = std::move(f.bytes);
    km::folder_access access{"", &files};
    auto back = std::make_unique<km::model>();
    std::optional<std::string> refused = km::read_folder(access, *back);
    EXPECT_FALSE(refused) << *refused;
    return back;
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

    for (const std::string& request : c.edits) {
        SCOPED_TRACE(request);
        auto e = read(source);
        edit(*e, request);
        const written edited = write_and_compare(*e, source);
        // Chains: the edited file through a folder, then the same edit
        // refused or not, written again.
        auto chained = through_folder(*read(edited.image));
        km::image_buffer img;
        ASSERT_TRUE(km::serialize_model(*chained, img));
        const bytes chain(img.data.begin(), img.data.begin() + img.length);
        EXPECT_TRUE(kt::differences(kt::meaning_of_image(edited.image), kt::meaning_of_image(chain)).empty());
        auto twice = read(first.image);
        edit(*twice, request);
        write_and_compare(*twice, first.image);
    }
}

INSTANTIATE_TEST_SUITE_P(Models, Meaning, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<meaning_case>& i) { return std::string(i.param.name); });

}  // namespace
