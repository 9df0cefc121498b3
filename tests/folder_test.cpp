// unpack and pack through the library: the folder a model unpacks to packs
// back to the file a no-op edit writes, a value changed in the folder is that
// value changed in the model, and every broken folder is refused with a
// message naming the file and line or the model.json key.
#include <gtest/gtest.h>

#include <bit>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <sstream>
#include <string>

#include "api/edit_model.hpp"
#include "api/handle.hpp"
#include "builder.hpp"
#include "folder/folder.hpp"
#include "folder/json_tree.hpp"
#include "kestrelmod/kestrelmod.hpp"
#include "random_models.hpp"
#include "read_helpers.hpp"
#include "scratch.hpp"
#include "report/json.hpp"
#include "texture/png_io.hpp"
#include "texture/texels.hpp"
#include "texture_models.hpp"

namespace {

using kt::bytes;
using files = std::map<std::string, bytes>;

const std::string example = std::string(KESTRELMOD_SOURCE_DIR) + "/examples/head.Z";

bytes read_whole(const std::string& path) {
    std::optional<km::byte_store> b = km::read_file_contents(path.c_str());
    return b ? bytes(b->begin(), b->end()) : bytes{};
}

kestrelmod::model_ptr load(const bytes& container) {
    kestrelmod::load_result r = kestrelmod::load_bytes(container);
    EXPECT_TRUE(r);
    return r ? std::move(r->model) : nullptr;
}

// The file an edit changing nothing writes of this file.
bytes noop_write(const bytes& container) {
    kestrelmod::model_ptr m = load(container);
    if (!m) return {};
    kestrelmod::result<kestrelmod::saved> s = kestrelmod::save_bytes(*m);
    EXPECT_TRUE(s);
    return s ? s->bytes : std::vector<std::uint8_t>{};
}

files unpack_files(const bytes& container) {
    files out;
    kestrelmod::model_ptr m = load(container);
    if (!m) return out;
    for (km::unpacked_file& f : km::unpack_contents(km::record_of(*m), "model.Z").files) out[f.name] = std::move(f.bytes);
    return out;
}

struct packed {
    bytes file;
    std::string error;
};

packed pack_files(const files& folder) {
    packed out;
    km::folder_access access{"", &folder};
    auto m = std::make_unique<km::model>();
    if (auto failed = km::read_folder(access, *m)) {
        // Whatever the folder's fault, it is refused as a folder.
        EXPECT_EQ(failed->code, km::error_code::folder_failed) << failed->message;
        EXPECT_EQ(failed->value, 0) << failed->message;
        out.error = failed->message;
        return out;
    }
    if (std::optional<km::fault> f = km::compress_model(*m, out.file)) out.error = f->message;
    return out;
}

std::string text(const bytes& b) { return std::string(b.begin(), b.end()); }
bytes of(const std::string& s) { return bytes(s.begin(), s.end()); }

// `folder[name]` with the one occurrence of `from` replaced by `to`.
void replace_once(files& folder, const std::string& name, const std::string& from, const std::string& to) {
    std::string t = text(folder.at(name));
    const std::size_t at = t.find(from);
    ASSERT_NE(at, std::string::npos) << from << " not in " << name;
    ASSERT_EQ(t.find(from, at + 1), std::string::npos) << from << " more than once in " << name;
    folder[name] = of(t.replace(at, from.size(), to));
}

// Both round trips: the folder of F packs to the no-op write of F, and the
// folder of that write packs to its own no-op write.
void expect_round_trips(const bytes& container) {
    const bytes expected = noop_write(container);
    packed first = pack_files(unpack_files(container));
    ASSERT_EQ(first.error, "");
    ASSERT_TRUE(first.file == expected) << "pack of the unpacked folder differs from the no-op edit";
    packed second = pack_files(unpack_files(expected));
    ASSERT_EQ(second.error, "");
    EXPECT_TRUE(second.file == noop_write(expected)) << "second round differs";
}

// The first file (by name) that two folders do not hold alike, "" for none.
std::string first_difference(const files& a, const files& b) {
    for (const auto& [name, content] : a)
        if (auto other = b.find(name); other == b.end() || other->second != content) return name;
    for (const auto& [name, content] : b)
        if (!a.contains(name)) return name;
    return "";
}

// The fixpoint, F = unpack(m) and F2 = unpack(pack(F)): pack(F) is the
// no-op write of m; F2 packs and unpacks to itself, every file alike; and
// F2 is F itself when m is a file this tool wrote.
void expect_fixpoint(const bytes& m, bool written_here) {
    const files f = unpack_files(m);
    const packed p = pack_files(f);
    ASSERT_EQ(p.error, "");
    ASSERT_TRUE(p.file == noop_write(m)) << "pack of the folder is not the no-op write";
    const files f2 = unpack_files(p.file);
    const packed p2 = pack_files(f2);
    ASSERT_EQ(p2.error, "");
    EXPECT_EQ(first_difference(unpack_files(p2.file), f2), "") << "the second folder is no fixpoint";
    if (written_here) {
        EXPECT_EQ(first_difference(f2, f), "") << "the folder of a file this tool wrote changed";
    }
}

// A list line that shows a segment-5 address of a vertex command or a
// G_SETTIMG in hex is one the write says it could not keep: every word the
// writer maps is shown as a reference.
void expect_mapped_words_named(const bytes& container) {
    kestrelmod::model_ptr m = load(container);
    ASSERT_TRUE(m);
    kestrelmod::result<kestrelmod::saved> s = kestrelmod::save_bytes(*m);
    ASSERT_TRUE(s);
    if (!s->warnings.empty() && s->warnings.back().find("more addresses") != std::string::npos) return;
    const files folder = unpack_files(container);
    for (const auto& [name, content] : folder) {
        if (!name.ends_with(".dl")) continue;
        const int node = std::stoi(name.substr(6, 3));
        const bool opaque = name.ends_with("-opa.dl");
        std::istringstream lines(text(content));
        std::size_t command = 0;
        for (std::string line; std::getline(lines, line);) {
            if (line.empty() || line[0] == '#') continue;
            const bool named = line.find('@') != std::string::npos;
            const std::uint32_t word =
                named ? 0 : static_cast<std::uint32_t>(std::stoul(line.substr(8, 8), nullptr, 16));
            const bool address = (line.starts_with("01") || line.starts_with("fd")) && (word >> 24) == 5 &&
                                 ((word >> 16) & 0xFF) < 0xF0;
            if (address) {
                char said[96];
                std::snprintf(said, sizeof said, "node %d %s list command %zu: address 0x%08X could not be kept", node,
                              opaque ? "opaque" : "translucent", command, word);
                EXPECT_NE(std::find(s->warnings.begin(), s->warnings.end(), said), s->warnings.end())
                    << name << ": " << line;
            }
            ++command;
        }
    }
}

// ------------------------------------------------------------ round trips

files first_form(const bytes& container);

TEST(FolderRoundTrip, GeneratedModelsOfEveryNodeType) {
    for (unsigned seed = 0; seed < 150; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        kt::generated g = kt::make_model(rng, seed % 2 == 0);
        const bytes file = g.b.container();
        expect_round_trips(file);
        // These read back as written, so the second write is the first one.
        const bytes once = noop_write(file);
        EXPECT_TRUE(pack_files(unpack_files(once)).file == once);
        // The folder is a fixpoint: of a file this tool wrote, unpack of its
        // pack is the folder itself; of any file, from the second round on.
        const files f = unpack_files(once);
        EXPECT_TRUE(unpack_files(pack_files(f).file) == f);
        const files f2 = unpack_files(pack_files(unpack_files(file)).file);
        EXPECT_TRUE(unpack_files(pack_files(f2).file) == f2);
        expect_fixpoint(file, false);
        expect_fixpoint(once, true);
        expect_mapped_words_named(file);
        // The first form's folder packs as it always did.
        EXPECT_TRUE(pack_files(first_form(file)).file == noop_write(file));
    }
}

// The folder of the first form, without the mark: every list word as hex,
// the addresses of texture data and vertex blocks in model.json.
files first_form(const bytes& container) {
    files folder = unpack_files(container);
    kestrelmod::model_ptr m = load(container);
    const km::model& r = km::record_of(*m);
    for (int i = 0; i < r.num_nodes; ++i) {
        const km::model_node& n = r.nodes[static_cast<std::size_t>(i)];
        char name[32];
        std::snprintf(name, sizeof name, "nodes/%03d-opa.dl", i);
        if (folder.contains(name)) folder[name] = of(km::display_list_text(r, n, n.opagdl));
        std::snprintf(name, sizeof name, "nodes/%03d-xlu.dl", i);
        if (folder.contains(name)) folder[name] = of(km::display_list_text(r, n, n.xlugdl));
    }
    folder["model.json"] = of(km::model_json_text(r, 1));
    return folder;
}

// model.json starts with its form's mark; a folder of the first form packs
// to the same file, and takes no references.
TEST(FolderRoundTrip, FirstFormFolderPacksTheSame) {
    const bytes file = read_whole(example);
    const files folder = unpack_files(file);
    ASSERT_TRUE(text(folder.at("model.json")).starts_with("{\n  \"folder_version\": 2,\n  \"modeldef\": {\n"));
    const bytes marked = pack_files(folder).file;
    ASSERT_FALSE(marked.empty());
    const files written = unpack_files(marked);
    EXPECT_TRUE(unpack_files(pack_files(written).file) == written) << "the written example's folder is a fixpoint";
    EXPECT_EQ(first_difference(written, folder), "") << "the example was written by this tool: its folder stays";
    expect_fixpoint(file, true);
    files old = first_form(file);
    EXPECT_EQ(text(old.at("nodes/004-opa.dl")).find('@'), std::string::npos);
    EXPECT_TRUE(pack_files(old).file == marked);
    old["nodes/004-opa.dl"] = folder.at("nodes/004-opa.dl");
    EXPECT_EQ(pack_files(old).error, "nodes/004-opa.dl:2:9: not a hex digit");
}

// What each vertex command and G_SETTIMG of a list names, found from the
// record's own origins (not from the writer): "vtx:J+N", "tex:K+N", or the
// word in hex when it names no block.
std::vector<std::string> targets(const km::model& r, int node, bool opaque) {
    const km::model_node& n = r.nodes[static_cast<std::size_t>(node)];
    const km::bytes_view b = (opaque ? n.opagdl : n.xlugdl).bytes();
    std::vector<std::string> out;
    for (std::size_t at = 0; at + 8 <= b.size(); at += 8) {
        std::uint32_t word = static_cast<std::uint32_t>(b[at + 4] << 24 | b[at + 5] << 16 | b[at + 6] << 8 | b[at + 7]);
        std::uint32_t a = word & 0xFFFFFFu;
        std::string t = "hex " + std::to_string(word);
        // An opaque list's texconfig reference names that texconfig's data.
        const std::uint32_t ref = word & 0xFFFFu;
        if (b[at] == 0xFD && opaque && (word >> 20) == 0x05F && ref < static_cast<std::uint32_t>(r.numtexconfigs) &&
            r.texconfigs[ref].embedded) {
            a = r.texconfigs[ref].texdata_origin & 0xFFFFFFu;
            word = 0x05000000u | a;
        }
        if (b[at] == 0x01 && (word >> 24) == 5) {
            for (int j = -1; j < r.num_nodes && t.starts_with("hex"); ++j) {
                const int k = j < 0 ? node : j;
                const km::model_node& v = r.nodes[static_cast<std::size_t>(k)];
                if (v.type == km::type_dl && v.has_vertex_origin && a >= v.vertex_origin &&
                    a < v.vertex_origin + v.vertices.length)
                    t = "vtx:" + std::to_string(k) + "+" + std::to_string(a - v.vertex_origin);
            }
        } else if (b[at] == 0xFD && (word >> 24) == 5) {
            for (int k = 0; k < r.numtexconfigs && t.starts_with("hex"); ++k) {
                const km::texconfig& c = r.texconfigs[static_cast<std::size_t>(k)];
                const std::uint32_t from = c.texdata_origin & 0xFFFFFFu;
                if (c.embedded && c.has_texdata_origin && a >= from && a < from + c.texdata.length)
                    t = "tex:" + std::to_string(k) + "+" + std::to_string(a - from);
            }
        }
        out.push_back(t);
    }
    return out;
}

// References name blocks, not addresses: a vertex block that grows, a line
// put into a list and a vertex command pointed at another node's block all
// leave every reference naming the same bytes of the packed file.
TEST(FolderReferences, HandEditsKeepEveryOtherReference) {
    const bytes file = read_whole(example);
    files folder = unpack_files(file);
    EXPECT_TRUE(text(folder.at("nodes/004-opa.dl"))
                    .starts_with("e700000000000000\nfd100000 @tex:0+0x0  # G_SETTIMG texconfig 0 data + 0\n"
                                 "c0000000000000c4  # texture id 196\n01010020 @vtx+0x0  # vertices from vertex 0\n"))
        << text(folder.at("nodes/004-opa.dl"));
    // Node 4 gains a vertex at the end of its block, node 5's list a first line,
    // and node 7 loads from node 5's second vertex.
    folder["nodes/004.vtx"] = of(text(folder.at("nodes/004.vtx")) + "000100020003000000000000ffffffff\n");
    replace_once(folder, "model.json", "\"numvertices\": 24,", "\"numvertices\": 25,");
    folder["nodes/005-opa.dl"] = of("e700000000000000\n" + text(folder.at("nodes/005-opa.dl")));
    replace_once(folder, "nodes/007-opa.dl", "01010020 @vtx+0x0", "01010020 @vtx:5+0x10");
    const packed got = pack_files(folder);
    ASSERT_EQ(got.error, "");
    kestrelmod::model_ptr before = load(file), after = load(got.file);
    ASSERT_TRUE(before && after);
    const km::model& was = km::record_of(*before);
    const km::model& now = km::record_of(*after);
    for (int i = 0; i < was.num_nodes; ++i) {
        if (was.nodes[static_cast<std::size_t>(i)].type != km::type_dl) continue;
        SCOPED_TRACE("node " + std::to_string(i));
        for (const bool opaque : {true, false}) {
            std::vector<std::string> want = targets(was, i, opaque);
            if (i == 5 && opaque) want.insert(want.begin(), "hex 0");
            if (i == 7 && opaque)
                for (std::string& t : want)
                    if (t == "vtx:7+0") t = "vtx:5+16";
            EXPECT_EQ(targets(now, i, opaque), want);
        }
    }
    EXPECT_EQ(now.nodes[4].vertices.length, 25u * 16u);
}

// A version-2 folder names its targets only by references: a word given in
// hex is never taken as naming a block, whatever its value. pack chooses
// where the data lay, and 0x05000000 could be the start of any of it; a
// G_SETTIMG keeps the word and a vertex command loads from the start of its
// node's own block, each with the warning an edit gives.
TEST(FolderReferences, HexAddressesAreNeverTakenAsReferences) {
    files folder = unpack_files(read_whole(example));
    replace_once(folder, "nodes/005-opa.dl", "fd100000 @tex:1+0x0", "fd10000005000000");
    replace_once(folder, "nodes/007-opa.dl", "01010020 @vtx+0x0", "0101002005000000");
    km::folder_access access{"", &folder};
    auto m = std::make_unique<km::model>();
    ASSERT_EQ(km::read_folder(access, *m), std::nullopt);
    bytes file;
    std::vector<std::string> warnings;
    ASSERT_FALSE(km::compress_model(*m, file, &warnings));
    EXPECT_EQ(warnings, (std::vector<std::string>{"node 5 opaque list command 1: address 0x05000000 could not be kept",
                                                  "node 7 opaque list command 3: address 0x05000000 could not be kept"}));
    kestrelmod::model_ptr back = load(file);
    ASSERT_TRUE(back);
    const km::model& r = km::record_of(*back);
    const auto word = [&](int node, std::size_t command) {
        const km::bytes_view b = r.nodes[static_cast<std::size_t>(node)].opagdl.bytes();
        return static_cast<std::uint32_t>(b[command * 8 + 4] << 24 | b[command * 8 + 5] << 16 | b[command * 8 + 6] << 8 |
                                          b[command * 8 + 7]);
    };
    EXPECT_EQ(word(5, 1), 0x05000000u);
    ASSERT_TRUE(r.nodes[7].has_vertex_origin);
    EXPECT_EQ(word(7, 3), 0x05000000u | r.nodes[7].vertex_origin);
    // The references beside them still name their bytes.
    EXPECT_EQ(word(4, 1), r.texconfigs[0].ptr_raw);
    EXPECT_EQ(word(4, 3), 0x05000000u | r.nodes[4].vertex_origin);
}

// A texture grown by hand (its hex longer than before) moves the data after
// it: every reference still names the same bytes.
TEST(FolderReferences, GrownTextureKeepsEveryOtherReference) {
    const bytes file = read_whole(example);
    files folder = unpack_files(file);
    kestrelmod::model_ptr before = load(file);
    const km::model& was = km::record_of(*before);
    std::string hex;
    for (std::uint8_t v : was.texconfigs[2].texdata.bytes()) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", v);
        hex += two;
    }
    replace_once(folder, "model.json", "\"png\": \"texture-02.png\"", "\"texdata\": \"" + hex + std::string(128, 'e') + "\"");
    const packed got = pack_files(folder);
    ASSERT_EQ(got.error, "");
    kestrelmod::model_ptr after = load(got.file);
    ASSERT_TRUE(after);
    const km::model& now = km::record_of(*after);
    // Texture 3's data now starts 64 bytes later than a plain write puts it.
    kestrelmod::model_ptr plain = load(noop_write(file));
    EXPECT_EQ(now.texconfigs[3].ptr_raw, km::record_of(*plain).texconfigs[3].ptr_raw + 64);
    for (int i = 0; i < was.num_nodes; ++i) {
        if (was.nodes[static_cast<std::size_t>(i)].type != km::type_dl) continue;
        SCOPED_TRACE("node " + std::to_string(i));
        for (const bool opaque : {true, false}) EXPECT_EQ(targets(now, i, opaque), targets(was, i, opaque));
    }
}

