// What a write keeps, seen from the command line: tables longer than a
// written file holds are refused by every command that writes, before
// anything is written; addresses a write could not keep are said on standard
// error, at most 100 of them, before the status object.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "builder.hpp"
#include "cli_helpers.hpp"
#include "kestrelmod/kestrelmod.hpp"
#include "scratch.hpp"
#include "table_models.hpp"

namespace {

using bytes = std::vector<std::uint8_t>;

const std::string keep_texture_0 = R"({"ops": [{"op": "set_texconfig_ptr", "texconfig_index": 0, "ptr_raw": 100663296}]})";

std::string status_error(const std::string& message) { return "{\"status\": \"error\", \"error\": \"" + message + "\"}\n"; }

TEST(TableCapacity, EveryWritingCommandRefusesATablePastItsCapacity) {
    struct tables_case {
        const char* name;
        int ntex, nparts;
        const char* message;
    };
    const std::vector<tables_case> cases = {
        {"65 texconfigs", 65, 1, "model has 65 texconfigs; a written file holds at most 64"},
        {"33 parts", 2, 33, "model has 33 parts; a written file holds at most 32"},
        {"both: texconfigs first", 300, 40, "model has 300 texconfigs; a written file holds at most 64"},
    };
    for (const tables_case& c : cases) {
        SCOPED_TRACE(c.name);
        kt::scratch s;
        kt::spit(s / "in.Z", kt::long_tables(c.ntex, c.nparts));
        const std::vector<std::vector<std::string>> runs = {
            {"edit", s / "in.Z", s / "out.Z"},
            {"set-texture", s / "in.Z", "0", s / "missing.png", s / "out.Z"},
            // Before set-texture's own check of its index.
            {"set-texture", s / "in.Z", "99", s / "missing.png", s / "out.Z"},
            {"unpack", s / "in.Z", s / "dir"},
        };
        for (const auto& args : runs) {
            SCOPED_TRACE(args[0]);
            kt::tool_result r = kt::run_tool(args, keep_texture_0);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, status_error(c.message));
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(kt::entries(s.path), std::vector<std::string>{"in.Z"});
        }
    }
    // Tables that fit are written.
    kt::scratch s;
    kt::spit(s / "in.Z", kt::long_tables(64, 32));
    EXPECT_EQ(kt::run_tool({"edit", s / "in.Z", s / "out.Z"}, keep_texture_0).status, 0);
}

TEST(TableCapacity, PackCountsModelJsonsWholeList) {
    kt::scratch s;
    kt::spit(s / "in.Z", kt::long_tables(1, 1));
    ASSERT_EQ(kt::run_tool({"unpack", s / "in.Z", s / "dir"}).status, 0);
    std::string json = kt::slurp(s / "dir/model.json");
    const std::size_t from = json.find("\"texconfigs\": [\n") + std::string("\"texconfigs\": [\n").size();
    const std::size_t to = json.find("    }\n", from) + 6;
    const std::string entry = json.substr(from, to - from - 1) + ",\n";
    std::string more;
    for (int k = 0; k < 69; ++k) more += entry;  // 70 entries, every index but the first wrong
    json.insert(from, more);
    kt::spit(s / "dir/model.json", json);
    kt::tool_result r = kt::run_tool({"pack", s / "dir", s / "out.Z"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, status_error("model has 70 texconfigs; a written file holds at most 64"));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(kt::entries(s.path), (std::vector<std::string>{"dir", "in.Z"}));
}

// A DL root whose opaque list holds `calls` calls to segment-5 addresses the
// writer does not follow, and an external texconfig.
bytes calls_model(int calls) {
    kt::image_builder b;
    std::vector<kt::cmd> list;
    for (int k = 0; k < calls; ++k) list.push_back(kt::command(0x06, 0, 0, 0, 0x05000100u + 8u * static_cast<std::uint32_t>(k)));
    list.push_back(kt::end_dl());
    const std::uint32_t l = b.display_list(list);
    const std::uint32_t root = b.node(km::type_dl);
    kt::dl_fields f;
    f.opagdl = l;
    b.set_rodata(root, b.dl(f));
    b.texconfigs({{0x06000000u, 4, 4}});
    b.root(root).skel(km::skel_head);
    return b.container();
}

std::string unkept_lines(int from, int to) {
    std::string out;
    char line[128];
    for (int k = from; k < to; ++k) {
        std::snprintf(line, sizeof line, "warning: node 0 opaque list command %d: address 0x%08X could not be kept\n", k,
                      0x05000100u + 8u * static_cast<unsigned>(k));
        out += line;
    }
    return out;
}

TEST(UnkeptAddresses, SaidBeforeTheStatusAtMostAHundredTimes) {
    struct calls_case {
        int calls;
        std::string err;
    };
    const std::vector<calls_case> cases = {
        {0, ""},
        {3, unkept_lines(0, 3)},
        {100, unkept_lines(0, 100)},
        {101, unkept_lines(0, 100) + "warning: 1 more addresses could not be kept\n"},
        {130, unkept_lines(0, 100) + "warning: 30 more addresses could not be kept\n"},
    };
    for (const calls_case& c : cases) {
        SCOPED_TRACE(c.calls);
        kt::scratch s;
        kt::spit(s / "in.Z", calls_model(c.calls));
        kt::tool_result r = kt::run_tool({"edit", s / "in.Z", s / "out.Z"}, keep_texture_0);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.err, c.err);
        // Through a folder too, and the written file is sound.
        ASSERT_EQ(kt::run_tool({"unpack", s / "in.Z", s / "dir"}).status, 0);
        kt::tool_result p = kt::run_tool({"pack", s / "dir", s / "packed.Z"});
        EXPECT_EQ(p.status, 0) << p.out;
        EXPECT_EQ(p.err, c.err);
        EXPECT_EQ(kt::slurp(s / "packed.Z"), kt::slurp(s / "out.Z"));
        kt::tool_result checked = kt::run_tool({"check", s / "out.Z"});
        EXPECT_EQ(checked.status, 0) << checked.out;
    }
    // A write that fails after the image is built still says them.
    kt::scratch s;
    kt::spit(s / "in.Z", calls_model(2));
    kt::tool_result r = kt::run_tool({"edit", s / "in.Z", s / "no/such/dir/out.Z"}, keep_texture_0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, unkept_lines(0, 2));
}

