#include "folder/json_tree.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <unordered_set>
#include <utility>

namespace kestrelmod::km {

namespace {

// What the parser is shown of the text, read through tracked_char.
struct shown_text {
    std::string_view text;
    std::size_t at = 0;    // offset of the next character to read
    std::size_t last = 0;  // offset of the last character read
    // Where the text is shown to end: a value and the blanks before it
    // never take more than max_json_token characters.
    std::size_t stop = max_json_token;
    // A string's run of plain characters is taken here, never shown to the
    // parser: it would copy each character into two buffers, which grow by
    // doubling to twice the length of a long string or more.
    bool in_string = false;  // a string is open whose run was taken
    std::size_t taken_at = 0, taken = 0;  // the run kept for the open string
    // Characters of the current line the parser was not shown (its columns
    // are that much short), the last run's among them.
    std::size_t hidden = 0, last_run = 0;
    std::size_t run_quote = SIZE_MAX;  // the opening quote of the last run
    // Whether the string opening next may be long (hex), and the bytes (two
    // hex digits each) such strings may still hold before they pass what
    // one image holds: a run past it is not kept.
    bool long_next = true;
    std::uint64_t room = UINT64_MAX;
    std::size_t over = 0;  // characters of the open string's run, when it passed the room

    static bool plain(char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; }

    // The parser has read the opening quote at `q`: its plain run is taken
    // and the parser is shown what follows it. A run that ends the text
    // leaves its last character shown, so the text still ends inside the
    // string where the parser can say so.
    void open_string(std::size_t q) {
        in_string = true;
        const std::size_t end = std::min(stop, text.size());
        std::size_t j = q + 1;
        while (j < end && plain(text[j])) ++j;
        if (j == end && j == text.size()) --j;
        if (j <= q + 1) return;
        const std::size_t n = j - q - 1;
        if (j < end) {  // the run ends at a quote or a character the parser decodes
            if (long_next && n / 2 > room) {
                over = n;
            } else {
                taken_at = q + 1;
                taken = n;
            }
        }
        at = j;
        hidden += n;
        last_run = n;
        run_quote = q;
    }

    // The next character as the parser is shown it.
    char read() {
        last = at++;
        if (last >= stop) return '"';
        const char c = text[last];
        if (c == '"' || c == '\n') {
            if (c == '\n') {
                hidden = 0;
            } else if (!in_string) {
                open_string(last);
            }
        }
        return c;
    }

    // The parser's column for what it read last, short of the characters
    // it was not shown on that line: a run is passed once the parser reads
    // past its opening quote.
    std::size_t unshown() const { return last == run_quote ? hidden - last_run : hidden; }

    // The string that was open, as the parser gave it: its run in front.
    void close_string(std::string& s) {
        in_string = false;
        if (over) {
            over += s.size();
            s.clear();
        }
        if (taken == 0) return;
        if (s.empty()) {
            s.assign(text.substr(taken_at, taken));
        } else {
            s.insert(0, text.substr(taken_at, taken));
        }
        taken = 0;
    }
};

// The parser's iterator over a shown_text: at offset `stop` it shows a
// closing quote and then the end of the text, so the parser ends a value
// there, builds no message from it and reads no further. Its copies share
// the one position, as the parser only ever compares it with the end.
struct tracked_char {
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = char;

    shown_text* shown = nullptr;

    reference operator*() const { return shown->read(); }
    tracked_char& operator++() { return *this; }  // read() moved on
    tracked_char operator++(int) { return *this; }
    bool operator!=(const tracked_char&) const { return shown->at < shown->text.size() && shown->at <= shown->stop; }
    bool operator==(const tracked_char& o) const { return !(*this != o); }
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
    shown_text shown;
    std::string_view text;
    std::size_t& last = shown.last;
    std::size_t& stop = shown.stop;
    // What the next value may take: max_json_token for a string its shape
    // allows to be long (or with no shape), else max_json_short.
    std::size_t next_length = max_json_token;
    std::size_t shorter = max_json_token;  // next_length where no shape allows more
    json_fault fault = json_fault::at_place;
    json_value root;
    std::vector<json_value*> open;  // arrays and objects being filled
    std::string error;

