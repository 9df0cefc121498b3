// model.json parsed into a small tree that keeps every number's text, so a
// float reads back to its exact bits and -0 stays negative.
#pragma once

#include <string>
#include <string_view>
#include <vector>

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
};

// Deepest nesting accepted; model.json needs four levels.
inline constexpr int max_json_depth = 32;

// Parses `text`; on failure `error` is "LINE:COLUMN: WHAT" (a key given
// twice in one object is such a failure) and the result is null.
json_value parse_json_tree(std::string_view text, std::string& error);

}  // namespace kestrelmod::km
