// Reports: inspect (with the node tree) and validate. The texture-id scan has
// its own file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "builder.hpp"
#include "model/reader.hpp"
#include "report/report.hpp"
#include "record_builder.hpp"
#include "report_text.hpp"

namespace {

using km::byte_block;
using km::model;
// The test-side builders and fixtures, by their short names.
using namespace kt;

// Checks the text of the inspect and validation reports, and of single node trees, against
// expected text written out by hand. A record comes about in one of two ways: an image is built
// and passed through read_image, which covers the path from bytes to report, or a blank model is
// filled field by field, which also allows links and values that a tidy image would not hold. The
// text helpers then turn the record into a string, which is compared whole, searched for a block
// of rows, or split into the rows that matter.
std::unique_ptr<model> blank_model() { return std::make_unique<model>(); }

// Reads a built image and expects both success and an empty list of diagnostics, so a mistake in a
// test's image shows up here and not as a puzzling difference in the report. The checks are
// EXPECTs because a function that returns a value cannot use ASSERT; the test goes on with
// whatever was read.
std::unique_ptr<model> read_image(const kt::image_builder& b) {
    auto m = blank_model();
    auto img = std::make_shared<km::byte_store>(b.img.begin(), b.img.end());
    km::node_diagnostics found;
    EXPECT_TRUE(km::read_model(*m, img, static_cast<std::uint32_t>(img->size()), found));
    EXPECT_TRUE(found.empty());
    return m;
}

// ---------------------------------------------------------------- goldens

const char* const golden_inspect = R"({
  "file": "file.Z",
  "modeldef": {
    "skel": 13,
    "skel_name": "SKEL_HEAD",
    "scale": 0.1000000015,
    "numparts": 2,
    "nummatrices": 3,
    "rwdatalen": 4,
    "numtexconfigs": 2
  },
  "root":   {
    "id": 0,
    "type": "DL",
    "type_num": 24,
    "part_num": 2,
    "part_name": "EYESOPEN",
    "rodata": {
      "numvertices": 24,
      "numcolours": 6,
      "mcount": 0,
      "rwdataindex": 2,
      "opagdl_len": 32,
      "xlugdl_len": 16
    },
    "children": [
    ]
  },
  "texconfigs": [
    {
      "index": 0,
      "width": 32,
      "height": 32,
      "format": "RGBA16",
      "format_num": 0,
      "depth": 16,
      "embedded": true,
      "ptr_raw": 83887184,
      "texdata_len": 2048
    },
    {
      "index": 1,
      "width": 16,
      "height": 16,
      "format": "CI4",
      "format_num": 2,
      "depth": 4,
      "embedded": false,
      "ptr_raw": 291,
      "texdata_len": 0
    }
  ],
  "gdl_texture_ids": [
    { "id": 69, "hex": "0x0045" },
    { "id": 291, "hex": "0x0123" }
  ],
  "parts": [
    { "part_num": 2, "part_name": "EYESOPEN", "node_id": 0 },
    { "part_num": 7, "part_name": null, "node_id": -1 }
  ]
}
)";

// Covers the whole path from image bytes to inspect text. The lengths in the golden follow from
// the commands, 8 bytes each: four in the first list give opagdl_len 32, two in the second give
// xlugdl_len 16.
TEST(ReportGolden, InspectReportOfAReadImage) {
    kt::image_builder b;
    b.skel(13).scale(0.1f).nummatrices(3).rwdatalen(4);
    // The plain words 0x45 and 0x123 give the ids 69 and 291. The golden lists just these two, in
    // ascending order, so the flagged word 0x00123045 must not add a third row.
    std::uint32_t opa = b.display_list({kt::texture_id(0x00123045, true), kt::texture_id(0x00000045),
                                        kt::command(0xE7), kt::end_dl()});
    std::uint32_t xlu = b.display_list({kt::texture_id(0x00000123), kt::end_dl()});
    // The counts have no vertex or colour data behind them; the report prints the numbers held in
    // the rodata.
    std::uint32_t ro = b.dl({.opagdl = opa, .xlugdl = xlu, .numvertices = 24, .rwdataindex = 2, .numcolours = 6});
    std::uint32_t dl = b.node(km::type_dl, ro);
    b.root(dl);
    b.parts({{dl, 2}, {ro, 7}});  // the rodata block is no node record
    // The texture data goes to a fixed offset because ptr_raw is printed: 0x05000450 is the
    // 83887184 in the golden. Without this, any change in how many bytes the builder lays down
    // would change the expected text.
    const std::uint32_t tex_at = 0x450;
    b.texconfigs({{.ptr_raw = 0x05000000 | tex_at, .width = 32, .height = 32, .format_num = 0, .depth = 16},
                  {.ptr_raw = 291, .width = 16, .height = 16, .format_num = 2, .depth = 4}});
    // Guards the unsigned subtraction in the next step, which would wrap to a huge padding if the
    // image had already grown past the offset.
    ASSERT_LT(b.size(), tex_at);
    b.zeros(tex_at - b.size());
    // 32 x 32 texels of 16 bits are 2048 bytes, so the block is whole and texdata_len is not cut
    // by the image end.
    b.filled(2048, 3);

    auto m = read_image(b);
    EXPECT_EQ(inspect_text(*m), golden_inspect);
}

