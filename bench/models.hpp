// Benchmark models, made with the test-side image builder: a large realistic
// head (a full node table, 64 embedded textures, long display lists, about
// 1 MiB of image) and a typical small one (about 40 KiB). Every byte comes
// from integer arithmetic, so the models are the same on every machine.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "builder.hpp"
#include "model/model.hpp"
#include "model/reader.hpp"

namespace kb {

struct model_plan {
    int nodes;            // node records in the tree, all reachable from the root
    int groups;           // POSITION nodes under the root; meshes hang below them
    int textures;         // embedded texconfigs
    int vertices;         // per mesh
    int colours;          // per mesh
    int opaque_batches;   // vertex loads in an opaque list, each followed by triangles
    int texture_sizes[4]; // width, height pairs cycled through: {w0, h0, w1, h1}
};

// A full node table less one, so that one add_toggle still fits.
inline constexpr model_plan large_plan{255, 8, 64, 32, 8, 24, {64, 64, 128, 48}};
inline constexpr model_plan small_plan{24, 2, 8, 32, 4, 12, {32, 32, 48, 32}};

// Small deterministic generator for texture and vertex detail.
struct noise {
    std::uint32_t s;
    std::uint32_t next() {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return s;
    }
};

inline kt::cmd triangles(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    auto idx = [](std::uint8_t v) { return static_cast<std::uint8_t>(v * 2); };
    return kt::command(0xB1, idx(a), idx(b), idx(c), std::uint32_t{idx(d)} << 16 | std::uint32_t{idx(a)} << 8 | idx(c));
}

// Vertices on a rough ellipsoid with a little noise, 16 bytes each.
inline std::vector<std::uint8_t> mesh_vertices(int count, int mesh, noise& rng) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(count) * km::vertex_entry_size);
    for (int i = 0; i < count; ++i) {
        const int ring = i / 8, step = i % 8;
        static constexpr int dir[8][2] = {{100, 0}, {71, 71}, {0, 100}, {-71, 71}, {-100, 0}, {-71, -71}, {0, -100}, {71, -71}};
        const int radius = 60 + (mesh * 7) % 50;
        const auto at = static_cast<std::uint32_t>(i) * km::vertex_entry_size;
        const auto jitter = [&rng] { return static_cast<int>(rng.next() % 5) - 2; };
        km::put_u16(out, at, static_cast<std::uint16_t>(dir[step][0] * radius / 100 + jitter()));
        km::put_u16(out, at + 2, static_cast<std::uint16_t>(240 - ring * 30 - mesh % 13 + jitter()));
        km::put_u16(out, at + 4, static_cast<std::uint16_t>(dir[step][1] * radius / 100 + jitter()));
        km::put_u16(out, at + 8, static_cast<std::uint16_t>(step * 128));
        km::put_u16(out, at + 10, static_cast<std::uint16_t>(ring * 256));
        km::put_u8(out, at + 12, static_cast<std::uint8_t>(0xC0 + (mesh * 3 + i) % 48));
        km::put_u8(out, at + 13, static_cast<std::uint8_t>(0x90 + (mesh * 5) % 64));
        km::put_u8(out, at + 14, static_cast<std::uint8_t>(0x70 + (i * 3) % 32));
        km::put_u8(out, at + 15, 0xFF);
    }
    return out;
}

// Texture data: a shaded gradient with some grain, 16 bits a texel.
inline std::vector<std::uint8_t> texture_texels(int w, int h, int which, noise& rng) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 2);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const unsigned r = static_cast<unsigned>((x * 31 / w + which) % 32);
            const unsigned g = static_cast<unsigned>((y * 31 / h + which * 3) % 32);
            const unsigned b = static_cast<unsigned>((x + y + which * 5) / 4 % 32 ^ (rng.next() & 3));
            const auto texel = static_cast<std::uint16_t>(r << 11 | g << 6 | b << 1 | 1);
            km::put_u16(out, static_cast<std::uint64_t>(y * w + x) * 2, texel);
        }
    return out;
}

struct built_model {
    std::vector<std::uint8_t> image;
    int planned_nodes = 0;
};

