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