// The library hands the same lines back as values, without "warning: ".
TEST(UnkeptAddresses, TheLibraryHandsThemBack) {
    kestrelmod::load_result in = kestrelmod::load_bytes(calls_model(102));
    ASSERT_TRUE(in);
    kestrelmod::result<kestrelmod::saved> saved = kestrelmod::save_bytes(*in->model);
    ASSERT_TRUE(saved);
    std::string said;
    for (const std::string& w : saved->warnings) said += "warning: " + w + "\n";
    EXPECT_EQ(said, unkept_lines(0, 100) + "warning: 2 more addresses could not be kept\n");
    kt::scratch s;
    kestrelmod::result<kestrelmod::saved> written = kestrelmod::save_file(*in->model, s / "out.Z");
    ASSERT_TRUE(written);
    EXPECT_EQ(written->warnings.size(), 101u);
}

}  // namespace

namespace {

// A DL root whose list (last in the image) has no end command, with a
// POSITION child whose rodata is 40 bytes, and an external texconfig.
bytes folder_model() {
    kt::image_builder b;
    const std::uint32_t root = b.node(km::type_dl);
    const std::uint32_t pos = b.node(km::type_position);
    b.add_child(root, pos);
    const std::uint32_t rodata = b.dl({});
    b.set_rodata(root, rodata);
    b.align(4);
    b.set_rodata(pos, b.filled(40, 0x10));
    b.texconfigs({{0x06000000u, 4, 4}});
    const std::uint32_t list = b.display_list({kt::command(0xE7), kt::command(0xE8)});
    b.set_u32(rodata + km::dl_field::opagdl, kt::addr(list));
    b.root(root).skel(km::skel_head);
    return b.container();
}

// unpack shows what a write keeps: 24 bytes of POSITION data and the list
// with its end command; the folder packs to what a no-op edit writes.
TEST(FolderKeeps, UnpackShowsWhatAWriteKeeps) {
    kt::scratch s;
    kt::spit(s / "in.Z", folder_model());
    ASSERT_EQ(kt::run_tool({"unpack", s / "in.Z", s / "dir"}).status, 0);
    const std::string json = kt::slurp(s / "dir/model.json");
    std::string rodata;
    for (int i = 0; i < 24; ++i) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", static_cast<unsigned>((0x10 + i * 7) & 0xFF));
        rodata += two;
    }
    EXPECT_NE(json.find("{ \"raw_rodata\": \"" + rodata + "\" }"), std::string::npos) << json;
    const std::string list = kt::slurp(s / "dir/nodes/000-opa.dl");
    EXPECT_EQ(list.substr(list.size() - 32), "b800000000000000  # end of list\n") << list;
    kt::tool_result packed = kt::run_tool({"pack", s / "dir", s / "packed.Z"});
    EXPECT_EQ(packed.status, 0) << packed.out;
    EXPECT_EQ(packed.err, "");
    ASSERT_EQ(kt::run_tool({"edit", s / "in.Z", s / "noop.Z"}, keep_texture_0).status, 0);
    EXPECT_EQ(kt::slurp(s / "packed.Z"), kt::slurp(s / "noop.Z"));
    EXPECT_EQ(kt::run_tool({"check", s / "packed.Z"}).status, 0);
}

