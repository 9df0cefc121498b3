// The edit request reader: one forward scan over the request text that knows
// only where the first-level "ops" array is and the keys of an op object.
// It is deliberately not a JSON parser; its lenient rules are part of the
// command's contract, so each rule below is kept literal rather than "fixed".
#include <cstdlib>
#include <cstring>
#include <limits>

#include "edit/edit.hpp"

namespace kestrelmod::km {

namespace {

constexpr std::size_t first_level_key_keep = 127;
constexpr std::size_t op_key_keep = 63;
constexpr std::size_t op_text_keep = 31;
constexpr std::size_t skipped_string_keep = 255;

constexpr const char* msg_parse = "failed to parse edit ops JSON";
constexpr const char* msg_no_ops = "no ops found in input";
constexpr const char* msg_too_many = "too many ops (max 64)";

// The text always ends at its first zero byte; every position is checked
// against that before it moves on, so nothing past it is ever read.
struct scanner {
    const char* text;
    std::size_t pos = 0;

    char at() const { return text[pos]; }
    bool at_end() const { return text[pos] == '\0'; }

    static bool is_space(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

    void skip_space() {
        while (is_space(at())) ++pos;
    }

    // White space, an optional ":" and white space again: the colon after a
    // key is not required.
    void skip_colon() {
        skip_space();
        if (at() == ':') ++pos;
        skip_space();
    }

    // Reads the string whose opening quote is at pos, keeping at most `keep`
    // bytes in `out` (which must hold keep + 1). A string longer than that is
    // left half-read: the scan resumes at its first byte not kept.
    void read_string(char* out, std::size_t keep) {
        ++pos;  // opening quote
        std::size_t n = 0;
        while (at() != '"' && !at_end()) {
            if (n == keep) break;
            if (out) out[n] = at();
            ++n;
            ++pos;
        }
        if (out) out[n] = '\0';
        if (at() == '"') ++pos;
    }

    // Passes over bytes up to (not past) the first of `stops` or the end.
    void skip_until(const char* stops) {
        while (!at_end() && std::strchr(stops, at()) == nullptr) ++pos;
    }
};

// Bytes that may follow a number that is whole: the six white-space bytes of
// the C library (wider than the scan's four), a separator, a closing bracket,
// a quote that begins the next key, or the end of the text.
bool ends_number(char c) {
    return c == '\0' || std::strchr(" \t\n\v\f\r,}]\"", c) != nullptr;
}

// The request as a whole refused: it names no one entry.
int refuse(fault& why, const char* msg) {
    why = fault{error_code::refused_edit, 0, msg};
    return 0;
}

// Base-0 conversion as the C library does it; the field keeps the low 32 bits.
// With no digits the field becomes 0 and the scan stays on the value's first
// byte, which the op-object loop then treats as ordinary text. Returns false
// when the value is no 32-bit integer: no digits, digits followed by anything
// but a value separator, or a number outside -2^31 .. 2^32-1. The scan itself
// goes on exactly as without the check.
bool read_number(scanner& s, std::int32_t& field) {
    const char* start = s.text + s.pos;
    char* end = nullptr;
    long v = std::strtol(start, &end, 0);
    if (end == start) {
        field = 0;
        return false;
    }
    field = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<unsigned long>(v)));
    s.pos += static_cast<std::size_t>(end - start);
    return ends_number(*end) && v >= std::numeric_limits<std::int32_t>::min() &&
           v <= static_cast<long>(std::numeric_limits<std::uint32_t>::max());
}

// Reads one op object; pos is just after its "{". Ends after its "}" or at
// the end of the text.
void read_op_object(scanner& s, edit_op& op) {
    char key[op_key_keep + 1];
    for (;;) {
        char c = s.at();
        if (c == '\0') return;
        if (scanner::is_space(c) || c == ',') {
            ++s.pos;
            continue;
        }
        if (c == '}') {
            ++s.pos;
            return;
        }
        if (c != '"') {
            ++s.pos;  // stray text between keys is ignored
            continue;
        }
        s.read_string(key, op_key_keep);
        s.skip_colon();

        char* text_field = nullptr;
        std::int32_t* number_field = nullptr;
        bool* number_invalid = nullptr;
        if (std::strcmp(key, "op") == 0) {
            text_field = op.op.data();
        } else if (std::strcmp(key, "part_name") == 0) {
            text_field = op.part_name.data();
        } else if (std::strcmp(key, "child_node_id") == 0) {
            number_field = &op.child_node_id;
            number_invalid = &op.child_node_id_invalid;
        } else if (std::strcmp(key, "node_id") == 0) {
            number_field = &op.node_id;
            number_invalid = &op.node_id_invalid;
        } else if (std::strcmp(key, "texconfig_index") == 0) {
            number_field = &op.texconfig_index;
            number_invalid = &op.texconfig_index_invalid;
        } else if (std::strcmp(key, "ptr_raw") == 0 || std::strcmp(key, "texture_id") == 0) {
            number_field = &op.ptr_raw;
            number_invalid = &op.ptr_raw_invalid;
            op.ptr_raw_key = key[0] == 'p' ? "ptr_raw" : "texture_id";
        }

        if (number_field) {
            *number_invalid = !read_number(s, *number_field);
        } else if (text_field && s.at() == '"') {
            s.read_string(text_field, op_text_keep);
        } else if (s.at() == '"') {
            s.read_string(nullptr, skipped_string_keep);
        } else {
            // Unrecognised key, or an "op"/"part_name" whose value is not a
            // string: that field keeps what it had and the checks of the edit
            // pass report what is missing.
            s.skip_until(",}");
        }
    }
}

// Passes over the value of a first-level key other than "ops". Returns false
// when the text ends inside a bracketed value.
bool skip_first_level_value(scanner& s) {
    char c = s.at();
    if (c == '{' || c == '[') {
        // Brackets are counted by kind-blind depth, strings included: the
        // scan has no notion of quoting here.
        int count = 1;
        ++s.pos;
        while (count > 0) {
            char b = s.at();
            if (b == '\0') return false;
            if (b == '{' || b == '[') ++count;
            else if (b == '}' || b == ']') --count;
            ++s.pos;
        }
        return true;
    }
    if (c == '"') {
        s.read_string(nullptr, first_level_key_keep);
        return true;
    }
    s.skip_until(",]}");
    return true;
}

}  // namespace

