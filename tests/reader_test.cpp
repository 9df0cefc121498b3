#include <gtest/gtest.h>

#include <cstring>

#include "builder.hpp"
#include "folder/folder.hpp"
#include "read_helpers.hpp"

namespace {

using kt::image_builder;
using kt::read_image;

std::vector<std::uint8_t> block_bytes(const km::byte_block& b) { return {b.bytes().begin(), b.bytes().end()}; }

TEST(Reader, TooSmallImageFailsWithLength) {
    auto r = read_image(std::vector<std::uint8_t>(20, 0));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err, "error: file too small for modeldef (20 bytes)\n");
}

TEST(Reader, HeaderFieldsAndNoRoot) {
    image_builder b;
    b.skel(13).nummatrices(0xFFFF).scale(0.5f).rwdatalen(7);
    auto r = read_image(b.img);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.m->skel, 13u);
    EXPECT_EQ(r.m->nummatrices, 0xFFFF);
    EXPECT_EQ(r.m->scale, 0.5f);
    EXPECT_EQ(r.m->rwdatalen, 7);
    EXPECT_EQ(r.m->root, -1);
    EXPECT_EQ(r.m->num_nodes, 0);
}

// Children before siblings, rodata (and so targets) last in each node: R 0,
// A 1, D 2, D's target T 3, then A's sibling B 4.
TEST(Reader, NodesAreNumberedDepthFirstWithTargetsLast) {
    image_builder b;
    std::uint32_t t = b.node(km::type_headspot);
    std::uint32_t rr = b.node(km::type_chrinfo);
    std::uint32_t a = b.node(km::type_position);
    std::uint32_t d = b.node(km::type_toggle);
    std::uint32_t bb = b.node(km::type_headspot);
    b.add_child(rr, a);
    b.add_child(a, d);
    b.add_child(rr, bb);
    b.set_rodata(d, b.toggle(t, 3));
    b.root(rr);
    auto r = read_image(b.img);
    ASSERT_TRUE(r.ok);
    const auto& n = r.m->nodes;
    ASSERT_EQ(r.m->num_nodes, 5);
    EXPECT_EQ(n[0].source_offset, rr);
    EXPECT_EQ(n[1].source_offset, a);
    EXPECT_EQ(n[2].source_offset, d);
    EXPECT_EQ(n[3].source_offset, t);
    EXPECT_EQ(n[4].source_offset, bb);
    EXPECT_EQ(n[0].child, 1);
    EXPECT_EQ(n[1].next, 4);
    EXPECT_EQ(n[4].prev, 1);
    EXPECT_EQ(n[4].parent, 0);
    EXPECT_EQ(n[2].parent, 1);
    EXPECT_EQ(n[2].target_node_id, 3);
    EXPECT_EQ(n[2].rwdataindex, 3);
    EXPECT_EQ(n[3].parent, -1);  // the target's own links are all zero
}

TEST(Reader, OnlyTheLowTypeByteCounts) {
    image_builder b;
    std::uint32_t n = b.node(0x0118);
    b.root(n);
    auto r = read_image(b.img);
    EXPECT_EQ(r.m->nodes[0].type, km::type_dl);
}

TEST(Reader, CyclesAndSharedChildrenReadEachRecordOnce) {
    image_builder b;
    std::uint32_t rr = b.node(km::type_position);
    std::uint32_t a = b.node(km::type_position);
    std::uint32_t c = b.node(km::type_position);
    b.link(rr, kt::child_link, a);
    b.link(a, kt::next_link, c);
    b.link(a, kt::child_link, c);   // c reached twice
    b.link(c, kt::child_link, rr);  // and back to the root
    b.root(rr);
    auto r = read_image(b.img);
    ASSERT_EQ(r.m->num_nodes, 3);
    EXPECT_EQ(r.m->nodes[1].child, 2);
    EXPECT_EQ(r.m->nodes[1].next, 2);
    EXPECT_EQ(r.m->nodes[2].child, 0);
    EXPECT_EQ(r.err, "");
}

