// The committed fuzzing corpus, replayed through the harnesses' own bodies:
// every input through every harness, so a finding once fixed stays fixed
// without a fuzzing run (and a sanitizer build checks each one).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "builder.hpp"
#include "fuzz/harness_edit.hpp"
#include "fuzz/harness_folder.hpp"
#include "fuzz/harness_inflate.hpp"
#include "fuzz/harness_png.hpp"
#include "fuzz/harness_read.hpp"

namespace {

struct corpus_input {
    std::string name;
    std::vector<std::uint8_t> bytes;
};

std::vector<corpus_input> corpus() {
    std::vector<corpus_input> inputs;
    const std::filesystem::path root = std::filesystem::path(KESTRELMOD_SOURCE_DIR) / "tests" / "fuzz" / "corpus";
    for (const char* harness : {"read", "edit", "png", "folder", "inflate"}) {
        for (const auto& e : std::filesystem::directory_iterator(root / harness)) {
            if (!e.is_regular_file()) continue;
            std::ifstream f(e.path(), std::ios::binary);
            inputs.push_back({std::string(harness) + "/" + e.path().filename().string(),
                              {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()}});
        }
    }
    std::sort(inputs.begin(), inputs.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return inputs;
}

TEST(FuzzCorpus, EveryInputThroughEveryHarness) {
    const auto inputs = corpus();
    ASSERT_GE(inputs.size(), 16u) << "the committed corpus went missing";
    int written = 0, taken = 0, folders = 0, inflated = 0;
    for (const corpus_input& in : inputs) {
        SCOPED_TRACE(in.name);
        kt::fuzz::read_one(in.bytes.data(), in.bytes.size());
        const kt::fuzz::edit_check r = kt::fuzz::edit_one(in.bytes.data(), in.bytes.size());
        EXPECT_EQ(r.broken, nullptr) << r.broken;
        written += r.written;
        const kt::fuzz::png_check p = kt::fuzz::png_one(in.bytes.data(), in.bytes.size());
        EXPECT_EQ(p.broken, nullptr) << p.broken;
        taken += p.taken;
        const kt::fuzz::folder_check f = kt::fuzz::folder_one(in.bytes.data(), in.bytes.size());
        EXPECT_EQ(f.broken, nullptr) << f.broken;
        folders += f.taken;
        const kt::fuzz::inflate_check z = kt::fuzz::inflate_one(in.bytes.data(), in.bytes.size());
        EXPECT_EQ(z.broken, nullptr) << z.broken;
        inflated += z.finished;
    }
    // Most edit seeds succeed, so the read-back checks really ran.
    EXPECT_GE(written, 6);
    // The picture seeds replace their textures, so that path ran too.
    EXPECT_GE(taken, 3);
    // The folder seeds are whole unpacked folders: each is taken.
    EXPECT_GE(folders, 4);
    // The stream seeds that are whole are finished by both inflaters.
    EXPECT_GE(inflated, 8);
}

// `lists` DL nodes whose opaque lists all run from one 64 KiB block at the
// image end (no end command), and a request that adds a toggle: the written
// image holds each list once per node.
std::vector<std::uint8_t> shared_list_input(int lists) {
    kt::image_builder b;
    std::vector<std::uint32_t> nodes;
    for (int i = 0; i < lists; ++i) nodes.push_back(b.node(km::type_dl));
    for (int i = 1; i < lists; ++i) b.add_child(nodes[0], nodes[static_cast<std::size_t>(i)]);
    std::vector<std::uint32_t> rodata;
    for (int i = 0; i < lists; ++i) rodata.push_back(b.dl({}));
    b.align(8);
    const std::uint32_t run = b.zeros(64 * 1024);
    for (int i = 0; i < lists; ++i) {
        b.set_u32(rodata[static_cast<std::size_t>(i)], kt::addr(run));
        b.set_rodata(nodes[static_cast<std::size_t>(i)], rodata[static_cast<std::size_t>(i)]);
    }
    b.root(nodes[0]);
    const std::string request =
        "{\"ops\": [{\"op\": \"add_toggle\", \"part_name\": \"HAT\", \"child_node_id\": 1}]}\n--model--\n";
    std::vector<std::uint8_t> input(request.begin(), request.end());
    input.insert(input.end(), b.img.begin(), b.img.end());
    return input;
}

TEST(FuzzCorpus, ImagesPastOneMebibyteAreCheckedBeforeCompression) {
    struct row {
        int lists;
        bool compressed;
    };
    for (const row c : {row{8, true}, row{24, false}}) {
        SCOPED_TRACE(c.lists);
        const auto input = shared_list_input(c.lists);
        const kt::fuzz::edit_check r = kt::fuzz::edit_one(input.data(), input.size());
        EXPECT_TRUE(r.written);
        EXPECT_EQ(r.compressed, c.compressed);
        EXPECT_EQ(r.broken, nullptr) << r.broken;
    }
}

}  // namespace