int read_edit_ops(const char* text, edit_op_list& ops, fault& why) {
    scanner s{text};
    if (s.at_end()) {
        return refuse(why, msg_parse);
    }

    // Find the first-level "ops" key and step past its "[".
    char key[first_level_key_keep + 1];
    long depth = 0;
    for (;;) {
        char c = s.at();
        if (c == '\0') {
            return refuse(why, msg_parse);
        }
        if (c == '{' || c == '[') {
            ++depth;
            ++s.pos;
            continue;
        }
        if (c == '}' || c == ']') {
            --depth;
            ++s.pos;
            continue;
        }
        if (c != '"' || depth != 1) {
            ++s.pos;
            continue;
        }
        s.read_string(key, first_level_key_keep);
        s.skip_colon();
        if (std::strcmp(key, "ops") == 0) {
            if (s.at() != '[') {
                return refuse(why, msg_parse);
            }
            ++s.pos;
            break;
        }
        if (!skip_first_level_value(s)) {
            return refuse(why, msg_parse);
        }
    }

    // The op list: objects separated by any amount of white space and commas;
    // anything else ends it.
    int count = 0;
    for (;;) {
        while (scanner::is_space(s.at()) || s.at() == ',') ++s.pos;
        if (s.at() != '{') break;
        if (count == max_edit_ops) {
            // Refused rather than cut: a cut list would apply part of the
            // request and still report success.
            return refuse(why, msg_too_many);
        }
        edit_op& op = ops[static_cast<std::size_t>(count)];
        op = edit_op{};
        ++s.pos;
        read_op_object(s, op);
        ++count;
    }
    if (count == 0) {
        return refuse(why, msg_no_ops);
    }
    return count;
}

}  // namespace kestrelmod::km
