#include "model/reader.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "base/bytes.hpp"
#include "base/text_sink.hpp"
#include "model/fields.hpp"
#include "model/limits.hpp"

namespace kestrelmod::km {

namespace {

// Where display lists end. Crafted files can start hundreds of lists inside
// one long run of commands; remembering the runs already walked keeps finding
// each list's end linear in the image size instead of in the list count.
struct extent_cache {
    struct run {
        std::uint32_t start;
        std::uint32_t end;
    };
    // By start offset modulo 8; each list sorted by start, runs disjoint.
    std::array<std::vector<run>, dl_command_size> by_class;

    std::uint32_t list_end(bytes_view img, std::uint32_t start) {
        std::vector<run>& runs = by_class[start % dl_command_size];
        // The first run starting past `start`; only the one before it can hold `start`.
        auto next = std::upper_bound(runs.begin(), runs.end(), start,
                                     [](std::uint32_t s, const run& r) { return s < r.start; });
        if (next != runs.begin() && start < std::prev(next)->end) return std::prev(next)->end;
        const std::uint64_t len = img.size();
        // Whole commands start below `last`; the walk stops there, at the
        // next run already walked (same class, so met exactly), or at an
        // end-of-list command, whichever comes first.
        const std::uint64_t last = len >= dl_command_size ? len - dl_command_size + 1 : 0;
        const std::uint64_t stop = next != runs.end() ? std::min<std::uint64_t>(next->start, last) : last;
        const std::uint8_t* bytes = img.data();
        std::uint64_t p = start;
        while (p < stop && bytes[p] != cmd_end_dl) p += dl_command_size;
        std::uint64_t end;
        if (p < stop) {
            end = p + dl_command_size;  // after the end-of-list command
        } else if (p >= last) {
            end = p;  // no whole command fits before the image end
        } else {
            next->start = start;  // reached the next run: the earlier run now starts here
            return next->end;
        }
        runs.insert(next, run{start, static_cast<std::uint32_t>(end)});
        return static_cast<std::uint32_t>(end);
    }
};

// Node index by source offset, so finding the node read from an address
// does not scan the table. Nodes are only ever appended and keep their
// offset, so the first entry for an offset is the lowest index, as a scan in
// index order would find.
struct offset_index {
    static constexpr std::size_t slots = 2 * max_nodes;  // a power of two, never more than half full
    std::array<std::uint32_t, slots> offset;
    std::array<std::int32_t, slots> node;

    offset_index() { node.fill(-1); }

    static std::size_t home(std::uint32_t off) { return (off * 2654435761u) >> 23 & (slots - 1); }

    std::int32_t find(std::uint32_t off) const {
        for (std::size_t s = home(off);; s = (s + 1) & (slots - 1)) {
            if (node[s] < 0) return -1;
            if (offset[s] == off) return node[s];
        }
    }
    void add(std::uint32_t off, std::int32_t i) {
        std::size_t s = home(off);
        while (node[s] >= 0) {
            if (offset[s] == off) return;  // an earlier node keeps the offset
            s = (s + 1) & (slots - 1);
        }
        offset[s] = off;
        node[s] = i;
    }
};

// Parent and previous-sibling addresses, looked up once the whole graph
// is read: a node read early (as a target) would otherwise lose links to
// nodes the walk has not reached yet, and a written file would drop them.
struct later_links {
    later_links() {}  // only entries below count are read: no need to clear the table
    struct link {
        std::int32_t* member;
        std::uint32_t address;
    };
    std::array<link, 2 * max_nodes> links;
    std::size_t count = 0;
    void push(link l) {
        if (count < links.size()) links[count++] = l;
    }
};

struct reader_state {
    model& m;
    const std::shared_ptr<byte_store>& store;
    bytes_view img;  // the image: store's first `length` bytes
    node_diagnostics& diagnostics;
    read_findings* findings;  // nullptr: nobody asked
    extent_cache extents;
    offset_index index;
    later_links& later;
    // Entries added for records that pass the image end.
    std::array<bool, max_nodes> past_end{};