// Unpacks folder_model() into `dir`, then makes node 1's POSITION block 8
// bytes longer and takes the end command off node 0's list, leaving a
// comment and a blank line after its last command (line 2); without the
// version mark when `marked` is false, as 2.0.0 wrote folders.
void broken_folder(const std::filesystem::path& dir, const std::filesystem::path& model, bool marked) {
    ASSERT_EQ(kt::run_tool({"unpack", model, dir}).status, 0);
    std::string json = kt::slurp(dir / "model.json");
    const std::size_t raw = json.find("\"raw_rodata\": \"") + 15;
    json.insert(raw + 48, "0102030405060708");
    if (!marked) {
        const std::size_t mark = json.find("  \"folder_version\": 2,\n");
        ASSERT_NE(mark, std::string::npos);
        json.erase(mark, 23);
        // The first form also gave the address a DL node's vertices were read from.
        const std::size_t colours = json.find("\"colours\": null") + 16;
        json.insert(colours, ",\n        \"vertex_origin\": null");
    }
    kt::spit(dir / "model.json", json);
    std::string list = kt::slurp(dir / "nodes/000-opa.dl");
    ASSERT_EQ(list.substr(list.size() - 32), "b800000000000000  # end of list\n");
    list.replace(list.size() - 32, 32, "# cut here\n\n");
    kt::spit(dir / "nodes/000-opa.dl", list);
}

// Folders written before: a longer POSITION block and a list without its
// end command still pack, each with its warning in the order read, said
// also when the folder is refused later.
TEST(FolderKeeps, OlderFoldersPackWithWarnings) {
    kt::scratch s;
    kt::spit(s / "in.Z", folder_model());
    ASSERT_NO_FATAL_FAILURE(broken_folder(s / "dir", s / "in.Z", false));
    const std::string said =
        "warning: nodes/000-opa.dl: the list does not end with an end command; one is added\n"
        "warning: model.json: nodes[1].rodata.raw_rodata: bytes after the 24th are not written\n";
    kt::tool_result r = kt::run_tool({"pack", s / "dir", s / "out.Z"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.err, said);
    ASSERT_EQ(kt::run_tool({"edit", s / "in.Z", s / "noop.Z"}, keep_texture_0).status, 0);
    EXPECT_EQ(kt::slurp(s / "out.Z"), kt::slurp(s / "noop.Z"));
    // Refused after the nodes are read: the warnings are still said.
    std::string json = kt::slurp(s / "dir/model.json");
    const std::size_t index = json.find("\"index\": 0");
    ASSERT_NE(index, std::string::npos);
    json.replace(index, 10, "\"index\": 5");
    kt::spit(s / "dir/model.json", json);
    kt::tool_result refused = kt::run_tool({"pack", s / "dir", s / "refused.Z"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, said);
    EXPECT_FALSE(std::filesystem::exists(s / "refused.Z"));
}

// A folder with the version mark shows only what a write keeps: the same two
// edits are refused, each where it is read (node 0's list before node 1's
// block), with no warning and nothing written; an empty list is no fault.
TEST(FolderKeeps, MarkedFoldersRefuseWhatAWriteWouldNotKeep) {
    kt::scratch s;
    kt::spit(s / "in.Z", folder_model());
    ASSERT_NO_FATAL_FAILURE(broken_folder(s / "dir", s / "in.Z", true));
    const auto refused = [&](const std::string& message) {
        kt::tool_result r = kt::run_tool({"pack", s / "dir", s / "out.Z"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "{\"status\": \"error\", \"error\": \"" + message + "\"}\n");
        EXPECT_EQ(r.err, "");
        EXPECT_FALSE(std::filesystem::exists(s / "out.Z"));
    };
    refused("nodes/000-opa.dl:2:1: the list does not end with an end command");
    kt::spit(s / "dir/nodes/000-opa.dl", std::string("# nothing left\n\n"));
    refused("model.json: nodes[1].rodata.raw_rodata: a POSITION node keeps at most 24 bytes");
    std::string json = kt::slurp(s / "dir/model.json");
    json.erase(json.find("0102030405060708"), 16);
    kt::spit(s / "dir/model.json", json);
    kt::tool_result r = kt::run_tool({"pack", s / "dir", s / "out.Z"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(kt::run_tool({"check", s / "out.Z"}).status, 0);
}

}  // namespace
