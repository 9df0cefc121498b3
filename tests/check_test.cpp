// The library's check of a loaded model: each kind of damage built on
// purpose and named exactly, their order, the cap per kind, display lists
// shared by several nodes, and sound models that must check ok.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "builder.hpp"
#include "cli_helpers.hpp"
#include "kestrelmod/kestrelmod.hpp"
#include "models.hpp"
#include "texture_models.hpp"

namespace {

using kt::addr;
using kt::image_builder;
using found = std::vector<std::pair<std::string, std::string>>;

std::string hex(std::uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%x", v);
    return b;
}

std::string word(std::uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08x", v);
    return b;
}

std::vector<std::uint8_t> file_bytes(const std::string& path) {
    const std::string s = kt::slurp(path);
    return {s.begin(), s.end()};
}

found kinds_and_messages(const std::vector<kestrelmod::problem>& problems) {
    found out;
    for (const auto& p : problems) out.emplace_back(std::string(kestrelmod::kind_name(p.kind)), p.message);
    return out;
}

found check_bytes(const std::vector<std::uint8_t>& file) {
    kestrelmod::load_result in = kestrelmod::load_bytes(file);
    if (!in) return {{"unloadable", in.error().message}};
    return kinds_and_messages(kestrelmod::check_problems(*in->model));
}

// A small model with one of everything, sound: a CHRINFO root; a DL node with
// vertices, colours, an opaque list naming texconfig 1 and a translucent list;
// a TOGGLE whose target is a HEADSPOT; the HEADSPOT in the parts table; an
// external texconfig and an embedded one.
struct sound_parts {
    std::uint32_t root, dl, toggle, spot;
};
sound_parts build_sound(image_builder& b) {
    sound_parts p{};
    p.root = b.node(km::type_chrinfo);
    b.set_rodata(p.root, b.chrinfo(1, 2, 3, 0));
    p.dl = b.node(km::type_dl);
    p.toggle = b.node(km::type_toggle);
    p.spot = b.node(km::type_headspot);
    b.set_rodata(p.spot, b.headspot(2));
    b.add_child(p.root, p.dl);
    b.add_child(p.root, p.toggle);
    b.add_child(p.toggle, p.spot);
    b.set_rodata(p.toggle, b.toggle(p.spot, 1));
    kt::dl_fields f;
    f.vertices = b.filled(3 * km::vertex_entry_size, 1);
    f.numvertices = 3;
    f.colours = b.filled(2 * km::colour_entry_size, 9);
    f.numcolours = 2;
    f.opagdl = b.display_list({kt::settimg(km::texconfig_ref_base + 1), kt::vertex(addr(f.vertices)), kt::end_dl()});
    f.xlugdl = b.display_list({kt::command(0xE7), kt::end_dl()});
    b.set_rodata(p.dl, b.dl(f));
    b.parts({{p.spot, 2}});
    b.align(8);
    const std::uint32_t tex = b.filled(8 * 8 * 2, 3);
    b.texconfigs({{0x02000100u, 8, 8, 0, 0, 16, {}}, {addr(tex), 8, 8, 0, 0, 16, {}}});
    b.root(p.root).skel(km::skel_head);
    return p;
}

struct damage_case {
    const char* name;
    // Builds the image and says what the check must find in it.
    std::function<found(image_builder&)> build;
    // Changes the container bytes; may add to what must be found.
    std::function<void(std::vector<std::uint8_t>&, found&)> wrap = nullptr;
};

std::string cut_name(const testing::TestParamInfo<damage_case>& info) { return info.param.name; }

class CheckDamage : public testing::TestWithParam<damage_case> {};

TEST_P(CheckDamage, NamesEveryProblemInOrder) {
    const damage_case& c = GetParam();
    image_builder b;
    found expected = c.build(b);
    std::vector<std::uint8_t> file = b.container();
    if (c.wrap) c.wrap(file, expected);
    EXPECT_EQ(check_bytes(file), expected);
}

const std::vector<damage_case> damage_cases = {
    {"sound_model_checks_ok", [](image_builder& b) { build_sound(b); return found{}; }},
    {"declared_size_larger_than_the_image",
     [](image_builder& b) { build_sound(b); return found{}; },
     [](std::vector<std::uint8_t>& file, found& expected) {
         const std::uint32_t real = km::be_u24(file, 2);
         km::put_u24(file, 2, real + 100);
         expected.push_back({"declared_size", "the container declares " + std::to_string(real + 100) +
                                                  " bytes, the stream inflated to " + std::to_string(real)});
     }},
    {"bytes_after_the_stream",
     [](image_builder& b) { build_sound(b); return found{}; },
     [](std::vector<std::uint8_t>& file, found& expected) {
         const std::size_t end = file.size();
         file.insert(file.end(), {0, 1, 2, 3, 4, 5, 6});
         expected.push_back({"trailing_bytes", "7 bytes follow the end of the deflate stream at file offset " +
                                                   std::to_string(end)});
     }},
    {"root_record_past_the_end",
     [](image_builder& b) {
         b.zeros(10);
         b.root(km::modeldef_size);
         return found{{"node_past_end", "node at 0x1c extends past EOF"}};
     }},
    {"more_nodes_than_the_table_holds",
     [](image_builder& b) {
         std::uint32_t prev = 0;
         for (int i = 0; i < 300; ++i) {
             const std::uint32_t n = b.node(km::type_headspot);
             if (prev) b.link(prev, kt::next_link, n);
             else b.root(n);
             prev = n;
         }
         return found{{"too_many_nodes", "too many nodes (max 256)"}};
     }},
    {"parts_table_runs_past_the_end",
     [](image_builder& b) {
         // Three addresses (all 0) and one part number: the second entry's number is missing.
         b.align(4);
         const std::uint32_t at = b.zeros(3 * 4 + 2);
         b.set_u32(km::modeldef_field::parts, addr(at));
         b.set_u16(km::modeldef_field::numparts, 3);
         return found{{"table_cut", "parts table at " + hex(at) + ": 1 of 3 entries read before the image end"}};
     }},
    {"tables_counted_without_an_address",
     [](image_builder& b) {
         b.set_u16(km::modeldef_field::numparts, 2);
         b.set_u16(km::modeldef_field::numtexconfigs, 5);
         return found{{"table_cut", "parts table address is 0, but the header counts 2 parts"},
                      {"table_cut", "texconfig table address is 0, but the header counts 5 texconfigs"}};
     }},
    {"texconfig_table_runs_past_the_end",
     [](image_builder& b) {
         const std::uint32_t at = b.texconfigs({{0x02000000u, 8, 8, 0, 0, 16, {}}, {0x02000000u, 8, 8, 0, 0, 16, {}}});
         b.set_u16(km::modeldef_field::numtexconfigs, 3);
         return found{{"table_cut", "texconfig table at " + hex(at) + ": 2 of 3 entries read before the image end"}};
     }},
    {"tables_longer_than_the_model_holds",
     [](image_builder& b) {
         b.parts(std::vector<std::pair<std::uint32_t, std::uint16_t>>(40, {0, 0}));
         b.texconfigs(std::vector<kt::texconfig_fields>(70, kt::texconfig_fields{0x02000000u}));
         return found{{"table_capped", "the header counts 40 parts; the model holds at most 32"},
                      {"table_capped", "the header counts 70 texconfigs; the model holds at most 64"}};
     }},
    {"type_data_past_the_end",
     [](image_builder& b) {
         const std::uint32_t root = b.node(km::type_distance);
         const std::uint32_t opaque = b.node(4);  // GUNDL: opaque data
         b.add_child(root, opaque);
         b.root(root);
         const std::uint32_t end = b.size() + 8;
         b.zeros(8);
         b.set_rodata(root, end - 6);  // 6 of its 14 bytes
         b.set_rodata(opaque, end);    // nothing at all
         return found{{"rodata_cut", "node 0 (DISTANCE): type data at " + hex(end - 6) +
                                         " needs 14 bytes, the image ends at " + hex(end)},
                      {"rodata_cut", "node 1 (GUNDL): type data at " + hex(end) +
                                         " starts at or past the image end (" + hex(end) + ")"}};
     }},
    {"parts_naming_no_node_read",
     [](image_builder& b) {
         const std::uint32_t root = b.node(km::type_headspot);
         b.root(root);
         const std::uint32_t stray = b.zeros(km::node_record_size);  // a record the graph never reaches
         b.parts({{root, 2}, {stray, 1}, {0, 3}, {stray + 4, 9}});
         return found{{"dangling_part", "part 1 (HAT): node address " + word(addr(stray)) +
                                            " names no node that was read"},
                      {"dangling_part", "part 3 (number 9): node address " + word(addr(stray + 4)) +
                                            " names no node that was read"}};
     }},
    {"targets_that_give_no_node",
     [](image_builder& b) {
         // Node 0 TOGGLE: its child record passes the end (node 1, empty) and
         // its target is that same record. Node 2 DISTANCE: its target record
         // passes the end too, read as node 3.
         const std::uint32_t toggle = b.node(km::type_toggle);
         const std::uint32_t dist = b.node(km::type_distance);
         b.root(toggle);
         b.link(toggle, kt::next_link, dist);
         const std::uint32_t t_ro = b.toggle(0, 1);
         const std::uint32_t d_ro = b.distance(1.0f, 2.0f, 0, 1);
         b.set_rodata(toggle, t_ro);
         b.set_rodata(dist, d_ro);
         const std::uint32_t past = b.size() + 4;
         b.zeros(12);
         b.link(toggle, kt::child_link, past);
         b.set_u32(t_ro + km::toggle_field::target, addr(past));
         b.set_u32(d_ro + km::distance_field::target, addr(past - 4));
         return found{{"node_past_end", "node at " + hex(past) + " extends past EOF"},
                      {"node_past_end", "node at " + hex(past - 4) + " extends past EOF"},
                      {"dangling_target", "node 0 (TOGGLE): target address " + word(addr(past)) +
                                              " gives only node 1, the empty entry of a record past the image end"},
                      {"dangling_target", "node 2 (DISTANCE): target address " + word(addr(past - 4)) +
                                              " gives no node"}};
     }},
    {"lists_without_an_end",
     [](image_builder& b) {
         const std::uint32_t dl = b.node(km::type_dl);
         b.root(dl);
         kt::dl_fields f;
         const std::uint32_t ro = b.dl(f);
         b.set_rodata(dl, ro);
         const std::uint32_t list = b.display_list({kt::command(0xE7), kt::command(0x06)});
         const std::uint32_t end = b.size();
         b.set_u32(ro + km::dl_field::opagdl, addr(list));
         b.set_u32(ro + km::dl_field::xlugdl, addr(end + 16));  // starts past the end: an empty list
         return found{{"list_unterminated", "node 0: opaque display list at " + hex(list) + " reaches the image end (" +
                                                hex(end) + ") without an end-of-list command"},
                      {"list_unterminated", "node 0: translucent display list at " + hex(end + 16) +
                                                " reaches the image end (" + hex(end) + ") without an end-of-list command"}};
     }},
    {"vertex_and_colour_blocks_missing",
     [](image_builder& b) {
         const std::uint32_t a = b.node(km::type_dl);
         const std::uint32_t c = b.node(km::type_dl);
         b.add_child(a, c);
         b.root(a);
         const std::uint32_t ro_a = b.dl({});
         const std::uint32_t ro_c = b.dl({});
         b.set_rodata(a, ro_a);
         b.set_rodata(c, ro_c);
         const std::uint32_t tail = b.filled(100, 5);
         const std::uint32_t end = b.size();
         namespace f = km::dl_field;
         b.set_u32(ro_a + f::vertices, addr(tail));
         b.set_u16(ro_a + f::numvertices, 7);  // 112 bytes, 12 past the end
         b.set_u32(ro_a + f::colours, addr(tail + 90));
         b.set_u16(ro_a + f::numcolours, 3);  // 12 bytes, 2 past the end
         b.set_u32(ro_c + f::vertices, addr(tail));
         b.set_u16(ro_c + f::numvertices, static_cast<std::uint16_t>(-3));
         b.set_u32(ro_c + f::colours, addr(tail));  // no count: no colour block wanted
         return found{{"block_missing", "node 0: 7 vertices at " + hex(tail) + " (112 bytes) run past the image end (" +
                                            hex(end) + ")"},
                      {"block_missing", "node 0: 3 colours at " + hex(tail + 90) +
                                            " (12 bytes) run past the image end (" + hex(end) + ")"},
                      {"block_missing", "node 1: vertex count -3 at " + hex(tail) +
                                            " is negative, so the node has no vertex block"}};
     }},
    {"texture_data_cut_short",
     [](image_builder& b) {
         b.align(8);
         const std::uint32_t tex = b.filled(100, 1);
         const std::uint32_t table = b.size();
         b.texconfigs({{0x02000000u, 4, 4, 0, 0, 16, {}}, {addr(tex), 32, 32, 0, 0, 16, {}}});
         const std::uint32_t present = table + 2 * km::texconfig_record_size - tex;
         return found{{"texture_cut", "texconfig 1: texture data at " + hex(tex) + " holds " +
                                          std::to_string(present) + " of its 2048 bytes before the image end"}};
     }},
    {"settimg_naming_a_missing_texconfig",
     [](image_builder& b) {
         const std::uint32_t dl = b.node(km::type_dl);
         b.root(dl);
         kt::dl_fields f;
         f.opagdl = b.display_list({
             kt::settimg(km::texconfig_ref_base + 1),            // texconfig 1 exists
             kt::settimg(km::texconfig_ref_base + 5),            // bad
             kt::command(0xE7, 0, 0, 0, km::texconfig_ref_base + 7),  // not G_SETTIMG: not an address
             kt::settimg(0x05E00007u),                           // not a texconfig reference
             kt::end_dl(),
             kt::settimg(km::texconfig_ref_base + 9),            // after the end: not in the list
         });
         f.xlugdl = b.display_list({kt::settimg(0x05FF0002u), kt::end_dl()});  // bits 16-19 ignored: index 2
         b.set_rodata(dl, b.dl(f));
         b.texconfigs({{0x02000000u, 4, 4, 0, 0, 16, {}}, {0x02000000u, 4, 4, 0, 0, 16, {}}});
         return found{{"bad_texconfig_ref", "node 0: G_SETTIMG at " + hex(f.opagdl + 8) +
                                                " in the opaque display list refers to texconfig 5; the model has 2"},
                      {"bad_texconfig_ref", "node 0: G_SETTIMG at " + hex(f.xlugdl) +
                                                " in the translucent display list refers to texconfig 2; the model has 2"}};
     }},
};

INSTANTIATE_TEST_SUITE_P(Kinds, CheckDamage, testing::ValuesIn(damage_cases), cut_name);

// The image of the example model cut to 600 bytes, container rebuilt around
// it: what validate passes over without a word, the check names.
TEST(Check, ExampleCutShortIsNotOk) {
    kestrelmod::load_result whole = kestrelmod::load_file(std::string(KESTRELMOD_SOURCE_DIR) + "/examples/head.Z");
    ASSERT_TRUE(whole);
    kestrelmod::result<kestrelmod::saved> saved = kestrelmod::save_bytes(*whole->model);
    ASSERT_TRUE(saved);
    km::fault why;
    auto image = km::unwrap_container(saved->bytes, why);
    ASSERT_TRUE(image);
    std::vector<std::uint8_t> cut(image->image->begin(), image->image->begin() + 600);
    const found problems = check_bytes(*km::tarn_compress(cut));
    ASSERT_FALSE(problems.empty());
    std::vector<std::string> kinds;
    for (const auto& p : problems) kinds.push_back(p.first);
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), "table_cut"), kinds.end());
    EXPECT_TRUE(std::is_sorted(problems.begin(), problems.end(), [](const auto& x, const auto& y) {
        auto rank = [](const std::string& k) {
            for (int i = 0; i <= static_cast<int>(kestrelmod::problem_kind::bad_texconfig_ref); ++i)
                if (kestrelmod::kind_name(static_cast<kestrelmod::problem_kind>(i)) == k) return i;
            return -1;
        };
        return rank(x.first) < rank(y.first);
    }));
}

