// Output helpers shared by every report: a buffered text sink and the JSON
// forms (indentation, escaped strings, the number forms).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace km {

// Text written piece by piece; kept in `buf`, and drained to `fd` in large
// writes when `fd` is not negative.
struct text_sink {
    std::string buf;
    int fd = -1;

    void put(std::string_view s) {
        buf.append(s);
        if (fd >= 0 && buf.size() >= flush_threshold) flush();
    }
    void put(char c) {
        buf.push_back(c);
        if (fd >= 0 && buf.size() >= flush_threshold) flush();
    }
    void flush();

    static constexpr std::size_t flush_threshold = 1 << 16;
};

// printf-style formatting into the sink.
void sink_printf(text_sink& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

void put_int(text_sink& out, std::int64_t v);
void put_uint(text_sink& out, std::uint64_t v);

// n levels of two spaces; nothing for n <= 0.
void json_indent(text_sink& out, int levels);

// A JSON string with its quotes. Quote, backslash and control bytes are
// escaped; every other byte is written as it is.
void json_string(text_sink& out, std::string_view s);

// "%.4f" of a float widened to double; null when not finite.
void json_float4(text_sink& out, float v);

// "%.10g" of a float widened to double; null when not finite.
void json_general10(text_sink& out, float v);

}  // namespace km
