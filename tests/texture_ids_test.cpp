// The texture-id scan of the inspect report: which commands give ids, where a
// list ends, the 512-id cap, and lists that view one shared store.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "builder.hpp"
#include "base/bytes.hpp"
#include "record_builder.hpp"
#include "report/texture_ids.hpp"
#include "report_text.hpp"

namespace {

using km::byte_block;
using km::model;
// The test-side builders and fixtures, by their short names.
using namespace kt;

std::unique_ptr<model> blank_model() { return std::make_unique<model>(); }

std::vector<std::uint16_t> collected_ids(const model& m) {
    km::texture_id_list list;
    km::collect_texture_ids(m, list);
    return {list.ids.begin(), list.ids.begin() + list.count};
}

// ---------------------------------------------------------------- texture ids

TEST(ReportTextureIds, CommandRules) {
    using kt::command;
    using kt::end_dl;
    using kt::texture_id;
    struct id_case {
        const char* name;
        std::vector<std::uint8_t> opa, xlu;
        std::vector<std::uint16_t> ids;
    };
    std::vector<std::uint8_t> twenty = commands({texture_id(0x7), texture_id(0x8)});
    for (std::uint8_t byte : {0xC0, 0x00, 0x00, 0x01}) twenty.push_back(byte);  // 4-byte tail
    std::vector<id_case> cases = {
        {"byte 3 of 1 gives two ids, low first", commands({texture_id(0x00123045, true)}), {}, {0x045, 0x123}},
        {"byte 3 other than 1 gives one id",
         commands({texture_id(0xAB123045), command(0xC0, 0, 0, 2, 0x00ABCDEF), command(0xC0, 0, 0, 3, 0x00FED111)}),
         {},
         {0x045, 0x111, 0xDEF}},
        {"byte 4 plays no part", commands({texture_id(0xFF000001, true)}), {}, {0x000, 0x001}},
        {"end-of-list stops the list", commands({texture_id(0x5), end_dl(), texture_id(0x6)}), {}, {0x5}},
        {"the other list is still scanned", commands({end_dl(), texture_id(0x6)}),
         commands({texture_id(0x9)}), {0x9}},
        {"a tail shorter than a command is not read", twenty, {}, {0x7, 0x8}},
        {"a list shorter than one command is not read", {0xC0, 0, 0, 0, 0, 0, 0}, commands({texture_id(0x1)}),
         {0x1}},
        {"other commands pass", commands({command(0xFD, 0, 0, 1, 0x123), command(0xC1, 0, 0, 0, 0x5)}), {}, {}},
        {"ids are sorted and listed once",
         commands({texture_id(0xFFF), texture_id(0x0), texture_id(0x800)}),
         commands({texture_id(0x0), texture_id(0x7FF)}),
         {0x000, 0x7FF, 0x800, 0xFFF}},
    };
    for (const id_case& c : cases) {
        auto m = blank_model();
        int n = add_node(*m, km::type_dl);
        if (!c.opa.empty()) node(*m, n).opagdl = km::make_block(c.opa);
        if (!c.xlu.empty()) node(*m, n).xlugdl = km::make_block(c.xlu);
        EXPECT_EQ(collected_ids(*m), c.ids) << c.name;
    }
}

TEST(ReportTextureIds, OnlyDlNodesAndRowsInTheReport) {
    auto m = blank_model();
    int other = add_node(*m, km::type_position);
    node(*m, other).opagdl = list_block({kt::texture_id(0x321)});  // not a DL node: ignored
    int a = add_node(*m, km::type_dl);
    int b = add_node(*m, km::type_dl);
    node(*m, a).opagdl = list_block({kt::texture_id(0x0), kt::texture_id(0xABC)});
    node(*m, b).xlugdl = list_block({kt::texture_id(0xABC), kt::end_dl()});
    std::string text = inspect_text(*m);
    EXPECT_NE(text.find("  \"gdl_texture_ids\": [\n"
                        "    { \"id\": 0, \"hex\": \"0x0000\" },\n"
                        "    { \"id\": 2748, \"hex\": \"0x0abc\" }\n"
                        "  ],\n"),
              std::string::npos)
        << text;
}

TEST(ReportTextureIds, FirstIdsInScanOrderWinWhenFull) {
    auto m = blank_model();
    // Node 0 translucent, node 1 opaque and translucent, node 2 opaque: scan
    // order is by node, opaque first. 600 distinct ids, high ones first.
    std::vector<std::uint8_t> first, second, third;
    for (std::uint32_t id = 4095; id > 4095 - 300; --id) {
        auto c = kt::texture_id(id);
        first.insert(first.end(), c.begin(), c.end());
    }
    for (std::uint32_t id = 4095 - 300; id > 4095 - 600; --id) {
        auto c = kt::texture_id(id);
        std::vector<std::uint8_t>& into = id > 4095 - 512 ? second : third;
        into.insert(into.end(), c.begin(), c.end());
    }
    int n0 = add_node(*m, km::type_dl);
    int n1 = add_node(*m, km::type_dl);
    int n2 = add_node(*m, km::type_dl);
    node(*m, n0).xlugdl = km::make_block(first);
    node(*m, n1).opagdl = km::make_block(second);
    node(*m, n1).xlugdl = km::make_block(third);       // all dropped: the list is full
    node(*m, n2).opagdl = list_block({kt::texture_id(0x1), kt::texture_id(4095)});  // dropped, and a repeat

    std::vector<std::uint16_t> want;
    for (std::uint16_t id = 4095 - 511; id != 4096; ++id) want.push_back(id);
    EXPECT_EQ(collected_ids(*m), want);

    std::string text = inspect_text(*m);
    EXPECT_EQ(lines_with(text, "\"hex\"").size(), 512u);
    EXPECT_NE(text.find("    { \"id\": 3584, \"hex\": \"0x0e00\" },\n"), std::string::npos);
    EXPECT_NE(text.find("    { \"id\": 4095, \"hex\": \"0x0fff\" }\n  ],\n"), std::string::npos);
}

// Lists that view ranges of one store, scanned in node order: each view
// gives the ids its own bytes hold, whatever an earlier view of the same
// bytes covered or where it stopped.
struct shared_case {
    const char* name;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> views;  // (offset, length) per DL node
    std::vector<std::uint16_t> ids;
};

TEST(ReportTextureIds, ListsViewingOneStore) {
    using kt::end_dl;
    using kt::texture_id;
    // 0: id 1 | 8: id 2 | 16: end | 24: id 3 | 32: ids 0xB, 0xA | 40: end | 48: id 4
    const kt::bytes run = commands({texture_id(0x001), texture_id(0x002), end_dl(), texture_id(0x003),
                                    texture_id(0x00A00B, true), end_dl(), texture_id(0x004)});
    const std::vector<shared_case> cases = {
        {"whole run stops at the first end", {{0, 56}}, {0x1, 0x2}},
        {"a view past that end after the whole run", {{0, 56}, {24, 32}}, {0x1, 0x2, 0x3, 0xA, 0xB}},
        {"the same two the other way round", {{24, 32}, {0, 56}}, {0x1, 0x2, 0x3, 0xA, 0xB}},
        {"views inside a range already scanned", {{0, 56}, {8, 48}, {48, 8}}, {0x1, 0x2, 0x4}},
        {"a view starting at an end command", {{16, 40}}, {}},
        {"after a view that starts at an end command", {{16, 40}, {48, 8}}, {0x4}},
        {"a shorter view first, then a longer one", {{32, 8}, {24, 16}}, {0x3, 0xA, 0xB}},
        {"a view cut inside a command", {{0, 12}}, {0x1}},
        {"a cut view, then the whole run", {{0, 12}, {0, 56}}, {0x1, 0x2}},
        {"an unaligned view reads other bytes as commands", {{4, 52}}, {}},
        {"an unaligned view, then an aligned one", {{4, 52}, {0, 8}}, {0x1}},
        {"a view of the tail without an end command", {{40, 16}, {48, 8}}, {0x4}},
    };
    for (const shared_case& c : cases) {
        SCOPED_TRACE(c.name);
        auto store = std::make_shared<km::byte_store>(run.begin(), run.end());
        auto m = blank_model();
        for (const auto& [offset, length] : c.views)
            node(*m, add_node(*m, km::type_dl)).opagdl = km::share_block(store, offset, length);
        EXPECT_EQ(collected_ids(*m), c.ids);
    }
}

// A list that was written after reading has bytes of its own; the views that
// still share the store see the store's bytes.
TEST(ReportTextureIds, AChangedListNoLongerSharesItsStore) {
    auto store = kt::shared_store(commands({kt::texture_id(0x001), kt::texture_id(0x002), kt::end_dl()}));
    auto m = blank_model();
    for (int i = 0; i < 3; ++i) node(*m, add_node(*m, km::type_dl)).opagdl = km::share_block(store, 0, 24);
    km::put_u32(node(*m, 1).opagdl.mutable_bytes(), 4, 0x007);
    EXPECT_EQ(collected_ids(*m), (std::vector<std::uint16_t>{0x1, 0x2, 0x7}));
}

// 250 DL nodes whose two lists all view one 16 MiB range without an end
// command, one of them changed after it was read.
TEST(ReportTextureIds, ManyListsOverOneLargeRange) {
    const std::uint32_t size = 16u << 20;
    auto store = std::make_shared<km::byte_store>(size + 8, 0);
    auto put_id = [&](std::uint32_t at, std::uint32_t id) {
        (*store)[at] = km::cmd_texture_id;
        km::put_u32(*store, at + 4, id);
    };
    put_id(8, 0x100);
    put_id(size / 2, 0x200);
    put_id(size - 8, 0x300);
    put_id(size, 0x400);  // past the lists' end
    auto m = blank_model();
    for (int i = 0; i < 250; ++i) {
        int n = add_node(*m, km::type_dl);
        node(*m, n).opagdl = km::share_block(store, 0, size);
        node(*m, n).xlugdl = km::share_block(store, 0, size);
    }
    // A list written after reading has bytes of its own.
    auto changed = node(*m, 120).xlugdl.mutable_bytes();
    changed[16] = km::cmd_texture_id;
    km::put_u32(changed, 16 + 4, 0x00500);
    // A list starting later in the same range ends where the others do.
    node(*m, 249).opagdl = km::share_block(store, size / 2 + 8, size / 2 - 8);

    EXPECT_EQ(collected_ids(*m), (std::vector<std::uint16_t>{0x100, 0x200, 0x300, 0x500}));
}

}  // namespace