// Kinds come in the table's order whatever order the reader met them in.
TEST(Check, KindsInTableOrderAcrossOneModel) {
    image_builder b;
    const std::uint32_t dl = b.node(km::type_dl);
    b.root(dl);
    kt::dl_fields f;
    f.opagdl = b.display_list({kt::settimg(km::texconfig_ref_base + 3), kt::command(0xE7)});  // no end
    f.vertices = 0x10000;
    f.numvertices = 1;
    b.set_rodata(dl, b.dl(f));
    b.set_u16(km::modeldef_field::numparts, 1);
    std::vector<std::uint8_t> file = b.container();
    file.push_back(0);
    std::vector<std::string> kinds;
    for (const auto& p : check_bytes(file)) kinds.push_back(p.first);
    EXPECT_EQ(kinds, (std::vector<std::string>{"trailing_bytes", "table_cut", "list_unterminated", "block_missing",
                                                "bad_texconfig_ref"}));
}

// 150 bad references: the first 100 by place, then "50 more"; the other
// kinds keep their own count.
TEST(Check, AtMostOneHundredOfAKind) {
    image_builder b;
    const std::uint32_t dl = b.node(km::type_dl);
    b.root(dl);
    b.align(8);
    const std::uint32_t list = b.size();
    for (std::uint32_t i = 0; i < 150; ++i) b.display_list({kt::settimg(km::texconfig_ref_base + 10 + i)});
    b.display_list({kt::end_dl()});
    kt::dl_fields f;
    f.opagdl = list;
    b.set_rodata(dl, b.dl(f));
    const found problems = check_bytes(b.container());
    ASSERT_EQ(problems.size(), 101u);
    for (std::uint32_t i = 0; i < 100; ++i)
        EXPECT_EQ(problems[i].second, "node 0: G_SETTIMG at " + hex(list + 8 * i) +
                                          " in the opaque display list refers to texconfig " + std::to_string(10 + i) +
                                          "; the model has 0");
    EXPECT_EQ(problems[100], (found::value_type{"bad_texconfig_ref", "50 more"}));
}

