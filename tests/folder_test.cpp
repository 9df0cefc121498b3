// unpack and pack through the library: the folder a model unpacks to packs
// back to the file a no-op edit writes, a value changed in the folder is that
// value changed in the model, and every broken folder is refused with a
// message naming the file and line or the model.json key.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <string>

#include "api/edit_model.hpp"
#include "api/handle.hpp"
#include "builder.hpp"
#include "folder/folder.hpp"
#include "kestrelmod/kestrelmod.hpp"
#include "random_models.hpp"
#include "read_helpers.hpp"
#include "report/json.hpp"
#include "texture_models.hpp"

namespace {

using kt::bytes;
using files = std::map<std::string, bytes>;

const std::string example = std::string(KESTRELMOD_SOURCE_DIR) + "/examples/head.Z";

bytes read_whole(const std::string& path) {
    std::optional<km::byte_store> b = km::read_file_contents(path.c_str());
    return b ? bytes(b->begin(), b->end()) : bytes{};
}

kestrelmod::model_ptr load(const bytes& container) {
    kestrelmod::load_result r = kestrelmod::load_bytes(container);
    EXPECT_TRUE(r);
    return r ? std::move(r->model) : nullptr;
}

// The file an edit changing nothing writes of this file.
bytes noop_write(const bytes& container) {
    kestrelmod::model_ptr m = load(container);
    if (!m) return {};
    kestrelmod::result<kestrelmod::saved> s = kestrelmod::save_bytes(*m);
    EXPECT_TRUE(s);
    return s ? s->bytes : std::vector<std::uint8_t>{};
}

files unpack_files(const bytes& container) {
    files out;
    kestrelmod::model_ptr m = load(container);
    if (!m) return out;
    for (km::unpacked_file& f : km::unpack_contents(km::record_of(*m), "model.Z").files) out[f.name] = std::move(f.bytes);
    return out;
}

struct packed {
    bytes file;
    std::string error;
};

packed pack_files(const files& folder) {
    packed out;
    km::folder_access access{"", &folder};
    auto m = std::make_unique<km::model>();
    if (auto failed = km::read_folder(access, *m)) {
        out.error = *failed;
        return out;
    }
    const km::save_failure f = km::compress_model(*m, out.file);
    if (f != km::save_failure::none) out.error = km::save_failure_message(f);
    return out;
}

std::string text(const bytes& b) { return std::string(b.begin(), b.end()); }
bytes of(const std::string& s) { return bytes(s.begin(), s.end()); }

// `folder[name]` with the one occurrence of `from` replaced by `to`.
void replace_once(files& folder, const std::string& name, const std::string& from, const std::string& to) {
    std::string t = text(folder.at(name));
    const std::size_t at = t.find(from);
    ASSERT_NE(at, std::string::npos) << from << " not in " << name;
    ASSERT_EQ(t.find(from, at + 1), std::string::npos) << from << " more than once in " << name;
    folder[name] = of(t.replace(at, from.size(), to));
}

// Both round trips: the folder of F packs to the no-op write of F, and the
// folder of that write packs to its own no-op write.
void expect_round_trips(const bytes& container) {
    const bytes expected = noop_write(container);
    packed first = pack_files(unpack_files(container));
    ASSERT_EQ(first.error, "");
    ASSERT_TRUE(first.file == expected) << "pack of the unpacked folder differs from the no-op edit";
    packed second = pack_files(unpack_files(expected));
    ASSERT_EQ(second.error, "");
    EXPECT_TRUE(second.file == noop_write(expected)) << "second round differs";
}

// ------------------------------------------------------------ round trips

TEST(FolderRoundTrip, GeneratedModelsOfEveryNodeType) {
    for (unsigned seed = 0; seed < 150; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        kt::generated g = kt::make_model(rng, seed % 2 == 0);
        const bytes file = g.b.container();
        expect_round_trips(file);
        // These read back as written, so the second write is the first one.
        const bytes once = noop_write(file);
        EXPECT_TRUE(pack_files(unpack_files(once)).file == once);
    }
}

TEST(FolderRoundTrip, EveryTexelLayoutThroughItsPicture) {
    for (unsigned seed = 0; seed < 40; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        const bytes file = *km::tarn_compress(kt::random_texture_model(rng));
        const files folder = unpack_files(file);
        // Every layout whose data is exactly its texels went out as a picture.
        int pictures = 0;
        for (const auto& [name, b] : folder) pictures += name.starts_with("texture-");
        EXPECT_GE(pictures, 1);
        expect_round_trips(file);
    }
}

// Models no writer would make: each must still come back as the no-op write.
struct crafted_case {
    const char* name;
    bytes (*image)();
};

bytes links_forming_no_tree() {
    kt::image_builder b;
    std::uint32_t a = b.node(km::type_headspot, b.headspot(1));
    std::uint32_t c = b.node(km::type_headspot, b.headspot(2));
    std::uint32_t d = b.node(km::type_bbox, b.bbox(3, {1, 2, 3, 4, 5, 6}));
    b.link(a, kt::child_link, c);
    b.link(c, kt::next_link, d);
    b.link(d, kt::next_link, c);    // a loop of siblings
    b.link(d, kt::parent_link, d);  // its own parent
    b.link(c, kt::prev_link, a);    // a prev that is no sibling
    b.root(a);
    return b.img;
}

bytes nodes_reached_twice() {
    kt::image_builder b;
    std::uint32_t root = b.node(km::type_chrinfo, b.chrinfo(1, -2, 0xDEADBEEF, 3));
    std::uint32_t shared = b.node(km::type_headspot, b.headspot(4));
    std::uint32_t t1 = b.node(km::type_toggle, b.toggle(shared, 5));
    std::uint32_t t2 = b.node(km::type_distance, b.distance(1.5f, 2.5f, shared, 6));
    b.add_child(root, t1);
    b.add_child(root, t2);
    b.link(t1, kt::child_link, shared);
    b.link(t2, kt::child_link, shared);
    b.root(root).skel(km::skel_head);
    b.parts({{shared, 1}, {shared, 3}, {t1, 77}});
    return b.img;
}

bytes cut_short_data() {
    kt::image_builder b;
    std::uint32_t root = b.node(km::type_dl);
    kt::dl_fields f;
    f.numvertices = 40;  // more than the image holds
    f.vertices = b.filled(32, 9);
    f.numcolours = 3;
    f.colours = b.filled(12, 1);
    const std::uint32_t r = b.dl(f);
    b.set_rodata(root, r);
    const std::uint32_t table = b.texconfigs({{0, 16, 16, 0, 0, 16, {}}});
    // The list has no end command and runs to the image end; the texture's
    // data starts at its second command and is cut there too.
    const std::uint32_t list = (b.size() + 7) / 8 * 8;
    b.set_u32(table + km::texconfig_field::ptr_raw, kt::addr(list + 8));
    const std::uint32_t at = b.display_list({kt::command(0xE7), kt::settimg(kt::addr(list + 12))});
    b.set_u32(r + km::dl_field::opagdl, kt::addr(at));
    b.root(root);
    return b.img;
}

bytes odd_floats() {
    kt::image_builder b;
    const float nan = std::bit_cast<float>(0x7FC00001u);
    const float neg_nan = std::bit_cast<float>(0xFFA00000u);
    const float inf = std::numeric_limits<float>::infinity();
    const float tiny = std::bit_cast<float>(0x00000001u);
    std::uint32_t root = b.node(km::type_bbox, b.bbox(-1, {nan, -0.0f, inf, -inf, tiny, 0.1f}));
    std::uint32_t d = b.node(km::type_distance, b.distance(neg_nan, 3.4028235e38f, 0, 65535));
    b.add_child(root, d);
    b.root(root).scale(std::bit_cast<float>(0x7F800001u)).nummatrices(0xFFFF);
    return b.img;
}

bytes opaque_rodata() {
    kt::image_builder b;
    std::uint32_t root = b.node(4, b.filled(64, 5));
    std::uint32_t pos = b.node(km::type_position, b.filled(70, 1));
    std::uint32_t none = b.node(99);  // no rodata at all
    b.add_child(root, pos);
    b.add_child(root, none);
    std::uint32_t tail = b.node(30);
    b.add_child(root, tail);
    b.set_rodata(tail, b.filled(10, 3));  // rodata cut at the image end
    b.root(root);
    return b.img;
}

bytes empty_blocks() {
    kt::image_builder b;
    std::uint32_t root = b.node(km::type_dl);
    kt::dl_fields f;
    f.vertices = 8;  // with no vertices: an empty block at an address
    f.opagdl = b.display_list({kt::end_dl()});
    b.set_rodata(root, b.dl(f));
    b.texconfigs({{kt::addr(0x00F00000u), 8, 8, 0, 4, 8, {}}, {0x02000000u, 8, 8, 0, 4, 8, {1, 2, 3}}});
    std::uint32_t past = b.node(km::type_dl);
    b.add_child(root, past);
    kt::dl_fields g;
    g.opagdl = 0x00F00000u;  // a list past the image end
    b.set_rodata(past, b.dl(g));
    b.root(root);
    return b.img;
}

bytes node_past_end() {
    kt::image_builder b;
    std::uint32_t root = b.node(km::type_headspot, b.headspot(1));
    b.link(root, kt::child_link, 0x00F00000u);
    b.root(root);
    return b.img;
}

const crafted_case crafted_cases[] = {
    {"LinksFormingNoTree", links_forming_no_tree}, {"NodesReachedTwice", nodes_reached_twice},
    {"CutShortData", cut_short_data},              {"OddFloats", odd_floats},
    {"OpaqueRodata", opaque_rodata},               {"EmptyBlocks", empty_blocks},
    {"NodePastEnd", node_past_end},
};

class FolderCrafted : public ::testing::TestWithParam<crafted_case> {};

TEST_P(FolderCrafted, PacksToTheNoOpWrite) { expect_round_trips(*km::tarn_compress(GetParam().image())); }

INSTANTIATE_TEST_SUITE_P(Models, FolderCrafted, ::testing::ValuesIn(crafted_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FolderRoundTrip, OddFloatsKeepTheirBitsInModelJson) {
    const files folder = unpack_files(*km::tarn_compress(odd_floats()));
    const std::string json = text(folder.at("model.json"));
    for (const char* line : {"\"xmin\": \"0x7FC00001\"", "\"xmax\": -0.0,", "\"ymin\": \"0x7F800000\"",
                             "\"ymax\": \"0xFF800000\"", "\"zmin\": 1e-45,", "\"zmax\": 0.1\n", "\"near\": \"0xFFA00000\"",
                             "\"far\": 3.4028235e+38,", "\"scale\": \"0x7F800001\"", "\"nummatrices\": -1,",
                             "\"rwdataindex\": 65535\n"})
        EXPECT_NE(json.find(line), std::string::npos) << line;
}

// ------------------------------------------------------ single-value edits

struct change_case {
    const char* name;
    void (*folder)(files&);
    void (*record)(km::model&);
};

km::model_node& node(km::model& m, int i) { return m.nodes[static_cast<std::size_t>(i)]; }

// Bytes of a byte block with one 8-byte command or 16-byte vertex replaced.
void put_entry(km::byte_block& b, std::size_t at, const bytes& entry) {
    bytes all(b.bytes().begin(), b.bytes().end());
    std::copy(entry.begin(), entry.end(), all.begin() + static_cast<std::ptrdiff_t>(at));
    b = km::make_block(all);
}

const change_case change_cases[] = {
    {"BoundingBoxFloat",
     [](files& f) { replace_once(f, "model.json", "\"xmin\": -95.0,", "\"xmin\": -96.25,"); },
     [](km::model& m) { node(m, 2).xmin = -96.25f; }},
    {"FloatAsBits",
     [](files& f) { replace_once(f, "model.json", "\"zmax\": 120.0\n", "\"zmax\": \"0x7fc00000\"\n"); },
     [](km::model& m) { node(m, 2).zmax = std::bit_cast<float>(0x7FC00000u); }},
    {"PartNode",
     [](files& f) { replace_once(f, "model.json", "\"part_name\": \"EYESOPEN\", \"node_id\": 6", "\"part_name\": \"EYESOPEN\", \"node_id\": 3"); },
     [](km::model& m) {
         for (int p = 0; p < m.numparts; ++p)
             if (m.parts[static_cast<std::size_t>(p)].part_num == 2) m.parts[static_cast<std::size_t>(p)].node_id = 3;
     }},
    {"ToggleTarget",
     [](files& f) { replace_once(f, "model.json", "\"target_node_id\": 7,", "\"target_node_id\": 9,"); },
     [](km::model& m) { node(m, 6).target_node_id = 9; }},
    {"Link",
     [](files& f) {
         std::string t = text(f.at("model.json"));
         const std::size_t at = t.find("\"id\": 3,");
         const std::size_t next = t.find("\"next\": 4,", at);
         f["model.json"] = of(t.replace(next, 10, "\"next\": -1,"));
     },
     [](km::model& m) { node(m, 3).next = -1; }},
    {"DisplayListLine",
     [](files& f) { replace_once(f, "nodes/004-opa.dl", "fd10000005f00000  # G_SETTIMG texconfig 0 reference",
                                 "FD10000005F00003"); },
     [](km::model& m) { put_entry(node(m, 4).opagdl, 8, {0xFD, 0x10, 0, 0, 0x05, 0xF0, 0, 3}); }},
    {"Vertex",
     [](files& f) {
         std::string t = text(f.at("nodes/005.vtx"));
         const std::size_t line = t.find("# vertex 2\n");
         const std::size_t start = t.rfind('\n', line) + 1;
         f["nodes/005.vtx"] = of(t.replace(start, 32, "00010002000300040005000600070008"));
     },
     [](km::model& m) { put_entry(node(m, 5).vertices, 32, {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8}); }},
};

class FolderChange : public ::testing::TestWithParam<change_case> {};

// The example's values these cases change, so a changed example fails here
// instead of passing vacuously.
TEST_P(FolderChange, IsTheModelWithThatValueChanged) {
    const bytes file = read_whole(example);
    files folder = unpack_files(file);
    GetParam().folder(folder);
    packed got = pack_files(folder);
    ASSERT_EQ(got.error, "");

    kestrelmod::model_ptr m = load(file);
    GetParam().record(km::record_of(*m));
    kestrelmod::result<kestrelmod::saved> want = kestrelmod::save_bytes(*m);
    ASSERT_TRUE(want);
    EXPECT_TRUE(got.file == want->bytes);
    EXPECT_FALSE(got.file == noop_write(file)) << "the change changed nothing";
}

INSTANTIATE_TEST_SUITE_P(Values, FolderChange, ::testing::ValuesIn(change_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FolderChangePicture, IsSetTextureOfThatPicture) {
    const bytes file = read_whole(example);
    files folder = unpack_files(file);
    kestrelmod::model_ptr m = load(file);
    std::optional<kestrelmod::pixels> px = kestrelmod::decode_texture(*m, 1);
    ASSERT_TRUE(px);
    for (std::size_t i = 0; i < px->data.size(); ++i) px->data[i] = static_cast<std::uint8_t>(px->data[i] ^ (i * 37));
    const std::optional<bytes> png = kestrelmod::png_encode(*px);
    ASSERT_TRUE(png);
    folder["texture-01.png"] = *png;
    packed got = pack_files(folder);
    ASSERT_EQ(got.error, "");

    ASSERT_TRUE(kestrelmod::set_texture(*m, 1, "texture-01.png", *png));
    kestrelmod::result<kestrelmod::saved> want = kestrelmod::save_bytes(*m);
    EXPECT_TRUE(got.file == want->bytes);
    EXPECT_FALSE(got.file == noop_write(file));
}

// A display list moved onto another texture keeps naming it after packing:
// read the written file back and follow the G_SETTIMG address.
TEST(FolderChangePicture, MovedBindingNamesTheNewTexture) {
    const bytes file = read_whole(example);
    files folder = unpack_files(file);
    replace_once(folder, "nodes/004-opa.dl", "fd10000005f00000", "fd10000005f00003");
    packed got = pack_files(folder);
    ASSERT_EQ(got.error, "");
    kestrelmod::model_ptr back = load(got.file);
    const std::vector<kestrelmod::texture_info> list = kestrelmod::list_textures(*back);
    ASSERT_GE(list.size(), 4u);
    EXPECT_EQ(list[3].used_by, std::vector<int>({4, 9}));
    EXPECT_TRUE(std::find(list[0].used_by.begin(), list[0].used_by.end(), 4) == list[0].used_by.end());
}

// ------------------------------------------------------------ number forms

TEST(FolderNumbers, IntegersReadInEitherFormAndFloatsInEitherForm) {
    const bytes file = read_whole(example);
    files folder = unpack_files(file);
    replace_once(folder, "model.json", "\"rwdatalen\": 9\n", "\"rwdatalen\": -2\n");
    replace_once(folder, "model.json", "\"xmin\": -95.0,", "\"xmin\": -0,");
    replace_once(folder, "model.json", "\"xmax\": 95.0,", "\"xmax\": \"0XC2BE0000\",");
    packed got = pack_files(folder);
    ASSERT_EQ(got.error, "");
    kestrelmod::model_ptr back = load(got.file);
    const km::model& m = km::record_of(*back);
    EXPECT_EQ(m.rwdatalen, 65534);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(m.nodes[2].xmin), 0x80000000u);
    EXPECT_EQ(m.nodes[2].xmax, -95.0f);
}

// ----------------------------------------------------------------- errors

struct error_case {
    const char* name;
    void (*breaks)(files&);
    const char* message;
};

void set_json(files& f, const std::string& from, const std::string& to) { replace_once(f, "model.json", from, to); }

const error_case error_cases[] = {
    {"JsonDoesNotParse", [](files& f) { set_json(f, "\"skel\": 13,", "\"skel\": 13,,"); },
     "model.json:3:16: syntax error while parsing object key - unexpected ','; expected string literal"},
    {"KeyGivenTwice", [](files& f) { set_json(f, "\"skel\": 13,", "\"skel\": 13, \"skel\": 13,"); },
     "model.json:3:17: key \"skel\" given twice"},
    {"UnknownKey", [](files& f) { set_json(f, "\"skel\": 13,", "\"skel\": 13, \"sekl\": 1,"); },
     "model.json: modeldef.sekl: unknown key"},
    {"MissingKey", [](files& f) { set_json(f, "\"rwdatalen\": 9\n", "\"x\": 9\n"); },
     "model.json: modeldef.x: unknown key"},
    {"WrongKind", [](files& f) { set_json(f, "\"root\": 0,", "\"root\": \"0\","); },
     "model.json: root: must be a number, not a string"},
    {"SixteenBitsGiven70000", [](files& f) { set_json(f, "\"rwdatalen\": 9\n", "\"rwdatalen\": 70000\n"); },
     "model.json: modeldef.rwdatalen: 70000 is outside -32768 to 65535"},
    {"FractionForInteger", [](files& f) { set_json(f, "\"rwdatalen\": 9\n", "\"rwdatalen\": 9.5\n"); },
     "model.json: modeldef.rwdatalen: must be an integer, not 9.5"},
    {"FloatOutOfRange", [](files& f) { set_json(f, "\"xmin\": -95.0,", "\"xmin\": -1e39,"); },
     "model.json: nodes[2].rodata.xmin: -1e39 is outside the range of a float"},
    {"NumberPastADouble", [](files& f) { set_json(f, "\"xmin\": -95.0,", "\"xmin\": -1e400,"); },
     "model.json:46:23: number overflow parsing '-1e400'"},
    {"FloatBadBits", [](files& f) { set_json(f, "\"xmin\": -95.0,", "\"xmin\": \"0x7FC0000\","); },
     "model.json: nodes[2].rodata.xmin: \"0x7FC0000\" is not 0x and eight hex digits"},
    {"LinkNamesNoNode", [](files& f) { set_json(f, "\"target_node_id\": 7,", "\"target_node_id\": 11,"); },
     "model.json: nodes[6].rodata.target_node_id: 11 names no node (ids are 0 to 10, -1 for none)"},
    {"PartNodeNamesNoNode",
     [](files& f) { set_json(f, "\"EYESOPEN\", \"node_id\": 6", "\"EYESOPEN\", \"node_id\": -2"); },
     "model.json: parts[0].node_id: -2 names no node (ids are 0 to 10, -1 for none)"},
    {"IdsOutOfOrder", [](files& f) { set_json(f, "\"id\": 3,", "\"id\": 4,"); },
     "model.json: nodes[3].id: must be 3: ids count 0, 1, 2, ... in order"},
    {"TypeDisagrees", [](files& f) { set_json(f, "\"type\": \"BBOX\",", "\"type\": \"DL\","); },
     "model.json: nodes[2].type: must be \"BBOX\" to agree with type_num 10"},
    {"PartNameDisagrees", [](files& f) { set_json(f, "\"part_name\": \"EYESOPEN\"", "\"part_name\": \"HAT\""); },
     "model.json: parts[0].part_name: must be \"EYESOPEN\" to agree with part_num 2"},
    {"EmbeddedDisagrees", [](files& f) { set_json(f, "\"embedded\": false,", "\"embedded\": true,"); },
     "model.json: texconfigs[4].embedded: must be false to agree with ptr_raw"},
    {"MissingFile", [](files& f) { f.erase("nodes/005.col"); },
     "model.json: nodes[5].rodata.colours: could not read 'nodes/005.col'"},
    {"AbsolutePath", [](files& f) { set_json(f, "\"nodes/005.col\"", "\"/nodes/005.col\""); },
     "model.json: nodes[5].rodata.colours: '/nodes/005.col' is an absolute path"},
    {"DotDotPath", [](files& f) { set_json(f, "\"nodes/005.col\"", "\"nodes/../nodes/005.col\""); },
     "model.json: nodes[5].rodata.colours: 'nodes/../nodes/005.col' holds a '..' component"},
    {"ShortLine", [](files& f) { replace_once(f, "nodes/004-opa.dl", "fd10000005f00000", "fd10000005f0000"); },
     "nodes/004-opa.dl:2:1: expected 16 hex digits, found 15"},
    {"NotHex", [](files& f) { replace_once(f, "nodes/004-opa.dl", "c0000000000000c4", "c000z000000000c4"); },
     "nodes/004-opa.dl:3:5: not a hex digit"},
    {"LongLine", [](files& f) { replace_once(f, "nodes/004-opa.dl", "c0000000000000c4", "\tc0000000000000c40"); },
     "nodes/004-opa.dl:3:2: expected 16 hex digits, found 17"},
    {"TwoEntriesOnALine", [](files& f) { replace_once(f, "nodes/004.col", "  # colour 1\n", " "); },
     "nodes/004.col:2:9: not a hex digit"},
    {"VertexCount",
     [](files& f) {
         std::string t = text(f.at("nodes/004.vtx"));
         f["nodes/004.vtx"] = of(t.substr(0, t.find('\n') + 1));
     },
     "model.json: nodes[4].rodata.vertices: 'nodes/004.vtx' holds 1 vertices, numvertices is 24"},
    {"PictureWrongSize",
     [](files& f) { f["texture-00.png"] = *kestrelmod::png_encode({2, 3, 4, bytes(24, 7)}); },
     "model.json: texconfigs[0].png: image is 2x3, texture 0 is 16x16"},
    {"PictureUnreadable", [](files& f) { f["texture-00.png"] = of("not a picture"); },
     "model.json: texconfigs[0].png: could not read image 'texture-00.png'"},
    {"DataOnExternalTexture",
     [](files& f) { set_json(f, "\"texconfig_tail\": [0, 4, 0]\n", "\"texconfig_tail\": [0, 4, 0], \"texdata\": \"00\"\n"); },
     "model.json: texconfigs[4].texdata: only an embedded texture has data"},
    {"TailOfTwo", [](files& f) { set_json(f, "[0, 4, 0]", "[0, 4]"); },
     "model.json: texconfigs[4].texconfig_tail: must hold 3 numbers"},
    {"OddHex", [](files& f) { set_json(f, "\"raw_rodata\": \"00", "\"raw_rodata\": \"0"); },
     "model.json: nodes[1].rodata.raw_rodata: holds an odd number of hex digits"},
    {"NotAnObject", [](files& f) { f["model.json"] = of("[1, 2]"); }, "model.json: must hold one JSON object"},
    {"NestedTooDeep", [](files& f) { f["model.json"] = of(std::string(40, '[') + std::string(40, ']')); },
     "model.json:1:33: nested deeper than 32 levels"},
    {"NoModelJson", [](files& f) { f.erase("model.json"); }, "model.json: could not read 'model.json'"},
    {"TooManyNodes",
     [](files& f) {
         std::string nodes = "\"nodes\": [";
         for (int i = 0; i < 257; ++i) nodes += i ? ", null" : "null";
         std::string t = text(f.at("model.json"));
         const std::size_t from = t.find("\"nodes\": [");
         const std::size_t to = t.find("\n  ],\n  \"parts\"");
         f["model.json"] = of(t.replace(from, to + 4 - from, nodes + "]"));
     },
     "model.json: nodes: more than 256 nodes"},
};

class FolderError : public ::testing::TestWithParam<error_case> {};

TEST_P(FolderError, IsRefusedWithItsMessage) {
    files folder = unpack_files(read_whole(example));
    GetParam().breaks(folder);
    EXPECT_EQ(pack_files(folder).error, GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(Folders, FolderError, ::testing::ValuesIn(error_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FolderErrorImage, TooLargeIsTheWritersMessage) {
    files folder = unpack_files(read_whole(example));
    // Texture 4 made embedded, with more data than an image can hold.
    set_json(folder, "\"embedded\": false,\n      \"ptr_raw\": 33560576,", "\"ptr_raw\": 83886080,");
    set_json(folder, "\"texconfig_tail\": [0, 4, 0]\n",
             "\"texconfig_tail\": [0, 4, 0], \"texdata\": \"" + std::string(2 * (16u << 20), 'a') + "\"\n");
    EXPECT_EQ(pack_files(folder).error, "model image too large");
}

TEST(FolderErrorImage, ReadBudgetRefusesHugeFilesUnread) {
    files folder = unpack_files(read_whole(example));
    km::folder_access access{"", &folder, 1000};  // less than model.json
    auto m = std::make_unique<km::model>();
    EXPECT_EQ(km::read_folder(access, *m), std::optional<std::string>("model.json: 'model.json' is larger than any model needs"));
}

// ------------------------------------------------------------ file texts

TEST(FolderText, ModelJsonIsStableAndCommentsNameCommands) {
    const bytes file = read_whole(example);
    const files a = unpack_files(file), b = unpack_files(file);
    EXPECT_TRUE(a == b);
    const std::string dl = text(a.at("nodes/010-opa.dl")) + text(a.at("nodes/005-opa.dl"));
    for (const char* want : {"  # end of list\n", "  # G_SETTIMG texconfig ", "  # texture ids ", "  # vertices from vertex 0\n"})
        EXPECT_NE(dl.find(want), std::string::npos) << want;
    // Blank lines, comments and upper case read as the same list.
    files folder = a;
    std::string t = "\n# a comment line\n";
    for (char c : text(a.at("nodes/004-opa.dl"))) t += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    folder["nodes/004-opa.dl"] = of(t + "\n   \n");
    // Lines ended by CR LF, blanks of every kind, no newline at the end.
    std::string crlf;
    for (char c : text(a.at("nodes/004.vtx"))) crlf += c == '\n' ? std::string("\t \r\n") : std::string(1, c);
    folder["nodes/004.vtx"] = of("\v" + crlf.substr(0, crlf.size() - 2));
    EXPECT_TRUE(pack_files(folder).file == noop_write(file));
}

TEST(FolderText, PlainTextureAddressCommentNamesTheTextureByte) {
    // A file written by the tool holds plain addresses; the comment names the
    // texconfig and the byte inside its data.
    const bytes once = noop_write(read_whole(example));
    const files folder = unpack_files(once);
    const std::string dl = text(folder.at("nodes/004-opa.dl"));
    EXPECT_NE(dl.find("# G_SETTIMG texconfig 0 data + 0\n"), std::string::npos) << dl;
}

}  // namespace
