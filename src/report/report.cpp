/*
 * Writes the inspect and validation reports as JSON, piece by piece into the sink. For inspect,
 * visitor functions hand over each described field or derived value of a record, in_report filters
 * them, and a row helper places the separators. The node tree is written by recursion, with one
 * set of marks shared by the whole walk; the texture and parts tables are plain loops. Validation
 * uses no visitors: it first gathers its totals and head parts from the tables, then prints a
 * fixed set of keys.
 */
#include "report/report.hpp"

#include <charconv>
#include <string_view>
#include <type_traits>

#include "model/fields.hpp"
#include "report/texture_ids.hpp"

namespace kestrelmod::km {

namespace {

// Bounds the walk along the sibling links of one node, so a chain of siblings that loops still
// ends. The children after the 64th are left out of the report.
constexpr int max_children_shown = 64;

// The reports are written piece by piece rather than through printf: a large
// model has thousands of rows, and formatting dominated their cost.

// "0x" and at least four lower-case hex digits, as "0x%04x" writes them.
void put_hex4(text_sink& out, std::uint32_t v) {
    char tmp[16];
    auto r = std::to_chars(tmp, tmp + sizeof tmp, v, 16);
    const auto digits = static_cast<std::size_t>(r.ptr - tmp);
    out.put("0x");
    // Pads short numbers to four digits: 42 gives the digits 2a, so "00" goes out first and the
    // result is 0x002a. Zero still has one digit, so three zeros are the most ever needed.
    if (digits < 4) out.put(std::string_view("000", 4 - digits));
    out.put(std::string_view(tmp, digits));
}

// A name from the format's tables, in quotes: such names need no escaping.
void put_name(text_sink& out, std::string_view name) {
    out.put('"');
    out.put(name);
    out.put('"');
}

// The rows of one object of the inspect report: json_rows with the fields
// the report shows, each in its form.
struct report_rows : json_rows {
    // These hide the json_rows versions and translate `shown`: a joined field goes on the line of
    // the row before it, any other value starts a new line.
    void key(std::string_view k, shown where) { json_rows::key(k, where == shown::joined); }
    void start(shown where) { json_rows::start(where == shown::joined); }

