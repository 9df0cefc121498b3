// unpack and pack through the real binary: arguments, the folder rules, the
// status objects, files that may not be read (links out of the folder, FIFOs,
// folders, huge files) and nothing written on any failure.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cli_helpers.hpp"
#include "kestrelmod/kestrelmod.hpp"

namespace {

using kt::scratch;

const std::string example = std::string(KESTRELMOD_SOURCE_DIR) + "/examples/head.Z";
const std::string noop_request =
    "{\"ops\": [{\"op\": \"set_texconfig_ptr\", \"texconfig_index\": 4, \"ptr_raw\": 33560576}]}";

std::string error_status(const std::string& message) {
    return "{\"status\": \"error\", \"error\": \"" + message + "\"}\n";
}

// Every file below `dir` by its relative name, folders as names ending in /.
std::map<std::string, std::string> tree(const std::string& dir) {
    std::map<std::string, std::string> all;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        const std::string rel = std::filesystem::relative(e.path(), dir).string();
        all[e.is_directory() ? rel + "/" : rel] = e.is_directory() ? "" : kt::slurp(e.path().string());
    }
    return all;
}

TEST(CliFolder, PackWritesAndPrintsWhatTheNoOpEditDoes) {
    scratch s;
    kt::tool_options in_scratch;
    in_scratch.cwd = s.path;
    const kt::tool_result unpacked = kt::run_tool({"unpack", example, "head"}, "", in_scratch);
    ASSERT_EQ(unpacked.status, 0) << unpacked.err;
    EXPECT_EQ(unpacked.err, "");
    EXPECT_TRUE(unpacked.out.starts_with("{\n  \"status\": \"ok\",\n  \"file\": \"head.Z\",\n  \"output_dir\": \"head\",\n"))
        << unpacked.out;
    for (const char* name : {"model.json", "index.html", "texture-00.png", "nodes"})
        EXPECT_TRUE(std::filesystem::exists(s / "head/" + name)) << name;
    EXPECT_NE(kt::slurp(s / "head/index.html").find("run <code>kestrelmod pack</code>"), std::string::npos);

    const kt::tool_result packed = kt::run_tool({"pack", "head/", "packed.Z"}, "", in_scratch);
    const kt::tool_result edited = kt::run_tool({"edit", example, "packed.Z.edit"}, noop_request, in_scratch);
    ASSERT_EQ(packed.status, 0) << packed.out;
    EXPECT_EQ(packed.err, "");
    EXPECT_EQ(kt::slurp(s / "packed.Z"), kt::slurp(s / "packed.Z.edit"));
    // The same status object, naming the folder where edit names the file.
    // The folder holds no texture addresses, so pack shows where the data
    // now lies, as an edit of a file this tool wrote does.
    const kt::tool_result again = kt::run_tool({"edit", "packed.Z", "again.Z"}, noop_request, in_scratch);
    ASSERT_EQ(again.status, 0) << again.out;
    std::string want = again.out;
    want.replace(want.find("again.Z"), 7, "packed.Z");
    want.replace(want.find("\"file\": \"packed.Z\""), 18, "\"file\": \"head\"");
    EXPECT_EQ(packed.out, want);
    EXPECT_NE(edited.out.find("\"ptr_raw\": 83887920,"), std::string::npos) << "the example's own address";
    EXPECT_NE(packed.out.find("\"ptr_raw\": 83887984,"), std::string::npos) << "where the data is written";
    EXPECT_EQ(kt::entries(s.path), (std::vector<std::string>{"again.Z", "head", "packed.Z", "packed.Z.edit"}));
}

