// Placement pass: decides where every block of the new image goes.
#include <algorithm>
#include <bitset>
#include <span>

#include "writer/writer.hpp"

namespace kestrelmod::km {

namespace {

// Recursion depth is bounded by the node count: every call takes a new node.
void collect(const model& m, std::int32_t node, std::array<std::int32_t, max_nodes>& order, std::int32_t& count,
             std::bitset<max_nodes>& seen) {
    // The table test comes first because the bitset and the order array are both indexed by node,
    // and short-circuiting keeps a bad index away from them.
    if (!node_in_table(m, node) || seen[static_cast<std::size_t>(node)] || count >= max_nodes) return;
    // Marked before its children are walked, so a link leading back here from below finds the node
    // taken and goes no further.
    seen[static_cast<std::size_t>(node)] = true;
    order[static_cast<std::size_t>(count++)] = node;
    for (std::int32_t c = m.nodes[static_cast<std::size_t>(node)].child; node_in_table(m, c);
         c = m.nodes[static_cast<std::size_t>(c)].next) {
        // Has to leave the loop, not skip the entry: a next chain that loops back on itself would
        // otherwise be followed forever.
        if (seen[static_cast<std::size_t>(c)]) break;
        collect(m, c, order, count, seen);
    }
}

struct rodata_shape {
    std::uint32_t align;
    std::uint64_t size;  // 0 with placed == false: no block
    bool placed;
};

// A type with a fixed rodata size gets a block of that size whether or not raw bytes were read.
// For other types the raw bytes decide, and an absent or empty block takes no space.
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
    // Rebuilds the taken set from the caller's earlier entries, so repeated calls can append
    // several subtrees to one list without duplicates. Entries outside the table range are skipped
    // since they would index past the bitset.
    for (std::int32_t k = 0; k < count && k < max_nodes; ++k) {
        std::int32_t i = order[static_cast<std::size_t>(k)];
        if (i >= 0 && i < max_nodes) seen[static_cast<std::size_t>(i)] = true;
    }
    collect(m, node, order, count, seen);
}

void collect_written_nodes(const model& m, std::array<std::int32_t, max_nodes>& order, std::int32_t& count) {
    count = 0;
    if (!node_in_table(m, m.root)) return;
    std::bitset<max_nodes> seen;
    collect(m, m.root, order, count, seen);
    // Nodes only a target or nothing names, and those beside the root: each
    // starts a walk of its own, so no node the reader found is dropped.
    for (std::int32_t i = 0; i < nodes_in_table(m) && count < max_nodes; ++i)
        if (!seen[static_cast<std::size_t>(i)] && !m.nodes[static_cast<std::size_t>(i)].past_end)
            collect(m, i, order, count, seen);
}

bool list_needs_end(const byte_block& list) {
    // Rounds down to whole commands. If a command is 8 bytes, a list of 20 gives 16, and the byte
    // tested below is the one at offset 8.
    const std::uint32_t whole = list.length / dl_command_size * dl_command_size;
    // A fragment shorter than one command still needs an end; an absent or empty list does not.
    if (!list.present || whole == 0) return list.present && list.length != 0;
    return list.data()[whole - dl_command_size] != cmd_end_dl;
}

std::uint64_t written_list_length(const byte_block& list) {
    // The end command is added to the full length, trailing partial bytes included, in 64 bits so
    // that the sum cannot wrap.
    return std::uint64_t{list.length} + (list_needs_end(list) ? dl_command_size : 0);
}

texdata_groups group_texdata(const model& m) {
    texdata_groups g;
    const int ntex = texconfigs_in_table(m);
    for (int t = 0; t < ntex; ++t) {
        g.leader[static_cast<std::size_t>(t)] = t;
        const texconfig& tc = m.texconfigs[static_cast<std::size_t>(t)];
        texdata_range& r = g.range[static_cast<std::size_t>(t)];
        r.valid = tc.embedded && tc.texdata.present && tc.has_texdata_origin && tc.texdata.length != 0;
        r.start = tc.texdata_origin & address_offset_mask;
        // Widened before adding, so a long block cannot wrap its end below its start.
        r.end = std::uint64_t{r.start} + tc.texdata.length;
    }
    // Joined transitively: a texconfig overlapping any member of a group
    // joins it, and two groups it overlaps become one under the lower leader.
    for (int k = 0; k < ntex; ++k) {
        const texdata_range& rk = g.range[static_cast<std::size_t>(k)];
        if (!rk.valid) continue;
        for (int j = 0; j < k; ++j) {
            const texdata_range& rj = g.range[static_cast<std::size_t>(j)];
            // Ranges are half-open, so blocks that merely touch, such as [0x100, 0x200) and
            // [0x200, 0x300), stay separate.
            if (!rj.valid || rj.start >= rk.end || rk.start >= rj.end) continue;
            const std::int32_t a = g.leader[static_cast<std::size_t>(j)];
            // Read again for each j, since an earlier merge in this loop may have changed the
            // leader of k.
            const std::int32_t b = g.leader[static_cast<std::size_t>(k)];
            if (a == b) continue;
            const std::int32_t low = std::min(a, b), high = std::max(a, b);
            // With ranges [0, 16), [32, 48) and [8, 40), entry 2 first joins leader 0, then meets
            // entry 1 and moves it to leader 0 as well. Entries after k still lead themselves, so
            // stopping at k is enough.
            for (int x = 0; x <= k; ++x)
                if (g.leader[static_cast<std::size_t>(x)] == high) g.leader[static_cast<std::size_t>(x)] = low;
        }
    }
    for (int t = 0; t < ntex; ++t) {
        const texdata_range& r = g.range[static_cast<std::size_t>(t)];
        if (!r.valid) continue;
        texdata_range& u = g.span[static_cast<std::size_t>(g.leader[static_cast<std::size_t>(t)])];
        // The first member is copied whole; taking the minimum with the default start of 0 would
        // stretch the union down to offset 0.
        if (!u.valid) {
            u = r;
        } else {
            u.start = std::min(u.start, r.start);
            u.end = std::max(u.end, r.end);
        }
    }
    return g;
}

std::uint32_t place_block(image_buffer& buf, std::uint32_t align, std::uint64_t size) {
    std::uint64_t a = align ? align : 1;
    // Rounds up by division, so the alignment need not be a power of two: length 147 with align 8
    // gives 154 / 8 * 8 = 152.
    std::uint64_t pos = (static_cast<std::uint64_t>(buf.length) + a - 1) / a * a;
    std::uint64_t end = pos + size;
    if (end > max_image_length) return 0;
    buf.length = static_cast<std::uint32_t>(end);
    return static_cast<std::uint32_t>(pos);
}

bool layout_image(const model& m, image_buffer& buf, image_layout& layout) {
    layout = image_layout{};
    buf = image_buffer{};
    // Starting past the header keeps every position nonzero, which lets place() read 0 as failure
    // and an untouched slot mean no block.
    buf.length = modeldef_size;

    collect_written_nodes(m, layout.dfs_order, layout.dfs_count);
    const auto order = std::span(layout.dfs_order).first(static_cast<std::size_t>(layout.dfs_count));

    // Places one block and records where it went; false stops the whole layout.
    auto place = [&buf](std::uint32_t& slot, std::uint32_t align, std::uint64_t size) {
        slot = place_block(buf, align, size);
        return slot != 0;
    };

    // Positions are stored by table index, not by rank in the walk, so later passes can look a
    // node up directly.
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
        // Reserves room for an end command that emission may append; sized by the raw length, it
        // would run into the next block.
        if (has_bytes(n.opagdl) && !place(layout.opagdl_pos[k], 8, written_list_length(n.opagdl))) return false;
        if (has_bytes(n.xlugdl) && !place(layout.xlugdl_pos[k], 8, written_list_length(n.xlugdl))) return false;
    }

