// Report text for tests: the reports of a record as strings, and the line
// searches the report tests make in them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "model/model.hpp"
#include "report/report.hpp"

namespace kt {

// The marks are value-initialized on every call, so nothing marked while emitting one node carries
// over into the next call's text.
inline std::string node_text(const km::model& m, int index, int depth = 1) {
    km::text_sink out;
    km::node_marks marks{};
    km::json_emit_node(out, m, index, depth, marks);
    return out.buf;
}

// `file` is just handed to the emitter as a label; nothing is opened here.
inline std::string inspect_text(const km::model& m, std::string_view file = "file.Z") {
    km::text_sink out;
    km::json_emit_model(out, m, file);
    return out.buf;
}

inline std::string validation_text(const km::model& m, std::string_view file = "file.Z") {
    km::text_sink out;
    km::json_emit_validation(out, m, file);
    return out.buf;
}

// Newlines are dropped and inner blank lines kept, but a final newline adds no empty last line:
// "a\n\nb\n" gives "a", "", "b".
inline std::vector<std::string> lines_of(const std::string& s) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < s.size()) {
        std::size_t nl = s.find('\n', at);
        // An unterminated last line runs to the end of the text; `at` then passes `size()` and the
        // loop stops.
        if (nl == std::string::npos) nl = s.size();
        out.push_back(s.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

// The lines of `text` that contain `needle`.
inline std::vector<std::string> lines_with(const std::string& text, const std::string& needle) {
    std::vector<std::string> out;
    for (const std::string& l : lines_of(text))
        if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
}

// Overlapping matches count, since the search resumes one character after each hit: "aa" occurs
// twice in "aaa".
inline std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

}  // namespace kt
