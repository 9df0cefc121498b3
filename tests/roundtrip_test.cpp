// Properties of edit-and-write over a spread of well-formed models: the
// written file reads back cleanly, writing it again is stable, and without
// embedded textures or new nodes the report read back is the one printed.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "builder.hpp"
#include "random_models.hpp"
#include "api/edit_model.hpp"
#include "read_helpers.hpp"
#include "report/report.hpp"
#include "writer/writer.hpp"

namespace {

using kt::image_builder;
using kt::generated;
using kt::make_model;

// One op that must succeed on the generated model.
// Targets may be read ahead of their turn, so node indexes come from the
// record that was read, not from the order of creation.
int index_of(const km::model& m, std::uint32_t offset) {
    for (int i = 0; i < m.num_nodes; ++i)
        if (m.nodes[static_cast<std::size_t>(i)].source_offset == offset) return i;
    return -1;
}

std::string random_op(std::mt19937& rng, const generated& g, const km::model& m, bool may_add_node, bool embedded_ok) {
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    std::vector<int> kinds;
    const char* names[] = {"SUNGLASSES", "HAT", "EYESOPEN", "EYESCLOSED", "HUDPIECE"};
    std::vector<int> free_parts;
    for (int p = 0; p < 5; ++p)
        if (std::find(g.parts_used.begin(), g.parts_used.end(), p) == g.parts_used.end()) free_parts.push_back(p);
    // A toggle can take the place of the root, or of a node its parent's
    // child list holds (a target read ahead of its parent has no parent link).
    std::vector<int> toggle_children;
    for (int i = 0; i < m.num_nodes; ++i) {
        const km::model_node& x = m.nodes[static_cast<std::size_t>(i)];
        bool listed = x.parent >= 0 && (x.prev < 0 ? m.nodes[static_cast<std::size_t>(x.parent)].child == i
                                                   : m.nodes[static_cast<std::size_t>(x.prev)].next == i);
        if (i == m.root || listed) toggle_children.push_back(i);
    }
    if (may_add_node && !free_parts.empty()) kinds.push_back(0);
    if (!g.dl_with_settimg.empty() && g.texconfigs) kinds.push_back(1);
    if (g.texconfigs) kinds.push_back(2);
    if (kinds.empty()) return "";
    switch (kinds[static_cast<std::size_t>(pick(static_cast<int>(kinds.size())))]) {
        case 0:
            return std::string("{\"op\": \"add_toggle\", \"part_name\": \"") +
                   names[free_parts[static_cast<std::size_t>(pick(static_cast<int>(free_parts.size())))]] +
                   "\", \"child_node_id\": " +
                   std::to_string(toggle_children[static_cast<std::size_t>(pick(static_cast<int>(toggle_children.size())))]) + "}";
        case 1:
            return "{\"op\": \"rebind_texture\", \"node_id\": " +
                   std::to_string(index_of(m, g.dl_with_settimg[static_cast<std::size_t>(pick(static_cast<int>(g.dl_with_settimg.size())))])) +
                   ", \"texconfig_index\": " + std::to_string(pick(g.texconfigs)) + "}";
        default: {
            std::uint32_t v = embedded_ok && pick(2) ? 0x05000000u + static_cast<std::uint32_t>(pick(0x1000))
                                                     : 0x03000000u + static_cast<std::uint32_t>(pick(0x10000));
            return "{\"op\": \"set_texconfig_ptr\", \"texconfig_index\": " + std::to_string(pick(g.texconfigs)) +
                   ", \"ptr_raw\": " + std::to_string(v) + "}";
        }
    }
}

std::vector<std::uint8_t> unwrap(std::vector<std::uint8_t> container) {
    km::fault why;
    auto img = km::unwrap_container(container, why);
    if (!img) return {};
    return std::vector<std::uint8_t>(img->image->begin(), img->image->begin() + img->length);
}

// The first line where two reports part, for a readable failure.
std::string first_difference(const std::string& a, const std::string& b) {
    std::size_t i = 0, line_start = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) {
        if (a[i] == '\n') line_start = i + 1;
        ++i;
    }
    auto line = [&](const std::string& s) { return s.substr(line_start, s.find('\n', line_start) - line_start); };
    return "read back: '" + line(a) + "' printed: '" + line(b) + "'";
}

