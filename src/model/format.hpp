// Constants of the model image: sizes, node types, part numbers and the
// display-list commands this tool interprets. Kept apart from the code that
// reads and writes them so every number has one home.
#pragma once

#include <array>
#include <cstdint>

namespace kestrelmod::km {

inline constexpr std::uint32_t modeldef_size = 28;
inline constexpr std::uint32_t node_record_size = 24;
inline constexpr std::uint32_t texconfig_record_size = 12;
inline constexpr std::uint32_t dl_command_size = 8;

// Field offsets of each record of the image, from the record's start. Reader,
// writer and the test-side builder all name fields through these.
namespace modeldef_field {
inline constexpr std::uint32_t root = 0;           // node address
inline constexpr std::uint32_t skel = 4;           // u32
inline constexpr std::uint32_t parts = 8;          // parts table address
inline constexpr std::uint32_t numparts = 12;      // s16
inline constexpr std::uint32_t nummatrices = 14;   // u16
inline constexpr std::uint32_t scale = 16;         // f32
inline constexpr std::uint32_t rwdatalen = 20;     // u16
inline constexpr std::uint32_t numtexconfigs = 22; // u16
inline constexpr std::uint32_t texconfigs = 24;    // texconfig table address
}  // namespace modeldef_field

namespace node_field {
inline constexpr std::uint32_t type = 0;       // u16 as written
inline constexpr std::uint32_t type_low = 1;   // the byte the reader takes as the type
inline constexpr std::uint32_t rodata = 4;     // addresses from here on
inline constexpr std::uint32_t parent = 8;
inline constexpr std::uint32_t next = 12;
inline constexpr std::uint32_t prev = 16;
inline constexpr std::uint32_t child = 20;
}  // namespace node_field

namespace chrinfo_field {
inline constexpr std::uint32_t animpart = 0;     // u16
inline constexpr std::uint32_t mtxindex = 2;     // s16
inline constexpr std::uint32_t word = 4;         // u32, carried unchanged
inline constexpr std::uint32_t rwdataindex = 8;  // u16
}  // namespace chrinfo_field

namespace distance_field {
inline constexpr std::uint32_t near = 0;          // f32
inline constexpr std::uint32_t far = 4;           // f32
inline constexpr std::uint32_t target = 8;        // node address
inline constexpr std::uint32_t rwdataindex = 12;  // u16
}  // namespace distance_field

namespace bbox_field {
inline constexpr std::uint32_t hitpart = 0;  // s32
inline constexpr std::uint32_t xmin = 4;     // six f32 in this order
inline constexpr std::uint32_t xmax = 8;
inline constexpr std::uint32_t ymin = 12;
inline constexpr std::uint32_t ymax = 16;
inline constexpr std::uint32_t zmin = 20;
inline constexpr std::uint32_t zmax = 24;
}  // namespace bbox_field

namespace toggle_field {
inline constexpr std::uint32_t target = 0;       // node address
inline constexpr std::uint32_t rwdataindex = 4;  // u16
}  // namespace toggle_field

namespace headspot_field {
inline constexpr std::uint32_t rwdataindex = 0;  // u16
}  // namespace headspot_field

namespace dl_field {
inline constexpr std::uint32_t opagdl = 0;  // four addresses
inline constexpr std::uint32_t xlugdl = 4;
inline constexpr std::uint32_t colours = 8;
inline constexpr std::uint32_t vertices = 12;
inline constexpr std::uint32_t numvertices = 16;  // s16
inline constexpr std::uint32_t mcount = 18;       // s16
inline constexpr std::uint32_t rwdataindex = 20;  // u16
inline constexpr std::uint32_t numcolours = 22;   // u16
}  // namespace dl_field

namespace texconfig_field {
inline constexpr std::uint32_t ptr_raw = 0;  // u32; its top byte tells an embedded texture
inline constexpr std::uint32_t width = 4;    // bytes from here on
inline constexpr std::uint32_t height = 5;
inline constexpr std::uint32_t byte6 = 6;
inline constexpr std::uint32_t format_num = 7;
inline constexpr std::uint32_t depth = 8;
inline constexpr std::uint32_t tail = 9;  // three bytes
inline constexpr std::uint32_t tail_size = 3;
}  // namespace texconfig_field

// Parts table: every entry's node address, then every entry's part number.
inline constexpr std::uint32_t part_address_size = 4;
inline constexpr std::uint32_t part_number_size = 2;

// Display-list command: opcode byte, three parameter bytes, a 32-bit word.
namespace dl_command_field {
inline constexpr std::uint32_t opcode = 0;
inline constexpr std::uint32_t param3 = 3;  // texture-id command: 1 when it carries two ids
inline constexpr std::uint32_t word = 4;
}  // namespace dl_command_field

// Capacities of the in-memory record.
inline constexpr int max_nodes = 256;
inline constexpr int max_parts = 32;
inline constexpr int max_texconfigs = 64;

// File addresses: top byte is a segment, low 24 bits an offset.
inline constexpr std::uint32_t address_offset_mask = 0x00FFFFFFu;
inline constexpr std::uint32_t segment_base = 0x05000000u;     // what the writer emits
inline constexpr std::uint8_t embedded_segment = 0x05;          // texconfig ptr_raw top byte
inline constexpr std::uint32_t texconfig_ref_base = 0x05F00000u;
inline constexpr std::uint32_t max_image_length = 0x00FFFFFFu;  // largest offset/length the formats hold

// Node type numbers that have a decoded rodata layout or special handling.
inline constexpr std::uint16_t type_chrinfo = 1;
inline constexpr std::uint16_t type_position = 2;
inline constexpr std::uint16_t type_distance = 8;
inline constexpr std::uint16_t type_bbox = 10;
inline constexpr std::uint16_t type_toggle = 18;
inline constexpr std::uint16_t type_headspot = 23;
inline constexpr std::uint16_t type_dl = 24;

// Decoded rodata sizes.
inline constexpr std::uint32_t chrinfo_rodata_size = 10;
inline constexpr std::uint32_t position_rodata_size = 24;
inline constexpr std::uint32_t distance_rodata_size = 14;
inline constexpr std::uint32_t bbox_rodata_size = 28;
inline constexpr std::uint32_t toggle_rodata_size = 6;
inline constexpr std::uint32_t headspot_rodata_size = 2;
inline constexpr std::uint32_t dl_rodata_size = 24;
inline constexpr std::uint32_t opaque_rodata_keep = 64;

// Bytes of type data a node of this type has: the decoded layouts and the
// POSITION block; 0 for the opaque types, whose data has no length of its own.
inline constexpr std::uint32_t rodata_size(unsigned type) {
    switch (type) {
        case type_chrinfo: return chrinfo_rodata_size;
        case type_position: return position_rodata_size;
        case type_distance: return distance_rodata_size;
        case type_bbox: return bbox_rodata_size;
        case type_toggle: return toggle_rodata_size;
        case type_headspot: return headspot_rodata_size;
        case type_dl: return dl_rodata_size;
        default: return 0;
    }
}

inline constexpr std::uint32_t vertex_entry_size = 16;
inline constexpr std::uint32_t colour_entry_size = 4;

// Display-list command bytes.
inline constexpr std::uint8_t cmd_end_dl = 0xB8;
inline constexpr std::uint8_t cmd_texture_id = 0xC0;
inline constexpr std::uint8_t cmd_settimg = 0xFD;  // G_SETTIMG
inline constexpr std::uint8_t cmd_vertex = 0x01;

inline constexpr std::uint16_t skel_head = 13;
// The skeleton's name as reports and folders show it.
inline constexpr const char* skel_name(std::uint32_t skel) { return skel == skel_head ? "SKEL_HEAD" : "OTHER"; }
inline constexpr int num_head_parts = 5;

// Names for type numbers 1 to 25, indexed by type - 1.
inline constexpr std::array<const char*, 25> node_type_names = {
    "CHRINFO", "POSITION", "UNKNOWN", "GUNDL", "UNKNOWN",
    "UNKNOWN", "UNKNOWN", "DISTANCE", "REORDER", "BBOX",
    "UNKNOWN", "CHRGUNFIRE", "UNKNOWN", "UNKNOWN", "UNKNOWN",
    "UNKNOWN", "UNKNOWN", "TOGGLE", "UNKNOWN", "UNKNOWN",
    "POSITIONHELD", "STARGUNFIRE", "HEADSPOT", "DL", "TYPE19",
};

inline constexpr std::array<const char*, num_head_parts> part_names = {
    "SUNGLASSES", "HAT", "EYESOPEN", "EYESCLOSED", "HUDPIECE",
};

inline const char* node_type_name(unsigned type) {
    if (type >= 1 && type <= node_type_names.size()) return node_type_names[type - 1];
    return "UNKNOWN";
}

// Name of a part number 0 to 4, or nullptr.
inline const char* part_name(unsigned part_num) {
    return part_num < part_names.size() ? part_names[part_num] : nullptr;
}

// The name every report gives a texconfig's texel format.
inline const char* texture_format_name(unsigned format_num, unsigned depth) {
    switch (format_num) {
        case 0: return depth == 16 ? "RGBA16" : depth == 32 ? "RGBA32" : "RGBA";
        case 2: return depth == 4 ? "CI4" : depth == 8 ? "CI8" : "CI";
        case 3: return depth == 4 ? "IA4" : depth == 8 ? "IA8" : depth == 16 ? "IA16" : "IA";
        case 4: return depth == 4 ? "I4" : depth == 8 ? "I8" : "I";
        default: return "UNKNOWN";
    }
}

// A display-list address word that stands for a texconfig's texture data.
inline bool is_texconfig_ref(std::uint32_t word) {
    return (word >> 24) == 0x05 && ((word >> 20) & 0xF) == 0xF;
}

}  // namespace kestrelmod::km