inline built_model build_model(const model_plan& plan) {
    kt::image_builder b;
    noise rng{0x2545F491u + static_cast<std::uint32_t>(plan.nodes)};
    std::uint16_t rw = 0;

    // The tree: root, head spot, then groups with a hit box each, then meshes
    // spread over the groups; every fifth mesh sits behind a toggle.
    struct placed { std::uint32_t node; std::uint32_t toggle; };  // toggle 0: none
    const std::uint32_t root = b.node(km::type_chrinfo);
    b.set_rodata(root, b.chrinfo(0, 0, 0, rw++));
    const std::uint32_t spot = b.node(km::type_headspot);
    b.add_child(root, spot);
    b.set_rodata(spot, b.headspot(rw++));
    std::vector<std::uint32_t> groups;
    for (int g = 0; g < plan.groups; ++g) {
        const std::uint32_t pos = b.node(km::type_position);
        b.add_child(root, pos);
        std::vector<std::uint8_t> ro(km::position_rodata_size, 0);
        km::put_f32(ro, 4, 100.0f * static_cast<float>(g));
        km::put_u16(ro, 12, static_cast<std::uint16_t>(g));
        b.align(4);
        b.set_rodata(pos, b.bytes(ro));
        const std::uint32_t box = b.node(km::type_bbox);
        b.add_child(pos, box);
        b.set_rodata(box, b.bbox(g, {-95.0f, 95.0f, -20.0f + static_cast<float>(g), 230.0f, -110.0f, 120.0f}));
        groups.push_back(pos);
    }
    std::vector<placed> meshes;
    int used = 2 + 2 * plan.groups;
    for (int k = 0; used < plan.nodes; ++k) {
        const std::uint32_t parent = groups[static_cast<std::size_t>(k % plan.groups)];
        const std::uint32_t mesh = b.node(km::type_dl);
        if (k % 5 == 4 && used + 2 <= plan.nodes) {
            const std::uint32_t toggle = b.node(km::type_toggle);
            b.add_child(parent, toggle);
            b.add_child(toggle, mesh);
            b.set_rodata(toggle, b.toggle(mesh, rw++));
            meshes.push_back({mesh, toggle});
            used += 2;
        } else {
            b.add_child(parent, mesh);
            meshes.push_back({mesh, 0});
            used += 1;
        }
    }
    b.root(root).skel(km::skel_head).nummatrices(static_cast<std::uint16_t>(plan.groups + 1)).scale(0.1f);

    // Mesh data: vertex and colour blocks, a long opaque list, and a
    // translucent one on every fourth mesh.
    for (std::size_t k = 0; k < meshes.size(); ++k) {
        const int mk = static_cast<int>(k);
        b.align(8);
        const std::uint32_t vtx = b.bytes(mesh_vertices(plan.vertices, mk, rng));
        std::vector<std::uint8_t> col(static_cast<std::size_t>(plan.colours) * km::colour_entry_size);
        for (int c = 0; c < plan.colours; ++c)
            km::put_u32(col, static_cast<std::uint64_t>(c) * km::colour_entry_size, 0xF0C8A0FFu - static_cast<std::uint32_t>(c + mk) * 0x01030500u);
        const std::uint32_t colours = b.bytes(col);

        const auto tex = static_cast<std::uint32_t>(mk % plan.textures);
        std::vector<kt::cmd> list = {kt::command(0xE7), kt::settimg(km::texconfig_ref_base + tex),
                                     kt::texture_id(0x100u + static_cast<std::uint32_t>(mk % 300), mk % 3 == 0)};
        const int loads = plan.vertices / 16 > 0 ? plan.vertices / 16 : 1;
        for (int batch = 0; batch < plan.opaque_batches; ++batch) {
            const auto first = static_cast<std::uint32_t>(batch % loads) * 16u;
            list.push_back(kt::vertex(kt::addr(vtx + first * km::vertex_entry_size)));
            for (std::uint8_t t = 0; t < 6; ++t)
                list.push_back(triangles(t, static_cast<std::uint8_t>(t + 1), static_cast<std::uint8_t>(t + 2),
                                         static_cast<std::uint8_t>((t + batch) % 16)));
            if (batch % 6 == 5) {
                const auto other = static_cast<std::uint32_t>((mk + batch) % plan.textures);
                list.push_back(kt::settimg(km::texconfig_ref_base + other));
                list.push_back(kt::command(0xE7));
            }
        }
        list.push_back(kt::end_dl());
        b.align(8);
        const std::uint32_t opa = b.size();
        for (const kt::cmd& c : list) b.img.insert(b.img.end(), c.begin(), c.end());

        kt::dl_fields f;
        f.opagdl = opa;
        if (k % 4 == 3)
            f.xlugdl = b.display_list({kt::command(0xE7), kt::vertex(kt::addr(vtx)), triangles(0, 1, 2, 3),
                                       triangles(2, 3, 4, 5), triangles(4, 5, 6, 7), kt::end_dl()});
        f.vertices = vtx;
        f.numvertices = static_cast<std::int16_t>(plan.vertices);
        f.colours = colours;
        f.numcolours = static_cast<std::uint16_t>(plan.colours);
        f.mcount = 1;
        f.rwdataindex = rw++;
        b.set_rodata(meshes[k].node, b.dl(f));
    }
    b.rwdatalen(rw);

    // Embedded textures, then the table that points at them.
    std::vector<kt::texconfig_fields> tc(static_cast<std::size_t>(plan.textures));
    for (int t = 0; t < plan.textures; ++t) {
        const int w = plan.texture_sizes[(t % 2) * 2], h = plan.texture_sizes[(t % 2) * 2 + 1];
        kt::texconfig_fields& f = tc[static_cast<std::size_t>(t)];
        f.width = static_cast<std::uint8_t>(w);
        f.height = static_cast<std::uint8_t>(h);
        f.format_num = 0;
        f.depth = 16;
        f.byte6 = 0x02;
        f.tail = {0x00, static_cast<std::uint8_t>(t), 0x00};
        b.align(8);
        f.ptr_raw = kt::addr(b.bytes(texture_texels(w, h, t, rng)));
    }
    b.texconfigs(tc);

    // The first two toggles show the eyes; HAT stays free for the edit.
    std::vector<std::uint32_t> toggles;
    for (const placed& p : meshes)
        if (p.toggle) toggles.push_back(p.toggle);
    if (toggles.size() >= 2) b.parts({{toggles[0], 2}, {toggles[1], 3}});

    return built_model{b.img, plan.nodes};
}