TEST(CliFolder, ArgumentsAndOutputFolderRules) {
    scratch s;
    struct arg_case {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    };
    std::filesystem::create_directory(s / "full");
    kt::spit(s / "full/notes.txt", std::string("mine"));
    kt::spit(s / "plain", std::string("x"));
    const arg_case cases[] = {
        {{"unpack", example}, 1, "", "error: unpack requires output directory\n"},
        {{"pack", s / "full"}, 1, "", "error: pack requires output path\n"},
        {{"unpack", s / "missing.Z", s / "d"}, 1, "", "error: could not read '" + (s / "missing.Z") + "'\n"},
        {{"unpack", example, s / "full"}, 1,
         error_status("output directory '" + (s / "full") + "' is not empty (holds 'notes.txt')"), ""},
        {{"unpack", "--refresh", example}, 1, "", "error: unpack requires output directory\n"},
        {{"unpack", example, s / "no/such/dir"}, 1, error_status("could not create output directory"), ""},
        {{"unpack", example, s / "plain"}, 1, error_status("could not create output directory"), ""},
        {{"pack", s / "full", s / "out.Z"}, 1, error_status("model.json: could not read 'model.json'"), ""},
    };
    for (const arg_case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + (c.args.size() > 2 ? c.args[2] : ""));
        const kt::tool_result r = kt::run_tool(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
    // Nothing was written anywhere, and the edited folder is as it was.
    EXPECT_EQ(kt::entries(s.path), (std::vector<std::string>{"full", "plain"}));
    EXPECT_EQ(kt::entries(s / "full"), std::vector<std::string>{"notes.txt"});
    EXPECT_EQ(kt::slurp(s / "full/notes.txt"), "mine");
}

// A folder kept in a repository: its dot entries are never touched, earlier
// output is replaced only by a refresh (stale names removed, links not
// followed, a cut-off refresh completed), and anything else is named.
TEST(CliFolder, TrackedFolderIsRefreshedAroundItsDotEntries) {
    scratch s;
    ASSERT_EQ(kt::run_tool({"unpack", example, s / "ref"}).status, 0);
    const std::map<std::string, std::string> ref = tree(s / "ref");
    const std::string mod = s / "mod";
    std::filesystem::create_directories(mod + "/.git/objects");
    kt::spit(mod + "/.git/HEAD", std::string("ref: refs/heads/main\n"));
    kt::spit(mod + "/.gitignore", std::string("*.Z\n"));
    kt::spit(s / "outside.png", std::string("not ours"));
    std::filesystem::create_symlink(s / "outside.png", mod + "/.git/link");
    // Every file but the dot entries, as a map like tree()'s.
    const auto unpacked = [&] {
        std::map<std::string, std::string> all = tree(mod);
        std::erase_if(all, [](const auto& e) { return e.first.starts_with(".") || e.first.starts_with("nodes/."); });
        return all;
    };
    const std::map<std::string, std::string> dots = [&] {
        std::map<std::string, std::string> all = tree(mod);
        std::erase_if(all, [](const auto& e) { return !e.first.starts_with("."); });
        return all;
    }();

    // A run that fails part way takes back what it wrote.
    kt::tool_options small;
    small.file_size_limit = 1024;
    const kt::tool_result failed = kt::run_tool({"unpack", example, mod}, "", small);
    EXPECT_TRUE(failed.out.starts_with("{\"status\": \"error\", \"error\": \"could not write ")) << failed.out;
    EXPECT_EQ(tree(mod), dots);

    const kt::tool_result first = kt::run_tool({"unpack", example, mod});
    ASSERT_EQ(first.status, 0) << first.out;
    EXPECT_EQ(unpacked(), ref);
    // Plain unpack never writes over earlier output, hand edits included.
    kt::spit(mod + "/nodes/004.col", std::string("hand edit\n"));
    EXPECT_EQ(kt::run_tool({"unpack", example, mod}).out, error_status("output directory is not empty"));
    EXPECT_EQ(kt::slurp(mod + "/nodes/004.col"), "hand edit\n");

    // What a cut-off refresh or an older release leaves: old contents, names
    // the model no longer has (one a link to a file outside), a temporary.
    kt::spit(mod + "/index.html", std::string("old page"));
    std::filesystem::remove(mod + "/texture-02.png");
    kt::spit(mod + "/texture-40.png", std::string("stale"));
    kt::spit(mod + "/nodes/099-xlu.dl", std::string("stale"));
    std::filesystem::create_symlink(s / "outside.png", mod + "/texture-41.png");
    kt::spit(mod + "/nodes/.keep", std::string(""));
    kt::spit(mod + "/.kestrelmod-Ab12Cd", std::string("cut off"));
    kt::spit(mod + "/nodes/.kestrelmod-Ef34Gh", std::string("cut off"));
    const kt::tool_result refreshed = kt::run_tool({"unpack", "--refresh", example, mod});
    ASSERT_EQ(refreshed.status, 0) << refreshed.out;
    EXPECT_EQ(refreshed.out, first.out);
    EXPECT_EQ(unpacked(), ref);
    EXPECT_EQ(kt::slurp(s / "outside.png"), "not ours");
    EXPECT_EQ(kt::slurp(mod + "/nodes/.keep"), "");
    std::map<std::string, std::string> dots_now = tree(mod);
    std::erase_if(dots_now, [](const auto& e) { return !e.first.starts_with("."); });
    EXPECT_EQ(dots_now, dots);
    EXPECT_FALSE(kt::has_temporary(mod));
    EXPECT_FALSE(kt::has_temporary(mod + "/nodes"));

    // A refresh of a missing or empty folder unpacks.
    ASSERT_EQ(kt::run_tool({"unpack", "--refresh", example, s / "new"}).status, 0);
    EXPECT_EQ(tree(s / "new"), ref);
    std::filesystem::create_directory(s / "empty");
    ASSERT_EQ(kt::run_tool({"unpack", "--refresh", example, s / "empty"}).status, 0);
    EXPECT_EQ(tree(s / "empty"), ref);
}

// Anything but dot entries and earlier output is named, the first in byte
// order, before anything else is said, with or without --refresh; the
// folder is left as it was.
TEST(CliFolder, FolderHoldingOtherThingsIsNamed) {
    scratch s;
    struct other_case {
        const char* name;
        void (*make)(const std::string& dir, const std::string& outside);
        std::string holds;
    };
    const other_case cases[] = {
        {"files, named in byte order",
         [](const std::string& d, const std::string&) {
             kt::spit(d + "/notes.txt", std::string("mine"));
             kt::spit(d + "/Notes.txt", std::string("mine"));
             kt::spit(d + "/model.json", std::string("{}"));
         },
         "Notes.txt"},
        {"a folder with an output file's name",
         [](const std::string& d, const std::string&) { std::filesystem::create_directory(d + "/texture-01.png"); },
         "texture-01.png"},
        {"a file inside nodes/",
         [](const std::string& d, const std::string&) {
             std::filesystem::create_directory(d + "/nodes");
             kt::spit(d + "/nodes/004-opa.dl", std::string("00"));
             kt::spit(d + "/nodes/readme", std::string("mine"));
         },
         "nodes/readme"},
        // catches: node file names of two digits taken as earlier output
        {"a node file name of two digits",
         [](const std::string& d, const std::string&) {
             std::filesystem::create_directory(d + "/nodes");
             kt::spit(d + "/nodes/12.vtx", std::string("00"));
         },
         "nodes/12.vtx"},
        {"a folder inside nodes/",
         [](const std::string& d, const std::string&) { std::filesystem::create_directories(d + "/nodes/004.vtx"); },
         "nodes/004.vtx"},
        {"nodes/ as a link to a folder",
         [](const std::string& d, const std::string& outside) { std::filesystem::create_directory_symlink(outside, d + "/nodes"); },
         "nodes"},
        {"nodes as a file",
         [](const std::string& d, const std::string&) { kt::spit(d + "/nodes", std::string("x")); },
         "nodes"},
    };
    for (const other_case& c : cases)
        for (const bool refresh : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (refresh ? " (refresh)" : ""));
            const std::string dir = s / "mod";
            std::filesystem::remove_all(dir);
            std::filesystem::remove_all(s / "outside");
            std::filesystem::create_directories(dir + "/.git");
            std::filesystem::create_directory(s / "outside");
            c.make(dir, s / "outside");
            std::map<std::string, std::string> before = tree(dir);
            std::vector<std::string> args{"unpack", example, dir + "/"};
            if (refresh) args.insert(args.begin() + 1, "--refresh");
            const kt::tool_result r = kt::run_tool(args);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, error_status("output directory '" + dir + "/' is not empty (holds '" + c.holds + "')"));
            EXPECT_EQ(tree(dir), before);
            EXPECT_TRUE(kt::entries(s / "outside").empty());
        }
}

