// What a model means, followed by content: every reference a record holds
// (root, links, targets, parts, vertex and texture addresses, texconfig
// references and pointers, list ends) is turned into what it names, so a
// model before a write and the file the write made can be compared even
// though every offset moved. Nodes are named by type and read-write data
// index, so the models these tests build give each node its own index.
#pragma once

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "model/model.hpp"
#include "read_helpers.hpp"

namespace kt {

// Key ("node 18/3 opaque 2") -> what it names.
using meaning = std::map<std::string, std::string>;

inline std::string hex_of(km::bytes_view b) {
    std::string s;
    char two[3];
    for (std::uint8_t c : b) {
        std::snprintf(two, sizeof two, "%02x", c);
        s += two;
    }
    return s;
}

inline std::string node_tag(const km::model& m, int i) {
    if (!km::node_in_table(m, i)) return "-";
    const km::model_node& n = m.nodes[static_cast<std::size_t>(i)];
    std::string tag = std::to_string(n.type) + "/";
    if (n.type == km::type_position || !n.raw_rodata.present) return tag + std::to_string(n.rwdataindex);
    return tag + hex_of(n.raw_rodata.bytes());
}

// The bytes an address names in `image`: a window of 16 bytes, cut at the
// image end; texconfig references name their texconfig's data.
inline std::string named_bytes(const km::model& m, km::bytes_view image, std::uint32_t word) {
    if (km::is_texconfig_ref(word)) {
        const std::uint32_t t = word & 0xFFFFu;
        if (t >= static_cast<std::uint32_t>(km::texconfigs_in_table(m)) || !m.texconfigs[t].embedded ||
            !m.texconfigs[t].has_texdata_origin)
            return "texconfig " + std::to_string(t);
        word = km::segment_base + (m.texconfigs[t].texdata_origin & km::address_offset_mask);
    }
    if ((word >> 24) != km::embedded_segment) return "word " + std::to_string(word);
    const std::uint32_t a = word & km::address_offset_mask;
    if (a >= image.size()) return "@past-end";
    // Up to the end of the texture data or vertex blocks holding the address:
    // what lies past them is no part of what the word names.
    std::uint64_t held_to = 0;
    const auto clip = [&](bool known, std::uint32_t origin, std::uint64_t length) {
        const std::uint64_t from = origin & km::address_offset_mask;
        if (known && a >= from && a < from + length) held_to = std::max(held_to, from + length);
    };
    for (int t = 0; t < km::texconfigs_in_table(m); ++t) {
        const km::texconfig& tc = m.texconfigs[static_cast<std::size_t>(t)];
        clip(tc.embedded && tc.has_texdata_origin, tc.texdata_origin, tc.texdata.length);
    }
    for (int i = 0; i < km::nodes_in_table(m); ++i) {
        const km::model_node& n = m.nodes[static_cast<std::size_t>(i)];
        clip(n.type == km::type_dl && n.has_vertex_origin, n.vertex_origin, n.vertices.length);
    }
    std::uint64_t end = std::min<std::uint64_t>(image.size(), std::uint64_t{a} + 16);
    if (held_to) end = std::min(end, held_to);
    std::string named = "@";  // appended, not "@" + ...: g++ 12 warns wrongly on that form
    named += hex_of(image.subspan(a, static_cast<std::size_t>(end - a)));
    return named;
}

// `image` is the file the record's addresses were read from (or will be
// read from): the words of its lists are followed there.
inline meaning meaning_of(const km::model& m, km::bytes_view image) {
    meaning out;
    out["root"] = node_tag(m, m.root);
    for (int i = 0; i < km::nodes_in_table(m); ++i) {
        const km::model_node& n = m.nodes[static_cast<std::size_t>(i)];
        if (n.past_end) continue;
        const std::string t = "node " + node_tag(m, i);
        out[t] = "parent " + node_tag(m, n.parent) + " next " + node_tag(m, n.next) + " prev " + node_tag(m, n.prev) +
                 " child " + node_tag(m, n.child);
        if (n.type == km::type_toggle || n.type == km::type_distance) out[t + " target"] = node_tag(m, n.target_node_id);
        if (n.type == km::type_position && n.raw_rodata.present)
            out[t + " rodata"] = hex_of(n.raw_rodata.bytes().first(std::min<std::size_t>(24, n.raw_rodata.length)));
        if (n.type != km::type_dl) continue;
        out[t + " vertices"] = hex_of(n.vertices.bytes());
        out[t + " colours"] = hex_of(n.colours.bytes());
        const auto list = [&](const km::byte_block& b, const char* which) {
            const km::bytes_view l = b.bytes();
            // The commands up to the end command; a list that ran to the
            // image end without one means the same list ended.
            for (std::size_t k = 0; (k + 1) * km::dl_command_size <= l.size(); ++k) {
                const km::bytes_view c = l.subspan(k * km::dl_command_size, km::dl_command_size);
                if (c[0] == km::cmd_end_dl) break;
                const std::uint32_t w = km::be_u32(c, km::dl_command_field::word);
                out[t + " " + which + " " + std::to_string(k)] = hex_of(c.first(4)) + " " + named_bytes(m, image, w);
            }
        };
        list(n.opagdl, "opaque");
        list(n.xlugdl, "translucent");
    }
    for (int k = 0; k < km::texconfigs_in_table(m); ++k) {
        const km::texconfig& tc = m.texconfigs[static_cast<std::size_t>(k)];
        std::string v = std::to_string(tc.width) + "x" + std::to_string(tc.height) + " " +
                        std::to_string(tc.format_num) + "/" + std::to_string(tc.depth);
        v += tc.embedded ? " data " + hex_of(tc.texdata.bytes()) : " at " + std::to_string(tc.ptr_raw);
        out["texconfig " + std::to_string(k)] = v;
    }
    // Parts in the order a write keeps them: by signed number, equal ones as read.
    std::vector<km::part_entry> parts(m.parts.begin(), m.parts.begin() + km::parts_in_table(m));
    std::stable_sort(parts.begin(), parts.end(), [](const km::part_entry& a, const km::part_entry& b) {
        return static_cast<std::int16_t>(a.part_num) < static_cast<std::int16_t>(b.part_num);
    });
    for (std::size_t p = 0; p < parts.size(); ++p)
        out["part " + std::to_string(p)] = std::to_string(parts[p].part_num) + " " + node_tag(m, parts[p].node_id);
    return out;
}

// The meaning of a written image, read back.
inline meaning meaning_of_image(const std::vector<std::uint8_t>& image) {
    read_result r = read_image(image);
    EXPECT_TRUE(r.ok && r.err.empty()) << r.err;
    return meaning_of(*r.m, image);
}

// Keys whose meaning differs, or that only one side has.
inline std::vector<std::string> differences(const meaning& before, const meaning& after) {
    std::vector<std::string> out;
    for (const auto& [k, v] : before) {
        auto it = after.find(k);
        if (it == after.end() || it->second != v) out.push_back(k + ": " + v + " -> " + (it == after.end() ? "(none)" : it->second));
    }
    for (const auto& [k, v] : after)
        if (!before.count(k)) out.push_back(k + ": (none) -> " + v);
    return out;
}

}  // namespace kt