// The node table's limit is one rule for the reader and for the check a
// record passes before it is written: a record read whole is accepted, and
// one past the limit is refused (as is a negative count).
TEST(Reader, NodeLimitIsTheOneTheWriteCheckKeeps) {
    struct limit_case {
        int chained;    // nodes the image chains
        int read;       // nodes the reader keeps
        bool too_many;  // the reader's capacity line
    };
    for (const limit_case& c : {limit_case{255, 255, false}, limit_case{256, 256, false}, limit_case{257, 256, true}}) {
        SCOPED_TRACE(c.chained);
        image_builder b;
        std::vector<std::uint32_t> chain;
        for (int i = 0; i < c.chained; ++i) chain.push_back(b.node(km::type_position));
        for (int i = 0; i + 1 < c.chained; ++i) b.link(chain[i], kt::next_link, chain[i + 1]);
        b.root(chain[0]);
        auto r = read_image(b.img);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.m->num_nodes, c.read);
        EXPECT_EQ(r.err, c.too_many ? "error: too many nodes (max 256)\n" : "");
        const std::optional<km::fault> refused = km::check_record(*r.m);
        EXPECT_FALSE(refused) << refused->message;
    }
    auto m = std::make_unique<km::model>();
    for (const int count : {257, -1}) {
        m->num_nodes = count;
        const std::optional<km::fault> refused = km::check_record(*m);
        ASSERT_TRUE(refused) << count;
        EXPECT_EQ(refused->message, "model.json: nodes: more than 256 nodes") << count;
    }
}

TEST(Reader, CapacityAndPastEndMessages) {
    // 300 nodes chained by next: 256 read, one capacity line for the 257th.
    image_builder b;
    std::vector<std::uint32_t> chain;
    for (int i = 0; i < 300; ++i) chain.push_back(b.node(km::type_position));
    for (int i = 0; i + 1 < 300; ++i) b.link(chain[i], kt::next_link, chain[i + 1]);
    b.root(chain[0]);
    auto r = read_image(b.img);
    EXPECT_EQ(r.m->num_nodes, 256);
    EXPECT_EQ(r.m->nodes[255].next, -1);
    EXPECT_EQ(r.err, "error: too many nodes (max 256)\n");

    // A root record that passes the end: one empty node, root -1.
    image_builder p;
    p.root(p.size() - 4);
    auto rp = read_image(p.img);
    ASSERT_TRUE(rp.ok);
    EXPECT_EQ(rp.m->num_nodes, 1);
    EXPECT_EQ(rp.m->root, -1);
    EXPECT_EQ(rp.m->nodes[0].type, 0);
    EXPECT_EQ(rp.err, "error: node at 0x18 extends past EOF\n");
}

TEST(Reader, OffsetZeroLinksReadTheHeaderAsANewNodeEachTime) {
    image_builder b;
    std::uint32_t rr = b.node(km::type_position);
    std::uint32_t a = b.node(km::type_position);
    b.link(rr, kt::child_link, a);
    b.set_u32(a + kt::child_link, 0x05000000);
    b.set_u32(a + kt::next_link, 0x06000000);
    b.set_u32(a + kt::parent_link, 0x05000000);
    b.root(rr);
    // The header record, read as a node, has rr as its "rodata" word... keep it inert:
    // its type byte is offset 1 of the root address word.
    auto r = read_image(b.img);
    ASSERT_GE(r.m->num_nodes, 4);
    EXPECT_EQ(r.m->nodes[2].source_offset, 0u);
    EXPECT_EQ(r.m->nodes[1].child, 2);
    EXPECT_NE(r.m->nodes[1].next, 2);  // a second, new node for the second link
    EXPECT_EQ(r.m->nodes[static_cast<std::size_t>(r.m->nodes[1].next)].source_offset, 0u);
    EXPECT_EQ(r.m->nodes[1].parent, 2);  // a lookup finds the first one
}

