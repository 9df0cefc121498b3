// The public typed values: record entries read and written as plain values,
// the checks pack makes and the edit operations on typed arguments.
#include <string>

#include "api/handle.hpp"
#include "edit/edit.hpp"
#include "folder/folder.hpp"
#include "kestrelmod/kestrelmod.hpp"

namespace kestrelmod {

namespace {

std::optional<bytes> bytes_of(const km::byte_block& b) {
    if (!b.present || b.length == 0) return std::nullopt;
    return bytes(b.bytes().begin(), b.bytes().end());
}

km::byte_block block_of(const std::optional<bytes>& b) { return b ? km::make_block(*b) : km::byte_block{}; }

error no_entry(int index, const char* table) {
    return error{error_code::no_such_entry, index, std::string("no ") + table + " " + std::to_string(index)};
}

error full(int capacity, const char* table) {
    return error{error_code::table_full, capacity, std::string("too many ") + table + " (max " + std::to_string(capacity) + ")"};
}

std::optional<error> edit_outcome(bool ok, const km::error_text& err, std::int64_t value) {
    if (ok) return std::nullopt;
    return error{error_code::refused_edit, value, std::string(err.data())};
}

void fill(km::model_node& n, int id, const node_values& v) {
    n = km::blank_node(id);
    n.type = v.type_num;
    n.parent = v.parent;
    n.child = v.child;
    n.next = v.next;
    n.prev = v.prev;
    n.animpart = v.animpart;
    n.mtxindex = v.mtxindex;
    n.chrinfo_word = v.chrinfo_word;
    n.rwdataindex = v.rwdataindex;
    n.near = v.near;
    n.far = v.far;
    n.target_node_id = v.target_node_id;
    n.hitpart = v.hitpart;
    n.xmin = v.xmin;
    n.xmax = v.xmax;
    n.ymin = v.ymin;
    n.ymax = v.ymax;
    n.zmin = v.zmin;
    n.zmax = v.zmax;
    n.numvertices = v.numvertices;
    n.mcount = v.mcount;
    n.numcolours = v.numcolours;
    n.opagdl = block_of(v.opagdl);
    n.xlugdl = block_of(v.xlugdl);
    n.vertices = block_of(v.vertices);
    n.colours = block_of(v.colours);
    n.has_vertex_origin = v.vertex_origin.has_value();
    n.vertex_origin = v.vertex_origin.value_or(0);
    n.raw_rodata = block_of(v.raw_rodata);
}

void fill(km::texconfig& t, int index, const texconfig_values& v) {
    t = km::texconfig{};
    t.index = index;
    t.ptr_raw = v.ptr_raw;
    t.embedded = (v.ptr_raw >> 24) == km::embedded_segment;
    t.width = v.width;
    t.height = v.height;
    t.texconfig_byte6 = v.byte6;
    t.format_num = v.format_num;
    t.depth = v.depth;
    t.texconfig_tail = v.tail;
    // As pack reads it: the low 24 bits say where the data came from.
    if (t.embedded) {
        t.texdata = block_of(v.texdata);
        t.has_texdata_origin = true;
        t.texdata_origin = v.ptr_raw & km::address_offset_mask;
    }
}

}  // namespace

model_ptr new_model() { return model_ptr(new model); }

header_values header(const model& m) {
    const km::model& r = m.record;
    return header_values{r.skel, r.scale, r.nummatrices, r.rwdatalen, km::node_in_table(r, r.root) ? r.root : -1};
}

void set_header(model& m, const header_values& h) {
    km::model& r = m.record;
    r.skel = h.skel;
    r.scale = h.scale;
    r.nummatrices = h.nummatrices;
    r.rwdatalen = h.rwdatalen;
    r.root = h.root;
}

int node_count(const model& m) { return km::nodes_in_table(m.record); }
int part_count(const model& m) { return km::parts_in_table(m.record); }
int texconfig_count(const model& m) { return km::texconfigs_in_table(m.record); }

std::optional<node_values> node(const model& m, int id) {
    if (id < 0 || id >= node_count(m)) return std::nullopt;
    const km::model_node& n = m.record.nodes[static_cast<std::size_t>(id)];
    node_values v;
    v.type_num = static_cast<std::uint8_t>(n.type);
    v.parent = n.parent;
    v.child = n.child;
    v.next = n.next;
    v.prev = n.prev;
    v.animpart = n.animpart;
    v.mtxindex = n.mtxindex;
    v.chrinfo_word = n.chrinfo_word;
    v.rwdataindex = n.rwdataindex;
    v.near = n.near;
    v.far = n.far;
    v.target_node_id = n.target_node_id;
    v.hitpart = n.hitpart;
    v.xmin = n.xmin;
    v.xmax = n.xmax;
    v.ymin = n.ymin;
    v.ymax = n.ymax;
    v.zmin = n.zmin;
    v.zmax = n.zmax;
    v.numvertices = n.numvertices;
    v.mcount = n.mcount;
    v.numcolours = n.numcolours;
    if (n.type == km::type_dl) {
        v.opagdl = bytes_of(n.opagdl);
        v.xlugdl = bytes_of(n.xlugdl);
        v.vertices = bytes_of(n.vertices);
        v.colours = bytes_of(n.colours);
        if (n.has_vertex_origin) v.vertex_origin = n.vertex_origin & km::address_offset_mask;
    } else if (n.raw_rodata.present) {
        v.raw_rodata = bytes(n.raw_rodata.bytes().begin(), n.raw_rodata.bytes().end());
    }
    return v;
}

std::optional<part_values> part(const model& m, int index) {
    if (index < 0 || index >= part_count(m)) return std::nullopt;
    const km::part_entry& p = m.record.parts[static_cast<std::size_t>(index)];
    return part_values{p.part_num, p.node_id};
}

std::optional<texconfig_values> texconfig(const model& m, int index) {
    if (index < 0 || index >= texconfig_count(m)) return std::nullopt;
    const km::texconfig& t = m.record.texconfigs[static_cast<std::size_t>(index)];
    texconfig_values v;
    v.ptr_raw = t.ptr_raw;
    v.width = t.width;
    v.height = t.height;
    v.byte6 = t.texconfig_byte6;
    v.format_num = t.format_num;
    v.depth = t.depth;
    v.tail = t.texconfig_tail;
    if (t.embedded && t.texdata.present) v.texdata = bytes(t.texdata.bytes().begin(), t.texdata.bytes().end());
    return v;
}

std::optional<error> set_node(model& m, int id, const node_values& v) {
    if (id < 0 || id >= node_count(m)) return no_entry(id, "node");
    fill(m.record.nodes[static_cast<std::size_t>(id)], id, v);
    return std::nullopt;
}

std::optional<error> add_node(model& m, const node_values& v) {
    km::model& r = m.record;
    if (km::nodes_in_table(r) >= km::max_nodes) return full(km::max_nodes, "nodes");
    r.num_nodes = km::nodes_in_table(r);
    fill(r.nodes[static_cast<std::size_t>(r.num_nodes)], r.num_nodes, v);
    ++r.num_nodes;
    return std::nullopt;
}

std::optional<error> set_part(model& m, int index, const part_values& v) {
    if (index < 0 || index >= part_count(m)) return no_entry(index, "part");
    m.record.parts[static_cast<std::size_t>(index)] = km::part_entry{v.node_id, v.part_num};
    return std::nullopt;
}

std::optional<error> add_part(model& m, const part_values& v) {
    km::model& r = m.record;
    if (km::parts_in_table(r) >= km::max_parts) return full(km::max_parts, "parts");
    r.numparts = km::parts_in_table(r);
    r.parts[static_cast<std::size_t>(r.numparts++)] = km::part_entry{v.node_id, v.part_num};
    return std::nullopt;
}

std::optional<error> set_texconfig(model& m, int index, const texconfig_values& v) {
    if (index < 0 || index >= texconfig_count(m)) return no_entry(index, "texconfig");
    fill(m.record.texconfigs[static_cast<std::size_t>(index)], index, v);
    return std::nullopt;
}

std::optional<error> add_texconfig(model& m, const texconfig_values& v) {
    km::model& r = m.record;
    if (km::texconfigs_in_table(r) >= km::max_texconfigs) return full(km::max_texconfigs, "texconfigs");
    r.numtexconfigs = km::texconfigs_in_table(r);
    fill(r.texconfigs[static_cast<std::size_t>(r.numtexconfigs)], r.numtexconfigs, v);
    ++r.numtexconfigs;
    return std::nullopt;
}

std::optional<error> check(const model& m) {
    std::optional<std::string> why = km::check_record(m.record);
    if (!why) return std::nullopt;
    return error{error_code::invalid_model, 0, std::move(*why)};
}

std::optional<error> add_toggle(model& m, std::string_view part_name, int child_node_id) {
    km::error_text err{};
    const std::string part(part_name.substr(0, part_name.find('\0')));
    return edit_outcome(km::add_toggle(m.record, part.c_str(), child_node_id, err), err, child_node_id);
}

std::optional<error> rebind_texture(model& m, int node_id, int texconfig_index) {
    km::error_text err{};
    return edit_outcome(km::rebind_texture(m.record, node_id, texconfig_index, err), err, node_id);
}

std::optional<error> set_texconfig_ptr(model& m, int texconfig_index, std::uint32_t ptr_raw) {
    km::error_text err{};
    return edit_outcome(km::set_texconfig_ptr(m.record, texconfig_index, ptr_raw, err), err, texconfig_index);
}

}  // namespace kestrelmod