// A list two nodes share is judged once, at the first node; a list that
// starts inside another one's commands shares them, and each command is
// judged once, by the first node whose list reaches it.
TEST(Check, SharedListsAreJudgedOnce) {
    image_builder b;
    const std::uint32_t root = b.node(km::type_chrinfo);
    std::vector<std::uint32_t> dls;
    for (int i = 0; i < 4; ++i) {
        dls.push_back(b.node(km::type_dl));
        b.add_child(root, dls.back());
    }
    b.root(root);
    const std::uint32_t run = b.display_list({kt::settimg(km::texconfig_ref_base + 4), kt::command(0xE7),
                                              kt::settimg(km::texconfig_ref_base + 6)});  // no end-of-list
    // Node 1 and node 2 share the run from its second command, node 3 starts it at the first,
    // node 4 draws it as its translucent list.
    const std::array<std::pair<std::uint32_t, std::uint32_t>, 4> lists = {
        {{run + 8, 0}, {run + 8, 0}, {run, 0}, {0, run}}};
    for (std::size_t i = 0; i < dls.size(); ++i) {
        kt::dl_fields f;
        f.opagdl = lists[i].first;
        f.xlugdl = lists[i].second;
        b.set_rodata(dls[i], b.dl(f));
    }
    const std::uint32_t end = b.size();
    const found expected = {
        {"list_unterminated", "node 1: opaque display list at " + hex(run + 8) + " reaches the image end (" + hex(end) +
                                  ") without an end-of-list command"},
        {"list_unterminated", "node 3: opaque display list at " + hex(run) + " reaches the image end (" + hex(end) +
                                  ") without an end-of-list command"},
        {"bad_texconfig_ref", "node 1: G_SETTIMG at " + hex(run + 16) +
                                  " in the opaque display list refers to texconfig 6; the model has 0"},
        {"bad_texconfig_ref", "node 3: G_SETTIMG at " + hex(run) +
                                  " in the opaque display list refers to texconfig 4; the model has 0"},
    };
    EXPECT_EQ(check_bytes(b.container()), expected);
}