// Starts with two spaces and ends without a newline, because the inspect report places this very
// text after its "root" key and adds the comma itself. That is why the key is followed by three
// spaces in the full golden.
const char* const golden_tree = R"(  {
    "id": 0,
    "type": "CHRINFO",
    "type_num": 1,
    "rodata": {
      "animpart": 0,
      "mtxindex": 0,
      "rwdataindex": 0
    },
    "children": [
      {
        "id": 1,
        "type": "TOGGLE",
        "type_num": 18,
        "part_num": 0,
        "part_name": "SUNGLASSES",
        "rodata": {
          "target_node_id": 3,
          "rwdataindex": 1
        },
        "children": [
          {
            "id": 3,
            "type": "DL",
            "type_num": 24,
            "rodata": {
              "numvertices": 24,
              "numcolours": 6,
              "mcount": 0,
              "rwdataindex": 2,
              "opagdl_len": 32,
              "xlugdl_len": 0
            },
            "children": [
            ]
          }
        ]
      },
      {
        "id": 2,
        "type": "POSITION",
        "type_num": 2,
        "rodata": null,
        "children": [
        ]
      }
    ]
  })";

// The links are set by hand, and only child and next: the tree is written from these two, and
// parent and prev stay blank. The DL node is both the toggle's child and its target, yet it
// appears once, since a target is printed as an id and not expanded.
TEST(ReportGolden, NodeTreeOfARecord) {
    auto m = blank_model();
    int root = add_node(*m, km::type_chrinfo);
    int toggle = add_node(*m, km::type_toggle);
    int position = add_node(*m, km::type_position);
    int dl = add_node(*m, km::type_dl);
    m->root = root;
    node(*m, root).child = toggle;
    node(*m, toggle).next = position;
    node(*m, toggle).child = dl;
    node(*m, toggle).target_node_id = dl;
    node(*m, toggle).rwdataindex = 1;
    node(*m, dl).numvertices = 24;
    node(*m, dl).numcolours = 6;
    node(*m, dl).rwdataindex = 2;
    node(*m, dl).opagdl = list_block({kt::command(0xE7), kt::command(0xE7), kt::command(0xE7), kt::end_dl()});
    add_part(*m, toggle, 0);

    EXPECT_EQ(node_text(*m, root), golden_tree);
    // The inspect report embeds the same text after "root":.
    EXPECT_NE(inspect_text(*m).find(std::string("  \"root\": ") + golden_tree + ",\n  \"texconfigs\": [\n"),
              std::string::npos);
}

const char* const golden_validation = R"({
  "file": "file.Z",
  "skel_head": true,
  "num_nodes": 9,
  "num_dl_nodes": 3,
  "num_toggle_nodes": 1,
  "total_vertices": 214,
  "num_texconfigs": 2,
  "parts": {
    "SUNGLASSES": { "present": true, "node_id": 6 },
    "HAT": { "present": false, "node_id": -1 },
    "EYESOPEN": { "present": true, "node_id": 3 },
    "EYESCLOSED": { "present": true, "node_id": 4 },
    "HUDPIECE": { "present": false, "node_id": -1 }
  }
}
)";

// The totals can be followed from the image: 120 + 60 + 34 vertices make 214, and the root with
// its eight children makes 9 nodes. Changing a child's position changes the node ids in the
// golden.
TEST(ReportGolden, ValidationReportOfAReadImage) {
    kt::image_builder b;
    b.skel(13);
    // A root whose eight children are read as nodes 1 to 8, in sibling order.
    std::uint32_t root = b.node(km::type_chrinfo, b.chrinfo(0, 0, 0, 0));
    std::vector<std::uint32_t> kids;
    kids.push_back(b.node(km::type_position));
    kids.push_back(b.node(km::type_headspot, b.headspot(1)));
    kids.push_back(b.node(km::type_dl, b.dl({.numvertices = 120})));
    kids.push_back(b.node(km::type_dl, b.dl({.numvertices = 60})));
    std::uint32_t last_dl = b.node(km::type_dl, b.dl({.numvertices = 34}));
    kids.push_back(last_dl);
    // The target is node 5, which is read anyway as an earlier sibling, so naming it here does not
    // disturb the numbering of 1 to 8.
    kids.push_back(b.node(km::type_toggle, b.toggle(last_dl, 2)));
    kids.push_back(b.node(km::type_bbox, b.bbox(1, {0, 1, 0, 1, 0, 1})));
    kids.push_back(b.node(km::type_position));
    for (std::uint32_t k : kids) b.add_child(root, k);
    b.root(root);
    // The kids index is one below the node id, so these entries name nodes 3, 4 and 6. Part
    // numbers 1 and 4 are left out on purpose to show slots that are not present.
    b.parts({{kids[2], 2}, {kids[3], 3}, {kids[5], 0}});
    b.texconfigs({{.ptr_raw = 1, .width = 8, .height = 8}, {.ptr_raw = 2, .width = 8, .height = 8}});

    auto m = read_image(b);
    EXPECT_EQ(validation_text(*m), golden_validation);
}

