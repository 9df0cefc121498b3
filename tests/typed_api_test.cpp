// The typed values of the public API: every value read out and written into
// a model built from nothing gives the same file; a value changed through
// them is the value changed in the folder; check() refuses what pack refuses
// with pack's message; the typed edits are the request's edits.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#include "builder.hpp"
#include "kestrelmod/kestrelmod.hpp"
#include "random_models.hpp"
#include "scratch.hpp"
#include "texture_models.hpp"

namespace {

using kestrelmod::bytes;

const std::string example = std::string(KESTRELMOD_SOURCE_DIR) + "/examples/head.Z";

kestrelmod::model_ptr load(const std::string& path) {
    kestrelmod::load_result r = kestrelmod::load_file(path);
    EXPECT_TRUE(r);
    return r ? std::move(r->model) : nullptr;
}

bytes saved(const kestrelmod::model& m) {
    kestrelmod::result<kestrelmod::saved> s = kestrelmod::save_bytes(m);
    EXPECT_TRUE(s);
    return s ? s->bytes : bytes{};
}

// A model built from nothing out of every value `m` holds.
kestrelmod::model_ptr rebuilt(const kestrelmod::model& m) {
    kestrelmod::model_ptr out = kestrelmod::new_model();
    kestrelmod::set_header(*out, kestrelmod::header(m));
    for (int i = 0; i < kestrelmod::node_count(m); ++i) EXPECT_TRUE(kestrelmod::add_node(*out, *kestrelmod::node(m, i)));
    for (int i = 0; i < kestrelmod::part_count(m); ++i) EXPECT_TRUE(kestrelmod::add_part(*out, *kestrelmod::part_at(m, i)));
    for (int i = 0; i < kestrelmod::texconfig_count(m); ++i)
        EXPECT_TRUE(kestrelmod::add_texconfig(*out, *kestrelmod::texconfig(m, i)));
    return out;
}

TEST(TypedValues, EveryValueReadAndWrittenGivesTheSameFile) {
    {
        SCOPED_TRACE("example");
        kestrelmod::model_ptr m = load(example);
        kestrelmod::model_ptr copy = rebuilt(*m);
        EXPECT_TRUE(kestrelmod::verify(*copy));
        EXPECT_TRUE(saved(*copy) == saved(*m));
    }
    for (unsigned seed = 0; seed < 60; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        const bytes file = kt::make_model(rng, true).b.container();
        kestrelmod::model_ptr m = kestrelmod::load_bytes(file).value().model;
        ASSERT_TRUE(m);
        kestrelmod::model_ptr copy = rebuilt(*m);
        EXPECT_TRUE(saved(*copy) == saved(*m));
    }
}

// A texconfig set to the values it already holds keeps where its data came
// from, so a save that moves the data moves the G_SETTIMG addresses into it:
// the file is the one saved without the setter.
// Seeded: the setters not setting the data's origin.
TEST(TypedValues, TexconfigSetToItsOwnValuesSavesTheSameFile) {
    for (unsigned seed = 0; seed < 20; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        kt::image_builder b;
        b.img = kt::random_texture_model(rng);
        const bytes file = b.container();
        kestrelmod::load_result loaded = kestrelmod::load_bytes(file);
        ASSERT_TRUE(loaded);
        kestrelmod::model_ptr m = std::move(loaded->model);
        const bytes before = saved(*m);
        for (int k = 0; k < kestrelmod::texconfig_count(*m); ++k) {
            SCOPED_TRACE("texconfig " + std::to_string(k));
            kestrelmod::load_result again = kestrelmod::load_bytes(file);
            ASSERT_TRUE(again);
            kestrelmod::model_ptr changed = std::move(again->model);
            EXPECT_TRUE(kestrelmod::set_texconfig(*changed, k, *kestrelmod::texconfig(*changed, k)));
            EXPECT_TRUE(saved(*changed) == before);
        }
    }
}

// The texture listing says of each texture what its typed values hold, for
// textures wider than high and higher than wide.
// catches: the listing giving each texture's height as its width and its width as its height
TEST(TypedValues, TextureListingAgreesWithTheTexconfigs) {
    std::mt19937 rng(3);
    kt::image_builder b;
    b.img = kt::random_texture_model(rng);
    kestrelmod::model_ptr m = kestrelmod::load_bytes(b.container()).value().model;
    ASSERT_TRUE(m);
    const std::vector<kestrelmod::texture_info> list = kestrelmod::list_textures(*m);
    ASSERT_EQ(static_cast<int>(list.size()), kestrelmod::texconfig_count(*m));
    int oblong = 0;
    for (const kestrelmod::texture_info& t : list) {
        SCOPED_TRACE("texture " + std::to_string(t.index));
        const kestrelmod::texconfig_values v = *kestrelmod::texconfig(*m, t.index);
        EXPECT_EQ(t.width, v.width);
        EXPECT_EQ(t.height, v.height);
        EXPECT_EQ(t.ptr_raw, v.ptr_raw);
        oblong += v.width != v.height;
        if (std::optional<kestrelmod::pixels> px = kestrelmod::decode_texture(*m, t.index)) {
            EXPECT_EQ(px->width, t.width);
            EXPECT_EQ(px->height, t.height);
        }
    }
    EXPECT_GT(oblong, 0) << "the model has only square textures";
}

// A model without nodes has no root, whatever its header's root says.
// Seeded: header() giving the record's root unchecked.
TEST(TypedValues, NoRootWithoutNodes) {
    kestrelmod::model_ptr m = kestrelmod::new_model();
    EXPECT_EQ(kestrelmod::header(*m).root, -1);
    kestrelmod::header_values h = kestrelmod::header(*m);
    h.root = 0;
    kestrelmod::set_header(*m, h);
    EXPECT_EQ(kestrelmod::header(*m).root, -1);
}

TEST(TypedValues, BoundingBoxMovedAsThroughTheFolder) {
    kestrelmod::model_ptr m = load(example);
    kestrelmod::node_values box = *kestrelmod::node(*m, 2);
    ASSERT_EQ(box.type_num, 10);
    EXPECT_EQ(box.xmin, -95.0f);
    box.xmin = -100.0f;
    ASSERT_TRUE(kestrelmod::set_node(*m, 2, box));
    const bytes typed = saved(*m);

    kestrelmod::model_ptr again = load(example);
    EXPECT_FALSE(typed == saved(*again));
    kestrelmod::model_ptr back = kestrelmod::load_bytes(typed).value().model;
    EXPECT_EQ(kestrelmod::node(*back, 2)->xmin, -100.0f);
    EXPECT_EQ(kestrelmod::node(*back, 2)->xmax, 95.0f);
}

// A vertex origin given with a segment in its top byte is read back as the
// offset a write counts vertex commands from, and writes the same file.
// catches: node() giving the stored origin without taking off its segment
TEST(TypedValues, VertexOriginReadsBackAsTheOffset) {
    kestrelmod::model_ptr m = load(example);
    const bytes before = saved(*m);
    kestrelmod::node_values dl = *kestrelmod::node(*m, 4);
    ASSERT_EQ(dl.type_num, 24);
    ASSERT_TRUE(dl.vertex_origin);
    const std::uint32_t offset = *dl.vertex_origin;
    ASSERT_LT(offset, 0x1000000u);
    dl.vertex_origin = 0x05000000u | offset;
    ASSERT_TRUE(kestrelmod::set_node(*m, 4, dl));
    EXPECT_EQ(kestrelmod::node(*m, 4)->vertex_origin, offset);
    EXPECT_TRUE(saved(*m) == before);
}

struct check_case {
    const char* name;
    void (*breaks)(kestrelmod::model&);
    const char* message;
};

const check_case check_cases[] = {
    {"ParentNamesNoNode",
     [](kestrelmod::model& m) {
         auto n = *kestrelmod::node(m, 3);
         n.parent = 11;
         EXPECT_TRUE(kestrelmod::set_node(m, 3, n));
     },
     "model.json: nodes[3].parent: 11 names no node (ids are 0 to 10, -1 for none)"},
    {"RootNamesNoNode",
     [](kestrelmod::model& m) {
         auto h = kestrelmod::header(m);
         h.root = -2;
         kestrelmod::set_header(m, h);
     },
     "model.json: root: -2 names no node (ids are 0 to 10, -1 for none)"},
    {"TargetNamesNoNode",
     [](kestrelmod::model& m) {
         auto n = *kestrelmod::node(m, 6);
         n.target_node_id = 40;
         EXPECT_TRUE(kestrelmod::set_node(m, 6, n));
     },
     "model.json: nodes[6].rodata.target_node_id: 40 names no node (ids are 0 to 10, -1 for none)"},
    {"PartNodeNamesNoNode", [](kestrelmod::model& m) { EXPECT_TRUE(kestrelmod::set_part(m, 1, {3, 12})); },
     "model.json: parts[1].node_id: 12 names no node (ids are 0 to 10, -1 for none)"},
    {"VerticesShort",
     [](kestrelmod::model& m) {
         auto n = *kestrelmod::node(m, 4);
         n.vertices->resize(16);
         EXPECT_TRUE(kestrelmod::set_node(m, 4, n));
     },
     "model.json: nodes[4].rodata.vertices: holds 1 vertices, numvertices is 24"},
    {"ListCutMidCommand",
     [](kestrelmod::model& m) {
         auto n = *kestrelmod::node(m, 4);
         n.opagdl->pop_back();
         EXPECT_TRUE(kestrelmod::set_node(m, 4, n));
     },
     "model.json: nodes[4].rodata.opagdl: holds a part of a command"},
    {"RawRodataTooLong",
     [](kestrelmod::model& m) {
         auto n = *kestrelmod::node(m, 1);
         n.type_num = 3;  // a POSITION node's set_node keeps 24 bytes at most
         n.raw_rodata->resize(65);
         EXPECT_TRUE(kestrelmod::set_node(m, 1, n));
     },
     "model.json: nodes[1].rodata.raw_rodata: holds 65 bytes, more than 64"},
};

class TypedCheck : public ::testing::TestWithParam<check_case> {};

TEST_P(TypedCheck, RefusesWithPacksMessage) {
    kestrelmod::model_ptr m = load(example);
    ASSERT_TRUE(kestrelmod::verify(*m));
    GetParam().breaks(*m);
    kestrelmod::status e = kestrelmod::verify(*m);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().code, kestrelmod::error_code::invalid_model);
    EXPECT_EQ(e.error().message, GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(Values, TypedCheck, ::testing::ValuesIn(check_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A link, target or part naming a node the table does not have is refused by
// every save, and nothing is written: the writer could only write "none".
struct missing_case {
    const char* name;
    void (*breaks)(kestrelmod::model&);
    const char* message;
};

const missing_case missing_cases[] = {
    {"Parent",
     [](kestrelmod::model& m) {
         auto n = *kestrelmod::node(m, 3);
         n.parent = 77;
         ASSERT_TRUE(kestrelmod::set_node(m, 3, n));
     },
     "node 3: parent names node 77, which the model does not have"},
    {"NextNegative",
     [](kestrelmod::model& m) {
         auto n = *kestrelmod::node(m, 0);
         n.next = -2;
         ASSERT_TRUE(kestrelmod::set_node(m, 0, n));
     },
     "node 0: next names node -2, which the model does not have"},
    {"Target",
     [](kestrelmod::model& m) {
         auto n = *kestrelmod::node(m, 6);
         n.target_node_id = 11;
         ASSERT_TRUE(kestrelmod::set_node(m, 6, n));
     },
     "node 6: target_node_id names node 11, which the model does not have"},
    {"Part", [](kestrelmod::model& m) { ASSERT_TRUE(kestrelmod::set_part(m, 1, {3, 200})); },
     "part 1: node_id names node 200, which the model does not have"},
};

class MissingNode : public ::testing::TestWithParam<missing_case> {};

TEST_P(MissingNode, SaveRefusesAndWritesNothing) {
    kestrelmod::model_ptr m = load(example);
    GetParam().breaks(*m);
    kestrelmod::result<kestrelmod::saved> s = kestrelmod::save_bytes(*m);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().code, kestrelmod::error_code::invalid_model);
    EXPECT_EQ(s.error().message, GetParam().message);

    kt::scratch dir;
    kestrelmod::result<kestrelmod::saved> e = kestrelmod::save_file(*m, dir / "out.Z");
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message, GetParam().message);
    EXPECT_FALSE(std::filesystem::exists(dir / "out.Z"));
}

INSTANTIATE_TEST_SUITE_P(Links, MissingNode, ::testing::ValuesIn(missing_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A target field of a node type without one is not a reference: only the
// fields the node's type has are followed.
TEST(MissingNode, OnlyTheTypesOwnFieldsAreFollowed) {
    kestrelmod::model_ptr m = load(example);
    auto box = *kestrelmod::node(*m, 2);
    ASSERT_EQ(box.type_num, 10);
    box.target_node_id = 99;
    ASSERT_TRUE(kestrelmod::set_node(*m, 2, box));
    EXPECT_TRUE(kestrelmod::save_bytes(*m));
}

// A write keeps 24 bytes of a POSITION node's data: more is refused, not lost.
TEST(TypedValues, PositionDataPastWhatAWriteKeepsIsRefused) {
    kestrelmod::model_ptr m = kestrelmod::new_model();
    kestrelmod::node_values v;
    v.type_num = 2;
    v.raw_rodata = bytes(24, 0x11);
    ASSERT_TRUE(kestrelmod::add_node(*m, v));
    v.raw_rodata = bytes(25, 0x11);
    kestrelmod::status e = kestrelmod::set_node(*m, 0, v);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().code, kestrelmod::error_code::refused_edit);
    EXPECT_EQ(e.error().message, "node 0: raw_rodata holds 25 bytes; a POSITION node keeps 24");
    EXPECT_EQ(kestrelmod::node(*m, 0)->raw_rodata->size(), 24u);
    EXPECT_EQ(kestrelmod::add_node(*m, v).error().message, "node 1: raw_rodata holds 25 bytes; a POSITION node keeps 24");
    EXPECT_EQ(kestrelmod::node_count(*m), 1);
    v.type_num = 3;  // other types keep what they read
    EXPECT_TRUE(kestrelmod::set_node(*m, 0, v));
}

TEST(TypedValues, EntriesOutsideTheTablesAreRefused) {
    kestrelmod::model_ptr m = kestrelmod::new_model();
    EXPECT_FALSE(kestrelmod::node(*m, 0));
    EXPECT_FALSE(kestrelmod::part_at(*m, 0));
    EXPECT_FALSE(kestrelmod::texconfig(*m, 0));
    kestrelmod::status e = kestrelmod::set_node(*m, 0, {});
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().code, kestrelmod::error_code::no_such_entry);
    EXPECT_EQ(e.error().message, "no node 0");
    // catches: set_part's bound compared with > (the entry past the table set)
    e = kestrelmod::set_part(*m, 0, {});
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().code, kestrelmod::error_code::no_such_entry);
    EXPECT_EQ(e.error().message, "no part 0");
    EXPECT_EQ(kestrelmod::set_texconfig(*m, 0, {}).error().message, "no texconfig 0");
    for (int i = 0; i < 256; ++i) ASSERT_TRUE(kestrelmod::add_node(*m, {}));
    e = kestrelmod::add_node(*m, {});
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().code, kestrelmod::error_code::table_full);
    EXPECT_EQ(e.error().value, 256);
    EXPECT_EQ(kestrelmod::node_count(*m), 256);
    for (int i = 0; i < 32; ++i) ASSERT_TRUE(kestrelmod::add_part(*m, {}));
    EXPECT_EQ(kestrelmod::add_part(*m, {}).error().message, "too many parts (max 32)");
    // catches: add_texconfig's cap compared with > (a 65th entry taken past the table)
    for (int k = 0; k < 64; ++k) ASSERT_TRUE(kestrelmod::add_texconfig(*m, {}));
    e = kestrelmod::add_texconfig(*m, {});
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().code, kestrelmod::error_code::table_full);
    EXPECT_EQ(e.error().value, 64);
    EXPECT_EQ(e.error().message, "too many texconfigs (max 64)");
    EXPECT_EQ(kestrelmod::texconfig_count(*m), 64);
    EXPECT_EQ(kestrelmod::set_texconfig(*m, -1, {}).error().code, kestrelmod::error_code::no_such_entry);
    // Reading stops at the same bounds: the last entry of each table is
    // there, the one past it and any negative one are not.
    // catches: the readers' bounds compared with > (the entry past the table given)
    EXPECT_TRUE(kestrelmod::node(*m, 255));
    EXPECT_TRUE(kestrelmod::part_at(*m, 31));
    EXPECT_TRUE(kestrelmod::texconfig(*m, 63));
    EXPECT_FALSE(kestrelmod::node(*m, 256));
    EXPECT_FALSE(kestrelmod::part_at(*m, 32));
    EXPECT_FALSE(kestrelmod::texconfig(*m, 64));
    EXPECT_FALSE(kestrelmod::node(*m, -1));
    EXPECT_FALSE(kestrelmod::part_at(*m, -1));
    EXPECT_FALSE(kestrelmod::texconfig(*m, -1));
}