// Files that cannot be loaded have exactly one problem, the load line
// without "error: "; for a wrong magic only its own line.
TEST(Check, UnloadableFilesHaveOneLoadProblem) {
    kt::scratch s;
    kt::spit(s / "empty.Z", std::string());
    kt::spit(s / "four.Z", std::string("\x11\x73\x00\x00", 4));
    kt::spit(s / "gzip.Z", std::string("\x1f\x8b\x08\x00\x00\x00", 6));
    image_builder small;
    std::vector<std::uint8_t> twenty = *km::tarn_compress(std::vector<std::uint8_t>(20, 0));
    kt::spit(s / "twenty.Z", twenty);
    std::vector<std::uint8_t> cut = kt::two_node_container();
    cut.resize(cut.size() - 3);
    kt::spit(s / "cut.Z", cut);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {s / "missing.Z", "could not read '" + s / "missing.Z" + "'"},
        {s / "empty.Z", "could not read '" + s / "empty.Z" + "'"},
        {s.path, "could not read '" + s.path + "'"},
        {s / "four.Z", "decompression failed"},
        {s / "gzip.Z", "not a KX compressed file (magic=0x1f8b)"},
        {s / "twenty.Z", "file too small for modeldef (20 bytes)"},
        {s / "cut.Z", "decompression failed"},
    };
    for (const auto& [path, message] : cases)
        EXPECT_EQ(kinds_and_messages(kestrelmod::check_file(path)), (found{{"load", message}})) << path;
}

