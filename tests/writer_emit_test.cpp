// Model writer, emission: the bytes written for each field and block, the
// relocation of addresses inside display lists, and the written image read
// back.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "builder.hpp"
#include "base/bytes.hpp"
#include "record_builder.hpp"
#include "writer/writer.hpp"
#include "writer_fixture.hpp"
#include "container/container.hpp"
#include "model/reader.hpp"
#include "read_helpers.hpp"

namespace {

using bytes = std::vector<std::uint8_t>;
// The test-side builders and fixtures, by their short names.
using namespace kt;

// Copies n bytes starting at off from a plain byte vector, here the source image that a test built
// itself, while slice works on the written image buffer. Nothing checks the range, so off + n must
// not pass the end of b.
std::vector<std::uint8_t> slice_of(const std::vector<std::uint8_t>& b, std::uint32_t off, std::uint32_t n) {
    return {b.begin() + off, b.begin() + off + n};
}

// Pins every byte of a small model, so any change to block order, alignment or field offsets shows
// up here. The blocks follow one another as header 0..28, node records 28..76, rodata from 80,
// vertices 112, colours 144, opaque list 152, translucent list 176, texconfig table 192, texture
// data 208 and parts table 272.
TEST(WriterGolden, EmissionWritesTheWholeImageOfTheTwoNodeModel) {
    auto m = example_model();
    km::image_buffer out;
    ASSERT_TRUE(km::serialize_model(*m, out));
    ASSERT_EQ(out.length, 278u);

    // Starting from zeros means that padding such as 76..80, 106..112 and 204..208 is compared
    // too, although no line below mentions it.
    bytes want(278, 0);
    auto w32 = [&](std::uint32_t off, std::uint32_t v) { km::put_u32(want, off, v); };
    auto w16 = [&](std::uint32_t off, std::uint16_t v) { km::put_u16(want, off, v); };
    // Copies a whole block to its place in the expected image. It does not grow want, so a block
    // has to end at or before byte 278.
    auto put = [&](std::uint32_t off, const bytes& b) { std::copy(b.begin(), b.end(), want.begin() + off); };
    // header
    w32(0, 0x0500001C); w32(4, 13); w32(8, 0x05000110); w16(12, 1); w16(14, 3);
    // The scale is written as its IEEE bits, 0x3FC00000 being 1.5. Behind it come the 16-bit
    // rwdatalen, the 16-bit texconfig count and the address of the texconfig table, 0xC0 = 192.
    w32(16, 0x3FC00000); w16(20, 2); w16(22, 1); w32(24, 0x050000C0);
    // node records: DL root, HEADSPOT child
    w16(28, 24); w32(32, 0x05000050); w32(48, 0x05000034);
    w16(52, 23); w32(56, 0x05000068); w32(60, 0x0500001C);
    // DL rodata: opaque, translucent, colours, vertices, then the four counts
    w32(80, 0x05000098); w32(84, 0x050000B0); w32(88, 0x05000090); w32(92, 0x05000070);
    // Both element counts fit the gaps between the blocks: two vertices of 16 bytes fill 112..144,
    // and two colours of 4 bytes fill 144..152.
    w16(96, 2); w16(98, 5); w16(100, 1); w16(102, 2);
    w16(104, 7);
    put(112, example_vertices);
    put(144, example_colours);
    // opaque list: reference to texconfig 0 -> its data; vertex load -> new vertex block
    put(152, commands({kt::settimg(0x050000D0), kt::vertex(0x05000070), kt::end_dl()}));
    // translucent list: references stay as they are
    put(176, commands({kt::settimg(0x05F00000), kt::end_dl()}));
    // One texconfig takes 12 bytes: the address of its data, here 0xD0 = 208, then the remaining
    // bytes as the record holds them.
    put(192, {0x05, 0x00, 0x00, 0xD0, 8, 4, 0xB6, 0, 16, 0xA1, 0xA2, 0xA3});
    // The table ends at 204 and the data starts at 208, the next multiple of eight.
    put(208, example_texdata);
    // The parts table for one entry is a 4-byte node address, 0x34 = 52 for the child, followed by
    // the 2-byte part number. That makes 6 bytes and ends the image at 278.
    w32(272, 0x05000034); w16(276, 2);

    EXPECT_EQ(image_bytes(out), want);
    // The buffer may be larger than the image. Whatever lies past length has to be zero, so stray
    // writes behind the end are caught as well.
    for (std::size_t i = out.length; i < out.data.size(); ++i) ASSERT_EQ(out.data[i], 0) << "byte " << i;

    // The relocated words stay in the record's own list; ptr_raw does not move.
    EXPECT_EQ(bytes(m->nodes[0].opagdl.bytes().begin(), m->nodes[0].opagdl.bytes().end()), slice(out, 152, 24));
    // The image holds 0x050000D0 for this texconfig while the record still holds the address it
    // came with. Code that needs the new place must take it from the image or the layout, not from
    // the record.
    EXPECT_EQ(m->texconfigs[0].ptr_raw, 0x05000400u);
}

// --- node records and rodata ----------------------------------------------------------------------

struct rodata_case {
    const char* name;
    std::uint16_t type;
    std::function<void(km::model_node&)> fill;
    // With a single node the header ends at 28 and the record at 52, so rodata starts at 52. The
    // DL block is the exception and starts at 56, the next multiple of eight.
    std::uint32_t rodata_pos;  // 0: no block
    bytes block;
};

// Each case builds a model of one node, lets fill set just the fields its type writes, and
// compares the rodata block byte for byte along with the image length.
TEST(WriterEmit, RodataIsWrittenByType) {
    const bytes raw64 = pattern(64, 0x21);
    const bytes raw10 = pattern(10, 0x22);
    const bytes none;
    // Returns the first n bytes of b. The caller keeps n within the size of b, as in 24 of 64.
    auto head = [](const bytes& b, std::size_t n) { return bytes(b.begin(), b.begin() + static_cast<long>(n)); };
    // A short POSITION block is filled up to its fixed 24 bytes, so the 10 given bytes are
    // followed by 14 zeros.
    bytes raw10_padded = raw10;
    raw10_padded.resize(24, 0);
    // The fill functions that capture by reference use the patterns above, so they must run inside
    // this test. Type 0x0118 has the low byte 0x18 = 24, the value of a DL node, and so proves
    // that the type is compared in all 16 bits. An undecoded type with no bytes gets no block at
    // all, whereas POSITION always gets its 24.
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
        // A case without a block expects address 0, not 0x05000000, because a zero word stands for
        // no target throughout the image. Position 52 gives 0x05000034.
        EXPECT_EQ(u32_at(out, 32), c.rodata_pos ? 0x05000000 + c.rodata_pos : 0u);
        // The four words are parent, next, prev and child, in that order, at 8, 12, 16 and 20
        // bytes into the record. A lone node has none of them.
        for (std::uint32_t link = 36; link < 52; link += 4) EXPECT_EQ(u32_at(out, link), 0u);
        if (c.rodata_pos) {
            // The rodata is the last block here, and the image ends directly behind it with no
            // trailing padding: a HEADSPOT block of 2 bytes gives a length of 54.
            EXPECT_EQ(out.length, c.rodata_pos + c.block.size());
            EXPECT_EQ(slice(out, c.rodata_pos, static_cast<std::uint32_t>(c.block.size())), c.block);
        } else {
            // Only the 28-byte header and the 24-byte record remain.
            EXPECT_EQ(out.length, 52u);
        }
    }
}

