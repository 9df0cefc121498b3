#include "model/reader.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "model/bytes.hpp"

namespace km {

namespace {

// Where display lists end. Crafted files can start hundreds of lists inside
// one long run of commands; remembering the runs already walked keeps finding
// each list's end linear in the image size instead of in the list count.
struct extent_cache {
    struct run {
        std::uint32_t start;
        std::uint32_t end;
    };
    // By start offset modulo 8; each list sorted by start, runs disjoint.
    std::array<std::vector<run>, dl_command_size> by_class;

    std::uint32_t list_end(bytes_view img, std::uint32_t start) {
        std::vector<run>& runs = by_class[start % dl_command_size];
        // The first run starting past `start`; only the one before it can hold `start`.
        auto next = std::upper_bound(runs.begin(), runs.end(), start,
                                     [](std::uint32_t s, const run& r) { return s < r.start; });
        if (next != runs.begin() && start < std::prev(next)->end) return std::prev(next)->end;
        const std::uint64_t len = img.size();
        std::uint64_t p = start;
        std::uint64_t end = start;
        for (;;) {
            if (p + dl_command_size > len) {
                end = p;
                break;
            }
            if (next != runs.end() && p == next->start) {
                next->start = start;  // the earlier run now starts here
                return next->end;
            }
            if (img[static_cast<std::size_t>(p)] == cmd_end_dl) {
                end = p + dl_command_size;
                break;
            }
            p += dl_command_size;
        }
        runs.insert(next, run{start, static_cast<std::uint32_t>(end)});
        return static_cast<std::uint32_t>(end);
    }
};

struct reader_state {
    model& m;
    const std::shared_ptr<std::vector<std::uint8_t>>& store;
    bytes_view img;  // the image: store's first `length` bytes
    text_sink& err;
    extent_cache extents;
    // Parent and previous-sibling addresses, looked up once the whole graph
    // is read: a node read early (as a target) would otherwise lose links to
    // nodes the walk has not reached yet, and a written file would drop them.
    std::array<std::uint32_t, max_nodes> parent_address{};
    std::array<std::uint32_t, max_nodes> prev_address{};
};

std::uint32_t offset_of(std::uint32_t address) { return address & address_offset_mask; }

// Lowest index of a node read from this offset, or -1.
std::int32_t lookup(const model& m, std::uint32_t address) {
    const std::uint32_t off = offset_of(address);
    for (std::int32_t i = 0; i < m.num_nodes; ++i)
        if (m.nodes[static_cast<std::size_t>(i)].source_offset == off) return i;
    return -1;
}

std::int32_t parse_node(reader_state& st, std::uint32_t address);

std::int32_t resolve_target(reader_state& st, std::uint32_t address) {
    if (address == 0) return -1;
    std::int32_t found = lookup(st.m, address);
    return found >= 0 ? found : parse_node(st, address);
}

// Bytes [off, off + size) clipped to the image; an offset at or past the end
// gives a present, empty block.
byte_block clipped_block(const reader_state& st, std::uint32_t off, std::uint64_t size) {
    const std::uint64_t len = st.img.size();
    if (off >= len) return share_block(st.store, 0, 0);
    size = std::min<std::uint64_t>(size, len - off);
    return share_block(st.store, off, static_cast<std::uint32_t>(size));
}

void read_dl(reader_state& st, model_node& n, std::uint32_t r) {
    const bytes_view img = st.img;
    const std::uint64_t len = img.size();
    const std::uint32_t opagdl = be_u32(img, r);
    const std::uint32_t xlugdl = be_u32(img, r + 4);
    const std::uint32_t colours = be_u32(img, r + 8);
    const std::uint32_t vertices = be_u32(img, r + 12);
    n.numvertices = static_cast<std::int16_t>(be_u16(img, r + 16));
    n.mcount = static_cast<std::int16_t>(be_u16(img, r + 18));
    n.rwdataindex = be_u16(img, r + 20);
    n.numcolours = be_u16(img, r + 22);

    if (vertices != 0) {
        const std::uint32_t off = offset_of(vertices);
        n.has_vertex_origin = true;
        n.vertex_origin = off;
        if (n.numvertices >= 0) {
            const std::uint64_t size = static_cast<std::uint64_t>(n.numvertices) * vertex_entry_size;
            if (off + size <= len) n.vertices = share_block(st.store, off, static_cast<std::uint32_t>(size));
        }
    }
    if (colours != 0 && n.numcolours != 0) {
        const std::uint32_t off = offset_of(colours);
        const std::uint64_t size = static_cast<std::uint64_t>(n.numcolours) * colour_entry_size;
        if (off + size <= len) n.colours = share_block(st.store, off, static_cast<std::uint32_t>(size));
    }
    auto read_list = [&](std::uint32_t address, byte_block& out) {
        if (address == 0) return;
        const std::uint32_t start = offset_of(address);
        if (start >= len) {
            out = share_block(st.store, 0, 0);
            return;
        }
        const std::uint32_t end = st.extents.list_end(img, start);
        out = share_block(st.store, start, end - start);
    };
    read_list(opagdl, n.opagdl);
    read_list(xlugdl, n.xlugdl);
}

void read_rodata(reader_state& st, std::int32_t i, std::uint32_t r) {
    const bytes_view img = st.img;
    model_node& n = st.m.nodes[static_cast<std::size_t>(i)];
    switch (n.type) {
        case type_chrinfo:
            n.animpart = be_u16(img, r);
            n.mtxindex = static_cast<std::int16_t>(be_u16(img, r + 2));
            n.chrinfo_word = be_u32(img, r + 4);
            n.rwdataindex = be_u16(img, r + 8);
            break;
        case type_distance: {
            n.near = be_f32(img, r);
            n.far = be_f32(img, r + 4);
            const std::uint32_t target = be_u32(img, r + 8);
            n.rwdataindex = be_u16(img, r + 12);
            n.target_node_id = resolve_target(st, target);  // may read the target now
            break;
        }
        case type_bbox:
            n.hitpart = static_cast<std::int32_t>(be_u32(img, r));
            n.xmin = be_f32(img, r + 4);
            n.xmax = be_f32(img, r + 8);
            n.ymin = be_f32(img, r + 12);
            n.ymax = be_f32(img, r + 16);
            n.zmin = be_f32(img, r + 20);
            n.zmax = be_f32(img, r + 24);
            break;
        case type_toggle: {
            n.rwdataindex = be_u16(img, r + 4);
            n.target_node_id = resolve_target(st, be_u32(img, r));
            break;
        }
        case type_headspot:
            n.rwdataindex = be_u16(img, r);
            break;
        case type_dl:
            read_dl(st, n, r);
            break;
        default:
            n.raw_rodata = clipped_block(st, r, opaque_rodata_keep);
            break;
    }
}

std::int32_t parse_node(reader_state& st, std::uint32_t address) {
    model& m = st.m;
    const std::uint32_t off = offset_of(address);
    if (off != 0) {
        std::int32_t found = lookup(m, address);
        if (found >= 0) return found;
    }
    if (m.num_nodes >= max_nodes) {
        sink_printf(st.err, "error: too many nodes (max %d)\n", max_nodes);
        return -1;
    }
    const std::int32_t i = m.num_nodes++;
    m.nodes[static_cast<std::size_t>(i)] = blank_node(i);
    m.nodes[static_cast<std::size_t>(i)].source_offset = off;
    if (static_cast<std::uint64_t>(off) + node_record_size > st.img.size()) {
        sink_printf(st.err, "error: node at 0x%x extends past EOF\n", off);
        return -1;
    }
    const bytes_view img = st.img;
    const std::uint16_t type = be_u8(img, off + 1);
    const std::uint32_t rodata = be_u32(img, off + 4);
    const std::uint32_t parent = be_u32(img, off + 8);
    const std::uint32_t next = be_u32(img, off + 12);
    const std::uint32_t prev = be_u32(img, off + 16);
    const std::uint32_t child = be_u32(img, off + 20);
    m.nodes[static_cast<std::size_t>(i)].type = type;

    if (child != 0) {
        const std::int32_t c = parse_node(st, child);
        m.nodes[static_cast<std::size_t>(i)].child = c;
    }
    if (next != 0) {
        const std::int32_t nx = parse_node(st, next);
        m.nodes[static_cast<std::size_t>(i)].next = nx;
    }
    st.prev_address[static_cast<std::size_t>(i)] = prev;
    st.parent_address[static_cast<std::size_t>(i)] = parent;
    if (rodata != 0) read_rodata(st, i, offset_of(rodata));
    return i;
}

}  // namespace

bool read_model(model& m, const std::shared_ptr<std::vector<std::uint8_t>>& image, std::uint32_t length,
                text_sink& err) {
    if (length < modeldef_size || !image || image->size() < length) {
        sink_printf(err, "error: file too small for modeldef (%u bytes)\n", length);
        return false;
    }
    reader_state st{m, image, bytes_view(image->data(), length), err, {}};
    const bytes_view img = st.img;

    m.skel = be_u32(img, 4);
    m.nummatrices = be_u16(img, 14);
    m.scale = be_f32(img, 16);
    m.rwdatalen = be_u16(img, 20);

    const std::uint32_t root = be_u32(img, 0);
    m.root = root == 0 ? -1 : parse_node(st, root);
    for (std::int32_t i = 0; i < m.num_nodes; ++i) {
        model_node& n = m.nodes[static_cast<std::size_t>(i)];
        if (const std::uint32_t prev = st.prev_address[static_cast<std::size_t>(i)]) n.prev = lookup(m, prev);
        if (const std::uint32_t parent = st.parent_address[static_cast<std::size_t>(i)]) n.parent = lookup(m, parent);
    }

    // Parts: all addresses first, then all part numbers.
    const std::int16_t numparts = static_cast<std::int16_t>(be_u16(img, 12));
    const std::uint32_t parts = be_u32(img, 8);
    if (parts != 0 && numparts >= 1) {
        const std::uint64_t table = offset_of(parts);
        const int wanted = std::min<int>(numparts, max_parts);
        for (int k = 0; k < wanted; ++k) {
            const std::uint64_t addr_at = table + 4u * static_cast<std::uint64_t>(k);
            const std::uint64_t num_at = table + 4u * static_cast<std::uint64_t>(numparts) + 2u * static_cast<std::uint64_t>(k);
            if (addr_at + 4 > img.size() || num_at + 2 > img.size()) break;
            const std::uint32_t node_addr = be_u32(img, addr_at);
            part_entry& e = m.parts[static_cast<std::size_t>(k)];
            e.node_id = node_addr == 0 ? -1 : lookup(m, node_addr);
            e.part_num = be_u16(img, num_at);
            m.numparts = k + 1;
        }
    }

    const std::uint16_t numtex = be_u16(img, 22);
    const std::uint32_t texconfigs = be_u32(img, 24);
    if (texconfigs != 0 && numtex != 0) {
        const int wanted = std::min<int>(numtex, max_texconfigs);
        std::uint64_t at = offset_of(texconfigs);
        for (int k = 0; k < wanted; ++k, at += texconfig_record_size) {
            if (at + texconfig_record_size > img.size()) break;
            texconfig& t = m.texconfigs[static_cast<std::size_t>(k)];
            t = texconfig{};
            t.index = k;
            t.ptr_raw = be_u32(img, at);
            t.width = be_u8(img, at + 4);
            t.height = be_u8(img, at + 5);
            t.texconfig_byte6 = be_u8(img, at + 6);
            t.format_num = be_u8(img, at + 7);
            t.depth = be_u8(img, at + 8);
            for (std::size_t b = 0; b < 3; ++b) t.texconfig_tail[b] = be_u8(img, at + 9 + b);
            t.embedded = be_u8(img, at) == embedded_segment;
            if (t.embedded) t.texdata = clipped_block(st, offset_of(t.ptr_raw), texdata_size(t));
            m.numtexconfigs = k + 1;
        }
    }
    return true;
}

}  // namespace km
