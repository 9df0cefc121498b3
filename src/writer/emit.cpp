// Emission pass: writes every field into the placed blocks and turns node
// indexes, block positions and texconfig references into file addresses.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include <span>
#include <type_traits>

#include "base/bytes.hpp"
#include "model/fields.hpp"
#include "writer/writer.hpp"

namespace kestrelmod::km {

namespace {

std::uint32_t block_address(std::uint32_t pos) { return pos ? segment_base + pos : 0; }

// A node the image does not hold (negative, out of range or never placed)
// becomes 0, which readers take as no link.
std::uint32_t node_address(const model& m, const image_layout& layout, std::int32_t i) {
    if (!node_in_table(m, i)) return 0;
    return block_address(layout.node_pos[static_cast<std::size_t>(i)]);
}

void copy_into(image_buffer& buf, std::uint32_t pos, bytes_view src, std::size_t count) {
    count = std::min(count, src.size());
    if (!pos || count == 0 || std::uint64_t{pos} + count > buf.data.size()) return;
    std::memcpy(buf.data.data() + pos, src.data(), count);
}

// One display list being relocated in the record's own bytes. A list that
// several nodes share keeps its backing store until a word really changes, so
// relocation never copies a list it leaves as it was.
struct list_cursor {
    byte_block& list;
    bytes_view view;
    bytes_span writable{};
};

list_cursor open_list(byte_block& list) { return list_cursor{list, list.bytes()}; }

std::size_t command_count(const list_cursor& c) { return c.view.size() / dl_command_size; }
std::uint8_t opcode_at(const list_cursor& c, std::size_t k) {
    return be_u8(c.view, k * dl_command_size + dl_command_field::opcode);
}
std::uint32_t word_at(const list_cursor& c, std::size_t k) {
    return be_u32(c.view, k * dl_command_size + dl_command_field::word);
}

void set_word(list_cursor& c, std::size_t k, std::uint32_t value) {
    if (value == word_at(c, k)) return;
    if (c.writable.empty()) {
        c.writable = c.list.mutable_bytes();
        c.view = c.writable;
    }
    put_u32(c.writable, k * dl_command_size + dl_command_field::word, value);
}

// Where a source range of bytes went: [from, from + length) now starts at `to`.
struct block_move {
    std::uint32_t from = 0;
    std::uint64_t length = 0;
    std::uint32_t to = 0;
};

}  // namespace

relocation_plan plan_relocation(const model& m, const image_layout& layout) {
    relocation_plan plan;
    for (int i = 0; i < nodes_in_table(m); ++i) {
        const auto k = static_cast<std::size_t>(i);
        const model_node& n = m.nodes[k];
        const std::uint32_t to = layout.vertices_pos[k];
        if (n.type != type_dl || !to || !n.has_vertex_origin) continue;
        plan.vertices[k] = {n.vertex_origin & address_offset_mask, n.vertices.length, to, true};
    }
    for (int t = 0; t < texconfigs_in_table(m); ++t) {
        const auto k = static_cast<std::size_t>(t);
        const texconfig& tc = m.texconfigs[k];
        const std::uint32_t to = layout.texdata_pos[k];
        if (!tc.embedded || !tc.has_texdata_origin || to == 0 || tc.texdata.length == 0) continue;
        plan.texdata[k] = {tc.texdata_origin & address_offset_mask, tc.texdata.length, to, true};
    }
    return plan;
}

namespace {

bool holds(const relocation_plan::move& mv, std::uint32_t a) {
    return mv.placed && a >= mv.from && std::uint64_t{a} < std::uint64_t{mv.from} + mv.length;
}

std::uint32_t moved(const relocation_plan::move& mv, std::uint32_t a) { return segment_base + mv.to + (a - mv.from); }

}  // namespace

mapped_word map_command_word(const model& m, const image_layout& layout, const relocation_plan& plan,
                             std::int32_t node, bool opaque, std::uint8_t opcode, std::uint32_t word) {
    mapped_word out{word, false};
    // A texconfig reference in an opaque list becomes its data's address; a
    // translucent list keeps it as written.
    if (is_texconfig_ref(word)) {
        const std::uint32_t t = word & 0xFFFFu;
        if (opaque && t < static_cast<std::uint32_t>(texconfigs_in_table(m)) && m.texconfigs[t].embedded &&
            layout.texdata_pos[t] != 0) {
            out.value = segment_base + layout.texdata_pos[t];
            out.kept = true;
        }
        if (opcode != cmd_vertex) return out;
    } else if (opcode == cmd_settimg) {
        // A plain segment-5 address into texture data follows the data; the
        // lowest index holding it wins.
        if ((word >> 24) != embedded_segment) return out;
        const std::uint32_t a = word & address_offset_mask;
        for (const relocation_plan::move& mv : plan.texdata)
            if (holds(mv, a)) return {moved(mv, a), true};
        return out;
    }
    if (opcode != cmd_vertex) return out;
    // A vertex command keeps its offset into the node's own block; failing
    // that, a segment-5 address follows the block of the lowest DL node read
    // from there; failing that, it loads from the start of the node's own block.
    const std::uint32_t w = out.value;
    const std::uint32_t a = w & address_offset_mask;
    const auto k = static_cast<std::size_t>(node);
    if (holds(plan.vertices[k], a)) return {moved(plan.vertices[k], a), true};
    if ((w >> 24) == embedded_segment)
        for (const relocation_plan::move& mv : plan.vertices)
            if (holds(mv, a)) return {moved(mv, a), true};
    if (layout.vertices_pos[k]) out.value = segment_base + layout.vertices_pos[k];
    return out;
}

std::string unkept_address_line(std::int32_t node, bool opaque, std::size_t command, std::uint32_t word) {
    char line[96];
    std::snprintf(line, sizeof line, "node %d %s list command %zu: address 0x%08X could not be kept",
                  static_cast<int>(node), opaque ? "opaque" : "translucent", command, static_cast<unsigned>(word));
    return line;
}

void unkept_addresses::add(std::int32_t node, bool opaque, std::size_t command, std::uint32_t word) {
    if (count++ < max_lines) lines.push_back(unkept_address_line(node, opaque, command, word));
}

std::vector<std::string> unkept_addresses::finish() && {
    if (count > max_lines) lines.push_back(std::to_string(count - max_lines) + " more addresses could not be kept");
    return std::move(lines);
}

namespace {

// Relocates one list the writer places, in the record's own bytes, and ends
// it with the end command when its last command is not one. A list several
// nodes share keeps its backing store until a word really changes.
// The references of one list, in command order.
using reference_span = std::span<const list_reference>;

reference_span references_of(const model& m, std::int32_t node, bool opaque) {
    const auto before = [](const list_reference& r, std::int32_t n, bool o) {
        return r.node != n ? r.node < n : r.opaque && !o;
    };
    const auto first = std::partition_point(m.references.begin(), m.references.end(),
                                            [&](const list_reference& r) { return before(r, node, opaque); });
    auto last = first;
    while (last != m.references.end() && last->node == node && last->opaque == opaque) ++last;
    return {first, last};
}

// Where a reference's byte is placed; not kept when its block is not.
mapped_word referenced_word(const image_layout& layout, const list_reference& r) {
    const bool in_table = r.target >= 0 && (r.texture ? r.target < max_texconfigs : r.target < max_nodes);
    const std::uint32_t pos =
        !in_table ? 0
        : r.texture ? layout.texdata_pos[static_cast<std::size_t>(r.target)]
                    : layout.vertices_pos[static_cast<std::size_t>(r.target)];
    if (!pos) return {0, false};
    return {segment_base + pos + r.offset, true};
}

void relocate_list(byte_block& block, const model& m, const image_layout& layout, const relocation_plan& plan,
                   std::int32_t node, bool opaque, unkept_addresses* unkept) {
    list_cursor list = open_list(block);
    reference_span refs = m.references_only ? references_of(m, node, opaque) : reference_span{};
    for (std::size_t k = 0; k < command_count(list); ++k) {
        const std::uint32_t w = word_at(list, k);
        const std::uint8_t op = opcode_at(list, k);
        while (!refs.empty() && refs.front().command < k) refs = refs.subspan(1);
        mapped_word to{w, false};
        if (!refs.empty() && refs.front().command == k) to = referenced_word(layout, refs.front());
        // Any other word is mapped with no block known by its source: only
        // texconfig references and a vertex command's own block remain.
        if (!to.kept) to = map_command_word(m, layout, plan, node, opaque, op, w);
        if (to.value != w) set_word(list, k, to.value);
        // Segment-5 words the writer could not follow now name other bytes.
        if (unkept && !to.kept && (w >> 24) == embedded_segment && ((w >> 16) & 0xFF) < 0xF0)
            unkept->add(node, opaque, k, w);
    }
    if (!list_needs_end(block)) return;
    std::vector<std::uint8_t> ended(block.bytes().begin(), block.bytes().end());
    const std::uint8_t end_command[dl_command_size] = {cmd_end_dl};
    ended.insert(ended.end(), std::begin(end_command), std::end(end_command));
    block = make_block(ended);
}

// Writes one described field at `at`: a node link as the address of the
// node's new record, every number as the image stores it.
struct field_writer {
    const model& m;
    const image_layout& layout;
    bytes_span img;
    std::uint64_t base;