// A file the folder names that may not be read: exit 1, the key named, and
// the output file left as it was.
TEST(CliFolder, FilesThatMayNotBeReadAreRefused) {
    scratch s;
    ASSERT_EQ(kt::run_tool({"unpack", example, s / "f"}).status, 0);
    kt::spit(s / "outside.col", kt::slurp(s / "f/nodes/005.col"));
    kt::spit(s / "out.Z", std::string("earlier"));
    const std::string key = "model.json: nodes[5].rodata.colours: ";
    struct path_case {
        const char* name;
        void (*make)(const scratch&);
        std::string message;
    };
    const path_case cases[] = {
        {"symlink out of the folder",
         [](const scratch& t) { std::filesystem::create_symlink(t / "outside.col", t / "f/nodes/005.col"); },
         key + "'nodes/005.col' leads out of the folder"},
        {"FIFO", [](const scratch& t) { ASSERT_EQ(::mkfifo((t / "f/nodes/005.col").c_str(), 0600), 0); },
         key + "'nodes/005.col' is not a regular file"},
        {"folder", [](const scratch& t) { std::filesystem::create_directory(t / "f/nodes/005.col"); },
         key + "'nodes/005.col' is not a regular file"},
        {"huge file",
         [](const scratch& t) {
             kt::spit(t / "f/nodes/005.col", std::string("00000000\n"));
             std::filesystem::resize_file(t / "f/nodes/005.col", std::uintmax_t{300} << 20);
         },
         key + "'nodes/005.col' is larger than any model needs"},
        {"dangling symlink inside",
         [](const scratch& t) { std::filesystem::create_symlink("nowhere", t / "f/nodes/005.col"); },
         key + "could not read 'nodes/005.col'"},
        {"dangling symlink out of the folder",
         [](const scratch& t) { std::filesystem::create_symlink(t / "nowhere", t / "f/nodes/005.col"); },
         key + "'nodes/005.col' leads out of the folder"},
    };
    const std::string original = kt::slurp(s / "f/nodes/005.col");
    for (const path_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(s / "f/nodes/005.col");
        c.make(s);
        const kt::tool_result r = kt::run_tool({"pack", s / "f", s / "out.Z"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, error_status(c.message));
        EXPECT_EQ(kt::slurp(s / "out.Z"), "earlier");
    }
    // A link that stays inside the folder is followed.
    std::filesystem::remove_all(s / "f/nodes/005.col");
    kt::spit(s / "f/nodes/colours-5", original);
    std::filesystem::create_symlink("colours-5", s / "f/nodes/005.col");
    EXPECT_EQ(kt::run_tool({"pack", s / "f", s / "out.Z"}).status, 0);
    EXPECT_EQ(kt::run_tool({"validate", s / "out.Z"}).status, 0);
}

// How a named path is followed: resolved once beneath the folder, through
// links that stay inside, never to the folder itself or through a link that
// leads out (also one that leaves and comes back).
TEST(CliFolder, NamedPathsAreFollowedInsideTheFolderOnly) {
    scratch s;
    ASSERT_EQ(kt::run_tool({"unpack", example, s / "f"}).status, 0);
    const std::string json = kt::slurp(s / "f/model.json");
    const std::string named = "\"nodes/005.col\"";
    ASSERT_NE(json.find(named), std::string::npos);
    std::filesystem::create_directory(s / "elsewhere");
    kt::spit(s / "elsewhere/005.col", kt::slurp(s / "f/nodes/005.col"));
    std::filesystem::create_directory_symlink(s / "elsewhere", s / "f/away");   // absolute, out
    std::filesystem::create_directory_symlink("nodes", s / "f/inner");         // relative, in
    std::filesystem::create_directory_symlink("../f/nodes", s / "f/round");    // out and back in
    std::filesystem::create_directory_symlink("../elsewhere", s / "f/up");     // relative, out
    const std::string key = "model.json: nodes[5].rodata.colours: ";
    struct path_case {
        std::string path;
        std::string message;  // empty: packs
    };
    const path_case cases[] = {
        {"./nodes//005.col", ""},
        {"inner/005.col", ""},
        {"round/005.col", key + "'round/005.col' leads out of the folder"},
        {"away/005.col", key + "'away/005.col' leads out of the folder"},
        {"up/005.col", key + "'up/005.col' leads out of the folder"},
        {".", key + "'.' leads out of the folder"},
        {"inner/.", key + "'inner/.' is not a regular file"},
        {"nodes", key + "'nodes' is not a regular file"},
        {"nodes/005.col/", key + "could not read 'nodes/005.col/'"},
        {"nodes/none.col", key + "could not read 'nodes/none.col'"},
        {"model.json/005.col", key + "could not read 'model.json/005.col'"},
        // The name the system sees ends at the NUL, as resolving it does.
        {"nodes\\u0000/005.col", key + "'nodes\\u0000/005.col' is not a regular file"},
    };
    for (const path_case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string edited = json;
        edited.replace(edited.find(named), named.size(), "\"" + c.path + "\"");
        kt::spit(s / "f/model.json", edited);
        std::filesystem::remove(s / "out.Z");
        const kt::tool_result r = kt::run_tool({"pack", s / "f", s / "out.Z"});
        if (c.message.empty()) {
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_EQ(kt::run_tool({"validate", s / "out.Z"}).status, 0);
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, error_status(c.message));
            EXPECT_FALSE(std::filesystem::exists(s / "out.Z"));
        }
    }
}

}  // namespace

