// Model writer: block placement, field emission and address relocation.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "builder.hpp"
#include "base/bytes.hpp"
#include "model/reader.hpp"
#include "writer/writer.hpp"

namespace {

using bytes = std::vector<std::uint8_t>;

std::unique_ptr<km::model> new_model() { return std::make_unique<km::model>(); }

// Takes the next free slot and returns its index. The first node added becomes the root, because
// root is negative until then; later nodes need attach or a hand-set link to be reached. A model
// has room for km::max_nodes nodes, and callers must stay within that.
int add_node(km::model& m, std::uint16_t type) {
    int i = m.num_nodes++;
    m.nodes[static_cast<std::size_t>(i)] = km::blank_node(i);
    m.nodes[static_cast<std::size_t>(i)].type = type;
    if (m.root < 0) m.root = i;
    return i;
}

km::model_node& node(km::model& m, int i) { return m.nodes[static_cast<std::size_t>(i)]; }

// Appends c to p's children with agreeing parent/prev/next links.
void attach(km::model& m, int p, int c) {
    // Expects c without siblings of its own, since c's next is left as it is. The search for the
    // last child ends only on a chain that ends, so tests that want loops set those links after
    // their attach calls.
    node(m, c).parent = p;
    if (node(m, p).child < 0) {
        node(m, p).child = c;
        return;
    }
    int last = node(m, p).child;
    while (node(m, last).next >= 0) last = node(m, last).next;
    node(m, last).next = c;
    node(m, c).prev = last;
}

// Neighbouring bytes differ by 13, so seed 0x11 gives 0x11, 0x1E, 0x2B. Since 13 is odd, a value
// returns only after 256 bytes, which makes a shifted or cut copy show up in a comparison.
bytes pattern(std::size_t n, std::uint8_t seed) {
    bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 13);
    return b;
}

// Commands are joined without gaps at 8 bytes each, so the address word of command k is at 8 * k +
// 4. The tests below use that formula for both record and image.
bytes commands(std::initializer_list<kt::cmd> cmds) {
    bytes b;
    for (const kt::cmd& c : cmds) b.insert(b.end(), c.begin(), c.end());
    return b;
}

km::byte_block block(const bytes& b) { return km::make_block(b); }

// Data has three forms here: nullptr leaves the texconfig without a block, an empty vector gives
// it a present block of length 0, and other vectors give it their bytes. The writer tells the
// first two apart, so the cases need both.
void add_texconfig(km::model& m, std::uint32_t ptr_raw, bool embedded, const bytes* data) {
    km::texconfig& t = m.texconfigs[static_cast<std::size_t>(m.numtexconfigs)];
    t.index = m.numtexconfigs++;
    t.ptr_raw = ptr_raw;
    t.embedded = embedded;
    if (data) t.texdata = block(*data);
}

// Appends in call order, with a node_id of -1 for a part that names no node. Sorting is left to
// emission, which also reorders this array in the record.
void add_part(km::model& m, int node_id, std::uint16_t part_num) {
    m.parts[static_cast<std::size_t>(m.numparts++)] = km::part_entry{node_id, part_num};
}

// Checked against b.length and not against b.data.size(), because the buffer is larger than the
// image: the example has 278 image bytes in a 65536-byte buffer.
std::uint32_t u32_at(const km::image_buffer& b, std::uint32_t off) {
    EXPECT_LE(off + 4, b.length) << "read past the image at " << off;
    return km::be_u32(b.data, off);
}
std::uint16_t u16_at(const km::image_buffer& b, std::uint32_t off) {
    EXPECT_LE(off + 2, b.length) << "read past the image at " << off;
    return km::be_u16(b.data, off);
}
bytes slice(const km::image_buffer& b, std::uint32_t off, std::uint32_t n) {
    EXPECT_LE(off + n, b.length);
    return bytes(b.data.begin() + off, b.data.begin() + off + n);
}
// Cuts the buffer at the image length, which leaves out the unused capacity behind it. Without the
// cut a comparison with an expected image would fail on size.
bytes image_bytes(const km::image_buffer& b) { return bytes(b.data.begin(), b.data.begin() + b.length); }

// --- the two-node model used by the worked examples ---------------------------------------------

const bytes example_vertices = pattern(32, 0x11);
const bytes example_colours = pattern(8, 0x40);
const bytes example_texdata = pattern(64, 0x90);
constexpr std::uint32_t example_vertex_origin = 0x1000;

// A DL root with a HEADSPOT child, one embedded texconfig and one part, so each kind of block that
// the writer places occurs at least once. The golden tests below spell out offsets that follow
// from these sizes, and round_trip_model builds on the node indexes 0 and 1.
std::unique_ptr<km::model> example_model() {
    auto m = new_model();
    m->skel = 13;
    m->scale = 1.5f;
    m->nummatrices = 3;
    m->rwdatalen = 2;
    int dl = add_node(*m, km::type_dl);
    int hs = add_node(*m, km::type_headspot);
    attach(*m, dl, hs);
    km::model_node& d = node(*m, dl);
    d.rwdataindex = 1;
    d.numvertices = 2;
    d.mcount = 5;
    d.numcolours = 2;
    d.vertices = block(example_vertices);
    d.has_vertex_origin = true;
    d.vertex_origin = example_vertex_origin;
    d.colours = block(example_colours);
    // One reference to texconfig 0 and one vertex command at the block's origin, so that both
    // kinds of relocation have something to change.
    d.opagdl = block(commands({kt::settimg(0x05F00000), kt::vertex(0x05000000 + example_vertex_origin), kt::end_dl()}));
    // The same texconfig reference as in the opaque list. Emission rewrites it there and leaves it
    // here, which the golden image pins down.
    d.xlugdl = block(commands({kt::settimg(0x05F00000), kt::end_dl()}));
    node(*m, hs).rwdataindex = 7;
    add_texconfig(*m, 0x05000400, true, &example_texdata);
    km::texconfig& t = m->texconfigs[0];
    t.width = 8;
    t.height = 4;
    t.texconfig_byte6 = 0xB6;
    t.format_num = 0;
    t.depth = 16;
    t.texconfig_tail = {0xA1, 0xA2, 0xA3};
    add_part(*m, hs, 2);
    return m;
}

TEST(WriterGolden, LayoutPlacesEveryBlockOfTheTwoNodeModel) {
    auto m = example_model();
    km::image_buffer buf;
    km::image_layout lay;
    ASSERT_TRUE(km::layout_image(*m, buf, lay));
    EXPECT_EQ(lay.dfs_count, 2);
    EXPECT_EQ(lay.node_pos[0], 28u);
    EXPECT_EQ(lay.node_pos[1], 52u);
    // The two node records end at 76, and DL rodata is 8-aligned, so it starts at 80. It takes 24
    // bytes and is followed by 2 bytes for the HEADSPOT, which end at 106; the vertices then move
    // up to 112.
    EXPECT_EQ(lay.rodata_pos[0], 80u);
    EXPECT_EQ(lay.rodata_pos[1], 104u);
    EXPECT_EQ(lay.vertices_pos[0], 112u);
    EXPECT_EQ(lay.colours_pos[0], 144u);
    EXPECT_EQ(lay.opagdl_pos[0], 152u);
    EXPECT_EQ(lay.xlugdl_pos[0], 176u);
    // The lists end at 176 + 16 = 192. The 12-byte table entry ends at 204, the texture data goes
    // up to 208 and ends at 272, and one part adds 4 + 2 bytes.
    EXPECT_EQ(lay.texconfigs_pos, 192u);
    EXPECT_EQ(lay.texdata_pos[0], 208u);
    EXPECT_EQ(lay.parts_pos, 272u);
    EXPECT_EQ(buf.length, 278u);
    // The data is held at its full capacity and not at the image length. 278 bytes fit the
    // starting capacity, so nothing had to grow.
    EXPECT_EQ(buf.capacity, 65536u);
    EXPECT_EQ(buf.data.size(), 65536u);
    for (std::uint8_t byte : buf.data) ASSERT_EQ(byte, 0) << "placement wrote bytes";
}