TEST(Reader, DecodedRodataPerType) {
    image_builder b;
    std::uint32_t rr = b.node(km::type_chrinfo, 0);
    std::uint32_t d = b.node(km::type_distance);
    std::uint32_t x = b.node(km::type_bbox);
    std::uint32_t h = b.node(km::type_headspot);
    b.add_child(rr, d);
    b.add_child(rr, x);
    b.add_child(rr, h);
    b.set_rodata(rr, b.chrinfo(0xFFFF, -2, 0xDEADBEEF, 9));
    b.set_rodata(d, b.distance(1.5f, -0.25f, h, 4));
    b.set_rodata(x, b.bbox(-7, {1, 2, 3, 4, 5, 6}));
    b.set_rodata(h, b.headspot(11));
    b.root(rr);
    auto r = read_image(b.img);
    const auto& n = r.m->nodes;
    EXPECT_EQ(n[0].animpart, 0xFFFF);
    EXPECT_EQ(n[0].mtxindex, -2);
    EXPECT_EQ(n[0].chrinfo_word, 0xDEADBEEFu);
    EXPECT_EQ(n[0].rwdataindex, 9);
    EXPECT_EQ(n[1].near, 1.5f);
    EXPECT_EQ(n[1].far, -0.25f);
    EXPECT_EQ(n[1].target_node_id, 3);
    EXPECT_EQ(n[1].rwdataindex, 4);
    EXPECT_EQ(n[2].hitpart, -7);
    EXPECT_EQ(n[2].xmin, 1.0f);
    EXPECT_EQ(n[2].zmax, 6.0f);
    EXPECT_EQ(n[3].rwdataindex, 11);
}

TEST(Reader, TargetsWithoutRodataOrWithZeroAddressAreNone) {
    image_builder b;
    std::uint32_t rr = b.node(km::type_toggle);        // no rodata at all
    std::uint32_t d = b.node(km::type_distance);
    b.add_child(rr, d);
    b.set_rodata(d, b.distance(0, 0, 0, 0));           // target address 0
    b.root(rr);
    auto r = read_image(b.img);
    EXPECT_EQ(r.m->nodes[0].target_node_id, -1);
    EXPECT_EQ(r.m->nodes[1].target_node_id, -1);
}

TEST(Reader, DecodedRodataPastTheEndReadsZeros) {
    image_builder b;
    std::uint32_t rr = b.node(km::type_chrinfo);
    b.root(rr);
    b.set_u32(rr + kt::rodata_link, kt::addr(b.size() - 4));
    b.set_u16(b.size() - 4, 0x1234);
    b.set_u16(b.size() - 2, 0xFFFE);
    auto r = read_image(b.img);
    EXPECT_EQ(r.m->nodes[0].animpart, 0x1234);
    EXPECT_EQ(r.m->nodes[0].mtxindex, -2);
    EXPECT_EQ(r.m->nodes[0].chrinfo_word, 0u);
    EXPECT_EQ(r.m->nodes[0].rwdataindex, 0);
}

TEST(Reader, OpaqueRodataIsCutAtTheEnd) {
    struct row {
        std::uint32_t from_end;  // rodata starts this many bytes before the end (negative: past it)
        bool past;
        std::uint32_t expect;
    };
    for (row c : {row{100, false, 64}, row{10, false, 10}, row{0, false, 0}, row{8, true, 0}}) {
        image_builder b;
        std::uint32_t rr = b.node(30);
        b.filled(100, 1);
        b.root(rr);
        std::uint32_t at = c.past ? b.size() + c.from_end : b.size() - c.from_end;
        b.set_u32(rr + kt::rodata_link, kt::addr(at));
        auto r = read_image(b.img);
        const auto& raw = r.m->nodes[0].raw_rodata;
        EXPECT_TRUE(raw.present) << c.from_end;
        EXPECT_EQ(raw.length, c.expect) << c.from_end;
        if (c.expect) {
            EXPECT_EQ(raw.bytes()[0], b.img[at]);
        }
    }
}

TEST(Reader, DisplayListBlocks) {
    image_builder b;
    std::uint32_t rr = b.node(km::type_dl);
    std::uint32_t ro = b.dl({});
    std::uint32_t verts = b.filled(3 * 16, 5);
    std::uint32_t cols = b.filled(2 * 4, 9);
    std::uint32_t opa = b.display_list({kt::vertex(kt::addr(verts)), kt::end_dl(), kt::texture_id(1)});
    std::uint32_t open_end = b.display_list({kt::texture_id(1), kt::texture_id(2)});
    b.zeros(4);  // a partial command at the very end
    kt::dl_fields f;
    f.opagdl = opa;
    f.xlugdl = open_end;
    f.vertices = verts;
    f.numvertices = 3;
    f.colours = cols;
    f.numcolours = 2;
    f.mcount = -1;
    f.rwdataindex = 6;
    image_builder fields;
    std::uint32_t at = fields.dl(f);
    std::copy(fields.img.begin() + at, fields.img.begin() + at + 24, b.img.begin() + ro);
    b.set_rodata(rr, ro);
    b.root(rr);
    auto r = read_image(b.img);
    const km::model_node& n = r.m->nodes[0];
    EXPECT_EQ(n.opagdl.length, 16u);  // up to and including the end command
    EXPECT_EQ(n.xlugdl.length, 16u);  // no end command: the last whole command
    EXPECT_EQ(block_bytes(n.vertices), std::vector<std::uint8_t>(b.img.begin() + verts, b.img.begin() + verts + 48));
    EXPECT_EQ(n.colours.length, 8u);
    EXPECT_EQ(n.mcount, -1);
    EXPECT_EQ(n.rwdataindex, 6);
}