namespace {


// While a loop swaps nodes/ with a link to an outside copy holding other
// colours, every pack either writes exactly what the folder alone gives or
// refuses: no run reads a file from outside the folder.
TEST(CliFolder, PackNeverReadsOutsideWhileTheFolderIsSwapped) {
    scratch s;
    ASSERT_EQ(kt::run_tool({"unpack", example, s / "f"}).status, 0);
    ASSERT_EQ(kt::run_tool({"pack", s / "f", s / "clean.Z"}).status, 0);
    const std::string clean = kt::slurp(s / "clean.Z");
    std::filesystem::copy(s / "f/nodes", s / "outside");
    std::string colours = kt::slurp(s / "outside/005.col");
    for (char& c : colours)
        if (std::isxdigit(static_cast<unsigned char>(c)) && c != '0') c = '0';
    kt::spit(s / "outside/005.col", colours);
    std::filesystem::create_directory_symlink(s / "outside", s / "f/swap");
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        const std::string a = s / "f/nodes", b = s / "f/swap";
        while (!stop.load()) ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
    });
    int written = 0, refused = 0;
    for (int i = 0; i < 50; ++i) {
        std::filesystem::remove(s / "out.Z");
        const kt::tool_result r = kt::run_tool({"pack", s / "f", s / "out.Z"});
        if (r.status == 0) {
            ++written;
            EXPECT_EQ(kt::slurp(s / "out.Z"), clean) << "run " << i << " read from outside the folder";
        } else {
            ++refused;
            EXPECT_NE(r.out.find("leads out of the folder"), std::string::npos) << r.out;
        }
    }
    stop = true;
    swapper.join();
    EXPECT_EQ(written + refused, 50);
}

