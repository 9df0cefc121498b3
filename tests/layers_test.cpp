// Includes point down: every `#include "..."` in src/ names a file of its own
// folder, of a folder the README's "Source layout" lists before it, or the
// public header; the tool's folder (cli) includes only the public header.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "source_tree.hpp"

namespace {

namespace fs = std::filesystem;
using kt::read_text;
using kt::source_dir;

// The folders of src/ from the bottom up, as the bullets "- `src/NAME/`" of
// the README's Source layout section give them.
std::vector<std::string> layer_order(const std::string& readme) {
    std::vector<std::string> out;
    std::istringstream in(readme);
    bool inside = false;
    const std::string bullet = "- `src/";
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("## ", 0) == 0) inside = line == "## Source layout";
        if (!inside || line.rfind(bullet, 0) != 0) continue;
        const std::size_t end = line.find("/`", bullet.size());
        if (end != std::string::npos) out.push_back(line.substr(bullet.size(), end - bullet.size()));
    }
    return out;
}

// The folder the tool lives in: the public header is all it may include.
constexpr const char* tool_layer = "cli";
// The public header's folder, which every layer may include.
constexpr const char* public_folder = "kestrelmod";

// Why `file_layer` may not include `included` (as written between the
// quotes); empty when it may. A name without a folder is one beside the file.
std::optional<std::string> wrong_include(const std::vector<std::string>& order, const std::string& file_layer,
                                         const std::string& included) {
    const std::size_t slash = included.find('/');
    const std::string folder = slash == std::string::npos ? file_layer : included.substr(0, slash);
    if (folder == public_folder) return std::nullopt;
    if (file_layer == tool_layer) return "the tool includes only the public header";
    std::map<std::string, std::size_t> rank;
    for (std::size_t i = 0; i < order.size(); ++i) rank[order[i]] = i;
    const auto own = rank.find(file_layer);
    if (own == rank.end()) return "its folder " + file_layer + " is not in the README's layer list";
    const auto to = rank.find(folder);
    if (to == rank.end()) return "'" + folder + "' is no layer of src/";
    if (to->second > own->second) return "layer " + folder + " is above " + file_layer;
    return std::nullopt;
}

struct include_line {
    std::string file;  // relative to src/
    std::size_t line;
    std::string included;
};

// Every quoted include of the text, at the start of a line.
std::vector<include_line> includes_of(const std::string& file, const std::string& text) {
    static const std::regex include(R"re(^\s*#\s*include\s*"([^"]*)")re");
    std::vector<include_line> out;
    std::istringstream in(text);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) {
        ++n;
        std::smatch m;
        if (std::regex_search(line, m, include)) out.push_back({file, n, m[1].str()});
    }
    return out;
}

TEST(Layers, IncludesOfSrcPointDown) {
    const std::vector<std::string> order = layer_order(read_text(source_dir / "README.md"));
    // A reading that found next to nothing would allow anything.
    ASSERT_GE(order.size(), 10u);

    // Every folder of src/ is placed in the list, and every listed one exists.
    std::vector<std::string> folders;
    for (const auto& e : fs::directory_iterator(source_dir / "src"))
        if (e.is_directory()) folders.push_back(e.path().filename().string());
    for (const std::string& f : folders)
        EXPECT_NE(std::find(order.begin(), order.end(), f), order.end()) << "src/" << f << " is not in the README's list";
    for (const std::string& l : order)
        EXPECT_NE(std::find(folders.begin(), folders.end(), l), folders.end()) << "the README lists src/" << l;

    std::size_t seen = 0;
    for (const fs::path& p : kt::source_files()) {
        const fs::path rel = fs::relative(p, source_dir / "src");
        const std::string layer = rel.begin()->string();
        for (const include_line& i : includes_of(rel.string(), read_text(p))) {
            ++seen;
            const std::optional<std::string> why = wrong_include(order, layer, i.included);
            EXPECT_FALSE(why) << "src/" << i.file << ":" << i.line << ": #include \"" << i.included << "\": " << *why;
        }
    }
    ASSERT_GE(seen, 100u);
}

// The rule itself on a small list, each way it can go.
TEST(Layers, EachIncludeJudged) {
    const std::vector<std::string> order = {"base", "files", "model", "api", "cli"};
    struct include_case {
        const char* layer;
        const char* included;
        bool allowed;
    };
    const include_case cases[] = {
        {"model", "model/format.hpp", true},         // its own folder
        {"model", "format.hpp", true},               // beside it
        {"model", "base/bytes.hpp", true},           // below
        {"model", "api/handle.hpp", false},          // above
        {"base", "files/fd.hpp", false},             // above, one step
        {"base", "kestrelmod/kestrelmod.hpp", true},  // the public header, anywhere
        {"files", "tests/scratch.hpp", false},        // not a layer
        {"files", "../tests/scratch.hpp", false},
        {"cli", "kestrelmod/kestrelmod.hpp", true},
        {"cli", "api/handle.hpp", false},             // the tool: public header only
        {"cli", "base/bytes.hpp", false},
        {"cli", "usage.hpp", false},
        {"report", "base/bytes.hpp", false},          // a folder the list does not place
    };
    for (const include_case& c : cases)
        EXPECT_EQ(!wrong_include(order, c.layer, c.included), c.allowed) << c.layer << " -> " << c.included;

    EXPECT_EQ(layer_order("# x\n- `src/zero/`: no\n## Source layout\n\n- `src/base/`: a\n  - `src/not/` b\n"
                          "- `src/files/`: c\n## Speed\n- `src/after/`: d\n"),
              (std::vector<std::string>{"base", "files"}));
    const std::vector<include_line> found =
        includes_of("a.cpp", "#include <vector>\n#include \"x/y.hpp\"\n// #include \"z.hpp\"\n  #  include \"w.hpp\"\n");
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].included, "x/y.hpp");
    EXPECT_EQ(found[0].line, 2u);
    EXPECT_EQ(found[1].included, "w.hpp");
}

}  // namespace