// A model with no nodes, parts or texconfigs is the header alone, so every address and count must
// be zero and the four set fields stand out. The values use the high bits to expose truncation or
// a wrong byte order; -0.25 is stored as 0xBE800000.
TEST(WriterEmit, HeaderCarriesTheRecordFields) {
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
    // Part numbers are held unsigned but ordered as signed 16-bit values: 0x8000 is -32768 and
    // 0xFFFF is -1, so both come before 0. Equal numbers must not change places, which calls for a
    // stable sort. In the third case, nodes 1, 3 and -1 share number 2 and keep that order after
    // the two zeros.
    const std::vector<parts_case> cases = {
        {"3, 0, 4", {{1, 3}, {2, 0}, {3, 4}}, {{2, 0}, {1, 3}, {3, 4}}},
        {"1, 1, 0: equal numbers keep their order", {{1, 1}, {2, 1}, {3, 0}}, {{3, 0}, {1, 1}, {2, 1}}},
        {"2, 0, 2, 0, 2", {{1, 2}, {2, 0}, {3, 2}, {0, 0}, {-1, 2}}, {{2, 0}, {0, 0}, {1, 2}, {3, 2}, {-1, 2}}},
        {"0x8000 and up before 0", {{1, 0}, {2, 0xFFFF}, {3, 0x8000}}, {{3, 0x8000}, {2, 0xFFFF}, {1, 0}}},
        {"single entry, no node", {{-1, 4}}, {{-1, 4}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = new_model();
        int r = add_node(*m, km::type_headspot);
        // Together with r this gives nodes 0 to 3, all reachable from node 0, so each non-negative
        // node index in the table has a written record to point at.
        for (int k = 0; k < 3; ++k) attach(*m, r, add_node(*m, km::type_headspot));
        for (auto [n, p] : c.in) add_part(*m, n, p);
        km::image_buffer out;
        km::image_layout lay;
        // layout_image fills in the positions that emit_image then writes to, so the two run in
        // this order on the same buffer and layout. The tests call them separately when they need
        // the positions, and serialize_model when only the bytes matter.
        ASSERT_TRUE(km::layout_image(*m, out, lay));
        km::emit_image(*m, out, lay);
        const std::uint32_t n = static_cast<std::uint32_t>(c.out.size());
        EXPECT_EQ(u16_at(out, 12), n);
        EXPECT_EQ(u32_at(out, 8), 0x05000000 + lay.parts_pos);
        for (std::uint32_t k = 0; k < n; ++k) {
            auto [want_node, want_part] = c.out[k];
            // The record itself ends up sorted too, not just the image, so an index into parts
            // taken before the write may name another entry afterwards.
            EXPECT_EQ(m->parts[k].node_id, want_node) << "entry " << k;
            EXPECT_EQ(m->parts[k].part_num, want_part) << "entry " << k;
            // A negative node index means the entry has no node and is written as address 0. It
            // must be tested before it is used as an index.
            std::uint32_t want_addr = want_node < 0 ? 0 : 0x05000000 + lay.node_pos[static_cast<std::size_t>(want_node)];
            // All addresses come first and all numbers after them, rather than in pairs. With
            // three entries the addresses are at 0, 4 and 8 from the table start and the numbers
            // at 12, 14 and 16.
            EXPECT_EQ(u32_at(out, lay.parts_pos + 4 * k), want_addr) << "entry " << k;
            EXPECT_EQ(u16_at(out, lay.parts_pos + 4 * n + 2 * k), want_part) << "entry " << k;
        }
    }
}

// --- texconfigs and references in display lists ---------------------------------------------------

TEST(WriterEmit, TexconfigTableAndReferencesFollowPlacedTextureData) {
    // The four texconfigs cover embedded with data, embedded without data, not embedded, and
    // embedded with an empty block. Only the first and last get a position, and only references to
    // those two may change.
    auto m = new_model();
    int d = add_node(*m, km::type_dl);
    const bytes data0 = pattern(40, 0x55), empty;
    add_texconfig(*m, 0x05001000, true, &data0);   // 0: embedded with data
    add_texconfig(*m, 0x05002000, true, nullptr);  // 1: embedded, no data
    add_texconfig(*m, 0x0E003000, false, &data0);  // 2: not embedded
    add_texconfig(*m, 0x05004000, true, &empty);   // 3: embedded, empty data
    node(*m, d).vertices = block(pattern(16, 1));
    // In a reference the low 16 bits are the texconfig index, so 0x05F00003 names entry 3. The
    // command byte does not matter except for a vertex command, which is handled by the vertex
    // rule even when its word looks like a reference.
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
    const std::uint32_t tex0 = lay.texdata_pos[0], tex3 = lay.texdata_pos[3];
    // Position 0 means not placed, since the header occupies that spot. These checks keep the
    // expected addresses below from being built on a missing block.
    ASSERT_NE(tex0, 0u);
    ASSERT_NE(tex3, 0u);
    EXPECT_EQ(tex3 % 8, 0u);
    EXPECT_EQ(out.length, tex3) << "an empty block placed last ends the image at its position";
    EXPECT_EQ(lay.texdata_pos[1], 0u);
    EXPECT_EQ(lay.texdata_pos[2], 0u);

    // Entries are 12 bytes apart. The second and third have no placed data, so they keep their raw
    // address, even though the second is marked embedded.
    const std::uint32_t tab = lay.texconfigs_pos;
    EXPECT_EQ(u32_at(out, tab + 0), 0x05000000 + tex0);
    EXPECT_EQ(u32_at(out, tab + 12), 0x05002000u);
    EXPECT_EQ(u32_at(out, tab + 24), 0x0E003000u);
    EXPECT_EQ(u32_at(out, tab + 36), 0x05000000 + tex3);
    EXPECT_EQ(slice(out, tex0, 40), data0);
    // Writing must not alter the embedded flag, not even for entry 1, which has no data to embed.
    for (int t = 0; t < 4; ++t) EXPECT_EQ(m->texconfigs[static_cast<std::size_t>(t)].embedded, t != 2);
    EXPECT_EQ(m->texconfigs[0].ptr_raw, 0x05001000u) << "the record keeps its ptr_raw";

    // Expected address words in command order. The zero belongs to the end command, and the word
    // after it shows that the pass goes on to the end of the block instead of stopping there.
    const std::vector<std::uint32_t> want = {0x05000000 + tex0, 0x05000000 + tex0, 0x05F00001, 0x05F00002, 0,
                                             0x05000000 + tex3, 0x05F00004, 0x05E00000,
                                             0x05000000 + lay.vertices_pos[0]};
    const std::uint32_t opa = lay.opagdl_pos[0];
    // A command is 8 bytes with its address word in the second half, so command 5 has its word at
    // byte 44. The image and the record must agree, because relocation changes both.
    for (std::uint32_t k = 0; k < want.size(); ++k) {
        EXPECT_EQ(u32_at(out, opa + 8 * k + 4), want[k]) << "opaque command " << k;
        EXPECT_EQ(km::be_u32(node(*m, d).opagdl.bytes(), 8 * k + 4), want[k]) << "record command " << k;
    }
    EXPECT_EQ(u32_at(out, lay.xlugdl_pos[0] + 4), 0x05F00000u) << "translucent references stay";
}

// Only an address word whose top byte is 0x05 and whose next four bits are
// all set refers to a texconfig; the same low bits in another segment (an
// external G_SETTIMG address such as 0x02F00000) are written unchanged.
TEST(WriterEmit, TexconfigReferencesNeedSegmentFive) {
    struct ref_case {
        std::uint32_t word;
        bool reference;
    };
    const ref_case cases[] = {
        {0x05F00000, true},  {0x05F00001, true},  {0x05FF0000, true},  {0x02F00000, false},
        {0x04F00000, false}, {0x06F00000, false}, {0x15F00000, false}, {0xF5F00000, false},
        {0x85F00000, false}, {0x05E00000, false}, {0x05700000, false}, {0x00F00000, false},
    };
    for (const ref_case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "0x" << c.word);
        auto m = new_model();
        int d = add_node(*m, km::type_dl);
        const bytes tex = pattern(32, 7);
        add_texconfig(*m, 0x05000100, true, &tex);
        add_texconfig(*m, 0x05000200, true, &tex);
        node(*m, d).opagdl = block(commands({kt::settimg(c.word), kt::end_dl()}));
        km::image_buffer out;
        km::image_layout lay;
        ASSERT_TRUE(km::layout_image(*m, out, lay));
        km::emit_image(*m, out, lay);
        // The index is the low half of the word alone: 0x05FF0000 still names entry 0, as the
        // lower four bits of the second byte play no part, while 0x05F00001 names entry 1.
        const std::uint32_t t = c.word & 0xFFFF;
        const std::uint32_t want = c.reference ? 0x05000000 + lay.texdata_pos[t] : c.word;
        EXPECT_EQ(u32_at(out, lay.opagdl_pos[0] + 4), want);
    }
}

// A vertex command that loads from the middle of the vertex block it was
// read with points at the same vertex of the block as written.
TEST(WriterEmit, VertexCommandsReadFromAFileKeepTheirVertex) {
    // Builds the source image by hand so that the origin of the vertex block comes from the reader
    // and is not set by the test.
    kt::image_builder b;
    const std::uint32_t dl = b.node(km::type_dl);
    const std::uint32_t ro = b.dl({});
    b.zeros(40);  // the vertex block moves when written
    const std::uint32_t verts = b.filled(4 * 16, 5);
    // The commands load from 32 bytes in, from the start, and from 64 bytes in, which is one past
    // the end of the four 16-byte vertices.
    const std::uint32_t list = b.display_list({kt::vertex(kt::addr(verts + 32)), kt::vertex(kt::addr(verts)),
                                               kt::vertex(kt::addr(verts + 64)), kt::end_dl()});
    // The list and the vertices are placed after the rodata, so their addresses can only be filled
    // in now. The offsets are those of the written DL block: opaque list at 0, vertices at 12,
    // vertex count at 16.
    b.set_u32(ro, kt::addr(list));
    b.set_u32(ro + 12, kt::addr(verts));
    b.set_u16(ro + 16, 4);
    b.set_rodata(dl, ro);
    b.root(dl);
    auto r = kt::read_image(b.img);
    ASSERT_TRUE(r.ok);
    km::image_buffer out;
    ASSERT_TRUE(km::serialize_model(*r.m, out));

    const std::uint32_t rodata = u32_at(out, 28 + 4) & km::address_offset_mask;
    const std::uint32_t written_verts = u32_at(out, rodata + 12);
    const std::uint32_t written_list = u32_at(out, rodata) & km::address_offset_mask;
    // If the block had stayed where it was, unchanged commands would pass as well and the checks
    // below would prove nothing.
    ASSERT_NE(written_verts & km::address_offset_mask, verts);
    EXPECT_EQ(slice(out, written_verts & km::address_offset_mask, 64), slice_of(b.img, verts, 64));
    // Words 4, 12 and 20 belong to the first, second and third command of the list.
    EXPECT_EQ(u32_at(out, written_list + 4), written_verts + 32);
    EXPECT_EQ(u32_at(out, written_list + 12), written_verts);
    EXPECT_EQ(u32_at(out, written_list + 20), written_verts) << "past the block: its start";
}

// POSITION keeps 24 bytes of the up to 64 it read: the rest is not written,
// so the padding after its block stays zero in the written file.
TEST(WriterEmit, BytesAfterACutOpaqueRodataBlockAreZero) {
    auto m = new_model();
    int pos = add_node(*m, km::type_position);
    int spot = add_node(*m, km::type_headspot);
    attach(*m, pos, spot);
    // Uncut, 64 bytes from 76 would reach 140 and leave 0xAA in the padding at 102 and 103, which
    // neither the HEADSPOT rodata nor the parts table covers.
    node(*m, pos).raw_rodata = block(bytes(64, 0xAA));
    node(*m, spot).rwdataindex = 0x0102;
    add_part(*m, spot, 1);
    km::image_buffer out;
    ASSERT_TRUE(km::serialize_model(*m, out));
    // Only the first length bytes are packed, as the buffer may be larger than the image. Going
    // through the container checks the bytes as they would arrive from a file.
    auto file = km::tarn_compress(std::span<const std::uint8_t>(out.data.data(), out.length));
    ASSERT_TRUE(file);
    km::fault why;
    auto back = km::unwrap_container(*file, why);
    ASSERT_TRUE(back);
    const bytes written(back->image->begin(), back->image->begin() + back->length);

    // Records at 28 and 52, POSITION rodata 76..100, HEADSPOT rodata 100..102,
    // two bytes of padding, the parts table at 104.
    bytes want(110, 0);
    km::put_u32(want, 0, 0x0500001C);
    km::put_u32(want, 8, 0x05000068);
    km::put_u16(want, 12, 1);
    km::put_u16(want, 28, km::type_position);
    km::put_u32(want, 32, 0x0500004C);
    // The links run both ways: the child word of the first record, at 48, names 52, and the parent
    // word of the second, at 60, names 28.
    km::put_u32(want, 48, 0x05000034);
    km::put_u16(want, 52, km::type_headspot);
    km::put_u32(want, 56, 0x05000064);
    km::put_u32(want, 60, 0x0500001C);
    std::fill(want.begin() + 76, want.begin() + 100, 0xAA);
    km::put_u16(want, 100, 0x0102);
    km::put_u32(want, 104, 0x05000034);
    km::put_u16(want, 108, 1);
    EXPECT_EQ(written, want);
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
    // The offset is the low part of the word minus the origin V, and it counts only when it lies
    // in 0..63. So 0x05002020 gives 32, while 0x05002040, 0x05001FF8 and 0 fall outside and load
    // from the start of the new block.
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
        n.vertices = block(pattern(64, 9));
        n.has_vertex_origin = c.has_origin;
        n.vertex_origin = V;
        // Both lists get the same command because vertex commands are relocated in the translucent
        // list too, unlike texconfig references.
        n.opagdl = block(commands({kt::vertex(c.word), kt::end_dl()}));
        n.xlugdl = block(commands({kt::vertex(c.word), kt::end_dl()}));
        km::image_buffer out;
        km::image_layout lay;
        ASSERT_TRUE(km::layout_image(*m, out, lay));
        km::emit_image(*m, out, lay);
        const std::uint32_t want = 0x05000000 + lay.vertices_pos[0] + c.offset;
        EXPECT_EQ(u32_at(out, lay.opagdl_pos[0] + 4), want);
        EXPECT_EQ(u32_at(out, lay.xlugdl_pos[0] + 4), want);
        EXPECT_EQ(km::be_u32(n.opagdl.bytes(), 4), want);
        EXPECT_EQ(km::be_u32(n.xlugdl.bytes(), 4), want);
        // Written again, the record gives the same image: each command keeps
        // its offset into the block where the first write put it
        // (catches: the vertex origin not moved to the placed block after a write).
        km::image_buffer again;
        km::image_layout again_lay;
        ASSERT_TRUE(km::layout_image(*m, again, again_lay));
        km::emit_image(*m, again, again_lay);
        EXPECT_EQ(image_bytes(again), image_bytes(out));
    }
}