std::string first_byte_difference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    std::size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
    if (i == a.size() && i == b.size()) return "same";
    char text[96];
    std::snprintf(text, sizeof text, "lengths %zu and %zu, first difference at %zu: %d vs %d", a.size(), b.size(), i,
                  i < a.size() ? a[i] : -1, i < b.size() ? b[i] : -1);
    return text;
}

std::string report(const km::model& m) {
    km::text_sink out;
    km::json_emit_model(out, m, "x.Z");
    return out.buf;
}

TEST(RoundTrip, WrittenFilesReadBackAndRewriteStably) {
    std::mt19937 rng(20261217);
    int checked_b = 0, checked_c = 0;
    for (int round = 0; round < 300; ++round) {
        const bool plain = round % 2 == 0;  // no embedded textures anywhere: the report must survive whole
        generated g = make_model(rng, !plain);
        auto r = kt::read_image(g.b.img);
        ASSERT_TRUE(r.ok);
        ASSERT_EQ(r.err, "");
        km::model& m = *r.m;
        ASSERT_EQ(m.num_nodes, g.nodes);
        auto embedded_ptrs = [](const km::model& x) {
            bool any = false;
            for (int k = 0; k < x.numtexconfigs; ++k) any |= (x.texconfigs[static_cast<std::size_t>(k)].ptr_raw >> 24) == 5;
            return any;
        };
        const bool embedded_before = embedded_ptrs(m);
        const bool add_nodes = !plain || round % 4 == 1;
        std::string request = "{\"ops\": [";
        const int nops = 1 + static_cast<int>(rng() % 3);
        bool any = false;
        for (int k = 0; k < nops; ++k) {
            std::string op = random_op(rng, g, m, add_nodes && k == 0, false);
            if (op.empty()) break;
            request += (any ? ", " : "") + op;
            any = true;
        }
        request += "]}";
        if (!any) continue;
        SCOPED_TRACE("round " + std::to_string(round) + ": " + request);
        km::edit_outcome done = km::edit_model(m, request.c_str());
        ASSERT_FALSE(done.error) << done.error->message;
        const std::string printed = report(m);
        const std::vector<std::uint8_t> image1 = unwrap(done.container);
        ASSERT_FALSE(image1.empty());

        // (a) reads back cleanly with the same counts.
        auto back = kt::read_image(image1);
        ASSERT_TRUE(back.ok);
        EXPECT_EQ(back.err, "");
        EXPECT_EQ(back.m->num_nodes, m.num_nodes);
        EXPECT_EQ(back.m->numparts, m.numparts);
        EXPECT_EQ(back.m->numtexconfigs, m.numtexconfigs);

        // (c) without embedded textures or new nodes the report read back is the printed one.
        if (!embedded_before && !embedded_ptrs(m) && m.num_nodes == g.nodes) {
            const std::string reread = report(*back.m);
            EXPECT_TRUE(reread == printed) << first_difference(reread, printed);
            ++checked_c;
        }

        // (b) writing the written file again, through a no-op pointer edit, is byte-stable.
        for (int k = 0; k < back.m->numtexconfigs; ++k) {
            std::uint32_t ptr = back.m->texconfigs[static_cast<std::size_t>(k)].ptr_raw;
            if (ptr >= 0x80000000u) continue;
            std::string again = "{\"ops\": [{\"op\": \"set_texconfig_ptr\", \"texconfig_index\": " + std::to_string(k) +
                                ", \"ptr_raw\": " + std::to_string(ptr) + "}]}";
            km::edit_outcome second = km::edit_model(*back.m, again.c_str());
            ASSERT_FALSE(second.error) << second.error->message;
            const std::vector<std::uint8_t> image2 = unwrap(second.container);
            EXPECT_TRUE(image2 == image1) << first_byte_difference(image2, image1);
            ++checked_b;
            break;
        }
    }
    // The spread must actually exercise both properties.
    EXPECT_GT(checked_b, 50);
    EXPECT_GT(checked_c, 50);
}

}  // namespace