TEST(WriterGolden, EmissionWritesTheWholeImageOfTheTwoNodeModel) {
    auto m = example_model();
    km::image_buffer out;
    ASSERT_TRUE(km::serialize_model(*m, out));
    ASSERT_EQ(out.length, 278u);

    // Starts as zeros, so comparing whole images also covers alignment gaps, reserved halves and
    // empty links that nothing below sets.
    bytes want(278, 0);
    auto w32 = [&](std::uint32_t off, std::uint32_t v) { km::put_u32(want, off, v); };
    auto w16 = [&](std::uint32_t off, std::uint16_t v) { km::put_u16(want, off, v); };
    auto put = [&](std::uint32_t off, const bytes& b) { std::copy(b.begin(), b.end(), want.begin() + off); };
    // header
    w32(0, 0x0500001C); w32(4, 13); w32(8, 0x05000110); w16(12, 1); w16(14, 3);
    // The float 1.5 is 0x3FC00000. An address is 0x05000000 plus an offset in the image, so the
    // texconfig table at 192 becomes 0x050000C0, just as the root at 28 is 0x0500001C and the
    // parts at 272 are 0x05000110.
    w32(16, 0x3FC00000); w16(20, 2); w16(22, 1); w32(24, 0x050000C0);
    // node records: DL root, HEADSPOT child
    w16(28, 24); w32(32, 0x05000050); w32(48, 0x05000034);
    // The HEADSPOT record names its rodata at 104 = 0x68 and its parent at 28 = 0x1C. The root's
    // word at 48 is its child link, 28 + 20, and holds 52 = 0x34.
    w16(52, 23); w32(56, 0x05000068); w32(60, 0x0500001C);
    // DL rodata: opaque, translucent, colours, vertices, then the four counts
    w32(80, 0x05000098); w32(84, 0x050000B0); w32(88, 0x05000090); w32(92, 0x05000070);
    w16(96, 2); w16(98, 5); w16(100, 1); w16(102, 2);
    w16(104, 7);
    put(112, example_vertices);
    put(144, example_colours);
    // opaque list: reference to texconfig 0 -> its data; vertex load -> new vertex block
    put(152, commands({kt::settimg(0x050000D0), kt::vertex(0x05000070), kt::end_dl()}));
    // translucent list: references stay as they are
    put(176, commands({kt::settimg(0x05F00000), kt::end_dl()}));
    // The first word now names the placed data at 208 = 0xD0 in place of 0x05000400. The other 8
    // bytes are the width, height, byte6, format, depth and three tail bytes of the record.
    put(192, {0x05, 0x00, 0x00, 0xD0, 8, 4, 0xB6, 0, 16, 0xA1, 0xA2, 0xA3});
    put(208, example_texdata);
    w32(272, 0x05000034); w16(276, 2);

    EXPECT_EQ(image_bytes(out), want);
    // Emission must not write past the length, so the rest of the buffer is still zero.
    for (std::size_t i = out.length; i < out.data.size(); ++i) ASSERT_EQ(out.data[i], 0) << "byte " << i;

    // The relocated words stay in the record's own list; ptr_raw does not move.
    EXPECT_EQ(bytes(m->nodes[0].opagdl.bytes().begin(), m->nodes[0].opagdl.bytes().end()), slice(out, 152, 24));
    EXPECT_EQ(m->texconfigs[0].ptr_raw, 0x05000400u);
}

// --- layout edge cases ----------------------------------------------------------------------------

struct layout_case {
    const char* name;
    std::function<void(km::model&)> build;
    // Expected buf.length, which is the end of the last block without any padding after it.
    std::uint32_t length;
    // Position 0 stands for a block that was not placed; no block can start there because the
    // header does.
    std::function<void(const km::image_layout&)> check;
};