TEST(Reader, DisplayListBlockEdges) {
    struct row {
        const char* what;
        std::int16_t numvertices;
        std::uint32_t verts_from_end;
        bool expect_vertices;
        std::uint32_t expect_vertices_len;
    };
    for (row c : {row{"zero count gives an empty block", 0, 64, true, 0},
                  row{"block one byte past the end", 4, 63, false, 0},
                  row{"block ending at the end", 4, 64, true, 64},
                  row{"negative count", -1, 64, false, 0}}) {
        image_builder b;
        std::uint32_t rr = b.node(km::type_dl);
        kt::dl_fields f;
        f.numvertices = c.numvertices;
        f.opagdl = 0;
        std::uint32_t ro = b.dl(f);
        b.set_rodata(rr, ro);
        b.filled(100, 3);
        b.set_u32(ro + 12, kt::addr(b.size() - c.verts_from_end));
        b.set_u32(ro + 0, kt::addr(b.size() - 4));  // a list with less than one whole command
        b.root(rr);
        auto r = read_image(b.img);
        const km::model_node& n = r.m->nodes[0];
        EXPECT_EQ(n.vertices.present, c.expect_vertices) << c.what;
        EXPECT_EQ(n.vertices.length, c.expect_vertices_len) << c.what;
        EXPECT_EQ(n.numvertices, c.numvertices) << c.what;
        EXPECT_TRUE(n.opagdl.present) << c.what;
        EXPECT_EQ(n.opagdl.length, 0u) << c.what;
    }
}

// Lists that start inside one long run of commands share its bytes and end
// where a separate walk would end them.
TEST(Reader, ListsInsideOneRunEndAlike) {
    image_builder b;
    std::vector<std::uint32_t> nodes;
    for (int i = 0; i < 4; ++i) nodes.push_back(b.node(km::type_dl));
    for (int i = 0; i + 1 < 4; ++i) b.add_child(nodes[0], nodes[i + 1]);
    std::uint32_t run = b.display_list({kt::texture_id(1), kt::texture_id(2), kt::texture_id(3), kt::end_dl(),
                                        kt::texture_id(4), kt::end_dl()});
    std::uint32_t starts[4] = {run + 16, run, run + 8, run + 32};
    for (int i = 0; i < 4; ++i) {
        kt::dl_fields f;
        f.opagdl = starts[i];
        f.xlugdl = starts[i];
        b.set_rodata(nodes[i], b.dl(f));
    }
    b.root(nodes[0]);
    auto r = read_image(b.img);
    ASSERT_EQ(r.m->num_nodes, 4);
    std::uint32_t expect[4] = {16, 32, 24, 16};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(r.m->nodes[i].opagdl.length, expect[i]) << i;
        EXPECT_EQ(r.m->nodes[i].xlugdl.length, expect[i]) << i;
        EXPECT_EQ(r.m->nodes[i].opagdl.bytes()[0], b.img[starts[i]]) << i;
    }
}

TEST(Reader, PartsTable) {
    image_builder b;
    std::uint32_t rr = b.node(km::type_position);
    b.root(rr);
    b.parts({{rr, 2}, {0, 1}, {0x7000, 65535}});
    auto r = read_image(b.img);
    ASSERT_EQ(r.m->numparts, 3);
    EXPECT_EQ(r.m->parts[0].node_id, 0);
    EXPECT_EQ(r.m->parts[0].part_num, 2);
    EXPECT_EQ(r.m->parts[1].node_id, -1);
    EXPECT_EQ(r.m->parts[2].node_id, -1);
    EXPECT_EQ(r.m->parts[2].part_num, 65535);
}