    template <class T>
    void operator()(const field_info& f, const T& v) const {
        if constexpr (std::is_same_v<T, std::int32_t>) {
            if (is_node_ref(f.store)) return put_u32(img, base + f.offset, node_address(m, layout, v));
        }
        write_number(img, base + f.offset, f.store, v);
    }
};

const std::array<std::uint32_t, max_nodes>& block_positions(const image_layout& layout, dl_block b) {
    switch (b) {
        case dl_block::opagdl: return layout.opagdl_pos;
        case dl_block::xlugdl: return layout.xlugdl_pos;
        case dl_block::vertices: return layout.vertices_pos;
        case dl_block::colours: break;
    }
    return layout.colours_pos;
}

void write_header(const model& m, bytes_span img, const image_layout& layout, std::int32_t nparts,
                  std::int32_t ntex) {
    namespace f = modeldef_field;
    visit_modeldef(m, field_writer{m, layout, img, 0});
    // The tables' places and sizes, which the layout decides.
    put_u32(img, f::root, node_address(m, layout, m.root));
    put_u32(img, f::parts, nparts > 0 ? block_address(layout.parts_pos) : 0);
    put_u16(img, f::numparts, static_cast<std::uint16_t>(nparts));
    put_u16(img, f::numtexconfigs, static_cast<std::uint16_t>(ntex));
    put_u32(img, f::texconfigs, ntex > 0 ? block_address(layout.texconfigs_pos) : 0);
}

void write_node_record(const model& m, bytes_span img, const image_layout& layout, const model_node& n,
                       std::uint32_t pos, std::uint32_t rodata_pos) {
    // The type's high byte and bytes 2 and 3 stay as the zero-filled buffer has them.
    visit_node_record(n, field_writer{m, layout, img, pos});
    put_u32(img, pos + node_field::rodata, block_address(rodata_pos));
}

void write_rodata(const model& m, image_buffer& buf, const image_layout& layout, const model_node& n,
                  std::size_t k) {
    const std::uint32_t r = layout.rodata_pos[k];
    if (!r) return;
    bytes_span img(buf.data);
    const bool described = visit_type_data(n, field_writer{m, layout, img, r}, no_call{},
                                           [&](const block_info& b, const byte_block&) {
                                               put_u32(img, r + b.offset, block_address(block_positions(layout, b.which)[k]));
                                           });
    if (described || !n.raw_rodata.present) return;
    // A POSITION block is 24 bytes whatever was kept; the rest stays zero.
    copy_into(buf, r, n.raw_rodata.bytes(), n.type == type_position ? position_rodata_size : n.raw_rodata.length);
}

// Ascending by signed part number, stable: entries with equal numbers keep
// the order they were read in, so a part names the same node after a write.
void sort_parts(model& m, std::int32_t nparts) {
    const auto key = [](const part_entry& e) { return static_cast<std::int16_t>(e.part_num); };
    for (std::int32_t i = 1; i < nparts; ++i) {
        const part_entry moving = m.parts[static_cast<std::size_t>(i)];
        std::int32_t j = i;
        for (; j > 0 && key(moving) < key(m.parts[static_cast<std::size_t>(j - 1)]); --j)
            m.parts[static_cast<std::size_t>(j)] = m.parts[static_cast<std::size_t>(j - 1)];
        m.parts[static_cast<std::size_t>(j)] = moving;
    }
}

}  // namespace

void settle_references(model& m) {
    if (!m.references_only) return;
    image_buffer buf;
    image_layout layout;
    // A record too large to lay out is refused when it is written; its
    // references cannot be followed and are given up (their words stay 0).
    if (layout_image(m, buf, layout)) {
        for (const list_reference& r : m.references) {
            if (r.node < 0 || r.node >= nodes_in_table(m)) continue;
            model_node& n = m.nodes[static_cast<std::size_t>(r.node)];
            list_cursor list = open_list(r.opaque ? n.opagdl : n.xlugdl);
            const mapped_word to = referenced_word(layout, r);
            if (to.kept && r.command < command_count(list)) set_word(list, r.command, to.value);
        }
        for (int i = 0; i < nodes_in_table(m); ++i) {
            model_node& n = m.nodes[static_cast<std::size_t>(i)];
            if (n.type != type_dl || !layout.vertices_pos[static_cast<std::size_t>(i)]) continue;
            n.has_vertex_origin = true;
            n.vertex_origin = layout.vertices_pos[static_cast<std::size_t>(i)];
        }
        for (int t = 0; t < texconfigs_in_table(m); ++t) {
            texconfig& tc = m.texconfigs[static_cast<std::size_t>(t)];
            const std::uint32_t pos = layout.texdata_pos[static_cast<std::size_t>(t)];
            if (!tc.embedded || !pos) continue;
            tc.has_texdata_origin = true;
            tc.texdata_origin = pos;
            tc.ptr_raw = segment_base + pos;
        }
    }
    m.references_only = false;
    m.references.clear();
}

void emit_image(model& m, image_buffer& buf, const image_layout& layout, unkept_addresses* unkept) {
    const std::int32_t nparts = m.numparts < 0 ? 0 : std::min(m.numparts, max_parts);
    const std::int32_t ntex = m.numtexconfigs < 0 ? 0 : std::min(m.numtexconfigs, max_texconfigs);
    const auto order = std::span(layout.dfs_order).first(static_cast<std::size_t>(std::clamp(layout.dfs_count, 0, max_nodes)));
    bytes_span img(buf.data);

    write_header(m, img, layout, nparts, ntex);

    for (std::int32_t i : order) {
        const auto k = static_cast<std::size_t>(i);
        write_node_record(m, img, layout, m.nodes[k], layout.node_pos[k], layout.rodata_pos[k]);
    }

    for (std::int32_t i : order) write_rodata(m, buf, layout, m.nodes[static_cast<std::size_t>(i)], static_cast<std::size_t>(i));

    for (std::int32_t i : order) {
        const auto k = static_cast<std::size_t>(i);
        const model_node& n = m.nodes[k];
        if (n.type != type_dl) continue;
        if (n.vertices.present) copy_into(buf, layout.vertices_pos[k], n.vertices.bytes(), n.vertices.length);
        if (n.colours.present) copy_into(buf, layout.colours_pos[k], n.colours.bytes(), n.colours.length);
    }

    // A record that names its targets maps no word by its value.
    const bool named = m.references_only;
    const relocation_plan plan = named ? relocation_plan{} : plan_relocation(m, layout);
    for (std::int32_t i : order) {
        const auto k = static_cast<std::size_t>(i);
        model_node& n = m.nodes[k];
        if (n.type != type_dl) continue;
        if (n.opagdl.present && layout.opagdl_pos[k]) {
            relocate_list(n.opagdl, m, layout, plan, i, true, unkept);
            copy_into(buf, layout.opagdl_pos[k], n.opagdl.bytes(), n.opagdl.length);
        }
        if (n.xlugdl.present && layout.xlugdl_pos[k]) {
            relocate_list(n.xlugdl, m, layout, plan, i, false, unkept);
            copy_into(buf, layout.xlugdl_pos[k], n.xlugdl.bytes(), n.xlugdl.length);
        }
    }
    m.references_only = false;
    m.references.clear();
    // The lists now address the new vertex blocks: measure from there, so
    // writing the record again keeps each command's offset into them.
    for (std::int32_t i : order) {
        const auto k = static_cast<std::size_t>(i);
        if (m.nodes[k].type != type_dl || !layout.vertices_pos[k]) continue;
        m.nodes[k].has_vertex_origin = true;
        m.nodes[k].vertex_origin = layout.vertices_pos[k];
    }

    for (std::int32_t t = 0; t < ntex; ++t) {
        const texconfig& tc = m.texconfigs[static_cast<std::size_t>(t)];
        const std::uint32_t at = layout.texconfigs_pos + texconfig_record_size * static_cast<std::uint32_t>(t);
        const std::uint32_t data_pos = layout.texdata_pos[static_cast<std::size_t>(t)];
        visit_texconfig(tc, [&](const field_info& f, const auto& v) {
            if (f.store == storage::tex_address && tc.embedded && data_pos)
                put_u32(img, at + f.offset, segment_base + data_pos);  // where this write put the data
            else
                write_number(img, at + f.offset, f.store, v);
        });
    }

    for (std::int32_t t = 0; t < ntex; ++t) {
        texconfig& tc = m.texconfigs[static_cast<std::size_t>(t)];
        const std::uint32_t data_pos = layout.texdata_pos[static_cast<std::size_t>(t)];
        if (tc.embedded && tc.texdata.present) copy_into(buf, data_pos, tc.texdata.bytes(), tc.texdata.length);
        // The lists now address the data here: measure from here next time,
        // so saving the record again gives the same bytes.
        if (tc.embedded && data_pos) {
            tc.has_texdata_origin = true;
            tc.texdata_origin = data_pos;
            // Such a record had no address for its data: it has one now.
            if (named) tc.ptr_raw = segment_base + data_pos;
        }
    }

    sort_parts(m, nparts);
    for (std::int32_t p = 0; p < nparts; ++p) {
        const auto up = static_cast<std::uint32_t>(p);
        // Offsets count columns: every node address, then every part number.
        const std::uint32_t column[] = {layout.parts_pos + part_address_size * up,
                                        layout.parts_pos + part_address_size * static_cast<std::uint32_t>(nparts) +
                                            part_number_size * up};
        visit_part(m.parts[static_cast<std::size_t>(p)], [&](const field_info& f, const auto& v) {
            field_writer{m, layout, img, column[f.offset]}(field_info{f.key, f.store, 0, f.where}, v);
        });
    }
}

}  // namespace kestrelmod::km
