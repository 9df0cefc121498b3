// Placement pass: decides where every block of the new image goes.
#include <algorithm>
#include <bitset>
#include <span>

#include "writer/writer.hpp"

namespace kestrelmod::km {

namespace {

std::int32_t nodes_in_use(const model& m) {
    return m.num_nodes < 0 ? 0 : (m.num_nodes > max_nodes ? max_nodes : m.num_nodes);
}

bool valid_node(const model& m, std::int32_t i) { return i >= 0 && i < nodes_in_use(m); }

// Recursion depth is bounded by the node count: every call takes a new node.
void collect(const model& m, std::int32_t node, std::array<std::int32_t, max_nodes>& order, std::int32_t& count,
             std::bitset<max_nodes>& seen) {
    if (!valid_node(m, node) || seen[static_cast<std::size_t>(node)] || count >= max_nodes) return;
    seen[static_cast<std::size_t>(node)] = true;
    order[static_cast<std::size_t>(count++)] = node;
    for (std::int32_t c = m.nodes[static_cast<std::size_t>(node)].child; valid_node(m, c);
         c = m.nodes[static_cast<std::size_t>(c)].next) {
        if (seen[static_cast<std::size_t>(c)]) break;
        collect(m, c, order, count, seen);
    }
}

struct rodata_shape {
    std::uint32_t align;
    std::uint64_t size;  // 0 with placed == false: no block
    bool placed;
};

rodata_shape rodata_for(const model_node& n) {
    if (const std::uint32_t size = rodata_size(n.type)) return {n.type == type_dl ? 8u : 4u, size, true};
    return {4, n.raw_rodata.length, n.raw_rodata.present && n.raw_rodata.length != 0};
}

bool has_bytes(const byte_block& b) { return b.present && b.length != 0; }

}  // namespace

void collect_nodes_dfs(const model& m, std::int32_t node, std::array<std::int32_t, max_nodes>& order,
                       std::int32_t& count) {
    if (count < 0) count = 0;
    std::bitset<max_nodes> seen;
    for (std::int32_t k = 0; k < count && k < max_nodes; ++k) {
        std::int32_t i = order[static_cast<std::size_t>(k)];
        if (i >= 0 && i < max_nodes) seen[static_cast<std::size_t>(i)] = true;
    }
    collect(m, node, order, count, seen);
}

std::uint32_t place_block(image_buffer& buf, std::uint32_t align, std::uint64_t size) {
    std::uint64_t a = align ? align : 1;
    std::uint64_t pos = (static_cast<std::uint64_t>(buf.length) + a - 1) / a * a;
    std::uint64_t end = pos + size;
    if (end > max_image_length) return 0;
    buf.length = static_cast<std::uint32_t>(end);
    return static_cast<std::uint32_t>(pos);
}

bool layout_image(const model& m, image_buffer& buf, image_layout& layout) {
    layout = image_layout{};
    buf = image_buffer{};
    buf.length = modeldef_size;

    if (m.root >= 0) collect_nodes_dfs(m, m.root, layout.dfs_order, layout.dfs_count);
    const auto order = std::span(layout.dfs_order).first(static_cast<std::size_t>(layout.dfs_count));

    // Places one block and records where it went; false stops the whole layout.
    auto place = [&buf](std::uint32_t& slot, std::uint32_t align, std::uint64_t size) {
        slot = place_block(buf, align, size);
        return slot != 0;
    };

    for (std::int32_t i : order)
        if (!place(layout.node_pos[static_cast<std::size_t>(i)], 4, node_record_size)) return false;

    for (std::int32_t i : order) {
        rodata_shape r = rodata_for(m.nodes[static_cast<std::size_t>(i)]);
        if (r.placed && !place(layout.rodata_pos[static_cast<std::size_t>(i)], r.align, r.size)) return false;
    }

    for (std::int32_t i : order) {
        const model_node& n = m.nodes[static_cast<std::size_t>(i)];
        if (n.type != type_dl) continue;
        const auto k = static_cast<std::size_t>(i);
        if (has_bytes(n.vertices) && !place(layout.vertices_pos[k], 8, n.vertices.length)) return false;
        if (has_bytes(n.colours) && !place(layout.colours_pos[k], 8, n.colours.length)) return false;
    }

    for (std::int32_t i : order) {
        const model_node& n = m.nodes[static_cast<std::size_t>(i)];
        if (n.type != type_dl) continue;
        const auto k = static_cast<std::size_t>(i);
        if (has_bytes(n.opagdl) && !place(layout.opagdl_pos[k], 8, n.opagdl.length)) return false;
        if (has_bytes(n.xlugdl) && !place(layout.xlugdl_pos[k], 8, n.xlugdl.length)) return false;
    }

    const std::int32_t ntex = m.numtexconfigs < 0 ? 0 : std::min(m.numtexconfigs, max_texconfigs);
    if (ntex > 0 && !place(layout.texconfigs_pos, 4, std::uint64_t{texconfig_record_size} * static_cast<std::uint64_t>(ntex)))
        return false;
    for (std::int32_t t = 0; t < ntex; ++t) {
        const texconfig& tc = m.texconfigs[static_cast<std::size_t>(t)];
        // An empty but present block is placed too: its references get a real address.
        if (tc.embedded && tc.texdata.present &&
            !place(layout.texdata_pos[static_cast<std::size_t>(t)], 8, tc.texdata.length))
            return false;
    }

    const std::int32_t nparts = m.numparts < 0 ? 0 : std::min(m.numparts, max_parts);
    if (nparts > 0 && !place(layout.parts_pos, 4, std::uint64_t{part_address_size + part_number_size} * static_cast<std::uint64_t>(nparts))) return false;
    // Allocated once the length is known: gaps between blocks read as zero,
    // and no growing copies what was placed before.
    buf.data.assign(buf.length, 0);
    return true;
}

}  // namespace kestrelmod::km