TEST(Reader, PartsCountsAndCuts) {
    // 40 entries: 32 read, numbers taken from after all 40 addresses.
    image_builder b;
    std::uint32_t at = b.size();
    for (int i = 0; i < 40; ++i) b.zeros(4);
    for (int i = 0; i < 40; ++i) b.set_u16(b.zeros(2), static_cast<std::uint16_t>(i));
    b.set_u32(8, kt::addr(at));
    b.set_u16(12, 40);
    auto r = read_image(b.img);
    ASSERT_EQ(r.m->numparts, 32);
    EXPECT_EQ(r.m->parts[31].part_num, 31);

    // Negative count: none. A table cut by the image end: the whole entries before it.
    b.set_u16(12, 0xFFFF);
    EXPECT_EQ(read_image(b.img).m->numparts, 0);
    image_builder c;
    std::uint32_t t = c.zeros(4 * 3);
    c.zeros(2 * 2);  // the third entry's part number is missing
    c.set_u32(8, kt::addr(t));
    c.set_u16(12, 3);
    EXPECT_EQ(read_image(c.img).m->numparts, 2);
}

// A header counting more entries than the record holds is a finding, from
// one entry past the capacity on; a count at the capacity is none.
// catches: a table one entry past its capacity not reported (`count > capacity + 1`)
TEST(Reader, TablesPastTheirCapacityAreFoundFromOneEntryOn) {
    struct capacity_case {
        int parts, texconfigs;
    };
    for (const capacity_case c : {capacity_case{km::max_parts, km::max_texconfigs},
                                  capacity_case{km::max_parts + 1, km::max_texconfigs + 1},
                                  capacity_case{km::max_parts + 2, km::max_texconfigs + 2}}) {
        SCOPED_TRACE(std::to_string(c.parts) + " parts, " + std::to_string(c.texconfigs) + " texconfigs");
        image_builder b;
        b.parts(std::vector<std::pair<std::uint32_t, std::uint16_t>>(static_cast<std::size_t>(c.parts), {0, 0}));
        b.texconfigs(std::vector<kt::texconfig_fields>(static_cast<std::size_t>(c.texconfigs),
                                                       kt::texconfig_fields{0x02000000u}));
        auto m = std::make_unique<km::model>();
        km::node_diagnostics diagnostics;
        km::read_findings findings;
        ASSERT_TRUE(km::read_model(*m, std::make_shared<km::byte_store>(b.img.begin(), b.img.end()),
                                   static_cast<std::uint32_t>(b.size()), diagnostics, &findings));
        EXPECT_EQ(m->numparts, km::max_parts);
        EXPECT_EQ(m->numtexconfigs, km::max_texconfigs);
        std::vector<std::tuple<int, std::uint32_t, std::uint32_t>> capped;
        for (const km::read_finding& f : findings) {
            EXPECT_EQ(f.kind, km::read_finding_kind::table_capped);
            capped.emplace_back(f.which, f.a, f.b);
        }
        std::vector<std::tuple<int, std::uint32_t, std::uint32_t>> expected;
        if (c.parts > km::max_parts) expected.emplace_back(0, c.parts, km::max_parts);
        if (c.texconfigs > km::max_texconfigs) expected.emplace_back(1, c.texconfigs, km::max_texconfigs);
        EXPECT_EQ(capped, expected);
    }
}

TEST(Reader, Texconfigs) {
    image_builder b;
    std::uint32_t data = b.filled(2048, 1);
    std::uint32_t tail = b.filled(10, 2);
    b.texconfigs({{kt::addr(data), 32, 32, 1, 0, 16, {7, 8, 9}},
                  {0x01000123, 16, 16, 0, 2, 4, {}},
                  {kt::addr(data), 0, 5, 0, 0, 0, {}},      // below 8 bits: 64 bytes
                  {kt::addr(tail), 32, 32, 0, 0, 0, {}}});  // cut at the image end... not here
    auto r = read_image(b.img);
    ASSERT_EQ(r.m->numtexconfigs, 4);
    const auto& t = r.m->texconfigs;
    EXPECT_TRUE(t[0].embedded);
    EXPECT_EQ(t[0].texdata.length, 2048u);
    EXPECT_EQ(t[0].texconfig_byte6, 1);
    EXPECT_EQ(t[0].texconfig_tail[2], 9);
    EXPECT_FALSE(t[1].embedded);
    EXPECT_FALSE(t[1].texdata.present);
    EXPECT_EQ(t[1].ptr_raw, 0x01000123u);
    EXPECT_EQ(t[2].texdata.length, 64u);
    // 2048 bytes wanted, the image ends after the table.
    EXPECT_EQ(t[3].texdata.length, b.size() - tail);
    EXPECT_EQ(t[3].index, 3);
}

