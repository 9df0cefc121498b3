// Model image builder: lets a test, the benchmarks or the example generator
// state the model image it needs in a few lines. Offsets are image offsets; addresses are written in segment 5.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "container/container.hpp"
#include "base/bytes.hpp"
#include "model/format.hpp"

namespace kt {

using cmd = std::array<std::uint8_t, 8>;

// The word goes into bytes 4 to 7 with its high byte first, whatever the host byte order:
// 0x05000120 is stored as 05 00 01 20. Arguments left out become zero bytes, which is how end_dl()
// gets by with only an opcode.
inline cmd command(std::uint8_t op, std::uint8_t b1 = 0, std::uint8_t b2 = 0, std::uint8_t b3 = 0, std::uint32_t word = 0) {
    return {op, b1, b2, b3, static_cast<std::uint8_t>(word >> 24), static_cast<std::uint8_t>(word >> 16),
            static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word)};
}
inline cmd end_dl() { return command(km::cmd_end_dl); }
// Texture-id command: one id, or two when `two` (byte 3 = 1).
inline cmd texture_id(std::uint32_t word, bool two = false) { return command(km::cmd_texture_id, 0, 0, two ? 1 : 0, word); }
inline cmd settimg(std::uint32_t word) { return command(km::cmd_settimg, 0x10, 0, 0, word); }
inline cmd vertex(std::uint32_t word) { return command(km::cmd_vertex, 0x01, 0x00, 0x20, word); }

// Offset 0 becomes a null address, so "no target" can be passed straight through, and the header
// at the start of the image can never be a target. The segment is merged with a bitwise OR, so
// offsets must stay below 0x01000000 or they would alter the segment byte. For example, 0x120
// becomes 0x05000120.
inline std::uint32_t addr(std::uint32_t off) { return off ? (0x05000000u | off) : 0; }

struct dl_fields {
    std::uint32_t opagdl = 0, xlugdl = 0, colours = 0, vertices = 0;  // image offsets, 0 = none
    std::int16_t numvertices = 0;
    std::int16_t mcount = 0;
    std::uint16_t rwdataindex = 0;
    std::uint16_t numcolours = 0;
};

struct texconfig_fields {
    // Written unchanged by texconfigs(), without addr(), so the caller supplies the final 32-bit
    // value and not an image offset.
    std::uint32_t ptr_raw = 0;
    std::uint8_t width = 0, height = 0, byte6 = 0, format_num = 0, depth = 0;
    std::array<std::uint8_t, 3> tail{};
};

// Node record link fields, by byte offset inside the record.
enum link_field : std::uint32_t {
    rodata_link = km::node_field::rodata,
    parent_link = km::node_field::parent,
    next_link = km::node_field::next,
    prev_link = km::node_field::prev,
    child_link = km::node_field::child,
};

struct image_builder {
    // Starts as a zeroed header, so appended data lands after it and the header setters can run at
    // any point in the build.
    std::vector<std::uint8_t> img = std::vector<std::uint8_t>(km::modeldef_size, 0);

    std::uint32_t size() const { return static_cast<std::uint32_t>(img.size()); }

    // Pads with zero bytes until the size is a multiple of `n`, which must not be 0. With n = 4, a
    // size of 0x1a grows to 0x1c, and a size of 0x1c is left alone.
    image_builder& align(std::uint32_t n) {
        while (img.size() % n) img.push_back(0);
        return *this;
    }
    // Appends without aligning, so callers that need alignment call align() first. The result is
    // an offset and not a pointer, so it stays valid when later appends reallocate the vector. `b`
    // must not be `img` itself, because a vector cannot insert its own range.
    std::uint32_t bytes(const std::vector<std::uint8_t>& b) {
        std::uint32_t at = size();
        img.insert(img.end(), b.begin(), b.end());
        return at;
    }
    std::uint32_t zeros(std::size_t n) { return bytes(std::vector<std::uint8_t>(n, 0)); }
    std::uint32_t filled(std::size_t n, std::uint8_t seed) {
        std::vector<std::uint8_t> b(n);
        // Repeatable pattern that wraps modulo 256: seed 250 gives 250, 1, 8 and so on. The step
        // is odd, so no value recurs within 256 bytes.
        for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
        return bytes(b);
    }
    void set_u8(std::uint32_t off, std::uint8_t v) { km::put_u8(img, off, v); }
    void set_u16(std::uint32_t off, std::uint16_t v) { km::put_u16(img, off, v); }
    void set_u32(std::uint32_t off, std::uint32_t v) { km::put_u32(img, off, v); }
    void set_f32(std::uint32_t off, float v) { km::put_f32(img, off, v); }

