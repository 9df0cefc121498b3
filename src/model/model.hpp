// The in-memory model record: fixed tables of nodes, parts and texconfigs that
// refer to each other by table index (-1 for none).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "model/block.hpp"
#include "model/format.hpp"

namespace kestrelmod::km {

// The record's table holds 256 nodes, but only those below num_nodes are
// ever read, and each of them is made by blank_node first. So a node is an
// aggregate whose plain fields only value-initialisation (`model_node{}`, as
// blank_node makes it) sets: default-initialising the record leaves them
// unset, and loading a model does not fill the whole 64 KiB table byte by
// byte.
struct model_node {
    std::int32_t id;
    std::uint16_t type;
    std::int32_t parent;
    std::int32_t next;
    std::int32_t prev;
    std::int32_t child;
    std::uint32_t source_offset;

    // Decoded rodata; which fields mean anything depends on `type`.
    std::uint16_t animpart;       // CHRINFO
    std::int16_t mtxindex;        // CHRINFO
    std::uint32_t chrinfo_word;   // CHRINFO, carried unchanged
    std::uint16_t rwdataindex;    // CHRINFO, DISTANCE, TOGGLE, HEADSPOT, DL
    float near;                   // DISTANCE
    float far;                    // DISTANCE
    std::int32_t target_node_id;  // DISTANCE, TOGGLE
    std::int32_t hitpart;         // BBOX
    float xmin, xmax, ymin, ymax, zmin, zmax;  // BBOX
    std::int16_t numvertices;     // DL
    std::int16_t mcount;          // DL
    std::uint16_t numcolours;     // DL
    byte_block opagdl;            // DL opaque display list
    byte_block xlugdl;            // DL translucent display list
    byte_block vertices;          // DL vertex block
    byte_block colours;           // DL colour block
    byte_block raw_rodata;        // every undecoded type

    // Offset of the vertex block in the file the node was read from, so vertex
    // commands that load from the middle of the block keep pointing there.
    bool has_vertex_origin;
    std::uint32_t vertex_origin;

    // The record passed the image end when read: the entry exists for the
    // links that name it, but it starts no walk of the writer's own.
    bool past_end;
};

struct part_entry {
    std::int32_t node_id = -1;
    std::uint16_t part_num = 0;
};

struct texconfig {
    std::int32_t index = 0;
    std::uint32_t ptr_raw = 0;
    bool embedded = false;
    std::uint8_t width = 0;
    std::uint8_t height = 0;
    std::uint8_t texconfig_byte6 = 0;
    std::uint8_t format_num = 0;
    std::uint8_t depth = 0;
    std::array<std::uint8_t, 3> texconfig_tail{};
    byte_block texdata;

    // Offset the texture data was read from (or last written to), so plain
    // G_SETTIMG addresses into it follow the data when it moves. Kept apart
    // from ptr_raw, which set_texconfig_ptr may change without moving data.
    bool has_texdata_origin = false;
    std::uint32_t texdata_origin = 0;
};

// Bytes of texture data a texconfig's record gives it: width x height x depth
// bits (depth 0 counting as 16), rounded down, and 64 when below one byte.
inline std::uint64_t texdata_size(const texconfig& t) {
    const std::uint64_t depth = t.depth == 0 ? 16 : t.depth;
    const std::uint64_t bits = static_cast<std::uint64_t>(t.width) * t.height * depth;
    return bits < 8 ? 64 : bits / 8;
}

// A display-list word a folder names by what it points at rather than by
// address: byte `offset` of node `target`'s vertex block, or of texconfig
// `target`'s data. The write puts there the address of that byte as placed.
struct list_reference {
    std::int32_t node = 0;
    bool opaque = true;          // which of the node's lists
    std::uint32_t command = 0;   // counted from 0 in that list
    bool texture = false;        // texture data, else a vertex block
    std::int32_t target = 0;
    std::uint32_t offset = 0;
};

// Every entry starts blank through its member initialisers; the tables are
// not zero-filled as a whole first, so `new model` (without parentheses) costs
// a pass over the fields, not over every byte of the record.
struct model {
    std::uint32_t skel = 0;
    float scale = 0.0f;
    std::uint16_t nummatrices = 0;
    std::uint16_t rwdatalen = 0;
    std::array<model_node, max_nodes> nodes;
    std::int32_t num_nodes = 0;
    std::int32_t root = -1;
    std::array<part_entry, max_parts> parts;
    std::int32_t numparts = 0;
    std::array<texconfig, max_texconfigs> texconfigs;
    std::int32_t numtexconfigs = 0;

    // Entries the header declares for a table whose address is not 0, which
    // may be more than the record holds (0 otherwise).
    std::int32_t declared_parts = 0;
    std::int32_t declared_texconfigs = 0;

    // A record read from a folder that names its targets: the words listed
    // here are the only ones a write maps to vertex blocks or texture data,
    // and no other word is taken as naming one, whatever its value. Sorted
    // by node, opaque list first, then command. A write clears both, as its
    // lists then hold the addresses.
    bool references_only = false;
    std::vector<list_reference> references;
};

// The refusal of a model one of whose tables is longer than a written file
// can hold ("model has N texconfigs; a written file holds at most 64"), or
// an empty text. Texconfigs are tested first.
std::string table_capacity_message(std::int64_t texconfigs, std::int64_t parts);
inline std::string table_capacity_message(const model& m) {
    return table_capacity_message(m.declared_texconfigs, m.declared_parts);
}

// Entries of each table in use, whatever a crafted count holds; and whether an
// index names a node in use.
inline int nodes_in_table(const model& m) { return m.num_nodes < 0 ? 0 : m.num_nodes > max_nodes ? max_nodes : m.num_nodes; }
inline int parts_in_table(const model& m) { return m.numparts < 0 ? 0 : m.numparts > max_parts ? max_parts : m.numparts; }
inline int texconfigs_in_table(const model& m) {
    return m.numtexconfigs < 0 ? 0 : m.numtexconfigs > max_texconfigs ? max_texconfigs : m.numtexconfigs;
}
inline bool node_in_table(const model& m, int index) { return index >= 0 && index < nodes_in_table(m); }

// Releases every block the record owns; counts and fields stay as they were.
void free_model(model& m);

}  // namespace kestrelmod::km