// With no placed block there is nothing to point a vertex command at, so its word stays. A present
// but empty block counts the same as none.
TEST(WriterEmit, VertexCommandsOfANodeWithoutPlacedVerticesStay) {
    for (bool empty_block : {false, true}) {
        SCOPED_TRACE(empty_block ? "empty vertex block" : "no vertex block");
        auto m = new_model();
        int d = add_node(*m, km::type_dl);
        if (empty_block) node(*m, d).vertices = block({});
        node(*m, d).opagdl = block(commands({kt::vertex(0x05001230), kt::end_dl()}));
        km::image_buffer out;
        ASSERT_TRUE(km::serialize_model(*m, out));
        // The DL rodata starts at 56 with the vertex address 12 bytes in, and the list follows its
        // 24 bytes at 80.
        EXPECT_EQ(u32_at(out, 56 + 12), 0u) << "rodata vertex address";
        EXPECT_EQ(u32_at(out, 80 + 4), 0x05001230u);
    }
}

// Every node the reader found is written: the root's sibling and a node
// only a target names get walks of their own after the root's; only a node
// whose record passed the image end does not, and what names it becomes 0.
TEST(WriterEmit, NodesBesideTheRootAreWrittenAndOnlyPastEndOnesBecomeZero) {
    auto m = new_model();
    int root = add_node(*m, km::type_toggle);
    int dist = add_node(*m, km::type_distance);
    int sibling = add_node(*m, km::type_headspot);  // the root's next
    int gone = add_node(*m, km::type_headspot);     // its record passed the image end
    int target = add_node(*m, km::type_toggle);     // only dist's target names it
    int below = add_node(*m, km::type_headspot);    // the target's child
    attach(*m, root, dist);
    attach(*m, target, below);
    // The past-end node is linked as parent, as prev and from a part, so each kind of link to it
    // is checked for becoming 0.
    node(*m, gone).past_end = true;
    node(*m, root).next = sibling;
    node(*m, root).parent = gone;
    node(*m, root).target_node_id = sibling;
    node(*m, dist).target_node_id = target;
    node(*m, dist).prev = gone;
    add_part(*m, gone, 0);
    add_part(*m, below, 1);

    km::image_buffer out;
    km::image_layout lay;
    ASSERT_TRUE(km::layout_image(*m, out, lay));
    km::emit_image(*m, out, lay);
    ASSERT_EQ(lay.dfs_count, 5);
    // The child comes before the sibling, and the walk for the target, with its own child, starts
    // only after the walk from the root is finished. Index 3 is missing, so the order is 0, 1, 2,
    // 4, 5.
    EXPECT_EQ((std::vector<int>(lay.dfs_order.begin(), lay.dfs_order.begin() + 5)),
              (std::vector<int>{root, dist, sibling, target, below}));
    EXPECT_EQ(lay.node_pos[static_cast<std::size_t>(gone)], 0u);
    const auto at = [&](int i) { return 0x05000000u + lay.node_pos[static_cast<std::size_t>(i)]; };
    const std::uint32_t r = lay.node_pos[static_cast<std::size_t>(root)];
    EXPECT_EQ(u32_at(out, r + 8), 0u);                   // parent: the past-end node
    EXPECT_EQ(u32_at(out, r + 12), at(sibling));         // next
    EXPECT_EQ(u32_at(out, r + 20), at(dist));            // child
    EXPECT_EQ(u32_at(out, lay.node_pos[static_cast<std::size_t>(dist)] + 16), 0u);
    EXPECT_EQ(u32_at(out, lay.node_pos[static_cast<std::size_t>(below)] + 8), at(target));
    // A TOGGLE block begins with its target address, while a DISTANCE block has it after the two
    // floats, at byte 8.
    EXPECT_EQ(u32_at(out, lay.rodata_pos[static_cast<std::size_t>(root)]), at(sibling));
    EXPECT_EQ(u32_at(out, lay.rodata_pos[static_cast<std::size_t>(dist)] + 8), at(target));
    EXPECT_EQ(u32_at(out, lay.parts_pos), 0u);
    EXPECT_EQ(u32_at(out, lay.parts_pos + 4), at(below));
}