    bool fail(std::size_t offset, const std::string& what) {
        error = position(text, offset) + ": " + what;
        return false;
    }

    const json_shape* shape = nullptr;  // of the whole text; nullptr: any
    int depth_limit = max_json_depth;
    std::vector<const json_shape*> shapes;  // of each open container; nullptr: any

    std::size_t skipping = 0;  // containers open inside a dropped item
    std::size_t values_kept = 0, objects_kept = 0;
    std::size_t key_text = 0;  // characters of the keys kept
    // Per open container, the keys seen so far once they are many, so that
    // finding one given twice stays linear.
    std::vector<std::unique_ptr<std::unordered_set<std::string>>> seen;

    // Where the next value goes: nullptr when it is an array's item past
    // the number kept (counted), or when no more values are kept (failed).
    json_value* slot() {
        if (open.empty()) return &root;
        json_value* top = open.back();
        if (++values_kept > max_json_values) {
            fail(last, "more values than any model holds");
            return nullptr;
        }
        if (top->type == json_value::kind::array) {
            if (const json_shape* s = shapes.back(); s && top->items.size() + top->dropped >= s->most_items) {
                error = container_path();
                fault = json_fault::too_many;
                return nullptr;
            }
            if (top->items.size() >= max_json_array_items) {
                --values_kept;
                ++top->dropped;
                return nullptr;
            }
            top->items.emplace_back();
            return &top->items.back();
        }
        return &top->values.back();
    }