// Each typed edit against the same edit made through a request.
struct edit_case {
    const char* name;
    kestrelmod::status (*typed)(kestrelmod::model&);
    const char* request_op;
    const char* refusal;  // the op's message, or empty when it succeeds
    int value = 0;        // the entry a typed refusal names
};

const edit_case edit_cases[] = {
    {"AddToggle", [](kestrelmod::model& m) { return kestrelmod::add_toggle(m, "HAT", 2); },
     R"({"op": "add_toggle", "part_name": "HAT", "child_node_id": 2})", ""},
    {"RebindTexture", [](kestrelmod::model& m) { return kestrelmod::rebind_texture(m, 4, 2); },
     R"({"op": "rebind_texture", "node_id": 4, "texconfig_index": 2})", ""},
    {"SetTexconfigPtr", [](kestrelmod::model& m) { return kestrelmod::set_texconfig_ptr(m, 4, 0x02001000u); },
     R"({"op": "set_texconfig_ptr", "texconfig_index": 4, "ptr_raw": 33558528})", ""},
    {"PartTaken", [](kestrelmod::model& m) { return kestrelmod::add_toggle(m, "EYESOPEN", 2); },
     R"({"op": "add_toggle", "part_name": "EYESOPEN", "child_node_id": 2})", "add_toggle: part EYESOPEN already exists (node 6)", 2},
    {"NotDl", [](kestrelmod::model& m) { return kestrelmod::rebind_texture(m, 2, 0); },
     R"({"op": "rebind_texture", "node_id": 2, "texconfig_index": 0})", "rebind_texture: node 2 is BBOX, not DL", 2},
    {"NoSuchTexconfig", [](kestrelmod::model& m) { return kestrelmod::set_texconfig_ptr(m, 9, 0); },
     R"({"op": "set_texconfig_ptr", "texconfig_index": 9, "ptr_raw": 0})", "set_texconfig_ptr: invalid texconfig_index 9", 9},
};

