/*
 * Turns a model's texture configurations into a listing, and the listing into a folder of PNG
 * pictures with one HTML overview page. list_textures settles what can be shown or replaced and
 * which nodes use it; the page and the writing step both work from that list. The page builds its
 * node tree before its gallery, because the tree records which nodes received an anchor and the
 * gallery links to those alone. A texture's index is its place in the model's table, and it ties
 * together file names, page anchors and the printed commands.
 */
#include "texture/listing.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

#include "files/directory.hpp"
#include "texture/png_io.hpp"
#include "texture/texels.hpp"

namespace kestrelmod::km {

namespace {

// Bounds the walk along sibling links, so a chain that loops cannot keep the page growing.
constexpr int max_children_shown = 64;
constexpr std::uint32_t gallery_box = 128;   // pixels the gallery enlarges pictures towards
constexpr std::uint32_t thumbnail_box = 32;  // the node tree's thumbnails: at most this on their long side

struct shown_size {
    std::uint32_t width, height;
};

// Whole-number enlargement that brings the larger side close to `box`;
// pictures already larger keep their size.
shown_size enlarged(const texture_entry& t, std::uint32_t box) {
    const std::uint32_t side = std::max(t.width, t.height);
    // The division rounds down, so the result stays within the box: 48x32 in a box of 128 gets k =
    // 2 and becomes 96x64. A side of 200 gives 0, raised to 1, and an empty picture avoids the
    // division by zero.
    const std::uint32_t k = side == 0 ? 1 : std::max<std::uint32_t>(1, box / side);
    return {t.width * k, t.height * k};
}

// Within `box` on the long side: enlarged by the largest whole number that
// keeps it there (crisp), or scaled down to it when larger.
shown_size fitted(const texture_entry& t, std::uint32_t box) {
    const std::uint32_t side = std::max(t.width, t.height);
    if (side <= box) return enlarged(t, box);
    auto scale = [&](std::uint32_t v) {
        // Rounds to the nearest pixel, with a 64-bit product so that a large side cannot overflow.
        // For 100x30 in a box of 32, the height is (960 + 50) / 100 = 10, giving 32x10. A very
        // thin picture keeps at least one pixel: 256x2 would otherwise end with height 0.
        return std::max<std::uint32_t>(1, static_cast<std::uint32_t>((std::uint64_t{v} * box + side / 2) / side));
    };
    return {scale(t.width), scale(t.height)};
}

void put_hex32(std::string& out, std::uint32_t v) {
    char tmp[16];
    std::snprintf(tmp, sizeof tmp, "0x%08X", v);
    out += tmp;
}

// <img> of a shown texture at `size`.
void put_picture(std::string& out, const texture_entry& t, shown_size size, const char* cls) {
    out += "<img class=\"";
    out += cls;
    out += "\" src=\"";
    // Callers check t.shown first, since list_textures leaves png empty otherwise. The name needs
    // no escaping: texture_file_name builds it from fixed text and a number.
    out += t.png;
    out += "\" width=\"";
    out += std::to_string(size.width);
    out += "\" height=\"";
    out += std::to_string(size.height);
    out += "\" alt=\"texture ";
    out += std::to_string(t.index);
    out += "\">";
}

// A word for a POSIX shell: as it is when it holds only characters no shell
// treats specially, else in single quotes.
std::string shell_word(std::string_view s) {
    // An empty word is not plain, so it comes out as '' and still counts as an argument.
    const bool plain = !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("._-+/=:,@%").find(c) != std::string_view::npos;
    });
    if (plain && s.front() != '-') return std::string(s);
    std::string q = "'";
    // A single quote cannot stand inside single quotes, so the quoting is closed, an escaped quote
    // added and the quoting opened again: it's becomes 'it'\''s'.
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

using node_marks = std::array<bool, max_nodes>;

// Which nodes the tree shows: the first place each is shown carries its id,
// so the gallery can link there.
struct tree_state {
    // Nodes whose children have been listed; a second meeting shows the node without them.
    node_marks expanded{};
    // Nodes that already carry an id on the page, which must be unique there. overview_page reads
    // this after the tree is done.
    node_marks named{};
};

// For each node, the textures it uses, in index order.
std::vector<std::vector<const texture_entry*>> textures_by_node(const std::vector<texture_entry>& textures) {
    // One slot for each possible node, so tree_item can index it directly. The pointers lead into
    // `textures`, which must outlive the result and keep its elements in place.
    std::vector<std::vector<const texture_entry*>> by_node(max_nodes);
    for (const texture_entry& t : textures)
        for (int n : t.used_by)
            if (n >= 0 && n < max_nodes) by_node[static_cast<std::size_t>(n)].push_back(&t);
    return by_node;
}

// Appends the node's item and those of its children straight to `out`, so
// the page is built in time linear in its length however deep the tree.
void tree_item(std::string& out, const model& m, const std::vector<std::vector<const texture_entry*>>& by_node,
               int index, tree_state& state) {
    const std::size_t at = static_cast<std::size_t>(index);
    const model_node& n = m.nodes[at];
    out += "<li";
    // A node met again is still listed, but without an id, so links lead to its first place.
    if (!state.named[at]) {
        state.named[at] = true;
        out += " id=\"node-";
        out += std::to_string(index);
        out += "\"";
    }
    out += "><span class=\"node\">";
    out += std::to_string(index);
    out += " ";
    out += node_type_name(n.type);
    out += "</span>";
    for (int p = 0; p < parts_in_table(m); ++p) {
        const part_entry& e = m.parts[static_cast<std::size_t>(p)];
        // The first entry that names the node wins, as in the inspect report.
        if (e.node_id != index) continue;
        const char* name = part_name(e.part_num);
        out += " <span class=\"part\">part ";
        // A part without a name is shown by its number.
        if (name) out += name;
        else out += std::to_string(e.part_num);
        out += "</span>";
        break;
    }
    // Vertices and thumbnails appear for DL nodes alone, even if another node is listed as a user
    // of a texture.
    if (n.type == type_dl) {
        out += " <span class=\"verts\">";
        out += std::to_string(n.numvertices);
        out += " vertices</span>";
        for (const texture_entry* t : by_node[at]) {
            // Each thumbnail links to its texture in the gallery and shows its index.
            out += " <a class=\"thumb\" href=\"#texture-";
            out += std::to_string(t->index);
            out += "\">";
            // Both branches leave a span open, which the shared lines below fill with the index
            // and close. A texture that cannot be shown reads "texture 5" in place of the picture.
            if (t->shown) {
                put_picture(out, *t, fitted(*t, thumbnail_box), "thumb");
                out += "<span class=\"index\">";
            } else {
                out += "<span class=\"missing\">texture ";
            }
            out += std::to_string(t->index);
            out += "</span></a>";
        }
    }
    // As in the inspect report: a node with children is expanded once.
    if (n.child >= 0) {
        if (state.expanded[at]) {
            // Closes the item itself, because the return skips the common end below.
            out += " <span class=\"repeated\">(repeated)</span></li>\n";
            return;
        }
        // Set before the children are visited, so a link back to this node from below ends there
        // instead of recursing forever.
        state.expanded[at] = true;
        if (node_in_table(m, n.child)) {
            out += "\n<ul>\n";
            int count = 0;
            // Follows the sibling links until one leads outside the table or the limit is reached,
            // and lists each node with its whole subtree before moving on.
            for (int c = n.child; node_in_table(m, c) && count < max_children_shown;
                 c = m.nodes[static_cast<std::size_t>(c)].next, ++count)
                tree_item(out, m, by_node, c, state);
            out += "</ul>\n";
        }
    }
    out += "</li>\n";
}

// Placed inside the page's style element, so the folder needs no separate style sheet. The class
// names must match those written by tree_item, put_picture and overview_page. The figure:target
// rule highlights the texture that a thumbnail's link leads to.
constexpr std::string_view page_style = R"(body { font-family: sans-serif; color: #000; background: #fff; margin: 1em; }
h1 { margin: 0 0 0.5em; }
h2 { margin: 0.6em 0 0.4em; }
.columns { display: grid; grid-template-columns: minmax(0, 1fr) minmax(0, 1fr); gap: 2em; align-items: start; }
@media (max-width: 900px) { .columns { grid-template-columns: minmax(0, 1fr); } }
.nodes { overflow-x: auto; }
table { border-collapse: collapse; }
td, th { border: 1px solid #888; padding: 2px 8px; text-align: left; }
ul.tree, ul.tree ul { list-style: none; padding-left: 1em; }
ul.tree li { white-space: nowrap; }
img { image-rendering: pixelated; vertical-align: middle; }
.checker { display: inline-block; line-height: 0;
  background-color: #fff;
  background-image: linear-gradient(45deg, #ccc 25%, transparent 25%, transparent 75%, #ccc 75%),
                    linear-gradient(45deg, #ccc 25%, transparent 25%, transparent 75%, #ccc 75%);
  background-size: 16px 16px; background-position: 0 0, 8px 8px; }
img.thumb { background: #ccc; }
a.thumb { text-decoration: none; color: #000; display: inline-block; white-space: nowrap; }
a.thumb .index { font-size: 0.75em; vertical-align: super; margin-left: 1px; }
.missing { color: #888; }
.gallery { display: flex; flex-wrap: wrap; gap: 16px; }
figure { margin: 0; padding: 8px; border: 1px solid #888; }
figure:target { border-color: #06c; box-shadow: 0 0 0 2px #06c; }
figcaption { font-size: 0.9em; margin-top: 6px; }
code { font-size: 0.85em; overflow-wrap: anywhere; }
.placeholder { display: inline-block; width: 128px; height: 64px; border: 1px dashed #888; }
)";

// What an earlier run may have left in the folder.
bool is_output_name(std::string_view name) { return name == overview_page_name || is_texture_name(name); }

// Takes the outcome by value and hands it back with the listing intact. The flags are cleared
// because pictures encoded before the failure were marked as written although the folder never
// received them.
textures_outcome failed(textures_outcome out, fault why) {
    for (texture_entry& t : out.textures) t.written = false;
    out.error = std::move(why);
    return out;
}

}  // namespace

bool is_texture_name(std::string_view name) {
    // The length test comes first, so the characters at 8 and 9 exist when they are read: 8 for
    // the prefix, 2 digits and 4 for ".png". texture-07.png matches, texture-7.png does not.
    return name.size() == 14 && name.substr(0, 8) == "texture-" && name[8] >= '0' && name[8] <= '9' &&
           name[9] >= '0' && name[9] <= '9' && name.substr(10) == ".png";
}

std::string texture_file_name(int index) {
    char tmp[32];
    // Pads to two digits, so 7 gives texture-07.png. is_texture_name must change along with this
    // pattern, since it is how pictures from an earlier run are recognised.
    std::snprintf(tmp, sizeof tmp, "texture-%02d.png", index);
    return tmp;
}

std::vector<texture_entry> list_textures(const model& m) {
    // Indexed by texture. Each inner list is moved into its entry below, which works because the
    // loop visits an index once.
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
        // Three cases follow from the check: nothing blocks it, so it is shown and replaceable;
        // its data is cut short, so it is replaceable but not shown; anything else is neither.
        e.shown = c.block == show_block::none;
        e.replaceable = e.shown || c.block == show_block::cut_short;
        e.reason = show_reason(c);
        // png stays empty for a texture that is not shown.
        if (e.shown) e.png = texture_file_name(k);
        e.used_by = std::move(used[static_cast<std::size_t>(k)]);
        list.push_back(std::move(e));
    }
    return list;
}

// Gives the flags a successful write_textures would leave, without encoding a picture or touching
// a folder.
std::vector<texture_entry> listing_once_written(const model& m) {
    std::vector<texture_entry> list = list_textures(m);
    for (texture_entry& t : list) t.written = t.shown;
    return list;
}

std::string html_escape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
            // Working one character at a time means the & of an added entity is never escaped
            // again. Both kinds of quotes are covered, so the result also fits inside an attribute
            // value.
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

// Builds the whole page in one string: parts table and node tree on the left, gallery on the
// right. It looks at `shown` and not at `written`, so it can run before any file exists.
std::string overview_page(const model& m, std::string_view file_name, const std::vector<texture_entry>& textures,
                          page_kind kind) {
    const std::string name = html_escape(file_name);
    std::string out;
    out += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" + name +
           " textures</title>\n<style>\n";
    out += page_style;
    out += "</style>\n</head>\n<body>\n<h1>" + name + "</h1>\n<div class=\"columns\">\n<section class=\"nodes\">\n";

    out += "<h2>Parts</h2>\n";
    if (parts_in_table(m) == 0) {
        out += "<p>No parts.</p>\n";
    } else {
        out += "<table>\n<tr><th>part</th><th>node</th></tr>\n";
        for (int p = 0; p < parts_in_table(m); ++p) {
            const part_entry& e = m.parts[static_cast<std::size_t>(p)];
            const char* pname = part_name(e.part_num);
            // An unnamed part falls back to its number, and a negative node id reads "none".
            out += "<tr><td>" + (pname ? std::string(pname) : std::to_string(e.part_num)) + "</td><td>" +
                   (e.node_id >= 0 ? std::to_string(e.node_id) : std::string("none")) + "</td></tr>\n";
        }
        out += "</table>\n";
    }

    out += "<h2>Nodes</h2>\n";
    // Starts empty for each page and is filled by tree_item; the gallery further down needs it
    // complete. Without a root in the table it stays empty, and the gallery then links to no node.
    tree_state tree;
    if (node_in_table(m, m.root)) {
        out += "<ul class=\"tree\">\n";
        tree_item(out, m, textures_by_node(textures), m.root, tree);
        out += "</ul>\n";
    } else {
        out += "<p>No nodes.</p>\n";
    }

    // The command line that replaces a texture, with the model's file name
    // as a shell word.
    const std::string replace_prefix = "kestrelmod set-texture " + html_escape(shell_word(file_name)) + " ";
    out += "</section>\n<section class=\"textures\">\n<h2>Textures</h2>\n<p>CI textures show their palette indexes in grey: the palette is not part of the "
           "texture configuration.</p>\n";
    // The advice to edit and pack applies to an unpacked folder only.
    if (kind == page_kind::unpacked)
        out += "<p>This folder holds the pictures shown here. To replace a texture, edit its picture (same size) and "
               "run <code>kestrelmod pack</code> on the folder.</p>\n";
    if (textures.empty()) out += "<p>No textures.</p>\n";
    out += "<div class=\"gallery\">\n";
    for (const texture_entry& t : textures) {
        // The anchor that the thumbnails in the tree link to, so both must build it from the same
        // index.
        out += "<figure id=\"texture-";
        out += std::to_string(t.index);
        out += "\">\n";
        if (t.shown) {
            out += "<span class=\"checker\">";
            put_picture(out, t, enlarged(t, gallery_box), "full");
            out += "</span>\n";
        } else {
            out += "<span class=\"placeholder\"></span>\n";
        }
        out += "<figcaption>texture ";
        out += std::to_string(t.index);
        out += ": ";
        out += t.format;
        out += ", ";
        out += std::to_string(t.width);
        out += "&times;";
        out += std::to_string(t.height);
        out += "<br>";
        if (t.embedded) out += "embedded";
        else {
            out += "external pointer ";
            put_hex32(out, t.ptr_raw);
        }
        // The reason is escaped as free text, while the file name is made of characters that need
        // none.
        if (t.shown) out += "<br>file: " + t.png;
        else out += "<br>not shown: " + html_escape(t.reason);
        out += "<br>used by nodes: ";
        if (t.used_by.empty()) out += "none";
        for (std::size_t i = 0; i < t.used_by.size(); ++i) {
            const int n = t.used_by[i];
            if (i) out += ", ";
            // A node may use a texture without being reachable from the root; it then has no
            // anchor and appears as a plain number. The range test comes first because it guards
            // the lookup.
            const bool in_tree = n >= 0 && n < max_nodes && tree.named[static_cast<std::size_t>(n)];
            if (in_tree) {
                out += "<a href=\"#node-";
                out += std::to_string(n);
                out += "\">";
            }
            out += std::to_string(n);
            if (in_tree) out += "</a>";
        }
        // set-texture takes what the page shows and data cut short alike.
        if (t.replaceable) {
            out += "<br>replace: <code>" + replace_prefix;
            char kk[16];
            // Two digits, as in the picture's file name, so texture 7 is named 07 in both places.
            std::snprintf(kk, sizeof kk, "%02d", t.index);
            out += kk;
            out += " &lt;image.png&gt; &lt;output.Z&gt;</code>";
        }
        out += "</figcaption>\n</figure>\n";
    }
    out += "</div>\n</section>\n</div>\n</body>\n</html>\n";
    return out;
}

// Lists the textures, encodes those that can be shown, builds the page and hands everything to
// replace_directory together. A failure at any step returns the listing with an error and no
// texture marked as written.
textures_outcome write_textures(const model& m, std::string_view file_name, const std::string& dir,
                                const temp_file_watch& watch) {
    textures_outcome out;
    out.textures = list_textures(m);

    // Everything is made before the folder is touched, so it changes in one step.
    std::vector<directory_file> files;
    for (texture_entry& t : out.textures) {
        // Textures that cannot be shown get no file, but stay in the listing and on the page with
        // their reason.
        if (!t.shown) continue;
        const texconfig& tc = m.texconfigs[static_cast<std::size_t>(t.index)];
        std::optional<std::vector<std::uint8_t>> png = png_encode(decode_texture(tc));
        // The first picture that cannot be encoded ends the run, with the folder still as it was.
        if (!png) return failed(std::move(out), could_not_write(t.png));
        files.push_back(directory_file{t.png, std::move(*png)});
        // Provisional until the folder is replaced; failed() takes it back.
        t.written = true;
    }
    const std::string page = overview_page(m, file_name, out.textures);
    // The page travels in the same batch as the pictures it refers to, so the two are replaced
    // together.
    files.push_back(directory_file{std::string(overview_page_name), std::vector<std::uint8_t>(page.begin(), page.end())});

    // is_output_name covers the overview page and the texture pictures, so other names in the
    // folder are not claimed as output of this command.
    if (std::optional<fault> why = replace_directory(dir, files, is_output_name, watch))
        return failed(std::move(out), std::move(*why));
    return out;
}

}  // namespace kestrelmod::km