// Every model our builders make, and what edit and set-texture write from a
// sound model, checks ok.
TEST(Check, SoundModelsCheckOk) {
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> models;
    models.push_back({"two nodes", kt::two_node_container()});
    models.push_back({"example", file_bytes(std::string(KESTRELMOD_SOURCE_DIR) + "/examples/head.Z")});
    models.push_back({"bench large", *km::tarn_compress(kb::build_model(kb::large_plan).image)});
    models.push_back({"bench small", *km::tarn_compress(kb::build_model(kb::small_plan).image)});
    std::mt19937 rng(7);
    for (int i = 0; i < 5; ++i) models.push_back({"textures " + std::to_string(i), *km::tarn_compress(kt::random_texture_model(rng))});
    {
        image_builder b;
        build_sound(b);
        models.push_back({"one of everything", b.container()});
    }
    {
        // No colours: a colour address, even one past the image end, names no
        // block to look for (catches: the colour block looked for with a count of 0).
        image_builder b;
        const std::uint32_t root = b.node(km::type_dl);
        kt::dl_fields f;
        f.opagdl = b.display_list({kt::end_dl()});
        f.colours = 0x7FFF0;
        b.set_rodata(root, b.dl(f));
        b.root(root);
        models.push_back({"colour address with no colours", b.container()});
    }
    const std::vector<std::string> requests = {
        R"({"ops": [{"op": "add_toggle", "part_name": "HAT", "child_node_id": 1}]})",
        R"({"ops": [{"op": "rebind_texture", "node_id": 1, "texconfig_index": 0}]})",
        R"({"ops": [{"op": "set_texconfig_ptr", "texconfig_index": 0, "ptr_raw": 33558528}]})",
    };
    for (const auto& [name, file] : models) {
        kestrelmod::load_result in = kestrelmod::load_bytes(file);
        ASSERT_TRUE(in) << name;
        EXPECT_EQ(kinds_and_messages(kestrelmod::check_problems(*in->model)), found{}) << name;
        // Each edit that applies, and a texture replaced by its own pixels.
        for (const std::string& request : requests) {
            kestrelmod::load_result copy = kestrelmod::load_bytes(file);
            if (!kestrelmod::apply_edit(*copy->model, request)) continue;  // refused: nothing to write
            kestrelmod::result<kestrelmod::saved> saved = kestrelmod::save_bytes(*copy->model);
            ASSERT_TRUE(saved) << name << " " << request;
            EXPECT_EQ(check_bytes(saved->bytes), found{}) << name << " after " << request;
        }
        int replaced = 0;  // a few per model: each save compresses the whole model again
        for (const kestrelmod::texture_info& t : kestrelmod::list_textures(*in->model)) {
            if (!t.reason.empty() || ++replaced > 3) continue;
            kestrelmod::load_result copy = kestrelmod::load_bytes(file);
            auto pixels = kestrelmod::decode_texture(*copy->model, t.index);
            ASSERT_TRUE(pixels) << name;
            auto png = kestrelmod::png_encode(*pixels);
            ASSERT_TRUE(png);
            ASSERT_TRUE(kestrelmod::set_texture(*copy->model, t.index, "p.png", *png)) << name;
            kestrelmod::result<kestrelmod::saved> saved = kestrelmod::save_bytes(*copy->model);
            ASSERT_TRUE(saved);
            EXPECT_EQ(check_bytes(saved->bytes), found{}) << name << " after set-texture " << t.index;
        }
    }
}