// A model read from a folder and then changed through the library: the
// change is made on the words a write gives, so rebinding a texture that a
// reference named writes what the same change of the loaded file writes.
TEST(FolderReferences, ChangedThroughTheLibraryAfterReading) {
    const bytes file = read_whole(example);
    files folder = unpack_files(file);
    km::folder_access access{"", &folder};
    kestrelmod::model_ptr m(new kestrelmod::model);
    ASSERT_EQ(km::read_folder(access, km::record_of(*m)), std::nullopt);
    ASSERT_TRUE(kestrelmod::rebind_texture(*m, 5, 3).ok());
    kestrelmod::model_ptr loaded = load(file);
    ASSERT_TRUE(kestrelmod::rebind_texture(*loaded, 5, 3).ok());
    kestrelmod::result<kestrelmod::saved> got = kestrelmod::save_bytes(*m), want = kestrelmod::save_bytes(*loaded);
    ASSERT_TRUE(got && want);
    EXPECT_TRUE(got->bytes == want->bytes);
    EXPECT_NE(text(unpack_files(got->bytes).at("nodes/005-opa.dl")).find("@tex:3+0x0"), std::string::npos);
}

// A bigger picture: texture 0 made twice as high moves every block placed
// after its data, and every reference still names the same bytes.
TEST(FolderReferences, BiggerPictureKeepsEveryOtherReference) {
    const bytes file = read_whole(example);
    files folder = unpack_files(file);
    kestrelmod::model_ptr before = load(file);
    const km::model& was = km::record_of(*before);
    km::texconfig taller = was.texconfigs[0];
    ASSERT_EQ(taller.height, 16);
    taller.height = 32;
    bytes data(taller.texdata.bytes().begin(), taller.texdata.bytes().end());
    data.insert(data.end(), data.begin(), data.end());
    taller.texdata = km::make_block(data);
    const std::optional<bytes> png = km::png_encode(km::decode_texture(taller), km::png_filtering::none);
    ASSERT_TRUE(png);
    folder["texture-00.png"] = *png;
    replace_once(folder, "model.json", "\"index\": 0,\n      \"width\": 16,\n      \"height\": 16,",
                 "\"index\": 0,\n      \"width\": 16,\n      \"height\": 32,");
    const packed got = pack_files(folder);
    ASSERT_EQ(got.error, "");
    kestrelmod::model_ptr after = load(got.file);
    ASSERT_TRUE(after);
    const km::model& now = km::record_of(*after);
    EXPECT_EQ(now.texconfigs[0].texdata.length, 1024u);
    kestrelmod::model_ptr plain = load(noop_write(file));
    EXPECT_EQ(now.texconfigs[1].ptr_raw, km::record_of(*plain).texconfigs[1].ptr_raw + 512);
    for (int i = 0; i < was.num_nodes; ++i) {
        if (was.nodes[static_cast<std::size_t>(i)].type != km::type_dl) continue;
        SCOPED_TRACE("node " + std::to_string(i));
        for (const bool opaque : {true, false}) EXPECT_EQ(targets(now, i, opaque), targets(was, i, opaque));
    }
}

struct reference_case {
    const char* name;
    const char* from;  // a line of nodes/004-opa.dl
    const char* to;
    const char* message;
};

const reference_case reference_cases[] = {
    {"NodeWithoutVertices", "01010020 @vtx+0x0", "01010020 @vtx:3+0x0", "nodes/004-opa.dl:4:10: node 3 has no vertex block"},
    {"NoSuchNode", "01010020 @vtx+0x0", "01010020 @vtx:300+0x0", "nodes/004-opa.dl:4:10: node 300 has no vertex block"},
    {"PastTheVertices", "01010020 @vtx+0x0", "01010020 @vtx+0x180",
     "nodes/004-opa.dl:4:10: offset 0x180 is past the end of node 4's vertex block of 384 bytes"},
    {"PastTheTexture", "fd100000 @tex:0+0x0", "  fd100000 @tex:0+0x200",
     "nodes/004-opa.dl:2:12: offset 0x200 is past the end of texconfig 0's 512 bytes"},
    {"ExternalTexture", "fd100000 @tex:0+0x0", "fd100000 @tex:4+0x0", "nodes/004-opa.dl:2:10: texconfig 4 has no embedded data"},
    {"NoSuchTexture", "fd100000 @tex:0+0x0", "fd100000 @tex:64+0x0", "nodes/004-opa.dl:2:10: texconfig 64 has no embedded data"},
    {"VerticesForTexture", "fd100000 @tex:0+0x0", "fd100000 @vtx+0x0",
     "nodes/004-opa.dl:2:10: @vtx is taken only by a vertex command (first byte 01)"},
    {"TextureForVertices", "01010020 @vtx+0x0", "01010020 @tex:0+0x0",
     "nodes/004-opa.dl:4:10: @tex is taken only by G_SETTIMG (first byte fd)"},
    {"TextureWithoutIndex", "fd100000 @tex:0+0x0", "fd100000 @tex+0x0",
     "nodes/004-opa.dl:2:10: not a reference (@vtx+0xN, @vtx:NODE+0xN or @tex:TEXCONFIG+0xN)"},
    {"DecimalOffset", "01010020 @vtx+0x0", "01010020 @vtx+16",
     "nodes/004-opa.dl:4:10: not a reference (@vtx+0xN, @vtx:NODE+0xN or @tex:TEXCONFIG+0xN)"},
    {"TrailingText", "01010020 @vtx+0x0", "01010020 @vtx+0x0 x",
     "nodes/004-opa.dl:4:10: not a reference (@vtx+0xN, @vtx:NODE+0xN or @tex:TEXCONFIG+0xN)"},
    {"HugeNode", "01010020 @vtx+0x0", "01010020 @vtx:99999999999+0x0",
     "nodes/004-opa.dl:4:10: not a reference (@vtx+0xN, @vtx:NODE+0xN or @tex:TEXCONFIG+0xN)"},
};

