/*
 * Writes the small pieces of JSON the reports are built from straight into a text_sink: integers,
 * indentation, escaped strings and three forms of floats. No function keeps state between calls,
 * so commas, newlines and keys are left to the caller.
 */
#include "report/json.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace kestrelmod::km {

void put_int(text_sink& out, std::int64_t v) {
    // The longest 64-bit values take 20 characters, so to_chars cannot run out of room here. It
    // writes no terminator, so the length comes from r.ptr.
    char tmp[24];
    auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
    out.put(std::string_view(tmp, static_cast<std::size_t>(r.ptr - tmp)));
}

void put_uint(text_sink& out, std::uint64_t v) {
    char tmp[24];
    auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
    out.put(std::string_view(tmp, static_cast<std::size_t>(r.ptr - tmp)));
}

void json_indent(text_sink& out, int levels) {
    static constexpr std::string_view spaces = "                                ";
    while (levels > 0) {
        // The constant holds 16 levels, so deeper indentation goes out in pieces: 20 levels give
        // 32 spaces and then 8.
        int now = levels > 16 ? 16 : levels;
        out.put(spaces.substr(0, static_cast<std::size_t>(now) * 2));
        levels -= now;
    }
}

void json_string(text_sink& out, std::string_view s) {
    out.put('"');
    std::size_t run = 0;  // start of the bytes not yet written
    for (std::size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        const char* esc = nullptr;
        char hex[7];
        switch (c) {
            case '"': esc = "\\\""; break;
            case '\\': esc = "\\\\"; break;
            case 0x08: esc = "\\b"; break;
            case 0x0C: esc = "\\f"; break;
            case 0x0A: esc = "\\n"; break;
            case 0x0D: esc = "\\r"; break;
            case 0x09: esc = "\\t"; break;
            default:
                if (c < 0x20) {
                    std::snprintf(hex, sizeof hex, "\\u%04x", c);
                    esc = hex;
                }
        }
        if (!esc) continue;
        // Plain bytes go out in one piece when an escape interrupts them: for a"b this writes a,
        // then \", and the put after the loop writes b.
        out.put(s.substr(run, i - run));
        out.put(esc);
        run = i + 1;
    }
    out.put(s.substr(run));
    out.put('"');
}

void json_float4(text_sink& out, float v) {
    if (!std::isfinite(v)) {
        out.put("null");
        return;
    }
    sink_printf(out, "%.4f", static_cast<double>(v));
}

void json_general10(text_sink& out, float v) {
    if (!std::isfinite(v)) {
        out.put("null");
        return;
    }
    sink_printf(out, "%.10g", static_cast<double>(v));
}

}  // namespace kestrelmod::km

namespace kestrelmod::km {

void json_float_exact(text_sink& out, float v) {
    char tmp[48];
    if (!std::isfinite(v)) {
        std::snprintf(tmp, sizeof tmp, "\"0x%08X\"", static_cast<unsigned>(std::bit_cast<std::uint32_t>(v)));
        out.put(tmp);
        return;
    }
    auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
    std::string_view text(tmp, static_cast<std::size_t>(r.ptr - tmp));
    out.put(text);
    // The shortest form of 1.0 is "1", which becomes "1.0"; 1e+20 already has its exponent and
    // stays.
    if (text.find_first_of(".e") == std::string_view::npos) out.put(".0");
}

}  // namespace kestrelmod::km
