// Test-side record builder: lets a test assemble an in-memory model record
// (nodes, links, parts, texconfigs, byte blocks) in a few lines, where the
// image builder (builder.hpp) would need a file round trip.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

#include "builder.hpp"
#include "model/fields.hpp"
#include "model/model.hpp"

namespace kt {

using bytes = std::vector<std::uint8_t>;

inline std::unique_ptr<km::model> new_model() { return std::make_unique<km::model>(); }

inline km::model_node& node(km::model& m, int i) { return m.nodes[static_cast<std::size_t>(i)]; }

// Appends a node of `type` and returns its index; the first node becomes the root.
inline int add_node(km::model& m, std::uint16_t type) {
    int i = m.num_nodes++;
    node(m, i) = km::blank_node(i);
    node(m, i).type = type;
    if (m.root < 0) m.root = i;
    return i;
}

// Appends c to p's children with agreeing parent/prev/next links.
inline void attach(km::model& m, int p, int c) {
    node(m, c).parent = p;
    if (node(m, p).child < 0) {
        node(m, p).child = c;
        return;
    }
    int last = node(m, p).child;
    while (node(m, last).next >= 0) last = node(m, last).next;
    node(m, last).next = c;
    node(m, c).prev = last;
}

inline void add_part(km::model& m, int node_id, std::uint16_t part_num) {
    m.parts[static_cast<std::size_t>(m.numparts++)] = km::part_entry{node_id, part_num};
}

// Appends a texconfig; `data`, when given, becomes its texture data copy.
inline km::texconfig& add_texconfig(km::model& m, std::uint32_t ptr_raw, bool embedded, const bytes* data = nullptr) {
    km::texconfig& t = m.texconfigs[static_cast<std::size_t>(m.numtexconfigs)];
    t.index = m.numtexconfigs++;
    t.ptr_raw = ptr_raw;
    t.embedded = embedded;
    if (data) t.texdata = km::make_block(*data);
    return t;
}

inline bytes pattern(std::size_t n, std::uint8_t seed) {
    bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 13);
    return b;
}

// The bytes of a display list made of `cmds`.
inline bytes commands(std::initializer_list<cmd> cmds) {
    bytes b;
    for (const cmd& c : cmds) b.insert(b.end(), c.begin(), c.end());
    return b;
}

inline km::byte_block block(const bytes& b) { return km::make_block(b); }

// A store that several blocks may view, as the reader makes them, and its bytes back.
inline std::shared_ptr<km::byte_store> shared_store(const bytes& b) {
    return std::make_shared<km::byte_store>(b.begin(), b.end());
}
inline bytes bytes_of(const km::byte_store& s) { return bytes(s.begin(), s.end()); }

inline km::byte_block list_block(std::initializer_list<cmd> cmds) { return km::make_block(commands(cmds)); }

}  // namespace kt
