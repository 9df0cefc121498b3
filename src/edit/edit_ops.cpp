// The three edit operations. Every op is checked in a first pass that changes
// nothing; the second pass applies them in order, and each op makes all its
// tests before its first change, so a refused op leaves its own work undone.
#include <cstring>
#include <string>
#include <string_view>

#include "edit/edit.hpp"
#include "base/bytes.hpp"
#include "model/fields.hpp"
#include "model/limits.hpp"

namespace kestrelmod::km {

namespace {

bool is_node(const model& m, std::int32_t i) { return i >= 0 && i < m.num_nodes && i < max_nodes; }

model_node& node_at(model& m, std::int32_t i) { return m.nodes[static_cast<std::size_t>(i)]; }

// A refused edit: the entry it names (0 for a request's own refusals) and
// the message.
fault refused(std::int64_t value, std::string message) {
    return fault{error_code::refused_edit, value, std::move(message)};
}

// A name field of an op, up to its first zero and never past its end.
std::string_view text_of(const std::array<char, 32>& field) {
    return {field.data(), strnlen(field.data(), field.size())};
}

std::string op_prefix(int j) { return "op " + std::to_string(j) + ": "; }

// Check of one number field of an op: a value that was no 32-bit integer is
// refused as such (named by `key` as the request gave it), a negative one as
// missing ("op J: " and `missing`).
std::optional<fault> number_fails(std::int32_t value, bool invalid, const char* key, const char* missing, int j) {
    if (invalid) return refused(0, op_prefix(j) + key + " is not a 32-bit integer");
    if (value < 0) return refused(0, op_prefix(j) + missing);
    return std::nullopt;
}

// The first pass's check of each op's fields: the refusal of the first
// check it fails, or empty when the op has every field its operation needs.
std::optional<fault> add_toggle_fields_fail(const edit_op& op, int j) {
    if (op.part_name[0] == '\0') return refused(0, op_prefix(j) + "add_toggle requires part_name");
    return number_fails(op.child_node_id, op.child_node_id_invalid, "child_node_id", "add_toggle requires child_node_id",
                        j);
}

std::optional<fault> rebind_texture_fields_fail(const edit_op& op, int j) {
    if (auto f = number_fails(op.node_id, op.node_id_invalid, "node_id", "rebind_texture requires node_id", j)) return f;
    return number_fails(op.texconfig_index, op.texconfig_index_invalid, "texconfig_index",
                        "rebind_texture requires texconfig_index", j);
}

std::optional<fault> set_texconfig_ptr_fields_fail(const edit_op& op, int j) {
    if (auto f = number_fails(op.texconfig_index, op.texconfig_index_invalid, "texconfig_index",
                              "set_texconfig_ptr requires texconfig_index", j))
        return f;
    return number_fails(op.ptr_raw, op.ptr_raw_invalid, op.ptr_raw_key, "set_texconfig_ptr requires ptr_raw", j);
}

int part_number(const char* name) {
    for (int i = 0; i < num_head_parts; ++i)
        if (std::strcmp(name, part_names[static_cast<std::size_t>(i)]) == 0) return i;
    return -1;
}

}  // namespace

std::optional<fault> add_toggle(model& m, const char* part, std::int32_t x) {
    int part_num = part_number(part);
    if (part_num < 0) return refused(x, "add_toggle: unknown part name '" + std::string(part) + "'");
    for (int i = 0; i < m.numparts && i < max_parts; ++i) {
        const part_entry& e = m.parts[static_cast<std::size_t>(i)];
        if (e.part_num == part_num)
            return refused(x, "add_toggle: part " + std::string(part) + " already exists (node " +
                                  std::to_string(e.node_id) + ")");
    }
    if (!is_node(m, x)) return refused(x, "add_toggle: invalid child_node_id " + std::to_string(x));
    if (!node_table_has_room(m.num_nodes)) return refused(x, "add_toggle: too many nodes");
    if (m.numparts >= max_parts) return refused(x, "add_toggle: too many parts");
    // The new toggle takes the next read-write data index; wrapping to 0 would
    // point it outside the model's table.
    if (m.rwdatalen == 0xFFFF) return refused(x, "add_toggle: too many rwdata entries");

    // The toggle must be reachable once it stands in X's place. The root has
    // no parent to link from, so the root itself moves to the toggle; any
    // other node has to hang in its parent's child list, or the toggle and
    // every sibling after X would drop out of the written file.
    const bool is_root = (x == m.root);
    const model_node& child = node_at(m, x);
    if (!is_root) {
        if (child.parent < 0) return refused(x, "add_toggle: node " + std::to_string(x) + " has no parent");
        bool linked;
        if (child.prev < 0)
            linked = is_node(m, child.parent) && node_at(m, child.parent).child == x;
        else
            linked = is_node(m, child.prev) && node_at(m, child.prev).next == x;
        if (!linked) return refused(x, "add_toggle: node " + std::to_string(x) + " is not in its parent's child list");
    }

    const std::int32_t n = m.num_nodes;
    m.num_nodes = n + 1;
    model_node& t = node_at(m, n);
    t = blank_node(n);
    t.type = type_toggle;
    t.parent = -1;
    t.next = -1;
    t.prev = -1;
    t.child = -1;
    t.target_node_id = x;
    t.rwdataindex = m.rwdatalen;
    m.rwdatalen = static_cast<std::uint16_t>(m.rwdatalen + 1);

    model_node& c = node_at(m, x);
    const std::int32_t p = c.parent;
    if (p >= 0) {
        t.parent = p;
        if (is_node(m, p) && node_at(m, p).child == x) node_at(m, p).child = n;
    }
    t.next = c.next;
    t.prev = c.prev;
    // Links outside the node table are carried over but never followed.
    if (is_node(m, c.prev)) node_at(m, c.prev).next = n;
    if (is_node(m, c.next)) node_at(m, c.next).prev = n;
    c.parent = n;
    c.next = -1;
    c.prev = -1;
    t.child = x;
    if (is_root) m.root = n;

    part_entry& e = m.parts[static_cast<std::size_t>(m.numparts)];
    e.node_id = n;
    e.part_num = static_cast<std::uint16_t>(part_num);
    ++m.numparts;
    return std::nullopt;
}

std::optional<fault> rebind_texture(model& m, std::int32_t d, std::int32_t t) {
    if (!is_node(m, d)) return refused(d, "rebind_texture: invalid node_id " + std::to_string(d));
    model_node& node = node_at(m, d);
    if (node.type != type_dl)
        return refused(d, "rebind_texture: node " + std::to_string(d) + " is " + node_type_name(node.type) + ", not DL");
    if (t < 0 || t >= m.numtexconfigs) return refused(d, "rebind_texture: invalid texconfig_index " + std::to_string(t));
    bytes_view list = node.opagdl.bytes();
    if (node.opagdl.data() == nullptr || list.size() < dl_command_size)
        return refused(d, "rebind_texture: node " + std::to_string(d) + " has no opaque display list");
    // Whole commands only; an end-of-list command does not stop the search.
    std::size_t found = list.size();
    for (std::size_t off = 0; off + dl_command_size <= list.size(); off += dl_command_size) {
        if (list[off] == cmd_settimg) {
            found = off;
            break;
        }
    }
    if (found == list.size()) return refused(d, "rebind_texture: no G_SETTIMG found in node " + std::to_string(d) + " GDL");
    put_u32(node.opagdl.mutable_bytes(), found + dl_command_field::word, texconfig_ref_base + static_cast<std::uint32_t>(t));
    return std::nullopt;
}

std::optional<fault> set_texconfig_ptr(model& m, std::int32_t t, std::uint32_t v) {
    if (t < 0 || t >= m.numtexconfigs || t >= max_texconfigs)
        return refused(t, "set_texconfig_ptr: invalid texconfig_index " + std::to_string(t));
    texconfig& tc = m.texconfigs[static_cast<std::size_t>(t)];
    const auto source = [](const texconfig& k) { return k.texdata_origin & address_offset_mask; };
    const auto holds = [&](const texconfig& k, std::uint64_t from, std::uint64_t to) {
        return k.embedded && k.texdata.present && k.has_texdata_origin && from >= source(k) &&
               to <= std::uint64_t{source(k)} + k.texdata.length;
    };
    if ((v >> 24) == embedded_segment) {
        // The texture now shows the bytes the address names, so the file
        // keeps them: a copy from the texconfig whose data holds them all.
        const std::uint32_t a = v & address_offset_mask;
        const std::uint64_t n = texdata_size(tc);
        int k = 0;
        while (k < texconfigs_in_table(m) && !holds(m.texconfigs[static_cast<std::size_t>(k)], a, a + n)) ++k;
        if (k == texconfigs_in_table(m)) return refused(t, "set_texconfig_ptr: ptr_raw names no texture data");
        const texconfig& from = m.texconfigs[static_cast<std::size_t>(k)];
        tc.texdata = make_block(from.texdata.bytes().subspan(a - source(from), static_cast<std::size_t>(n)));
        tc.has_texdata_origin = true;
        tc.texdata_origin = a;
        tc.ptr_raw = v;
        tc.embedded = true;
        return std::nullopt;
    }
    // Plain texture addresses into the data this texture leaves behind now
    // name the same place in its new one (where no lower texconfig holds them).
    if (holds(tc, source(tc), source(tc))) {
        for (int i = 0; i < nodes_in_table(m); ++i) {
            model_node& n = node_at(m, i);
            if (n.type != type_dl) continue;
            for (byte_block* list : {&n.opagdl, &n.xlugdl}) {
                const bytes_view l = list->bytes();
                for (std::size_t at = 0; at + dl_command_size <= l.size(); at += dl_command_size) {
                    const std::uint32_t w = be_u32(l, at + dl_command_field::word);
                    if (l[at] != cmd_settimg || (w >> 24) != embedded_segment || is_texconfig_ref(w)) continue;
                    const std::uint32_t a = w & address_offset_mask;
                    int lowest = 0;
                    while (lowest < t && !holds(m.texconfigs[static_cast<std::size_t>(lowest)], a, a + 1)) ++lowest;
                    if (lowest != t || !holds(tc, a, a + 1)) continue;
                    put_u32(list->mutable_bytes(), at + dl_command_field::word, v + (a - source(tc)));
                }
            }
        }
    }
    tc.ptr_raw = v;
    tc.embedded = false;
    return std::nullopt;
}

namespace {

// One operation a request can name: the first pass's check of its fields,
// and the operation applied to the op's values.
struct op_entry {
    std::string_view name;
    std::optional<fault> (*fields_fail)(const edit_op& op, int j);
    std::optional<fault> (*apply)(model& m, const edit_op& op);
};

// Every op a request can name; any other name is refused at both passes.
constexpr op_entry op_table[] = {
    {"add_toggle", add_toggle_fields_fail,
     [](model& m, const edit_op& op) { return add_toggle(m, op.part_name.data(), op.child_node_id); }},
    {"rebind_texture", rebind_texture_fields_fail,
     [](model& m, const edit_op& op) { return rebind_texture(m, op.node_id, op.texconfig_index); }},
    {"set_texconfig_ptr", set_texconfig_ptr_fields_fail,
     [](model& m, const edit_op& op) {
         return set_texconfig_ptr(m, op.texconfig_index, static_cast<std::uint32_t>(op.ptr_raw));
     }},
};

const op_entry* find_op(std::string_view name) {
    for (const op_entry& e : op_table)
        if (name == e.name) return &e;
    return nullptr;
}

std::string unknown_op(const edit_op& op) { return "unknown op type '" + std::string(text_of(op.op)) + "'"; }

// The refusal of the first check an op fails before anything is applied, or
// empty when it names an op and has every field that op needs.
std::optional<fault> validation_fails(const edit_op& op, int j) {
    const op_entry* e = find_op(text_of(op.op));
    if (e == nullptr) return refused(0, op_prefix(j) + unknown_op(op));
    return e->fields_fail(op, j);
}

}  // namespace

std::optional<fault> apply_op(model& m, const edit_op& op) {
    const op_entry* e = find_op(text_of(op.op));
    if (e == nullptr) return refused(0, unknown_op(op));
    return e->apply(m, op);
}

std::optional<fault> apply_edits(model& m, const char* text) {
    edit_op_list ops;
    fault why;
    const int count = read_edit_ops(text, ops, why);
    if (count <= 0) return why;

    for (int j = 0; j < count; ++j)
        if (std::optional<fault> f = validation_fails(ops[static_cast<std::size_t>(j)], j)) return f;

    for (int k = 0; k < count; ++k) {
        // The op's own text gets its index in front; a request's refusal
        // names no one entry.
        if (std::optional<fault> f = apply_op(m, ops[static_cast<std::size_t>(k)]))
            return refused(0, "op " + std::to_string(k) + " failed: " + f->message);
    }
    return std::nullopt;
}

}  // namespace kestrelmod::km