class TypedEdit : public ::testing::TestWithParam<edit_case> {};

TEST_P(TypedEdit, IsTheRequestsEdit) {
    kestrelmod::model_ptr typed = load(example);
    kestrelmod::model_ptr requested = load(example);
    kestrelmod::status e = GetParam().typed(*typed);
    kestrelmod::status r =
        kestrelmod::apply_edit(*requested, std::string(R"({"ops": [)") + GetParam().request_op + "]}");
    if (*GetParam().refusal) {
        ASSERT_FALSE(e);
        ASSERT_FALSE(r);
        EXPECT_EQ(e.error().code, kestrelmod::error_code::refused_edit);
        EXPECT_EQ(e.error().message, GetParam().refusal);
        EXPECT_EQ(e.error().value, GetParam().value);
        EXPECT_EQ(r.error().code, kestrelmod::error_code::refused_edit);
        EXPECT_EQ(r.error().message, std::string("op 0 failed: ") + GetParam().refusal);
        EXPECT_EQ(r.error().value, 0);  // a request names no one entry
    } else {
        ASSERT_TRUE(e) << e.error().message;
        ASSERT_TRUE(r) << r.error().message;
    }
    EXPECT_TRUE(saved(*typed) == saved(*requested));
}

INSTANTIATE_TEST_SUITE_P(Edits, TypedEdit, ::testing::ValuesIn(edit_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TypedEdit, NegativeIndexesAreRefusedNotFollowed) {
    kestrelmod::model_ptr m = load(example);
    const bytes before = saved(*m);
    EXPECT_EQ(kestrelmod::set_texconfig_ptr(*m, -1, 0).error().message, "set_texconfig_ptr: invalid texconfig_index -1");
    EXPECT_EQ(kestrelmod::rebind_texture(*m, 4, -3).error().message, "rebind_texture: invalid texconfig_index -3");
    EXPECT_EQ(kestrelmod::add_toggle(*m, "HAT", -1).error().message, "add_toggle: invalid child_node_id -1");
    // Each refusal's value is the entry it concerns.
    // catches: the typed edits' refusals carrying 0 as their value
    EXPECT_EQ(kestrelmod::set_texconfig_ptr(*m, -1, 0).error().value, -1);
    EXPECT_EQ(kestrelmod::rebind_texture(*m, 4, -3).error().value, 4);
    EXPECT_EQ(kestrelmod::add_toggle(*m, "HAT", -1).error().value, -1);
    EXPECT_TRUE(saved(*m) == before);
}

// The texture index a text names is set-texture's, for any program to read
// its arguments as the tool does.
TEST(TypedValues, TextureIndexIsReadAsSetTextureReadsIt) {
    kestrelmod::model_ptr m = load(example);
    ASSERT_EQ(kestrelmod::texconfig_count(*m), 5);
    const struct {
        const char* text;
        int index;
    } cases[] = {
        {"0", 0}, {"4", 4}, {"04", 4}, {"0004", 4}, {"5", -1}, {"", -1}, {"+4", -1}, {"-1", -1},
        {" 4", -1}, {"4 ", -1}, {"4x", -1}, {"0x4", -1}, {"99999999999999999999999", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(kestrelmod::texture_index(*m, c.text), c.index) << '"' << c.text << '"';
}

// A typed part name has no length limit, and its refusal shows all of it:
// the message is never cut to a buffer.
TEST(TypedEdit, ALongPartNameIsShownWhole) {
    kestrelmod::model_ptr m = load(example);
    const std::string name(700, 'Q');
    const kestrelmod::status s = kestrelmod::add_toggle(*m, name + "Z", 2);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "add_toggle: unknown part name '" + name + "Z'");
    EXPECT_EQ(s.error().value, 2);
}

}  // namespace

namespace {

// Every error code and kind has its name, and the named numbers are the
// numbers the reports show.
TEST(Names, CodesKindsAndNumbers) {
    EXPECT_EQ(kestrelmod::error_name(kestrelmod::error_code::could_not_read), "could_not_read");
    EXPECT_EQ(kestrelmod::error_name(kestrelmod::error_code::invalid_model), "invalid_model");
    EXPECT_EQ(kestrelmod::error_name(kestrelmod::error_code::write_failed), "write_failed");
    EXPECT_EQ(kestrelmod::kind_name(kestrelmod::diagnostic_kind::node_past_end), "node_past_end");
    EXPECT_EQ(kestrelmod::kind_name(kestrelmod::diagnostic_kind::too_many_nodes), "too_many_nodes");
    EXPECT_EQ(kestrelmod::kind_name(kestrelmod::problem_kind::table_capped), "table_capped");

    // Every entry of the lists: its name where the library names it (the
    // check line too), and numbers from 0 in list order; past the last, "unknown".
    int n = 0;
#define NAMED(name)                                                                      \
    EXPECT_EQ(kestrelmod::error_name(kestrelmod::error_code::name), #name);             \
    EXPECT_EQ(static_cast<int>(kestrelmod::error_code::name), n++);
    KESTRELMOD_ERROR_CODES(NAMED)
#undef NAMED
    EXPECT_EQ(kestrelmod::error_name(static_cast<kestrelmod::error_code>(n)), "unknown");
    n = 0;
#define NAMED(name)                                                                      \
    EXPECT_EQ(kestrelmod::kind_name(kestrelmod::diagnostic_kind::name), #name);         \
    EXPECT_EQ(static_cast<int>(kestrelmod::diagnostic_kind::name), n++);
    KESTRELMOD_DIAGNOSTIC_KINDS(NAMED)
#undef NAMED
    EXPECT_EQ(kestrelmod::kind_name(static_cast<kestrelmod::diagnostic_kind>(n)), "unknown");
    n = 0;
#define NAMED(name, source)                                                                                     \
    EXPECT_EQ(kestrelmod::kind_name(kestrelmod::problem_kind::name), #name);                                   \
    EXPECT_EQ(kestrelmod::check_line("f", {{kestrelmod::problem_kind::name, "m"}}),                             \
              "{\"file\": \"f\", \"ok\": false, \"problems\": [{\"kind\": \"" #name "\", \"message\": \"m\"}]}\n"); \
    EXPECT_EQ(static_cast<int>(kestrelmod::problem_kind::name), n++);
    KESTRELMOD_PROBLEM_KINDS(NAMED)
#undef NAMED
    EXPECT_EQ(kestrelmod::kind_name(static_cast<kestrelmod::problem_kind>(n)), "unknown");

    kestrelmod::model_ptr m = load(example);
    EXPECT_EQ(kestrelmod::node(*m, 2)->type_num, static_cast<std::uint8_t>(kestrelmod::node_type::bbox));
    EXPECT_EQ(kestrelmod::part_at(*m, 0)->part_num, static_cast<std::uint16_t>(kestrelmod::part::eyesopen));
    EXPECT_EQ(kestrelmod::texconfig(*m, 1)->format_num, static_cast<std::uint8_t>(kestrelmod::texture_format::ci));
    EXPECT_EQ(kestrelmod::name(kestrelmod::node_type::dl), "DL");
    EXPECT_EQ(kestrelmod::name(kestrelmod::node_type::type19), "TYPE19");
    EXPECT_EQ(kestrelmod::name(static_cast<kestrelmod::node_type>(3)), "UNKNOWN");
    EXPECT_EQ(kestrelmod::name(kestrelmod::part::hudpiece), "HUDPIECE");
    EXPECT_EQ(kestrelmod::name(static_cast<kestrelmod::part>(-1)), "UNKNOWN");
    EXPECT_EQ(kestrelmod::name(kestrelmod::texture_format::ia), "IA");
    EXPECT_EQ(kestrelmod::name(static_cast<kestrelmod::texture_format>(1)), "UNKNOWN");
    // Every named type is named as the inspect report names it.
    const std::string report = kestrelmod::inspect_report(*m, "head.Z");
    for (auto t : {kestrelmod::node_type::chrinfo, kestrelmod::node_type::position, kestrelmod::node_type::bbox,
                   kestrelmod::node_type::headspot, kestrelmod::node_type::dl, kestrelmod::node_type::toggle})
        EXPECT_NE(report.find("\"type\": \"" + std::string(kestrelmod::name(t)) + "\""), std::string::npos);
}

}  // namespace
