// model.json parsed into a small tree that keeps every number's text, so a
// float reads back to its exact bits and -0 stays negative.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "model/format.hpp"

namespace kestrelmod::km {

struct json_value {
    enum class kind : unsigned char { null, boolean, number, string, array, object };
    kind type = kind::null;
    bool flag = false;
    std::string text;  // a number's text as written, or a string's value
    std::vector<json_value> items;
    // An object's members in the order written: keys[i] names values[i].
    std::vector<std::string> keys;
    std::vector<json_value> values;
    // An array's items past max_json_array_items: parsed and counted, not
    // kept; for a string not kept (see max_json_hex_bytes), its characters.
    std::size_t dropped = 0;
};

// Items an array keeps: more than any list of a model holds, so a longer one
// is refused by its count, which still counts every item.
inline constexpr std::size_t max_json_array_items = 4096;
// Values and objects kept in all, and keys in one object: far more than any
// model.json holds, so that no text costs more than a few tens of MiB.
inline constexpr std::size_t max_json_values = 131072;
inline constexpr std::size_t max_json_objects = 8192;
inline constexpr std::size_t max_json_keys = 256;
// Characters of all keys kept (an object of many long keys, where no shape
// checks them, is kept twice: its keys and the set that finds one given
// twice).
inline constexpr std::size_t max_json_key_text = std::size_t{8} << 20;

// Characters a value (with the blanks and separator before it) may take:
// the hex of the largest image, in quotes, and room around it. Past it the
// parse stops, before any more is read or kept.
inline constexpr std::size_t max_json_token = 2 * (std::size_t{max_image_length} + 1) + 4096;
// The same for any other value of a text parsed with a shape.
inline constexpr std::size_t max_json_short = std::size_t{1} << 20;

// Bytes, two hex digits each, that the strings a shape allows to be long
// may hold in all: what one image holds. A string that passes it is parsed
// but not kept: its text stays empty and `dropped` counts its characters.
inline constexpr std::uint64_t max_json_hex_bytes = std::uint64_t{max_image_length} + 1;

// Deepest nesting accepted of a text parsed without a shape.
inline constexpr int max_json_depth = 32;

// What a text may hold, checked while it is parsed: an object shape names
// every key its object may hold and the shape of each one's value (nullptr:
// any value; a string shape: a string that may be max_json_token long); an
// array shape gives its items' shape. Nothing may nest deeper than the
// deepest shape, and no other value be longer than max_json_short.
struct json_shape {
    json_value::kind type = json_value::kind::object;
    std::vector<std::string_view> keys;
    std::vector<const json_shape*> inner;  // inner[i]: the shape of keys[i]'s value
    const json_shape* items = nullptr;
    std::size_t most_items = SIZE_MAX;  // an array's items past this are refused at the first

    // Adds key `k` (once); a `value` given sets the shape of its value.
    json_shape& key(std::string_view k, const json_shape* value = nullptr);
    const json_shape* of_key(std::string_view k, bool& known) const;
};

// Levels of nesting `shape` allows: 1 for an object or array of plain values.
int json_shape_depth(const json_shape& shape);

// What a failure's `error` holds.
enum class json_fault : unsigned char {
    at_place,   // "LINE:COLUMN: WHAT"
    key_path,   // the path of a key the shape does not know, as "nodes[3].rodata.x"
    too_many,   // the path of an array holding more items than its shape's most
    too_large,  // "LINE:COLUMN: WHAT" of a string longer than the hex of any image
};

// Parses `text`; on failure `error` says why (`*fault` its form) and the
// result is null. A key given twice in one object, a NUL byte, a value longer
// than max_json_token and more than the limits above are failures. With a
// `shape`, a key it does not know ends the parse where it appears. Time and
// memory are linear in the text.
json_value parse_json_tree(std::string_view text, std::string& error, const json_shape* shape = nullptr,
                           json_fault* fault = nullptr);

}  // namespace kestrelmod::km