    // --- header ---
    image_builder& root(std::uint32_t node) { set_u32(km::modeldef_field::root, addr(node)); return *this; }
    // Stored as given, while root() takes a node offset and converts it to an address.
    image_builder& skel(std::uint32_t v) { set_u32(km::modeldef_field::skel, v); return *this; }
    image_builder& nummatrices(std::uint16_t v) { set_u16(km::modeldef_field::nummatrices, v); return *this; }
    image_builder& scale(float v) { set_f32(km::modeldef_field::scale, v); return *this; }
    image_builder& rwdatalen(std::uint16_t v) { set_u16(km::modeldef_field::rwdatalen, v); return *this; }

    // --- nodes ---
    std::uint32_t node(std::uint16_t type, std::uint32_t rodata = 0) {
        align(4);
        std::uint32_t at = zeros(km::node_record_size);
        set_u16(at + km::node_field::type, type);
        set_u32(at + rodata_link, addr(rodata));
        return at;
    }
    // Writes one direction only, and a target of 0 clears the link. Use add_child() when the
    // sibling and parent links have to agree.
    void link(std::uint32_t node, link_field f, std::uint32_t target) { set_u32(node + f, addr(target)); }
    void set_rodata(std::uint32_t node, std::uint32_t rodata) { link(node, rodata_link, rodata); }
    // Appends `c` to `p`'s children with consistent parent/prev/next links.
    void add_child(std::uint32_t p, std::uint32_t c) {
        link(c, parent_link, p);
        // Links are stored as segment addresses, so the mask recovers the image offset before it
        // is used to index `img`.
        std::uint32_t first = km::be_u32(img, p + child_link) & km::address_offset_mask;
        if (!first) {
            // A first child needs no sibling links, since node() left them null.
            link(p, child_link, c);
            return;
        }
        std::uint32_t last = first;
        while (std::uint32_t nx = km::be_u32(img, last + next_link) & km::address_offset_mask) last = nx;
        link(last, next_link, c);
        link(c, prev_link, last);
    }

    // --- rodata ---
    std::uint32_t chrinfo(std::uint16_t animpart, std::int16_t mtxindex, std::uint32_t word, std::uint16_t rw) {
        align(4);
        std::uint32_t at = zeros(km::chrinfo_rodata_size);
        namespace f = km::chrinfo_field;
        set_u16(at + f::animpart, animpart);
        // The cast keeps the bit pattern, so -1 is stored as 0xffff.
        set_u16(at + f::mtxindex, static_cast<std::uint16_t>(mtxindex));
        set_u32(at + f::word, word);
        set_u16(at + f::rwdataindex, rw);
        return at;
    }
    std::uint32_t distance(float near, float far, std::uint32_t target, std::uint16_t rw) {
        align(4);
        std::uint32_t at = zeros(km::distance_rodata_size);
        namespace f = km::distance_field;
        set_f32(at + f::near, near);
        set_f32(at + f::far, far);
        set_u32(at + f::target, addr(target));
        set_u16(at + f::rwdataindex, rw);
        return at;
    }
    std::uint32_t bbox(std::int32_t hitpart, std::array<float, 6> box) {
        align(4);
        std::uint32_t at = zeros(km::bbox_rodata_size);
        namespace f = km::bbox_field;
        set_u32(at + f::hitpart, static_cast<std::uint32_t>(hitpart));
        // Fixes the order expected in `box`: minimum then maximum for each axis in turn, not three
        // minimums followed by three maximums.
        const std::array<std::uint32_t, 6> at_box = {f::xmin, f::xmax, f::ymin, f::ymax, f::zmin, f::zmax};
        for (std::size_t i = 0; i < 6; ++i) set_f32(at + at_box[i], box[i]);
        return at;
    }
    std::uint32_t toggle(std::uint32_t target, std::uint16_t rw) {
        align(4);
        std::uint32_t at = zeros(km::toggle_rodata_size);
        set_u32(at + km::toggle_field::target, addr(target));
        set_u16(at + km::toggle_field::rwdataindex, rw);
        return at;
    }
    std::uint32_t headspot(std::uint16_t rw) {
        align(4);
        std::uint32_t at = zeros(km::headspot_rodata_size);
        set_u16(at + km::headspot_field::rwdataindex, rw);
        return at;
    }
    // The lists, colours and vertices must already be in the image, because their offsets are
    // turned into addresses here. Fields left at 0 become null addresses.
    std::uint32_t dl(const dl_fields& f) {
        align(8);
        std::uint32_t at = zeros(km::dl_rodata_size);
        using namespace km::dl_field;
        // Unqualified names here are field offsets from km::dl_field, while the `f.` members are
        // the values to store.
        set_u32(at + opagdl, addr(f.opagdl));
        set_u32(at + xlugdl, addr(f.xlugdl));
        set_u32(at + colours, addr(f.colours));
        set_u32(at + vertices, addr(f.vertices));
        set_u16(at + numvertices, static_cast<std::uint16_t>(f.numvertices));
        set_u16(at + mcount, static_cast<std::uint16_t>(f.mcount));
        set_u16(at + rwdataindex, f.rwdataindex);
        set_u16(at + numcolours, f.numcolours);
        return at;
    }
    // Lets callers pass a braced list of commands. Building the vector explicitly selects the
    // overload below instead of calling this one again.
    std::uint32_t display_list(std::initializer_list<cmd> cmds) { return display_list(std::vector<cmd>(cmds)); }
    // Nothing is added after the given commands, so the caller includes end_dl() itself.
    std::uint32_t display_list(const std::vector<cmd>& cmds) {
        align(8);
        std::uint32_t at = size();
        for (const cmd& c : cmds) img.insert(img.end(), c.begin(), c.end());
        return at;
    }

