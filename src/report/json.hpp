// The JSON forms shared by every report (indentation, escaped strings, the number forms).
#pragma once

#include <cstdint>
#include <string_view>

#include "base/text_sink.hpp"

namespace kestrelmod::km {

void put_int(text_sink& out, std::int64_t v);
void put_uint(text_sink& out, std::uint64_t v);

// n levels of two spaces; nothing for n <= 0.
void json_indent(text_sink& out, int levels);

// The rows of one JSON object, each "key": value at `levels` of indentation,
// the separators written as rows start; the caller writes each value and the
// newline after the last row. A row `joined` to the one before shares its line.
struct json_rows {
    text_sink& out;
    int levels;
    bool first = true;

    void start(bool joined = false);
    void key(std::string_view k, bool joined = false) {
        start(joined);
        out.put('"');
        out.put(k);
        out.put("\": ");
    }
};

// ",\n" and the indentation in one piece: rows are the bulk of a large report.
inline void json_rows::start(bool joined) {
    static constexpr std::string_view lead = ",\n                  ";
    const std::size_t skip = first ? 2 : 0;
    if (joined && !first) {
        out.put(", ");
    } else if (static_cast<std::size_t>(levels) * 2 + 2 > lead.size()) {
        if (!first) out.put(",\n");
        json_indent(out, levels);
    } else {
        out.put(lead.substr(skip, static_cast<std::size_t>(levels) * 2 + 2 - skip));
    }
    first = false;
}

// A JSON string with its quotes. Quote, backslash and control bytes are
// escaped; every other byte is written as it is.
void json_string(text_sink& out, std::string_view s);

// "%.4f" of a float widened to double; null when not finite.
void json_float4(text_sink& out, float v);

// "%.10g" of a float widened to double; null when not finite.
void json_general10(text_sink& out, float v);

// A float that reads back to the same 32 bits: the shortest decimal for a
// finite value, always with a '.' or an exponent so it reads as a float
// (negative zero as -0.0); a NaN or infinity as the string "0xXXXXXXXX" of its
// bits, upper-case.
void json_float_exact(text_sink& out, float v);

}  // namespace kestrelmod::km
