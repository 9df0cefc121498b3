// Random well-formed models for the property tests: a proper tree of every
// node type, whole blocks, texconfigs (embedded or not) and head parts.
#pragma once

#include <algorithm>
#include <random>
#include <vector>

#include "builder.hpp"

namespace kt {

// Builds a random image that is well formed, together with the facts a test can check a reader's
// result against. make_model first lays and links the node records, then picks the texconfigs,
// then writes each node's rodata, which may point at any node or texconfig, and last sets the
// header and its tables. Every choice is drawn from the caller's generator, so the order of the
// draws is part of the result: adding or moving one changes every model after it for the same
// seed.
struct generated {
    image_builder b;
    int nodes = 0;
    // Only the opaque list can hold a settimg, so a node is listed at most once, in creation
    // order.
    std::vector<std::uint32_t> dl_with_settimg;  // node record offsets
    // Ascending, since it is filled before the table is shuffled: compare it with the table as a
    // set, not by position.
    std::vector<std::uint16_t> parts_used;
    int texconfigs = 0;
};

// A random model whose links form a proper tree, with every block whole.
// Nodes are created in depth-first order so builder order is read order.
inline generated make_model(std::mt19937& rng, bool allow_embedded) {
    generated g;
    // Gives 0 to n - 1. n must be above zero, as it is the divisor.
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    image_builder& b = g.b;
    const int n = 1 + pick(30);
    // Parent of node i is an earlier node; depth-first order means the parent
    // must be on the current path: choose among the last node's ancestors.
    std::vector<int> path;
    std::vector<std::uint32_t> off;
    // type_dl stands twice to be drawn twice as often; 4 and 30 have no case below and get opaque
    // rodata.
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
        // Keeps 1 to all of the path's entries, so the root always stays and back() is valid. With
        // path {0, 1, 2} and a pick of 1, two entries remain, node 1 is the parent and the path
        // becomes {0, 1, i}.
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
            // The reader's own size rule, so an embedded block is whole: 16 x 16 x 32 bits is 1024
            // bytes, while 1 x 1 x 4 is under a byte and takes 64.
            std::uint32_t bits = std::uint32_t{t.width} * t.height * t.depth;
            std::uint32_t size = bits < 8 ? 64 : bits / 8;
            b.align(8);
            t.ptr_raw = kt::addr(b.filled(size, static_cast<std::uint8_t>(k)));
        } else {
            // At most 0x01FFFFF0, so the top byte stays 0x01 and the reader does not take the
            // pointer as embedded.
            t.ptr_raw = 0x01000000u + static_cast<std::uint32_t>(pick(0x100000)) * 16;
        }
        tcs.push_back(t);
    }

    // A second pass, because a distance or toggle target may be any node, later ones and the node
    // itself included.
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
                    // The count is tested first, so pick never gets 0 and a reference always names
                    // an existing texconfig.
                    std::uint32_t word = g.texconfigs && pick(2) ? km::texconfig_ref_base + static_cast<std::uint32_t>(pick(g.texconfigs))
                                                                 : 0x02000000u + static_cast<std::uint32_t>(pick(4096));
                    opa.push_back(kt::settimg(word));
                }
                opa.push_back(kt::texture_id(static_cast<std::uint32_t>(pick(0x1000000)), pick(2) != 0));
                // One command for every two vertices: 5 vertices give commands at byte 0, 32 and
                // 64 of the block.
                for (int v = 0; v < f.numvertices; v += 2)
                    opa.push_back(kt::vertex(kt::addr(f.vertices + static_cast<std::uint32_t>(v) * 16)));
                opa.push_back(kt::command(0xE7));
                opa.push_back(kt::end_dl());
                b.align(8);
                // Taken after the alignment and before the commands are appended, so it is the
                // offset of the first one.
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
    // Each number is used at most once, with 9 in place of 5, but two parts may name the same
    // node.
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

}  // namespace kt