// An output inside the folder being packed (a file of it, a new name in it
// or below, the folder itself, through links or a folder given as ".") is
// refused before anything is read or written; names beside it are not.
TEST(CliFolder, PackRefusesAnOutputInsideTheFolder) {
    scratch s;
    kt::tool_options in_scratch;
    in_scratch.cwd = s.path;
    ASSERT_EQ(kt::run_tool({"unpack", example, "F"}, "", in_scratch).status, 0);
    ASSERT_EQ(::symlink("F/nodes", (s / "to_nodes").c_str()), 0);
    ASSERT_EQ(::symlink("F/model.json", (s / "to_model").c_str()), 0);
    ASSERT_EQ(::symlink("F/free.Z", (s / "to_free").c_str()), 0);
    const auto before = tree(s / "F");
    const std::string refused = "{\"status\": \"error\", \"error\": \"output file is inside the folder being packed\"}\n";
    const struct {
        const char* folder;
        const char* output;
        const char* cwd;  // below the scratch folder
    } inside[] = {
        {"F", "F/model.json", ""},      {"F", "F/nodes/004.vtx", ""},  {"F", "F/new.Z", ""},
        {"F", "F/nodes/none/x.Z", ""},  {"F", "F", ""},                {"F/", "./F/../F/x.Z", ""},
        {"F", "to_nodes/x.Z", ""},      {"F", "to_model", ""},         {"F", "to_free", ""},
        {".", "out.Z", "F"},            {"..", "x.Z", "F/nodes"},
    };
    for (const auto& c : inside) {
        SCOPED_TRACE(std::string(c.folder) + " -> " + c.output);
        kt::tool_options opt;
        opt.cwd = *c.cwd ? s / c.cwd : s.path;
        const kt::tool_result r = kt::run_tool({"pack", c.folder, c.output}, "", opt);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, refused);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(tree(s / "F"), before);
    }
    EXPECT_FALSE(std::filesystem::exists(s / "F/free.Z"));
    // Beside the folder, also under a name that starts like it.
    for (const char* output : {"F.Z", "F2/x.Z", "to_nothing.Z"}) {
        std::filesystem::create_directories(s / "F2");
        const kt::tool_result r = kt::run_tool({"pack", "F", output}, "", in_scratch);
        EXPECT_EQ(r.status, 0) << output << r.out;
        EXPECT_TRUE(kestrelmod::load_file(s / output)) << output;
    }
    EXPECT_EQ(tree(s / "F"), before);
}