// Each case gets a fresh model and goes through layout only. That is enough to see which blocks
// get a place, in which order and at which alignment, without any bytes being written.
TEST(WriterLayout, EdgeCasesPlaceWhatTheRecordHolds) {
    const bytes v32 = pattern(32, 1), c8 = pattern(8, 2), l16 = pattern(16, 3);
    const bytes empty;
    const std::vector<layout_case> cases = {
        {"no root, no tables: header only", [](km::model&) {}, 28, [](const km::image_layout& l) { EXPECT_EQ(l.dfs_count, 0); }},
        {"no root but a texconfig table", [](km::model& m) { add_texconfig(m, 0x80001234, false, nullptr); }, 40,
         [](const km::image_layout& l) { EXPECT_EQ(l.texconfigs_pos, 28u); }},
        {"lone HEADSPOT", [](km::model& m) { add_node(m, km::type_headspot); }, 54,
         [](const km::image_layout& l) { EXPECT_EQ(l.rodata_pos[0], 52u); }},
        {"DL rodata goes to the next multiple of 8",
         [](km::model& m) {
             // The records end at 76 and the DL rodata starts at 80, while the HEADSPOT rodata can
             // follow directly at 104. With its 2 bytes the image ends at 106.
             int d = add_node(m, km::type_dl);
             attach(m, d, add_node(m, km::type_headspot));
         },
         106,
         [](const km::image_layout& l) {
             EXPECT_EQ(l.rodata_pos[0], 80u);
             EXPECT_EQ(l.rodata_pos[1], 104u);
         }},
        {"colours without vertices, opaque list without translucent",
         [&](km::model& m) {
             // A single record ends at 52 and the rodata fills 56 to 80. Colours take 80 to 88 and
             // the opaque list 88 to 104. The vertices are absent and the translucent list is
             // empty, and both report position 0.
             int d = add_node(m, km::type_dl);
             node(m, d).colours = block(c8);
             node(m, d).opagdl = block(l16);
             node(m, d).xlugdl = block(empty);
         },
         56 + 24 + 8 + 16,
         [](const km::image_layout& l) {
             EXPECT_EQ(l.vertices_pos[0], 0u);
             EXPECT_EQ(l.colours_pos[0], 80u);
             EXPECT_EQ(l.opagdl_pos[0], 88u);
             EXPECT_EQ(l.xlugdl_pos[0], 0u);
         }},
        {"empty vertex block is not placed",
         [&](km::model& m) { node(m, add_node(m, km::type_dl)).vertices = block(empty); }, 80,
         [](const km::image_layout& l) { EXPECT_EQ(l.vertices_pos[0], 0u); }},
        {"blocks of every DL follow all rodata, lists follow all vertex blocks",
         [&](km::model& m) {
             // Shows that placement goes by kind and not by node. The second DL's rodata at 104
             // comes before the first DL's vertices at 128, and both vertex blocks come before the
             // first list at 192.
             int a = add_node(m, km::type_dl), b = add_node(m, km::type_dl);
             attach(m, a, b);
             for (int i : {a, b}) {
                 node(m, i).vertices = block(v32);
                 node(m, i).opagdl = block(l16);
             }
         },
         224,
         [](const km::image_layout& l) {
             EXPECT_EQ(l.rodata_pos[0], 80u);
             EXPECT_EQ(l.rodata_pos[1], 104u);
             EXPECT_EQ(l.vertices_pos[0], 128u);
             EXPECT_EQ(l.vertices_pos[1], 160u);
             EXPECT_EQ(l.opagdl_pos[0], 192u);
             EXPECT_EQ(l.opagdl_pos[1], 208u);
         }},
        {"embedded texconfig with empty data placed last sets the length",
         [&](km::model& m) {
             // The table ends at 64, a multiple of 8, so the three empty blocks all land there.
             // They need a position even so, because the table entry of an embedded texconfig with
             // a block is set to that address.
             add_texconfig(m, 0x05000100, true, &empty);
             add_texconfig(m, 0x05000200, true, &empty);
             add_texconfig(m, 0x05000300, true, &empty);
         },
         64,
         [](const km::image_layout& l) {
             EXPECT_EQ(l.texconfigs_pos, 28u);
             EXPECT_EQ(l.texdata_pos[0], 64u);
             EXPECT_EQ(l.texdata_pos[2], 64u);
         }},
        {"embedded texconfig without data, and a non-embedded one, take no data block",
         [&](km::model& m) {
             // Neither entry qualifies: one is embedded but has no data, the other has 32 bytes
             // but is not embedded. Only the table is left, 28 + 2 * 12 = 52.
             add_texconfig(m, 0x05000100, true, nullptr);
             add_texconfig(m, 0x80000000, false, &v32);
         },
         52,
         [](const km::image_layout& l) {
             EXPECT_EQ(l.texdata_pos[0], 0u);
             EXPECT_EQ(l.texdata_pos[1], 0u);
         }},
        {"parts table after everything, 4-aligned",
         [&](km::model& m) {
             // Rodata ends at 54 and the table starts at 56, the next multiple of 4. Two addresses
             // and two numbers take 8 + 4 bytes, which gives 68.
             add_node(m, km::type_headspot);
             add_part(m, 0, 1);
             add_part(m, 0, 3);
         },
         68,
         [](const km::image_layout& l) { EXPECT_EQ(l.parts_pos, 56u); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = new_model();
        c.build(*m);
        km::image_buffer buf;
        km::image_layout lay;
        ASSERT_TRUE(km::layout_image(*m, buf, lay));
        EXPECT_EQ(buf.length, c.length);
        c.check(lay);
    }
}

// --- node records and rodata ----------------------------------------------------------------------

struct rodata_case {
    const char* name;
    // Kept at 16 bits, because the writer compares and writes the full value.
    std::uint16_t type;
    std::function<void(km::model_node&)> fill;
    std::uint32_t rodata_pos;  // 0: no block
    // Expected rodata bytes up to the end of the image, so its size also fixes the expected
    // length.
    bytes block;
};

// One node for each case, so its record is at 28 to 52 and its rodata, if it has any, is the last
// block. The decoded types are built from fields, POSITION takes a fixed 24 bytes from raw_rodata,
// and types without a layout of their own copy raw_rodata whole.
TEST(WriterEmit, RodataIsWrittenByType) {
    const bytes raw64 = pattern(64, 0x21);
    const bytes raw10 = pattern(10, 0x22);
    const bytes none;
    auto head = [](const bytes& b, std::size_t n) { return bytes(b.begin(), b.begin() + static_cast<long>(n)); };
    bytes raw10_padded = raw10;
    // The expected block for short POSITION data: 10 source bytes and 14 zeros make up the fixed
    // 24.
    raw10_padded.resize(24, 0);
    // Most blocks start at 52; only the DL moves to 56 for its 8-byte alignment. Type 0x0118 has
    // the low byte 0x18, which is 24, the DL type. A comparison of one byte would take it for a
    // DL, and its rodata at 52 shows that this does not happen. In the DISTANCE case the target is
    // node 0 itself, so the address is 0x05000000 + 28 = 0x0500001C.
    const std::vector<rodata_case> cases = {
        {"CHRINFO", km::type_chrinfo,
         [](km::model_node& n) { n.animpart = 0x1234; n.mtxindex = -2; n.chrinfo_word = 0xDEADBEEF; n.rwdataindex = 9; },
         52, {0x12, 0x34, 0xFF, 0xFE, 0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x09}},
        {"DISTANCE aimed at itself", km::type_distance,
         [](km::model_node& n) { n.near = 1.0f; n.far = -2.0f; n.target_node_id = 0; n.rwdataindex = 0xABCD; },
         52, {0x3F, 0x80, 0, 0, 0xC0, 0x00, 0, 0, 0x05, 0, 0, 0x1C, 0xAB, 0xCD}},
        {"BBOX", km::type_bbox,
         [](km::model_node& n) { n.hitpart = -1; n.xmin = 1.0f; n.xmax = 2.0f; n.ymin = -1.0f; n.ymax = 0.5f; n.zmin = 0.0f; n.zmax = 4.0f; },
         52, {0xFF, 0xFF, 0xFF, 0xFF, 0x3F, 0x80, 0, 0, 0x40, 0, 0, 0, 0xBF, 0x80, 0, 0,
              0x3F, 0, 0, 0, 0, 0, 0, 0, 0x40, 0x80, 0, 0}},
        {"TOGGLE without target", km::type_toggle,
         [](km::model_node& n) { n.target_node_id = -1; n.rwdataindex = 3; }, 52, {0, 0, 0, 0, 0, 3}},
        {"HEADSPOT", km::type_headspot, [](km::model_node& n) { n.rwdataindex = 0xFFFE; }, 52, {0xFF, 0xFE}},
        {"DL without blocks keeps its counts", km::type_dl,
         [](km::model_node& n) { n.numvertices = -1; n.mcount = 7; n.rwdataindex = 4; n.numcolours = 9; },
         56, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 7, 0, 4, 0, 9}},
        {"POSITION keeps 24 of 64 bytes", km::type_position, [&](km::model_node& n) { n.raw_rodata = block(raw64); },
         52, head(raw64, 24)},
        {"POSITION with 10 bytes is padded with zeros", km::type_position,
         [&](km::model_node& n) { n.raw_rodata = block(raw10); }, 52, raw10_padded},
        {"POSITION without rodata is a zero block", km::type_position, [](km::model_node&) {}, 52, bytes(24, 0)},
        {"undecoded type 200 copied whole", 200, [&](km::model_node& n) { n.raw_rodata = block(raw64); }, 52, raw64},
        {"type 0x0118 is not a DL", 0x0118, [&](km::model_node& n) { n.raw_rodata = block(raw10); }, 52, raw10},
        {"undecoded type without rodata", 30, [](km::model_node&) {}, 0, {}},
        {"undecoded type with empty rodata", 9, [&](km::model_node& n) { n.raw_rodata = block(none); }, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = new_model();
        int i = add_node(*m, c.type);
        c.fill(node(*m, i));
        km::image_buffer out;
        ASSERT_TRUE(km::serialize_model(*m, out));
        // node record: full 16-bit type, zero reserved half, rodata address, no links
        EXPECT_EQ(u16_at(out, 28), c.type);
        EXPECT_EQ(u16_at(out, 30), 0);
        EXPECT_EQ(u32_at(out, 32), c.rodata_pos ? 0x05000000 + c.rodata_pos : 0u);
        // The four words at 36, 40, 44 and 48 are the parent, next, prev and child links. A lone
        // node has none, and a missing link is written as zero.
        for (std::uint32_t link = 36; link < 52; link += 4) EXPECT_EQ(u32_at(out, link), 0u);
        if (c.rodata_pos) {
            // The image must end with the last rodata byte. A CHRINFO of 10 bytes gives 62, with
            // no rounding up.
            EXPECT_EQ(out.length, c.rodata_pos + c.block.size());
            EXPECT_EQ(slice(out, c.rodata_pos, static_cast<std::uint32_t>(c.block.size())), c.block);
        } else {
            EXPECT_EQ(out.length, 52u);
        }
    }
}

TEST(WriterEmit, HeaderCarriesTheRecordFields) {
    // An empty model still writes its 28-byte header. The values fill their whole fields, so a
    // wrong width or byte order shows; -0.25 is 0xBE800000. The addresses of the root, the parts
    // and the texconfig table stay zero because there is nothing to point at.
    auto m = new_model();
    m->skel = 0xCAFEF00D;
    m->scale = -0.25f;
    m->nummatrices = 0xFFFF;
    m->rwdatalen = 0x1234;
    km::image_buffer out;
    ASSERT_TRUE(km::serialize_model(*m, out));
    ASSERT_EQ(out.length, 28u);
    EXPECT_EQ(image_bytes(out), (bytes{0, 0, 0, 0, 0xCA, 0xFE, 0xF0, 0x0D, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF,
                                       0xBE, 0x80, 0, 0, 0x12, 0x34, 0, 0, 0, 0, 0, 0}));
}

// --- parts ----------------------------------------------------------------------------------------

TEST(WriterEmit, PartsAreSortedBySignedPartNumberInRecordAndImage) {
    struct parts_case {
        const char* name;
        std::vector<std::pair<int, std::uint16_t>> in;   // (node, part number)
        std::vector<std::pair<int, std::uint16_t>> out;
    };
    // The numbers count as signed 16-bit values: 0x8000 is -32768 and 0xFFFF is -1, so both go
    // before 0. Equal numbers do not keep their order. From (1, 1), (2, 1), (3, 0) the result is
    // nodes 3, 2, 1, where a stable sort would give 3, 1, 2, so replacing the sort with a stable
    // one changes the image.
    const std::vector<parts_case> cases = {
        {"3, 0, 4", {{1, 3}, {2, 0}, {3, 4}}, {{2, 0}, {1, 3}, {3, 4}}},
        {"1, 1, 0: third, second, first", {{1, 1}, {2, 1}, {3, 0}}, {{3, 0}, {2, 1}, {1, 1}}},
        {"0x8000 and up before 0", {{1, 0}, {2, 0xFFFF}, {3, 0x8000}}, {{3, 0x8000}, {2, 0xFFFF}, {1, 0}}},
        {"single entry, no node", {{-1, 4}}, {{-1, 4}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = new_model();
        int r = add_node(*m, km::type_headspot);
        // Makes nodes 1 to 3 children of the root, so they are written and the part entries have
        // real addresses to name.
        for (int k = 0; k < 3; ++k) attach(*m, r, add_node(*m, km::type_headspot));
        for (auto [n, p] : c.in) add_part(*m, n, p);
        km::image_buffer out;
        km::image_layout lay;
        // Layout and emission are called one by one here because the expected addresses come from
        // lay, which serialize_model does not hand out.
        ASSERT_TRUE(km::layout_image(*m, out, lay));
        km::emit_image(*m, out, lay);
        const std::uint32_t n = static_cast<std::uint32_t>(c.out.size());
        EXPECT_EQ(u16_at(out, 12), n);
        EXPECT_EQ(u32_at(out, 8), 0x05000000 + lay.parts_pos);
        for (std::uint32_t k = 0; k < n; ++k) {
            auto [want_node, want_part] = c.out[k];
            // The sort also has to show in the record, so that record and image agree after
            // writing.
            EXPECT_EQ(m->parts[k].node_id, want_node) << "entry " << k;
            EXPECT_EQ(m->parts[k].part_num, want_part) << "entry " << k;
            std::uint32_t want_addr = want_node < 0 ? 0 : 0x05000000 + lay.node_pos[static_cast<std::size_t>(want_node)];
            EXPECT_EQ(u32_at(out, lay.parts_pos + 4 * k), want_addr) << "entry " << k;
            // The table holds the n addresses first and then the n numbers. With three parts the
            // numbers start 12 bytes in, at 2-byte steps.
            EXPECT_EQ(u16_at(out, lay.parts_pos + 4 * n + 2 * k), want_part) << "entry " << k;
        }
    }
}

// --- texconfigs and references in display lists ---------------------------------------------------

TEST(WriterEmit, TexconfigTableAndReferencesFollowPlacedTextureData) {
    auto m = new_model();
    int d = add_node(*m, km::type_dl);
    const bytes data0 = pattern(40, 0x55), empty;
    add_texconfig(*m, 0x05001000, true, &data0);   // 0: embedded with data
    add_texconfig(*m, 0x05002000, true, nullptr);  // 1: embedded, no data
    add_texconfig(*m, 0x0E003000, false, &data0);  // 2: not embedded
    add_texconfig(*m, 0x05004000, true, &empty);   // 3: embedded, empty data
    node(*m, d).vertices = block(pattern(16, 1));
    // The low half of a reference word selects the texconfig, so 0x05F10000 still means number 0
    // while 0x05F00003 means number 3. The whole list is scanned, whatever the command byte and
    // even behind an end command, and a reference that has no placed data to name keeps its word.
    node(*m, d).opagdl = block(commands({
        kt::settimg(0x05F00000),                      // -> data of 0
        kt::command(0x00, 0, 0, 0, 0x05F10000),       // low bits of byte 5 ignored, any command byte
        kt::settimg(0x05F00001),                      // embedded without data: unchanged
        kt::settimg(0x05F00002),                      // not embedded: unchanged
        kt::end_dl(),
        kt::settimg(0x05F00003),                      // after the end command: still rewritten
        kt::settimg(0x05F00004),                      // past numtexconfigs: unchanged
        kt::settimg(0x05E00000),                      // not a reference
        kt::vertex(0x05F00000),                       // a reference in a vertex command ends at the vertices
    }));
    node(*m, d).xlugdl = block(commands({kt::settimg(0x05F00000), kt::end_dl()}));

    km::image_buffer out;
    km::image_layout lay;
    ASSERT_TRUE(km::layout_image(*m, out, lay));
    km::emit_image(*m, out, lay);
    // Taken from the layout so that the checks hold wherever the blocks land. Only texconfigs 0
    // and 3 are embedded and have a block, so only they get positions.
    const std::uint32_t tex0 = lay.texdata_pos[0], tex3 = lay.texdata_pos[3];
    ASSERT_NE(tex0, 0u);
    ASSERT_NE(tex3, 0u);
    EXPECT_EQ(tex3 % 8, 0u);
    EXPECT_EQ(out.length, tex3) << "an empty block placed last ends the image at its position";
    EXPECT_EQ(lay.texdata_pos[1], 0u);
    EXPECT_EQ(lay.texdata_pos[2], 0u);

    const std::uint32_t tab = lay.texconfigs_pos;
    // Entries are 12 bytes apart with the address first. Entries 0 and 3 get their new addresses,
    // while 1 and 2 keep their ptr_raw.
    EXPECT_EQ(u32_at(out, tab + 0), 0x05000000 + tex0);
    EXPECT_EQ(u32_at(out, tab + 12), 0x05002000u);
    EXPECT_EQ(u32_at(out, tab + 24), 0x0E003000u);
    EXPECT_EQ(u32_at(out, tab + 36), 0x05000000 + tex3);
    EXPECT_EQ(slice(out, tex0, 40), data0);
    for (int t = 0; t < 4; ++t) EXPECT_EQ(m->texconfigs[static_cast<std::size_t>(t)].embedded, t != 2);
    EXPECT_EQ(m->texconfigs[0].ptr_raw, 0x05001000u) << "the record keeps its ptr_raw";

    // One expected address word per command, in list order; the 0 is the second word of the end
    // command. The last word belongs to a vertex command, and with no vertex origin set by this
    // test it goes to the start of the vertex block.
    const std::vector<std::uint32_t> want = {0x05000000 + tex0, 0x05000000 + tex0, 0x05F00001, 0x05F00002, 0,
                                             0x05000000 + tex3, 0x05F00004, 0x05E00000,
                                             0x05000000 + lay.vertices_pos[0]};
    const std::uint32_t opa = lay.opagdl_pos[0];
    for (std::uint32_t k = 0; k < want.size(); ++k) {
        EXPECT_EQ(u32_at(out, opa + 8 * k + 4), want[k]) << "opaque command " << k;
        // The record's list must hold the same words as the image, since relocation changes the
        // model's list and not just the output.
        EXPECT_EQ(km::be_u32(node(*m, d).opagdl.bytes(), 8 * k + 4), want[k]) << "record command " << k;
    }
    EXPECT_EQ(u32_at(out, lay.xlugdl_pos[0] + 4), 0x05F00000u) << "translucent references stay";
}

// --- vertex commands ------------------------------------------------------------------------------

TEST(WriterEmit, VertexCommandsKeepTheirOffsetIntoTheVertexBlock) {
    constexpr std::uint32_t V = 0x2000;
    struct vertex_case {
        const char* name;
        bool has_origin;
        std::uint32_t word;
        std::uint32_t offset;  // expected offset from the new vertex block
    };
    // The offset is the low 24 bits of the word minus V, and it counts only within the 64-byte
    // block. 0x05002020 gives 0x2020 - 0x2000 = 32 and is kept; V + 64 gives 64, which is outside,
    // and V - 8 lies before the block. Those two, like a node without a known origin, fall back to
    // offset 0.
    const std::vector<vertex_case> cases = {
        {"block start", true, 0x05000000 + V, 0},
        {"32 bytes in", true, 0x05000000 + V + 32, 32},
        {"last byte of the block", true, 0x05000000 + V + 63, 63},
        {"segment byte plays no part", true, 0x06000000 + V + 16, 16},
        {"one past the block", true, 0x05000000 + V + 64, 0},
        {"before the block", true, 0x05000000 + V - 8, 0},
        {"no origin known", false, 0x05000000 + V + 32, 0},
        {"zero word", true, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = new_model();
        int d = add_node(*m, km::type_dl);
        km::model_node& n = node(*m, d);
        // 64 bytes at position 80, so a word 32 bytes into the block is expected as 0x05000050 +
        // 32 = 0x05000070.
        n.vertices = block(pattern(64, 9));
        n.has_vertex_origin = c.has_origin;
        n.vertex_origin = V;
        n.opagdl = block(commands({kt::vertex(c.word), kt::end_dl()}));
        n.xlugdl = block(commands({kt::vertex(c.word), kt::end_dl()}));
        km::image_buffer out;
        km::image_layout lay;
        ASSERT_TRUE(km::layout_image(*m, out, lay));
        km::emit_image(*m, out, lay);
        const std::uint32_t want = 0x05000000 + lay.vertices_pos[0] + c.offset;
        EXPECT_EQ(u32_at(out, lay.opagdl_pos[0] + 4), want);
        // Vertex commands are relocated in the translucent list too, unlike texconfig references,
        // which change in the opaque list only.
        EXPECT_EQ(u32_at(out, lay.xlugdl_pos[0] + 4), want);
        EXPECT_EQ(km::be_u32(n.opagdl.bytes(), 4), want);
        EXPECT_EQ(km::be_u32(n.xlugdl.bytes(), 4), want);
    }
}

TEST(WriterEmit, VertexCommandsOfANodeWithoutPlacedVerticesStay) {
    for (bool empty_block : {false, true}) {
        SCOPED_TRACE(empty_block ? "empty vertex block" : "no vertex block");
        auto m = new_model();
        int d = add_node(*m, km::type_dl);
        // A present block of length 0 is not placed, so it must act like no block at all: the
        // rodata address is zero and the commands keep their words.
        if (empty_block) node(*m, d).vertices = block({});
        node(*m, d).opagdl = block(commands({kt::vertex(0x05001230), kt::end_dl()}));
        km::image_buffer out;
        ASSERT_TRUE(km::serialize_model(*m, out));
        EXPECT_EQ(u32_at(out, 56 + 12), 0u) << "rodata vertex address";
        // The lone DL has its rodata at 56 to 80. With no vertices or colours the list starts at
        // 80, and its first address word is at 84.
        EXPECT_EQ(u32_at(out, 80 + 4), 0x05001230u);
    }
}

// --- walks over links that are not a tree ---------------------------------------------------------

TEST(WriterWalk, EachNodeIsCollectedOnce) {
    // Expected order: a node, then everything under its child, then its next sibling. Nodes that
    // come up a second time are left out, which is also what ends the walk on loops.
    struct walk_case {
        const char* name;
        std::function<void(km::model&)> build;
        std::vector<std::int32_t> order;
    };
    auto nodes = [](km::model& m, int count) {
        for (int i = 0; i < count; ++i) add_node(m, km::type_headspot);
    };
    const std::vector<walk_case> cases = {
        {"child is itself", [&](km::model& m) { nodes(m, 1); node(m, 0).child = 0; }, {0}},
        {"shared subtree",
         [&](km::model& m) {
             // Both children of the root lead to node 3. It is collected under node 1, followed by
             // its own child 4, and node 2 then adds only itself.
             nodes(m, 5);
             attach(m, 0, 1);
             attach(m, 0, 2);
             node(m, 1).child = 3;
             node(m, 2).child = 3;
             node(m, 3).child = 4;
         },
         {0, 1, 3, 4, 2}},
        {"sibling loop", [&](km::model& m) { nodes(m, 3); attach(m, 0, 1); attach(m, 0, 2); node(m, 2).next = 1; }, {0, 1, 2}},
        {"child chain leads back up",
         [&](km::model& m) { nodes(m, 3); attach(m, 0, 1); attach(m, 1, 2); node(m, 2).child = 0; node(m, 2).next = 1; },
         {0, 1, 2}},
        {"root's sibling and unreached nodes are left out",
         [&](km::model& m) {
             // The root's next is not followed, because the model consists of the root and what
             // lies below it. Node 2 points at the root, but nothing points at node 2.
             nodes(m, 3);
             node(m, 0).next = 1;
             node(m, 2).next = 0;
         },
         {0}},
        {"links past the table end are none", [&](km::model& m) { nodes(m, 2); node(m, 0).child = 1; node(m, 1).next = 300; node(m, 1).child = 2; }, {0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = new_model();
        c.build(*m);
        // Holds one entry for each possible node. Collecting each node at most once keeps count
        // within it even for looping links.
        std::array<std::int32_t, km::max_nodes> order{};
        std::int32_t count = 0;
        km::collect_nodes_dfs(*m, m->root, order, count);
        EXPECT_EQ(std::vector<std::int32_t>(order.begin(), order.begin() + count), c.order);
    }
}

// A full table in its two extreme shapes, 256 levels of one child each and one node with 255
// children. Both must come out complete and in index order, and the link back to the root must not
// add a node.
TEST(WriterWalk, FullTablesAsDeepChainAndAsSiblingsAreWholeAndOnce) {
    for (bool deep : {true, false}) {
        SCOPED_TRACE(deep ? "256 deep" : "256 wide");
        auto m = new_model();
        for (int i = 0; i < km::max_nodes; ++i) add_node(*m, km::type_headspot);
        for (int i = 1; i < km::max_nodes; ++i) attach(*m, deep ? i - 1 : 0, i);
        node(*m, km::max_nodes - 1).child = 0;  // and a way back to the root
        km::image_buffer out;
        km::image_layout lay;
        ASSERT_TRUE(km::layout_image(*m, out, lay));
        ASSERT_EQ(lay.dfs_count, km::max_nodes);
        for (int k = 0; k < km::max_nodes; ++k) EXPECT_EQ(lay.dfs_order[static_cast<std::size_t>(k)], k);
        // 256 records of 24 bytes follow the header. The 2-byte rodata blocks lie 4 bytes apart,
        // and the last has no padding behind it, so the total is 7194.
        EXPECT_EQ(out.length, 28u + 24u * 256u + 4u * 256u - 2u);
    }
}

TEST(WriterEmit, LinksTargetsAndPartsNamingUnwrittenNodesBecomeZero) {
    auto m = new_model();
    int root = add_node(*m, km::type_toggle);
    int dist = add_node(*m, km::type_distance);
    int sibling = add_node(*m, km::type_headspot);  // the root's next: not written
    int orphan = add_node(*m, km::type_headspot);   // reached by nothing
    // Only this call links a node below the root. The fields set after it name the sibling and the
    // orphan by hand, and each of those links, targets and parts must come out as zero, since the
    // two nodes have no place in the image.
    attach(*m, root, dist);
    node(*m, root).next = sibling;
    node(*m, root).parent = orphan;
    node(*m, root).target_node_id = sibling;
    node(*m, dist).target_node_id = orphan;
    node(*m, dist).prev = sibling;
    add_part(*m, orphan, 0);
    add_part(*m, dist, 1);

    km::image_buffer out;
    km::image_layout lay;
    ASSERT_TRUE(km::layout_image(*m, out, lay));
    km::emit_image(*m, out, lay);
    ASSERT_EQ(lay.dfs_count, 2);
    // Position 0 marks a node that is not written. Links to it are looked up through this table.
    EXPECT_EQ(lay.node_pos[static_cast<std::size_t>(sibling)], 0u);
    EXPECT_EQ(lay.node_pos[static_cast<std::size_t>(orphan)], 0u);
    // root record at 28: parent and next name unwritten nodes, child is the DISTANCE at 52
    EXPECT_EQ(u32_at(out, 28 + 8), 0u);
    EXPECT_EQ(u32_at(out, 28 + 12), 0u);
    EXPECT_EQ(u32_at(out, 28 + 20), 0x05000034u);
    // The DISTANCE keeps its parent link to the root at 28, while the prev link 8 bytes further is
    // zero because it names the unwritten sibling.
    EXPECT_EQ(u32_at(out, 52 + 8), 0x0500001Cu);
    EXPECT_EQ(u32_at(out, 52 + 16), 0u);
    EXPECT_EQ(u32_at(out, lay.rodata_pos[static_cast<std::size_t>(root)]), 0u);
    // The target comes after the two 4-byte floats near and far in DISTANCE rodata, but at offset
    // 0 in TOGGLE rodata, which the line above reads.
    EXPECT_EQ(u32_at(out, lay.rodata_pos[static_cast<std::size_t>(dist)] + 8), 0u);
    EXPECT_EQ(u32_at(out, lay.parts_pos), 0u);
    // The first part keeps its entry with a zero address, so the table still has two entries and
    // the DISTANCE is at index 1.
    EXPECT_EQ(u32_at(out, lay.parts_pos + 4), 0x05000034u);
}

// --- the buffer and its limit ---------------------------------------------------------------------

TEST(WriterBuffer, LayoutsPastTheFirstCapacityDoubleItAndKeepGapsZero) {
    struct grow_case {
        std::uint32_t raw_len;
        std::uint32_t capacity;
    };
    // The lengths come out at 60096, 70096 and 200096. The first fits the starting 65536 bytes,
    // the second needs one doubling and the third needs two.
    for (const grow_case& c : {grow_case{60001, 65536}, grow_case{70001, 131072}, grow_case{200001, 262144}}) {
        SCOPED_TRACE(c.raw_len);
        auto m = new_model();
        // Neither fill byte is zero, so the zeros expected in the gaps cannot come from the copied
        // blocks.
        const bytes raw(c.raw_len, 0xEE), tex(24, 0xDD);
        node(*m, add_node(*m, 200)).raw_rodata = block(raw);
        add_texconfig(*m, 0x05000000, true, &tex);
        km::image_buffer out;
        km::image_layout lay;
        ASSERT_TRUE(km::layout_image(*m, out, lay));
        km::emit_image(*m, out, lay);
        EXPECT_EQ(out.capacity, c.capacity);
        EXPECT_EQ(out.data.size(), c.capacity);
        const std::uint32_t raw_end = 52 + c.raw_len;
        // With 60001 raw bytes, raw_end is 60053. The table is 4-aligned at 60056, and its 12
        // bytes end at 60068, so the data goes to 60072. The loops below look at the 3 and 4 bytes
        // in between.
        const std::uint32_t tab = (raw_end + 3) / 4 * 4, data = (tab + 12 + 7) / 8 * 8;
        ASSERT_EQ(lay.texconfigs_pos, tab);
        ASSERT_EQ(lay.texdata_pos[0], data);
        ASSERT_EQ(out.length, data + 24);
        EXPECT_EQ(slice(out, 52, c.raw_len), raw);
        EXPECT_EQ(slice(out, data, 24), tex);
        for (std::uint32_t i = raw_end; i < tab; ++i) EXPECT_EQ(out.data[i], 0) << i;
        for (std::uint32_t i = tab + 12; i < data; ++i) EXPECT_EQ(out.data[i], 0) << i;
        for (std::size_t i = out.length; i < out.data.size(); ++i) ASSERT_EQ(out.data[i], 0) << i;
    }
}

TEST(WriterBuffer, PlaceBlockAlignsAndStopsAtTheLargestOffset) {
    km::image_buffer buf;
    // place_block works on a buffer that already has its first allocation, so the test sets data,
    // capacity and length by hand.
    buf.data.assign(km::initial_image_capacity, 0);
    buf.capacity = km::initial_image_capacity;
    buf.length = 29;
    // 29 goes up to 32 and the 3 bytes end at 35. The next call has size 0 but still aligns, which
    // moves the length to 40.
    EXPECT_EQ(km::place_block(buf, 4, 3), 32u);
    EXPECT_EQ(km::place_block(buf, 8, 0), 40u);
    EXPECT_EQ(buf.length, 40u);
    EXPECT_EQ(km::place_block(buf, 8, km::max_image_length - 40 + 1), 0u) << "would end one byte too far";
    EXPECT_EQ(buf.length, 40u);
    // The limit is checked before the buffer grows, so a refused block changes neither length nor
    // capacity.
    EXPECT_EQ(buf.capacity, km::initial_image_capacity);
    EXPECT_EQ(km::place_block(buf, 8, std::uint64_t{1} << 40), 0u) << "no 32-bit wrap";
    // This block is one byte shorter than the refused one and ends exactly at the limit. The
    // position is 40, which shows that the two refusals left nothing behind.
    EXPECT_EQ(km::place_block(buf, 8, km::max_image_length - 40), 40u);
    EXPECT_EQ(buf.length, km::max_image_length);
    EXPECT_EQ(buf.capacity, km::image_capacity_limit);
    EXPECT_EQ(buf.data.size(), km::image_capacity_limit);
    EXPECT_EQ(km::place_block(buf, 4, 0), 0u) << "aligning alone passes the limit";
    // Growing past the capacity limit is refused as a whole, and the buffer keeps the size it had.
    EXPECT_FALSE(km::grow_buffer(buf, std::uint64_t{km::image_capacity_limit} + 1));
    EXPECT_EQ(buf.data.size(), km::image_capacity_limit);
}

TEST(WriterBuffer, ImagesLongerThanTheLargestOffsetAreRefused) {
    // Three lists that all view one 8 MiB store: the second one already ends past the limit.
    auto store = std::make_shared<km::byte_store>(8u << 20, 0x00);
    auto m = new_model();
    int r = add_node(*m, km::type_dl);
    for (int k = 0; k < 2; ++k) attach(*m, r, add_node(*m, km::type_dl));
    // Records and rodata end at 176. The first list ends at 176 + 8 MiB and fits; the second would
    // end at 176 + 16 MiB, past the largest image.
    for (int i = 0; i < 3; ++i) node(*m, i).opagdl = km::share_block(store, 0, static_cast<std::uint32_t>(store->size()));
    add_part(*m, 2, 4);
    add_part(*m, 1, 0);

    km::image_buffer buf;
    km::image_layout lay;
    EXPECT_FALSE(km::layout_image(*m, buf, lay));
    EXPECT_LE(buf.data.size(), km::image_capacity_limit);
    EXPECT_LE(buf.capacity, km::image_capacity_limit);
    EXPECT_EQ(lay.opagdl_pos[2], 0u) << "nothing placed after the block that did not fit";

    km::image_buffer out;
    EXPECT_FALSE(km::serialize_model(*m, out));
    // The parts were added as 4, 0. Emission would have sorted them to 0, 4, so a 4 in front shows
    // that it did not run.
    EXPECT_EQ(m->parts[0].part_num, 4) << "a refused image leaves the parts as they were";
    for (int i = 0; i < 3; ++i) EXPECT_EQ(node(*m, i).opagdl.store.get(), store.get());
}

TEST(WriterBuffer, AnImageOfExactlyTheLargestLengthIsWritten) {
    // No nodes: table at 28 to 40, data at 40.
    for (std::uint32_t extra : {0u, 1u}) {
        SCOPED_TRACE(extra);
        const std::uint32_t len = km::max_image_length - 40 + extra;
        auto data = std::make_shared<km::byte_store>(len, 0x7A);
        auto m = new_model();
        // Added without data, because the block is set on the next line as a view of the large
        // store and needs no second pattern vector.
        add_texconfig(*m, 0x05000000, true, nullptr);
        m->texconfigs[0].texdata = km::share_block(data, 0, len);
        km::image_buffer out;
        bool ok = km::serialize_model(*m, out);
        // The data starts at 40, so len = max_image_length - 40 ends exactly at the limit. One
        // byte more and the model is refused.
        EXPECT_EQ(ok, extra == 0);
        if (ok) {
            EXPECT_EQ(out.length, km::max_image_length);
            EXPECT_EQ(out.data.size(), km::image_capacity_limit);
            EXPECT_EQ(out.data[40], 0x7A);
            EXPECT_EQ(out.data[km::max_image_length - 1], 0x7A);
        }
    }
}

// --- shared display lists -------------------------------------------------------------------------

TEST(WriterEmit, SharedListsAreCopiedOnlyWhenRelocationChangesThem) {
    // Three DL nodes view one list. Node a's vertex word already names a's new
    // vertex block, node b has no vertex block, node c's block lands elsewhere:
    // only c's lists may get bytes of their own.
    const bytes listed = commands({kt::vertex(0), kt::settimg(0x0A000000), kt::end_dl()});
    auto store = std::make_shared<km::byte_store>(listed.begin(), listed.end());
    auto m = new_model();
    int a = add_node(*m, km::type_dl), b = add_node(*m, km::type_dl), c = add_node(*m, km::type_dl);
    attach(*m, a, b);
    attach(*m, a, c);
    for (int i : {a, b, c}) {
        node(*m, i).opagdl = km::share_block(store, 0, static_cast<std::uint32_t>(store->size()));
        node(*m, i).xlugdl = km::share_block(store, 0, static_cast<std::uint32_t>(store->size()));
    }
    node(*m, a).vertices = block(pattern(16, 3));
    node(*m, c).vertices = block(pattern(16, 4));

    km::image_buffer out;
    km::image_layout lay;
    ASSERT_TRUE(km::layout_image(*m, out, lay));
    const std::uint32_t at_a = 0x05000000 + lay.vertices_pos[static_cast<std::size_t>(a)];
    const std::uint32_t at_c = 0x05000000 + lay.vertices_pos[static_cast<std::size_t>(c)];
    ASSERT_NE(at_a, at_c);
    // Layout has to come first, since a's vertex address is not known before it. Only a word
    // changes and not the list's length, so the positions stay valid.
    km::put_u32(*store, 4, at_a);
    // The snapshot is taken after that write, so a later difference can only come from emit_image.
    const km::byte_store before = *store;
    km::emit_image(*m, out, lay);

    EXPECT_EQ(*store, before) << "the shared bytes are never written";
    // For a the relocated word equals the one already there, and b has no placed vertices to
    // relocate to. Neither list changes, so both nodes must still view the shared store.
    for (int i : {a, b}) {
        EXPECT_EQ(node(*m, i).opagdl.store.get(), store.get()) << "node " << i;
        EXPECT_EQ(node(*m, i).xlugdl.store.get(), store.get()) << "node " << i;
    }
    // The vertices of c are at another position, so its word has to change and its lists move to
    // stores of their own. Writing in place would have changed the lists of a and b too.
    EXPECT_NE(node(*m, c).opagdl.store.get(), store.get());
    EXPECT_NE(node(*m, c).xlugdl.store.get(), store.get());
    EXPECT_EQ(km::be_u32(node(*m, c).opagdl.bytes(), 4), at_c);
    EXPECT_EQ(km::be_u32(node(*m, c).xlugdl.bytes(), 4), at_c);
    EXPECT_EQ(u32_at(out, lay.opagdl_pos[static_cast<std::size_t>(a)] + 4), at_a);
    EXPECT_EQ(u32_at(out, lay.opagdl_pos[static_cast<std::size_t>(b)] + 4), at_a);
    EXPECT_EQ(u32_at(out, lay.opagdl_pos[static_cast<std::size_t>(c)] + 4), at_c);
    EXPECT_EQ(u32_at(out, lay.xlugdl_pos[static_cast<std::size_t>(c)] + 4), at_c);
}

// --- reading the written image back ---------------------------------------------------------------

// A tree-shaped record whose node indexes are already in depth-first order, so
// the reader numbers the nodes the same way.
std::unique_ptr<km::model> round_trip_model() {
    auto m = example_model();  // 0 DL root, 1 HEADSPOT child
    int chr = add_node(*m, km::type_chrinfo);
    int dl2 = add_node(*m, km::type_dl);
    int tog = add_node(*m, km::type_toggle);
    int dist = add_node(*m, km::type_distance);
    int box = add_node(*m, km::type_bbox);
    int raw = add_node(*m, 200);
    // The walk gives 0, 1, 2, 3, 4, 5, 6, 7: node 3 lies under 2, and 6 and 7 lie under 5. A new
    // node must keep this order, or the indexes compared after reading would no longer match.
    attach(*m, 0, chr);
    attach(*m, chr, dl2);
    attach(*m, 0, tog);
    attach(*m, 0, dist);
    attach(*m, dist, box);
    attach(*m, dist, raw);
    node(*m, chr).animpart = 3;
    node(*m, chr).mtxindex = -4;
    node(*m, chr).chrinfo_word = 0x01020304;
    node(*m, chr).rwdataindex = 5;
    node(*m, dl2).vertices = block(pattern(48, 0x31));
    node(*m, dl2).numvertices = 3;
    node(*m, dl2).has_vertex_origin = true;
    node(*m, dl2).vertex_origin = 0x3000;
    // Address 0x05003010 with origin 0x3000 is 16 bytes into the 48-byte block, so the round trip
    // also covers an offset that is not zero.
    node(*m, dl2).opagdl = block(commands({kt::vertex(0x05003010), kt::texture_id(0x00ABC123, true), kt::end_dl()}));
    node(*m, tog).target_node_id = dl2;
    node(*m, tog).rwdataindex = 1;
    node(*m, dist).near = 10.0f;
    node(*m, dist).far = 200.0f;
    node(*m, dist).target_node_id = 1;
    node(*m, box).hitpart = 2;
    node(*m, box).xmax = 1.0f;
    node(*m, box).zmin = -3.0f;
    node(*m, raw).raw_rodata = block(pattern(64, 0x61));
    add_texconfig(*m, 0x80001000, false, nullptr);
    // Its number 1 is lower than the 2 of the example's part, so writing swaps the two entries and
    // the read-back has a changed order to confirm.
    add_part(*m, tog, 1);
    return m;
}

void expect_same_block(const km::byte_block& a, const km::byte_block& b, const char* what) {
    // Absent and empty blocks count as equal. An empty vertex, colour, list or raw rodata block is
    // not placed, so the image cannot tell them apart and the reader cannot restore the
    // difference.
    EXPECT_EQ(a.present && a.length, b.present && b.length) << what;
    EXPECT_EQ(bytes(a.bytes().begin(), a.bytes().end()), bytes(b.bytes().begin(), b.bytes().end())) << what;
}

TEST(WriterRoundTrip, WrittenImageReadsBackAsTheRecord) {
    auto m = round_trip_model();
    km::image_buffer out;
    ASSERT_TRUE(km::serialize_model(*m, out));
    // Takes only the image bytes; the unused capacity behind out.length is not part of the model.
    auto image = std::make_shared<km::byte_store>(out.data.begin(), out.data.begin() + out.length);

    auto back = new_model();
    km::node_diagnostics found;
    ASSERT_TRUE(km::read_model(*back, image, out.length, found));
    EXPECT_TRUE(found.empty());
    EXPECT_EQ(back->skel, m->skel);
    EXPECT_EQ(back->scale, m->scale);
    EXPECT_EQ(back->nummatrices, m->nummatrices);
    EXPECT_EQ(back->rwdatalen, m->rwdatalen);
    ASSERT_EQ(back->num_nodes, m->num_nodes);
    EXPECT_EQ(back->root, 0);
    for (int i = 0; i < m->num_nodes; ++i) {
        SCOPED_TRACE(i);
        const km::model_node &w = node(*m, i), &r = node(*back, i);
        EXPECT_EQ(r.type, w.type);
        EXPECT_EQ(r.parent, w.parent);
        EXPECT_EQ(r.next, w.next);
        EXPECT_EQ(r.prev, w.prev);
        EXPECT_EQ(r.child, w.child);
        EXPECT_EQ(r.rwdataindex, w.rwdataindex);
        EXPECT_EQ(r.animpart, w.animpart);
        EXPECT_EQ(r.mtxindex, w.mtxindex);
        EXPECT_EQ(r.chrinfo_word, w.chrinfo_word);
        // Other node types write no target into their rodata, so there is nothing to read back for
        // them.
        if (w.type == km::type_distance || w.type == km::type_toggle) {
            EXPECT_EQ(r.target_node_id, w.target_node_id);
        }
        EXPECT_EQ(r.near, w.near);
        EXPECT_EQ(r.far, w.far);
        EXPECT_EQ(r.hitpart, w.hitpart);
        EXPECT_EQ(r.xmax, w.xmax);
        EXPECT_EQ(r.zmin, w.zmin);
        EXPECT_EQ(r.numvertices, w.numvertices);
        EXPECT_EQ(r.mcount, w.mcount);
        EXPECT_EQ(r.numcolours, w.numcolours);
        expect_same_block(r.vertices, w.vertices, "vertices");
        expect_same_block(r.colours, w.colours, "colours");
        expect_same_block(r.opagdl, w.opagdl, "opaque list (relocated in the record)");
        expect_same_block(r.xlugdl, w.xlugdl, "translucent list");
        expect_same_block(r.raw_rodata, w.raw_rodata, "raw rodata");
    }
    ASSERT_EQ(back->numparts, 2);
    for (int k = 0; k < 2; ++k) {
        // Compared with the record after writing, when its parts are already in sorted order.
        EXPECT_EQ(back->parts[static_cast<std::size_t>(k)].node_id, m->parts[static_cast<std::size_t>(k)].node_id);
        EXPECT_EQ(back->parts[static_cast<std::size_t>(k)].part_num, m->parts[static_cast<std::size_t>(k)].part_num);
    }
    ASSERT_EQ(back->numtexconfigs, 2);
    // The header word at 24 is the table's address. Its offset leads to entry 0, whose first word
    // is the new data address. The comparison uses the image because the written record still has
    // its old ptr_raw of 0x05000400.
    EXPECT_EQ(back->texconfigs[0].ptr_raw, u32_at(out, u32_at(out, 24) & km::address_offset_mask));
    EXPECT_TRUE(back->texconfigs[0].embedded);
    expect_same_block(back->texconfigs[0].texdata, m->texconfigs[0].texdata, "texture data");
    EXPECT_EQ(back->texconfigs[0].texconfig_tail, m->texconfigs[0].texconfig_tail);
    EXPECT_EQ(back->texconfigs[1].ptr_raw, 0x80001000u);
    EXPECT_FALSE(back->texconfigs[1].embedded);

    // Writing what was read gives the same image: every address already points where it should.
    km::image_buffer again;
    // The second write relocates from the addresses of the first. The vertex word 16 bytes into
    // node 3's block only stays there if the reader has set that node's vertex origin; without one
    // it would fall back to the block start and the images would differ.
    ASSERT_TRUE(km::serialize_model(*back, again));
    EXPECT_EQ(image_bytes(again), image_bytes(out));
}

}  // namespace