// The line: keys in order, the path escaped as reports escape "file", ok
// exactly when there is no problem.
TEST(Check, LineForm) {
    EXPECT_EQ(kestrelmod::check_line("a/b.Z", {}), "{\"file\": \"a/b.Z\", \"ok\": true, \"problems\": []}\n");
    EXPECT_EQ(kestrelmod::check_line("q\"\n.Z", {{kestrelmod::problem_kind::load, "could not read 'q\"\n.Z'"},
                                                 {kestrelmod::problem_kind::texture_cut, "t\\"}}),
              "{\"file\": \"q\\\"\\n.Z\", \"ok\": false, \"problems\": [{\"kind\": \"load\", \"message\": \"could not "
              "read 'q\\\"\\n.Z'\"}, {\"kind\": \"texture_cut\", \"message\": \"t\\\\\"}]}\n");
}

// The text form's count: an "N more" entry counts its N only where it closes
// a kind of a hundred entries; anywhere else it is one problem like any other.
// catches: every message of digits and " more" counted as that many, wherever it stands
TEST(Check, TextFormCountsAnNMoreEntryOnlyAfterAHundredOfItsKind) {
    using kestrelmod::problem;
    using kestrelmod::problem_kind;
    const auto of_kind = [](problem_kind k, std::size_t n) {
        std::vector<problem> v;
        for (std::size_t i = 0; i < n; ++i) v.push_back({k, "node " + std::to_string(i) + ": bad"});
        return v;
    };
    const auto with = [](std::vector<problem> v, std::vector<problem> more) {
        v.insert(v.end(), more.begin(), more.end());
        return v;
    };
    const problem_kind bad = problem_kind::bad_texconfig_ref, cut = problem_kind::texture_cut;
    struct count_case {
        const char* name;
        std::vector<problem> problems;
        const char* head;
    };
    const std::vector<count_case> cases = {
        {"alone", {{bad, "7 more"}}, "f.Z: 1 problem\n"},
        {"after 99 of its kind", with(of_kind(bad, 99), {{bad, "50 more"}}), "f.Z: 100 problems\n"},
        {"after 100 of its kind", with(of_kind(bad, 100), {{bad, "50 more"}}), "f.Z: 150 problems\n"},
        {"after 100 of another kind", with(of_kind(cut, 100), {{bad, "50 more"}}), "f.Z: 101 problems\n"},
        {"not digits", with(of_kind(bad, 100), {{bad, "many more"}}), "f.Z: 101 problems\n"},
    };
    for (const count_case& c : cases) {
        const std::string text = kestrelmod::check_text("f.Z", c.problems);
        EXPECT_EQ(text.substr(0, text.find('\n') + 1), c.head) << c.name;
    }
}

}  // namespace

