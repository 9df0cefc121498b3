// Emission pass: writes every field into the placed blocks and turns node
// indexes, block positions and texconfig references into file addresses.
#include <algorithm>
#include <array>
#include <cstring>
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
    if (i < 0 || i >= max_nodes || i >= m.num_nodes) return 0;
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

// Points every vertex command at the node's new vertex block, keeping the
// command's offset into the old block when it had one.
void relocate_vertex_commands(list_cursor& list, const model_node& n, std::uint32_t vertices_pos) {
    const std::uint64_t origin = n.vertex_origin & address_offset_mask;
    for (std::size_t k = 0; k < command_count(list); ++k) {
        if (opcode_at(list, k) != cmd_vertex) continue;
        const std::uint32_t a = word_at(list, k) & address_offset_mask;
        std::uint32_t target = segment_base + vertices_pos;
        if (n.has_vertex_origin && a >= origin && a < origin + n.vertices.length)
            target += static_cast<std::uint32_t>(a - origin);
        set_word(list, k, target);
    }
}

// Where each texconfig's data was read from and where this write puts it, for
// the texconfigs whose data the write places. Index order, so the lowest
// index wins where several were read from the same bytes.
struct texdata_move {
    std::uint32_t from = 0;  // source offset of the data
    std::uint32_t length = 0;
    std::uint32_t to = 0;    // its new position
};

struct texdata_moves {
    std::array<texdata_move, max_texconfigs> moves{};
    std::size_t count = 0;
};

texdata_moves collect_texdata_moves(const model& m, const image_layout& layout) {
    texdata_moves out;
    for (int t = 0; t < texconfigs_in_table(m); ++t) {
        const texconfig& tc = m.texconfigs[static_cast<std::size_t>(t)];
        const std::uint32_t to = layout.texdata_pos[static_cast<std::size_t>(t)];
        if (!tc.embedded || !tc.has_texdata_origin || to == 0 || tc.texdata.length == 0) continue;
        out.moves[out.count++] = texdata_move{tc.texdata_origin & address_offset_mask, tc.texdata.length, to};
    }
    return out;
}

// Texture addresses in one display list, each command looked at once: a
// texconfig reference becomes its data's address (opaque lists only; a
// translucent list keeps it as written), and a plain segment-5 G_SETTIMG
// address into texture data follows that data to its new position.
void relocate_texture_words(list_cursor& list, const model& m, const image_layout& layout,
                            const texdata_moves& moves, bool opaque) {
    for (std::size_t k = 0; k < command_count(list); ++k) {
        const std::uint32_t w = word_at(list, k);
        if (is_texconfig_ref(w)) {
            if (!opaque) continue;
            const std::uint32_t t = w & 0xFFFFu;
            if (t >= static_cast<std::uint32_t>(texconfigs_in_table(m))) continue;
            if (!m.texconfigs[t].embedded || layout.texdata_pos[t] == 0) continue;
            set_word(list, k, segment_base + layout.texdata_pos[t]);
            continue;
        }
        if (opcode_at(list, k) != cmd_settimg || (w >> 24) != embedded_segment) continue;
        const std::uint64_t a = w & address_offset_mask;
        for (std::size_t j = 0; j < moves.count; ++j) {
            const texdata_move& mv = moves.moves[j];
            if (a < mv.from || a >= std::uint64_t{mv.from} + mv.length) continue;
            set_word(list, k, segment_base + mv.to + static_cast<std::uint32_t>(a - mv.from));
            break;
        }
    }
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

// Ascending by signed part number; exchanges whole entries in the same order
// every time, so equal part numbers end up where this order puts them.
void sort_parts(model& m, std::int32_t nparts) {
    for (std::int32_t i = 0; i + 1 < nparts; ++i)
        for (std::int32_t j = i + 1; j < nparts; ++j) {
            part_entry& a = m.parts[static_cast<std::size_t>(i)];
            part_entry& b = m.parts[static_cast<std::size_t>(j)];
            if (static_cast<std::int16_t>(b.part_num) < static_cast<std::int16_t>(a.part_num)) std::swap(a, b);
        }
}

}  // namespace

void emit_image(model& m, image_buffer& buf, const image_layout& layout) {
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

    const texdata_moves moves = collect_texdata_moves(m, layout);
    for (std::int32_t i : order) {
        const auto k = static_cast<std::size_t>(i);
        model_node& n = m.nodes[k];
        if (n.type != type_dl) continue;
        const std::uint32_t vpos = layout.vertices_pos[k];
        if (n.opagdl.present) {
            list_cursor list = open_list(n.opagdl);
            relocate_texture_words(list, m, layout, moves, true);
            if (vpos) relocate_vertex_commands(list, n, vpos);
            copy_into(buf, layout.opagdl_pos[k], n.opagdl.bytes(), n.opagdl.length);
        }
        if (n.xlugdl.present && layout.xlugdl_pos[k]) {
            list_cursor list = open_list(n.xlugdl);
            relocate_texture_words(list, m, layout, moves, false);
            if (vpos) relocate_vertex_commands(list, n, vpos);
            copy_into(buf, layout.xlugdl_pos[k], n.xlugdl.bytes(), n.xlugdl.length);
        }
        // The lists now address the new vertex block: measure from there, so
        // writing the record again keeps each command's offset into it.
        if (vpos) {
            n.has_vertex_origin = true;
            n.vertex_origin = vpos;
        }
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
