// Properties of edit-and-write over a spread of well-formed models: the
// written file reads back cleanly, writing it again is stable, and without
// embedded textures or new nodes the report read back is the one printed.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "builder.hpp"
#include "api/edit_model.hpp"
#include "read_helpers.hpp"
#include "report/report.hpp"
#include "writer/writer.hpp"

namespace {

using kt::image_builder;

struct generated {
    image_builder b;
    int nodes = 0;
    std::vector<std::uint32_t> dl_with_settimg;  // node record offsets
    std::vector<std::uint16_t> parts_used;
    int texconfigs = 0;
};

// A random model whose links form a proper tree, with every block whole.
// Nodes are created in depth-first order so builder order is read order.
generated make_model(std::mt19937& rng, bool allow_embedded) {
    generated g;
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    image_builder& b = g.b;
    const int n = 1 + pick(30);
    // Parent of node i is an earlier node; depth-first order means the parent
    // must be on the current path: choose among the last node's ancestors.
    std::vector<int> path;
    std::vector<std::uint32_t> off;
    const std::uint16_t types[] = {km::type_chrinfo, km::type_position, km::type_distance, km::type_bbox,
                                   km::type_toggle, km::type_headspot, km::type_dl, km::type_dl, 4, 30};
    std::vector<std::uint16_t> type_of;
    for (int i = 0; i < n; ++i) {
        std::uint16_t t = types[pick(10)];
        off.push_back(b.node(t));
        type_of.push_back(t);
        if (i == 0) {
            path.push_back(0);
            continue;
        }
        path.resize(1 + static_cast<std::size_t>(pick(static_cast<int>(path.size()))));
        int parent = path.back();
        b.add_child(off[static_cast<std::size_t>(parent)], off.back());
        path.push_back(i);
    }
    g.nodes = n;

    // Texconfigs first, so display lists can name them.
    g.texconfigs = pick(5);
    std::vector<kt::texconfig_fields> tcs;
    for (int k = 0; k < g.texconfigs; ++k) {
        kt::texconfig_fields t;
        t.width = static_cast<std::uint8_t>(1 + pick(16));
        t.height = static_cast<std::uint8_t>(1 + pick(16));
        t.format_num = static_cast<std::uint8_t>(pick(5));
        t.depth = static_cast<std::uint8_t>(4 << pick(4));
        t.byte6 = static_cast<std::uint8_t>(pick(256));
        t.tail = {static_cast<std::uint8_t>(pick(256)), 0, 1};
        if (allow_embedded && pick(2)) {
            std::uint32_t bits = std::uint32_t{t.width} * t.height * t.depth;
            std::uint32_t size = bits < 8 ? 64 : bits / 8;
            b.align(8);
            t.ptr_raw = kt::addr(b.filled(size, static_cast<std::uint8_t>(k)));
        } else {
            t.ptr_raw = 0x01000000u + static_cast<std::uint32_t>(pick(0x100000)) * 16;
        }
        tcs.push_back(t);
    }

    for (int i = 0; i < n; ++i) {
        const std::uint32_t o = off[static_cast<std::size_t>(i)];
        const std::uint16_t rw = static_cast<std::uint16_t>(pick(8));
        switch (type_of[static_cast<std::size_t>(i)]) {
            case km::type_chrinfo: b.set_rodata(o, b.chrinfo(static_cast<std::uint16_t>(pick(9)), -3, rng(), rw)); break;
            case km::type_position: if (pick(2)) b.set_rodata(o, b.filled(64, static_cast<std::uint8_t>(i))); break;
            case km::type_distance:
                b.set_rodata(o, b.distance(0.5f, 100.25f, off[static_cast<std::size_t>(pick(n))], rw));
                break;
            case km::type_bbox: b.set_rodata(o, b.bbox(pick(5), {-1, 1, -2, 2, -3.5f, 3.5f})); break;
            case km::type_toggle: b.set_rodata(o, b.toggle(off[static_cast<std::size_t>(pick(n))], rw)); break;
            case km::type_headspot: b.set_rodata(o, b.headspot(rw)); break;
            case km::type_dl: {
                kt::dl_fields f;
                f.rwdataindex = rw;
                f.mcount = static_cast<std::int16_t>(pick(3));
                f.numvertices = static_cast<std::int16_t>(pick(6));
                if (f.numvertices) f.vertices = b.filled(static_cast<std::size_t>(f.numvertices) * 16, 3);
                f.numcolours = static_cast<std::uint16_t>(pick(3));
                if (f.numcolours) f.colours = b.filled(std::size_t{f.numcolours} * 4, 4);
                std::vector<kt::cmd> opa;
                const bool settimg = pick(3) != 0;
                if (settimg) {
                    std::uint32_t word = g.texconfigs && pick(2) ? km::texconfig_ref_base + static_cast<std::uint32_t>(pick(g.texconfigs))
                                                                 : 0x02000000u + static_cast<std::uint32_t>(pick(4096));
                    opa.push_back(kt::settimg(word));
                }
                opa.push_back(kt::texture_id(static_cast<std::uint32_t>(pick(0x1000000)), pick(2) != 0));
                for (int v = 0; v < f.numvertices; v += 2)
                    opa.push_back(kt::vertex(kt::addr(f.vertices + static_cast<std::uint32_t>(v) * 16)));
                opa.push_back(kt::command(0xE7));
                opa.push_back(kt::end_dl());
                b.align(8);
                f.opagdl = b.size();
                for (const auto& c : opa) b.bytes(std::vector<std::uint8_t>(c.begin(), c.end()));
                if (pick(2)) f.xlugdl = b.display_list({kt::texture_id(static_cast<std::uint32_t>(pick(4096))), kt::end_dl()});
                b.set_rodata(o, b.dl(f));
                if (settimg) g.dl_with_settimg.push_back(o);
                break;
            }
            default: b.set_rodata(o, b.filled(64, static_cast<std::uint8_t>(i * 3))); break;
        }
    }
    if (g.texconfigs) b.texconfigs(tcs);
    // A few distinct head parts, on random nodes.
    std::vector<std::pair<std::uint32_t, std::uint16_t>> parts;
    for (std::uint16_t p = 0; p < 6; ++p)
        if (pick(3) == 0) {
            parts.push_back({off[static_cast<std::size_t>(pick(n))], static_cast<std::uint16_t>(p == 5 ? 9 : p)});
            g.parts_used.push_back(p == 5 ? 9 : p);
        }
    std::shuffle(parts.begin(), parts.end(), rng);
    if (!parts.empty()) b.parts(parts);
    b.root(off[0]).skel(13).scale(0.25f).rwdatalen(static_cast<std::uint16_t>(8 + pick(4))).nummatrices(3);
    return g;
}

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
    km::unwrap_error why;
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
        ASSERT_TRUE(done.ok) << done.error;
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
            ASSERT_TRUE(second.ok) << second.error;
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