// No root: nothing is written, whatever the table holds.
TEST(WriterEmit, NoRootWritesNoNode) {
    auto m = new_model();
    add_node(*m, km::type_headspot);
    add_node(*m, km::type_headspot);
    // The root alone decides whether a walk starts: two usable nodes in the table do not lead to
    // any record, and only the header is written.
    m->root = -1;
    km::image_buffer out;
    km::image_layout lay;
    ASSERT_TRUE(km::layout_image(*m, out, lay));
    EXPECT_EQ(lay.dfs_count, 0);
    EXPECT_EQ(out.length, km::modeldef_size);
}

// --- shared display lists -------------------------------------------------------------------------

TEST(WriterEmit, SharedListsAreRelocatedPerNode) {
    // Three DL nodes view one list. Node a's vertex word already names a's new
    // vertex block, node b has no vertex block, node c's block lands elsewhere:
    // only c's lists change, and the others' bytes stay as they were.
    auto store = kt::shared_store(commands({kt::vertex(0), kt::settimg(0x0A000000), kt::end_dl()}));
    auto m = new_model();
    int a = add_node(*m, km::type_dl), b = add_node(*m, km::type_dl), c = add_node(*m, km::type_dl);
    attach(*m, a, b);
    attach(*m, a, c);
    // Both lists of all three nodes view the same bytes, so a relocation done in place for one
    // node would show up in the other five views.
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
    // This has to sit between layout and emission: the address is known only once the layout
    // exists, and emission must already find it in the list. It writes to the store directly, so
    // all six views see it.
    km::put_u32(*store, 4, at_a);
    const bytes before = kt::bytes_of(*store);
    km::emit_image(*m, out, lay);

    EXPECT_EQ(kt::bytes_of(*store), before) << "the shared bytes are never written";
    for (int i : {a, b}) {
        EXPECT_EQ(bytes(node(*m, i).opagdl.bytes().begin(), node(*m, i).opagdl.bytes().end()), before) << "node " << i;
        EXPECT_EQ(bytes(node(*m, i).xlugdl.bytes().begin(), node(*m, i).xlugdl.bytes().end()), before) << "node " << i;
    }
    // Node c needs another address than the shared word holds, so its lists must get bytes of
    // their own before they are changed.
    EXPECT_EQ(km::be_u32(node(*m, c).opagdl.bytes(), 4), at_c);
    EXPECT_EQ(km::be_u32(node(*m, c).xlugdl.bytes(), 4), at_c);
    EXPECT_EQ(u32_at(out, lay.opagdl_pos[static_cast<std::size_t>(a)] + 4), at_a);
    // With no vertex block, b has its shared word written as it stands, and that word is the
    // address of a's block.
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
    // The walk gives 0, 1, 2, 3, 4, 5, 6, 7 with these links: the root has children 1, 2, 4 and 5,
    // node 2 has 3, and node 5 has 6 and 7. A node added here has to keep that order, or the
    // comparison by index in the round trip no longer lines up.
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
    // The vertex word is 0x10 past the origin 0x3000, so it names the second of the three vertices
    // and must still do so after the write.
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
    // The added entry has a lower number than the one from the example model, so writing swaps the
    // two.
    add_part(*m, tog, 1);
    return m;
}