// An output that is a hard link to a file of the folder, outside it by name:
// the write replaces the name, never the file it shares, so the folder
// stays whole and the output holds the model, as a pack to a new name does.
TEST(CliFolder, PackToAHardLinkOfAFolderFileLeavesTheFolderWhole) {
    scratch s;
    ASSERT_EQ(kt::run_tool({"unpack", example, s / "F"}).status, 0);
    ASSERT_EQ(kt::run_tool({"pack", s / "F", s / "plain.Z"}).status, 0);
    const std::string plain = kt::slurp(s / "plain.Z");
    ASSERT_EQ(kt::run_tool({"unpack", s / "plain.Z", s / "P"}).status, 0);
    auto want = tree(s / "P");
    want.erase("index.html");  // it names the file unpacked
    const auto before = tree(s / "F");
    for (const char* inside : {"model.json", "nodes/004.vtx", "texture-00.png"}) {
        SCOPED_TRACE(inside);
        const std::string linked = s / "linked.Z";
        std::filesystem::remove(linked);
        ASSERT_EQ(::link((s / ("F/" + std::string(inside))).c_str(), linked.c_str()), 0);
        const kt::tool_result r = kt::run_tool({"pack", s / "F", linked});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(tree(s / "F"), before);
        struct stat st {};
        ASSERT_EQ(::stat((s / ("F/" + std::string(inside))).c_str(), &st), 0);
        EXPECT_EQ(st.st_nlink, 1u);  // the output is a file of its own now
        EXPECT_EQ(kt::slurp(linked), plain);
        // Read back, it unpacks as the pack to a new name does.
        std::filesystem::remove_all(s / "G");
        ASSERT_EQ(kt::run_tool({"unpack", linked, s / "G"}).status, 0);
        auto again = tree(s / "G");
        again.erase("index.html");
        EXPECT_TRUE(again == want);
    }
}

// Several unpacks into one folder at once take turns: one writes the whole
// folder, the others find it no longer empty; a run that fails half way
// leaves the folder as it was, with nothing beside it.
TEST(CliFolder, UnpackRunsTakeTurnsAndAFailedRunLeavesTheFolderAsItWas) {
    scratch s;
    ASSERT_EQ(kt::run_tool({"unpack", example, s / "ref"}).status, 0);
    const auto ref = tree(s / "ref");
    ASSERT_TRUE(ref.contains("nodes/"));

    const std::string shared = s / "shared";
    for (int round = 0; round < 9; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::filesystem::remove_all(shared);
        // Still to be made, empty, or holding a repository.
        std::map<std::string, std::string> want = ref;
        if (round % 3 >= 1) {
            ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
        }
        if (round % 3 == 2) {
            ASSERT_EQ(::mkdir((shared + "/.git").c_str(), 0755), 0);
            want[".git/"] = "";
        }
        std::vector<pid_t> pids;
        std::vector<std::unique_ptr<scratch>> logs;
        for (int k = 0; k < 4; ++k) {
            logs.push_back(std::make_unique<scratch>());
            const std::string log = logs.back()->path;
            const pid_t pid = ::fork();
            if (pid == 0) kt::exec_tool({"unpack", example, shared}, {}, log + "/out", log + "/err");
            pids.push_back(pid);
        }
        int ok = 0;
        for (std::size_t i = 0; i < pids.size(); ++i) {
            const kt::tool_result r = kt::finish_tool(pids[i], logs[i]->path + "/out", logs[i]->path + "/err");
            if (r.status == 0) {
                ++ok;
            } else {
                EXPECT_EQ(r.out, error_status("output directory is not empty"));
            }
        }
        EXPECT_EQ(ok, 1);
        EXPECT_EQ(tree(shared), want) << "the folder holds one run's whole output";
        EXPECT_FALSE(kt::has_temporary(s.path));
        EXPECT_FALSE(kt::has_temporary(shared));
    }

    // No room for the larger files: the run fails at one of them.
    kt::tool_options small;
    small.file_size_limit = 1024;
    const std::string empty = s / "empty";
    ASSERT_EQ(::mkdir(empty.c_str(), 0750), 0);
    for (const std::string& dir : {empty, s / "missing"}) {
        const kt::tool_result r = kt::run_tool({"unpack", example, dir}, "", small);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.out.starts_with("{\"status\": \"error\", \"error\": \"could not write ")) << r.out;
        EXPECT_FALSE(kt::has_temporary(s.path));
    }
    EXPECT_TRUE(tree(empty).empty());
    struct stat st {};
    ASSERT_EQ(::stat(empty.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_FALSE(std::filesystem::exists(s / "missing")) << "a failed run makes no folder";
}

}  // namespace
