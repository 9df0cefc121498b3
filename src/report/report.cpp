#include "report/report.hpp"

#include <charconv>
#include <string_view>

#include "report/texture_ids.hpp"

namespace kestrelmod::km {

namespace {

constexpr int max_children_shown = 64;

// The reports are written piece by piece rather than through printf: a large
// model has thousands of rows, and formatting dominated their cost.

// "key": with the space after it; keys never need escaping.
void put_key(text_sink& out, std::string_view key) {
    out.put('"');
    out.put(key);
    out.put("\": ");
}

// "key": value, the value a number.
void int_field(text_sink& out, std::string_view key, std::int64_t v) {
    put_key(out, key);
    put_int(out, v);
}

// "0x" and at least four lower-case hex digits, as "0x%04x" writes them.
void put_hex4(text_sink& out, std::uint32_t v) {
    char tmp[16];
    auto r = std::to_chars(tmp, tmp + sizeof tmp, v, 16);
    const auto digits = static_cast<std::size_t>(r.ptr - tmp);
    out.put("0x");
    if (digits < 4) out.put(std::string_view("000", 4 - digits));
    out.put(std::string_view(tmp, digits));
}

// One "key": value row of a rodata object, at `levels` of indentation.
void field_row(text_sink& out, int levels, const char* key, std::int64_t v, bool comma) {
    json_indent(out, levels);
    int_field(out, key, v);
    out.put(comma ? ",\n" : "\n");
}

void float_pair_row(text_sink& out, int levels, const char* k1, float v1, const char* k2, float v2, bool comma) {
    json_indent(out, levels);
    put_key(out, k1);
    json_float4(out, v1);
    out.put(", ");
    put_key(out, k2);
    json_float4(out, v2);
    out.put(comma ? ",\n" : "\n");
}

// The "rodata" value of a node, with the comma and newline that follow it.
void emit_rodata(text_sink& out, const model_node& n, int d) {
    int f = d + 2;
    switch (n.type) {
        case type_chrinfo:
            out.put("{\n");
            field_row(out, f, "animpart", n.animpart, true);
            field_row(out, f, "mtxindex", n.mtxindex, true);
            field_row(out, f, "rwdataindex", n.rwdataindex, false);
            break;
        case type_distance:
            out.put("{\n");
            json_indent(out, f);
            out.put("\"near\": ");
            json_float4(out, n.near);
            out.put(",\n");
            json_indent(out, f);
            out.put("\"far\": ");
            json_float4(out, n.far);
            out.put(",\n");
            field_row(out, f, "target_node_id", n.target_node_id, true);
            field_row(out, f, "rwdataindex", n.rwdataindex, false);
            break;
        case type_bbox:
            out.put("{\n");
            field_row(out, f, "hitpart", n.hitpart, true);
            float_pair_row(out, f, "xmin", n.xmin, "xmax", n.xmax, true);
            float_pair_row(out, f, "ymin", n.ymin, "ymax", n.ymax, true);
            float_pair_row(out, f, "zmin", n.zmin, "zmax", n.zmax, false);
            break;
        case type_toggle:
            out.put("{\n");
            field_row(out, f, "target_node_id", n.target_node_id, true);
            field_row(out, f, "rwdataindex", n.rwdataindex, false);
            break;
        case type_headspot:
            out.put("{\n");
            field_row(out, f, "rwdataindex", n.rwdataindex, false);
            break;
        case type_dl:
            out.put("{\n");
            field_row(out, f, "numvertices", n.numvertices, true);
            field_row(out, f, "numcolours", n.numcolours, true);
            field_row(out, f, "mcount", n.mcount, true);
            field_row(out, f, "rwdataindex", n.rwdataindex, true);
            field_row(out, f, "opagdl_len", n.opagdl.length, true);
            field_row(out, f, "xlugdl_len", n.xlugdl.length, false);
            break;
        default:
            out.put("null,\n");
            return;
    }
    json_indent(out, d + 1);
    out.put("},\n");
}

}  // namespace

int cmp_u16(std::uint16_t a, std::uint16_t b) { return a < b ? -1 : a > b ? 1 : 0; }

void json_emit_node(text_sink& out, const model& m, int index, int depth, node_marks& marks) {
    if (!node_in_table(m, index)) {  // no such node in the table: nothing to describe
        out.put("null");
        return;
    }
    const model_node& n = m.nodes[static_cast<std::size_t>(index)];
    const int d = depth;

    json_indent(out, d);
    out.put("{\n");
    json_indent(out, d + 1);
    int_field(out, "id", n.id);
    out.put(",\n");
    json_indent(out, d + 1);
    out.put("\"type\": \"");
    out.put(node_type_name(n.type));
    out.put("\",\n");
    json_indent(out, d + 1);
    int_field(out, "type_num", n.type);
    out.put(",\n");

    // The first parts entry naming this node decides its part.
    for (int i = 0; i < parts_in_table(m); ++i) {
        const part_entry& p = m.parts[static_cast<std::size_t>(i)];
        if (p.node_id != index) continue;
        json_indent(out, d + 1);
        int_field(out, "part_num", static_cast<std::int16_t>(p.part_num));
        out.put(",\n");
        if (const char* name = part_name(p.part_num)) {
            json_indent(out, d + 1);
            out.put("\"part_name\": \"");
            out.put(name);
            out.put("\",\n");
        }
        break;
    }

    json_indent(out, d + 1);
    out.put("\"rodata\": ");
    emit_rodata(out, n, d);

    // A node with children is expanded once per report; meeting it again
    // means the links are not a tree, and expanding it again could not end.
    bool expand = true;
    if (n.child >= 0) {
        std::size_t mark = static_cast<std::size_t>(index);
        if (marks[mark]) {
            expand = false;
            json_indent(out, d + 1);
            out.put("\"repeated\": true,\n");
        } else {
            marks[mark] = true;
        }
    }

    json_indent(out, d + 1);
    out.put("\"children\": [\n");
    if (expand) {
        std::array<int, max_children_shown> kids;
        int count = 0;
        for (int c = n.child; node_in_table(m, c) && count < max_children_shown;
             c = m.nodes[static_cast<std::size_t>(c)].next)
            kids[static_cast<std::size_t>(count++)] = c;
        for (int k = 0; k < count; ++k) {
            json_emit_node(out, m, kids[static_cast<std::size_t>(k)], d + 2, marks);
            out.put(k + 1 < count ? ",\n" : "\n");
        }
    }
    json_indent(out, d + 1);
    out.put("]\n");
    json_indent(out, d);
    out.put('}');
}

void json_emit_model(text_sink& out, const model& m, std::string_view file) {
    out.put("{\n");
    out.put("  \"file\": ");
    json_string(out, file);
    out.put(",\n");
    out.put("  \"modeldef\": {\n");
    sink_printf(out, "    \"skel\": %u,\n", static_cast<unsigned>(m.skel));
    sink_printf(out, "    \"skel_name\": \"%s\",\n", m.skel == skel_head ? "SKEL_HEAD" : "OTHER");
    out.put("    \"scale\": ");
    json_general10(out, m.scale);
    out.put(",\n");
    sink_printf(out, "    \"numparts\": %d,\n", static_cast<int>(m.numparts));
    sink_printf(out, "    \"nummatrices\": %d,\n", static_cast<int>(static_cast<std::int16_t>(m.nummatrices)));
    sink_printf(out, "    \"rwdatalen\": %u,\n", static_cast<unsigned>(m.rwdatalen));
    sink_printf(out, "    \"numtexconfigs\": %d\n", static_cast<int>(m.numtexconfigs));
    out.put("  },\n");

    out.put("  \"root\": ");
    if (node_in_table(m, m.root)) {
        node_marks marks{};
        json_emit_node(out, m, m.root, 1, marks);
    } else {
        out.put("null");
    }
    out.put(",\n");

    out.put("  \"texconfigs\": [\n");
    const int ntc = texconfigs_in_table(m);
    for (int i = 0; i < ntc; ++i) {
        const texconfig& t = m.texconfigs[static_cast<std::size_t>(i)];
        out.put("    {\n      ");
        int_field(out, "index", t.index);
        out.put(",\n      ");
        int_field(out, "width", t.width);
        out.put(",\n      ");
        int_field(out, "height", t.height);
        out.put(",\n      \"format\": \"");
        out.put(texture_format_name(t.format_num, t.depth));
        out.put("\",\n      ");
        int_field(out, "format_num", t.format_num);
        out.put(",\n      ");
        int_field(out, "depth", t.depth);
        out.put(t.embedded ? ",\n      \"embedded\": true,\n      " : ",\n      \"embedded\": false,\n      ");
        int_field(out, "ptr_raw", t.ptr_raw);
        out.put(",\n      ");
        int_field(out, "texdata_len", t.texdata.length);
        out.put("\n");
        out.put(i + 1 < ntc ? "    },\n" : "    }\n");
    }
    out.put("  ],\n");

    out.put("  \"gdl_texture_ids\": [\n");
    texture_id_list ids;
    collect_texture_ids(m, ids);
    for (int i = 0; i < ids.count; ++i) {
        unsigned id = ids.ids[static_cast<std::size_t>(i)];
        out.put("    { \"id\": ");
        put_uint(out, id);
        out.put(", \"hex\": \"");
        put_hex4(out, id);
        out.put(i + 1 < ids.count ? "\" },\n" : "\" }\n");
    }
    out.put("  ],\n");

    out.put("  \"parts\": [\n");
    const int np = parts_in_table(m);
    for (int i = 0; i < np; ++i) {
        const part_entry& p = m.parts[static_cast<std::size_t>(i)];
        const char* name = part_name(p.part_num);
        int shown = name ? static_cast<int>(p.part_num) : static_cast<int>(static_cast<std::int16_t>(p.part_num));
        sink_printf(out, "    { \"part_num\": %d, \"part_name\": %s%s%s, \"node_id\": %d }%s\n", shown,
                    name ? "\"" : "", name ? name : "null", name ? "\"" : "", static_cast<int>(p.node_id),
                    i + 1 < np ? "," : "");
    }
    out.put("  ]\n");
    out.put("}\n");
}

void json_emit_validation(text_sink& out, const model& m, std::string_view file) {
    struct slot {
        bool present = false;
        std::int32_t node_id = -1;
    };
    std::array<slot, num_head_parts> slots{};
    // The last entry for a part number decides its node.
    for (int i = 0; i < parts_in_table(m); ++i) {
        const part_entry& p = m.parts[static_cast<std::size_t>(i)];
        if (p.part_num < num_head_parts) slots[p.part_num] = slot{true, p.node_id};
    }

    std::int32_t dl_nodes = 0, toggle_nodes = 0, total_vertices = 0;
    for (int i = 0; i < nodes_in_table(m); ++i) {
        const model_node& n = m.nodes[static_cast<std::size_t>(i)];
        if (n.type == type_toggle) ++toggle_nodes;
        if (n.type == type_dl) {
            ++dl_nodes;
            total_vertices += n.numvertices;
        }
    }

    out.put("{\n");
    out.put("  \"file\": ");
    json_string(out, file);
    out.put(",\n");
    sink_printf(out, "  \"skel_head\": %s,\n", m.skel == skel_head ? "true" : "false");
    sink_printf(out, "  \"num_nodes\": %d,\n", static_cast<int>(m.num_nodes));
    sink_printf(out, "  \"num_dl_nodes\": %d,\n", static_cast<int>(dl_nodes));
    sink_printf(out, "  \"num_toggle_nodes\": %d,\n", static_cast<int>(toggle_nodes));
    sink_printf(out, "  \"total_vertices\": %d,\n", static_cast<int>(total_vertices));
    sink_printf(out, "  \"num_texconfigs\": %d,\n", static_cast<int>(m.numtexconfigs));
    out.put("  \"parts\": {\n");
    for (int i = 0; i < num_head_parts; ++i) {
        const slot& s = slots[static_cast<std::size_t>(i)];
        sink_printf(out, "    \"%s\": { \"present\": %s, \"node_id\": %d }%s\n", part_names[static_cast<std::size_t>(i)],
                    s.present ? "true" : "false", static_cast<int>(s.node_id), i + 1 < num_head_parts ? "," : "");
    }
    out.put("  }\n");
    out.put("}\n");
}

}  // namespace kestrelmod::km