    // --- tables ---
    // Parts table from (node offset, part number) pairs; sets the header.
    std::uint32_t parts(const std::vector<std::pair<std::uint32_t, std::uint16_t>>& entries) {
        align(4);
        std::uint32_t at = size();
        // All addresses come first and all numbers follow, as two parallel arrays. The number for
        // entry i is therefore at `at` + count * part_address_size + i * part_number_size.
        for (auto& e : entries) { std::uint32_t o = zeros(km::part_address_size); set_u32(o, addr(e.first)); }
        for (auto& e : entries) { std::uint32_t o = zeros(km::part_number_size); set_u16(o, e.second); }
        // A second call appends another table and points the header at it, leaving the earlier
        // bytes in the image. The count is cut to 16 bits, so it holds at most 65535 entries.
        set_u32(km::modeldef_field::parts, addr(at));
        set_u16(km::modeldef_field::numparts, static_cast<std::uint16_t>(entries.size()));
        return at;
    }
    // Texconfig table; sets the header.
    std::uint32_t texconfigs(const std::vector<texconfig_fields>& entries) {
        align(4);
        std::uint32_t at = size();
        for (const auto& t : entries) {
            std::uint32_t o = zeros(km::texconfig_record_size);
            namespace f = km::texconfig_field;
            set_u32(o + f::ptr_raw, t.ptr_raw);
            set_u8(o + f::width, t.width);
            set_u8(o + f::height, t.height);
            set_u8(o + f::byte6, t.byte6);
            set_u8(o + f::format_num, t.format_num);
            set_u8(o + f::depth, t.depth);
            for (std::uint32_t i = 0; i < f::tail_size; ++i) set_u8(o + f::tail + i, t.tail[i]);
        }
        // As with parts(), the last call decides which table the header names. An empty list still
        // stores a non-null address, with a count of 0.
        set_u32(km::modeldef_field::texconfigs, addr(at));
        set_u16(km::modeldef_field::numtexconfigs, static_cast<std::uint16_t>(entries.size()));
        return at;
    }

    // The image wrapped in a container.
    std::vector<std::uint8_t> container() const { return *km::tarn_compress(img); }
};

// A DL node whose opaque list draws with texconfig 0, made the root by the
// caller: the smallest model whose texture is in use.
inline std::uint32_t dl_root_drawing_texture_0(image_builder& b) {
    const std::uint32_t root = b.node(km::type_dl);
    dl_fields f;
    // The list is built before the dl record, which needs its offset. The image word is a
    // texconfig reference with index 0 and does not go through addr(); the table itself is not
    // added here, so the caller supplies it with texconfigs().
    f.opagdl = b.display_list({settimg(km::texconfig_ref_base + 0), end_dl()});
    b.set_rodata(root, b.dl(f));
    return root;
}

// A root HEADSPOT with one HEADSPOT child: the smallest model an add_toggle
// over node 1 applies to.
inline std::vector<std::uint8_t> two_node_container() {
    image_builder b;
    std::uint32_t root = b.node(km::type_headspot);
    b.set_rodata(root, b.headspot(1));
    std::uint32_t child = b.node(km::type_headspot);
    b.set_rodata(child, b.headspot(2));
    // Both nodes must exist by now, since this writes links into each of their records.
    b.add_child(root, child);
    b.root(root).skel(km::skel_head);
    return b.container();
}

}  // namespace kt
