// A text buffer that reports and messages are assembled in, piece by piece.
// It never writes anywhere itself: whoever owns the text decides where it goes.
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>

namespace kestrelmod::km {

struct text_sink {
    std::string buf;

    void put(std::string_view s) { buf.append(s); }
    void put(char c) { buf.push_back(c); }
};

// printf-style formatting into the sink.
void sink_printf(text_sink& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void sink_vprintf(text_sink& out, const char* fmt, va_list ap) __attribute__((format(printf, 2, 0)));

}  // namespace kestrelmod::km
