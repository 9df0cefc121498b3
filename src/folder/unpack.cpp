// unpack: the record written out as model.json, node files, pictures and the
// overview page.
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "base/bytes.hpp"
#include "files/atomic_write.hpp"
#include "files/folder.hpp"
#include "folder/folder.hpp"
#include "report/json.hpp"
#include "texture/listing.hpp"
#include "texture/png_io.hpp"
#include "texture/texels.hpp"

namespace kestrelmod::km {

namespace {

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
    return layout && std::uint64_t{t.texdata.length} * 8 == std::uint64_t{t.width} * t.height * layout->depth;
}

void put_hex_bytes(text_sink& out, bytes_view b) {
    static constexpr char digits[] = "0123456789abcdef";
    for (std::uint8_t v : b) {
        out.put(digits[v >> 4]);
        out.put(digits[v & 0xF]);
    }
}

void key(text_sink& out, int levels, const char* name) {
    json_indent(out, levels);
    out.put('"');
    out.put(name);
    out.put("\": ");
}

void int_row(text_sink& out, int levels, const char* name, std::int64_t v, bool comma = true) {
    key(out, levels, name);
    put_int(out, v);
    out.put(comma ? ",\n" : "\n");
}

void float_row(text_sink& out, int levels, const char* name, float v, bool comma = true) {
    key(out, levels, name);
    json_float_exact(out, v);
    out.put(comma ? ",\n" : "\n");
}

void string_or_null_row(text_sink& out, int levels, const char* name, const std::string& v, bool comma = true) {
    key(out, levels, name);
    if (v.empty())
        out.put("null");
    else
        json_string(out, v);
    out.put(comma ? ",\n" : "\n");
}

void rodata(text_sink& out, const model_node& n, int id) {
    constexpr int f = 4;
    switch (n.type) {
        case type_chrinfo:
            out.put("{\n");
            int_row(out, f, "animpart", n.animpart);
            int_row(out, f, "mtxindex", n.mtxindex);
            int_row(out, f, "chrinfo_word", n.chrinfo_word);
            int_row(out, f, "rwdataindex", n.rwdataindex, false);
            break;
        case type_distance:
            out.put("{\n");
            float_row(out, f, "near", n.near);
            float_row(out, f, "far", n.far);
            int_row(out, f, "target_node_id", n.target_node_id);
            int_row(out, f, "rwdataindex", n.rwdataindex, false);
            break;
        case type_bbox:
            out.put("{\n");
            int_row(out, f, "hitpart", n.hitpart);
            float_row(out, f, "xmin", n.xmin);
            float_row(out, f, "xmax", n.xmax);
            float_row(out, f, "ymin", n.ymin);
            float_row(out, f, "ymax", n.ymax);
            float_row(out, f, "zmin", n.zmin);
            float_row(out, f, "zmax", n.zmax, false);
            break;
        case type_toggle:
            out.put("{\n");
            int_row(out, f, "target_node_id", n.target_node_id);
            int_row(out, f, "rwdataindex", n.rwdataindex, false);
            break;
        case type_headspot:
            out.put("{\n");
            int_row(out, f, "rwdataindex", n.rwdataindex, false);
            break;
        case type_dl:
            out.put("{\n");
            int_row(out, f, "numvertices", n.numvertices);
            int_row(out, f, "numcolours", n.numcolours);
            int_row(out, f, "mcount", n.mcount);
            int_row(out, f, "rwdataindex", n.rwdataindex);
            string_or_null_row(out, f, "opagdl", has_bytes(n.opagdl) ? node_file(id, "-opa.dl") : "");
            string_or_null_row(out, f, "xlugdl", has_bytes(n.xlugdl) ? node_file(id, "-xlu.dl") : "");
            string_or_null_row(out, f, "vertices", has_bytes(n.vertices) ? node_file(id, ".vtx") : "");
            string_or_null_row(out, f, "colours", has_bytes(n.colours) ? node_file(id, ".col") : "");
            key(out, f, "vertex_origin");
            if (n.has_vertex_origin)
                put_uint(out, n.vertex_origin & address_offset_mask);
            else
                out.put("null");
            out.put("\n");
            break;
        default:
            if (!n.raw_rodata.present) {
                out.put("null\n");
                return;
            }
            out.put("{ \"raw_rodata\": \"");
            put_hex_bytes(out, n.raw_rodata.bytes());
            out.put("\" }\n");
            return;
    }
    json_indent(out, 3);
    out.put("}\n");
}

// Texconfig k whose data a segment-5 address falls in, as the writer finds it.
int texdata_holding(const model& m, std::uint32_t word) {
    if ((word >> 24) != embedded_segment) return -1;
    const std::uint64_t a = word & address_offset_mask;
    for (int k = 0; k < texconfigs_in_table(m); ++k) {
        const texconfig& t = m.texconfigs[static_cast<std::size_t>(k)];
        if (!t.embedded || !t.has_texdata_origin || t.texdata.length == 0) continue;
        const std::uint64_t from = t.texdata_origin & address_offset_mask;
        if (a >= from && a < from + t.texdata.length) return k;
    }
    return -1;
}

void comment(text_sink& out, const model& m, const model_node& n, bytes_view c) {
    const std::uint8_t op = be_u8(c, dl_command_field::opcode);
    const std::uint32_t word = be_u32(c, dl_command_field::word);
    char tmp[96];
    if (op == cmd_end_dl) {
        out.put("  # end of list");
    } else if (op == cmd_texture_id) {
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
        if (n.has_vertex_origin && a >= origin && a < origin + n.vertices.length)
            std::snprintf(tmp, sizeof tmp, "  # vertices from vertex %u", static_cast<unsigned>((a - origin) / vertex_entry_size));
        else
            std::snprintf(tmp, sizeof tmp, "  # vertices from the start of the block");
        out.put(tmp);
    }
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

}  // namespace

std::string display_list_text(const model& m, const model_node& n, const byte_block& list) {
    text_sink out;
    const bytes_view b = list.bytes();
    for (std::size_t at = 0; at + dl_command_size <= b.size(); at += dl_command_size) {
        const bytes_view c = b.subspan(at, dl_command_size);
        put_hex_bytes(out, c);
        comment(out, m, n, c);
        out.put('\n');
    }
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

std::string model_json_text(const model& m) {
    text_sink out;
    out.put("{\n  \"modeldef\": {\n");
    int_row(out, 2, "skel", m.skel);
    key(out, 2, "skel_name");
    out.put(m.skel == skel_head ? "\"SKEL_HEAD\",\n" : "\"OTHER\",\n");
    float_row(out, 2, "scale", m.scale);
    int_row(out, 2, "nummatrices", static_cast<std::int16_t>(m.nummatrices));
    int_row(out, 2, "rwdatalen", m.rwdatalen, false);
    out.put("  },\n");
    int_row(out, 1, "root", node_in_table(m, m.root) ? m.root : -1);

    const auto link = [&m](std::int32_t i) { return node_in_table(m, i) ? i : -1; };
    const int nn = nodes_in_table(m);
    out.put(nn ? "  \"nodes\": [\n" : "  \"nodes\": [],\n");
    for (int i = 0; i < nn; ++i) {
        const model_node& n = m.nodes[static_cast<std::size_t>(i)];
        out.put("    {\n");
        int_row(out, 3, "id", i);
        int_row(out, 3, "type_num", n.type);
        key(out, 3, "type");
        json_string(out, node_type_name(n.type));
        out.put(",\n");
        int_row(out, 3, "parent", link(n.parent));
        int_row(out, 3, "child", link(n.child));
        int_row(out, 3, "next", link(n.next));
        int_row(out, 3, "prev", link(n.prev));
        key(out, 3, "rodata");
        rodata(out, n, i);
        out.put(i + 1 < nn ? "    },\n" : "    }\n");
    }
    if (nn) out.put("  ],\n");

    const int np = parts_in_table(m);
    out.put(np ? "  \"parts\": [\n" : "  \"parts\": [],\n");
    for (int i = 0; i < np; ++i) {
        const part_entry& p = m.parts[static_cast<std::size_t>(i)];
        const char* name = part_name(p.part_num);
        out.put("    { \"part_num\": ");
        put_int(out, name ? static_cast<int>(p.part_num) : static_cast<int>(static_cast<std::int16_t>(p.part_num)));
        out.put(", \"part_name\": ");
        if (name)
            json_string(out, name);
        else
            out.put("null");
        out.put(", \"node_id\": ");
        put_int(out, link(p.node_id));
        out.put(i + 1 < np ? " },\n" : " }\n");
    }
    if (np) out.put("  ],\n");

    const int nt = texconfigs_in_table(m);
    out.put(nt ? "  \"texconfigs\": [\n" : "  \"texconfigs\": []\n");
    for (int k = 0; k < nt; ++k) {
        const texconfig& t = m.texconfigs[static_cast<std::size_t>(k)];
        out.put("    {\n");
        int_row(out, 3, "index", k);
        int_row(out, 3, "width", t.width);
        int_row(out, 3, "height", t.height);
        key(out, 3, "format");
        json_string(out, texture_format_name(t.format_num, t.depth));
        out.put(",\n");
        int_row(out, 3, "format_num", t.format_num);
        int_row(out, 3, "depth", t.depth);
        key(out, 3, "embedded");
        out.put(t.embedded ? "true,\n" : "false,\n");
        int_row(out, 3, "ptr_raw", t.ptr_raw);
        int_row(out, 3, "texconfig_byte6", t.texconfig_byte6);
        key(out, 3, "texconfig_tail");
        out.put('[');
        for (std::size_t b = 0; b < t.texconfig_tail.size(); ++b) {
            if (b) out.put(", ");
            put_int(out, t.texconfig_tail[b]);
        }
        out.put(t.embedded ? "],\n" : "]\n");
        if (t.embedded) {
            if (picture_holds_data(t)) {
                key(out, 3, "png");
                json_string(out, texture_file_name(k));
            } else if (!t.texdata.present) {
                key(out, 3, "texdata");
                out.put("null");
            } else {
                key(out, 3, "texdata");
                out.put('"');
                put_hex_bytes(out, t.texdata.bytes());
                out.put('"');
            }
            out.put("\n");
        }
        out.put(k + 1 < nt ? "    },\n" : "    }\n");
    }
    if (nt) out.put("  ]\n");
    out.put("}\n");
    return std::move(out.buf);
}

folder_contents unpack_contents(const model& m, std::string_view file_name) {
    folder_contents c;
    c.files.push_back({std::string(model_json_name), bytes_of(model_json_text(m))});
    for (int i = 0; i < nodes_in_table(m); ++i) {
        const model_node& n = m.nodes[static_cast<std::size_t>(i)];
        if (n.type != type_dl) continue;
        if (has_bytes(n.opagdl)) c.files.push_back({node_file(i, "-opa.dl"), bytes_of(display_list_text(m, n, n.opagdl))});
        if (has_bytes(n.xlugdl)) c.files.push_back({node_file(i, "-xlu.dl"), bytes_of(display_list_text(m, n, n.xlugdl))});
        if (has_bytes(n.vertices)) c.files.push_back({node_file(i, ".vtx"), bytes_of(vertex_text(n.vertices))});
        if (has_bytes(n.colours)) c.files.push_back({node_file(i, ".col"), bytes_of(colour_text(n.colours))});
    }
    // The page shows the pictures this folder holds, and only those.
    std::vector<texture_entry> textures = list_textures(m);
    for (texture_entry& t : textures) {
        const texconfig& tc = m.texconfigs[static_cast<std::size_t>(t.index)];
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
        c.pictures.push_back(t.png);
        c.files.push_back({t.png, std::move(*png)});
    }
    c.files.push_back({std::string(overview_page_name), bytes_of(overview_page(m, file_name, textures, page_kind::unpacked))});
    return c;
}

unpack_outcome unpack_folder(const model& m, std::string_view file_name, const std::string& dir,
                             temp_file_watch watch) {
    unpack_outcome out;
    folder_contents contents = unpack_contents(m, file_name);
    std::vector<folder_file> files;
    files.reserve(contents.files.size());
    for (unpacked_file& f : contents.files) {
        out.files.push_back(f.name);
        files.push_back(folder_file{std::move(f.name), std::move(f.bytes)});
    }
    // As for textures: runs into one folder take turns under its lock, and
    // the output goes in whole or not at all. Only an empty folder is taken,
    // so a folder someone has edited is never written over.
    const folder_outcome done = replace_folder(dir, files, [](std::string_view) { return false; }, watch);
    switch (done.failure) {
        case folder_failure::none: out.ok = true; break;
        case folder_failure::cannot_create: out.error = "could not create output directory"; break;
        case folder_failure::other_files: out.error = "output directory is not empty"; break;
        case folder_failure::cannot_write: out.error = "could not write " + done.file; break;
    }
    if (!out.ok) out.files.clear();
    return out;
}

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
    const auto slash = dir.rfind('/');
    return std::string(slash == std::string_view::npos ? dir : dir.substr(slash + 1));
}

}  // namespace kestrelmod::km
