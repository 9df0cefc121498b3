// Model writer, placement: where each block of a record goes, the
// depth-first walk that decides which nodes are written, and the image
// buffer with its 16 MiB limit.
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

namespace {

using bytes = std::vector<std::uint8_t>;
// The test-side builders and fixtures, by their short names.
using namespace kt;

// The offsets follow from one another. The 28-byte header and two 24-byte node records end at 76.
// DL rodata is 8-aligned, so it starts at 80 and ends at 104, and the 2 bytes of HEADSPOT rodata
// end at 106. Vertices go to 112, colours to 144, the 24-byte opaque list to 152 and the 16-byte
// translucent list to 176.
TEST(WriterGolden, LayoutPlacesEveryBlockOfTheTwoNodeModel) {
    auto m = example_model();
    km::image_buffer buf;
    km::image_layout lay;
    ASSERT_TRUE(km::layout_image(*m, buf, lay));
    EXPECT_EQ(lay.dfs_count, 2);
    EXPECT_EQ(lay.node_pos[0], 28u);
    EXPECT_EQ(lay.node_pos[1], 52u);
    EXPECT_EQ(lay.rodata_pos[0], 80u);
    EXPECT_EQ(lay.rodata_pos[1], 104u);
    EXPECT_EQ(lay.vertices_pos[0], 112u);
    EXPECT_EQ(lay.colours_pos[0], 144u);
    EXPECT_EQ(lay.opagdl_pos[0], 152u);
    EXPECT_EQ(lay.xlugdl_pos[0], 176u);
    // One 12-byte table entry ends at 204, so the texture data moves up to 208. Its 64 bytes end
    // at 272, where the single part takes a 4-byte address and a 2-byte number: 278.
    EXPECT_EQ(lay.texconfigs_pos, 192u);
    EXPECT_EQ(lay.texdata_pos[0], 208u);
    EXPECT_EQ(lay.parts_pos, 272u);
    EXPECT_EQ(buf.length, 278u);
    // Layout sizes the buffer to the exact image length but leaves the content to emit_image, so
    // the bytes are still zero at this point.
    EXPECT_EQ(buf.data.size(), 278u);
    for (std::uint8_t byte : buf.data) ASSERT_EQ(byte, 0) << "placement wrote bytes";
}

// --- layout edge cases ----------------------------------------------------------------------------

struct layout_case {
    const char* name;
    std::function<void(km::model&)> build;
    // Expected buf.length. Some cases give it as a sum, such as 56 + 24 + 8 + 16, to show which
    // block adds what.
    std::uint32_t length;
    // Looks at single positions once the length has been compared. Position 0 stands for a block
    // that was not placed.
    std::function<void(const km::image_layout&)> check;
};

TEST(WriterLayout, EdgeCasesPlaceWhatTheRecordHolds) {
    // These blocks are declared before the table because several build lambdas capture them by
    // reference. l16 closes with an end command, so it is placed at its own 16 bytes.
    const bytes v32 = pattern(32, 1), c8 = pattern(8, 2), l16 = commands({kt::vertex(0), kt::end_dl()});
    const bytes unended = commands({kt::vertex(0), kt::vertex(8)});
    // A present block of length 0, which is not the same as no block: an embedded texconfig with
    // empty data still gets a position, while one built with nullptr gets none.
    const bytes empty;
    const std::vector<layout_case> cases = {
        {"no root, no tables: header only", [](km::model&) {}, 28, [](const km::image_layout& l) { EXPECT_EQ(l.dfs_count, 0); }},
        {"no root but a texconfig table", [](km::model& m) { add_texconfig(m, 0x80001234, false, nullptr); }, 40,
         [](const km::image_layout& l) { EXPECT_EQ(l.texconfigs_pos, 28u); }},
        {"lone HEADSPOT", [](km::model& m) { add_node(m, km::type_headspot); }, 54,
         [](const km::image_layout& l) { EXPECT_EQ(l.rodata_pos[0], 52u); }},
        {"DL rodata goes to the next multiple of 8",
         [](km::model& m) {
             // Two node records end at 28 + 48 = 76, which is no multiple of 8. The DL rodata
             // therefore takes 80 to 104, and the HEADSPOT adds 2 bytes.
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
             // A lone DL has its record at 28 to 52 and its rodata at 56 to 80. With no vertices
             // the colours start right there, the list follows at 88 and ends at 104, and the
             // empty translucent list keeps position 0.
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
        {"a list whose last command is no end command takes 8 more bytes",
         [&](km::model& m) {
             // Each 16-byte list needs 24 bytes with the added end command. The second one starts
             // at 80 + 24 = 104 and the image ends at 128.
             int d = add_node(m, km::type_dl);
             node(m, d).opagdl = block(unended);
             node(m, d).xlugdl = block(unended);
         },
         56 + 24 + 24 + 24,
         [](const km::image_layout& l) {
             EXPECT_EQ(l.opagdl_pos[0], 80u);
             EXPECT_EQ(l.xlugdl_pos[0], 104u);
         }},
        // catches: a list shorter than one command written without an end command
        {"a list shorter than one command takes a whole end command after it",
         [&](km::model& m) { node(m, add_node(m, km::type_dl)).opagdl = block(pattern(5, 3)); }, 56 + 24 + 5 + 8,
         [](const km::image_layout& l) { EXPECT_EQ(l.opagdl_pos[0], 80u); }},
        {"empty vertex block is not placed",
         [&](km::model& m) { node(m, add_node(m, km::type_dl)).vertices = block(empty); }, 80,
         [](const km::image_layout& l) { EXPECT_EQ(l.vertices_pos[0], 0u); }},
        {"blocks of every DL follow all rodata, lists follow all vertex blocks",
         [&](km::model& m) {
             // Blocks are grouped by kind first and by node second. The two rodata blocks end at
             // 128, the two vertex blocks fill 128 to 192, and only then come the two 16-byte
             // lists.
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
             // Three 12-byte entries end at 28 + 36 = 64, already a multiple of 8. The empty
             // blocks add nothing, so they share position 64 and the length stays there.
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
             // A data block takes both the embedded flag and data. The first entry lacks the data,
             // the second lacks the flag, so the image ends with the table at 28 + 24 = 52.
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
             // The HEADSPOT rodata ends at 54, which moves the table to 56. Two parts take 2 * 4
             // bytes of addresses and 2 * 2 of numbers, ending at 68.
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

// --- walks over links that are not a tree ---------------------------------------------------------

TEST(WriterWalk, EachNodeIsCollectedOnce) {
    // The expected order is a node, then the whole subtree under its child, then its next sibling.
    // A node met again is skipped together with whatever hangs below it.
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
             // Nodes 1 and 2 both name 3 as their child. The walk reaches 3 and 4 through node 1,
             // so node 2 finds its child already collected and comes last.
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
        // One slot for each possible node is enough, because a node is entered at most once
        // whatever the links look like.
        std::array<std::int32_t, km::max_nodes> order{};
        std::int32_t count = 0;
        km::collect_nodes_dfs(*m, m->root, order, count);
        EXPECT_EQ(std::vector<std::int32_t>(order.begin(), order.begin() + count), c.order);
    }
}

// Both shapes give the order 0, 1, 2 and so on. The deep one would show a limit on depth, the wide
// one a limit on the number of siblings.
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
        // HEADSPOT rodata is 2 bytes at 4-byte steps. The last one has no padding after it, hence
        // the - 2: 28 + 6144 + 1024 - 2 = 7194.
        EXPECT_EQ(out.length, 28u + 24u * 256u + 4u * 256u - 2u);
    }
}

// --- the buffer and its limit ---------------------------------------------------------------------

TEST(WriterBuffer, TheBufferIsTheImageLengthAndGapsAreZero) {
    for (const std::uint32_t raw_len : {60001u, 70001u, 200001u}) {
        SCOPED_TRACE(raw_len);
        auto m = new_model();
        // The fill bytes are not zero, so a zero found in a gap cannot be a copied byte.
        const bytes raw(raw_len, 0xEE), tex(24, 0xDD);
        node(*m, add_node(*m, 200)).raw_rodata = block(raw);
        add_texconfig(*m, 0x05000000, true, &tex);
        km::image_buffer out;
        km::image_layout lay;
        ASSERT_TRUE(km::layout_image(*m, out, lay));
        km::emit_image(*m, out, lay);
        const std::uint32_t raw_end = 52 + raw_len;
        // For 60001 raw bytes, raw_end is 60053, the table goes to 60056 and the data to 60072.
        // That leaves gaps of 3 and 4 bytes to look at below.
        const std::uint32_t tab = (raw_end + 3) / 4 * 4, data = (tab + 12 + 7) / 8 * 8;
        ASSERT_EQ(lay.texconfigs_pos, tab);
        ASSERT_EQ(lay.texdata_pos[0], data);
        ASSERT_EQ(out.length, data + 24);
        EXPECT_EQ(out.data.size(), out.length);
        EXPECT_EQ(slice(out, 52, raw_len), raw);
        EXPECT_EQ(slice(out, data, 24), tex);
        for (std::uint32_t i = raw_end; i < tab; ++i) EXPECT_EQ(out.data[i], 0) << i;
        for (std::uint32_t i = tab + 12; i < data; ++i) EXPECT_EQ(out.data[i], 0) << i;
    }
}

TEST(WriterBuffer, PlaceBlockAlignsAndStopsAtTheLargestOffset) {
    km::image_buffer buf;
    // An odd start makes both alignments visible: 29 goes up to 32, the 3 bytes end at 35, and a
    // block of size 0 still moves the length up to 40.
    buf.length = 29;
    EXPECT_EQ(km::place_block(buf, 4, 3), 32u);
    EXPECT_EQ(km::place_block(buf, 8, 0), 40u);
    EXPECT_EQ(buf.length, 40u);
    EXPECT_EQ(km::place_block(buf, 8, km::max_image_length - 40 + 1), 0u) << "would end one byte too far";
    // A refused block returns 0 and leaves the length alone, so the later call that fits can still
    // start at 40.
    EXPECT_EQ(buf.length, 40u);
    EXPECT_EQ(km::place_block(buf, 8, std::uint64_t{1} << 40), 0u) << "no 32-bit wrap";
    EXPECT_EQ(km::place_block(buf, 8, km::max_image_length - 40), 40u);
    EXPECT_EQ(buf.length, km::max_image_length);
    EXPECT_EQ(km::place_block(buf, 4, 0), 0u) << "aligning alone passes the limit";
    EXPECT_EQ(buf.length, km::max_image_length);
    EXPECT_TRUE(buf.data.empty()) << "placing allocates nothing";
}

TEST(WriterBuffer, ImagesLongerThanTheLargestOffsetAreRefused) {
    // Three lists that all view one 8 MiB store: the second one already ends past the limit.
    auto store = kt::shared_store(bytes(8u << 20, 0x00));
    auto m = new_model();
    int r = add_node(*m, km::type_dl);
    for (int k = 0; k < 2; ++k) attach(*m, r, add_node(*m, km::type_dl));
    // Three records and three DL rodata blocks end at 176, so the first list fits. The second
    // starts past 8 MiB and is 8 MiB long itself, which takes its end beyond the limit.
    for (int i = 0; i < 3; ++i) node(*m, i).opagdl = km::share_block(store, 0, static_cast<std::uint32_t>(store->size()));
    add_part(*m, 2, 4);
    add_part(*m, 1, 0);

    km::image_buffer buf;
    km::image_layout lay;
    EXPECT_FALSE(km::layout_image(*m, buf, lay));
    EXPECT_TRUE(buf.data.empty()) << "nothing allocated for an image that does not fit";
    EXPECT_EQ(lay.opagdl_pos[2], 0u) << "nothing placed after the block that did not fit";

    km::image_buffer out;
    EXPECT_FALSE(km::serialize_model(*m, out));
    // Part 4 was added before part 0. Had the parts been sorted for emission, entry 0 would now
    // hold part 0.
    EXPECT_EQ(m->parts[0].part_num, 4) << "a refused image leaves the parts as they were";
    for (int i = 0; i < 3; ++i) EXPECT_EQ(node(*m, i).opagdl.bytes().size(), store->size());
    EXPECT_EQ(kt::bytes_of(*store), bytes(8u << 20, 0x00));
}

TEST(WriterBuffer, AnImageOfExactlyTheLargestLengthIsWritten) {
    // No nodes: table at 28 to 40, data at 40.
    for (std::uint32_t extra : {0u, 1u}) {
        SCOPED_TRACE(extra);
        // With extra = 0 the data fills 40 up to the limit exactly; with extra = 1 it would end
        // one byte too far and the model is refused.
        const std::uint32_t len = km::max_image_length - 40 + extra;
        auto data = kt::shared_store(bytes(len, 0x7A));
        auto m = new_model();
        add_texconfig(*m, 0x05000000, true, nullptr);
        m->texconfigs[0].texdata = km::share_block(data, 0, len);
        km::image_buffer out;
        bool ok = km::serialize_model(*m, out);
        EXPECT_EQ(ok, extra == 0);
        if (ok) {
            EXPECT_EQ(out.length, km::max_image_length);
            EXPECT_EQ(out.data.size(), km::max_image_length);
            // The first and the last data byte together show that the block was copied to its full
            // length.
            EXPECT_EQ(out.data[40], 0x7A);
            EXPECT_EQ(out.data[km::max_image_length - 1], 0x7A);
        }
    }
}

}  // namespace
