// The one shape of a refusal inside the library: what kind of problem (the
// public code), the number it concerns and the message, one line without the
// tool's "error: " prefix or final newline (a wrong magic is the one message
// of two lines). The public kestrelmod::error is made from it unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "kestrelmod/kestrelmod.hpp"

namespace kestrelmod::km {

using kestrelmod::error_code;

struct fault {
    error_code code{};
    std::int64_t value = 0;
    std::string message;
};

inline kestrelmod::error public_error(fault f) { return {f.code, f.value, std::move(f.message)}; }

}  // namespace kestrelmod::km