// 110 toggles whose targets give only the empty entry of a record past the
// image end: that record once as node_past_end, then the first 100 targets
// and "10 more". The cap on kinds other than bad references is kept as
// problems are added. Seeded: that cap compared with <= instead of <, which
// showed 101 and "9 more".
TEST(Check, AtMostOneHundredOfEachKind) {
    image_builder b;
    const std::uint32_t root = b.node(km::type_chrinfo);
    b.root(root);
    std::vector<std::uint32_t> toggles;
    for (int i = 0; i < 110; ++i) {
        toggles.push_back(b.node(km::type_toggle));
        b.add_child(root, toggles.back());
    }
    b.set_rodata(root, b.chrinfo(0, 0, 0, 0));
    for (std::uint32_t t : toggles) b.set_rodata(t, b.toggle(0, 1));
    const std::uint32_t past = b.size() + 4;
    b.zeros(12);
    for (std::uint32_t t : toggles)
        b.set_u32((km::be_u32(b.img, t + kt::rodata_link) & km::address_offset_mask) + km::toggle_field::target,
                  addr(past));
    const found problems = check_bytes(b.container());
    ASSERT_EQ(problems.size(), 102u) << problems[0].first << ": " << problems[0].second;
    EXPECT_EQ(problems[0].first, "node_past_end");
    for (std::size_t i = 1; i <= 100; ++i) EXPECT_EQ(problems[i].first, "dangling_target") << problems[i].second;
    EXPECT_EQ(problems[101], (found::value_type{"dangling_target", "10 more"}));
}