// An absent block and a present but empty one count as equal, since the image cannot tell them
// apart.
void expect_same_block(const km::byte_block& a, const km::byte_block& b, const char* what) {
    EXPECT_EQ(a.present && a.length, b.present && b.length) << what;
    EXPECT_EQ(bytes(a.bytes().begin(), a.bytes().end()), bytes(b.bytes().begin(), b.bytes().end())) << what;
}

TEST(WriterRoundTrip, WrittenImageReadsBackAsTheRecord) {
    auto m = round_trip_model();
    km::image_buffer out;
    ASSERT_TRUE(km::serialize_model(*m, out));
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
    // The record is compared as it stands after the write, with its lists relocated and its parts
    // sorted, which is why it can match what was read back.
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
        EXPECT_EQ(back->parts[static_cast<std::size_t>(k)].node_id, m->parts[static_cast<std::size_t>(k)].node_id);
        EXPECT_EQ(back->parts[static_cast<std::size_t>(k)].part_num, m->parts[static_cast<std::size_t>(k)].part_num);
    }
    ASSERT_EQ(back->numtexconfigs, 2);
    // The embedded pointer now names where the texture data was written.
    EXPECT_EQ(back->texconfigs[0].ptr_raw >> 24, 0x05u);
    // The record keeps its old ptr_raw, so the two pointers are not compared; the new one is
    // followed into the image and the bytes found there are checked.
    EXPECT_EQ(slice(out, back->texconfigs[0].ptr_raw & km::address_offset_mask,
                    static_cast<std::uint32_t>(example_texdata.size())),
              example_texdata);
    EXPECT_TRUE(back->texconfigs[0].embedded);
    expect_same_block(back->texconfigs[0].texdata, m->texconfigs[0].texdata, "texture data");
    EXPECT_EQ(back->texconfigs[0].texconfig_tail, m->texconfigs[0].texconfig_tail);
    EXPECT_EQ(back->texconfigs[1].ptr_raw, 0x80001000u);
    EXPECT_FALSE(back->texconfigs[1].embedded);

    // Writing what was read gives the same image: every address already points where it should.
    km::image_buffer again;
    // This also covers the vertex origin set by the reader: the vertex command has to resolve to
    // the same offset again, or the second image would differ.
    ASSERT_TRUE(km::serialize_model(*back, again));
    EXPECT_EQ(image_bytes(again), image_bytes(out));
}

}  // namespace
