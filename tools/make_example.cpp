// Builds the example head model shipped as examples/head.Z.
//
//   make_example <out.Z>          write the model
//   make_example --check <file.Z> fail unless <file.Z> holds exactly this model
//                                 and reads back as the tree it was built as
//   make_example --help           print the usage
//
// The model is a small but complete head: a character root, a positioned head
// with its hit box and head spot, skin, hair and mouth meshes, and two eye
// meshes behind toggles named in the parts table. HAT is left free so that an
// add_toggle for it has somewhere to go.

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "builder.hpp"
#include "container/container.hpp"
#include "model/model.hpp"
#include "model/reader.hpp"

namespace {

using kt::cmd;

// One node of the model, listed in depth-first pre-order so that the list
// position is also the index the reader gives the node.
struct planned_node {
    const char* what;
    std::uint16_t type;
    int parent;  // list position, -1 for the root
};

constexpr int root_node = 0, head_node = 1, face_node = 4, eyes_open_node = 7, eyes_closed_node = 9;
constexpr int eyes_open_toggle = 6, eyes_closed_toggle = 8;

const std::array<planned_node, 11> plan = {{
    {"character root", km::type_chrinfo, -1},
    {"head position", km::type_position, root_node},
    {"head hit box", km::type_bbox, head_node},
    {"head spot", km::type_headspot, head_node},
    {"face mesh", km::type_dl, head_node},
    {"hair mesh", km::type_dl, head_node},
    {"eyes-open toggle", km::type_toggle, head_node},
    {"eyes-open mesh", km::type_dl, eyes_open_toggle},
    {"eyes-closed toggle", km::type_toggle, head_node},
    {"eyes-closed mesh", km::type_dl, eyes_closed_toggle},
    {"mouth mesh", km::type_dl, head_node},
}};

// Texture configurations. Embedded ones get their data placed in the image;
// the last one lives outside it, in another segment.
struct planned_texture {
    std::uint8_t width, height, format_num, depth;
    bool embedded;
    std::uint32_t external_ptr;
};
const std::array<planned_texture, 5> textures = {{
    {16, 16, 0, 16, true, 0},          // skin, RGBA16
    {16, 16, 2, 4, true, 0},           // hair, CI4
    {8, 8, 3, 8, true, 0},             // eyes open, IA8
    {8, 8, 4, 4, true, 0},             // eyes closed, I4
    {32, 32, 0, 16, false, 0x02001800}, // teeth, shared with other heads
}};
constexpr std::uint32_t tex_skin = 0, tex_hair = 1, tex_eyes_open = 2, tex_eyes_closed = 3, tex_teeth = 4;

std::uint32_t texture_bytes(const planned_texture& t) {
    std::uint32_t bits = std::uint32_t{t.width} * t.height * (t.depth ? t.depth : 16u);
    return bits < 8 ? 64 : bits / 8;
}

// Texel bytes that draw something recognisable, so the pictures the tool
// writes from them show what each texture is. Integer arithmetic only, so the
// bytes are the same on every machine.
std::vector<std::uint8_t> texture_pixels(std::uint32_t which, const planned_texture& t) {
    std::vector<std::uint8_t> out(texture_bytes(t), 0);
    const int w = t.width, h = t.height;
    auto put4 = [&](int k, unsigned v) {
        std::uint8_t& b = out[static_cast<std::size_t>(k / 2)];
        b = k % 2 ? static_cast<std::uint8_t>((b & 0xF0) | (v & 0xF)) : static_cast<std::uint8_t>((b & 0x0F) | (v << 4));
    };
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const int k = y * w + x;
            const int dx = 2 * x + 1 - w, dy = 2 * y + 1 - h;  // doubled distance from the centre
            const int d2 = dx * dx + dy * dy;
            switch (which) {
                case tex_skin: {  // warm skin, darker towards the edges, with two cheek spots
                    int shade = 31 - d2 / 40;
                    bool cheek = (x - 4) * (x - 4) + (y - 10) * (y - 10) < 5 || (x - 11) * (x - 11) + (y - 10) * (y - 10) < 5;
                    unsigned r = static_cast<unsigned>(shade), g = static_cast<unsigned>(shade * 3 / 4),
                             b = static_cast<unsigned>(shade / 2);
                    if (cheek) g = g * 3 / 4, b = b * 3 / 4;
                    km::put_u16(out, static_cast<std::uint32_t>(k) * 2,
                                static_cast<std::uint16_t>(r << 11 | g << 6 | b << 1 | 1));
                    break;
                }
                case tex_hair:  // wavy strands over the palette's 16 entries
                    put4(k, static_cast<unsigned>((x + (y / 3) % 2 * 2 + y / 4) % 16));
                    break;
                case tex_eyes_open: {  // white eyeball, dark iris, clear outside
                    unsigned i = d2 < 12 ? 2 : 15;
                    unsigned a = d2 < 56 ? 15 : 0;
                    out[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(i << 4 | a);
                    break;
                }
                case tex_eyes_closed:  // a dark lid line across light skin
                    put4(k, y == h / 2 ? 3 : y == h / 2 + 1 ? 8 : 13);
                    break;
                default: break;
            }
        }
    }
    return out;
}

