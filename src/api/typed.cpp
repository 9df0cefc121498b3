// The public typed values: record entries read and written as plain values,
// the checks pack makes and the edit operations on typed arguments.
#include <algorithm>
#include <string>

#include "api/handle.hpp"
#include "writer/writer.hpp"
#include "edit/edit.hpp"
#include "folder/folder.hpp"
#include "model/fields.hpp"
#include "model/limits.hpp"
#include "kestrelmod/kestrelmod.hpp"

namespace kestrelmod {

namespace {

// An absent block and a present one of length zero both read as no value, so the difference
// between them does not survive a trip through the typed values.
std::optional<bytes> bytes_of(const km::byte_block& b) {
    if (!b.present || b.length == 0) return std::nullopt;
    return bytes(b.bytes().begin(), b.bytes().end());
}

km::byte_block block_of(const std::optional<bytes>& b) { return b ? km::make_block(*b) : km::byte_block{}; }

error no_entry(int index, const char* table) {
    return error{error_code::no_such_entry, index, std::string("no ") + table + " " + std::to_string(index)};
}

// The error's value is the capacity, not the index that was asked for: a full node table gives 256
// and "too many nodes (max 256)".
error full(int capacity, const char* table) {
    return error{error_code::table_full, capacity, std::string("too many ") + table + " (max " + std::to_string(capacity) + ")"};
}

status edit_outcome(std::optional<km::fault> why) {
    if (!why) return {};
    return km::public_error(std::move(*why));
}

// The record's fields and the typed values carry the same names (the keys of
// model.json), so each list of fields copies itself both ways.
#define KM_TO_VALUES(member, key, store, off, where) v.key = static_cast<decltype(v.key)>(r.member);
// The copying macros refer to r for the record side and v for the typed side, so a function that
// expands them must use those two names. The cast to the member's type narrows silently when the
// value does not fit.
#define KM_TO_RECORD(member, key, store, off, where) r.member = static_cast<decltype(r.member)>(v.key);
#define KM_BLOCK_TO_VALUES(member, key, off, entry, suffix, word, where) v.key = bytes_of(r.member);
#define KM_BLOCK_TO_RECORD(member, key, off, entry, suffix, word, where) r.member = block_of(v.key);
// Fills the callback places of a field list whose entries are not copied.
#define KM_SKIP(...)
// type_num is ignored, so the fields of every node type are copied, not just those of the node's
// own type.
#define KM_TYPE_TO_VALUES(type_num, LIST) LIST(KM_TO_VALUES, KM_SKIP, KM_BLOCK_TO_VALUES)
#define KM_TYPE_TO_RECORD(type_num, LIST) LIST(KM_TO_RECORD, KM_SKIP, KM_BLOCK_TO_RECORD)

void fill(km::model_node& r, int id, const node_values& v) {
    // The entry restarts from a blank node, so nothing of its earlier content survives: a caller
    // changing one field should start from the values node() returns.
    r = km::blank_node(id);
    KM_NODE_FIELDS(KM_TO_RECORD, KM_SKIP, KM_SKIP)
    KM_NODE_TYPES(KM_TYPE_TO_RECORD)
    r.has_vertex_origin = v.vertex_origin.has_value();
    // The flag set just before tells a real origin of 0 from no origin at all.
    r.vertex_origin = v.vertex_origin.value_or(0);
    r.raw_rodata = block_of(v.raw_rodata);
}

node_values values_of(const km::model_node& r) {
    node_values v;
    KM_NODE_FIELDS(KM_TO_VALUES, KM_SKIP, KM_SKIP)
    KM_NODE_TYPES(KM_TYPE_TO_VALUES)
    if (r.has_vertex_origin) v.vertex_origin = r.vertex_origin & km::address_offset_mask;
    // Raw bytes are given only for types without described data; the others show theirs through
    // the typed fields copied above.
    if (!km::has_described_data(r.type) && r.raw_rodata.present) {
        // A POSITION node shows the bytes a write keeps, so it can be set back.
        const auto kept = r.type == km::type_position ? std::min<std::size_t>(r.raw_rodata.length, km::position_rodata_size)
                                                      : r.raw_rodata.length;
        // For a POSITION node, 40 stored bytes come back as 24, while 12 come back as 12; other
        // types give their full length.
        v.raw_rodata = bytes(r.raw_rodata.bytes().begin(), r.raw_rodata.bytes().begin() + static_cast<std::ptrdiff_t>(kept));
    }
    return v;
}

void fill(km::texconfig& r, int index, const texconfig_values& v) {
    // Whether the data is embedded follows from the top byte of ptr_raw, not from texdata being
    // given. With 0x05000100 the byte compared is 0x05, and if it matches, the origin becomes
    // 0x000100. Texdata given with any other segment is dropped.
    r = km::texconfig{};
    r.index = index;
    KM_TEXCONFIG_FIELDS(KM_TO_RECORD, KM_SKIP, KM_SKIP)
    r.embedded = (v.ptr_raw >> 24) == km::embedded_segment;
    // As pack reads it: the low 24 bits say where the data came from.
    if (r.embedded) {
        r.texdata = block_of(v.texdata);
        r.has_texdata_origin = true;
        r.texdata_origin = v.ptr_raw & km::address_offset_mask;
    }
}

texconfig_values values_of(const km::texconfig& r) {
    texconfig_values v;
    KM_TEXCONFIG_FIELDS(KM_TO_VALUES, KM_SKIP, KM_SKIP)
    if (r.embedded && r.texdata.present) v.texdata = bytes(r.texdata.bytes().begin(), r.texdata.bytes().end());
    return v;
}

km::part_entry record_of(const part_values& v) {
    km::part_entry r;
    KM_PART_FIELDS(KM_TO_RECORD, KM_SKIP, KM_SKIP)
    return r;
}

}  // namespace

// Node entries are not set here, which is why an entry must be filled before the count takes it
// in.
model_ptr new_model() { return model_ptr(new model); }

std::string_view name(node_type t) { return km::node_type_name(static_cast<unsigned>(t)); }

std::string_view name(part p) {
    const char* n = km::part_name(static_cast<std::uint16_t>(p));
    return n ? n : "UNKNOWN";
}

std::string_view name(texture_format f) {
    // There is no default case, so a number outside the four enumerators reaches the last return.
    switch (f) {
        case texture_format::rgba: return "RGBA";
        case texture_format::ci: return "CI";
        case texture_format::ia: return "IA";
        case texture_format::i: return "I";
    }
    return "UNKNOWN";
}

header_values header(const model& m) {
    const km::model& r = m.record;
    header_values v;
    KM_MODELDEF_FIELDS(KM_TO_VALUES, KM_SKIP, KM_SKIP)
    v.root = km::node_in_table(r, r.root) ? r.root : -1;
    return v;
}

// The root is stored unchecked, so it may be set before its node is added; header() shows -1 for
// as long as it names no node in the table.
void set_header(model& m, const header_values& v) {
    km::model& r = m.record;
    KM_MODELDEF_FIELDS(KM_TO_RECORD, KM_SKIP, KM_SKIP)
    r.root = v.root;
}

// The bound checks in the accessors below use these counts, not the raw numbers stored in the
// record.
int node_count(const model& m) { return km::nodes_in_table(m.record); }
int part_count(const model& m) { return km::parts_in_table(m.record); }
int texconfig_count(const model& m) { return km::texconfigs_in_table(m.record); }

// Returns a copy, so changing it does nothing to the model until it is given back through
// set_node.
std::optional<node_values> node(const model& m, int id) {
    if (id < 0 || id >= node_count(m)) return std::nullopt;
    return values_of(m.record.nodes[static_cast<std::size_t>(id)]);
}

std::optional<part_values> part_at(const model& m, int index) {
    if (index < 0 || index >= part_count(m)) return std::nullopt;
    const km::part_entry& r = m.record.parts[static_cast<std::size_t>(index)];
    part_values v;
    KM_PART_FIELDS(KM_TO_VALUES, KM_SKIP, KM_SKIP)
    return v;
}

std::optional<texconfig_values> texconfig(const model& m, int index) {
    if (index < 0 || index >= texconfig_count(m)) return std::nullopt;
    return values_of(m.record.texconfigs[static_cast<std::size_t>(index)]);
}

namespace {

// POSITION data is written as its first 24 bytes: more would be lost.
std::optional<error> unkept_data(int id, const node_values& v) {
    // Only a POSITION node that brings raw data can be refused: 40 bytes for node 3 gives "node 3:
    // raw_rodata holds 40 bytes; a POSITION node keeps 24".
    if (v.type_num != km::type_position || !v.raw_rodata || km::position_rodata_kept(v.raw_rodata->size()))
        return std::nullopt;
    return error{error_code::refused_edit, id,
                 "node " + std::to_string(id) + ": raw_rodata holds " + std::to_string(v.raw_rodata->size()) +
                     " bytes; a POSITION node keeps " + std::to_string(km::position_rodata_size)};
}

}  // namespace

status set_node(model& m, int id, const node_values& v) {
    // Both refusals come before the first change, so a refused call leaves the model as it was.
    // Links to other nodes are not checked here.
    if (id < 0 || id >= node_count(m)) return no_entry(id, "node");
    if (auto refused = unkept_data(id, v)) return std::move(*refused);
    km::settle_references(m.record);  // the node's lists are given as words
    fill(m.record.nodes[static_cast<std::size_t>(id)], id, v);
    return {};
}

status add_node(model& m, const node_values& v) {
    km::model& r = m.record;
    if (!km::node_table_has_room(km::nodes_in_table(r))) return full(km::max_nodes, "nodes");
    // The id in a refusal is the one the new node would have had, namely the current count.
    if (auto refused = unkept_data(km::nodes_in_table(r), v)) return std::move(*refused);
    // The stored count is first brought to the number of entries in the table. With 5 nodes the
    // new one gets id 5 and the count then becomes 6; counting last means that running out of
    // memory while filling leaves the entry outside the table.
    r.num_nodes = km::nodes_in_table(r);
    fill(r.nodes[static_cast<std::size_t>(r.num_nodes)], r.num_nodes, v);
    ++r.num_nodes;
    return {};
}

status set_part(model& m, int index, const part_values& v) {
    if (index < 0 || index >= part_count(m)) return no_entry(index, "part");
    m.record.parts[static_cast<std::size_t>(index)] = record_of(v);
    return {};
}

status add_part(model& m, const part_values& v) {
    km::model& r = m.record;
    if (km::parts_in_table(r) >= km::max_parts) return full(km::max_parts, "parts");
    r.numparts = km::parts_in_table(r);
    // With 3 parts the new one goes into slot 3 and the count becomes 4.
    r.parts[static_cast<std::size_t>(r.numparts++)] = record_of(v);
    return {};
}

status set_texconfig(model& m, int index, const texconfig_values& v) {
    if (index < 0 || index >= texconfig_count(m)) return no_entry(index, "texconfig");
    // This comes after the index check, so a bad index changes nothing.
    km::settle_references(m.record);  // its data may go, or be given an address
    fill(m.record.texconfigs[static_cast<std::size_t>(index)], index, v);
    return {};
}

status add_texconfig(model& m, const texconfig_values& v) {
    km::model& r = m.record;
    if (km::texconfigs_in_table(r) >= km::max_texconfigs) return full(km::max_texconfigs, "texconfigs");
    // Same order as add_node: the count is corrected, the entry at that index filled, and only
    // then counted.
    r.numtexconfigs = km::texconfigs_in_table(r);
    fill(r.texconfigs[static_cast<std::size_t>(r.numtexconfigs)], r.numtexconfigs, v);
    ++r.numtexconfigs;
    return {};
}

status verify(const model& m) {
    std::optional<km::fault> why = km::check_record(m.record);
    if (!why) return {};
    return km::public_error(std::move(*why));
}

status add_toggle(model& m, std::string_view part_name, int child_node_id) {
    km::settle_references(m.record);
    // A string_view need not end in a zero byte, but the call below reads a C string, so the name
    // is copied. The copy stops at the first zero inside it, or takes the whole view when there is
    // none.
    const std::string part(part_name.substr(0, part_name.find('\0')));
    return edit_outcome(km::add_toggle(m.record, part.c_str(), child_node_id));
}

status rebind_texture(model& m, int node_id, int texconfig_index) {
    // References are settled before the operation checks its arguments, so they stay settled even
    // when the edit is refused.
    km::settle_references(m.record);
    return edit_outcome(km::rebind_texture(m.record, node_id, texconfig_index));
}

status set_texconfig_ptr(model& m, int texconfig_index, std::uint32_t ptr_raw) {
    km::settle_references(m.record);
    return edit_outcome(km::set_texconfig_ptr(m.record, texconfig_index, ptr_raw));
}

}  // namespace kestrelmod

#undef KM_TO_VALUES
#undef KM_TO_RECORD
#undef KM_BLOCK_TO_VALUES
#undef KM_BLOCK_TO_RECORD
#undef KM_SKIP
#undef KM_TYPE_TO_VALUES
#undef KM_TYPE_TO_RECORD