    // Clamped because the count indexes fixed arrays below.
    const std::int32_t ntex = m.numtexconfigs < 0 ? 0 : std::min(m.numtexconfigs, max_texconfigs);
    if (ntex > 0 && !place(layout.texconfigs_pos, 4, std::uint64_t{texconfig_record_size} * static_cast<std::uint64_t>(ntex)))
        return false;
    const texdata_groups groups = group_texdata(m);
    for (std::int32_t t = 0; t < ntex; ++t) {
        const auto k = static_cast<std::size_t>(t);
        const texconfig& tc = m.texconfigs[k];
        // An empty but present block is placed too: its references get a real address.
        if (!tc.embedded || !tc.texdata.present) continue;
        // Empty data, or data without a known origin, cannot be matched against other ranges and
        // gets a position of its own.
        if (!groups.range[k].valid) {
            if (!place(layout.texdata_pos[k], 8, tc.texdata.length)) return false;
            continue;
        }
        // Data read from shared bytes is placed once, where its lowest member's
        // would go; each member sits where its bytes lay in the union.
        if (groups.leader[k] != t) continue;
        const texdata_range& u = groups.span[k];
        std::uint32_t at = 0;
        if (!place(at, 8, u.end - u.start)) return false;
        // The leader is the lowest index of its group, so no member comes before t. Members
        // [0x100, 0x180) and [0x140, 0x200) with the union placed at 0x1000 land at 0x1000 and
        // 0x1040; only the union's start is sure to be aligned.
        for (std::int32_t j = t; j < ntex; ++j)
            if (groups.range[static_cast<std::size_t>(j)].valid && groups.leader[static_cast<std::size_t>(j)] == t)
                layout.texdata_pos[static_cast<std::size_t>(j)] =
                    at + (groups.range[static_cast<std::size_t>(j)].start - u.start);
    }

    const std::int32_t nparts = m.numparts < 0 ? 0 : std::min(m.numparts, max_parts);
    // One block covers both the address and the number of every part.
    if (nparts > 0 && !place(layout.parts_pos, 4, std::uint64_t{part_address_size + part_number_size} * static_cast<std::uint64_t>(nparts))) return false;
    // Allocated once the length is known: gaps between blocks read as zero,
    // and no growing copies what was placed before.
    buf.data.assign(buf.length, 0);
    return true;
}

}  // namespace kestrelmod::km
