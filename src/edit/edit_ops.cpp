// The three edit operations. Every op is checked in a first pass that changes
// nothing; the second pass applies them in order, and each op makes all its
// tests before its first change, so a refused op leaves its own work undone.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "edit/edit.hpp"
#include "base/bytes.hpp"
#include "model/fields.hpp"

namespace kestrelmod::km {

namespace {

bool is_node(const model& m, std::int32_t i) { return i >= 0 && i < m.num_nodes && i < max_nodes; }

model_node& node_at(model& m, std::int32_t i) { return m.nodes[static_cast<std::size_t>(i)]; }

// Formats into a 512-byte buffer; the text is cut there, never overrun.
[[gnu::format(printf, 2, 3)]] void format_to(char* out, const char* fmt, ...) {
    std::va_list args;
    va_start(args, fmt);
    int n = std::vsnprintf(out, error_text_size, fmt, args);
    va_end(args);
    if (n < 0) out[0] = '\0';
}

constexpr const char* msg_not_integer = "op %d: %s is not a 32-bit integer";

// Check of one number field of an op: a value that was no 32-bit integer is
// refused as such, a negative one as missing.
bool number_fails(std::int32_t value, bool invalid, const char* key, const char* requires_msg, int j,
                  error_text& err) {
    if (invalid) {
        format_to(err.data(), msg_not_integer, j, key);
        return true;
    }
    if (value < 0) {
        format_to(err.data(), requires_msg, j);
        return true;
    }
    return false;
}

// The first pass's check of each op's fields: the message of the first
// check it fails, or false when the op has every field its operation needs.
bool add_toggle_fields_fail(const edit_op& op, int j, error_text& err) {
    if (op.part_name[0] == '\0') {
        format_to(err.data(), "op %d: add_toggle requires part_name", j);
        return true;
    }
    return number_fails(op.child_node_id, op.child_node_id_invalid, "child_node_id",
                        "op %d: add_toggle requires child_node_id", j, err);
}

bool rebind_texture_fields_fail(const edit_op& op, int j, error_text& err) {
    return number_fails(op.node_id, op.node_id_invalid, "node_id", "op %d: rebind_texture requires node_id", j, err) ||
           number_fails(op.texconfig_index, op.texconfig_index_invalid, "texconfig_index",
                        "op %d: rebind_texture requires texconfig_index", j, err);
}

bool set_texconfig_ptr_fields_fail(const edit_op& op, int j, error_text& err) {
    return number_fails(op.texconfig_index, op.texconfig_index_invalid, "texconfig_index",
                        "op %d: set_texconfig_ptr requires texconfig_index", j, err) ||
           number_fails(op.ptr_raw, op.ptr_raw_invalid, op.ptr_raw_key, "op %d: set_texconfig_ptr requires ptr_raw", j,
                        err);
}

int part_number(const char* name) {
    for (int i = 0; i < num_head_parts; ++i)
        if (std::strcmp(name, part_names[static_cast<std::size_t>(i)]) == 0) return i;
    return -1;
}

}  // namespace

bool add_toggle(model& m, const char* part, std::int32_t x, error_text& err) {
    int part_num = part_number(part);
    if (part_num < 0) {
        format_to(err.data(), "add_toggle: unknown part name '%s'", part);
        return false;
    }
    for (int i = 0; i < m.numparts && i < max_parts; ++i) {
        const part_entry& e = m.parts[static_cast<std::size_t>(i)];
        if (e.part_num == part_num) {
            format_to(err.data(), "add_toggle: part %s already exists (node %d)", part, static_cast<int>(e.node_id));
            return false;
        }
    }
    if (!is_node(m, x)) {
        format_to(err.data(), "add_toggle: invalid child_node_id %d", static_cast<int>(x));
        return false;
    }
    if (m.num_nodes >= max_nodes) {
        format_to(err.data(), "add_toggle: too many nodes");
        return false;
    }
    if (m.numparts >= max_parts) {
        format_to(err.data(), "add_toggle: too many parts");
        return false;
    }
    // The new toggle takes the next read-write data index; wrapping to 0 would
    // point it outside the model's table.
    if (m.rwdatalen == 0xFFFF) {
        format_to(err.data(), "add_toggle: too many rwdata entries");
        return false;
    }

    // The toggle must be reachable once it stands in X's place. The root has
    // no parent to link from, so the root itself moves to the toggle; any
    // other node has to hang in its parent's child list, or the toggle and
    // every sibling after X would drop out of the written file.
    const bool is_root = (x == m.root);
    const model_node& child = node_at(m, x);
    if (!is_root) {
        if (child.parent < 0) {
            format_to(err.data(), "add_toggle: node %d has no parent", static_cast<int>(x));
            return false;
        }
        bool linked;
        if (child.prev < 0)
            linked = is_node(m, child.parent) && node_at(m, child.parent).child == x;
        else
            linked = is_node(m, child.prev) && node_at(m, child.prev).next == x;
        if (!linked) {
            format_to(err.data(), "add_toggle: node %d is not in its parent's child list", static_cast<int>(x));
            return false;
        }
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
    return true;
}

bool rebind_texture(model& m, std::int32_t d, std::int32_t t, error_text& err) {
    if (!is_node(m, d)) {
        format_to(err.data(), "rebind_texture: invalid node_id %d", static_cast<int>(d));
        return false;
    }
    model_node& node = node_at(m, d);
    if (node.type != type_dl) {
        format_to(err.data(), "rebind_texture: node %d is %s, not DL", static_cast<int>(d), node_type_name(node.type));
        return false;
    }
    if (t < 0 || t >= m.numtexconfigs) {
        format_to(err.data(), "rebind_texture: invalid texconfig_index %d", static_cast<int>(t));
        return false;
    }
    bytes_view list = node.opagdl.bytes();
    if (node.opagdl.data() == nullptr || list.size() < dl_command_size) {
        format_to(err.data(), "rebind_texture: node %d has no opaque display list", static_cast<int>(d));
        return false;
    }
    // Whole commands only; an end-of-list command does not stop the search.
    std::size_t found = list.size();
    for (std::size_t off = 0; off + dl_command_size <= list.size(); off += dl_command_size) {
        if (list[off] == cmd_settimg) {
            found = off;
            break;
        }
    }
    if (found == list.size()) {
        format_to(err.data(), "rebind_texture: no G_SETTIMG found in node %d GDL", static_cast<int>(d));
        return false;
    }
    put_u32(node.opagdl.mutable_bytes(), found + dl_command_field::word, texconfig_ref_base + static_cast<std::uint32_t>(t));
    return true;
}

bool set_texconfig_ptr(model& m, std::int32_t t, std::uint32_t v, error_text& err) {
    if (t < 0 || t >= m.numtexconfigs || t >= max_texconfigs) {
        format_to(err.data(), "set_texconfig_ptr: invalid texconfig_index %d", static_cast<int>(t));
        return false;
    }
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
        if (k == texconfigs_in_table(m)) {
            format_to(err.data(), "set_texconfig_ptr: ptr_raw names no texture data");
            return false;
        }
        const texconfig& from = m.texconfigs[static_cast<std::size_t>(k)];
        tc.texdata = make_block(from.texdata.bytes().subspan(a - source(from), static_cast<std::size_t>(n)));
        tc.has_texdata_origin = true;
        tc.texdata_origin = a;
        tc.ptr_raw = v;
        tc.embedded = true;
        return true;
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
    return true;
}

namespace {

// One operation a request can name: the first pass's check of its fields,
// and the operation applied to the op's values.
struct op_entry {
    const char* name;
    bool (*fields_fail)(const edit_op& op, int j, error_text& err);
    bool (*apply)(model& m, const edit_op& op, error_text& err);
};

// Every op a request can name; any other name is refused at both passes.
constexpr op_entry op_table[] = {
    {"add_toggle", add_toggle_fields_fail,
     [](model& m, const edit_op& op, error_text& err) {
         return add_toggle(m, op.part_name.data(), op.child_node_id, err);
     }},
    {"rebind_texture", rebind_texture_fields_fail,
     [](model& m, const edit_op& op, error_text& err) {
         return rebind_texture(m, op.node_id, op.texconfig_index, err);
     }},
    {"set_texconfig_ptr", set_texconfig_ptr_fields_fail,
     [](model& m, const edit_op& op, error_text& err) {
         return set_texconfig_ptr(m, op.texconfig_index, static_cast<std::uint32_t>(op.ptr_raw), err);
     }},
};

const op_entry* find_op(const char* name) {
    for (const op_entry& e : op_table)
        if (std::strcmp(name, e.name) == 0) return &e;
    return nullptr;
}

// Message of the first check an op fails before anything is applied, or
// false when it names an op and has every field that op needs.
bool validation_fails(const edit_op& op, int j, error_text& err) {
    const op_entry* e = find_op(op.op.data());
    if (e == nullptr) {
        format_to(err.data(), "op %d: unknown op type '%s'", j, op.op.data());
        return true;
    }
    return e->fields_fail(op, j, err);
}

}  // namespace

bool apply_op(model& m, const edit_op& op, error_text& err) {
    const op_entry* e = find_op(op.op.data());
    if (e == nullptr) {
        format_to(err.data(), "unknown op type '%s'", op.op.data());
        return false;
    }
    return e->apply(m, op, err);
}

bool apply_edits(model& m, const char* text, error_text& err) {
    edit_op_list ops;
    const int count = read_edit_ops(text, ops, err);
    if (count <= 0) return false;

    for (int j = 0; j < count; ++j)
        if (validation_fails(ops[static_cast<std::size_t>(j)], j, err)) return false;

    for (int k = 0; k < count; ++k) {
        if (!apply_op(m, ops[static_cast<std::size_t>(k)], err)) {
            // The op's own text gets its index in front, cut to the buffer.
            error_text prefixed{};
            format_to(prefixed.data(), "op %d failed: %s", k, err.data());
            std::memcpy(err.data(), prefixed.data(), err.size());
            err[err.size() - 1] = '\0';
            return false;
        }
    }
    return true;
}

}  // namespace kestrelmod::km
