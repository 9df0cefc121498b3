// unpack: the record written out as model.json, node files, pictures and the
// overview page.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <type_traits>
#include <vector>

#include "base/bytes.hpp"
#include "files/atomic_write.hpp"
#include "files/directory.hpp"
#include "folder/folder.hpp"
#include "model/fields.hpp"
#include "writer/writer.hpp"
#include "report/json.hpp"
#include "texture/listing.hpp"
#include "texture/png_io.hpp"
#include "texture/texels.hpp"
#include "writer/writer.hpp"

namespace kestrelmod::km {

namespace {

// Turns a model held in memory into the files of a folder and builds the report that lists them.
// unpack_folder calls unpack_contents, which first lays out the image as a write would, then makes
// model.json, a text file for each non-empty block of a display-list node, a PNG for each texture
// whose picture carries exactly its bits, and the overview page. The layout is handed down to
// display_list_text, so that command words can be shown as block names instead of addresses. All
// contents are built in memory before replace_directory is called, so a layout that fails leaves
// the folder as it was.
std::string node_file(int id, const char* suffix) {
    char tmp[48];
    std::snprintf(tmp, sizeof tmp, "nodes/%03d%s", id, suffix);
    return tmp;
}

bool has_bytes(const byte_block& b) { return b.present && b.length != 0; }

// Whether texture k's picture holds every bit of its data: it can be shown
// and its data is exactly width x height x depth bits long.
bool picture_holds_data(const texconfig& t) {
    if (check_showable(t).block != show_block::none) return false;
    const std::optional<texel_layout> layout = texel_layout_of(t.format_num, t.depth);
    // The match must be exact: 32 x 32 texels at 16 bits need 16384 bits, so 2048 bytes pass and
    // 2049 do not, because the picture would lose the extra byte. The 64-bit operands keep the
    // products from wrapping at 32 bits.
    return layout && std::uint64_t{t.texdata.length} * 8 == std::uint64_t{t.width} * t.height * layout->depth;
}

// Writes two lower-case digits per byte, high half first and with no separator, so 0x4A becomes
// "4a".
void put_hex_bytes(text_sink& out, bytes_view b) {
    static constexpr char digits[] = "0123456789abcdef";
    for (std::uint8_t v : b) {
        out.put(digits[v >> 4]);
        out.put(digits[v & 0xF]);
    }
}

// A described field's value as model.json writes it: every float exact,
// node links as ids (-1 for none, also for an id the table does not hold).
template <class T>
void json_value_of(text_sink& out, const model& m, const field_info& f, const T& v) {
    // The branch is picked at compile time from the field's C++ type: floats, three-byte arrays
    // written as "[1, 2, 3]", and integers for the rest.
    if constexpr (std::is_same_v<T, float>) {
        json_float_exact(out, v);
    } else if constexpr (std::is_same_v<T, std::array<std::uint8_t, 3>>) {
        out.put('[');
        for (std::size_t b = 0; b < v.size(); ++b) {
            if (b) out.put(", ");
            put_int(out, v[b]);
        }
        out.put(']');
    } else {
        put_int(out, is_node_ref(f.store) && !node_in_table(m, static_cast<int>(v)) ? -1 : shown_number(f.store, v));
    }
}

// Writes the described fields of a record as rows; `value` writes the
// derived values model.json shows; `skip` names a field it leaves out.
template <class Visit, class Record, class Derived>
void json_field_rows(json_rows& rows, const model& m, Visit visit, Record& r, Derived&& value,
                     const char* skip = nullptr) {
    visit(r,
          [&](const field_info& f, const auto& v) {
              if (!in_json(f.where) || f.key == skip) return;
              rows.key(f.key);
              json_value_of(rows.out, m, f, v);
          },
          [&](const derived_info& d) {
              // The callback writes its own key, because the key can depend on the record (texture
              // data is "png" or "texdata") and some derived values are left out altogether.
              if (in_json(d.where)) value(d);
          });
}

// Writes the value of a node's "rodata" key in one of three shapes: null, a hex string for a type
// with no described data, or an object of described fields. Each shape ends with its own newline,
// since model_json_text goes straight on to the node's closing brace.
void rodata(text_sink& out, const model& m, const model_node& n, int id, int version) {
    if (!has_described_data(n.type)) {
        if (!n.raw_rodata.present) {
            out.put("null\n");
            return;
        }
        out.put("{ \"raw_rodata\": \"");
        // What a write keeps: a POSITION block is 24 bytes.
        const bytes_view raw = n.raw_rodata.bytes();
        // The min keeps first() within a block shorter than position_rodata_size; asking a span
        // for more than it holds is undefined.
        put_hex_bytes(out, n.type == type_position ? raw.first(std::min<std::size_t>(raw.size(), position_rodata_size)) : raw);
        out.put("\" }\n");
        return;
    }
    out.put("{\n");
    json_rows rows{out, 4};
    visit_type_data(
        n,
        [&](const field_info& f, const auto& v) {
            if (!in_json(f.where)) return;
            rows.key(f.key);
            json_value_of(out, m, f, v);
        },
        [&](const derived_info& d) {
            // The first form gave the block's address; now references name the block.
            if (d.what != derived::vertex_origin || version >= folder_version) return;
            rows.key(d.key);
            // Null keeps a node without an origin apart from one whose origin has offset 0.
            if (n.has_vertex_origin)
                put_uint(out, n.vertex_origin & address_offset_mask);
            else
                out.put("null");
        },
        [&](const block_info& b, const byte_block& block) {
            // Only the file's name goes here. For display-list nodes unpack_contents builds the
            // name with the same node_file call, so the two must keep the same id and suffix.
            rows.key(b.key);
            if (has_bytes(block))
                json_string(out, node_file(id, b.suffix));
            else
                out.put("null");
        });
    out.put("\n");
    json_indent(out, 3);
    out.put("}\n");
}

// Texconfig k whose data a segment-5 address falls in, as the writer finds it.
int texdata_holding(const model& m, std::uint32_t word) {
    if ((word >> 24) != embedded_segment) return -1;
    // Held in 64 bits, so that adding a length to an offset below cannot wrap.
    const std::uint64_t a = word & address_offset_mask;
    for (int k = 0; k < texconfigs_in_table(m); ++k) {
        const texconfig& t = m.texconfigs[static_cast<std::size_t>(k)];
        // A texture without a recorded origin or without data covers no addresses, so it can never
        // be the answer.
        if (!t.embedded || !t.has_texdata_origin || t.texdata.length == 0) continue;
        const std::uint64_t from = t.texdata_origin & address_offset_mask;
        // The end is exclusive: data at 0x100 with length 0x40 holds 0x13F but not 0x140. Where
        // ranges overlap, the lowest index wins.
        if (a >= from && a < from + t.texdata.length) return k;
    }
    return -1;
}

// Adds the trailing note to a command shown as plain hex; display_list_text calls it only when
// put_reference has written nothing. The order of the tests matters: a word that is a texconfig
// reference is described as one before the G_SETTIMG and vertex cases get to read it as an
// address. Other opcodes get no note.
void comment(text_sink& out, const model& m, const model_node& n, bytes_view c) {
    const std::uint8_t op = be_u8(c, dl_command_field::opcode);
    const std::uint32_t word = be_u32(c, dl_command_field::word);
    char tmp[96];
    if (op == cmd_end_dl) {
        out.put("  # end of list");
    } else if (op == cmd_texture_id) {
        // Two 12-bit ids can share the word: 0x00005003 gives ids 3 and 5. With any other param3
        // only the low id is shown.
        if (be_u8(c, dl_command_field::param3) == 1)
            std::snprintf(tmp, sizeof tmp, "  # texture ids %u and %u", word & 0xFFFu, (word >> 12) & 0xFFFu);
        else
            std::snprintf(tmp, sizeof tmp, "  # texture id %u", word & 0xFFFu);
        out.put(tmp);
    } else if (is_texconfig_ref(word)) {
        std::snprintf(tmp, sizeof tmp, "  # %stexconfig %u reference", op == cmd_settimg ? "G_SETTIMG " : "",
                      word & 0xFFFFu);
        out.put(tmp);
    } else if (op == cmd_settimg) {
        const int k = texdata_holding(m, word);
        if (k >= 0) {
            const texconfig& t = m.texconfigs[static_cast<std::size_t>(k)];
            std::snprintf(tmp, sizeof tmp, "  # G_SETTIMG texconfig %d data + %u", k,
                          (word & address_offset_mask) - (t.texdata_origin & address_offset_mask));
        } else {
            std::snprintf(tmp, sizeof tmp, "  # G_SETTIMG");
        }
        out.put(tmp);
    } else if (op == cmd_vertex) {
        const std::uint64_t origin = n.vertex_origin & address_offset_mask;
        const std::uint64_t a = word & address_offset_mask;
        // This compares against the block's recorded origin, not its place in a new image. The
        // division rounds down, so an address inside an entry names that entry.
        if (n.has_vertex_origin && a >= origin && a < origin + n.vertices.length)
            std::snprintf(tmp, sizeof tmp, "  # vertices from vertex %u", static_cast<unsigned>((a - origin) / vertex_entry_size));
        else
            std::snprintf(tmp, sizeof tmp, "  # vertices from the start of the block");
        out.put(tmp);
    }
}

// The target of a word the writer maps, in the new image: the lowest block
// holding `at` (the node's own vertex block first), -1 when none does.
int block_holding(const std::array<relocation_plan::move, max_nodes>& blocks, std::size_t count, std::uint32_t at,
                  int first = -1) {
    // A block that was not placed never matches, whatever its `to` holds. The end is worked out in
    // 64 bits, so a block close to the top of the 32-bit range does not wrap round to a small
    // number.
    const auto in = [&](const relocation_plan::move& mv) {
        return mv.placed && at >= mv.to && std::uint64_t{at} < std::uint64_t{mv.to} + mv.length;
    };
    // Trying the node's own block first keeps a reference local ("@vtx") even when a
    // lower-numbered node's block covers the same place.
    if (first >= 0 && in(blocks[static_cast<std::size_t>(first)])) return first;
    for (std::size_t j = 0; j < count && j < blocks.size(); ++j)
        if (in(blocks[j])) return static_cast<int>(j);
    return -1;
}

// Same range test as block_holding, but with no preferred block: the lowest texconfig index wins
// when several textures share data.
int texdata_block_holding(const relocation_plan& plan, std::uint32_t at) {
    for (std::size_t k = 0; k < plan.texdata.size(); ++k) {
        const relocation_plan::move& mv = plan.texdata[k];
        if (mv.placed && at >= mv.to && std::uint64_t{at} < std::uint64_t{mv.to} + mv.length) return static_cast<int>(k);
    }
    return -1;
}

// A vertex command or G_SETTIMG whose word the writer maps to its new place,
// shown as what it names: "@vtx+0x30", "@vtx:7+0x30" or "@tex:1+0x40", and
// the comment for it. False for any other command.
bool put_reference(text_sink& out, const model& m, const list_references& refs, bytes_view c) {
    const std::uint8_t op = be_u8(c, dl_command_field::opcode);
    if (op != cmd_vertex && op != cmd_settimg) return false;
    const std::uint32_t word = be_u32(c, dl_command_field::word);
    // The word is mapped to its new place first, and the blocks are then searched by their new
    // places, so the offset shown does not depend on where the old image kept the block.
    const mapped_word to =
        map_command_word(m, refs.map->layout, refs.map->plan, refs.node, refs.opaque, op, word);
    // A word that is not kept, or that maps outside the embedded segment, names no block here and
    // is left to the plain hex form.
    if (!to.kept || (to.value >> 24) != embedded_segment) return false;
    const std::uint32_t at = to.value & address_offset_mask;
    const relocation_plan& plan = refs.map->plan;
    char tmp[96];
    if (op == cmd_vertex) {
        const int j = block_holding(plan.vertices, static_cast<std::size_t>(nodes_in_table(m)), at, refs.node);
        // Every return of false has to come before the first put: the caller then writes the whole
        // command itself, and anything already written would appear twice on the line.
        if (j < 0) return false;
        // For a block placed at 0x100, a word mapped to 0x130 gives offset 0x30, shown as
        // "@vtx+0x30" in the node's own list.
        const std::uint32_t offset = at - plan.vertices[static_cast<std::size_t>(j)].to;
        // Only the first four bytes stay as hex; the reference stands in place of the address
        // word.
        put_hex_bytes(out, c.subspan(0, 4));
        if (j == refs.node)
            std::snprintf(tmp, sizeof tmp, " @vtx+0x%x  # vertices from vertex %u", static_cast<unsigned>(offset),
                          static_cast<unsigned>(offset / vertex_entry_size));
        else
            std::snprintf(tmp, sizeof tmp, " @vtx:%d+0x%x  # vertices from node %d's vertex %u", j,
                          static_cast<unsigned>(offset), j, static_cast<unsigned>(offset / vertex_entry_size));
    } else {
        const int k = texdata_block_holding(plan, at);
        if (k < 0) return false;
        const std::uint32_t offset = at - plan.texdata[static_cast<std::size_t>(k)].to;
        put_hex_bytes(out, c.subspan(0, 4));
        // Said the same whether the word was a texconfig reference or an
        // address: a write makes the one the other.
        std::snprintf(tmp, sizeof tmp, " @tex:%d+0x%x  # G_SETTIMG texconfig %d data + %u", k,
                      static_cast<unsigned>(offset), k, static_cast<unsigned>(offset));
    }
    out.put(tmp);
    return true;
}

void hex_lines(text_sink& out, bytes_view b, std::size_t entry, const char* what) {
    char tmp[32];
    for (std::size_t at = 0, k = 0; at + entry <= b.size(); at += entry, ++k) {
        put_hex_bytes(out, b.subspan(at, entry));
        std::snprintf(tmp, sizeof tmp, "  # %s %zu\n", what, k);
        out.put(tmp);
    }
}

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// A name unpack writes: model.json, the page, a picture or a node file.
bool is_unpacked_name(std::string_view name) {
    // unpack_folder hands this to replace_directory as part of its rules, so it has to accept each
    // name unpack_contents produces. A new kind of output file needs a matching case here.
    if (name == model_json_name || name == overview_page_name || is_texture_name(name)) return true;
    // The slash is checked separately, so a name that merely begins with the same letters as the
    // directory does not match.
    if (!name.starts_with(nodes_dir_name) || !name.substr(nodes_dir_name.size()).starts_with('/')) return false;
    name.remove_prefix(nodes_dir_name.size() + 1);
    std::size_t digits = 0;
    while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') ++digits;
    // node_file pads ids to at least three digits, so "007" and "1000" are accepted and "7" is
    // not.
    if (digits < 3) return false;
    const std::string_view suffix = name.substr(digits);
    model_node dl{};
    dl.type = type_dl;
    bool known = false;
    // The suffixes come from visiting an empty display-list node, so this follows the block
    // descriptions and needs no list of its own. The whole rest of the name must equal a suffix,
    // not just begin with one.
    visit_type_data(dl, no_call{}, no_call{}, [&](const block_info& b, const byte_block&) { known = known || suffix == b.suffix; });
    return known;
}

}  // namespace

// Works out where a write would put each block, without writing. The image buffer is thrown away
// and only the layout and the plan are kept. No value means layout_image failed, which
// unpack_contents reports as an image that is too large.
std::optional<write_map> plan_write(const model& m) {
    write_map w;
    image_buffer buf;
    if (!layout_image(m, buf, w.layout)) return std::nullopt;
    // The plan is made from the layout that layout_image has just filled in, so this call cannot
    // move above it.
    w.plan = plan_relocation(m, w.layout);
    return w;
}

// Gives one line per command: the named form from put_reference where it applies, otherwise full
// hex with a note. Without a map in `refs`, every command takes the hex form.
std::string display_list_text(const model& m, const model_node& n, const byte_block& list,
                              const list_references& refs) {
    text_sink out;
    // The list as a write writes it: ended by the end command.
    std::vector<std::uint8_t> ended;
    bytes_view b = list.bytes();
    if (list_needs_end(list)) {
        // The list is copied because the model is const. `ended` is declared outside this branch
        // since `b` views it for the rest of the function.
        ended.assign(b.begin(), b.end());
        // The added command is all zeros but for its first byte, the opcode.
        ended.resize(ended.size() + dl_command_size, 0);
        ended[ended.size() - dl_command_size] = cmd_end_dl;
        b = ended;
    }
    for (std::size_t at = 0; at + dl_command_size <= b.size(); at += dl_command_size) {
        const bytes_view c = b.subspan(at, dl_command_size);
        if (!refs.map || !put_reference(out, m, refs, c)) {
            put_hex_bytes(out, c);
            comment(out, m, n, c);
        }
        out.put('\n');
    }
    // The buffer is a member of a local object, so without std::move the return would copy it.
    return std::move(out.buf);
}

std::string vertex_text(const byte_block& vertices) {
    text_sink out;
    hex_lines(out, vertices.bytes(), vertex_entry_size, "vertex");
    return std::move(out.buf);
}

std::string colour_text(const byte_block& colours) {
    text_sink out;
    hex_lines(out, colours.bytes(), colour_entry_size, "colour");
    return std::move(out.buf);
}

namespace {

// Where each embedded texture's data lies in another's: for each member of
// a group of shared data but the one whose data starts first (the lowest
// index of those on a tie), that one and the offset from its start.
struct texdata_sharing {
    std::array<std::int32_t, max_texconfigs> with{};  // -1: shares no one's data
    // Meaningful only where `with` is not -1.
    std::array<std::uint32_t, max_texconfigs> offset{};
};

// For each texture this scans its whole group for the earliest start. Say textures 2, 4 and 5 form
// a group starting at 0x80, 0x40 and 0x40: 4 comes first, 2 gets (4, 0x40), 5 gets (4, 0), and 4
// itself keeps -1.
texdata_sharing sharing_of(const model& m) {
    texdata_sharing s;
    s.with.fill(-1);
    const texdata_groups g = group_texdata(m);
    const int nt = texconfigs_in_table(m);
    for (int k = 0; k < nt; ++k) {
        const auto uk = static_cast<std::size_t>(k);
        if (!g.range[uk].valid) continue;
        int first = k;
        for (int j = 0; j < nt; ++j) {
            const auto uj = static_cast<std::size_t>(j);
            // A strictly earlier start always wins; the second branch settles equal starts in
            // favour of the lower index. Together they make each member of a group arrive at the
            // same texture, whichever one the scan began from.
            if (g.range[uj].valid && g.leader[uj] == g.leader[uk] &&
                g.range[uj].start < g.range[static_cast<std::size_t>(first)].start)
                first = j;
            else if (g.range[uj].valid && g.leader[uj] == g.leader[uk] && j < first &&
                     g.range[uj].start == g.range[static_cast<std::size_t>(first)].start)
                first = j;
        }
        if (first == k) continue;
        s.with[uk] = first;
        // Cannot go below zero, since `first` has the lowest start in the group.
        s.offset[uk] = g.range[uk].start - g.range[static_cast<std::size_t>(first)].start;
    }
    return s;
}

}  // namespace

// Builds the JSON by hand, so each section must manage its own commas and line ends. A `version`
// below folder_version gives the earlier form: no version number, vertex origins and texture
// pointers shown as addresses, and no "shares" entries.
std::string model_json_text(const model& m, int version) {
    const bool names_blocks = version >= folder_version;
    text_sink out;
    out.put("{\n");
    if (names_blocks) {
        out.put("  \"folder_version\": ");
        put_int(out, folder_version);
        out.put(",\n");
    }
    out.put("  \"modeldef\": {\n");
    json_rows def{out, 2};
    json_field_rows(def, m, [](auto& r, auto&&... fn) { visit_modeldef(r, fn...); }, m, [&](const derived_info& d) {
        def.key(d.key);
        if (d.what == derived::skel_name) {
            out.put("\"");
            out.put(skel_name(m.skel));
            out.put("\"");
        }
    });
    out.put("\n  },\n");
    json_rows top{out, 1};
    top.key("root");
    // A root outside the node table is written as -1, as node links are.
    put_int(out, node_in_table(m, m.root) ? m.root : -1);
    out.put(",\n");

    const int nn = nodes_in_table(m);
    // An empty list is closed on the same line, so the closing bracket after the loop is written
    // only when there were elements. The parts and texconfigs lists work the same way.
    out.put(nn ? "  \"nodes\": [\n" : "  \"nodes\": [],\n");
    for (int i = 0; i < nn; ++i) {
        const model_node& n = m.nodes[static_cast<std::size_t>(i)];
        out.put("    {\n");
        json_rows rows{out, 3};
        rows.key("id");
        put_int(out, i);
        json_field_rows(rows, m, [](auto& r, auto&&... fn) { visit_node_record(r, fn...); }, n, [&](const derived_info& d) {
            rows.key(d.key);
            if (d.what == derived::type) json_string(out, node_type_name(n.type));
        });
        if (n.past_end) {  // pack then writes it only where a link names it
            rows.key("past_end");
            out.put("true");
        }
        rows.key("rodata");
        rodata(out, m, n, i, version);
        out.put(i + 1 < nn ? "    },\n" : "    }\n");
    }
    if (nn) out.put("  ],\n");

    const int np = parts_in_table(m);
    out.put(np ? "  \"parts\": [\n" : "  \"parts\": [],\n");
    for (int i = 0; i < np; ++i) {
        const part_entry& p = m.parts[static_cast<std::size_t>(i)];
        out.put("    { ");
        visit_part(
            p,
            [&, first = true](const field_info& f, const auto& v) mutable {
                if (!first) out.put(", ");
                first = false;
                out.put('"');
                out.put(f.key);
                out.put("\": ");
                json_value_of(out, m, f, v);
            },
            [&](const derived_info& d) {
                if (d.what != derived::part_name) return;
                out.put(", \"");
                out.put(d.key);
                out.put("\": ");
                if (const char* name = part_name(p.part_num))
                    json_string(out, name);
                else
                    out.put("null");
            });
        out.put(i + 1 < np ? " },\n" : " }\n");
    }
    if (np) out.put("  ],\n");

    const int nt = texconfigs_in_table(m);
    // The earlier form skips the grouping. The default value then holds 0 and not -1 in `with`,
    // which would read as sharing with texture 0, so the test of names_blocks further down has to
    // stay.
    const texdata_sharing sharing = names_blocks ? sharing_of(m) : texdata_sharing{};
    // This is the last section, so no comma follows its closing bracket in either case.
    out.put(nt ? "  \"texconfigs\": [\n" : "  \"texconfigs\": []\n");
    for (int k = 0; k < nt; ++k) {
        const texconfig& t = m.texconfigs[static_cast<std::size_t>(k)];
        out.put("    {\n");
        json_rows rows{out, 3};
        rows.key("index");
        put_int(out, k);
        // Data the folder holds has no address: its picture or hex is the data.
        const bool holds_data = names_blocks && t.embedded && t.texdata.present;
        json_field_rows(rows, m, [](auto& r, auto&&... fn) { visit_texconfig(r, fn...); }, t, [&](const derived_info& d) {
            switch (d.what) {
                case derived::format:
                    rows.key(d.key);
                    json_string(out, texture_format_name(t.format_num, t.depth));
                    break;
                case derived::embedded:
                    rows.key(d.key);
                    out.put(t.embedded ? "true" : "false");
                    break;
                case derived::texdata:  // a picture where it holds every bit, else hex
                    // A texture that is not embedded gets neither a "png" nor a "texdata" key.
                    if (!t.embedded) break;
                    // unpack_contents applies the same test before it writes a picture. If the two
                    // came to differ, model.json could name a picture that the folder lacks.
                    if (picture_holds_data(t)) {
                        rows.key("png");
                        json_string(out, texture_file_name(k));
                    } else {
                        rows.key("texdata");
                        // Absent data is null, while data that is present but empty becomes an
                        // empty string.
                        if (!t.texdata.present) {
                            out.put("null");
                        } else {
                            out.put('"');
                            put_hex_bytes(out, t.texdata.bytes());
                            out.put('"');
                        }
                    }
                    if (names_blocks && sharing.with[static_cast<std::size_t>(k)] >= 0) {
                        rows.key("shares");
                        out.put("{\"texconfig\": ");
                        put_int(out, sharing.with[static_cast<std::size_t>(k)]);
                        out.put(", \"offset\": ");
                        put_uint(out, sharing.offset[static_cast<std::size_t>(k)]);
                        out.put('}');
                    }
                    break;
                default: break;
            }
        }, holds_data ? "ptr_raw" : nullptr);
        out.put(k + 1 < nt ? "\n    },\n" : "\n    }\n");
    }
    if (nt) out.put("  ]\n");
    out.put("}\n");
    return std::move(out.buf);
}

// Builds every file in memory and touches no disk. On a layout failure the result carries an error
// and no files.
folder_contents unpack_contents(const model& m, std::string_view file_name) {
    folder_contents c;
    // Where a write puts every block: the words it maps are shown as what
    // they name.
    const std::optional<write_map> map = plan_write(m);
    if (!map) {
        c.error = fault{error_code::image_too_large, 0, "model image too large"};
        return c;
    }
    c.files.push_back({std::string(model_json_name), bytes_of(model_json_text(m))});
    for (int i = 0; i < nodes_in_table(m); ++i) {
        const model_node& n = m.nodes[static_cast<std::size_t>(i)];
        // Only display-list nodes have blocks that go into files of their own.
        if (n.type != type_dl) continue;
        visit_type_data(n, no_call{}, no_call{}, [&](const block_info& b, const byte_block& block) {
            if (!has_bytes(block)) return;
            text_sink text;
            // A block with an entry word is a table of fixed-size rows, each labelled with that
            // word; one without is a list of commands.
            if (b.entry_word)
                hex_lines(text, block.bytes(), b.entry_size, b.entry_word);
            else
                text.buf = display_list_text(m, n, block,
                                             list_references{&*map, i, b.which == dl_block::opagdl});
            c.files.push_back({node_file(i, b.suffix), bytes_of(text.buf)});
        });
    }
    // The page shows the pictures this folder holds, and only those.
    std::vector<texture_entry> textures = list_textures(m);
    for (texture_entry& t : textures) {
        const texconfig& tc = m.texconfigs[static_cast<std::size_t>(t.index)];
        // A texture can be showable and still hold more or fewer bits than its picture. It then
        // stays as hex in model.json, and the page gives the reason instead of a picture.
        if (t.shown && !picture_holds_data(tc)) {
            t.shown = false;
            t.reason = "kept as hex in model.json";
        }
        if (!t.shown) continue;
        std::optional<std::vector<std::uint8_t>> png = png_encode(decode_texture(tc), png_filtering::none);
        if (!png) {  // cannot happen for a texture that decoded; keep its data as hex then
            t.shown = false;
            continue;
        }
        // The name is copied, not moved, because overview_page still reads these entries after the
        // loop.
        c.pictures.push_back(t.png);
        c.files.push_back({t.png, std::move(*png)});
    }
    // The page comes last because the loop above may have turned `shown` off for some textures.
    c.files.push_back({std::string(overview_page_name), bytes_of(overview_page(m, file_name, textures, page_kind::unpacked))});
    return c;
}

unpack_outcome unpack_folder(const model& m, std::string_view file_name, const std::string& dir,
                             temp_file_watch watch, bool refresh) {
    unpack_outcome out;
    folder_contents contents = unpack_contents(m, file_name);
    if (contents.error) {
        out.error = std::move(contents.error);
        return out;
    }
    std::vector<directory_file> files;
    files.reserve(contents.files.size());
    for (unpacked_file& f : contents.files) {
        // The name is recorded before the next statement moves it away; swapped round, the outcome
        // would list moved-from strings.
        out.files.push_back(f.name);
        files.push_back(directory_file{std::move(f.name), std::move(f.bytes)});
    }
    // As for textures: runs into one folder take turns under its lock. An
    // empty folder gets the output whole or not at all; one holding dot
    // entries (a repository's) gets it file by file around them. Earlier
    // output is replaced only on a refresh, so hand edits are never written
    // over by accident.
    const tracked_rules rules{is_unpacked_name, nodes_dir_name, refresh};
    out.error = replace_directory(dir, files, nullptr, watch, &rules);
    // The names were collected before the write, so they are dropped on failure and the outcome
    // does not list files as written.
    if (out.error) out.files.clear();
    return out;
}

// The status is fixed as "ok", so this suits only a run that succeeded. `files` is listed in the
// order given, with a comma after each name but the last.
std::string unpack_report(std::string_view file, std::string_view dir, const std::vector<std::string>& files) {
    text_sink out;
    out.put("{\n  \"status\": \"ok\",\n  \"file\": ");
    json_string(out, file);
    out.put(",\n  \"output_dir\": ");
    json_string(out, dir);
    out.put(",\n  \"model\": ");
    json_string(out, model_json_name);
    out.put(",\n  \"page\": ");
    json_string(out, overview_page_name);
    out.put(",\n  \"files\": [\n");
    for (std::size_t i = 0; i < files.size(); ++i) {
        out.put("    ");
        json_string(out, files[i]);
        out.put(i + 1 < files.size() ? ",\n" : "\n");
    }
    out.put("  ]\n}\n");
    return std::move(out.buf);
}

std::string folder_display_name(std::string_view dir) {
    while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
    // With trailing slashes gone, "a/b/" gives "b", and a name without a slash is returned whole.
    // "/" alone keeps its slash in the loop above and gives an empty name.
    const auto slash = dir.rfind('/');
    return std::string(slash == std::string_view::npos ? dir : dir.substr(slash + 1));
}

}  // namespace kestrelmod::km