TEST(Reader, TexconfigTableAndDataPastTheEnd) {
    image_builder b;
    std::uint32_t at = b.zeros(12 * 2 + 5);  // two whole records, then part of a third
    b.set_u32(at, 0x05FFFFF0);               // embedded data far past the end
    b.set_u8(at + 8, 16);
    b.set_u32(24, kt::addr(at));
    b.set_u16(22, 100);
    auto r = read_image(b.img);
    EXPECT_EQ(r.m->numtexconfigs, 2);
    EXPECT_TRUE(r.m->texconfigs[0].texdata.present);
    EXPECT_EQ(r.m->texconfigs[0].texdata.length, 0u);
}

}  // namespace

namespace {

// A target read ahead of its place in the walk still gets the parent and
// previous-sibling links its record names, once those nodes are read.
TEST(Reader, TargetsReadEarlyKeepTheirParentAndPrevLinks) {
    image_builder b;
    std::uint32_t r = b.node(km::type_position);
    std::uint32_t a = b.node(km::type_position);
    std::uint32_t d = b.node(km::type_distance);  // a's only child, aiming at y below b2
    std::uint32_t b2 = b.node(km::type_position);
    std::uint32_t x = b.node(km::type_headspot);
    std::uint32_t y = b.node(km::type_headspot);
    b.add_child(r, a);
    b.add_child(a, d);
    b.add_child(r, b2);
    b.add_child(b2, x);
    b.add_child(b2, y);
    b.set_rodata(d, b.distance(1, 2, y, 0));
    b.root(r);
    auto rd = read_image(b.img);
    const auto& n = rd.m->nodes;
    ASSERT_EQ(rd.m->num_nodes, 6);
    EXPECT_EQ(n[3].source_offset, y);  // read as d's target, before b2 and x
    EXPECT_EQ(n[3].parent, 4);         // b2
    EXPECT_EQ(n[3].prev, 5);           // x
    EXPECT_EQ(n[5].next, 3);
}

}  // namespace

namespace {

// Embedded texture data is width x height x depth bits long, a depth of 0
// counting as 16 bits, and 64 bytes when that is under one byte; here the image goes on
// well past every size, so nothing is cut.
TEST(Reader, TextureDataSizeByDepth) {
    struct row {
        std::uint8_t width, height, depth;
        std::uint32_t length;
    };
    const row rows[] = {
        {16, 8, 0, 256}, {16, 8, 16, 256}, {16, 8, 4, 64}, {16, 8, 8, 128},
        {16, 8, 32, 512}, {16, 8, 1, 16},  {4, 4, 0, 32},  {32, 16, 0, 1024},
        {1, 1, 0, 2},     {1, 1, 4, 64},
    };
    for (const row& c : rows) {
        SCOPED_TRACE("depth " + std::to_string(c.depth) + ", " + std::to_string(c.width) + "x" + std::to_string(c.height));
        image_builder b;
        b.align(8);
        std::uint32_t data = b.filled(2048, 4);
        b.texconfigs({{.ptr_raw = kt::addr(data), .width = c.width, .height = c.height, .depth = c.depth}});
        b.filled(64, 9);
        auto r = read_image(b.img);
        ASSERT_EQ(r.m->numtexconfigs, 1);
        EXPECT_TRUE(r.m->texconfigs[0].embedded);
        EXPECT_EQ(r.m->texconfigs[0].texdata.length, c.length);
        EXPECT_EQ(block_bytes(r.m->texconfigs[0].texdata),
                  std::vector<std::uint8_t>(b.img.begin() + data, b.img.begin() + data + c.length));
    }
}

}  // namespace
