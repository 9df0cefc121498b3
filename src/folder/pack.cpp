// pack's reading side: an unpacked folder back into a model record, with a
// message naming the file, line and column or the model.json key of the
// first problem found.
#include <algorithm>
#include <array>
#include <bit>
#include <bitset>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <type_traits>

#include "base/hex_digits.hpp"
#include "files/beneath.hpp"
#include "folder/folder.hpp"
#include "folder/json_tree.hpp"
#include "model/fields.hpp"
#include "model/limits.hpp"
#include "writer/writer.hpp"
#include "texture/png_io.hpp"
#include "texture/set_texture.hpp"

namespace kestrelmod::km {

namespace {

using kind = json_value::kind;

constexpr const char* image_too_large = "model image too large";

// A folder's refusal: what read_folder gives for anything it cannot take.
fault folder_refusal(std::string message) { return fault{error_code::folder_failed, 0, std::move(message)}; }

// ---------------------------------------------------------- hex text files

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Why line `line` (its text `l`, which starts at column 1) is no entry of
// `digits` hex digits: "FILE:LINE:COLUMN: WHAT"; empty when it is one, or blank.
std::optional<fault> line_fault(const std::string& name, std::size_t line, std::string_view l, std::size_t digits) {
    if (const std::size_t hash = l.find('#'); hash != std::string_view::npos) l = l.substr(0, hash);
    std::size_t first = 0;
    while (first < l.size() && blank(l[first])) ++first;
    std::size_t last = l.size();
    while (last > first && blank(l[last - 1])) --last;
    if (first == last) return std::nullopt;
    const auto where = [&](std::size_t i, const std::string& what) {
        return folder_refusal(name + ":" + std::to_string(line) + ":" + std::to_string(i + 1) + ": " + what);
    };
    if (last - first >= 2 && l[first] == '0' && (l[first + 1] == 'x' || l[first + 1] == 'X'))
        return where(first, "hex digits only, without 0x");
    for (std::size_t i = first; i < last; ++i)
        if (hex_digit(l[i]) < 0) return where(i, "not a hex digit");
    if (last - first != digits)
        return where(first, "expected " + std::to_string(digits) + " hex digits, found " + std::to_string(last - first));
    return std::nullopt;
}

// A reference in a list file ("01010020 @vtx:7+0x30"), resolved once the
// whole folder is read.
struct dl_reference {
    std::size_t at = 0;       // of the command's word in the decoded list
    bool texture = false;     // @tex, else @vtx
    std::int64_t target = -1;  // the node or texconfig; -1: the list's own node
    std::uint64_t offset = 0;
    // Where the '@' stands; made into "FILE:LINE:COLUMN: " only when the
    // reference is refused, as most are not.
    std::size_t line = 0;
    std::size_t column = 0;
};

// Reads a decimal (`hex` false) or hex number at `p`; false when there is none
// or it passes 2^32.
bool reference_number(const char*& p, const char* end, bool hex, std::uint64_t& out) {
    const char* start = p;
    out = 0;
    for (; p < end; ++p) {
        const int d = hex ? hex_digit(*p) : (*p >= '0' && *p <= '9' ? *p - '0' : -1);
        if (d < 0) break;
        out = out * (hex ? 16 : 10) + static_cast<unsigned>(d);
        if (out > 0xFFFFFFFFu) return false;
    }
    return p > start;
}

// A reference line: the command's first four bytes as eight hex digits, one
// space and "@vtx+0xN", "@vtx:J+0xN" or "@tex:K+0xN", then blanks or a
// comment. Its four bytes go to `o`; nothing when the line is no reference.
std::optional<dl_reference> reference_line(std::string_view l, std::uint8_t* o) {
    if (const std::size_t hash = l.find('#'); hash != std::string_view::npos) l = l.substr(0, hash);
    std::size_t first = 0;
    while (first < l.size() && blank(l[first])) ++first;
    if (l.size() - first < 10 || l[first + 8] != ' ' || l[first + 9] != '@') return std::nullopt;
    for (std::size_t b = 0; b < 4; ++b) {
        const int hi = hex_digit(l[first + 2 * b]), lo = hex_digit(l[first + 2 * b + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        o[b] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    const char* p = l.data() + first + 10;
    const char* const end = l.data() + l.size();
    dl_reference r;
    // Either case, as the hex around it.
    const auto kind_is = [&](const char* k) {
        return end - p >= 3 && (p[0] | 0x20) == k[0] && (p[1] | 0x20) == k[1] && (p[2] | 0x20) == k[2];
    };
    r.texture = kind_is("tex");
    if (!r.texture && !kind_is("vtx")) return std::nullopt;
    p += 3;
    if (p < end && *p == ':') {
        ++p;
        std::uint64_t t = 0;
        if (!reference_number(p, end, false, t)) return std::nullopt;
        r.target = static_cast<std::int64_t>(t);
    } else if (r.texture) {
        return std::nullopt;
    }
    if (end - p < 3 || p[0] != '+' || p[1] != '0' || (p[2] | 0x20) != 'x') return std::nullopt;
    p += 3;
    if (!reference_number(p, end, true, r.offset)) return std::nullopt;
    while (p < end && blank(*p)) ++p;
    if (p != end) return std::nullopt;
    r.at = first + 9;  // the column of '@', counted from 0; the caller makes it a place
    return r;
}

// One entry of `entry` bytes per line as hex digits, blank lines and
// everything after '#' ignored, decoded into `out`, which has room for half
// the text's length (a line's digits are tried there before the line is
// known to be good, and no entry takes fewer than two characters a byte).
// Each character is looked at once on the way. `fixed` is the entry size
// when it is known at compile time (the loop then unrolls), 0 otherwise.
// `last_line` becomes the line of the last entry (0 for none). Past `room`
// bytes decoded the file is more than an image holds: the decode stops
// there, and `out` needs room for only two entries more.
template <std::size_t fixed>
std::optional<fault> decode_lines_into(const std::string& name, std::string_view text, std::size_t entry,
                                             std::uint8_t* out, std::size_t room, std::size_t& written,
                                             std::size_t& last_line, std::vector<dl_reference>* refs = nullptr) {
    const std::size_t n_bytes = fixed ? fixed : entry;
    const std::size_t digits = n_bytes * 2;
    const hex_pair_table& pairs = hex_pairs();
    const char* p = text.data();
    const char* const end = p + text.size();
    std::uint8_t* o = out;
    last_line = 0;
    for (std::size_t line = 1; p < end; ++line) {
        if (static_cast<std::size_t>(o - out) > room) return folder_refusal(image_too_large);
        const char* const line_start = p;
        while (p < end && blank(*p)) ++p;
        std::size_t n = 0;
        if (static_cast<std::size_t>(end - p) >= digits) {
            // A whole entry's digits first, checked once at the end.
            int bad = 0;
            for (std::size_t b = 0; b < n_bytes; ++b) {
                const int v = hex_pair(pairs, p + 2 * b);
                bad |= v;
                o[b] = static_cast<std::uint8_t>(v);
            }
            if (bad >= 0) {
                n = n_bytes;
                p += digits;
            }
        }
        while (p < end && blank(*p)) ++p;
        if ((n == n_bytes || n == 0) && (p == end || *p == '\n' || *p == '#')) {
            o += n;
            if (n) last_line = line;
            if (p < end && *p == '#') {
                const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
                p = nl ? static_cast<const char*>(nl) : end;
            }
            if (p < end) ++p;  // the newline
            continue;
        }
        const void* nl = std::memchr(line_start, '\n', static_cast<std::size_t>(end - line_start));
        const char* line_end = nl ? static_cast<const char*>(nl) : end;
        const std::string_view whole(line_start, static_cast<std::size_t>(line_end - line_start));
        if (refs && n_bytes == dl_command_size) {
            std::optional<dl_reference> r = reference_line(whole, o);
            if (!r) {
                // Eight hex digits, a space and '@': meant as a reference.
                std::size_t first = 0;
                while (first < whole.size() && blank(whole[first])) ++first;
                if (whole.size() > first + 9 && whole[first + 8] == ' ' && whole[first + 9] == '@')
                    return folder_refusal(name + ":" + std::to_string(line) + ":" + std::to_string(first + 10) +
                                          ": not a reference (@vtx+0xN, @vtx:NODE+0xN or @tex:TEXCONFIG+0xN)");
            }
            if (r) {
                r->line = line;
                r->column = r->at + 1;
                r->at = static_cast<std::size_t>(o - out) + 4;
                std::memset(o + 4, 0, 4);
                o += n_bytes;
                last_line = line;
                refs->push_back(std::move(*r));
                p = line_end < end ? line_end + 1 : end;
                continue;
            }
        }
        if (auto fault = line_fault(name, line, whole, digits)) return fault;
        p = line_end < end ? line_end + 1 : end;
    }
    written = static_cast<std::size_t>(o - out);
    return std::nullopt;
}

// A node file's text decoded as entries of `entry` bytes: empty on success,
// with `text` replaced by the entries' bytes and `last_line` the line of the
// last entry (0 for none); else "FILE:LINE:COLUMN: WHAT", or "model image
// too large" once more than `room` bytes are decoded.
std::optional<fault> decode_lines(const std::string& name, byte_store& text, std::size_t entry, std::size_t room,
                                  std::size_t& last_line, std::vector<dl_reference>* refs = nullptr) {
    // Filled by the decode, then cut to what it wrote.
    byte_store out(std::min(text.size() / 2, room + 2 * entry));
    const std::string_view chars(reinterpret_cast<const char*>(text.data()), text.size());
    std::size_t written = 0;
    std::optional<fault> why;
    switch (entry) {
        case colour_entry_size:
            why = decode_lines_into<colour_entry_size>(name, chars, entry, out.data(), room, written, last_line);
            break;
        case dl_command_size:
            why = decode_lines_into<dl_command_size>(name, chars, entry, out.data(), room, written, last_line, refs);
            break;
        case vertex_entry_size:
            why = decode_lines_into<vertex_entry_size>(name, chars, entry, out.data(), room, written, last_line);
            break;
        default: why = decode_lines_into<0>(name, chars, entry, out.data(), room, written, last_line); break;
    }
    if (why) return why;
    out.resize(written);
    text = std::move(out);
    return std::nullopt;
}

// ------------------------------------------------------------- model.json

// Why `n` names no node of a table of `count`, or empty when it names one or
// is -1 (none).
std::string node_ref_fault(std::int64_t n, std::int64_t count) {
    if (n >= -1 && n < count) return {};
    return std::to_string(n) + " names no node" +
           (count ? " (ids are 0 to " + std::to_string(count - 1) + ", -1 for none)" : " (there are no nodes; -1 for none)");
}

constexpr const char* unknown_key = "unknown key";

std::string key_message(const std::string& path, const std::string& what) {
    return std::string(model_json_name) + ": " + path + ": " + what;
}

// The keys an object of model.json must and may hold.
struct key_set {
    std::array<const char*, 24> required{};
    std::array<const char*, 8> optional{};
    std::size_t nrequired = 0;
    std::size_t noptional = 0;

    key_set& need(const char* k) {
        if (nrequired < required.size()) required[nrequired++] = k;
        return *this;
    }
    key_set& allow(const char* k) {
        if (noptional < optional.size()) optional[noptional++] = k;
        return *this;
    }
    // A key this form of the folder does not have.
    key_set& drop(std::string_view k) {
        const auto without = [&](auto& list, std::size_t& n) {
            std::size_t kept = 0;
            for (std::size_t i = 0; i < n && i < list.size(); ++i)
                if (list[i] != k) list[kept++] = list[i];
            n = kept;
        };
        without(required, nrequired);
        without(optional, noptional);
        return *this;
    }
};

// The keys of a record's object: `k`'s, then every field and block model.json
// shows; the values written for reading may be left out.
template <class Visit, class Record>
key_set described_keys(Visit visit, Record& r, key_set k = {}) {
    visit(
        r, [&](const field_info& f, const auto&) {
            if (in_json(f.where)) k.need(f.key);
        },
        [&](const derived_info& d) {
            if (!in_json(d.where)) return;
            if (for_reading(d.what))
                k.allow(d.key);
            else if (d.what == derived::texdata)  // a picture or hex, for embedded textures only
                k.allow("png").allow("texdata");
            else
                k.need(d.key);
        },
        [&](const block_info& b, const auto&) { k.need(b.key); });
    return k;
}

// The visits of fields.hpp as values, to pass to the walks above.
constexpr auto modeldef_walk = [](auto& r, auto&&... fn) { visit_modeldef(r, fn...); };
constexpr auto node_walk = [](auto& r, auto&&... fn) { visit_node_record(r, fn...); };
constexpr auto type_walk = [](auto& r, auto&&... fn) { visit_type_data(r, fn...); };
constexpr auto part_walk = [](auto& r, auto&&... fn) { visit_part(r, fn...); };
constexpr auto texconfig_walk = [](auto& r, auto&&... fn) { visit_texconfig(r, fn...); };

// The keys of each object of model.json, as the reader takes it and as the
// parser checks it.
key_set root_keys() {
    return key_set{}.need("modeldef").need("root").need("nodes").need("parts").need("texconfigs").allow("folder_version");
}
key_set node_keys(model_node& n) { return described_keys(node_walk, n, key_set{}.need("id")).need("rodata").allow("past_end"); }
key_set raw_rodata_keys() { return key_set{}.need("raw_rodata"); }
key_set texconfig_keys(texconfig& t) { return described_keys(texconfig_walk, t, key_set{}.need("index")); }
key_set share_keys() { return key_set{}.need("texconfig").need("offset"); }

// What model.json may hold, from the key sets above: a key no object of a
// model holds is refused while parsing, where it appears, and so is nesting
// deeper than these shapes. An object-valued key gets its shape here.
struct model_json_shapes {
    json_shape root, modeldef, nodes, node, rodata, parts, part, texconfigs, entry, share;
    json_shape three_numbers{json_value::kind::array, {}, {}, nullptr};
    json_shape hex{json_value::kind::string, {}, {}, nullptr};  // bytes as hex, as long as an image

    // Every key of `k`, a field of three bytes holding three numbers.
    void add(json_shape& to, const key_set& k) {
        for (std::size_t i = 0; i < k.nrequired; ++i) to.key(k.required[i]);
        for (std::size_t i = 0; i < k.noptional; ++i) to.key(k.optional[i]);
    }
    template <class Visit, class Record>
    void lists_of_three(json_shape& to, Visit visit, Record& r) {
        visit(r, [&](const field_info& f, const auto&) {
            if (in_json(f.where) && f.store == storage::u8x3) to.key(f.key, &three_numbers);
        });
    }

    model_json_shapes() {
        auto m = std::make_unique<model>();
        lists_of_three(modeldef, modeldef_walk, *m);
        add(modeldef, described_keys(modeldef_walk, *m));
        model_node n = blank_node(0);
        lists_of_three(node, node_walk, n);
        add(node, node_keys(n));
        node.key("rodata", &rodata);
        // A node's data holds the keys of its type: any type's may appear.
        for (unsigned type = 0; type < 256; ++type) {
            if (!has_described_data(type)) continue;
            n.type = static_cast<decltype(n.type)>(type);
            lists_of_three(rodata, type_walk, n);
            add(rodata, described_keys(type_walk, n));
        }
        add(rodata, raw_rodata_keys());
        rodata.key("raw_rodata", &hex);
        part_entry p{};
        lists_of_three(part, part_walk, p);
        add(part, described_keys(part_walk, p));
        texconfig t{};
        lists_of_three(entry, texconfig_walk, t);
        add(entry, texconfig_keys(t));
        entry.key("texdata", &hex);
        add(share, share_keys());
        entry.key("shares", &share);
        nodes = {json_value::kind::array, {}, {}, &node, max_nodes};
        parts = {json_value::kind::array, {}, {}, &part};
        texconfigs = {json_value::kind::array, {}, {}, &entry};
        root.key("modeldef", &modeldef).key("nodes", &nodes).key("parts", &parts).key("texconfigs", &texconfigs);
        add(root, root_keys());
    }
};

const json_shape& model_json_shape() {
    static const model_json_shapes shapes;
    return shapes.root;
}

struct json_reader {
    folder_access& access;
    model& m;
    fault error;  // folder_failed: why the folder is not taken
    int node_count = 0;
    int version = 1;  // of the folder's form
    std::string warnings;  // one line per picture stored differently, in texconfig order
    // What a write will not keep as the folder says, or will add: said
    // where the key or file is read, whether the folder is taken or not.
    std::string kept_warnings;

    std::uint64_t block_bytes = 0;  // bytes of the blocks read so far
    // The list files holding references, to resolve once everything is read.
    struct referring_list {
        std::shared_ptr<byte_store> store;
        int node = 0;
        bool opaque = true;
        std::vector<dl_reference> refs;
        std::string name;  // of the file, for a refused reference's place
    };
    std::vector<referring_list> lists;
    // Each texconfig's "shares" of a version-2 folder, placed once all are read.
    struct texdata_share {
        bool given = false;
        std::int64_t texconfig = 0;
        std::int64_t offset = 0;
    };
    std::array<texdata_share, max_texconfigs> shares{};
    std::size_t texconfig_count = 0;

    bool fail(const std::string& path, const std::string& what) {
        error = folder_refusal(key_message(path, what));
        return false;
    }

    // Bytes of blocks past which no file can be written.
    static constexpr std::uint64_t most_block_bytes = std::uint64_t{16} * 1024 * 1024;

    // Counts `n` more bytes of blocks: once they pass what one image holds,
    // no file can be written, which is said before anything else.
    bool count_block(std::uint64_t n) {
        block_bytes += n;
        if (block_bytes <= most_block_bytes) return true;
        error = folder_refusal(image_too_large);
        return false;
    }

    static const char* kind_name(kind k) {
        switch (k) {
            case kind::null: return "null";
            case kind::boolean: return "a boolean";
            case kind::number: return "a number";
            case kind::string: return "a string";
            case kind::array: return "an array";
            case kind::object: return "an object";
        }
        return "";
    }

    bool expect(const json_value& v, kind k, const std::string& path) {
        if (v.type == k) return true;
        return fail(path, std::string("must be ") + kind_name(k) + ", not " + kind_name(v.type));
    }

    // An object's keys: every one must be known; `required` ones present.
    bool keys(const json_value& obj, const std::string& path, std::span<const char* const> required,
              std::span<const char* const> optional = {}) {
        if (!expect(obj, kind::object, path)) return false;
        // The first letters are compared first: most names differ there.
        const auto is = [](const std::string& k, const char* name) { return k[0] == name[0] && k == name; };
        for (const std::string& k : obj.keys) {
            bool known = false;
            for (const char* r : required) known = known || is(k, r);
            for (const char* o : optional) known = known || is(k, o);
            if (!known) return fail(join(path, k), unknown_key);
        }
        for (const char* r : required)
            if (!find(obj, r)) return fail(join(path, r), "missing");
        return true;
    }

    bool keys(const json_value& obj, const std::string& path, const key_set& k) {
        return keys(obj, path, std::span(k.required.data(), k.nrequired), std::span(k.optional.data(), k.noptional));
    }

    static std::string join(const std::string& path, std::string_view k) {
        if (path.empty()) return std::string(k);
        std::string out;
        out.reserve(path.size() + 1 + k.size());
        out.append(path).append(1, '.').append(k);
        return out;
    }
    static std::string at(const std::string& path, std::size_t i) { return path + "[" + std::to_string(i) + "]"; }

    static const json_value* find(const json_value& obj, std::string_view k) {
        for (std::size_t i = 0; i < obj.keys.size(); ++i)
            if (obj.keys[i] == k) return &obj.values[i];
        return nullptr;
    }

    // Whether `v` is an integer within [lo, hi], then in `out`.
    static bool whole_number(const json_value& v, std::int64_t lo, std::int64_t hi, std::int64_t& out) {
        if (v.type != kind::number || v.text.find_first_of(".eE") != std::string::npos) return false;
        std::int64_t n = 0;
        const char* b = v.text.data();
        const char* e = b + v.text.size();
        const auto r = std::from_chars(b, e, n);
        if (r.ec != std::errc() || r.ptr != e || n < lo || n > hi) return false;
        out = n;
        return true;
    }

    // An integer within [lo, hi].
    bool integer(const json_value& v, const std::string& path, std::int64_t lo, std::int64_t hi, std::int64_t& out) {
        if (whole_number(v, lo, hi, out)) return true;
        if (!expect(v, kind::number, path)) return false;
        if (v.text.find_first_of(".eE") != std::string::npos) return fail(path, "must be an integer, not " + v.text);
        return fail(path, v.text + " is outside " + std::to_string(lo) + " to " + std::to_string(hi));
    }

    // The same for key `k` of the object at `path`, whose full path is made
    // only for a refusal: most values are good.
    bool integer(const json_value& v, const std::string& path, std::string_view k, std::int64_t lo, std::int64_t hi,
                 std::int64_t& out) {
        return whole_number(v, lo, hi, out) || integer(v, join(path, k), lo, hi, out);
    }

    // A field of `bits` bits, given signed or unsigned.
    // A described field of the record: numbers within their stored bits,
    // given signed or unsigned; node links naming a node or none; floats in
    // either form; three bytes as an array of three numbers.
    template <class T>
    bool field(const json_value& obj, const std::string& path, const field_info& f, T& out) {
        if constexpr (std::is_same_v<T, float>) {
            return float_field(obj, path, f.key, out);
        } else if constexpr (std::is_same_v<T, std::array<std::uint8_t, 3>>) {
            const json_value& list = *find(obj, f.key);
            const std::string list_path = join(path, f.key);
            if (!expect(list, kind::array, list_path)) return false;
            if (list.items.size() != out.size()) return fail(list_path, "must hold 3 numbers");
            for (std::size_t b = 0; b < out.size(); ++b) {
                std::int64_t n = 0;
                if (!integer(list.items[b], at(list_path, b), -128, 255, n)) return false;
                out[b] = static_cast<std::uint8_t>(n);
            }
            return true;
        } else {
            if constexpr (std::is_same_v<T, std::int32_t>)
                if (is_node_ref(f.store)) return node_ref(obj, path, f.key, out);
            const int bits = stored_bits(f.store);
            const std::int64_t lo = f.store == storage::type_number ? 0 : -(std::int64_t{1} << (bits - 1));
            const std::int64_t hi = f.store == storage::type_number ? 255 : (std::int64_t{1} << bits) - 1;
            std::int64_t n = 0;
            if (!integer(*find(obj, f.key), path, f.key, lo, hi, n)) return false;
            out = static_cast<T>(static_cast<std::uint64_t>(n));
            return true;
        }
    }

    // Reads every described field of `r` that model.json holds, in order;
    // false at the first that cannot be used.
    // `skip` names a field this object does not hold.
    template <class Visit, class Record>
    bool fields(const json_value& obj, const std::string& path, Visit visit, Record& r, const char* skip = nullptr) {
        bool ok = true;
        visit(r, [&](const field_info& f, auto& v) {
            if (ok && in_json(f.where) && f.key != skip) ok = field(obj, path, f, v);
        });
        return ok;
    }


    bool node_ref(const json_value& obj, const std::string& path, const char* k, std::int32_t& out) {
        std::int64_t n = 0;
        if (!integer(*find(obj, k), path, k, INT32_MIN, INT32_MAX, n)) return false;
        if (std::string why = node_ref_fault(n, node_count); !why.empty()) return fail(join(path, k), why);
        out = static_cast<std::int32_t>(n);
        return true;
    }

    bool float_field(const json_value& obj, const std::string& path, const char* k, float& out) {
        const json_value& v = *find(obj, k);
        const std::string p = join(path, k);
        if (v.type == kind::string) {
            const std::string& s = v.text;
            std::uint32_t bits = 0;
            const bool hex = s.size() == 10 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
            for (std::size_t i = 2; hex && i < s.size(); ++i) {
                if (hex_digit(s[i]) < 0) return fail(p, "\"" + s + "\" is not 0x and eight hex digits");
                bits = bits << 4 | static_cast<std::uint32_t>(hex_digit(s[i]));
            }
            if (!hex) {
                double d = 0;
                const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
                if (!s.empty() && ec == std::errc() && end == s.data() + s.size())
                    return fail(p, "a number is expected (remove the quotes)");
                return fail(p, "\"" + s + "\" is not 0x and eight hex digits");
            }
            out = std::bit_cast<float>(bits);
            return true;
        }
        if (v.type != kind::number) return fail(p, std::string("must be a number or a \"0x\" string, not ") + kind_name(v.type));
        const char* b = v.text.data();
        const char* e = b + v.text.size();
        float f = 0;
        const auto r = std::from_chars(b, e, f);
        if (r.ec != std::errc() || r.ptr != e) return fail(p, v.text + " is outside the range of a float");
        out = f;
        return true;
    }

    // A "for reading" value: when given, it must be what it follows from.
    bool agrees(const json_value& obj, const std::string& path, const char* k, const char* expected,
                const std::string& from) {
        const json_value* v = find(obj, k);
        if (!v) return true;
        if (expected ? (v->type == kind::string && v->text == expected) : v->type == kind::null) return true;
        return fail(join(path, k), std::string("must be ") + (expected ? "\"" + std::string(expected) + "\"" : "null") +
                                       " to agree with " + from);
    }

    bool hex_string(const json_value& v, const std::string& path, std::vector<std::uint8_t>& out) {
        if (!expect(v, kind::string, path)) return false;
        const std::string& s = v.text;
        if (!count_block((s.size() + v.dropped) / 2)) return false;
        // Hex the parse did not keep passes what an image holds with the
        // hex before it, whatever was read first.
        if (v.dropped) return count_block(most_block_bytes + 1);
        if (s.size() % 2) return fail(path, "holds an odd number of hex digits");
        out.reserve(s.size() / 2);
        for (std::size_t i = 0; i < s.size(); i += 2) {
            if (hex_digit(s[i]) < 0 || hex_digit(s[i + 1]) < 0)
                return fail(path, "character " + std::to_string(hex_digit(s[i]) < 0 ? i + 1 : i + 2) + " is not a hex digit");
            out.push_back(static_cast<std::uint8_t>(hex_digit(s[i]) << 4 | hex_digit(s[i + 1])));
        }
        return true;
    }

    // A node file named by `k`: null for none, else its entries decoded. The
    // display lists of node `list_of` (-1 for other files) may hold
    // references in a version-2 folder. `last_line`: the line of the file's
    // last entry (0 for none).
    bool node_file(const json_value& obj, const std::string& path, const char* k, std::size_t entry, byte_block& out,
                   std::size_t& last_line, int list_of = -1, bool opaque = true) {
        const json_value& v = *find(obj, k);
        if (v.type == kind::null) return true;
        if (v.type != kind::string)
            return fail(join(path, k), std::string("must be a file name or null, not ") + kind_name(v.type));
        fault why;
        std::optional<byte_store> text = read_beneath(access, v.text, why);
        if (!text) return fail(join(path, k), why.message);
        std::vector<dl_reference> refs;
        const auto room = static_cast<std::size_t>(most_block_bytes - std::min(block_bytes, most_block_bytes));
        if (auto bad = decode_lines(v.text, *text, entry, room, last_line,
                                    list_of >= 0 && version >= folder_version ? &refs : nullptr)) {
            error = std::move(*bad);
            return false;
        }
        if (!count_block(text->size())) return false;
        const auto length = static_cast<std::uint32_t>(text->size());
        auto store = std::make_shared<byte_store>(std::move(*text));
        out = share_block(store, 0, length);
        if (!refs.empty()) lists.push_back(referring_list{std::move(store), list_of, opaque, std::move(refs), v.text});
        return true;
    }

    // Each reference is kept as what it names, for the write to give the
    // address of that byte where it places it; the word itself stays 0.
    // The record then maps no other word to a block, whatever its value.
    bool resolve_references() {
        m.references_only = true;
        std::array<std::int32_t, max_nodes> order{};
        std::int32_t count = 0;
        collect_written_nodes(m, order, count);
        std::bitset<max_nodes> written;
        for (std::int32_t i = 0; i < count; ++i) written[static_cast<std::size_t>(order[static_cast<std::size_t>(i)])] = true;
        for (const referring_list& l : lists)
            for (const dl_reference& r : l.refs) {
                const std::uint8_t op = (*l.store)[r.at - 4];
                const auto refuse = [&](const std::string& why) {
                    error = folder_refusal(l.name + ":" + std::to_string(r.line) + ":" + std::to_string(r.column) +
                                           ": " + why);
                    return false;
                };
                std::uint64_t length = 0;
                std::int64_t j = r.target;  // the node or texconfig whose bytes are named
                if (!r.texture) {
                    if (op != cmd_vertex) return refuse("@vtx is taken only by a vertex command (first byte 01)");
                    if (j < 0) j = l.node;
                    const model_node* n = j < m.num_nodes ? &m.nodes[static_cast<std::size_t>(j)] : nullptr;
                    if (!n || n->type != type_dl || !n->vertices.present || n->vertices.length == 0)
                        return refuse("node " + std::to_string(j) + " has no vertex block");
                    // A node only a link past the image end reaches is not written, nor its block.
                    if (!written[static_cast<std::size_t>(j)])
                        return refuse("node " + std::to_string(j) + " is not written, so neither is its vertex block");
                    length = n->vertices.length;
                } else {
                    if (op != cmd_settimg) return refuse("@tex is taken only by G_SETTIMG (first byte fd)");
                    const texconfig* t =
                        r.target < m.numtexconfigs ? &m.texconfigs[static_cast<std::size_t>(r.target)] : nullptr;
                    if (!t || !t->embedded || !t->texdata.present || t->texdata.length == 0)
                        return refuse("texconfig " + std::to_string(r.target) + " has no embedded data");
                    length = t->texdata.length;
                }
                if (r.offset >= length) {
                    char hex[32];
                    std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(r.offset));
                    const std::string whose = r.texture ? "texconfig " + std::to_string(j) + "'s "
                                                        : "node " + std::to_string(j) + "'s vertex block of ";
                    return refuse(std::string("offset ") + hex + " is past the end of " + whose + std::to_string(length) +
                                  " bytes");
                }
                m.references.push_back(list_reference{l.node, l.opaque, static_cast<std::uint32_t>((r.at - 4) / dl_command_size),
                                                      r.texture, static_cast<std::int32_t>(j),
                                                      static_cast<std::uint32_t>(r.offset)});
            }
        // Read node by node, opaque list first, so already in order.
        return true;
    }

    // Where each embedded texture's data is taken to lie, now that the
    // folder holds no addresses: every texconfig sharing none gets a range
    // of its own, wide enough for those that share its data, and each of
    // those lies at its offset into it. The writer groups the data by these
    // ranges as it would the ranges read from a file.
    bool place_texture_data() {
        const int nt = m.numtexconfigs;
        const auto share_path = [](int k, const char* key) {
            return "texconfigs[" + std::to_string(k) + "].shares" + (key ? std::string(".") + key : std::string());
        };
        const auto has_data = [](const texconfig& t) { return t.embedded && t.texdata.present && t.texdata.length != 0; };
        for (int k = 0; k < nt; ++k) {
            const texdata_share& s = shares[static_cast<std::size_t>(k)];
            if (!s.given) continue;
            const auto j = static_cast<std::size_t>(s.texconfig);
            if (shares[j].given)
                return fail(share_path(k, "texconfig"), "texconfig " + std::to_string(j) + " shares texconfig " +
                                                            std::to_string(shares[j].texconfig) + "'s data itself; name texconfig " +
                                                            std::to_string(shares[j].texconfig));
            if (!has_data(m.texconfigs[j]))
                return fail(share_path(k, "texconfig"), "texconfig " + std::to_string(j) + " has no embedded data");
        }
        // Each texconfig naming J must reach J's data through data that
        // overlaps, as one group: the first that does not is refused.
        std::bitset<max_texconfigs> reached;
        for (int j = 0; j < nt; ++j) {
            if (shares[static_cast<std::size_t>(j)].given) continue;
            reached[static_cast<std::size_t>(j)] = true;
            for (bool grew = true; grew;) {
                grew = false;
                for (int k = 0; k < nt; ++k) {
                    const texdata_share& s = shares[static_cast<std::size_t>(k)];
                    if (!s.given || s.texconfig != j || reached[static_cast<std::size_t>(k)]) continue;
                    const std::uint64_t from = static_cast<std::uint64_t>(s.offset);
                    const std::uint64_t to = from + m.texconfigs[static_cast<std::size_t>(k)].texdata.length;
                    for (int x = 0; x < nt && !reached[static_cast<std::size_t>(k)]; ++x) {
                        if (!reached[static_cast<std::size_t>(x)]) continue;
                        const texdata_share& sx = shares[static_cast<std::size_t>(x)];
                        if (x != j && (!sx.given || sx.texconfig != j)) continue;
                        const std::uint64_t xf = x == j ? 0 : static_cast<std::uint64_t>(sx.offset);
                        const std::uint64_t xt = xf + m.texconfigs[static_cast<std::size_t>(x)].texdata.length;
                        if (from < xt && xf < to && from < to) reached[static_cast<std::size_t>(k)] = grew = true;
                    }
                }
            }
        }
        for (int k = 0; k < nt; ++k) {
            const texdata_share& s = shares[static_cast<std::size_t>(k)];
            if (s.given && !reached[static_cast<std::size_t>(k)])
                return fail(share_path(k, "offset"), std::to_string(s.offset) + " puts the data where it shares no byte with texconfig " +
                                                         std::to_string(s.texconfig) + " or another texconfig sharing its data");
        }
        std::array<std::uint64_t, max_texconfigs> origin{};
        std::uint64_t next = 0;
        for (int j = 0; j < nt; ++j) {
            const texconfig& t = m.texconfigs[static_cast<std::size_t>(j)];
            if (!t.embedded || !t.texdata.present || shares[static_cast<std::size_t>(j)].given) continue;
            std::uint64_t span = t.texdata.length;
            for (int k = 0; k < nt; ++k) {
                const texdata_share& s = shares[static_cast<std::size_t>(k)];
                if (s.given && s.texconfig == j)
                    span = std::max(span, static_cast<std::uint64_t>(s.offset) + m.texconfigs[static_cast<std::size_t>(k)].texdata.length);
            }
            origin[static_cast<std::size_t>(j)] = next;
            next += span;
        }
        // More data than one image holds (large pictures count only here).
        if (next > std::uint64_t{address_offset_mask} + 1) {
            error = folder_refusal(image_too_large);
            return false;
        }
        for (int k = 0; k < nt; ++k) {
            texconfig& t = m.texconfigs[static_cast<std::size_t>(k)];
            if (!t.embedded || !t.texdata.present) continue;
            const texdata_share& s = shares[static_cast<std::size_t>(k)];
            const std::uint64_t at = s.given ? origin[static_cast<std::size_t>(s.texconfig)] + static_cast<std::uint64_t>(s.offset)
                                             : origin[static_cast<std::size_t>(k)];
            t.has_texdata_origin = true;
            t.texdata_origin = static_cast<std::uint32_t>(at) & address_offset_mask;
            t.ptr_raw = segment_base | t.texdata_origin;
        }
        return true;
    }

    bool counted_file(const json_value& obj, const std::string& path, const char* k, std::uint32_t entry,
                      std::int64_t count, byte_block& out) {
        std::size_t last_line = 0;
        if (!node_file(obj, path, k, entry, out, last_line)) return false;
        if (!out.present || block_matches_count(out.length, entry, count)) return true;
        return fail(join(path, k), "'" + find(obj, k)->text + "' " + block_count_message(out.length / entry, k, count));
    }

    // The values written for reading, checked once the fields they follow
    // from are read; `agree` names each one's expected value and source.
    template <class Visit, class Record, class Agree>
    bool for_reading_values(Visit visit, Record& r, Agree&& agree) {
        bool ok = true;
        visit(r, no_call{}, [&](const derived_info& d) {
            if (ok && in_json(d.where) && for_reading(d.what)) ok = agree(d);
        });
        return ok;
    }

    bool rodata(const json_value& v, const std::string& path, model_node& n) {
        if (!has_described_data(n.type)) {
            if (v.type == kind::null) return true;
            if (!keys(v, path, raw_rodata_keys())) return false;
            std::vector<std::uint8_t> raw;
            if (!hex_string(*find(v, "raw_rodata"), join(path, "raw_rodata"), raw)) return false;
            if (!opaque_rodata_fits(raw.size())) return fail(join(path, "raw_rodata"), opaque_rodata_message(raw.size()));
            // A version-2 folder shows only what a write keeps, so more is
            // an edit that would vanish; the first form showed all 64.
            if (n.type == type_position && !position_rodata_kept(raw.size())) {
                if (version >= folder_version)
                    return fail(join(path, "raw_rodata"),
                                "a POSITION node keeps at most " + std::to_string(position_rodata_size) + " bytes");
                kept_warnings += "warning: " + key_message(join(path, "raw_rodata"), "bytes after the 24th are not written\n");
            }
            n.raw_rodata = make_block(raw);
            return true;
        }
        // A version-2 folder names vertex blocks, never their addresses.
        const bool names_blocks = version >= folder_version;
        key_set k = described_keys(type_walk, n);
        if (names_blocks) k.drop("vertex_origin");
        if (!keys(v, path, k) || !fields(v, path, type_walk, n)) return false;
        bool ok = true;
        visit_type_data(
            n, no_call{},
            [&](const derived_info& d) {
                if (!ok || names_blocks || d.what != derived::vertex_origin) return;
                const json_value& origin = *find(v, d.key);
                if (origin.type == kind::null) return;
                std::int64_t o = 0;
                ok = integer(origin, path, d.key, 0, address_offset_mask, o);
                n.has_vertex_origin = true;
                n.vertex_origin = static_cast<std::uint32_t>(o);
            },
            [&](const block_info& b, byte_block& block) {
                if (!ok) return;
                if (!b.entry_word) {
                    std::size_t last_line = 0;
                    ok = node_file(v, path, b.key, b.entry_size, block, last_line, n.id, b.which == dl_block::opagdl);
                    if (!ok || !block.present || !list_needs_end(block) || block.length < dl_command_size) return;
                    // A version-2 folder shows each list as written, end
                    // command included: a list without one was cut by hand.
                    const std::string& file = find(v, b.key)->text;
                    if (version >= folder_version) {
                        error = folder_refusal(file + ":" + std::to_string(last_line) +
                                               ":1: the list does not end with an end command");
                        ok = false;
                    } else {
                        kept_warnings +=
                            "warning: " + file + ": the list does not end with an end command; one is added\n";
                    }
                    return;
                }
                ok = counted_file(v, path, b.key, b.entry_size, block_entries(n, b.which), block);
            });
        return ok;
    }

    bool node(const json_value& v, const std::string& path, int i) {
        model_node& n = m.nodes[static_cast<std::size_t>(i)];
        n = blank_node(i);
        if (!keys(v, path, node_keys(n))) return false;
        std::int64_t id = 0;
        if (!integer(*find(v, "id"), path, "id", INT32_MIN, INT32_MAX, id)) return false;
        if (id != i) return fail(join(path, "id"), "must be " + std::to_string(i) + ": ids count 0, 1, 2, ... in order");
        if (const json_value* past = find(v, "past_end")) {
            if (!expect(*past, kind::boolean, join(path, "past_end"))) return false;
            n.past_end = past->flag;
        }
        return fields(v, path, node_walk, n) &&
               for_reading_values(node_walk, n, [&](const derived_info& d) {
                   return agrees(v, path, d.key, node_type_name(n.type), "type_num " + std::to_string(n.type));
               }) &&
               rodata(*find(v, "rodata"), join(path, "rodata"), n);
    }

    bool part(const json_value& v, const std::string& path, int i) {
        part_entry& p = m.parts[static_cast<std::size_t>(i)];
        p = part_entry{};
        return keys(v, path, described_keys(part_walk, p)) && fields(v, path, part_walk, p) &&
               for_reading_values(part_walk, p, [&](const derived_info& d) {
                   return agrees(v, path, d.key, part_name(p.part_num), "part_num " + std::to_string(shown_number(storage::part_number, p.part_num)));
               });
    }

    bool texconfig_entry(const json_value& v, const std::string& path, int k) {
        texconfig& t = m.texconfigs[static_cast<std::size_t>(k)];
        t = texconfig{};
        t.index = k;
        key_set known = texconfig_keys(t);
        // In a version-2 folder an embedded texture with data has no address:
        // its picture or hex is the data, and "shares" says where it lies in
        // another's. Only what names something outside the file keeps ptr_raw.
        bool holds_data = false;
        if (version >= folder_version) {
            const json_value* e = v.type == kind::object ? find(v, "embedded") : nullptr;
            const json_value* data = v.type == kind::object ? find(v, "texdata") : nullptr;
            // Without data given, a ptr_raw given says what the texture is.
            const bool no_data = data ? data->type == kind::null : !find(v, "png") && find(v, "ptr_raw");
            holds_data = e && e->type == kind::boolean && e->flag && !no_data;
            if (holds_data) known.drop("ptr_raw").allow("shares");
        }
        if (!keys(v, path, known)) return false;
        std::int64_t index = 0;
        if (!integer(*find(v, "index"), path, "index", INT32_MIN, INT32_MAX, index)) return false;
        if (index != k) return fail(join(path, "index"), "must be " + std::to_string(k) + ": indexes count 0, 1, 2, ... in order");
        if (!fields(v, path, texconfig_walk, t, holds_data ? "ptr_raw" : nullptr)) return false;
        t.embedded = holds_data || (t.ptr_raw >> 24) == embedded_segment;
        if (const json_value* s = holds_data ? find(v, "shares") : nullptr; s && !share(*s, join(path, "shares"), k))
            return false;
        const bool agreed = for_reading_values(texconfig_walk, t, [&](const derived_info& d) {
            if (d.what == derived::format)
                return agrees(v, path, d.key, texture_format_name(t.format_num, t.depth), "format_num and depth");
            const json_value* e = find(v, d.key);
            if (!e || (e->type == kind::boolean && e->flag == t.embedded)) return true;
            return fail(join(path, d.key), std::string("must be ") + (t.embedded ? "true" : "false") + " to agree with ptr_raw");
        });
        if (!agreed) return false;
        const json_value* png = find(v, "png");
        const json_value* texdata = find(v, "texdata");
        if (!t.embedded) {
            if (png || texdata) return fail(join(path, png ? "png" : "texdata"), "only an embedded texture has data");
            return true;
        }
        if (png && texdata) return fail(join(path, "texdata"), "give png or texdata, not both");
        if (!png && !texdata) return fail(join(path, "texdata"), "missing (or png)");
        t.has_texdata_origin = true;
        t.texdata_origin = t.ptr_raw & address_offset_mask;
        if (texdata) {
            if (texdata->type == kind::null) return true;
            std::vector<std::uint8_t> bytes;
            if (!hex_string(*texdata, join(path, "texdata"), bytes)) return false;
            t.texdata = make_block(bytes);
            return true;
        }
        return picture(*png, join(path, "png"), k);
    }

    // "shares": {"texconfig": J, "offset": N}, J another texconfig.
    bool share(const json_value& v, const std::string& path, int k) {
        if (!keys(v, path, share_keys())) return false;
        texdata_share& s = shares[static_cast<std::size_t>(k)];
        if (!integer(*find(v, "texconfig"), path, "texconfig", INT32_MIN, INT32_MAX, s.texconfig) ||
            !integer(*find(v, "offset"), path, "offset", 0, address_offset_mask, s.offset))
            return false;
        const std::string at = join(path, "texconfig");
        if (s.texconfig < 0 || static_cast<std::size_t>(s.texconfig) >= texconfig_count)
            return fail(at, std::to_string(s.texconfig) + " names no texconfig (indexes are 0 to " +
                                std::to_string(texconfig_count - 1) + ")");
        if (s.texconfig == k) return fail(at, "names this texconfig itself");
        s.given = true;
        return true;
    }

    // The texture's data encoded from its picture, with set-texture's checks
    // and pixel rules; the header is read first, so a picture of the wrong
    // size is refused unread.
    bool picture(const json_value& v, const std::string& path, int k) {
        if (!expect(v, kind::string, path)) return false;
        m.numtexconfigs = k + 1;  // the checks look the texture up by index
        set_texture_result r = check_set_texture_target(m, std::to_string(k));
        if (r.ok()) {
            fault why;
            std::optional<byte_store> header = read_beneath(access, v.text, why, png_header_bytes);
            if (!header) return fail(path, why.message);
            const std::optional<png_size> size = png_read_size(*header);
            std::optional<byte_store> whole;
            if (size && size->width == r.texture_width && size->height == r.texture_height) {
                whole = read_beneath(access, v.text, why);
                if (!whole) return fail(path, why.message);
            }
            set_texture_picture(m, r, v.text, whole ? *whole : *header);
            if (r.ok()) warnings += picture_warnings(r);
        }
        if (r.ok()) return true;
        std::string message = set_texture_refusal(r, false)->message;
        static constexpr std::string_view prefix = "set-texture: ";
        if (message.starts_with(prefix)) message.erase(0, prefix.size());
        return fail(path, message);
    }

    bool read(const json_value& root) {
        if (!keys(root, "", root_keys())) {
            if (root.type != kind::object)
                error = folder_refusal(std::string(model_json_name) + ": must hold one JSON object");
            return false;
        }
        // Without a mark: the first form, read as it always was.
        if (const json_value* mark = find(root, "folder_version")) {
            if (!expect(*mark, kind::number, "folder_version")) return false;
            if (mark->text != std::to_string(folder_version))
                return fail("folder_version", mark->text + " is not a version this tool reads (" +
                                                  std::to_string(folder_version) + ", or none for the first form)");
            version = folder_version;
        }
        const json_value& def = *find(root, "modeldef");
        if (!keys(def, "modeldef", described_keys(modeldef_walk, m)) || !fields(def, "modeldef", modeldef_walk, m) ||
            !for_reading_values(modeldef_walk, m, [&](const derived_info& d) {
                return agrees(def, "modeldef", d.key, skel_name(m.skel), "skel");
            }))
            return false;

        const json_value& nodes = *find(root, "nodes");
        const json_value& parts = *find(root, "parts");
        const json_value& texconfigs = *find(root, "texconfigs");
        if (!expect(nodes, kind::array, "nodes") || !expect(parts, kind::array, "parts") ||
            !expect(texconfigs, kind::array, "texconfigs"))
            return false;
        if (!node_count_fits(static_cast<std::int64_t>(nodes.items.size()))) return fail("nodes", too_many_nodes_message());
        // A table longer than a written file holds is refused whole, not cut.
        if (std::string longer = table_capacity_message(static_cast<std::int64_t>(texconfigs.items.size()),
                                                        static_cast<std::int64_t>(parts.items.size()));
            !longer.empty()) {
            error = folder_refusal(std::move(longer));
            return false;
        }
        node_count = static_cast<int>(nodes.items.size());
        texconfig_count = texconfigs.items.size();
        if (!node_ref(root, "", "root", m.root)) return false;

        for (std::size_t i = 0; i < nodes.items.size(); ++i) {
            if (!node(nodes.items[i], at("nodes", i), static_cast<int>(i))) return false;
            m.num_nodes = static_cast<std::int32_t>(i + 1);
        }
        for (std::size_t i = 0; i < parts.items.size(); ++i) {
            if (!part(parts.items[i], at("parts", i), static_cast<int>(i))) return false;
            m.numparts = static_cast<std::int32_t>(i + 1);
        }
        for (std::size_t k = 0; k < texconfigs.items.size(); ++k) {
            if (!texconfig_entry(texconfigs.items[k], at("texconfigs", k), static_cast<int>(k))) return false;
            m.numtexconfigs = static_cast<std::int32_t>(k + 1);
        }
        // The first form holds addresses, and its words are read as they are.
        if (version < folder_version) return true;
        return place_texture_data() && resolve_references();
    }
};

// check_record's refusal, coded `code`: invalid_model for a record about to
// be written, folder_failed for one read from a folder.
std::optional<fault> unwritable_because(const model& m, error_code code) {
    const auto refusal = [code](std::string message) { return fault{code, 0, std::move(message)}; };
    if (!node_count_fits(m.num_nodes)) return refusal(key_message("nodes", too_many_nodes_message()));
    if (std::string longer = table_capacity_message(m.numtexconfigs, m.numparts); !longer.empty())
        return refusal(std::move(longer));
    if (m.numparts < 0) return refusal(key_message("parts", "holds fewer than 0 parts"));
    if (m.numtexconfigs < 0) return refusal(key_message("texconfigs", "holds fewer than 0 texconfigs"));
    const std::int64_t count = m.num_nodes;
    if (std::string why = node_ref_fault(m.root, count); !why.empty()) return refusal(key_message("root", why));
    for (int i = 0; i < m.num_nodes; ++i) {
        const model_node& n = m.nodes[static_cast<std::size_t>(i)];
        const std::string at = "nodes[" + std::to_string(i) + "]";
        if (n.id != i)
            return refusal(key_message(at + ".id", "must be " + std::to_string(i) + ": ids count 0, 1, 2, ... in order"));
        if (n.type > 255) return refusal(key_message(at + ".type_num", std::to_string(n.type) + " is outside 0 to 255"));
        std::optional<fault> refused;
        const auto refuse = [&](const std::string& path, const std::string& why) {
            if (!refused) refused = refusal(key_message(path, why));
        };
        const auto links = [&](const std::string& path) {
            return [&, path](const field_info& f, const auto& v) {
                if constexpr (std::is_same_v<std::remove_cvref_t<decltype(v)>, std::int32_t>)
                    if (is_node_ref(f.store))
                        if (std::string why = node_ref_fault(v, count); !why.empty()) refuse(path + "." + f.key, why);
            };
        };
        visit_node_record(n, links(at));
        const std::string r = at + ".rodata";
        const bool described = visit_type_data(
            n, links(r),
            [&](const derived_info& d) {
                if (d.what == derived::vertex_origin && n.has_vertex_origin && n.vertex_origin > address_offset_mask)
                    refuse(r + "." + d.key, std::to_string(n.vertex_origin) + " is outside 0 to " +
                                                std::to_string(address_offset_mask));
            },
            [&](const block_info& b, const byte_block& block) {
                if (!b.entry_word) {
                    if (block.length % b.entry_size) refuse(r + "." + b.key, "holds a part of a command");
                    return;
                }
                const std::int64_t expected = block_entries(n, b.which);
                if (block.present && !block_matches_count(block.length, b.entry_size, expected))
                    refuse(r + "." + b.key, block_count_message(block.length / b.entry_size, b.key, expected));
            });
        if (refused) return refused;
        if (!described && !opaque_rodata_fits(n.raw_rodata.length))
            return refusal(key_message(r + ".raw_rodata", opaque_rodata_message(n.raw_rodata.length)));
    }
    for (int i = 0; i < m.numparts; ++i)
        if (std::string why = node_ref_fault(m.parts[static_cast<std::size_t>(i)].node_id, count); !why.empty())
            return refusal(key_message("parts[" + std::to_string(i) + "].node_id", why));
    for (int k = 0; k < m.numtexconfigs; ++k) {
        const texconfig& t = m.texconfigs[static_cast<std::size_t>(k)];
        if (!t.embedded && t.texdata.present)
            return refusal(
                key_message("texconfigs[" + std::to_string(k) + "].texdata", "only an embedded texture has data"));
    }
    return std::nullopt;
}

// Texture data read from the same bytes is written once, so members that
// disagree on a shared byte cannot both be kept: the first pair, by the
// higher index, then the lower.
std::optional<fault> texdata_disagreement(const model& m) {
    for (int k = 0; k < texconfigs_in_table(m); ++k) {
        const texconfig& a = m.texconfigs[static_cast<std::size_t>(k)];
        for (int j = 0; j < k; ++j) {
            const texconfig& b = m.texconfigs[static_cast<std::size_t>(j)];
            const shared_bytes both = texdata_overlap(a, b);
            if (both.length == 0) continue;
            const std::uint32_t at_a = both.start - (a.texdata_origin & address_offset_mask);
            const std::uint32_t at_b = both.start - (b.texdata_origin & address_offset_mask);
            if (std::equal(a.texdata.data() + at_a, a.texdata.data() + at_a + both.length, b.texdata.data() + at_b))
                continue;
            return folder_refusal(key_message("texconfigs[" + std::to_string(k) + "]", "texture data shares bytes with texconfigs[" +
                                                                                        std::to_string(j) + "] and differs"));
        }
    }
    return std::nullopt;
}

// read_folder's refusal.
std::optional<fault> unreadable_because(folder_access& access, model& m, std::string* warnings) {
    const std::string name(model_json_name);
    fault why;
    std::string parse_error;
    json_fault fault = json_fault::at_place;
    json_value root;
    {
        byte_store text;
        if (std::optional<byte_store> read = read_beneath(access, name, why))
            text = std::move(*read);
        else
            return folder_refusal(name + ": " + why.message);
        root = parse_json_tree(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()), parse_error,
                               &model_json_shape(), &fault);
    }  // the text goes before the record is built
    if (!parse_error.empty()) {
        if (fault == json_fault::key_path) return folder_refusal(key_message(parse_error, unknown_key));
        if (fault == json_fault::too_many)  // the one list with a most
            return folder_refusal(key_message(parse_error, too_many_nodes_message()));
        // Such a string is more than an image holds, whatever it was meant as.
        return folder_refusal(fault == json_fault::too_large ? image_too_large : name + ":" + parse_error);
    }
    json_reader reader{access, m, {}, 0, 1, {}, {}, 0, {}};
    const bool read = reader.read(root);
    if (warnings) *warnings = std::move(reader.kept_warnings);
    if (!read) return reader.error;
    std::optional<km::fault> refused = unwritable_because(m, error_code::folder_failed);
    if (!refused) refused = texdata_disagreement(m);
    if (!refused && warnings) *warnings += reader.warnings;
    return refused;
}

}  // namespace

std::optional<fault> check_record(const model& m) { return unwritable_because(m, error_code::invalid_model); }

std::optional<fault> read_folder(folder_access& access, model& m, std::string* warnings) {
    return unreadable_because(access, m, warnings);
}

}  // namespace kestrelmod::km
