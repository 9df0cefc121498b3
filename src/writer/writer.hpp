// The model writer: lays the record out as a new image and relocates addresses.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "model/model.hpp"

namespace kestrelmod::km {

struct image_buffer {
    std::vector<std::uint8_t> data;  // `length` bytes once the layout is done
    std::uint32_t length = 0;
};

struct image_layout {
    std::array<std::int32_t, max_nodes> dfs_order{};
    std::int32_t dfs_count = 0;
    std::array<std::uint32_t, max_nodes> node_pos{};
    std::array<std::uint32_t, max_nodes> rodata_pos{};
    std::array<std::uint32_t, max_nodes> vertices_pos{};
    std::array<std::uint32_t, max_nodes> colours_pos{};
    std::array<std::uint32_t, max_nodes> opagdl_pos{};
    std::array<std::uint32_t, max_nodes> xlugdl_pos{};
    std::uint32_t texconfigs_pos = 0;
    std::array<std::uint32_t, max_texconfigs> texdata_pos{};
    std::uint32_t parts_pos = 0;
};

// Builds the image of the record into `out`, sorting the record's parts and
// relocating its display lists on the way. False, with nothing useful in
// `out`, when the image would be longer than 16,777,215 bytes. When
// `warnings` is given, it receives one line per segment-5 address in a
// written list that the write could not keep (the text after "warning: ",
// without a newline), at most 100, then one line counting the rest.
[[nodiscard]] bool serialize_model(model& m, image_buffer& out, std::vector<std::string>* warnings = nullptr);

// How a write maps the words of display lists, for whoever needs to say
// where a word will point: for each DL node index the source range of its
// vertex block and its new position, and the same for each texconfig's data.
struct relocation_plan {
    struct move {
        std::uint32_t from = 0;    // source offset
        std::uint64_t length = 0;  // bytes
        std::uint32_t to = 0;      // new position
        bool placed = false;
    };
    std::array<move, max_nodes> vertices{};
    std::array<move, max_texconfigs> texdata{};
};
relocation_plan plan_relocation(const model& m, const image_layout& layout);

// The word a command of node `node`'s list becomes, and whether the writer
// followed it to the same bytes of the new image (a texconfig reference,
// texture data or a vertex block it maps). A word not kept is left as is,
// except a vertex command's, which then loads from the node's own new block.
struct mapped_word {
    std::uint32_t value;
    bool kept;
};
mapped_word map_command_word(const model& m, const image_layout& layout, const relocation_plan& plan,
                             std::int32_t node, bool opaque, std::uint8_t opcode, std::uint32_t word);

// Turns a record that names its targets (read from a folder) into one whose
// words hold addresses, as a write would place the blocks, so it can be
// changed word by word before it is written. Every reference is followed;
// a hex word that happens to fall in a block is taken as naming it from
// then on. Does nothing to any other record.
void settle_references(model& m);

// The "could not be kept" lines of one write, as they are to be shown.
struct unkept_addresses {
    static constexpr std::size_t max_lines = 100;
    std::vector<std::string> lines;
    std::size_t count = 0;
    void add(std::int32_t node, bool opaque, std::size_t command, std::uint32_t word);
    std::vector<std::string> finish() &&;  // the lines, then "N more ..." past max_lines
};

// The nodes a write keeps, in the order it lays them out: the walk from the
// root, then a walk from each node of the table (ascending index) not yet
// collected whose record was read whole. Each walk takes the node, then its
// child chain depth-first, stopping at nodes already taken. None without a root.
void collect_written_nodes(const model& m, std::array<std::int32_t, max_nodes>& order, std::int32_t& count);

// Whether a write appends the end command to this list: its last whole
// command does not start with 0xB8 (an empty list is not written at all).
bool list_needs_end(const byte_block& list);
// Bytes the list takes in a written image, end command included.
std::uint64_t written_list_length(const byte_block& list);

// Embedded texture data read from overlapping bytes, grouped. A texconfig's
// range is [origin, origin + length) of its data; it takes part (`valid`)
// only when it is embedded, has data and a known origin, and the data is not
// empty. `leader` is the lowest index of the group (the texconfig itself when
// alone), and `span` at the leader's index the union of the members' ranges.
struct texdata_range {
    std::uint32_t start = 0;
    std::uint64_t end = 0;
    bool valid = false;
};
struct texdata_groups {
    std::array<std::int32_t, max_texconfigs> leader{};
    std::array<texdata_range, max_texconfigs> range{};
    std::array<texdata_range, max_texconfigs> span{};
};
texdata_groups group_texdata(const model& m);

// Appends `node` and every node below it (child, then its next chain) to
// `order` in depth-first pre-order. A node already in order[0, count) is not
// taken again, so cycles and shared subtrees end the walk there.
void collect_nodes_dfs(const model& m, std::int32_t node, std::array<std::int32_t, max_nodes>& order,
                       std::int32_t& count);

// Reserves `size` bytes at the next multiple of `align` past `length` and
// returns their position (only `length` moves: the bytes are allocated when
// the layout is done). 0 (never a block position: the header lives there)
// when the block would end past max_image_length; nothing changes then.
std::uint32_t place_block(image_buffer& buf, std::uint32_t align, std::uint64_t size);

// Placement pass: a fresh zero-filled buffer of the final image length and
// every block position. False when the image would be too long.
[[nodiscard]] bool layout_image(const model& m, image_buffer& buf, image_layout& layout);

// Emission pass over a finished layout: writes every field into the buffer,
// relocates the record's display lists and sorts its parts table.
// Lists without an end command get one in the record. Addresses the write
// could not keep are noted in `unkept` when given.
void emit_image(model& m, image_buffer& buf, const image_layout& layout, unkept_addresses* unkept = nullptr);

}  // namespace kestrelmod::km