// Draw commands the tool carries through untouched; here two triangles over
// the vertices loaded before them.
cmd triangles(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    auto idx = [](std::uint8_t v) { return static_cast<std::uint8_t>(v * 2); };
    return kt::command(0xB1, idx(a), idx(b), idx(c),
                       std::uint32_t{idx(d)} << 16 | std::uint32_t{idx(a)} << 8 | idx(c));
}
cmd pipe_sync() { return kt::command(0xE7); }

// A ring of `count` vertices of 16 bytes (x, y, z, flag, s, t, rgba) around
// the head at height `y`. Integer directions keep the bytes identical on every
// machine.
std::vector<std::uint8_t> vertex_ring(int count, std::int16_t y, std::int16_t radius, std::uint8_t shade) {
    static constexpr std::array<std::array<int, 2>, 8> dir = {
        {{100, 0}, {71, 71}, {0, 100}, {-71, 71}, {-100, 0}, {-71, -71}, {0, -100}, {71, -71}}};
    std::vector<std::uint8_t> out(static_cast<std::size_t>(count) * km::vertex_entry_size);
    for (int i = 0; i < count; ++i) {
        const auto& d = dir[static_cast<std::size_t>(i) % dir.size()];
        int ring = i / static_cast<int>(dir.size());
        auto x = static_cast<std::int16_t>(d[0] * radius / 100);
        auto z = static_cast<std::int16_t>(d[1] * radius / 100);
        auto yy = static_cast<std::int16_t>(y - ring * 40);
        std::uint32_t at = static_cast<std::uint32_t>(i) * km::vertex_entry_size;
        km::put_u16(out, at, static_cast<std::uint16_t>(x));
        km::put_u16(out, at + 2, static_cast<std::uint16_t>(yy));
        km::put_u16(out, at + 4, static_cast<std::uint16_t>(z));
        km::put_u16(out, at + 6, 0);
        km::put_u16(out, at + 8, static_cast<std::uint16_t>((i % 8) * 128));  // s, 10.5 fixed point
        km::put_u16(out, at + 10, static_cast<std::uint16_t>(ring * 256));    // t
        km::put_u8(out, at + 12, shade);
        km::put_u8(out, at + 13, static_cast<std::uint8_t>(shade - 16));
        km::put_u8(out, at + 14, static_cast<std::uint8_t>(shade - 32));
        km::put_u8(out, at + 15, 0xFF);
    }
    return out;
}

std::vector<std::uint8_t> colour_block(std::initializer_list<std::uint32_t> rgba) {
    std::vector<std::uint8_t> out(rgba.size() * km::colour_entry_size);
    std::uint32_t at = 0;
    for (std::uint32_t c : rgba) {
        km::put_u32(out, at, c);
        at += km::colour_entry_size;
    }
    return out;
}

struct built_model {
    std::vector<std::uint8_t> image;
    std::array<std::uint32_t, plan.size()> node_offset{};
};

// One DL node's data: vertex block, colour block and its display lists.
struct mesh {
    std::vector<std::uint8_t> vertices;
    std::vector<std::uint8_t> colours;
    std::uint32_t texconfig;
    std::uint32_t texture_ids;  // texture-id command word
    bool two_ids;
    bool translucent;  // drawn by the translucent list instead of the opaque one
    std::uint16_t rwdataindex;
};