// ---------------------------------------------------------------- header and empty tables

TEST(ReportInspect, EmptyModelAndSignedHeaderFields) {
    // Gives two header fields the same bits to show that they print differently: 0xFFFF is -1 as
    // nummatrices but 65535 as rwdatalen. The blank model also fixes the empty forms, which are
    // null for a missing root and an opened and closed array for each table.
    auto m = blank_model();
    m->skel = 12;
    m->scale = 1.0f;
    m->nummatrices = 0xFFFF;
    m->rwdatalen = 0xFFFF;
    EXPECT_EQ(inspect_text(*m), R"({
  "file": "file.Z",
  "modeldef": {
    "skel": 12,
    "skel_name": "OTHER",
    "scale": 1,
    "numparts": 0,
    "nummatrices": -1,
    "rwdatalen": 65535,
    "numtexconfigs": 0
  },
  "root": null,
  "texconfigs": [
  ],
  "gdl_texture_ids": [
  ],
  "parts": [
  ]
}
)");
}

TEST(ReportInspect, ScaleForms) {
    struct scale_case {
        float scale;
        const char* line;
    };
    // Finite values print with up to ten significant digits and no trailing zeros, so 1e-05f shows
    // the float's real value. NaN and infinity become null, because JSON has no number for them.
    const scale_case cases[] = {
        {1e-05f, "    \"scale\": 9.999999747e-06,"},
        {123456.0f, "    \"scale\": 123456,"},
        {std::numeric_limits<float>::quiet_NaN(), "    \"scale\": null,"},
        {-std::numeric_limits<float>::infinity(), "    \"scale\": null,"},
    };
    for (const scale_case& c : cases) {
        auto m = blank_model();
        m->scale = c.scale;
        auto rows = lines_with(inspect_text(*m), "\"scale\"");
        // An ASSERT, since the next check indexes the first row and must not run on an empty list.
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0], c.line);
    }
}

TEST(ReportInspect, FileNameIsEscapedInBothReports) {
    auto m = blank_model();
    const std::string name = std::string("a\"b\\c\n\x01\t") + "\xC3\xA9.Z";
    const std::string shown = "\"a\\\"b\\\\c\\n\\u0001\\t\xC3\xA9.Z\"";
    auto inspect_rows = lines_with(inspect_text(*m, name), "\"file\"");
    auto validate_rows = lines_with(validation_text(*m, name), "\"file\"");
    ASSERT_EQ(inspect_rows.size(), 1u);
    ASSERT_EQ(validate_rows.size(), 1u);
    EXPECT_EQ(inspect_rows[0], "  \"file\": " + shown + ",");
    EXPECT_EQ(validate_rows[0], "  \"file\": " + shown + ",");
}

