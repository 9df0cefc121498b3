/*
 * Formats into a text_sink: short results pass through a stack buffer, longer ones through a
 * string sized by the first attempt.
 */
#include "base/text_sink.hpp"

#include <cstdarg>
#include <cstdio>

namespace kestrelmod::km {

void sink_vprintf(text_sink& out, const char* fmt, va_list ap) {
    char small[256];
    va_list again;
    // The first vsnprintf uses up ap, so a second pass needs its own copy.
    va_copy(again, ap);
    int n = std::vsnprintf(small, sizeof small, fmt, ap);
    if (n < 0) {
        va_end(again);
        return;
    }
    // n leaves out the terminator: 255 characters fit, 256 do not.
    if (static_cast<std::size_t>(n) < sizeof small) {
        va_end(again);
        out.put(std::string_view(small, static_cast<std::size_t>(n)));
        return;
    }
    std::string big(static_cast<std::size_t>(n) + 1, '\0');
    std::vsnprintf(big.data(), big.size(), fmt, again);
    va_end(again);
    big.resize(static_cast<std::size_t>(n));
    out.put(big);
}

void sink_printf(text_sink& out, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    sink_vprintf(out, fmt, ap);
    va_end(ap);
}

}  // namespace kestrelmod::km
