#include "texture/listing.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

#include "files/folder.hpp"
#include "texture/png_io.hpp"
#include "texture/texels.hpp"

namespace kestrelmod::km {

namespace {

constexpr int max_children_shown = 64;
constexpr std::uint32_t gallery_box = 128;   // pixels the gallery enlarges pictures towards
constexpr std::uint32_t thumbnail_box = 32;  // the same for the node tree

// Whole-number enlargement that brings the larger side close to `box`.
std::uint32_t enlargement(const texture_entry& t, std::uint32_t box) {
    std::uint32_t side = std::max(t.width, t.height);
    return side == 0 ? 1 : std::max<std::uint32_t>(1, box / side);
}

std::string hex32(std::uint32_t v) {
    char tmp[16];
    std::snprintf(tmp, sizeof tmp, "0x%08X", v);
    return tmp;
}

std::string node_list(const std::vector<int>& nodes) {
    if (nodes.empty()) return "none";
    std::string s;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (i) s += ", ";
        s += std::to_string(nodes[i]);
    }
    return s;
}

// <img> of a shown texture, enlarged to fit `box`.
std::string picture(const texture_entry& t, std::uint32_t box, const char* cls) {
    const std::uint32_t k = enlargement(t, box);
    return std::string("<img class=\"") + cls + "\" src=\"" + t.png + "\" width=\"" + std::to_string(t.width * k) +
           "\" height=\"" + std::to_string(t.height * k) + "\" alt=\"texture " + std::to_string(t.index) + "\">";
}

using node_marks = std::array<bool, max_nodes>;

void tree_item(std::string& out, const model& m, const std::vector<texture_entry>& textures, int index,
               node_marks& marks) {
    const model_node& n = m.nodes[static_cast<std::size_t>(index)];
    out += "<li><span class=\"node\">" + std::to_string(index) + " " + node_type_name(n.type) + "</span>";
    for (int p = 0; p < parts_in_table(m); ++p) {
        const part_entry& e = m.parts[static_cast<std::size_t>(p)];
        if (e.node_id != index) continue;
        const char* name = part_name(e.part_num);
        out += std::string(" <span class=\"part\">part ") + (name ? std::string(name) : std::to_string(e.part_num)) +
               "</span>";
        break;
    }
    if (n.type == type_dl) {
        out += " <span class=\"verts\">" + std::to_string(n.numvertices) + " vertices</span>";
        for (const texture_entry& t : textures) {
            if (!std::binary_search(t.used_by.begin(), t.used_by.end(), index)) continue;
            out += " ";
            out += t.shown ? picture(t, thumbnail_box, "thumb")
                           : "<span class=\"missing\">texture " + std::to_string(t.index) + "</span>";
        }
    }
    // As in the inspect report: a node with children is expanded once.
    if (n.child >= 0) {
        if (marks[static_cast<std::size_t>(index)]) {
            out += " <span class=\"repeated\">(repeated)</span></li>\n";
            return;
        }
        marks[static_cast<std::size_t>(index)] = true;
        std::string kids;
        int count = 0;
        for (int c = n.child; node_in_table(m, c) && count < max_children_shown;
             c = m.nodes[static_cast<std::size_t>(c)].next, ++count)
            tree_item(kids, m, textures, c, marks);
        if (!kids.empty()) out += "\n<ul>\n" + kids + "</ul>\n";
    }
    out += "</li>\n";
}

constexpr std::string_view page_style = R"(body { font-family: sans-serif; color: #000; background: #fff; margin: 1em; }
h1 { margin: 0 0 0.5em; }
h2 { margin: 0.6em 0 0.4em; }
.columns { display: flex; flex-wrap: wrap; gap: 2em; align-items: flex-start; }
.textures { flex: 1; min-width: 300px; }
table { border-collapse: collapse; }
td, th { border: 1px solid #888; padding: 2px 8px; text-align: left; }
ul.tree, ul.tree ul { list-style: none; padding-left: 1.5em; }
img { image-rendering: pixelated; vertical-align: middle; }
.checker { display: inline-block; line-height: 0;
  background-color: #fff;
  background-image: linear-gradient(45deg, #ccc 25%, transparent 25%, transparent 75%, #ccc 75%),
                    linear-gradient(45deg, #ccc 25%, transparent 25%, transparent 75%, #ccc 75%);
  background-size: 16px 16px; background-position: 0 0, 8px 8px; }
img.thumb { background: #ccc; }
.gallery { display: flex; flex-wrap: wrap; gap: 16px; }
figure { margin: 0; padding: 8px; border: 1px solid #888; }
figcaption { font-size: 0.9em; margin-top: 6px; }
.placeholder { display: inline-block; width: 128px; height: 64px; border: 1px dashed #888; }
)";

bool is_texture_name(std::string_view name) {
    return name.size() == 14 && name.substr(0, 8) == "texture-" && name[8] >= '0' && name[8] <= '9' &&
           name[9] >= '0' && name[9] <= '9' && name.substr(10) == ".png";
}

// What an earlier run may have left in the folder.
bool is_output_name(std::string_view name) { return name == overview_page_name || is_texture_name(name); }

textures_outcome failed(textures_outcome out, std::string message) {
    out.ok = false;
    for (texture_entry& t : out.textures) t.written = false;
    out.error = std::move(message);
    return out;
}

}  // namespace

std::string texture_file_name(int index) {
    char tmp[32];
    std::snprintf(tmp, sizeof tmp, "texture-%02d.png", index);
    return tmp;
}

std::vector<texture_entry> list_textures(const model& m) {
    std::vector<std::vector<int>> used = textures_used_by(m);
    std::vector<texture_entry> list;
    for (int k = 0; k < texconfigs_in_table(m); ++k) {
        const texconfig& t = m.texconfigs[static_cast<std::size_t>(k)];
        texture_entry e;
        e.index = k;
        e.format = texture_format_name(t.format_num, t.depth);
        e.width = t.width;
        e.height = t.height;
        e.embedded = t.embedded;
        e.ptr_raw = t.ptr_raw;
        show_check c = check_showable(t);
        e.shown = c.block == show_block::none;
        e.reason = show_reason(c);
        if (e.shown) e.png = texture_file_name(k);
        e.used_by = std::move(used[static_cast<std::size_t>(k)]);
        list.push_back(std::move(e));
    }
    return list;
}

std::string html_escape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string overview_page(const model& m, std::string_view file_name, const std::vector<texture_entry>& textures,
                          page_kind kind) {
    const std::string name = html_escape(file_name);
    std::string out;
    out += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" + name +
           " textures</title>\n<style>\n";
    out += page_style;
    out += "</style>\n</head>\n<body>\n<h1>" + name + "</h1>\n<div class=\"columns\">\n<section>\n";

    out += "<h2>Parts</h2>\n";
    if (parts_in_table(m) == 0) {
        out += "<p>No parts.</p>\n";
    } else {
        out += "<table>\n<tr><th>part</th><th>node</th></tr>\n";
        for (int p = 0; p < parts_in_table(m); ++p) {
            const part_entry& e = m.parts[static_cast<std::size_t>(p)];
            const char* pname = part_name(e.part_num);
            out += "<tr><td>" + (pname ? std::string(pname) : std::to_string(e.part_num)) + "</td><td>" +
                   (e.node_id >= 0 ? std::to_string(e.node_id) : std::string("none")) + "</td></tr>\n";
        }
        out += "</table>\n";
    }

    out += "<h2>Nodes</h2>\n";
    if (node_in_table(m, m.root)) {
        node_marks marks{};
        out += "<ul class=\"tree\">\n";
        tree_item(out, m, textures, m.root, marks);
        out += "</ul>\n";
    } else {
        out += "<p>No nodes.</p>\n";
    }

    out += "</section>\n<section class=\"textures\">\n<h2>Textures</h2>\n<p>CI textures show their palette indexes in grey: the palette is not part of the "
           "texture configuration.</p>\n";
    if (kind == page_kind::unpacked)
        out += "<p>This folder holds the pictures shown here. To replace a texture, edit its picture (same size) and "
               "run <code>kestrelmod pack</code> on the folder.</p>\n";
    if (textures.empty()) out += "<p>No textures.</p>\n";
    out += "<div class=\"gallery\">\n";
    for (const texture_entry& t : textures) {
        out += "<figure id=\"texture-" + std::to_string(t.index) + "\">\n";
        out += t.shown ? "<span class=\"checker\">" + picture(t, gallery_box, "full") + "</span>\n"
                       : std::string("<span class=\"placeholder\"></span>\n");
        out += "<figcaption>texture " + std::to_string(t.index) + ": " + t.format + ", " + std::to_string(t.width) +
               "&times;" + std::to_string(t.height) + "<br>";
        out += t.embedded ? std::string("embedded") : "external pointer " + hex32(t.ptr_raw);
        if (!t.shown) out += "<br>not shown: " + html_escape(t.reason);
        out += "<br>used by nodes: " + node_list(t.used_by) + "</figcaption>\n</figure>\n";
    }
    out += "</div>\n</section>\n</div>\n</body>\n</html>\n";
    return out;
}

textures_outcome write_textures(const model& m, std::string_view file_name, const std::string& dir,
                                const temp_file_watch& watch) {
    textures_outcome out;
    out.textures = list_textures(m);

    // Everything is made before the folder is touched, so it changes in one step.
    std::vector<folder_file> files;
    for (texture_entry& t : out.textures) {
        if (!t.shown) continue;
        const texconfig& tc = m.texconfigs[static_cast<std::size_t>(t.index)];
        std::optional<std::vector<std::uint8_t>> png = png_encode(decode_texture(tc));
        if (!png) return failed(std::move(out), "could not write " + t.png);
        files.push_back(folder_file{t.png, std::move(*png)});
        t.written = true;
    }
    const std::string page = overview_page(m, file_name, out.textures);
    files.push_back(folder_file{std::string(overview_page_name), std::vector<std::uint8_t>(page.begin(), page.end())});

    const folder_outcome done = replace_folder(dir, files, is_output_name, watch);
    switch (done.failure) {
        case folder_failure::none:
            out.ok = true;
            return out;
        case folder_failure::cannot_create: return failed(std::move(out), "could not create output directory");
        case folder_failure::other_files: return failed(std::move(out), "output directory holds other files");
        case folder_failure::cannot_write: return failed(std::move(out), "could not write " + done.file);
    }
    return failed(std::move(out), "could not write " + done.file);
}

}  // namespace kestrelmod::km