class FolderReference : public ::testing::TestWithParam<reference_case> {};

TEST_P(FolderReference, BrokenOneIsRefusedAtItsPlace) {
    files folder = unpack_files(read_whole(example));
    replace_once(folder, "nodes/004-opa.dl", GetParam().from, GetParam().to);
    const packed got = pack_files(folder);
    EXPECT_EQ(got.error, GetParam().message);
    EXPECT_TRUE(got.file.empty());
}

// A node only a record past the file's end would reach is not written: its
// vertex block cannot be named.
TEST(FolderReferenceToUnwritten, IsRefusedAtItsPlace) {
    files folder = unpack_files(read_whole(example));
    replace_once(folder, "model.json", "\"next\": 10,", "\"next\": -1,");
    replace_once(folder, "model.json", "\"id\": 10,", "\"id\": 10, \"past_end\": true,");
    replace_once(folder, "nodes/004-opa.dl", "01010020 @vtx+0x0", "01010020 @vtx:10+0x0");
    const packed got = pack_files(folder);
    EXPECT_EQ(got.error, "nodes/004-opa.dl:4:10: node 10 is not written, so neither is its vertex block");
    EXPECT_TRUE(got.file.empty());
}

INSTANTIATE_TEST_SUITE_P(Folders, FolderReference, ::testing::ValuesIn(reference_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FolderRoundTrip, EveryTexelLayoutThroughItsPicture) {
    for (unsigned seed = 0; seed < 40; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        const bytes file = *km::tarn_compress(kt::random_texture_model(rng));
        const files folder = unpack_files(file);
        // Every layout whose data is exactly its texels went out as a picture.
        int pictures = 0;
        for (const auto& [name, b] : folder) pictures += name.starts_with("texture-");
        EXPECT_GE(pictures, 1);
        expect_round_trips(file);
        expect_fixpoint(file, false);
        expect_fixpoint(noop_write(file), true);
    }
}

// Models no writer would make: each must still come back as the no-op write.
struct crafted_case {
    const char* name;
    bytes (*image)();
};

bytes links_forming_no_tree() {
    kt::image_builder b;
    std::uint32_t a = b.node(km::type_headspot, b.headspot(1));
    std::uint32_t c = b.node(km::type_headspot, b.headspot(2));
    std::uint32_t d = b.node(km::type_bbox, b.bbox(3, {1, 2, 3, 4, 5, 6}));
    b.link(a, kt::child_link, c);
    b.link(c, kt::next_link, d);
    b.link(d, kt::next_link, c);    // a loop of siblings
    b.link(d, kt::parent_link, d);  // its own parent
    b.link(c, kt::prev_link, a);    // a prev that is no sibling
    b.root(a);
    return b.img;
}

bytes nodes_reached_twice() {
    kt::image_builder b;
    std::uint32_t root = b.node(km::type_chrinfo, b.chrinfo(1, -2, 0xDEADBEEF, 3));
    std::uint32_t shared = b.node(km::type_headspot, b.headspot(4));
    std::uint32_t t1 = b.node(km::type_toggle, b.toggle(shared, 5));
    std::uint32_t t2 = b.node(km::type_distance, b.distance(1.5f, 2.5f, shared, 6));
    b.add_child(root, t1);
    b.add_child(root, t2);
    b.link(t1, kt::child_link, shared);
    b.link(t2, kt::child_link, shared);
    b.root(root).skel(km::skel_head);
    b.parts({{shared, 1}, {shared, 3}, {t1, 77}});
    return b.img;
}

bytes cut_short_data() {
    kt::image_builder b;
    std::uint32_t root = b.node(km::type_dl);
    kt::dl_fields f;
    f.numvertices = 40;  // more than the image holds
    f.vertices = b.filled(32, 9);
    f.numcolours = 3;
    f.colours = b.filled(12, 1);
    const std::uint32_t r = b.dl(f);
    b.set_rodata(root, r);
    const std::uint32_t table = b.texconfigs({{0, 16, 16, 0, 0, 16, {}}});
    // The list has no end command and runs to the image end; the texture's
    // data starts at its second command and is cut there too.
    const std::uint32_t list = (b.size() + 7) / 8 * 8;
    b.set_u32(table + km::texconfig_field::ptr_raw, kt::addr(list + 8));
    const std::uint32_t at = b.display_list({kt::command(0xE7), kt::settimg(kt::addr(list + 12))});
    b.set_u32(r + km::dl_field::opagdl, kt::addr(at));
    b.root(root);
    return b.img;
}

bytes odd_floats() {
    kt::image_builder b;
    const float nan = std::bit_cast<float>(0x7FC00001u);
    const float neg_nan = std::bit_cast<float>(0xFFA00000u);
    const float inf = std::numeric_limits<float>::infinity();
    const float tiny = std::bit_cast<float>(0x00000001u);
    std::uint32_t root = b.node(km::type_bbox, b.bbox(-1, {nan, -0.0f, inf, -inf, tiny, 0.1f}));
    std::uint32_t d = b.node(km::type_distance, b.distance(neg_nan, 3.4028235e38f, 0, 65535));
    b.add_child(root, d);
    b.root(root).scale(std::bit_cast<float>(0x7F800001u)).nummatrices(0xFFFF);
    return b.img;
}

bytes opaque_rodata() {
    kt::image_builder b;
    std::uint32_t root = b.node(4, b.filled(64, 5));
    std::uint32_t pos = b.node(km::type_position, b.filled(70, 1));
    std::uint32_t none = b.node(99);  // no rodata at all
    b.add_child(root, pos);
    b.add_child(root, none);
    std::uint32_t tail = b.node(30);
    b.add_child(root, tail);
    b.set_rodata(tail, b.filled(10, 3));  // rodata cut at the image end
    b.root(root);
    return b.img;
}

bytes empty_blocks() {
    kt::image_builder b;
    std::uint32_t root = b.node(km::type_dl);
    kt::dl_fields f;
    f.vertices = 8;  // with no vertices: an empty block at an address
    f.opagdl = b.display_list({kt::end_dl()});
    b.set_rodata(root, b.dl(f));
    b.texconfigs({{kt::addr(0x00F00000u), 8, 8, 0, 4, 8, {}}, {0x02000000u, 8, 8, 0, 4, 8, {1, 2, 3}}});
    std::uint32_t past = b.node(km::type_dl);
    b.add_child(root, past);
    kt::dl_fields g;
    g.opagdl = 0x00F00000u;  // a list past the image end
    b.set_rodata(past, b.dl(g));
    b.root(root);
    return b.img;
}

bytes node_past_end() {
    kt::image_builder b;
    std::uint32_t root = b.node(km::type_headspot, b.headspot(1));
    b.link(root, kt::child_link, 0x00F00000u);
    b.root(root);
    return b.img;
}

const crafted_case crafted_cases[] = {
    {"LinksFormingNoTree", links_forming_no_tree}, {"NodesReachedTwice", nodes_reached_twice},
    {"CutShortData", cut_short_data},              {"OddFloats", odd_floats},
    {"OpaqueRodata", opaque_rodata},               {"EmptyBlocks", empty_blocks},
    {"NodePastEnd", node_past_end},
};

class FolderCrafted : public ::testing::TestWithParam<crafted_case> {};

TEST_P(FolderCrafted, PacksToTheNoOpWrite) {
    const bytes file = *km::tarn_compress(GetParam().image());
    expect_round_trips(file);
    expect_fixpoint(file, false);
    expect_fixpoint(noop_write(file), true);
    expect_mapped_words_named(file);
}

INSTANTIATE_TEST_SUITE_P(Models, FolderCrafted, ::testing::ValuesIn(crafted_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FolderRoundTrip, OddFloatsKeepTheirBitsInModelJson) {
    const files folder = unpack_files(*km::tarn_compress(odd_floats()));
    const std::string json = text(folder.at("model.json"));
    for (const char* line : {"\"xmin\": \"0x7FC00001\"", "\"xmax\": -0.0,", "\"ymin\": \"0x7F800000\"",
                             "\"ymax\": \"0xFF800000\"", "\"zmin\": 1e-45,", "\"zmax\": 0.1\n", "\"near\": \"0xFFA00000\"",
                             "\"far\": 3.4028235e+38,", "\"scale\": \"0x7F800001\"", "\"nummatrices\": -1,",
                             "\"rwdataindex\": 65535\n"})
        EXPECT_NE(json.find(line), std::string::npos) << line;
}

// ------------------------------------------------------ single-value edits

struct change_case {
    const char* name;
    void (*folder)(files&);
    void (*record)(km::model&);
};

km::model_node& node(km::model& m, int i) { return m.nodes[static_cast<std::size_t>(i)]; }

// Bytes of a byte block with one 8-byte command or 16-byte vertex replaced.
void put_entry(km::byte_block& b, std::size_t at, const bytes& entry) {
    bytes all(b.bytes().begin(), b.bytes().end());
    std::copy(entry.begin(), entry.end(), all.begin() + static_cast<std::ptrdiff_t>(at));
    b = km::make_block(all);
}

const change_case change_cases[] = {
    {"BoundingBoxFloat",
     [](files& f) { replace_once(f, "model.json", "\"xmin\": -95.0,", "\"xmin\": -96.25,"); },
     [](km::model& m) { node(m, 2).xmin = -96.25f; }},
    {"FloatAsBits",
     [](files& f) { replace_once(f, "model.json", "\"zmax\": 120.0\n", "\"zmax\": \"0x7fc00000\"\n"); },
     [](km::model& m) { node(m, 2).zmax = std::bit_cast<float>(0x7FC00000u); }},
    {"PartNode",
     [](files& f) { replace_once(f, "model.json", "\"part_name\": \"EYESOPEN\", \"node_id\": 6", "\"part_name\": \"EYESOPEN\", \"node_id\": 3"); },
     [](km::model& m) {
         for (int p = 0; p < m.numparts; ++p)
             if (m.parts[static_cast<std::size_t>(p)].part_num == 2) m.parts[static_cast<std::size_t>(p)].node_id = 3;
     }},
    {"ToggleTarget",
     [](files& f) { replace_once(f, "model.json", "\"target_node_id\": 7,", "\"target_node_id\": 9,"); },
     [](km::model& m) { node(m, 6).target_node_id = 9; }},
    {"Link",
     [](files& f) {
         std::string t = text(f.at("model.json"));
         const std::size_t at = t.find("\"id\": 3,");
         const std::size_t next = t.find("\"next\": 4,", at);
         f["model.json"] = of(t.replace(next, 10, "\"next\": -1,"));
     },
     [](km::model& m) { node(m, 3).next = -1; }},
    {"DisplayListLine",
     [](files& f) { replace_once(f, "nodes/004-opa.dl", "fd100000 @tex:0+0x0  # G_SETTIMG texconfig 0 data + 0",
                                 "FD10000005F00003"); },
     [](km::model& m) { put_entry(node(m, 4).opagdl, 8, {0xFD, 0x10, 0, 0, 0x05, 0xF0, 0, 3}); }},
    {"Vertex",
     [](files& f) {
         std::string t = text(f.at("nodes/005.vtx"));
         const std::size_t line = t.find("# vertex 2\n");
         const std::size_t start = t.rfind('\n', line) + 1;
         f["nodes/005.vtx"] = of(t.replace(start, 32, "00010002000300040005000600070008"));
     },
     [](km::model& m) { put_entry(node(m, 5).vertices, 32, {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8}); }},
    // A byte of three may be given signed: its lowest and highest forms.
    // catches: the signed range of a three-byte value starting at -127
    {"TailBytesAtTheirEnds",
     [](files& f) { replace_once(f, "model.json", "\"texconfig_tail\": [0, 4, 0]\n", "\"texconfig_tail\": [-128, 4, 255]\n"); },
     [](km::model& m) { m.texconfigs[4].texconfig_tail = {0x80, 4, 0xFF}; }},
};

class FolderChange : public ::testing::TestWithParam<change_case> {};

// The example's values these cases change, so a changed example fails here
// instead of passing vacuously.
TEST_P(FolderChange, IsTheModelWithThatValueChanged) {
    const bytes file = read_whole(example);
    files folder = unpack_files(file);
    GetParam().folder(folder);
    packed got = pack_files(folder);
    ASSERT_EQ(got.error, "");

    kestrelmod::model_ptr m = load(file);
    GetParam().record(km::record_of(*m));
    kestrelmod::result<kestrelmod::saved> want = kestrelmod::save_bytes(*m);
    ASSERT_TRUE(want);
    EXPECT_TRUE(got.file == want->bytes);
    EXPECT_FALSE(got.file == noop_write(file)) << "the change changed nothing";
}

INSTANTIATE_TEST_SUITE_P(Values, FolderChange, ::testing::ValuesIn(change_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FolderChangePicture, IsSetTextureOfThatPicture) {
    const bytes file = read_whole(example);
    files folder = unpack_files(file);
    kestrelmod::model_ptr m = load(file);
    std::optional<kestrelmod::pixels> px = kestrelmod::decode_texture(*m, 1);
    ASSERT_TRUE(px);
    for (std::size_t i = 0; i < px->data.size(); ++i) px->data[i] = static_cast<std::uint8_t>(px->data[i] ^ (i * 37));
    const std::optional<bytes> png = kestrelmod::png_encode(*px);
    ASSERT_TRUE(png);
    folder["texture-01.png"] = *png;
    packed got = pack_files(folder);
    ASSERT_EQ(got.error, "");

    ASSERT_TRUE(kestrelmod::set_texture(*m, 1, "texture-01.png", *png));
    kestrelmod::result<kestrelmod::saved> want = kestrelmod::save_bytes(*m);
    EXPECT_TRUE(got.file == want->bytes);
    EXPECT_FALSE(got.file == noop_write(file));
}

// A display list moved onto another texture keeps naming it after packing:
// read the written file back and follow the G_SETTIMG address.
TEST(FolderChangePicture, MovedBindingNamesTheNewTexture) {
    const bytes file = read_whole(example);
    files folder = unpack_files(file);
    replace_once(folder, "nodes/004-opa.dl", "fd100000 @tex:0+0x0", "fd10000005f00003");
    packed got = pack_files(folder);
    ASSERT_EQ(got.error, "");
    kestrelmod::model_ptr back = load(got.file);
    const std::vector<kestrelmod::texture_info> list = kestrelmod::list_textures(*back);
    ASSERT_GE(list.size(), 4u);
    EXPECT_EQ(list[3].used_by, std::vector<int>({4, 9}));
    EXPECT_TRUE(std::find(list[0].used_by.begin(), list[0].used_by.end(), 4) == list[0].used_by.end());
}

// ------------------------------------------------------------ number forms

TEST(FolderNumbers, IntegersReadInEitherFormAndFloatsInEitherForm) {
    const bytes file = read_whole(example);
    files folder = unpack_files(file);
    replace_once(folder, "model.json", "\"rwdatalen\": 9\n", "\"rwdatalen\": -2\n");
    replace_once(folder, "model.json", "\"xmin\": -95.0,", "\"xmin\": -0,");
    replace_once(folder, "model.json", "\"xmax\": 95.0,", "\"xmax\": \"0XC2BE0000\",");
    packed got = pack_files(folder);
    ASSERT_EQ(got.error, "");
    kestrelmod::model_ptr back = load(got.file);
    const km::model& m = km::record_of(*back);
    EXPECT_EQ(m.rwdatalen, 65534);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(m.nodes[2].xmin), 0x80000000u);
    EXPECT_EQ(m.nodes[2].xmax, -95.0f);
}


// ------------------------------------------------------ shared texture data

// Texture data read from overlapping bytes: 1 starts first, 0 lies inside
// it and runs on, 2 runs on from 0's end, 3 (8 bytes) lies inside 0 and 1;
// 4 has bytes of its own. The list draws with texconfig references and
// plain addresses into each.
bytes shared_textures() {
    kt::image_builder b;
    b.rwdatalen(2);
    const std::uint32_t d = b.filled(80, 0x21);
    const std::uint32_t e = b.filled(32, 0x71);
    const kt::texconfig_fields rgba16{0, 4, 4, 0, 0, 16, {}};  // 32 bytes
    std::vector<kt::texconfig_fields> t(5, rgba16);
    t[0].ptr_raw = kt::addr(d + 16);
    t[1].ptr_raw = kt::addr(d);
    t[2].ptr_raw = kt::addr(d + 40);
    t[3] = {kt::addr(d + 24), 2, 2, 0, 0, 16, {}};
    t[4].ptr_raw = kt::addr(e);
    b.texconfigs(t);
    const std::uint32_t list =
        b.display_list({kt::settimg(km::texconfig_ref_base + 0), kt::settimg(kt::addr(d + 44)),
                        kt::settimg(kt::addr(d + 60)), kt::settimg(kt::addr(d + 26)),
                        kt::settimg(km::texconfig_ref_base + 3), kt::settimg(kt::addr(e + 4)), kt::end_dl()});
    const std::uint32_t root = b.node(km::type_dl);
    kt::dl_fields f;
    f.opagdl = list;
    f.rwdataindex = 1;
    b.set_rodata(root, b.dl(f));
    b.root(root).skel(km::skel_head);
    return *km::tarn_compress(b.img);
}

// Each sharer names the member whose data starts first and its offset
// into it; no embedded texconfig has an address; references name the
// lowest texconfig holding their byte; the folder packs to the no-op write
// and is a fixpoint.
TEST(FolderSharedData, SaysWhereEachLiesAndPacksToTheNoOpWrite) {
    const bytes file = shared_textures();
    const files folder = unpack_files(file);
    const std::string json = text(folder.at("model.json"));
    EXPECT_EQ(json.find("ptr_raw"), std::string::npos);
    const auto entry = [&](int k) {
        const std::size_t at = json.find("\"index\": " + std::to_string(k) + ",");
        return json.substr(at, json.find('}', json.find("\"png\"", at)) + 1 - at);
    };
    EXPECT_NE(entry(0).find("\"png\": \"texture-00.png\",\n      \"shares\": {\"texconfig\": 1, \"offset\": 16}"), std::string::npos)
        << entry(0);
    EXPECT_EQ(entry(1).find("shares"), std::string::npos);
    EXPECT_NE(entry(2).find("\"shares\": {\"texconfig\": 1, \"offset\": 40}"), std::string::npos) << entry(2);
    EXPECT_NE(entry(3).find("\"shares\": {\"texconfig\": 1, \"offset\": 24}"), std::string::npos) << entry(3);
    EXPECT_EQ(entry(4).find("shares"), std::string::npos);
    std::vector<std::string> named;
    std::istringstream lines(text(folder.at("nodes/000-opa.dl")));
    for (std::string line; std::getline(lines, line);)
        if (const std::size_t at = line.find('@'); at != std::string::npos) named.push_back(line.substr(at, line.find(' ', at) - at));
    EXPECT_EQ(named, (std::vector<std::string>{"@tex:0+0x0", "@tex:0+0x1c", "@tex:2+0x14", "@tex:0+0xa", "@tex:0+0x8",
                                               "@tex:4+0x4"}));
    expect_fixpoint(file, false);
    expect_fixpoint(noop_write(file), true);
    // Written once: the data of 0 to 3 lies in one block, each where it lay.
    kestrelmod::model_ptr back = load(noop_write(file));
    const km::model& r = km::record_of(*back);
    const auto at = [&](int k) { return r.texconfigs[static_cast<std::size_t>(k)].ptr_raw & km::address_offset_mask; };
    EXPECT_EQ(at(0), at(1) + 16);
    EXPECT_EQ(at(2), at(1) + 40);
    EXPECT_EQ(at(3), at(1) + 24);
}

// Members whose data starts at the same byte: the lowest index is the one
// the others name, whichever is longer.
// catches: the tie between members starting alike given to the higher index
TEST(FolderSharedData, MembersStartingAlikeNameTheLowestIndex) {
    kt::image_builder b;
    const std::uint32_t d = b.filled(32, 0x21);
    const kt::texconfig_fields corner{kt::addr(d), 2, 2, 0, 0, 16, {}};  // 8 bytes
    const kt::texconfig_fields whole{kt::addr(d), 4, 4, 0, 0, 16, {}};   // 32 bytes
    b.texconfigs({whole, corner, corner});
    kt::dl_fields f;
    f.opagdl = b.display_list({kt::settimg(km::texconfig_ref_base + 1), kt::end_dl()});
    const std::uint32_t root = b.node(km::type_dl);
    b.set_rodata(root, b.dl(f));
    b.root(root).skel(km::skel_head);
    const bytes file = *km::tarn_compress(b.img);
    const std::string json = text(unpack_files(file).at("model.json"));
    const auto entry = [&](int k) {
        const std::size_t at = json.find("\"index\": " + std::to_string(k) + ",");
        return json.substr(at, json.find('}', json.find("\"png\"", at)) + 1 - at);
    };
    EXPECT_EQ(entry(0).find("shares"), std::string::npos) << entry(0);
    EXPECT_NE(entry(1).find("\"shares\": {\"texconfig\": 0, \"offset\": 0}"), std::string::npos) << entry(1);
    EXPECT_NE(entry(2).find("\"shares\": {\"texconfig\": 0, \"offset\": 0}"), std::string::npos) << entry(2);
    expect_fixpoint(file, false);
}

struct shares_case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> edits;  // in model.json
    const char* message;
};

const std::string shares_0 = "\"shares\": {\"texconfig\": 1, \"offset\": 16}";

const shares_case shares_cases[] = {
    {"NamesASharer", {{"\"shares\": {\"texconfig\": 1, \"offset\": 24}", "\"shares\": {\"texconfig\": 0, \"offset\": 8}"}},
     "model.json: texconfigs[3].shares.texconfig: texconfig 0 shares texconfig 1's data itself; name texconfig 1"},
    {"NamesItself", {{shares_0, "\"shares\": {\"texconfig\": 0, \"offset\": 16}"}},
     "model.json: texconfigs[0].shares.texconfig: names this texconfig itself"},
    {"NamesNoTexconfig", {{shares_0, "\"shares\": {\"texconfig\": 5, \"offset\": 16}"}},
     "model.json: texconfigs[0].shares.texconfig: 5 names no texconfig (indexes are 0 to 4)"},
    {"NamesMinusOne", {{shares_0, "\"shares\": {\"texconfig\": -1, \"offset\": 16}"}},
     "model.json: texconfigs[0].shares.texconfig: -1 names no texconfig (indexes are 0 to 4)"},
    {"NamesEmptyData",
     {{"\"png\": \"texture-04.png\"", "\"texdata\": \"\""}, {shares_0, "\"shares\": {\"texconfig\": 4, \"offset\": 0}"}},
     "model.json: texconfigs[0].shares.texconfig: texconfig 4 has no embedded data"},
    {"OutsideTheGroup", {{"\"shares\": {\"texconfig\": 1, \"offset\": 40}", "\"shares\": {\"texconfig\": 1, \"offset\": 48}"}},
     "model.json: texconfigs[2].shares.offset: 48 puts the data where it shares no byte with texconfig 1 or another "
     "texconfig sharing its data"},
    {"NegativeOffset", {{shares_0, "\"shares\": {\"texconfig\": 1, \"offset\": -1}"}},
     "model.json: texconfigs[0].shares.offset: -1 is outside 0 to 16777215"},
    {"OffsetMissing", {{shares_0, "\"shares\": {\"texconfig\": 1}"}}, "model.json: texconfigs[0].shares.offset: missing"},
    {"NotAnObject", {{shares_0, "\"shares\": 1"}}, "model.json: texconfigs[0].shares: must be an object, not a number"},
    {"AddressBeside", {{"\"png\": \"texture-01.png\"", "\"png\": \"texture-01.png\", \"ptr_raw\": 83886080"}},
     "model.json: texconfigs[1].ptr_raw: unknown key"},
    // The offset places the data: moved, or given other bytes, the members
    // no longer agree where they share.
    {"MovedMemberDisagrees", {{"\"shares\": {\"texconfig\": 1, \"offset\": 40}", "\"shares\": {\"texconfig\": 1, \"offset\": 36}"}},
     "model.json: texconfigs[2]: texture data shares bytes with texconfigs[0] and differs"},
    {"OtherBytesDisagree", {{"\"png\": \"texture-03.png\"", "\"texdata\": \"0000000000000000\""}},
     "model.json: texconfigs[3]: texture data shares bytes with texconfigs[0] and differs"},
};

class FolderShares : public ::testing::TestWithParam<shares_case> {};

TEST_P(FolderShares, BrokenOneIsRefusedAtItsKey) {
    files folder = unpack_files(shared_textures());
    for (const auto& [from, to] : GetParam().edits) replace_once(folder, "model.json", from, to);
    const packed got = pack_files(folder);
    EXPECT_EQ(got.error, GetParam().message);
    EXPECT_TRUE(got.file.empty());
}

INSTANTIATE_TEST_SUITE_P(Folders, FolderShares, ::testing::ValuesIn(shares_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Sharing read from the folder, not from where the data lay: a texconfig
// made to share another's bytes by hand is written inside it, and one
// given bytes of its own by hand is written apart.
TEST(FolderSharedData, HandMadeSharingIsWritten) {
    files folder = unpack_files(shared_textures());
    // Texture 4 lies inside texture 1 at 8, with its bytes.
    kestrelmod::model_ptr m = load(shared_textures());
    const km::bytes_view one = km::record_of(*m).texconfigs[1].texdata.bytes();
    std::string hex;
    for (std::size_t i = 8; i < 8 + 32 && i < one.size(); ++i) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", one[i]);
        hex += two;
    }
    ASSERT_EQ(hex.size(), 48u);  // 24 bytes of 1 from 8; the rest runs past it
    replace_once(folder, "model.json", "\"png\": \"texture-04.png\"",
                 "\"texdata\": \"" + hex + "0000000000000000\", \"shares\": {\"texconfig\": 1, \"offset\": 8}");
    const packed got = pack_files(folder);
    EXPECT_EQ(got.error, "model.json: texconfigs[4]: texture data shares bytes with texconfigs[0] and differs")
        << "texture 4's last 8 bytes meet texture 0's";
    // With texture 0's bytes there it is taken, and lies at 8 into texture 1.
    const km::bytes_view zero = km::record_of(*m).texconfigs[0].texdata.bytes();
    std::string tail;
    for (std::size_t i = 16; i < 24; ++i) {  // texture 0 starts at 16 into texture 1
        char two[3];
        std::snprintf(two, sizeof two, "%02x", zero[i]);
        tail += two;
    }
    replace_once(folder, "model.json", hex + "0000000000000000", hex + tail);
    const packed taken = pack_files(folder);
    ASSERT_EQ(taken.error, "");
    kestrelmod::model_ptr back = load(taken.file);
    const km::model& r = km::record_of(*back);
    EXPECT_EQ(r.texconfigs[4].ptr_raw & km::address_offset_mask, (r.texconfigs[1].ptr_raw & km::address_offset_mask) + 8);
    // The reference into texture 4 still names its byte 4.
    const files again = unpack_files(taken.file);
    EXPECT_NE(text(again.at("nodes/000-opa.dl")).find("@tex:1+0xc"), std::string::npos) << text(again.at("nodes/000-opa.dl"));
}

// ----------------------------------------------------------------- errors

struct error_case {
    const char* name;
    void (*breaks)(files&);
    const char* message;
};

void set_json(files& f, const std::string& from, const std::string& to) { replace_once(f, "model.json", from, to); }

const error_case error_cases[] = {
    // A version-2 folder names vertex blocks and embedded data; it has no addresses for them.
    {"VertexBlockAddress", [](files& f) { set_json(f, "\"numvertices\": 24,", "\"numvertices\": 24, \"vertex_origin\": 0,"); },
     "model.json: nodes[4].rodata.vertex_origin: unknown key"},
    {"EmbeddedDataAddress",
     [](files& f) { set_json(f, "\"png\": \"texture-00.png\"", "\"png\": \"texture-00.png\", \"ptr_raw\": 83886080"); },
     "model.json: texconfigs[0].ptr_raw: unknown key"},
    {"SharesOfExternalTexture",
     [](files& f) { set_json(f, "\"embedded\": false,", "\"embedded\": false, \"shares\": {\"texconfig\": 0, \"offset\": 0},"); },
     "model.json: texconfigs[4].shares: unknown key"},
    {"JsonDoesNotParse", [](files& f) { set_json(f, "\"skel\": 13,", "\"skel\": 13,,"); },
     "model.json:4:16: a key in double quotes expected"},
    {"TrailingComma", [](files& f) { set_json(f, "\"rwdatalen\": 9\n", "\"rwdatalen\": 9,\n"); },
     "model.json:8:19: trailing comma"},
    {"TrailingCommaInArray", [](files& f) { set_json(f, "[0, 4, 0]", "[0, 4, 0 ,\n ]"); },
     "model.json:252:34: trailing comma"},
    // catches: a carriage return not passed over on the way back to the comma
    {"TrailingCommaBeforeCrLf", [](files& f) { set_json(f, "\"rwdatalen\": 9\n", "\"rwdatalen\": 9,\r\n"); },
     "model.json:8:19: trailing comma"},
    {"NulByteAfterTheObject", [](files& f) { f["model.json"].insert(f["model.json"].end(), {0, '{', '"', 'x', '"'}); },
     "model.json:256:1: a NUL byte"},
    {"NulByteInAString", [](files& f) { set_json(f, "\"SKEL_HEAD\"", std::string("\"SKEL\0HEAD\"", 11)); },
     "model.json:5:23: a NUL byte"},
    {"UnclosedObject", [](files& f) { f["model.json"] = of("{\"root\": 0"); }, "model.json:1:11: the text ends inside the JSON"},
    {"BadLiteral", [](files& f) { set_json(f, "\"root\": 0,", "\"root\": nul,"); },
     "model.json:10:14: not a JSON value (true, false, null, a number, a string, an array or an object)"},
    {"MissingColon", [](files& f) { set_json(f, "\"root\": 0,", "\"root\" 0,"); },
     "model.json:10:10: ':' expected after the key"},
    {"QuotedDecimalForFloat", [](files& f) { set_json(f, "\"ymax\": 230.0,", "\"ymax\": \"230.0\","); },
     "model.json: nodes[2].rodata.ymax: a number is expected (remove the quotes)"},
    {"HexLineWith0x", [](files& f) { replace_once(f, "nodes/004.col", "f0c8a0ff", "0xf0c8a0ff"); },
     "nodes/004.col:1:1: hex digits only, without 0x"},
    {"KeyGivenTwice", [](files& f) { set_json(f, "\"skel\": 13,", "\"skel\": 13, \"skel\": 13,"); },
     "model.json:4:17: key \"skel\" given twice"},
    // Seeded: the scan back to the key's opening quote not skipping an
    // escaped quote, which reported the column of the one inside the key.
    // In an object where a number goes, whose keys no shape checks.
    {"KeyWithAnEscapeGivenTwice", [](files& f) { set_json(f, "\"root\": 0,", R"("root": {"s\"k": 1, "s\"k": 1},)"); },
     "model.json:10:23: key \"s\"k\" given twice"},
    {"FolderVersionUnknown", [](files& f) { set_json(f, "\"folder_version\": 2,", "\"folder_version\": 3,"); },
     "model.json: folder_version: 3 is not a version this tool reads (2, or none for the first form)"},
    {"FolderVersionWritten2Point0", [](files& f) { set_json(f, "\"folder_version\": 2,", "\"folder_version\": 2.0,"); },
     "model.json: folder_version: 2.0 is not a version this tool reads (2, or none for the first form)"},
    {"FolderVersionAsText", [](files& f) { set_json(f, "\"folder_version\": 2,", "\"folder_version\": \"2\","); },
     "model.json: folder_version: must be a number, not a string"},
    {"UnknownKey", [](files& f) { set_json(f, "\"skel\": 13,", "\"skel\": 13, \"sekl\": 1,"); },
     "model.json: modeldef.sekl: unknown key"},
    {"MissingKey", [](files& f) { set_json(f, "\"rwdatalen\": 9\n", "\"x\": 9\n"); },
     "model.json: modeldef.x: unknown key"},
    {"WrongKind", [](files& f) { set_json(f, "\"root\": 0,", "\"root\": \"0\","); },
     "model.json: root: must be a number, not a string"},
    {"SixteenBitsGiven70000", [](files& f) { set_json(f, "\"rwdatalen\": 9\n", "\"rwdatalen\": 70000\n"); },
     "model.json: modeldef.rwdatalen: 70000 is outside -32768 to 65535"},
    {"FractionForInteger", [](files& f) { set_json(f, "\"rwdatalen\": 9\n", "\"rwdatalen\": 9.5\n"); },
     "model.json: modeldef.rwdatalen: must be an integer, not 9.5"},
    {"FloatOutOfRange", [](files& f) { set_json(f, "\"xmin\": -95.0,", "\"xmin\": -1e39,"); },
     "model.json: nodes[2].rodata.xmin: -1e39 is outside the range of a float"},
    {"NumberPastADouble", [](files& f) { set_json(f, "\"xmin\": -95.0,", "\"xmin\": -1e400,"); },
     "model.json:47:23: a number past the range of a double"},
    {"FloatBadBits", [](files& f) { set_json(f, "\"xmin\": -95.0,", "\"xmin\": \"0x7FC0000\","); },
     "model.json: nodes[2].rodata.xmin: \"0x7FC0000\" is not 0x and eight hex digits"},
    // Seeded: any length from ten characters on taken, so nine digits were.
    {"FloatNineHexDigits", [](files& f) { set_json(f, "\"xmin\": -95.0,", "\"xmin\": \"0x7FC000000\","); },
     "model.json: nodes[2].rodata.xmin: \"0x7FC000000\" is not 0x and eight hex digits"},
    // An embedded texture needs its data from one place or the other; without
    // this check pack crashed.
    {"EmbeddedTextureWithoutData",
     [](files& f) { set_json(f, "[0, 0, 0],\n      \"png\": \"texture-00.png\"", "[0, 0, 0]"); },
     "model.json: texconfigs[0].texdata: missing (or png)"},
    {"LinkNamesNoNode", [](files& f) { set_json(f, "\"target_node_id\": 7,", "\"target_node_id\": 11,"); },
     "model.json: nodes[6].rodata.target_node_id: 11 names no node (ids are 0 to 10, -1 for none)"},
    {"PartNodeNamesNoNode",
     [](files& f) { set_json(f, "\"EYESOPEN\", \"node_id\": 6", "\"EYESOPEN\", \"node_id\": -2"); },
     "model.json: parts[0].node_id: -2 names no node (ids are 0 to 10, -1 for none)"},
    {"IdsOutOfOrder", [](files& f) { set_json(f, "\"id\": 3,", "\"id\": 4,"); },
     "model.json: nodes[3].id: must be 3: ids count 0, 1, 2, ... in order"},
    {"TypeDisagrees", [](files& f) { set_json(f, "\"type\": \"BBOX\",", "\"type\": \"DL\","); },
     "model.json: nodes[2].type: must be \"BBOX\" to agree with type_num 10"},
    {"PartNameDisagrees", [](files& f) { set_json(f, "\"part_name\": \"EYESOPEN\"", "\"part_name\": \"HAT\""); },
     "model.json: parts[0].part_name: must be \"EYESOPEN\" to agree with part_num 2"},
    // The number is said as model.json shows it: signed when it names no part.
    {"PartNameOfNoPart",
     [](files& f) { set_json(f, "\"part_num\": 2, \"part_name\": \"EYESOPEN\"", "\"part_num\": -1, \"part_name\": \"EYESOPEN\""); },
     "model.json: parts[0].part_name: must be null to agree with part_num -1"},
    {"EmbeddedDisagrees", [](files& f) { set_json(f, "\"embedded\": false,", "\"embedded\": true,"); },
     "model.json: texconfigs[4].embedded: must be false to agree with ptr_raw"},
    {"MissingFile", [](files& f) { f.erase("nodes/005.col"); },
     "model.json: nodes[5].rodata.colours: could not read 'nodes/005.col'"},
    {"AbsolutePath", [](files& f) { set_json(f, "\"nodes/005.col\"", "\"/nodes/005.col\""); },
     "model.json: nodes[5].rodata.colours: '/nodes/005.col' is an absolute path"},
    {"DotDotPath", [](files& f) { set_json(f, "\"nodes/005.col\"", "\"nodes/../nodes/005.col\""); },
     "model.json: nodes[5].rodata.colours: 'nodes/../nodes/005.col' holds a '..' component"},
    {"ShortLine", [](files& f) { replace_once(f, "nodes/004-opa.dl", "c0000000000000c4", "c0000000000000c"); },
     "nodes/004-opa.dl:3:1: expected 16 hex digits, found 15"},
    {"NotHex", [](files& f) { replace_once(f, "nodes/004-opa.dl", "c0000000000000c4", "c000z000000000c4"); },
     "nodes/004-opa.dl:3:5: not a hex digit"},
    {"LongLine", [](files& f) { replace_once(f, "nodes/004-opa.dl", "c0000000000000c4", "\tc0000000000000c40"); },
     "nodes/004-opa.dl:3:2: expected 16 hex digits, found 17"},
    {"TwoEntriesOnALine", [](files& f) { replace_once(f, "nodes/004.col", "  # colour 1\n", " "); },
     "nodes/004.col:2:9: not a hex digit"},
    {"VertexCount",
     [](files& f) {
         std::string t = text(f.at("nodes/004.vtx"));
         f["nodes/004.vtx"] = of(t.substr(0, t.find('\n') + 1));
     },
     "model.json: nodes[4].rodata.vertices: 'nodes/004.vtx' holds 1 vertices, numvertices is 24"},
    {"PictureWrongSize",
     [](files& f) { f["texture-00.png"] = *kestrelmod::png_encode({2, 3, 4, bytes(24, 7)}); },
     "model.json: texconfigs[0].png: image is 2x3, texture 0 is 16x16"},
    {"PictureUnreadable", [](files& f) { f["texture-00.png"] = of("not a picture"); },
     "model.json: texconfigs[0].png: could not read image 'texture-00.png'"},
    {"DataOnExternalTexture",
     [](files& f) { set_json(f, "\"texconfig_tail\": [0, 4, 0]\n", "\"texconfig_tail\": [0, 4, 0], \"texdata\": \"00\"\n"); },
     "model.json: texconfigs[4].texdata: only an embedded texture has data"},
    {"TailOfTwo", [](files& f) { set_json(f, "[0, 4, 0]", "[0, 4]"); },
     "model.json: texconfigs[4].texconfig_tail: must hold 3 numbers"},
    {"OddHex", [](files& f) { set_json(f, "\"raw_rodata\": \"00", "\"raw_rodata\": \"0"); },
     "model.json: nodes[1].rodata.raw_rodata: holds an odd number of hex digits"},
    // A marked folder shows only what a write keeps, so anything past it is
    // refused where it is read (the first form warns and packs instead).
    {"PositionBlockPast24Bytes", [](files& f) { set_json(f, "4334000000000000\"", "433400000000000001\""); },
     "model.json: nodes[1].rodata.raw_rodata: a POSITION node keeps at most 24 bytes"},
    {"ListWithoutEndCommand",
     [](files& f) { replace_once(f, "nodes/004-opa.dl", "b800000000000000  # end of list\n", "\n# cut\n"); },
     "nodes/004-opa.dl:6:1: the list does not end with an end command"},
    {"TranslucentListEndingOnAReference",
     [](files& f) {
         replace_once(f, "nodes/010-xlu.dl", "b100020400060004\nb10a000400080a04\nb800000000000000  # end of list\n", "");
     },
     "nodes/010-xlu.dl:4:1: the list does not end with an end command"},
    {"ListRefusedBeforeLaterNodes",
     [](files& f) {
         replace_once(f, "nodes/004-opa.dl", "b800000000000000  # end of list\n", "");
         f.erase("nodes/005.col");
     },
     "nodes/004-opa.dl:6:1: the list does not end with an end command"},
    {"PositionBlockRefusedBeforeLaterLists",
     [](files& f) {
         set_json(f, "4334000000000000\"", "433400000000000001\"");
         replace_once(f, "nodes/004-opa.dl", "b800000000000000  # end of list\n", "");
     },
     "model.json: nodes[1].rodata.raw_rodata: a POSITION node keeps at most 24 bytes"},
    {"NotAnObject", [](files& f) { f["model.json"] = of("[1, 2]"); }, "model.json: must hold one JSON object"},
    {"NestedTooDeep", [](files& f) { f["model.json"] = of(std::string(40, '[') + std::string(40, ']')); },
     "model.json:1:5: nested deeper than 4 levels"},
    {"NoModelJson", [](files& f) { f.erase("model.json"); }, "model.json: could not read 'model.json'"},
    {"TooManyNodes",
     [](files& f) {
         std::string nodes = "\"nodes\": [";
         for (int i = 0; i < 257; ++i) nodes += i ? ", null" : "null";
         std::string t = text(f.at("model.json"));
         const std::size_t from = t.find("\"nodes\": [");
         const std::size_t to = t.find("\n  ],\n  \"parts\"");
         f["model.json"] = of(t.replace(from, to + 4 - from, nodes + "]"));
     },
     "model.json: nodes: more than 256 nodes"},
};

// The first form's folder still packs what a marked one refuses: a POSITION
// block of more than 24 bytes keeps its first 24, a list without its end
// command gets one, an empty list stays empty.
TEST(FolderFirstForm, PacksWhatAMarkedFolderRefuses) {
    const bytes file = read_whole(example);
    files folder = first_form(file);
    const packed plain = pack_files(folder);
    ASSERT_EQ(plain.error, "");
    replace_once(folder, "model.json", "4334000000000000\"", "43340000000000000102030405060708\"");
    std::string list = text(folder.at("nodes/004-opa.dl"));
    const std::size_t end = list.rfind("\nb8");
    ASSERT_NE(end, std::string::npos);
    folder["nodes/004-opa.dl"] = of(list.substr(0, end + 1) + "# cut\n");
    const packed broken = pack_files(folder);
    EXPECT_EQ(broken.error, "");
    EXPECT_TRUE(broken.file == plain.file);
    // An empty list file is no fault in either form.
    for (const bool marked : {false, true}) {
        files f = marked ? unpack_files(file) : first_form(file);
        f["nodes/010-xlu.dl"] = of("# nothing\n\n");
        EXPECT_EQ(pack_files(f).error, "") << (marked ? "marked" : "first form");
    }
}

class FolderError : public ::testing::TestWithParam<error_case> {};

TEST_P(FolderError, IsRefusedWithItsMessage) {
    files folder = unpack_files(read_whole(example));
    GetParam().breaks(folder);
    EXPECT_EQ(pack_files(folder).error, GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(Folders, FolderError, ::testing::ValuesIn(error_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FolderErrorImage, TooLargeIsTheWritersMessage) {
    files folder = unpack_files(read_whole(example));
    // Texture 4 made embedded, with more data than an image can hold, read
    // from bytes no other texture's data shares.
    set_json(folder, "\"embedded\": false,\n      \"ptr_raw\": 33560576,", "\"ptr_raw\": 100663295,");
    set_json(folder, "\"texconfig_tail\": [0, 4, 0]\n",
             "\"texconfig_tail\": [0, 4, 0], \"texdata\": \"" + std::string(2 * (16u << 20), 'a') + "\"\n");
    EXPECT_EQ(pack_files(folder).error, "model image too large");
}

// Lists that many nodes start at one long run are written once per node, so
// the image a write makes can pass 16 MiB from a few MiB read: unpack refuses
// such a model at once, writing nothing, as edit and pack do. (The folder,
// listing every node's copy, was gigabytes from a file of kilobytes.)
TEST(FolderErrorImage, UnpackOfAModelNoWriteHoldsIsTooLarge) {
    kt::image_builder b;
    const std::uint32_t root = b.node(km::type_dl), child = b.node(km::type_dl);
    b.add_child(root, child);
    const std::uint32_t ro_root = b.dl({}), ro_child = b.dl({});
    b.align(8);
    const std::uint32_t run = b.size();
    b.zeros(5u << 20);  // a run of 5 MiB of commands with no end
    for (std::uint32_t ro : {ro_root, ro_child}) {
        b.set_u32(ro, kt::addr(run));
        b.set_u32(ro + 4, kt::addr(run));
    }
    b.set_rodata(root, ro_root);
    b.set_rodata(child, ro_child);
    b.root(root);
    kt::read_result r = kt::read_image(b.img);
    ASSERT_TRUE(r.ok) << r.err;
    km::image_buffer image;
    ASSERT_FALSE(km::serialize_model(*r.m, image));  // four copies of the run: 20 MiB

    km::folder_contents contents = km::unpack_contents(*r.m, "model.Z");
    ASSERT_TRUE(contents.error);
    EXPECT_EQ(contents.error->code, kestrelmod::error_code::image_too_large);
    EXPECT_EQ(contents.error->message, "model image too large");
    EXPECT_TRUE(contents.files.empty());

    kt::scratch dir;
    km::unpack_outcome out = km::unpack_folder(*r.m, "model.Z", dir / "out");
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->message, "model image too large");
    EXPECT_TRUE(out.files.empty());
    EXPECT_FALSE(std::filesystem::exists(dir / "out"));
}

TEST(FolderErrorImage, ReadBudgetRefusesHugeFilesUnread) {
    files folder = unpack_files(read_whole(example));
    km::folder_access access{"", &folder, 1000};  // less than model.json
    auto m = std::make_unique<km::model>();
    const std::optional<km::fault> refused = km::read_folder(access, *m);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, km::error_code::folder_failed);
    EXPECT_EQ(refused->message, "model.json: 'model.json' is larger than any model needs");
}

// Files read from disk are charged to the read budget as files held in
// memory are: the same folder leaves the same budget, and one byte less than
// it reads is refused. Seeded: the disk reads not charged.
TEST(FolderErrorImage, ReadBudgetCountsFilesReadFromDisk) {
    const files folder = unpack_files(read_whole(example));
    std::uint64_t total = 0;
    kt::scratch dir;
    for (const auto& [name, b] : folder) {
        total += b.size();
        const std::filesystem::path path = dir / name;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    }
    km::folder_access in_memory{"", &folder, total};
    auto m = std::make_unique<km::model>();
    ASSERT_FALSE(km::read_folder(in_memory, *m));
    const std::uint64_t read = total - in_memory.budget;
    ASSERT_GT(read, 0u);

    km::folder_access on_disk{dir.path, nullptr, total};
    ASSERT_FALSE(km::read_folder(on_disk, *m));
    EXPECT_EQ(on_disk.budget, in_memory.budget);
    km::folder_access short_by_one{dir.path, nullptr, read - 1};
    const std::optional<km::fault> refused = km::read_folder(short_by_one, *m);
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->message.find("is larger than any model needs"), std::string::npos) << refused->message;
}

// A part number that names no part is shown signed, as the report shows it,
// and packs back to the same number. Seeded: the number shown as its
// unsigned 16 bits (65535 for -1).
TEST(FolderNumbers, PartNumbersNamingNoPartAreSigned) {
    files folder = unpack_files(read_whole(example));
    replace_once(folder, "model.json", "{ \"part_num\": 3, \"part_name\": \"EYESCLOSED\",",
                 "{ \"part_num\": -1, \"part_name\": null,");
    packed got = pack_files(folder);
    ASSERT_EQ(got.error, "");
    const std::string json = text(unpack_files(got.file).at("model.json"));
    EXPECT_NE(json.find("{ \"part_num\": -1, \"part_name\": null, \"node_id\": 8 }"), std::string::npos) << json;
}

// A header whose root names no node unpacks as no root, and the folder packs.
// Seeded: the root written as the record holds it.
TEST(FolderRoundTrip, RootNamingNoNodeUnpacksAsNone) {
    kestrelmod::model_ptr m = kestrelmod::new_model();
    kestrelmod::header_values h = kestrelmod::header(*m);
    h.root = 3;
    kestrelmod::set_header(*m, h);
    files folder;
    for (km::unpacked_file& f : km::unpack_contents(km::record_of(*m), "model.Z").files) folder[f.name] = std::move(f.bytes);
    EXPECT_NE(text(folder.at("model.json")).find("\n  \"root\": -1,\n"), std::string::npos) << text(folder.at("model.json"));
    EXPECT_EQ(pack_files(folder).error, "");
}

// ------------------------------------------------------------ file texts

TEST(FolderText, ModelJsonIsStableAndCommentsNameCommands) {
    const bytes file = read_whole(example);
    const files a = unpack_files(file), b = unpack_files(file);
    EXPECT_TRUE(a == b);
    const std::string dl = text(a.at("nodes/010-opa.dl")) + text(a.at("nodes/005-opa.dl"));
    // catches: the second texture id taken from bits 16 up instead of 12 up
    for (const char* want : {"  # end of list\n", "  # G_SETTIMG texconfig ", "c0000001000c50c6  # texture ids 198 and 197\n",
                             "  # vertices from vertex 0\n"})
        EXPECT_NE(dl.find(want), std::string::npos) << want;
    // Blank lines, comments and upper case read as the same list.
    files folder = a;
    std::string t = "\n# a comment line\n";
    for (char c : text(a.at("nodes/004-opa.dl"))) t += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    folder["nodes/004-opa.dl"] = of(t + "\n   \n");
    // Lines ended by CR LF, blanks of every kind, no newline at the end.
    std::string crlf;
    for (char c : text(a.at("nodes/004.vtx"))) crlf += c == '\n' ? std::string("\t \r\n") : std::string(1, c);
    folder["nodes/004.vtx"] = of("\v" + crlf.substr(0, crlf.size() - 2));
    EXPECT_TRUE(pack_files(folder).file == noop_write(file));
}

TEST(FolderText, PlainTextureAddressCommentNamesTheTextureByte) {
    // A file written by the tool holds plain addresses; the comment names the
    // texconfig and the byte inside its data.
    const bytes once = noop_write(read_whole(example));
    const files folder = unpack_files(once);
    const std::string dl = text(folder.at("nodes/004-opa.dl"));
    EXPECT_NE(dl.find("# G_SETTIMG texconfig 0 data + 0\n"), std::string::npos) << dl;
}

// An address one past a texture's data is not inside that texture: the
// comment beside it in the unpacked list must not name it.
// Seeded: the end of the data compared with <= instead of <.
TEST(FolderText, AddressJustPastTextureDataIsNotCommentedAsInIt) {
    kestrelmod::model_ptr m = load(noop_write(read_whole(example)));
    ASSERT_TRUE(m);
    km::model& r = km::record_of(*m);
    const km::texconfig& t = r.texconfigs[0];
    ASSERT_TRUE(t.embedded && t.has_texdata_origin && t.texdata.length > 0);
    km::byte_block& list = node(r, 4).opagdl;
    const bytes before(list.bytes().begin(), list.bytes().end());
    std::size_t at = 0;
    const std::uint32_t data = km::embedded_segment << 24 | (t.texdata_origin & km::address_offset_mask);
    while (at + 8 <= before.size() && !(before[at] == km::cmd_settimg && km::be_u32(before, at + 4) == data)) at += 8;
    ASSERT_LE(at + 8, before.size()) << "no G_SETTIMG at texconfig 0's data";
    bytes command(before.begin() + static_cast<std::ptrdiff_t>(at), before.begin() + static_cast<std::ptrdiff_t>(at) + 8);
    km::put_u32(command, 4, data + t.texdata.length);
    put_entry(list, at, command);

    std::string dl, hex;
    for (km::unpacked_file& f : km::unpack_contents(r, "model.Z").files)
        if (f.name == "nodes/004-opa.dl") dl = text(f.bytes);
    for (std::uint8_t c : command) hex += "0123456789abcdef"[c >> 4], hex += "0123456789abcdef"[c & 15];
    // The line shows the word itself, or a reference in its place.
    std::size_t from = dl.find(hex + "  #");
    if (from == std::string::npos) from = dl.find(hex.substr(0, 8) + " @");
    ASSERT_NE(from, std::string::npos) << dl;
    const std::string shown = dl.substr(from, dl.find('\n', from) - from);
    EXPECT_EQ(shown.find("texconfig 0 data"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("@tex:0+"), std::string::npos) << shown;
}

// A list shown without the write's map (a model too large to write) says
// which vertex a vertex command starts from only when its address lies in
// the node's own vertex block.
// catches: the end of the vertex block compared with <= instead of <
TEST(FolderText, VertexCommentNamesOnlyVerticesInsideTheBlock) {
    kestrelmod::model_ptr m = load(noop_write(read_whole(example)));
    ASSERT_TRUE(m);
    km::model& r = km::record_of(*m);
    km::model_node& n = node(r, 4);
    ASSERT_TRUE(n.has_vertex_origin);
    ASSERT_EQ(n.vertices.length, 24u * km::vertex_entry_size);
    const std::uint32_t origin = km::embedded_segment << 24 | (n.vertex_origin & km::address_offset_mask);
    struct comment_case {
        std::uint32_t word;
        const char* comment;
    };
    const comment_case cases[] = {
        {origin, "  # vertices from vertex 0\n"},
        {origin + 23 * km::vertex_entry_size, "  # vertices from vertex 23\n"},
        {origin + 24 * km::vertex_entry_size, "  # vertices from the start of the block\n"},
    };
    for (const comment_case& c : cases) {
        SCOPED_TRACE(c.comment);
        const km::byte_block list = km::make_block(bytes{km::cmd_vertex, 0x01, 0x00, 0x20, static_cast<std::uint8_t>(c.word >> 24),
                                                         static_cast<std::uint8_t>(c.word >> 16),
                                                         static_cast<std::uint8_t>(c.word >> 8), static_cast<std::uint8_t>(c.word),
                                                         km::cmd_end_dl, 0, 0, 0, 0, 0, 0, 0});
        const std::string shown = km::display_list_text(r, n, list);
        EXPECT_EQ(shown.substr(16, shown.find('\n') + 1 - 16), c.comment) << shown;
    }
}

// ----------------------------------------------------------- hostile text

// `n` copies of `item` joined by commas.
std::string repeated(const std::string& item, std::size_t n) {
    std::string out;
    out.reserve(n * (item.size() + 1));
    for (std::size_t i = 0; i < n; ++i) {
        if (i) out += ',';
        out += item;
    }
    return out;
}

// Texts no model.json holds, each refused (or cut down) while parsing, so no
// text costs more than its size allows: what each keeps and what it says.
TEST(JsonBounds, LongListsAreCountedButNotKept) {
    std::string error;
    const km::json_value v =
        km::parse_json_tree("{\"nodes\": [" + repeated("{}", 200000) + "]}", error);
    ASSERT_EQ(error, "");
    const km::json_value& nodes = v.values.at(0);
    EXPECT_EQ(nodes.items.size(), km::max_json_array_items);
    EXPECT_EQ(nodes.items.size() + nodes.dropped, 200000u);
    // Items dropped inside a dropped item are not counted on the outer list.
    const km::json_value w = km::parse_json_tree("[" + repeated("[[1, 2], {\"a\": [3]}]", 5000) + "]", error);
    ASSERT_EQ(error, "");
    EXPECT_EQ(w.items.size() + w.dropped, 5000u);
}

TEST(JsonBounds, TooMuchIsRefusedWhereItAppears) {
    const std::string list_of_objects = "[" + repeated("{}", 4000) + "]";
    const std::string list_of_numbers = "[" + repeated("1", 4000) + "]";
    std::string first_300_keys = "{";
    for (int i = 0; i < 300; ++i) first_300_keys += (i ? ", \"k" : "\"k") + std::to_string(i) + "\": 0";
    std::string twice = "{";
    for (int i = 0; i < 200; ++i) twice += "\"k" + std::to_string(i) + "\": 0, ";
    twice += "\"k0\": 1}";
    // The 13th key is where the keys seen start being kept in a set: it is
    // in that set too.
    // catches: the key that made the set left out of it (given again, taken)
    std::string thirteenth_twice = "{";
    for (int i = 0; i < 13; ++i) thirteenth_twice += "\"k" + std::to_string(i) + "\": 0, ";
    thirteenth_twice += "\"k12\": 1}";
    // Keys of just over a MiB each: the eighth passes the key text kept.
    std::string long_keys = "{";
    for (int i = 0; i < 9; ++i) long_keys += (i ? ", \"k" : "\"k") + std::to_string(i) + std::string(1 << 20, 'x') + "\": 0";
    long_keys += "}";
    const struct {
        const char* what;
        std::string text;
        std::string error;
    } cases[] = {
        {"objects", "[" + repeated(list_of_objects, 3) + "]", "1:24583: more objects than any model holds"},
        {"values", "[" + repeated(list_of_numbers, 40) + "]", "1:262146: more values than any model holds"},
        {"keys in one object", first_300_keys + "}", "1:2708: more than 256 keys in one object"},
        {"a key given twice among many", twice, "1:2092: key \"k0\" given twice"},
        {"the 13th key given twice", thirteenth_twice,
         "1:" + std::to_string(thirteenth_twice.rfind("\"k12\"") + 1) + ": key \"k12\" given twice"},
        {"key text", long_keys, "1:" + std::to_string(long_keys.find("\"k7") + 1) + ": more key text than any model holds"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string error;
        const km::json_value v = km::parse_json_tree(c.text, error);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(v.type, km::json_value::kind::null);
    }
}

// A string that may be long is read past the parser, which is shown only
// what follows its run of plain characters: the values and every place
// said are as if it read them all. Without a shape every string may be
// long; with one, only those of its hex keys.
TEST(JsonBounds, StringsReadPastTheParserKeepValuesAndPlaces) {
    km::json_shape hex{km::json_value::kind::string, {}, {}, nullptr};
    km::json_shape shaped;
    shaped.key("h", &hex).key("s").key("n");
    const struct {
        const char* what;
        std::string text;
        bool with_shape;
        std::string error;  // empty: parses, to `values`
        std::vector<std::string> values;
    } cases[] = {
        {"plain runs and escapes after them", "{\"a\": \"plain run\", \"b\": \"run \\u00e9\\t\\\"end\\\"\", \"c\": \"\"}",
         false, "", {"plain run", "run \xc3\xa9\t\"end\"", ""}},
        {"a hex key's run, a short one, a long key", "{\"h\": \"0123abcd\", \"s\": \"x\\ny\", \"n\": 1}", true, "",
         {"0123abcd", "x\ny", "1"}},
        {"a fault after runs on its line", "[\"aaaaaaaa\", \"bbbb\", x]", false,
         "1:22: not a JSON value (true, false, null, a number, a string, an array or an object)", {}},
        {"a fault on the next line", "[\"aaaaaaaa\",\n x]", false,
         "2:2: not a JSON value (true, false, null, a number, a string, an array or an object)", {}},
        {"the text ends in a run", "[\"abcdef", false, "1:9: a string holds a bad escape or a byte that is not UTF-8", {}},
        {"a bad escape after a run", "[\"abcdef\\q\"]", false,
         "1:10: a string holds a bad escape or a byte that is not UTF-8", {}},
        {"a raw tab after a run", "[\"abc\tdef\"]", false,
         "1:6: a control character in a string must be written as an escape", {}},
        {"a byte that is no UTF-8 after a run", "[\"abc\xff\"]", false,
         "1:6: a string holds a bad escape or a byte that is not UTF-8", {}},
        {"a string right after a number", "[1\"abcdef\", x]", false, "1:10: ',' or ']' expected", {}},
        {"a quote inside a literal", "[tru\"abcdef\"]", false,
         "1:5: not a JSON value (true, false, null, a number, a string, an array or an object)", {}},
        {"a key with no colon", "{\"abcdef\" \"ghij\"}", false, "1:16: ':' expected after the key", {}},
        {"a long key given twice", "{\"abcdef\": 1, \"abcdef\": 2}", false, "1:15: key \"abcdef\" given twice", {}},
        {"a hex key's run, then a fault", "{\"h\": \"0123abcd\", \"s\": \"x\", \"n\": tru}", true,
         "1:37: not a JSON value (true, false, null, a number, a string, an array or an object)", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string error;
        const km::json_value v = km::parse_json_tree(c.text, error, c.with_shape ? &shaped : nullptr);
        EXPECT_EQ(error, c.error);
        if (!c.error.empty()) continue;
        const std::vector<km::json_value>& got = v.type == km::json_value::kind::object ? v.values : v.items;
        ASSERT_EQ(got.size(), c.values.size());
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].text, c.values[i]) << i;
    }
}

// Hex strings of a shape that together pass what one image holds: the one
// that passes it is parsed but not kept, only its length, and so is every
// later one that does not fit; up to it they are kept. Heavy: each text is
// 32 MiB.
TEST(JsonBounds, HexPastAnImageIsCountedUnkept) {
    km::json_shape hex{km::json_value::kind::string, {}, {}, nullptr};
    km::json_shape shaped;
    shaped.key("a", &hex).key("b", &hex).key("c").key("d", &hex);
    const std::string half(km::max_json_hex_bytes, '0');  // hex of half an image
    const struct {
        const char* what;
        std::string second;
        std::size_t unkept;  // characters of the second, 0: kept
        bool last_kept;      // the byte after it
    } cases[] = {
        {"a byte short of an image", half, 0, true},
        {"an odd digit more", half + "1", 0, true},
        {"an image in all", half + "11", 0, false},
        {"a byte more", half + "1111", half.size() + 4, true},
        {"a byte more, then an escape", half + "111\\u0031", half.size() + 4, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string error;
        const km::json_value v = km::parse_json_tree("{\"a\": \"" + half.substr(2) + "\", \"c\": 1, \"b\": \"" + c.second +
                                                         "\", \"d\": \"\\u00301\"}",
                                                     error, &shaped);
        ASSERT_EQ(error, "");
        ASSERT_EQ(v.values.size(), 4u);
        EXPECT_EQ(v.values[0].text.size(), half.size() - 2);
        EXPECT_EQ(v.values[2].type, km::json_value::kind::string);
        EXPECT_EQ(v.values[2].dropped, c.unkept);
        if (c.unkept) {
            EXPECT_EQ(v.values[2].text, "");
        } else {
            EXPECT_EQ(v.values[2].text.size(), c.second.size());
        }
        EXPECT_EQ(v.values[3].text, c.last_kept ? "01" : "");
        EXPECT_EQ(v.values[3].dropped, c.last_kept ? 0u : 2u);
    }
}

// Hex the parse did not keep is "model image too large" where it is read,
// and hex before it that fits keeps its own fault first.
TEST(JsonBounds, UnkeptHexIsTooLargeWhereRead) {
    files f = unpack_files(read_whole(example));
    const std::string png = "\"png\": \"texture-00.png\"";
    const std::string half(2 * (km::max_json_hex_bytes / 2 + 1), 'a');  // just over half an image
    set_json(f, "\"png\": \"texture-01.png\"", "\"texdata\": \"" + half + "\"");
    set_json(f, png, "\"texdata\": \"" + half + "\"");
    EXPECT_EQ(pack_files(f).error, "model image too large");
    files g = unpack_files(read_whole(example));
    set_json(g, "\"raw_rodata\": \"", "\"raw_rodata\": \"" + half);
    set_json(g, png, "\"texdata\": \"" + half + "\"");
    EXPECT_EQ(pack_files(g).error, "model.json: nodes[1].rodata.raw_rodata: holds 8388633 bytes, more than 64");
}

// Blocks that pass what one image holds: "model image too large" as soon as
// they are read, before the vertex count that disagrees or any later fault.
TEST(JsonBounds, BlocksPastAnImageAreTooLargeAtOnce) {
    files f = unpack_files(read_whole(example));
    const std::string vtx = text(f.at("nodes/004.vtx"));
    std::string line = vtx.substr(0, vtx.find('\n') + 1);
    line = line.substr(0, line.find('#'));
    std::size_t digits = 0;
    for (char c : line) digits += std::isxdigit(static_cast<unsigned char>(c)) ? 1 : 0;
    ASSERT_GT(digits, 0u);
    const std::size_t lines = (std::size_t{16} << 20) / (digits / 2) + 1;
    std::string big;
    big.reserve(lines * (digits + 1));
    const std::string entry = std::string(digits, '1') + "\n";
    for (std::size_t i = 0; i < lines; ++i) big += entry;
    f["nodes/004.vtx"] = of(big);
    set_json(f, "\"target_node_id\": 7,", "\"target_node_id\": 11,");  // a later fault
    EXPECT_EQ(pack_files(f).error, "model image too large");
    // A fault further down the same file is never reached: the decode
    // stops where the blocks pass what an image holds.
    f["nodes/004.vtx"] = of(big + "not hex\n");
    EXPECT_EQ(pack_files(f).error, "model image too large");
}

// Hex longer than the largest image is cut where it passes that length,
// unkept, as more than an image holds. Heavy: it reads the longest value
// allowed.
TEST(JsonBounds, ValueLongerThanAnyIsCutUnkept) {
    files f = unpack_files(read_whole(example));
    std::string long_hex = "\"raw_rodata\": \"";
    long_hex.append(km::max_json_token, '0');
    set_json(f, "\"raw_rodata\": \"", long_hex);
    set_json(f, "[0, 4, 0]", "[0, 4, nul]");  // a fault after it
    EXPECT_EQ(pack_files(f).error, "model image too large");
}

// The hostile texts as pack meets them: a million empty nodes is refused by
// their count, and so is an object of 40,000 keys, each in linear time.
TEST(JsonBounds, PackRefusesBombs) {
    files f = unpack_files(read_whole(example));
    std::string t = text(f.at("model.json"));
    const std::size_t from = t.find("\"nodes\": [");
    const std::size_t to = t.find("\n  ],\n  \"parts\"");
    std::string nodes_bomb = t;
    nodes_bomb.replace(from, to + 4 - from, "\"nodes\": [" + repeated("{}", 1000000) + "]");
    f["model.json"] = of(nodes_bomb);
    EXPECT_EQ(pack_files(f).error, "model.json: nodes: more than 256 nodes");
    std::string keys = "{";
    for (int i = 0; i < 40000; ++i) keys += (i ? ", \"k" : "\"k") + std::to_string(i) + "\": 0";
    keys += "}";
    f["model.json"] = of(keys);
    EXPECT_EQ(pack_files(f).error, "model.json: k0: unknown key");
    // Where no key is checked, as where a number goes, the count refuses them.
    f["model.json"] = of("{\"root\": " + keys + "}");
    EXPECT_EQ(pack_files(f).error, "model.json:1:2717: more than 256 keys in one object");
}

// What no model.json holds, refused where the parse meets it: a key that no
// object of its place holds, a list or object nested deeper than any
// model.json, a node past the 256th. Each text also ends in a fault the parse
// would meet later, and must never reach.
TEST(JsonBounds, UnknownKeysAndNestingAreRefusedWhereTheyAppear) {
    const struct {
        const char* what;
        std::string from;
        std::string to;
        const char* error;
    } cases[] = {
        {"a top-level key", "\"modeldef\": {", "\"x\": [{}, {}], \"modeldef\": {", "model.json: x: unknown key"},
        {"in modeldef", "\"skel\": 13,", "\"skel\": 13, \"sekl\": 1,", "model.json: modeldef.sekl: unknown key"},
        {"in a node", "\"id\": 0,", "\"id\": 0, \"last\": 0,", "model.json: nodes[0].last: unknown key"},
        {"in a node's data", "\"xmin\": -95.0,", "\"xmin\": -95.0, \"xmni\": 1,",
         "model.json: nodes[2].rodata.xmni: unknown key"},
        {"in a part", "\"node_id\": 8 }", "\"node_id\": 8, \"node\": 8 }", "model.json: parts[1].node: unknown key"},
        {"in a texconfig", "\"texconfig_tail\": [0, 2, 0],", "\"texconfig_tail\": [0, 2, 0], \"tail\": 0,",
         "model.json: texconfigs[2].tail: unknown key"},
        {"five levels", "\"xmin\": -95.0,", "\"xmin\": [1],", "model.json:47:17: nested deeper than 4 levels"},
        {"the 257th node", "\"nodes\": [", "\"nodes\": [" + repeated("null", 257) + ",", "model.json: nodes: more than 256 nodes"},
        {"a long string where a number goes", "\"root\": 0,", "\"root\": \"" + std::string(km::max_json_short, '0') + "\",",
         "model.json:10:11: longer than any value of a model"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        files f = unpack_files(read_whole(example));
        set_json(f, c.from, c.to);
        f["model.json"].push_back('}');  // text after the object
        EXPECT_EQ(pack_files(f).error, c.error);
    }
    // What the parse lets through, for the reader to refuse as before: a key
    // of another node type's data, the keys of an object where a number goes.
    const struct {
        const char* what;
        const char* from;
        const char* to;
        const char* error;
    } passed[] = {
        {"a key of another type", "\"numvertices\": 24,", "\"numvertices\": 24, \"xmin\": 1,",
         "model.json: nodes[4].rodata.xmin: unknown key"},
        {"an object for a number", "\"root\": 0,", "\"root\": {\"x\": {}},", "model.json: root: must be a number, not an object"},
    };
    for (const auto& c : passed) {
        SCOPED_TRACE(c.what);
        files f = unpack_files(read_whole(example));
        set_json(f, c.from, c.to);
        EXPECT_EQ(pack_files(f).error, c.error);
    }
}

}  // namespace