std::uint32_t place_mesh(kt::image_builder& b, const mesh& m) {
    b.align(8);
    std::uint32_t vtx = b.bytes(m.vertices);
    std::uint32_t col = b.bytes(m.colours);
    auto nverts = static_cast<std::uint8_t>(m.vertices.size() / km::vertex_entry_size);
    std::uint8_t load = nverts > 16 ? 16 : nverts;
    std::uint32_t list = b.display_list({
        pipe_sync(),
        kt::settimg(km::texconfig_ref_base + m.texconfig),
        kt::texture_id(m.texture_ids, m.two_ids),
        kt::vertex(kt::addr(vtx)),
        triangles(0, 1, 2, 3),
        triangles(static_cast<std::uint8_t>(load - 1), 0, 2, static_cast<std::uint8_t>(load - 2)),
        kt::end_dl(),
    });
    kt::dl_fields f;
    (m.translucent ? f.xlugdl : f.opagdl) = list;
    if (m.translucent) {
        // A translucent mesh still sets up its shading in the opaque pass.
        f.opagdl = b.display_list({pipe_sync(), kt::texture_id(m.texture_ids), kt::end_dl()});
    }
    f.vertices = vtx;
    f.numvertices = static_cast<std::int16_t>(nverts);
    f.colours = col;
    f.numcolours = static_cast<std::uint16_t>(m.colours.size() / km::colour_entry_size);
    f.mcount = 1;
    f.rwdataindex = m.rwdataindex;
    return b.dl(f);
}

built_model build() {
    kt::image_builder b;
    built_model out;

    // Node records first, linked into a tree as planned.
    for (std::size_t i = 0; i < plan.size(); ++i) {
        out.node_offset[i] = b.node(plan[i].type);
        if (plan[i].parent >= 0) b.add_child(out.node_offset[static_cast<std::size_t>(plan[i].parent)], out.node_offset[i]);
    }
    b.root(out.node_offset[root_node]).skel(km::skel_head).nummatrices(1).scale(0.1f);

    // Type data. Every node that keeps read-write state gets its own entry.
    std::uint16_t rw = 0;
    auto rodata = [&](int node, std::uint32_t at) { b.set_rodata(out.node_offset[static_cast<std::size_t>(node)], at); };
    rodata(0, b.chrinfo(0, 0, 0, rw++));
    {
        std::vector<std::uint8_t> pos(km::position_rodata_size, 0);
        km::put_f32(pos, 0, 0.0f);      // head joint offset x, y, z
        km::put_f32(pos, 4, 1480.0f);
        km::put_f32(pos, 8, 12.5f);
        km::put_u16(pos, 12, 0);        // matrix index
        km::put_f32(pos, 16, 180.0f);   // head radius
        b.align(4);
        rodata(1, b.bytes(pos));
    }
    rodata(2, b.bbox(1, {-95.0f, 95.0f, -20.0f, 230.0f, -110.0f, 120.0f}));
    rodata(3, b.headspot(rw++));

    const std::array<std::pair<int, mesh>, 5> meshes = {{
        {face_node, {vertex_ring(24, 200, 90, 0xE0), colour_block({0xF0C8A0FF, 0xE0B090FF, 0xC89878FF, 0xFFFFFFFF}),
                     tex_skin, 0x0C4, false, false, 0}},
        {5, {vertex_ring(16, 240, 95, 0x60), colour_block({0x503020FF, 0x402818FF}), tex_hair,
             (0x0C5u << 12) | 0x0C6u, true, false, 0}},
        {eyes_open_node, {vertex_ring(8, 160, 60, 0xF8), colour_block({0xFFFFFFFF, 0x3050A0FF}), tex_eyes_open,
                          0x0C7, false, false, 0}},
        {eyes_closed_node, {vertex_ring(8, 160, 60, 0xD8), colour_block({0xE0B090FF}), tex_eyes_closed, 0x0C8,
                            false, false, 0}},
        {10, {vertex_ring(6, 90, 40, 0xC0), colour_block({0xA04040FF, 0xF8F8F0FF}), tex_teeth, 0x0C9, false, true,
              0}},
    }};
    for (auto [node, m] : meshes) {
        m.rwdataindex = rw++;
        rodata(node, place_mesh(b, m));
    }
    // Each toggle shows or hides the mesh below it.
    rodata(eyes_open_toggle, b.toggle(out.node_offset[eyes_open_node], rw++));
    rodata(eyes_closed_toggle, b.toggle(out.node_offset[eyes_closed_node], rw++));
    b.rwdatalen(rw);

    // Texture data, then the table that points at it.
    std::array<kt::texconfig_fields, textures.size()> tc{};
    for (std::size_t i = 0; i < textures.size(); ++i) {
        const planned_texture& t = textures[i];
        tc[i].width = t.width;
        tc[i].height = t.height;
        tc[i].format_num = t.format_num;
        tc[i].depth = t.depth;
        tc[i].byte6 = 0x02;  // wrap in s and t
        tc[i].tail = {0x00, static_cast<std::uint8_t>(i), 0x00};
        if (t.embedded) {
            b.align(8);
            tc[i].ptr_raw = kt::addr(b.bytes(texture_pixels(static_cast<std::uint32_t>(i), t)));
        } else {
            tc[i].ptr_raw = t.external_ptr;
        }
    }
    b.parts({{out.node_offset[eyes_open_toggle], 2}, {out.node_offset[eyes_closed_toggle], 3}});
    b.texconfigs({tc[0], tc[1], tc[2], tc[3], tc[4]});

    out.image = b.img;
    return out;
}

