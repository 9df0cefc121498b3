// Constants of the model image: sizes, node types, part numbers and the
// display-list commands this tool interprets. Kept apart from the code that
// reads and writes them so every number has one home.
#pragma once

#include <array>
#include <cstdint>

namespace km {

inline constexpr std::uint32_t modeldef_size = 28;
inline constexpr std::uint32_t node_record_size = 24;
inline constexpr std::uint32_t texconfig_record_size = 12;
inline constexpr std::uint32_t dl_command_size = 8;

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

inline constexpr std::uint32_t vertex_entry_size = 16;
inline constexpr std::uint32_t colour_entry_size = 4;

// Display-list command bytes.
inline constexpr std::uint8_t cmd_end_dl = 0xB8;
inline constexpr std::uint8_t cmd_texture_id = 0xC0;
inline constexpr std::uint8_t cmd_settimg = 0xFD;  // G_SETTIMG
inline constexpr std::uint8_t cmd_vertex = 0x01;

inline constexpr std::uint16_t skel_head = 13;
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

}  // namespace km