    void note(const read_finding& f) {
        if (findings) findings->push_back(f);
    }
};

std::uint32_t offset_of(std::uint32_t address) { return address & address_offset_mask; }

// Lowest index of a node read from this offset, or -1.
std::int32_t lookup(const reader_state& st, std::uint32_t address) { return st.index.find(offset_of(address)); }

std::int32_t parse_node(reader_state& st, std::uint32_t address);

std::int32_t resolve_target(reader_state& st, std::uint32_t address) {
    if (address == 0) return -1;
    std::int32_t found = lookup(st, address);
    return found >= 0 ? found : parse_node(st, address);
}

// A target address that gave no node, or only the empty entry of a record
// past the image end.
void note_target(reader_state& st, std::int32_t node, std::uint32_t address, std::int32_t target) {
    if (address == 0 || !st.findings) return;
    if (target >= 0 && !st.past_end[static_cast<std::size_t>(target)]) return;
    read_finding f{read_finding_kind::dangling_target};
    f.place = node;
    f.a = address;
    f.other = target;
    st.note(f);
}

// Bytes [off, off + size) clipped to the image; an offset at or past the end
// gives a present, empty block.
byte_block clipped_block(const reader_state& st, std::uint32_t off, std::uint64_t size) {
    const std::uint64_t len = st.img.size();
    if (off >= len) return share_block(st.store, 0, 0);
    size = std::min<std::uint64_t>(size, len - off);
    return share_block(st.store, off, static_cast<std::uint32_t>(size));
}

template <class T>
constexpr bool is_node_id = std::is_same_v<std::remove_cvref_t<T>, std::int32_t>;

void read_dl(reader_state& st, std::int32_t i, model_node& n, std::uint32_t r) {
    const bytes_view img = st.img;
    const std::uint64_t len = img.size();
    std::array<std::uint32_t, dl_block_count> address{};
    visit_type_data(
        n, [&](const field_info& f, auto& v) { read_number(img, r + f.offset, f.store, v); }, no_call{},
        [&](const block_info& b, byte_block&) { address[static_cast<std::size_t>(b.which)] = be_u32(img, r + b.offset); });
    const std::uint32_t opagdl = address[static_cast<std::size_t>(dl_block::opagdl)];
    const std::uint32_t xlugdl = address[static_cast<std::size_t>(dl_block::xlugdl)];
    const std::uint32_t colours = address[static_cast<std::size_t>(dl_block::colours)];
    const std::uint32_t vertices = address[static_cast<std::size_t>(dl_block::vertices)];

    auto missing = [&](std::uint8_t which, std::uint32_t off, std::int32_t count) {
        read_finding f{read_finding_kind::block_missing, which, i};
        f.a = off;
        f.b = static_cast<std::uint32_t>(count);
        f.c = static_cast<std::uint32_t>(len);
        st.note(f);
    };
    if (vertices != 0) {
        const std::uint32_t off = offset_of(vertices);
        n.has_vertex_origin = true;
        n.vertex_origin = off;
        const std::int64_t size = counted_block_bytes(n.numvertices, vertex_entry_size);
        if (size >= 0 && off + static_cast<std::uint64_t>(size) <= len)
            n.vertices = share_block(st.store, off, static_cast<std::uint32_t>(size));
        else
            missing(0, off, n.numvertices);
    }
    if (colours != 0 && n.numcolours != 0) {
        const std::uint32_t off = offset_of(colours);
        const std::int64_t size = counted_block_bytes(n.numcolours, colour_entry_size);
        if (size >= 0 && off + static_cast<std::uint64_t>(size) <= len)
            n.colours = share_block(st.store, off, static_cast<std::uint32_t>(size));
        else
            missing(1, off, n.numcolours);
    }
    auto read_list = [&](std::uint8_t which, std::uint32_t address, byte_block& out) {
        if (address == 0) return;
        const std::uint32_t start = offset_of(address);
        std::uint32_t end = start;
        if (start >= len) {
            out = share_block(st.store, 0, 0);
        } else {
            end = st.extents.list_end(img, start);
            out = share_block(st.store, start, end - start);
        }
        if (end == start || img[end - dl_command_size] != cmd_end_dl) {
            read_finding f{read_finding_kind::list_unterminated, which, i};
            f.a = start;
            f.c = static_cast<std::uint32_t>(len);
            st.note(f);
        }
    };
    read_list(0, opagdl, n.opagdl);
    read_list(1, xlugdl, n.xlugdl);
}

void read_rodata(reader_state& st, std::int32_t i, std::uint32_t r) {
    const bytes_view img = st.img;
    model_node& n = st.m.nodes[static_cast<std::size_t>(i)];
    // Opaque data has no length: only an offset with no byte left is cut.
    const std::uint32_t needs = rodata_size(n.type);
    if (static_cast<std::uint64_t>(r) + (needs ? needs : 1) > img.size()) {
        read_finding f{read_finding_kind::rodata_cut, 0, i};
        f.a = r;
        f.b = needs;
        f.c = static_cast<std::uint32_t>(img.size());
        st.note(f);
    }
    if (n.type == type_dl) {
        read_dl(st, i, n, r);
        return;
    }
    const bool described = visit_type_data(n, [&](const field_info& f, auto& v) {
        if constexpr (is_node_id<decltype(v)>) {
            if (f.store == storage::target) {
                const std::uint32_t target = be_u32(img, r + f.offset);
                v = resolve_target(st, target);  // may read the target now
                note_target(st, i, target, v);
                return;
            }
        }
        read_number(img, r + f.offset, f.store, v);
    });
    if (!described) n.raw_rodata = clipped_block(st, r, opaque_rodata_keep);
}

std::int32_t parse_node(reader_state& st, std::uint32_t address) {
    model& m = st.m;
    const std::uint32_t off = offset_of(address);
    if (off != 0) {
        std::int32_t found = lookup(st, address);
        if (found >= 0) return found;
    }
    if (!node_count_fits(std::int64_t{m.num_nodes} + 1)) {
        st.diagnostics.push_back({node_issue::too_many_nodes, max_nodes});
        return -1;
    }
    const std::int32_t i = m.num_nodes++;
    m.nodes[static_cast<std::size_t>(i)] = blank_node(i);
    m.nodes[static_cast<std::size_t>(i)].source_offset = off;
    st.index.add(off, i);
    if (static_cast<std::uint64_t>(off) + node_record_size > st.img.size()) {
        st.diagnostics.push_back({node_issue::node_past_end, off});
        st.past_end[static_cast<std::size_t>(i)] = true;
        m.nodes[static_cast<std::size_t>(i)].past_end = true;
        return -1;
    }
    const bytes_view img = st.img;
    const std::uint32_t rodata = be_u32(img, off + node_field::rodata);
    model_node& n = m.nodes[static_cast<std::size_t>(i)];
    visit_node_record(n, [&](const field_info& f, auto& v) {
        if constexpr (is_node_id<decltype(v)>) {
            if (!is_node_ref(f.store)) return read_number(img, off + f.offset, f.store, v);
            const std::uint32_t address = be_u32(img, off + f.offset);
            if (address == 0) return;
            if (f.store == storage::link)
                v = parse_node(st, address);
            else  // nodes not read yet would be missed now: looked up at the end
                st.later.push({&v, address});
        } else {
            read_number(img, off + f.offset, f.store, v);
        }
    });
    if (rodata != 0) read_rodata(st, i, offset_of(rodata));
    return i;
}

}  // namespace

void append_message(text_sink& out, const node_diagnostic& d) {
    switch (d.kind) {
        case node_issue::too_many_nodes:
            sink_printf(out, "error: too many nodes (max %u)\n", d.value);
            return;
        case node_issue::node_past_end:
            sink_printf(out, "error: node at 0x%x extends past EOF\n", d.value);
            return;
    }
}

void append_too_small_message(text_sink& out, std::uint32_t length) {
    sink_printf(out, "error: file too small for modeldef (%u bytes)\n", length);
}

bool read_model(model& m, const std::shared_ptr<byte_store>& image, std::uint32_t length,
                node_diagnostics& diagnostics, read_findings* findings) {
    if (length < modeldef_size || !image || image->size() < length) return false;
    later_links later;
    reader_state st{m, image, bytes_view(image->data(), length), diagnostics, findings, {}, {}, later, {}};
    const bytes_view img = st.img;

    visit_modeldef(m, [&](const field_info& f, auto& v) { read_number(img, f.offset, f.store, v); });

    const std::uint32_t root = be_u32(img, modeldef_field::root);
    m.root = root == 0 ? -1 : parse_node(st, root);
    for (std::size_t k = 0; k < st.later.count; ++k) *st.later.links[k].member = lookup(st, st.later.links[k].address);

    // Parts: all addresses first, then all part numbers.
    const std::int16_t numparts = static_cast<std::int16_t>(be_u16(img, modeldef_field::numparts));
    const std::uint32_t parts = be_u32(img, modeldef_field::parts);
    if (parts != 0 && numparts >= 1) {
        const std::uint64_t table = offset_of(parts);
        const int wanted = std::min<int>(numparts, max_parts);
        for (int k = 0; k < wanted; ++k) {
            const std::uint64_t addr_at = table + part_address_size * static_cast<std::uint64_t>(k);
            const std::uint64_t num_at = table + part_address_size * static_cast<std::uint64_t>(numparts) +
                                         part_number_size * static_cast<std::uint64_t>(k);
            if (addr_at + part_address_size > img.size() || num_at + part_number_size > img.size()) break;
            std::uint32_t node_addr = 0;
            part_entry& e = m.parts[static_cast<std::size_t>(k)];
            // Offsets name the column: every node address, then every part number.
            visit_part(e, [&](const field_info& f, auto& v) {
                const std::uint64_t field_at = f.offset == 0 ? addr_at : num_at;
                if constexpr (is_node_id<decltype(v)>) {
                    if (is_node_ref(f.store)) {
                        node_addr = be_u32(img, field_at);
                        v = node_addr == 0 ? -1 : lookup(st, node_addr);
                        return;
                    }
                }
                read_number(img, field_at, f.store, v);
            });
            m.numparts = k + 1;
            if (node_addr != 0 && e.node_id < 0) {
                read_finding f{read_finding_kind::dangling_part, 0, k};
                f.a = node_addr;
                st.note(f);
            }
        }
    }
    // A table shorter than its header says, and one longer than the record holds.
    auto table_findings = [&](std::uint8_t which, int count, int read, int capacity, std::uint32_t address) {
        if (count >= 1 && read < std::min(count, capacity)) {
            read_finding f{read_finding_kind::table_cut, which};
            f.a = static_cast<std::uint32_t>(count);
            f.b = static_cast<std::uint32_t>(read);
            f.c = offset_of(address);
            st.note(f);
        }
        if (count > capacity) {
            read_finding f{read_finding_kind::table_capped, which};
            f.a = static_cast<std::uint32_t>(count);
            f.b = static_cast<std::uint32_t>(capacity);
            st.note(f);
        }
    };
    table_findings(0, numparts, m.numparts, max_parts, parts);
    if (parts != 0) m.declared_parts = numparts;

    const std::uint16_t numtex = be_u16(img, modeldef_field::numtexconfigs);
    const std::uint32_t texconfigs = be_u32(img, modeldef_field::texconfigs);
    if (texconfigs != 0 && numtex != 0) {
        const int wanted = std::min<int>(numtex, max_texconfigs);
        std::uint64_t at = offset_of(texconfigs);
        for (int k = 0; k < wanted; ++k, at += texconfig_record_size) {
            if (at + texconfig_record_size > img.size()) break;
            texconfig& t = m.texconfigs[static_cast<std::size_t>(k)];
            t = texconfig{};
            t.index = k;
            visit_texconfig(t, [&](const field_info& f, auto& v) { read_number(img, at + f.offset, f.store, v); });
            t.embedded = be_u8(img, at + texconfig_field::ptr_raw) == embedded_segment;
            if (t.embedded) {
                const std::uint64_t needs = texdata_size(t);
                t.texdata = clipped_block(st, offset_of(t.ptr_raw), needs);
                t.has_texdata_origin = true;
                t.texdata_origin = offset_of(t.ptr_raw);
                if (t.texdata.length < needs) {
                    read_finding f{read_finding_kind::texture_cut, 0, k};
                    f.a = offset_of(t.ptr_raw);
                    f.b = t.texdata.length;
                    f.c = static_cast<std::uint32_t>(needs);
                    st.note(f);
                }
            }
            m.numtexconfigs = k + 1;
        }
    }
    table_findings(1, numtex, m.numtexconfigs, max_texconfigs, texconfigs);
    if (texconfigs != 0) m.declared_texconfigs = numtex;
    return true;
}

}  // namespace kestrelmod::km