    bool leaf(json_value::kind k, std::string value = {}, bool flag = false, std::size_t unkept = 0) {
        if (skipping > 0) return true;
        json_value* v = slot();
        if (v == nullptr) return error.empty();
        v->type = k;
        v->text = std::move(value);
        v->flag = flag;
        v->dropped = unkept;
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

    // A value longer than any was cut: a string is hex past the largest
    // image, anything else no value at all.
    bool refuse_cut() {
        std::size_t from = stop - next_length;
        while (from < stop && (text[from] == ' ' || text[from] == '\t' || text[from] == '\n' || text[from] == '\r' ||
                               text[from] == ',' || text[from] == ':'))
            ++from;
        if (text[from] == '"' && next_length == max_json_token) fault = json_fault::too_large;
        return fail(from, "longer than any value of a model");
    }

    // Called as each value, key or bracket is read: the next may take up
    // to `length` characters from here.
    bool moved_on(std::size_t length) {
        if (last >= stop) return refuse_cut();
        next_length = length;
        shown.long_next = length == max_json_token;
        stop = last + 1 + length;
        return true;
    }
    bool moved_on() { return moved_on(shorter); }

    bool null() { return moved_on() && leaf(json_value::kind::null); }
    bool boolean(bool b) { return moved_on() && leaf(json_value::kind::boolean, {}, b); }
    bool number_integer(json::number_integer_t) {
        return moved_on() && (skipping > 0 || leaf(json_value::kind::number, integer_text()));
    }
    bool number_unsigned(json::number_unsigned_t) {
        return moved_on() && (skipping > 0 || leaf(json_value::kind::number, integer_text()));
    }
    bool number_float(json::number_float_t, const json::string_t& raw) {
        return moved_on() && leaf(json_value::kind::number, raw);
    }
    bool string(json::string_t& s) {
        const bool hex = shape && next_length == max_json_token;
        shown.close_string(s);
        if (!moved_on()) return false;
        std::size_t unkept = 0;
        if (hex) {
            // The strings a shape allows to be long are hex of blocks: one
            // that passes what one image holds is not kept, its length only.
            unkept = std::exchange(shown.over, 0);
            if (!unkept && s.size() / 2 > shown.room) unkept = s.size();
            if (unkept) {
                s.clear();
                s.shrink_to_fit();
            } else {
                shown.room -= s.size() / 2;
            }
        }
        return leaf(json_value::kind::string, std::move(s), false, unkept);
    }
    bool binary(json::binary_t&) { return fail(last, "binary values are not JSON"); }

    bool start(json_value::kind k) {
        if (open.size() + skipping >= static_cast<std::size_t>(depth_limit))
            return fail(last, "nested deeper than " + std::to_string(depth_limit) + " levels");
        if (skipping > 0) {
            ++skipping;
            return true;
        }
        json_value* v = slot();
        if (v == nullptr) {
            if (!error.empty()) return false;
            skipping = 1;
            return true;
        }
        v->type = k;
        // Room for the members model.json's objects hold, so filling one
        // moves nothing.
        if (k == json_value::kind::object) {
            if (++objects_kept > max_json_objects) return fail(last, "more objects than any model holds");
            v->keys.reserve(object_members);
            v->values.reserve(object_members);
        }
        // Its shape, from the one it is in; one of another kind checks
        // nothing, as what reads the tree refuses it by its kind.
        const json_shape* s = shape;
        if (!open.empty()) {
            const json_value* top = open.back();
            s = shapes.back();
            if (s && top->type == json_value::kind::array) {
                s = s->items;
            } else if (s) {
                bool known = false;
                s = s->of_key(top->keys.back(), known);
            }
        }
        if (s && s->type != k) s = nullptr;
        open.push_back(v);
        shapes.push_back(s);
        seen.emplace_back();
        return true;
    }
    bool start_object(std::size_t) { return moved_on() && start(json_value::kind::object); }
    bool start_array(std::size_t) { return moved_on() && start(json_value::kind::array); }
    bool end() {
        if (!moved_on()) return false;
        if (skipping > 0) {
            --skipping;
            return true;
        }
        open.pop_back();
        shapes.pop_back();
        seen.pop_back();
        return true;
    }
    bool end_object() { return end(); }
    bool end_array() { return end(); }

    // Where the key just read starts: the parser stopped at its closing quote.
    std::size_t key_start() const {
        std::size_t q = last;
        while (q > 0) {
            --q;
            if (text[q] != '"') continue;
            std::size_t slashes = 0;
            while (q > slashes && text[q - 1 - slashes] == '\\') ++slashes;
            if (slashes % 2 == 0) break;
        }
        return q;
    }

    // The path of the innermost open container, as "nodes[3].rodata".
    std::string container_path() const {
        std::string path;
        for (std::size_t i = 1; i < open.size(); ++i) {
            const json_value* outer = open[i - 1];
            if (outer->type == json_value::kind::array) {
                path.append(1, '[').append(std::to_string(outer->items.size() - 1)).append(1, ']');
            } else {
                if (!path.empty()) path += '.';
                path += outer->keys.back();
            }
        }
        return path;
    }

    // The path of key `k` of the innermost open object, as "nodes[3].rodata.x".
    std::string path_of(std::string_view k) const {
        std::string path = container_path();
        if (!path.empty()) path += '.';
        return path.append(k);
    }

    bool key(json::string_t& k) {
        shown.close_string(k);
        if (!moved_on()) return false;
        if (skipping > 0) return true;
        json_value* top = open.back();
        if (const json_shape* s = shapes.back()) {
            bool known = false;
            const json_shape* value = s->of_key(k, known);
            if (!known) {
                error = path_of(k);
                fault = json_fault::key_path;
                return false;
            }
            if (value && value->type == json_value::kind::string) moved_on(max_json_token);
        }
        std::unique_ptr<std::unordered_set<std::string>>& keys_seen = seen.back();
        bool twice = false;
        if (keys_seen) {
            twice = !keys_seen->insert(k).second;
        } else {
            twice = std::find(top->keys.begin(), top->keys.end(), k) != top->keys.end();
            if (!twice && top->keys.size() >= object_members) {
                keys_seen = std::make_unique<std::unordered_set<std::string>>(top->keys.begin(), top->keys.end());
                keys_seen->insert(k);
            }
        }
        if (twice) return fail(key_start(), "key \"" + k + "\" given twice");
        if (top->keys.size() >= max_json_keys)
            return fail(key_start(), "more than " + std::to_string(max_json_keys) + " keys in one object");
        if ((key_text += k.size()) > max_json_key_text) return fail(key_start(), "more key text than any model holds");
        top->keys.push_back(std::move(k));
        top->values.emplace_back();
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        // "[json.exception.parse_error.N] parse error at line L, column C: WHAT"
        const char* what = ex.what();
        if (last >= stop) return refuse_cut();
        // A ']' or '}' right after a ',' (white space between): said at the comma.
        if (last < text.size() && (text[last] == '}' || text[last] == ']')) {
            std::size_t q = last;
            while (q > 0 && (text[q - 1] == ' ' || text[q - 1] == '\t' || text[q - 1] == '\n' || text[q - 1] == '\r')) --q;
            if (q > 0 && text[q - 1] == ',') return fail(q - 1, "trailing comma");
        }
        unsigned long line = 0, column = 0;
        const char* at = std::strstr(what, "at line ");
        if (at && std::sscanf(at, "at line %lu, column %lu:", &line, &column) == 2) {
            // Its columns do not count the characters it was not shown.
            error = std::to_string(line) + ":" + std::to_string(column + shown.unshown()) + ": " + own_words(what);
        } else {
            // Other errors (a number past a double's range) carry no position
            // of their own.
            error = position(text, last) + ": " + own_words(what);
        }
        return false;
    }

    // The parser's failure in this tool's words: its own never reach the user.
    static const char* own_words(const char* what) {
        static constexpr std::pair<const char*, const char*> said[] = {
            {"unexpected end of input", "the text ends inside the JSON"},
            {"control character", "a control character in a string must be written as an escape"},
            {"invalid string", "a string holds a bad escape or a byte that is not UTF-8"},
            {"invalid literal", "not a JSON value (true, false, null, a number, a string, an array or an object)"},
            {"invalid number", "not a JSON number"},
            {"number overflow", "a number past the range of a double"},
            {"expected end of input", "more text after the JSON object"},
            {"parsing object separator", "':' expected after the key"},
            {"parsing object key", "a key in double quotes expected"},
            {"parsing object", "',' or '}' expected"},
            {"parsing array", "',' or ']' expected"},
            {"parsing value", "a JSON value expected"},
        };
        for (const auto& [found, say] : said)
            if (std::strstr(what, found)) return say;
        return "not valid JSON";
    }
};

}  // namespace

json_shape& json_shape::key(std::string_view k, const json_shape* value) {
    for (std::size_t i = 0; i < keys.size(); ++i)
        if (keys[i] == k) {
            if (value) inner[i] = value;
            return *this;
        }
    keys.push_back(k);
    inner.push_back(value);
    return *this;
}

const json_shape* json_shape::of_key(std::string_view k, bool& known) const {
    for (std::size_t i = 0; i < keys.size(); ++i)
        if (keys[i] == k) {
            known = true;
            return inner[i];
        }
    known = false;
    return nullptr;
}

int json_shape_depth(const json_shape& shape) {
    int inside = 0;
    for (const json_shape* s : shape.inner)
        if (s && s->type != json_value::kind::string) inside = std::max(inside, json_shape_depth(*s));
    if (shape.items) inside = std::max(inside, json_shape_depth(*shape.items));
    return 1 + inside;
}

json_value parse_json_tree(std::string_view text, std::string& error, const json_shape* shape, json_fault* fault) {
    if (fault) *fault = json_fault::at_place;
    // The parser takes a NUL for the end of the text.
    if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
        error = position(text, nul) + ": a NUL byte";
        return json_value{};
    }
    tree_builder b;
    b.text = text;
    b.shown.text = text;
    b.shape = shape;
    if (shape) {
        b.depth_limit = json_shape_depth(*shape);
        b.shorter = max_json_short;
        b.shown.room = max_json_hex_bytes;
    }
    tracked_char first{&b.shown};
    tracked_char end{&b.shown};
    const bool ok = nlohmann::json::sax_parse(first, end, &b);
    if (!ok || !b.error.empty()) {
        if (fault) *fault = b.fault;
        error = b.error.empty() ? position(text, b.last) + ": not valid JSON" : b.error;
        return json_value{};
    }
    error.clear();
    return std::move(b.root);
}

}  // namespace kestrelmod::km
