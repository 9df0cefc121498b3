// The differential inflate harness's body: the input's first two bytes are
// a declared size, the rest a raw deflate stream (perhaps damaged, cut short
// or followed by other bytes). The reader's one-call decoder with its
// fallback must give exactly what zlib's streaming inflater alone gives: the
// same verdict and failure kind, the same image bytes, the same stream end.
// Shared by the fuzzing main and the corpus replay in the test suite.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "container/container.hpp"

namespace kt::fuzz {

struct inflate_check {
    const char* broken = nullptr;  // what differs, or nullptr
    bool inflated = false;         // both decoders gave an image
};

inline inflate_check inflate_one(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return {};
    // A declared size below 64 KiB keeps each run's room small.
    std::vector<std::uint8_t> file = {0x11, 0x73, 0, data[0], data[1]};
    file.insert(file.end(), data + 2, data + size);
    km::unwrap_error fast_why, zlib_why;
    const auto fast = km::unwrap_container(file, fast_why);
    const auto zlib = km::unwrap_container_streaming(file, zlib_why);
    if (fast.has_value() != zlib.has_value()) return {"verdict"};
    if (fast_why.kind != zlib_why.kind || fast_why.magic != zlib_why.magic) return {"failure kind"};
    if (!fast) return {};
    if (fast->length != zlib->length || fast->image->size() != zlib->image->size()) return {"image length"};
    if (!std::equal(fast->image->begin(), fast->image->end(), zlib->image->begin())) return {"image bytes"};
    if (fast->declared != zlib->declared) return {"declared size"};
    if (fast->stream_end != zlib->stream_end) return {"stream end"};
    if (fast->trailing != zlib->trailing) return {"trailing bytes"};
    return {nullptr, true};
}

}  // namespace kt::fuzz
