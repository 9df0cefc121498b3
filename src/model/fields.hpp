// Every field of the record, described once: the member that holds it, the
// key the reports, model.json and the typed values give it, how the image
// stores it and where it is shown. The reader, the writer, the inspect
// report, model.json (both ways) and the typed values walk these lists, so a
// new field is one line here and a member to hold it.
#pragma once

#include <array>
#include <cstdint>
#include <type_traits>

#include "base/bytes.hpp"
#include "model/model.hpp"

namespace kestrelmod::km {

// How the image keeps a field, and so how it is read, written and shown.
enum class storage : std::uint8_t {
    u8,
    u16,
    type_number,  // u16 written whole; readers take only its low byte (offset + 1)
    s16,  // 16 bits the reports show signed
    u32,
    s32,
    f32,
    u8x3,         // three bytes, shown as an array of three numbers
    link,         // a node address the reader follows at once (child, next)
    backlink,     // a node address looked up once the whole graph is read (parent, prev, part node)
    target,       // a node address the reader looks up, or follows when no node is there yet
    tex_address,  // a texconfig's data address: u32, the writer points it at the placed data
    part_number,  // u16, shown signed unless it names a part
};

// Where a field or a value that follows from fields is shown.
enum class shown : std::uint8_t {
    everywhere,   // inspect report and model.json, a row of its own in each
    joined,       // as everywhere, but on the inspect report row of the entry before it
    json_only,    // model.json only
    report_only,  // inspect report only
};

inline constexpr bool in_report(shown s) { return s != shown::json_only; }
inline constexpr bool in_json(shown s) { return s != shown::report_only; }

struct field_info {
    const char* key;
    storage store;
    std::uint32_t offset;  // from the start of the record (the node's data, for type fields)
    shown where;
};

// Values that follow from fields or from the tables, shown beside them.
enum class derived : std::uint8_t {
    skel_name,      // from skel
    numparts,       // entries of the parts table
    numtexconfigs,  // entries of the texconfig table
    type,           // a node type's name, from type_num
    part_name,      // from part_num
    format,         // a texture format's name, from format_num and depth
    embedded,       // from ptr_raw's top byte
    texdata_len,    // bytes of embedded texture data
    texdata,        // the data itself (model.json: a picture or hex)
    vertex_origin,  // offset a DL node's vertex commands count from
};

// Values model.json writes only for people to read: a folder may leave them
// out, and when given they must agree with what they follow from.
inline constexpr bool for_reading(derived d) {
    return d == derived::skel_name || d == derived::type || d == derived::part_name || d == derived::format ||
           d == derived::embedded;
}

struct derived_info {
    const char* key;
    derived what;
    shown where;
};

// The byte blocks of a DL node, each an address in the node's data.
enum class dl_block : std::uint8_t { opagdl, xlugdl, vertices, colours };
inline constexpr std::size_t dl_block_count = 4;

struct block_info {
    const char* key;
    dl_block which;
    std::uint32_t offset;
    std::uint32_t entry_size;  // bytes of one command, vertex or colour
    const char* suffix;        // of its file under nodes/ in an unpacked folder
    const char* entry_word;    // one entry in that file's comments; nullptr for a display list
    shown where;               // the inspect report shows its length as "KEY_len"
};

// The lists. F(member, key, storage, offset, shown) is a field the record
// keeps in `member`; D(what, key, shown) a value that follows from others;
// B(member, key, offset, entry size, file suffix, entry word, shown) a block.
// Entries come in the order model.json and the inspect report show them.

#define KM_MODELDEF_FIELDS(F, D, B)                                           \
    F(skel, skel, u32, modeldef_field::skel, everywhere)                      \
    D(skel_name, skel_name, everywhere)                                       \
    F(scale, scale, f32, modeldef_field::scale, everywhere)                   \
    D(numparts, numparts, report_only)                                        \
    F(nummatrices, nummatrices, s16, modeldef_field::nummatrices, everywhere) \
    F(rwdatalen, rwdatalen, u16, modeldef_field::rwdatalen, everywhere)       \
    D(numtexconfigs, numtexconfigs, report_only)

// The node record; its data address (node_field::rodata) is the node type's.
// The type's name comes before its number in the inspect report, after it in
// model.json.
#define KM_NODE_FIELDS(F, D, B)                                  \
    D(type, type, report_only)                                   \
    F(type, type_num, type_number, node_field::type, everywhere) \
    D(type, type, json_only)                                     \
    F(parent, parent, backlink, node_field::parent, json_only)   \
    F(child, child, link, node_field::child, json_only)          \
    F(next, next, link, node_field::next, json_only)             \
    F(prev, prev, backlink, node_field::prev, json_only)

#define KM_CHRINFO_FIELDS(F, D, B)                                     \
    F(animpart, animpart, u16, chrinfo_field::animpart, everywhere)    \
    F(mtxindex, mtxindex, s16, chrinfo_field::mtxindex, everywhere)    \
    F(chrinfo_word, chrinfo_word, u32, chrinfo_field::word, json_only) \
    F(rwdataindex, rwdataindex, u16, chrinfo_field::rwdataindex, everywhere)

#define KM_DISTANCE_FIELDS(F, D, B)                                               \
    F(near, near, f32, distance_field::near, everywhere)                          \
    F(far, far, f32, distance_field::far, everywhere)                             \
    F(target_node_id, target_node_id, target, distance_field::target, everywhere) \
    F(rwdataindex, rwdataindex, u16, distance_field::rwdataindex, everywhere)

#define KM_BBOX_FIELDS(F, D, B)                               \
    F(hitpart, hitpart, s32, bbox_field::hitpart, everywhere) \
    F(xmin, xmin, f32, bbox_field::xmin, everywhere)          \
    F(xmax, xmax, f32, bbox_field::xmax, joined)              \
    F(ymin, ymin, f32, bbox_field::ymin, everywhere)          \
    F(ymax, ymax, f32, bbox_field::ymax, joined)              \
    F(zmin, zmin, f32, bbox_field::zmin, everywhere)          \
    F(zmax, zmax, f32, bbox_field::zmax, joined)

#define KM_TOGGLE_FIELDS(F, D, B)                                               \
    F(target_node_id, target_node_id, target, toggle_field::target, everywhere) \
    F(rwdataindex, rwdataindex, u16, toggle_field::rwdataindex, everywhere)

#define KM_HEADSPOT_FIELDS(F, D, B) \
    F(rwdataindex, rwdataindex, u16, headspot_field::rwdataindex, everywhere)

#define KM_DL_FIELDS(F, D, B)                                                                 \
    F(numvertices, numvertices, s16, dl_field::numvertices, everywhere)                       \
    F(numcolours, numcolours, u16, dl_field::numcolours, everywhere)                          \
    F(mcount, mcount, s16, dl_field::mcount, everywhere)                                      \
    F(rwdataindex, rwdataindex, u16, dl_field::rwdataindex, everywhere)                       \
    B(opagdl, opagdl, dl_field::opagdl, dl_command_size, "-opa.dl", nullptr, everywhere)      \
    B(xlugdl, xlugdl, dl_field::xlugdl, dl_command_size, "-xlu.dl", nullptr, everywhere)      \
    B(vertices, vertices, dl_field::vertices, vertex_entry_size, ".vtx", "vertex", json_only) \
    B(colours, colours, dl_field::colours, colour_entry_size, ".col", "colour", json_only)    \
    D(vertex_origin, vertex_origin, json_only)

// Node types with data of their own, and the list of each. Every other type's
// data is kept as raw bytes.
#define KM_NODE_TYPES(T)                 \
    T(type_chrinfo, KM_CHRINFO_FIELDS)   \
    T(type_distance, KM_DISTANCE_FIELDS) \
    T(type_bbox, KM_BBOX_FIELDS)         \
    T(type_toggle, KM_TOGGLE_FIELDS)     \
    T(type_headspot, KM_HEADSPOT_FIELDS) \
    T(type_dl, KM_DL_FIELDS)

// The parts table keeps every entry's node address, then every part number:
// a part field's offset names its column (0 the addresses, 1 the numbers).
#define KM_PART_FIELDS(F, D, B)                       \
    F(part_num, part_num, part_number, 1, everywhere) \
    D(part_name, part_name, everywhere)               \
    F(node_id, node_id, backlink, 0, everywhere)

#define KM_TEXCONFIG_FIELDS(F, D, B)                                           \
    F(width, width, u8, texconfig_field::width, everywhere)                    \
    F(height, height, u8, texconfig_field::height, everywhere)                 \
    D(format, format, everywhere)                                              \
    F(format_num, format_num, u8, texconfig_field::format_num, everywhere)     \
    F(depth, depth, u8, texconfig_field::depth, everywhere)                    \
    D(embedded, embedded, everywhere)                                          \
    F(ptr_raw, ptr_raw, tex_address, texconfig_field::ptr_raw, everywhere)     \
    F(texconfig_byte6, texconfig_byte6, u8, texconfig_field::byte6, json_only) \
    F(texconfig_tail, texconfig_tail, u8x3, texconfig_field::tail, json_only)  \
    D(texdata_len, texdata_len, report_only)                                   \
    D(texdata, texdata, json_only)

// ------------------------------------------------------------------ walking

// Calls `field(info, member)`, `value(info)` and `block(info, member)` for
// each entry of a list, in order, on record `r`.
#define KM_VISIT_F(member, key, store, off, where) \
    field(field_info{#key, storage::store, off, shown::where}, r.member);
#define KM_VISIT_D(what, key, where) value(derived_info{#key, derived::what, shown::where});
#define KM_VISIT_B(member, key, off, entry, suffix, word, where) \
    block(block_info{#key, dl_block::member, off, entry, suffix, word, shown::where}, r.member);

struct no_call {
    template <class... A>
    void operator()(A&&...) const {}
};

template <class Model, class Field, class Value = no_call, class Block = no_call>
void visit_modeldef(Model& r, Field&& field, Value&& value = {}, Block&& = {}) {
    KM_MODELDEF_FIELDS(KM_VISIT_F, KM_VISIT_D, KM_VISIT_B)
}

template <class Node, class Field, class Value = no_call, class Block = no_call>
void visit_node_record(Node& r, Field&& field, Value&& value = {}, Block&& = {}) {
    KM_NODE_FIELDS(KM_VISIT_F, KM_VISIT_D, KM_VISIT_B)
}

// The fields of the node's type; false, calling nothing, for a type whose data
// is kept as raw bytes.
template <class Node, class Field, class Value = no_call, class Block = no_call>
bool visit_type_data(Node& r, Field&& field, Value&& value = {}, Block&& block = {}) {
#define KM_VISIT_TYPE(type_num, LIST)                      \
    case type_num: {                                       \
        LIST(KM_VISIT_F, KM_VISIT_D, KM_VISIT_B) return true; \
    }
    switch (r.type) {
        KM_NODE_TYPES(KM_VISIT_TYPE)
        default: return false;
    }
#undef KM_VISIT_TYPE
}

// Whether a node type's data is described by a list above.
inline constexpr bool has_described_data(unsigned type) {
#define KM_TYPE_CASE(type_num, LIST) case type_num:
    switch (type) {
        KM_NODE_TYPES(KM_TYPE_CASE)
        return true;
        default: return false;
    }
#undef KM_TYPE_CASE
}

template <class Part, class Field, class Value = no_call, class Block = no_call>
void visit_part(Part& r, Field&& field, Value&& value = {}, Block&& = {}) {
    KM_PART_FIELDS(KM_VISIT_F, KM_VISIT_D, KM_VISIT_B)
}

template <class Texconfig, class Field, class Value = no_call, class Block = no_call>
void visit_texconfig(Texconfig& r, Field&& field, Value&& value = {}, Block&& = {}) {
    KM_TEXCONFIG_FIELDS(KM_VISIT_F, KM_VISIT_D, KM_VISIT_B)
}

// Every node type's list, whatever the node's type.
template <class Node, class Field, class Value = no_call, class Block = no_call>
void visit_every_type_data(Node& r, Field&& field, Value&& value = {}, Block&& block = {}) {
#define KM_VISIT_LIST(type_num, LIST) LIST(KM_VISIT_F, KM_VISIT_D, KM_VISIT_B)
    KM_NODE_TYPES(KM_VISIT_LIST)
#undef KM_VISIT_LIST
}

#undef KM_VISIT_F
#undef KM_VISIT_D
#undef KM_VISIT_B

// The count a counted DL block's entries must match (a display list has
// none: it holds whole commands up to its end).
inline std::int64_t block_entries(const model_node& n, dl_block b) {
    return b == dl_block::vertices ? n.numvertices : b == dl_block::colours ? n.numcolours : 0;
}

// ---------------------------------------------------------- stored numbers

inline constexpr bool is_node_ref(storage s) {
    return s == storage::link || s == storage::backlink || s == storage::target;
}

// A fresh node as the reader and the edits create it: no type, every number 0
// and every flag false, no blocks, and every node address the lists hold -1
// (none). Value-initialised first, so a member added later cannot be left
// unset; the addresses follow from the lists.
static_assert(std::is_aggregate_v<model_node>, "a constructor of its own would stop `{}` from zeroing the node");
inline model_node blank_node(std::int32_t id) {
    model_node n{};
    n.id = id;
    const auto no_node = [](const field_info& f, auto& v) {
        using T = std::remove_cvref_t<decltype(v)>;
        if constexpr (std::is_arithmetic_v<T>)
            if (is_node_ref(f.store)) v = static_cast<T>(-1);
    };
    visit_node_record(n, no_node);
    visit_every_type_data(n, no_node);
    return n;
}

// Bits the image keeps of a number field.
inline constexpr int stored_bits(storage s) {
    switch (s) {
        case storage::u8:
        case storage::u8x3: return 8;
        case storage::u16:
        case storage::type_number:
        case storage::s16:
        case storage::part_number: return 16;
        default: return 32;
    }
}

// A number field's value as the reports show it: 16-bit fields the report
// shows signed as signed (a part number unless it names a part), the rest as
// their member holds them.
template <class T>
std::int64_t shown_number(storage s, T v) {
    const auto as_s16 = static_cast<std::int16_t>(static_cast<std::uint16_t>(v));
    if (s == storage::s16) return as_s16;
    if (s == storage::part_number && !part_name(static_cast<std::uint16_t>(v))) return as_s16;
    return static_cast<std::int64_t>(v);
}

// Reads a number field stored at `at` into `v`: every storage but the node
// addresses, which the reader resolves itself.
template <class T>
void read_number(bytes_view img, std::uint64_t at, storage s, T& v) {
    if constexpr (std::is_same_v<T, float>) {
        v = be_f32(img, at);
    } else if constexpr (std::is_same_v<T, std::array<std::uint8_t, 3>>) {
        for (std::size_t b = 0; b < v.size(); ++b) v[b] = be_u8(img, at + b);
    } else if (s == storage::type_number) {
        v = static_cast<T>(be_u8(img, at + node_field::type_low - node_field::type));
    } else {
        const int bits = stored_bits(s);
        v = static_cast<T>(bits == 8 ? be_u8(img, at) : bits == 16 ? be_u16(img, at) : be_u32(img, at));
    }
}

// Writes a number field at `at`, as read_number reads it back.
template <class T>
void write_number(bytes_span img, std::uint64_t at, storage s, const T& v) {
    if constexpr (std::is_same_v<T, float>) {
        put_f32(img, at, v);
    } else if constexpr (std::is_same_v<T, std::array<std::uint8_t, 3>>) {
        for (std::size_t b = 0; b < v.size(); ++b) put_u8(img, at + b, v[b]);
    } else {
        const int bits = stored_bits(s);
        const auto u = static_cast<std::uint32_t>(v);
        if (bits == 8)
            put_u8(img, at, static_cast<std::uint8_t>(u));
        else if (bits == 16)
            put_u16(img, at, static_cast<std::uint16_t>(u));
        else
            put_u32(img, at, u);
    }
}

}  // namespace kestrelmod::km