// Reads the model back and compares it with the plan. Returns the first
// difference, or an empty text.
std::string check_read_back(const built_model& built) {
    auto image = std::make_shared<km::byte_store>(built.image.begin(), built.image.end());
    auto m = std::make_unique<km::model>();
    km::node_diagnostics found;
    if (!km::read_model(*m, image, static_cast<std::uint32_t>(image->size()), found)) return "not readable";
    km::text_sink err;
    for (const km::node_diagnostic& d : found) km::append_message(err, d);
    if (!err.buf.empty()) return "reader reported: " + err.buf;
    if (m->root != root_node) return "root is node " + std::to_string(m->root);
    if (m->num_nodes != static_cast<int>(plan.size())) return "holds " + std::to_string(m->num_nodes) + " nodes";
    for (std::size_t i = 0; i < plan.size(); ++i) {
        const km::model_node& n = m->nodes[i];
        std::string at = "node " + std::to_string(i) + " (" + plan[i].what + "): ";
        if (n.type != plan[i].type || n.source_offset != built.node_offset[i]) return at + "not where planned";
        if (n.parent != plan[i].parent) return at + "parent " + std::to_string(n.parent);
        if (n.type == km::type_toggle && (n.target_node_id < 0 || n.target_node_id != n.child))
            return at + "does not target its child";
        if (n.type == km::type_dl) {
            std::uint32_t vertex_bytes = static_cast<std::uint32_t>(n.numvertices) * km::vertex_entry_size;
            if (n.numvertices <= 0 || !n.vertices.present || n.vertices.length != vertex_bytes)
                return at + "vertex block missing";
            if (!n.colours.present || n.colours.length != n.numcolours * km::colour_entry_size)
                return at + "colour block missing";
            if (!n.opagdl.present || n.opagdl.length < 8) return at + "opaque display list missing";
        }
    }
    if (m->numparts != 2 || m->parts[0].node_id != eyes_open_toggle || m->parts[1].node_id != eyes_closed_toggle)
        return "parts table does not name the eye toggles";
    if (m->numtexconfigs != static_cast<int>(textures.size())) return "texconfig count";
    for (std::size_t i = 0; i < textures.size(); ++i) {
        const km::texconfig& t = m->texconfigs[i];
        if (t.embedded != textures[i].embedded) return "texconfig " + std::to_string(i) + " embedded flag";
        std::uint32_t want = textures[i].embedded ? texture_bytes(textures[i]) : 0;
        if (t.texdata.length != want) return "texconfig " + std::to_string(i) + " texture data length";
    }
    return {};
}

bool write_file(const char* path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    f.close();
    return static_cast<bool>(f);
}

int check(const char* path, const built_model& built) {
    std::ifstream f(path, std::ios::binary);
    std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    km::fault why;
    auto unwrapped = km::unwrap_container(file, why);
    // Compare images, not compressed bytes: another zlib may deflate differently.
    if (!unwrapped || unwrapped->length != built.image.size() ||
        std::memcmp(unwrapped->image->data(), built.image.data(), built.image.size()) != 0) {
        std::fprintf(stderr, "%s does not hold the example model; regenerate it with make_example\n", path);
        return 1;
    }
    std::string problem = check_read_back(built);
    if (!problem.empty()) {
        std::fprintf(stderr, "example model reads back wrong: %s\n", problem.c_str());
        return 1;
    }
    return 0;
}

}  // namespace

constexpr const char* usage =
    "usage: make_example <out.Z>          write the example head model\n"
    "       make_example --check <file.Z> fail unless <file.Z> holds exactly that model\n"
    "       make_example --help           print this text\n";

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(usage, stdout);
        return 0;
    }
    bool checking = argc == 3 && std::strcmp(argv[1], "--check") == 0;
    // Any other option is a mistake, never the name of a file to write.
    if ((argc != 2 && !checking) || (!checking && argv[1][0] == '-')) {
        std::fputs(usage, stderr);
        return 1;
    }
    built_model built = build();
    if (checking) return check(argv[2], built);

    auto container = km::tarn_compress(built.image);
    if (!container || !write_file(argv[1], *container)) {
        std::fprintf(stderr, "make_example: could not write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