// Reads an image back; the id of the first DL node, or a message on failure.
struct read_back {
    std::string problem;
    int first_dl = -1;
};

inline read_back check_model(const built_model& built) {
    auto image = std::make_shared<km::byte_store>(built.image.begin(), built.image.end());
    auto m = std::make_unique<km::model>();
    km::node_diagnostics found;
    read_back r;
    if (!km::read_model(*m, image, static_cast<std::uint32_t>(image->size()), found) || !found.empty()) {
        km::text_sink err;
        for (const km::node_diagnostic& d : found) km::append_message(err, d);
        r.problem = "model does not read back: " + err.buf;
    } else if (m->num_nodes != built.planned_nodes) {
        r.problem = "model reads back with " + std::to_string(m->num_nodes) + " nodes";
    } else {
        for (int i = 0; i < m->num_nodes && r.first_dl < 0; ++i)
            if (m->nodes[static_cast<std::size_t>(i)].type == km::type_dl) r.first_dl = i;
        if (r.first_dl < 0) r.problem = "model has no DL node";
    }
    km::free_model(*m);
    return r;
}

// A crafted file: 250 DL nodes whose two lists all start at one run of
// commands that fills the largest image without an end command. About 23 KB
// compressed; cheap only when lists share their bytes and scans are not repeated.
inline std::vector<std::uint8_t> many_lists_over_one_run() {
    kt::image_builder b;
    std::vector<std::uint32_t> nodes;
    for (int i = 0; i < 250; ++i) nodes.push_back(b.node(km::type_dl));
    for (std::size_t i = 1; i < nodes.size(); ++i) b.add_child(nodes[0], nodes[i]);
    std::vector<std::uint32_t> ro;
    for (std::size_t i = 0; i < nodes.size(); ++i) ro.push_back(b.dl({}));
    b.align(8);
    const std::uint32_t run = b.size();
    b.display_list({kt::texture_id(0x123), kt::vertex(kt::addr(run))});
    b.zeros(km::max_image_length - 7 - b.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        b.set_u32(ro[i], kt::addr(run));
        b.set_u32(ro[i] + 4, kt::addr(run));
        b.set_rodata(nodes[i], ro[i]);
    }
    b.root(nodes[0]);
    return b.img;
}

inline std::string add_toggle_request(int child) {
    return "{\"ops\": [{\"op\": \"add_toggle\", \"part_name\": \"HAT\", \"child_node_id\": " + std::to_string(child) + "}]}";
}

}  // namespace kb