TEST(ReportInspect, FormatNames) {
    struct format_case {
        std::uint8_t format_num, depth;
        const char* name;
    };
    // A name is the format's family plus the depth, when that pair is a known one. Format 2 with
    // depth 4 is CI4, but with depth 16 only the bare CI is left; format 0 with depth 8 likewise
    // gives RGBA. Formats without a family, here 1, 5 and 255, give UNKNOWN.
    const format_case cases[] = {
        {0, 16, "RGBA16"}, {0, 32, "RGBA32"}, {0, 8, "RGBA"},   {0, 0, "RGBA"},  {1, 16, "UNKNOWN"},
        {2, 4, "CI4"},     {2, 8, "CI8"},     {2, 16, "CI"},    {3, 4, "IA4"},   {3, 8, "IA8"},
        {3, 16, "IA16"},   {3, 32, "IA"},     {4, 4, "I4"},     {4, 8, "I8"},    {4, 16, "I"},
        {5, 4, "UNKNOWN"}, {255, 16, "UNKNOWN"},
    };
    auto m = blank_model();
    // All cases go into one record, so the list must stay within the texconfig table's capacity;
    // row i of the report then belongs to case i.
    for (const format_case& c : cases) {
        km::texconfig& t = m->texconfigs[static_cast<std::size_t>(m->numtexconfigs)];
        t.index = m->numtexconfigs++;
        t.format_num = c.format_num;
        t.depth = c.depth;
    }
    auto rows = lines_with(inspect_text(*m), "\"format\":");
    ASSERT_EQ(rows.size(), std::size(cases));
    for (std::size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(rows[i], std::string("      \"format\": \"") + cases[i].name + "\",")
            << "format " << int(cases[i].format_num) << " depth " << int(cases[i].depth);
}

// Pointers are unsigned 32-bit: the top bit set prints no minus sign.
TEST(ReportInspect, TexconfigPointersPrintUnsigned) {
    // The first two values sit on either side of the sign bit: 0x7FFFFFFF prints the same signed
    // or unsigned, while 0x80000000 would come out as -2147483648 if it were printed as signed.
    const std::vector<std::pair<std::uint32_t, const char*>> rows = {
        {0x7FFFFFFFu, "2147483647"}, {0x80000000u, "2147483648"}, {0xF5000010u, "4110417936"}, {0xFFFFFFFFu, "4294967295"},
    };
    auto m = blank_model();
    for (const auto& [ptr, shown] : rows) {
        km::texconfig& t = m->texconfigs[static_cast<std::size_t>(m->numtexconfigs)];
        t.index = m->numtexconfigs++;
        t.ptr_raw = ptr;
    }
    auto lines = lines_with(inspect_text(*m), "\"ptr_raw\"");
    ASSERT_EQ(lines.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(lines[i], std::string("      \"ptr_raw\": ") + rows[i].second + ",");
}

TEST(ReportInspect, PartsRows) {
    // Number and node are independent in a row: an entry whose node was not found still shows its
    // name, and a number without a name still shows its node. In this table a missing name is
    // written as null, and 65535 prints as -1 because the number is shown as signed 16-bit.
    auto m = blank_model();
    add_node(*m, km::type_position);
    add_part(*m, 0, 4);
    add_part(*m, -1, 5);
    add_part(*m, 0, 65535);
    add_part(*m, -1, 0);
    std::string text = inspect_text(*m);
    EXPECT_NE(text.find("  \"parts\": [\n"
                        "    { \"part_num\": 4, \"part_name\": \"HUDPIECE\", \"node_id\": 0 },\n"
                        "    { \"part_num\": 5, \"part_name\": null, \"node_id\": -1 },\n"
                        "    { \"part_num\": -1, \"part_name\": null, \"node_id\": 0 },\n"
                        "    { \"part_num\": 0, \"part_name\": \"SUNGLASSES\", \"node_id\": -1 }\n"
                        "  ]\n"
                        "}\n"),
              std::string::npos)
        << text;
}

// ---------------------------------------------------------------- node tree

TEST(ReportNodeTree, RodataOfEachDecodedType) {
    // The nodes are not linked to each other; each is written on its own by index. The extreme
    // values fix which fields are signed: rwdataindex, animpart and numcolours print 65535, while
    // mtxindex, numvertices, mcount and hitpart print negative numbers. Floats have four decimals,
    // and a value that is not finite becomes null.
    auto m = blank_model();
    int dist = add_node(*m, km::type_distance);
    node(*m, dist).near = 1.5f;
    node(*m, dist).far = std::numeric_limits<float>::infinity();
    node(*m, dist).target_node_id = -1;
    node(*m, dist).rwdataindex = 65535;
    int box = add_node(*m, km::type_bbox);
    node(*m, box).hitpart = -3;
    node(*m, box).xmin = -0.25f;
    node(*m, box).xmax = std::numeric_limits<float>::quiet_NaN();
    node(*m, box).ymin = 2.0f;
    node(*m, box).zmax = 100.125f;
    int chr = add_node(*m, km::type_chrinfo);
    node(*m, chr).animpart = 65535;
    node(*m, chr).mtxindex = -2;
    node(*m, chr).rwdataindex = 7;
    int spot = add_node(*m, km::type_headspot);
    node(*m, spot).rwdataindex = 9;
    int dl = add_node(*m, km::type_dl);
    node(*m, dl).numvertices = -32768;
    node(*m, dl).mcount = -32768;
    node(*m, dl).numcolours = 65535;
    // 20 bytes are not a whole number of 8-byte commands, which shows that the length is printed
    // in bytes and not rounded.
    node(*m, dl).xlugdl = km::make_block(std::vector<std::uint8_t>(20, 0));

    struct rodata_case {
        int index;
        const char* rodata;
    };
    const rodata_case cases[] = {
        {dist, "{\n"
               "      \"near\": 1.5000,\n"
               "      \"far\": null,\n"
               "      \"target_node_id\": -1,\n"
               "      \"rwdataindex\": 65535\n"
               "    },\n"},
        {box, "{\n"
              "      \"hitpart\": -3,\n"
              "      \"xmin\": -0.2500, \"xmax\": null,\n"
              "      \"ymin\": 2.0000, \"ymax\": 0.0000,\n"
              "      \"zmin\": 0.0000, \"zmax\": 100.1250\n"
              "    },\n"},
        {chr, "{\n"
              "      \"animpart\": 65535,\n"
              "      \"mtxindex\": -2,\n"
              "      \"rwdataindex\": 7\n"
              "    },\n"},
        {spot, "{\n"
               "      \"rwdataindex\": 9\n"
               "    },\n"},
        {dl, "{\n"
             "      \"numvertices\": -32768,\n"
             "      \"numcolours\": 65535,\n"
             "      \"mcount\": -32768,\n"
             "      \"rwdataindex\": 0,\n"
             "      \"opagdl_len\": 0,\n"
             "      \"xlugdl_len\": 20\n"
             "    },\n"},
    };
    for (const rodata_case& c : cases) {
        std::string text = node_text(*m, c.index);
        // Includes the empty children array, so an extra row after the rodata also fails the
        // check.
        std::string want = std::string("    \"rodata\": ") + c.rodata + "    \"children\": [\n    ]\n  }";
        EXPECT_NE(text.find(want), std::string::npos) << text;
    }
}

// Every type number's name, written out here rather than taken from the
// table the report uses.
TEST(ReportNodeTree, EveryTypeName) {
    // The last entry, 0x0118, has the low byte of a DL node but must be UNKNOWN: the report looks
    // at the whole number. The reader keeps only the low byte, so such a type can come only from a
    // record filled by hand.
    const std::vector<std::pair<std::uint16_t, const char*>> names = {
        {0, "UNKNOWN"},       {1, "CHRINFO"},       {2, "POSITION"},     {3, "UNKNOWN"},   {4, "GUNDL"},
        {5, "UNKNOWN"},       {6, "UNKNOWN"},       {7, "UNKNOWN"},      {8, "DISTANCE"},  {9, "REORDER"},
        {10, "BBOX"},         {11, "UNKNOWN"},      {12, "CHRGUNFIRE"},  {13, "UNKNOWN"},  {14, "UNKNOWN"},
        {15, "UNKNOWN"},      {16, "UNKNOWN"},      {17, "UNKNOWN"},     {18, "TOGGLE"},   {19, "UNKNOWN"},
        {20, "UNKNOWN"},      {21, "POSITIONHELD"}, {22, "STARGUNFIRE"}, {23, "HEADSPOT"}, {24, "DL"},
        {25, "TYPE19"},       {26, "UNKNOWN"},      {200, "UNKNOWN"},    {255, "UNKNOWN"}, {0x0118, "UNKNOWN"},
    };
    for (const auto& [type, name] : names) {
        auto m = blank_model();
        int i = add_node(*m, type);
        const std::string want = std::string("      {\n        \"id\": 0,\n        \"type\": \"") + name +
                                 "\",\n        \"type_num\": " + std::to_string(type) + ",\n";
        // Compares only the first rows, because the rodata that follows differs by type. The third
        // argument is the nesting level, at two spaces each, so 3 puts the opening brace at six.
        EXPECT_EQ(node_text(*m, i, 3).substr(0, want.size()), want)
            << "type " << type;
    }
}

TEST(ReportNodeTree, UndecodedTypesShowNullRodata) {
    // Some of these types have names, such as 2, 4, 9 and 25, and still show null: having a name
    // does not mean that the rodata is decoded. The name itself is taken from the library here,
    // since EveryTypeName checks it separately.
    for (std::uint16_t type : {0, 2, 3, 4, 9, 25, 26, 200}) {
        auto m = blank_model();
        int i = add_node(*m, type);
        EXPECT_EQ(node_text(*m, i, 3), std::string("      {\n"
                                                   "        \"id\": 0,\n"
                                                   "        \"type\": \"") +
                                           km::node_type_name(type) + "\",\n        \"type_num\": " +
                                           std::to_string(type) +
                                           ",\n"
                                           "        \"rodata\": null,\n"
                                           "        \"children\": [\n"
                                           "        ]\n"
                                           "      }");
    }
}

TEST(ReportNodeTree, FirstPartsEntryNamesTheNode) {
    struct part_case {
        std::vector<std::uint16_t> parts_for_node;  // entries naming node 1, in table order
        const char* rows;                           // the part rows the node shows
    };
    // Where several entries name one node, the first in table order wins, so {3, 1} shows 3.
    // Unlike the parts table, a node leaves out the part_name row when the number has no name, and
    // has no part rows at all without an entry.
    const part_case cases[] = {
        {{3, 1}, "    \"part_num\": 3,\n    \"part_name\": \"EYESCLOSED\",\n"},
        {{9, 1}, "    \"part_num\": 9,\n"},
        {{65535}, "    \"part_num\": -1,\n"},
        {{}, ""},
    };
    for (const part_case& c : cases) {
        auto m = blank_model();
        add_node(*m, km::type_position);
        int n = add_node(*m, km::type_position);
        add_part(*m, 0, 2);  // another node's entry comes first
        for (std::uint16_t p : c.parts_for_node) add_part(*m, n, p);
        // Spans from the type_num row to the rodata row, so an unexpected part row between them
        // breaks the match.
        std::string want = std::string("    \"type_num\": 2,\n") + c.rows + "    \"rodata\": null,\n";
        EXPECT_NE(node_text(*m, n).find(want), std::string::npos) << node_text(*m, n);
    }
}

TEST(ReportNodeTree, ChildrenFollowSiblingOrderUpTo64) {
    // 70 children are six more than the report writes. With sibling order reversed, the ones shown
    // are nodes 70 down to 7, so a report that followed the table's order would fail.
    auto m = blank_model();
    int root = add_node(*m, km::type_position);
    std::vector<int> kids;
    for (int i = 0; i < 70; ++i) kids.push_back(add_node(*m, km::type_position));
    // Sibling order is the reverse of index order.
    node(*m, root).child = kids.back();
    // Stops before index 0, whose next stays negative and ends the chain; the unsigned index could
    // not go below zero.
    for (std::size_t i = kids.size() - 1; i > 0; --i) node(*m, kids[i]).next = kids[i - 1];

    std::string text = node_text(*m, root);
    std::vector<int> shown;
    // Skips the colon and the space after it; stoi then stops at the comma.
    for (const std::string& l : lines_with(text, "\"id\": ")) shown.push_back(std::stoi(l.substr(l.find(':') + 2)));
    ASSERT_EQ(shown.size(), 65u);  // the root and 64 children
    for (std::size_t k = 0; k < 64; ++k) EXPECT_EQ(shown[k + 1], kids[kids.size() - 1 - k]);
    // The 64th child has no comma and closes the array.
    std::string tail = "        ]\n      }\n    ]\n  }";
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    // 64 children have 63 separators, so the comma depends on the children written and not on the
    // links that remain.
    EXPECT_EQ(occurrences(text, "\n      },\n"), 63u);
}

// Links that are not a tree: a node with children is expanded once per
// report; later appearances carry "repeated" and an empty children array.
TEST(ReportNodeTree, CycleThroughChildIsWrittenOnce) {
    auto m = blank_model();
    int a = add_node(*m, km::type_position);
    int b = add_node(*m, km::type_position);
    // The two nodes are each other's child, so a plain descent would never end. Node 0 counts as
    // expanded from the moment it is opened, not when it is finished, which is why its second
    // appearance, inside itself, is already marked.
    node(*m, a).child = b;
    node(*m, b).child = a;
    EXPECT_EQ(node_text(*m, a), R"(  {
    "id": 0,
    "type": "POSITION",
    "type_num": 2,
    "rodata": null,
    "children": [
      {
        "id": 1,
        "type": "POSITION",
        "type_num": 2,
        "rodata": null,
        "children": [
          {
            "id": 0,
            "type": "POSITION",
            "type_num": 2,
            "rodata": null,
            "repeated": true,
            "children": [
            ]
          }
        ]
      }
    ]
  })");
}

TEST(ReportNodeTree, SharedSubtreeAndSharedLeaf) {
    auto m = blank_model();
    int root = add_node(*m, km::type_position);
    int left = add_node(*m, km::type_position);
    int right = add_node(*m, km::type_position);
    int shared = add_node(*m, km::type_headspot);  // has a child
    int leaf = add_node(*m, km::type_position);    // has none
    node(*m, root).child = left;
    node(*m, left).next = right;
    node(*m, left).child = shared;
    node(*m, right).child = shared;
    node(*m, shared).child = leaf;
    // Gives the shared node part rows, to show that a repeated appearance keeps all its own rows
    // and loses only its children.
    add_part(*m, shared, 1);

    std::string text = node_text(*m, root);
    // First appearance under `left`: expanded with the leaf inside.
    EXPECT_NE(text.find("          {\n"
                        "            \"id\": 3,\n"
                        "            \"type\": \"HEADSPOT\",\n"
                        "            \"type_num\": 23,\n"
                        "            \"part_num\": 1,\n"
                        "            \"part_name\": \"HAT\",\n"
                        "            \"rodata\": {\n"
                        "              \"rwdataindex\": 0\n"
                        "            },\n"
                        "            \"children\": [\n"
                        "              {\n"
                        "                \"id\": 4,\n"),
              std::string::npos)
        << text;
    // Second appearance under `right`: rows 1 to 7, the mark, no children.
    EXPECT_NE(text.find("          {\n"
                        "            \"id\": 3,\n"
                        "            \"type\": \"HEADSPOT\",\n"
                        "            \"type_num\": 23,\n"
                        "            \"part_num\": 1,\n"
                        "            \"part_name\": \"HAT\",\n"
                        "            \"rodata\": {\n"
                        "              \"rwdataindex\": 0\n"
                        "            },\n"
                        "            \"repeated\": true,\n"
                        "            \"children\": [\n"
                        "            ]\n"
                        "          }\n"
                        "        ]\n"
                        "      }\n"
                        "    ]\n"
                        "  }"),
              std::string::npos)
        << text;
    // The leaf is written once, as it hangs only under the shared node, whose second appearance is
    // not expanded.
    EXPECT_EQ(occurrences(text, "\"id\": 4,"), 1u);
    EXPECT_EQ(occurrences(text, "\"repeated\""), 1u);

    // A shared node without children is written in full each time, unmarked.
    node(*m, left).child = leaf;
    node(*m, right).child = leaf;
    text = node_text(*m, root);
    // Repeating a node without children cannot make the output grow, so it needs no mark. The
    // search text carries the indentation of a grandchild, which is where both copies must stand.
    EXPECT_EQ(occurrences(text, "            \"id\": 4,\n            \"type\": \"POSITION\",\n"), 2u);
    EXPECT_EQ(occurrences(text, "\"repeated\""), 0u);
}

TEST(ReportNodeTree, SiblingLoopFillsTheCapAndExpandsOnce) {
    auto m = blank_model();
    int root = add_node(*m, km::type_position);
    int a = add_node(*m, km::type_position);
    int b = add_node(*m, km::type_position);
    int under_a = add_node(*m, km::type_position);
    node(*m, root).child = a;
    // Tests the other way to loop, through next. The walk along the siblings has no memory of
    // nodes already seen, and only the cap of 64 ends it.
    node(*m, a).next = b;
    node(*m, b).next = a;  // A, B, A, B, ...
    node(*m, a).child = under_a;

    std::string text = node_text(*m, root);
    std::vector<std::string> ids = lines_with(text, "\"id\": ");
    ASSERT_EQ(ids.size(), 1u + 64u + 1u);  // root, 64 gathered siblings, A's child once
    // 64 alternating places are 32 for each of the two siblings. A is expanded on its first and
    // marked on the other 31.
    EXPECT_EQ(occurrences(text, "      \"id\": 1,"), 32u);
    EXPECT_EQ(occurrences(text, "      \"id\": 2,"), 32u);
    EXPECT_EQ(occurrences(text, "\"id\": 3,"), 1u);
    EXPECT_EQ(occurrences(text, "      \"repeated\": true,\n"), 31u);  // A after its first time; B has no children
}

// Every node links to others through child and next at random: each node
// that has children is expanded exactly once, every other appearance of it
// is marked, and the output stays bounded.
TEST(ReportNodeTree, ArbitraryLinksExpandEachNodeOnce) {
    auto m = blank_model();
    // The seed is fixed and the sequence of mt19937 is set by the standard, so each run checks the
    // same graph.
    std::mt19937 rng(7);
    for (int i = 0; i < km::max_nodes; ++i) add_node(*m, km::type_position);
    for (int i = 0; i < km::max_nodes; ++i) {
        node(*m, i).child = (rng() % 4 == 0) ? -1 : static_cast<int>(rng() % km::max_nodes);
        node(*m, i).next = (rng() % 8 == 0) ? -1 : static_cast<int>(rng() % km::max_nodes);
    }
    m->root = 0;
    std::string text = inspect_text(*m);
    // Each of the 256 nodes is expanded at most once with at most 64 children, so there can be no
    // more than 1 + 256 x 64 = 16385 objects. The limit is checked before the text is split into
    // lines.
    ASSERT_LT(text.size(), 64u << 20);

    std::map<int, int> expanded;  // node -> expanded appearances
    int current = -1;
    bool repeated = false;
    int objects = 0, marked = 0;
    // Reads the report back row by row, relying on the order within an object: the id row starts
    // it and clears the flag, the repeated row may follow, and the children row comes last. The id
    // search finds only nodes, because without display lists the texture id table, whose rows also
    // have an id, is empty.
    for (const std::string& l : lines_of(text)) {
        if (l.find("\"id\": ") != std::string::npos) {
            current = std::stoi(l.substr(l.find(':') + 2));
            repeated = false;
            ++objects;
        } else if (l.find("\"repeated\": true,") != std::string::npos) {
            repeated = true;
            ++marked;
            // A mark is allowed only on a node that has children to leave out.
            EXPECT_GE(node(*m, current).child, 0);
        } else if (l.find("\"children\": [") != std::string::npos && !repeated && node(*m, current).child >= 0) {
            ++expanded[current];
        }
    }
    // Makes sure the graph did produce repeats; otherwise the checks on marked nodes would pass
    // without testing anything.
    ASSERT_GT(marked, 0);
    for (const auto& [id, count] : expanded) EXPECT_EQ(count, 1) << "node " << id;
    // Objects: the root plus the children gathered by each expanded node.
    int gathered = 0;
    // Walks the links again with the same cap of 64 to count the children each expanded node must
    // have written. The cap is needed here too, since the random next links can form loops.
    for (const auto& [id, count] : expanded) {
        int c = 0;
        for (int k = node(*m, id).child; k >= 0 && c < 64; k = node(*m, k).next) ++c;
        gathered += c;
    }
    EXPECT_EQ(objects, 1 + gathered);
    // The report ends with its closing brackets, so the text was not cut short.
    EXPECT_EQ(text.substr(text.size() - 6), "  ]\n}\n");
}

// ---------------------------------------------------------------- validation

TEST(ReportValidation, PartSlotsTakeTheLastEntry) {
    // Here the last entry for a part number decides, while a node in the tree shows the first
    // entry that names it. HUDPIECE gets nodes 7, 8 and 5 and ends at 5, so it is the position in
    // the table that counts and not the largest id. The numbers 5, 31 and 65535 have no slot and
    // must leave the five others untouched.
    auto m = blank_model();
    for (int i = 0; i < 10; ++i) add_node(*m, km::type_position);
    add_part(*m, 4, 1);
    add_part(*m, 9, 1);   // the later HAT entry decides
    add_part(*m, -1, 2);  // present, though its node was not found
    add_part(*m, 3, 5);
    add_part(*m, 3, 31);
    add_part(*m, 3, 65535);
    add_part(*m, 7, 4);
    add_part(*m, 8, 4);
    add_part(*m, 5, 4);  // HUDPIECE ends at node 5
    std::string text = validation_text(*m);
    EXPECT_NE(text.find("  \"parts\": {\n"
                        "    \"SUNGLASSES\": { \"present\": false, \"node_id\": -1 },\n"
                        "    \"HAT\": { \"present\": true, \"node_id\": 9 },\n"
                        "    \"EYESOPEN\": { \"present\": true, \"node_id\": -1 },\n"
                        "    \"EYESCLOSED\": { \"present\": false, \"node_id\": -1 },\n"
                        "    \"HUDPIECE\": { \"present\": true, \"node_id\": 5 }\n"
                        "  }\n"
                        "}\n"),
              std::string::npos)
        << text;
}

TEST(ReportValidation, CountsEveryNodeOfTheTable) {
    auto m = blank_model();
    m->skel = 0;
    // Only the count is set, with no texconfig filled in: the report prints the number as it
    // stands.
    m->numtexconfigs = 3;
    // Negative counts are added as they are, so -1, -1 and 0 give a total of -2 rather than being
    // skipped or read as unsigned.
    for (std::int16_t v : {std::int16_t{-1}, std::int16_t{-1}, std::int16_t{0}}) {
        int n = add_node(*m, km::type_dl);
        node(*m, n).numvertices = v;
    }
    add_node(*m, km::type_toggle);
    add_node(*m, km::type_toggle);
    add_node(*m, km::type_chrinfo);
    int box = add_node(*m, km::type_bbox);
    node(*m, box).numvertices = 500;  // not a DL node: ignored
    // The nodes are not linked, so the counts come from the whole table and not from a walk from
    // the root. A node of type 0 counts as well, which makes 8.
    add_node(*m, 0);
    EXPECT_EQ(validation_text(*m), R"({
  "file": "file.Z",
  "skel_head": false,
  "num_nodes": 8,
  "num_dl_nodes": 3,
  "num_toggle_nodes": 2,
  "total_vertices": -2,
  "num_texconfigs": 3,
  "parts": {
    "SUNGLASSES": { "present": false, "node_id": -1 },
    "HAT": { "present": false, "node_id": -1 },
    "EYESOPEN": { "present": false, "node_id": -1 },
    "EYESCLOSED": { "present": false, "node_id": -1 },
    "HUDPIECE": { "present": false, "node_id": -1 }
  }
}
)");
}

}  // namespace
