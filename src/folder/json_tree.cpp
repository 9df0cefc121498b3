#include "folder/json_tree.hpp"

#include <cstdio>
#include <cstring>
#include <iterator>
#include <nlohmann/json.hpp>

namespace kestrelmod::km {

namespace {

// A character iterator that notes the offset of every character the parser
// reads, so keys and numbers can be found in the text they came from.
struct tracked_char {
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    const char* at = nullptr;
    const char* base = nullptr;
    std::size_t* last = nullptr;

    reference operator*() const {
        *last = static_cast<std::size_t>(at - base);
        return *at;
    }
    tracked_char& operator++() {
        ++at;
        return *this;
    }
    tracked_char operator++(int) {
        tracked_char old = *this;
        ++at;
        return old;
    }
    bool operator==(const tracked_char& o) const { return at == o.at; }
    bool operator!=(const tracked_char& o) const { return at != o.at; }
};

std::string position(std::string_view text, std::size_t offset) {
    if (offset > text.size()) offset = text.size();
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < offset; ++i)
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    return std::to_string(line) + ":" + std::to_string(offset - line_start + 1);
}

constexpr std::size_t object_members = 12;

bool number_char(char c) { return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

struct tree_builder {
    using json = nlohmann::json;
    std::string_view text;
    std::size_t last = 0;  // offset of the last character read
    json_value root;
    std::vector<json_value*> open;  // arrays and objects being filled
    std::string error;

    bool fail(std::size_t offset, const std::string& what) {
        error = position(text, offset) + ": " + what;
        return false;
    }

    // Where the next value goes.
    json_value* slot() {
        if (open.empty()) return &root;
        json_value* top = open.back();
        if (top->type == json_value::kind::array) {
            top->items.emplace_back();
            return &top->items.back();
        }
        return &top->values.back();
    }

    bool leaf(json_value::kind k, std::string value = {}, bool flag = false) {
        json_value* v = slot();
        v->type = k;
        v->text = std::move(value);
        v->flag = flag;
        return true;
    }

    // The text of the integer just read: the parser has read one character
    // past it unless it ended the input.
    std::string integer_text() const {
        std::size_t end = last + 1;
        if (end > text.size() || !number_char(text[last])) end = last;
        std::size_t start = end;
        while (start > 0 && number_char(text[start - 1])) --start;
        return std::string(text.substr(start, end - start));
    }

    bool null() { return leaf(json_value::kind::null); }
    bool boolean(bool b) { return leaf(json_value::kind::boolean, {}, b); }
    bool number_integer(json::number_integer_t) { return leaf(json_value::kind::number, integer_text()); }
    bool number_unsigned(json::number_unsigned_t) { return leaf(json_value::kind::number, integer_text()); }
    bool number_float(json::number_float_t, const json::string_t& raw) { return leaf(json_value::kind::number, raw); }
    bool string(json::string_t& s) { return leaf(json_value::kind::string, std::move(s)); }
    bool binary(json::binary_t&) { return fail(last, "binary values are not JSON"); }

    bool start(json_value::kind k) {
        if (open.size() >= static_cast<std::size_t>(max_json_depth))
            return fail(last, "nested deeper than " + std::to_string(max_json_depth) + " levels");
        json_value* v = slot();
        v->type = k;
        // Room for the members model.json's objects hold, so filling one
        // moves nothing.
        if (k == json_value::kind::object) {
            v->keys.reserve(object_members);
            v->values.reserve(object_members);
        }
        open.push_back(v);
        return true;
    }
    bool start_object(std::size_t) { return start(json_value::kind::object); }
    bool start_array(std::size_t) { return start(json_value::kind::array); }
    bool end_object() {
        open.pop_back();
        return true;
    }
    bool end_array() {
        open.pop_back();
        return true;
    }

    bool key(json::string_t& k) {
        json_value* top = open.back();
        for (const std::string& key : top->keys) {
            if (key != k) continue;
            // The parser stopped at the key's closing quote: report its opening one.
            std::size_t q = last;
            while (q > 0) {
                --q;
                if (text[q] != '"') continue;
                std::size_t slashes = 0;
                while (q > slashes && text[q - 1 - slashes] == '\\') ++slashes;
                if (slashes % 2 == 0) break;
            }
            return fail(q, "key \"" + k + "\" given twice");
        }
        top->keys.push_back(std::move(k));
        top->values.emplace_back();
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        // "[json.exception.parse_error.N] parse error at line L, column C: WHAT"
        const char* what = ex.what();
        unsigned long line = 0, column = 0;
        const char* at = std::strstr(what, "at line ");
        int used = 0;
        if (at && std::sscanf(at, "at line %lu, column %lu: %n", &line, &column, &used) == 2 && used > 0) {
            error = std::to_string(line) + ":" + std::to_string(column) + ": " + (at + used);
        } else {
            // Other errors (a number past a double's range) carry no position
            // of their own; their text follows the parser's tag.
            const char* tag_end = what[0] == '[' ? std::strstr(what, "] ") : nullptr;
            error = position(text, last) + ": " + (tag_end ? tag_end + 2 : what);
        }
        return false;
    }
};

}  // namespace

json_value parse_json_tree(std::string_view text, std::string& error) {
    tree_builder b;
    b.text = text;
    tracked_char first{text.data(), text.data(), &b.last};
    tracked_char end{text.data() + text.size(), text.data(), &b.last};
    const bool ok = nlohmann::json::sax_parse(first, end, &b);
    if (!ok || !b.error.empty()) {
        error = b.error.empty() ? position(text, b.last) + ": not valid JSON" : b.error;
        return json_value{};
    }
    error.clear();
    return std::move(b.root);
}

}  // namespace kestrelmod::km