    // A described number; floats in the form `float_form` writes.
    template <class T>
    void number(const field_info& f, const T& v, void (*float_form)(text_sink&, float)) {
        // This test comes before the key, so a field that is not reported leaves neither a key nor
        // a stray comma.
        if (!in_report(f.where)) return;
        key(f.key, f.where);
        if constexpr (std::is_same_v<T, float>)
            float_form(out, v);
        else if constexpr (std::is_arithmetic_v<T>)
            put_int(out, shown_number(f.store, v));
    }
};

// The "rodata" value of a node, with the comma and newline that follow it.
void emit_rodata(text_sink& out, const model_node& n, int d) {
    if (!has_described_data(n.type)) {
        out.put("null,\n");
        return;
    }
    // The node's own keys stand at d + 1, so the rows inside this object are one level deeper.
    report_rows rows{{out, d + 2}};
    out.put("{\n");
    visit_type_data(
        n, [&](const field_info& f, const auto& v) { rows.number(f, v, json_float4); }, no_call{},
        [&](const block_info& b, const byte_block& block) {
            // Only the length of a block is reported, under its key with "_len" added. The key is
            // written by hand because rows.key would close the quote before the suffix; rows.start
            // still supplies the separator.
            if (!in_report(b.where)) return;
            rows.start(b.where);
            out.put('"');
            out.put(b.key);
            out.put("_len\": ");
            put_int(out, block.length);
        });
    // Rows write their separator when they start, so the last one still needs its newline.
    out.put("\n");
    json_indent(out, d + 1);
    out.put("},\n");
}

}  // namespace

int cmp_u16(std::uint16_t a, std::uint16_t b) { return a < b ? -1 : a > b ? 1 : 0; }

// Writes the node's record, its part, its rodata and then its children, calling itself two levels
// deeper for each child. The marks must start out all false and be the same object for the whole
// report, or repeated nodes would not be noticed.
void json_emit_node(text_sink& out, const model& m, int index, int depth, node_marks& marks) {
    if (!node_in_table(m, index)) {  // no such node in the table: nothing to describe
        out.put("null");
        return;
    }
    const model_node& n = m.nodes[static_cast<std::size_t>(index)];
    const int d = depth;

    json_indent(out, d);
    out.put("{\n");
    report_rows rows{{out, d + 1}};
    rows.key("id", shown::everywhere);
    put_int(out, n.id);
    visit_node_record(
        n, [&](const field_info& f, const auto& v) { rows.number(f, v, json_float4); },
        [&](const derived_info& v) {
            if (!in_report(v.where)) return;
            rows.key(v.key, v.where);
            if (v.what == derived::type) put_name(out, node_type_name(n.type));
        });
    // The first parts entry naming this node decides its part.
    for (int i = 0; i < parts_in_table(m); ++i) {
        const part_entry& p = m.parts[static_cast<std::size_t>(i)];
        // Entries for other nodes are passed over; the break below ends the search at the first
        // match, so a later entry naming the same node has no effect.
        if (p.node_id != index) continue;
        visit_part(
            p,
            [&](const field_info& f, const auto& v) {
                if (!is_node_ref(f.store)) rows.number(f, v, json_float4);  // the node named is this one
            },
            [&](const derived_info& v) {
                // A part number without a name gets no row here, whereas the parts table of
                // json_emit_model writes null for it.
                if (!in_report(v.where) || v.what != derived::part_name || !part_name(p.part_num)) return;
                rows.key(v.key, v.where);
                put_name(out, part_name(p.part_num));
            });
        break;
    }
    // This is the last row written through `rows`. emit_rodata ends with its own comma and
    // newline, so the lines after it indent themselves and must not go through `rows`, which would
    // add a second comma.
    rows.key("rodata", shown::everywhere);
    emit_rodata(out, n, d);

    // A node with children is expanded once per report; meeting it again
    // means the links are not a tree, and expanding it again could not end.
    bool expand = true;
    // Nodes without a child link are never marked, so a leaf reached twice is written in full both
    // times.
    if (n.child >= 0) {
        std::size_t mark = static_cast<std::size_t>(index);
        if (marks[mark]) {
            expand = false;
            // The repeated node keeps its fields and gets an empty children list.
            json_indent(out, d + 1);
            out.put("\"repeated\": true,\n");
        } else {
            // Marked before the children are written, so a descendant that links back here finds
            // the mark. If node 1 has child 3 and node 3 has child 1, the output is 1, 3, then 1
            // again with "repeated".
            marks[mark] = true;
        }
    }

    json_indent(out, d + 1);
    out.put("\"children\": [\n");
    if (expand) {
        // The children are collected first so that the loop below knows which is the last and
        // leaves out its comma.
        std::array<int, max_children_shown> kids;
        int count = 0;
        // Stops at the first link that leads outside the table, which is also how an ordinary list
        // of siblings ends.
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
    // No newline here: the caller follows with a comma or a line end, depending on what comes
    // next.
    out.put('}');
}

// Writes the model definition, the node tree, the texture configurations, the texture ids and the
// parts, in that order. Each section ends with its own comma except the last, so a new section at
// the end needs one added after "parts".
void json_emit_model(text_sink& out, const model& m, std::string_view file) {
    out.put("{\n");
    out.put("  \"file\": ");
    json_string(out, file);
    out.put(",\n");
    out.put("  \"modeldef\": {\n");
    // Level 2, so the rows stand four spaces in, inside "modeldef".
    report_rows header{{out, 2}};
    visit_modeldef(
        m, [&](const field_info& f, const auto& v) { header.number(f, v, json_general10); },
        [&](const derived_info& d) {
            if (!in_report(d.where)) return;
            header.key(d.key, d.where);
            switch (d.what) {
                case derived::skel_name:
                    out.put("\"");
                    out.put(skel_name(m.skel));
                    out.put("\"");
                    break;
                // The counts in the header are the model's stored numbers; the tables below loop
                // over the counts that texconfigs_in_table and parts_in_table return.
                case derived::numparts: put_int(out, m.numparts); break;
                case derived::numtexconfigs: put_int(out, m.numtexconfigs); break;
                default: break;
            }
        });
    out.put("\n");
    out.put("  },\n");

    out.put("  \"root\": ");
    if (node_in_table(m, m.root)) {
        // Fresh marks for one report. The node writes its own indentation first, so the brace
        // follows "root": after extra spaces, which JSON allows.
        node_marks marks{};
        json_emit_node(out, m, m.root, 1, marks);
    } else {
        out.put("null");
    }
    out.put(",\n");

    out.put("  \"texconfigs\": [\n");
    // Both the loop and the test for the last comma use this count, so they cannot disagree.
    const int ntc = texconfigs_in_table(m);
    for (int i = 0; i < ntc; ++i) {
        const texconfig& t = m.texconfigs[static_cast<std::size_t>(i)];
        out.put("    {\n");
        report_rows rows{{out, 3}};
        rows.key("index", shown::everywhere);
        put_int(out, t.index);
        visit_texconfig(
            t, [&](const field_info& f, const auto& v) { rows.number(f, v, json_float4); },
            [&](const derived_info& d) {
                if (!in_report(d.where)) return;
                rows.key(d.key, d.where);
                switch (d.what) {
                    case derived::format:
                        out.put('"');
                        // The name depends on the format number and the depth together.
                        out.put(texture_format_name(t.format_num, t.depth));
                        out.put('"');
                        break;
                    case derived::embedded: out.put(t.embedded ? "true" : "false"); break;
                    case derived::texdata_len: put_int(out, t.texdata.length); break;
                    default: break;
                }
            });
        out.put("\n");
        out.put(i + 1 < ntc ? "    },\n" : "    }\n");
    }
    out.put("  ],\n");

    out.put("  \"gdl_texture_ids\": [\n");
    texture_id_list ids;
    // The ids come back distinct and in ascending order, so they are written as they stand.
    collect_texture_ids(m, ids);
    for (int i = 0; i < ids.count; ++i) {
        // One id in two forms: 42 becomes "id": 42 and "hex": "0x002a".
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
        out.put("    { ");
        bool first = true;
        // A part takes a single line, so this local function replaces report_rows: it separates
        // the keys with ", " and ignores the joined setting.
        const auto key = [&](const char* k) {
            out.put(first ? "\"" : ", \"");
            first = false;
            out.put(k);
            out.put("\": ");
        };
        visit_part(
            p,
            [&](const field_info& f, const auto& v) {
                if (!in_report(f.where)) return;
                key(f.key);
                put_int(out, shown_number(f.store, v));
            },
            [&](const derived_info& v) {
                if (!in_report(v.where)) return;
                key(v.key);
                if (v.what == derived::part_name) {
                    // The key is already written, so a number without a name must still get a
                    // value.
                    if (const char* name = part_name(p.part_num))
                        put_name(out, name);
                    else
                        out.put("null");
                }
            });
        out.put(i + 1 < np ? " },\n" : " }\n");
    }
    out.put("  ]\n");
    out.put("}\n");
}

void json_emit_validation(text_sink& out, const model& m, std::string_view file) {
    // What a head part reports when no entry names it: not present, node -1.
    struct slot {
        bool present = false;
        std::int32_t node_id = -1;
    };
    std::array<slot, num_head_parts> slots{};
    // The last entry for a part number decides its node.
    for (int i = 0; i < parts_in_table(m); ++i) {
        const part_entry& p = m.parts[static_cast<std::size_t>(i)];
        // Part numbers from num_head_parts up have no slot and are skipped. With two entries for
        // one part, at nodes 5 and 9, the report says 9.
        if (p.part_num < num_head_parts) slots[p.part_num] = slot{true, p.node_id};
    }

    std::int32_t dl_nodes = 0, toggle_nodes = 0, total_vertices = 0;
    for (int i = 0; i < nodes_in_table(m); ++i) {
        const model_node& n = m.nodes[static_cast<std::size_t>(i)];
        if (n.type == type_toggle) ++toggle_nodes;
        if (n.type == type_dl) {
            ++dl_nodes;
            // Vertices are summed over the DL nodes alone.
            total_vertices += n.numvertices;
        }
    }

    out.put("{\n");
    out.put("  \"file\": ");
    json_string(out, file);
    out.put(",\n");
    sink_printf(out, "  \"skel_head\": %s,\n", m.skel == skel_head ? "true" : "false");
    // The stored number of nodes, while the two counts after it come from the nodes actually
    // scanned.
    sink_printf(out, "  \"num_nodes\": %d,\n", static_cast<int>(m.num_nodes));
    sink_printf(out, "  \"num_dl_nodes\": %d,\n", static_cast<int>(dl_nodes));
    sink_printf(out, "  \"num_toggle_nodes\": %d,\n", static_cast<int>(toggle_nodes));
    sink_printf(out, "  \"total_vertices\": %d,\n", static_cast<int>(total_vertices));
    sink_printf(out, "  \"num_texconfigs\": %d,\n", static_cast<int>(m.numtexconfigs));
    out.put("  \"parts\": {\n");
    for (int i = 0; i < num_head_parts; ++i) {
        const slot& s = slots[static_cast<std::size_t>(i)];
        // Each head part gets a line whether present or not, so readers of the report can rely on
        // a fixed set of keys.
        sink_printf(out, "    \"%s\": { \"present\": %s, \"node_id\": %d }%s\n", part_names[static_cast<std::size_t>(i)],
                    s.present ? "true" : "false", static_cast<int>(s.node_id), i + 1 < num_head_parts ? "," : "");
    }
    out.put("  }\n");
    out.put("}\n");
}

}  // namespace kestrelmod::km
