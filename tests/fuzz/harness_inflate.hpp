// The differential inflate harness's body: the input's first two bytes are
// the output room, the third where to cut the stream for a two-call decode,
// the rest a raw deflate stream (perhaps damaged, cut short or followed by
// other bytes). Whenever the one-call decoder finishes the stream, zlib's
// inflater (window bits -15, the same room, Z_FINISH) must finish it too with
// the same bytes and the same input length; and a zlib-finished stream must
// be finished by ours, so that a rule the two read differently shows up on
// either side. Decoding in two calls (the first cut short, the second going
// on from where the first stopped) must end as one call does. Shared by the
// fuzzing main and the corpus replay in the test suite.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "container/inflate.hpp"

namespace kt::fuzz {

struct inflate_check {
    const char* broken = nullptr;  // what differs, or nullptr
    bool finished = false;         // both decoders finished the stream
};

struct zlib_inflated {
    bool finished = false;
    std::size_t in_used = 0;
    std::vector<std::uint8_t> out;
};

inline zlib_inflated zlib_inflate(const std::uint8_t* in, std::size_t in_size, std::size_t room) {
    zlib_inflated r;
    r.out.resize(room + 1);  // never empty: zlib refuses a null output pointer
    z_stream zs{};
    if (inflateInit2(&zs, -15) != Z_OK) return r;
    zs.next_in = const_cast<Bytef*>(in);
    zs.avail_in = static_cast<uInt>(in_size);
    zs.next_out = r.out.data();
    zs.avail_out = static_cast<uInt>(room);
    r.finished = inflate(&zs, Z_FINISH) == Z_STREAM_END;
    r.in_used = zs.total_in;
    r.out.resize(zs.total_out);
    inflateEnd(&zs);
    return r;
}

inline inflate_check inflate_one(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return {};
    const std::size_t room = std::size_t{data[0]} << 8 | data[1];
    const std::size_t cut_at = (size - 3) * data[2] / 256;
    const std::uint8_t* stream = data + 3;
    const std::size_t stream_size = size - 3;

    std::vector<std::uint8_t> ours(room + 1);
    km::inflate_resume from;
    const km::inflate_result r = km::inflate_whole({stream, stream_size}, {ours.data(), room}, from);
    const zlib_inflated ref = zlib_inflate(stream, stream_size, room);
    const bool finished = r.outcome == km::inflate_outcome::finished;
    if (finished && !ref.finished) return {"ours finished a stream zlib refuses"};
    if (!finished && ref.finished) return {"zlib finished a stream ours did not"};
    if (finished) {
        if (r.out_used != ref.out.size()) return {"output length"};
        if (!std::equal(ref.out.begin(), ref.out.end(), ours.begin())) return {"output bytes"};
        if (r.in_used != ref.in_used) return {"input length"};
    }

    // The same stream in two calls.
    std::vector<std::uint8_t> twice(room + 1);
    km::inflate_resume at;
    km::inflate_result first = km::inflate_whole({stream, cut_at}, {twice.data(), room}, at);
    if (first.outcome == km::inflate_outcome::finished && !finished) return {"a cut stream finished"};
    if (first.outcome == km::inflate_outcome::needs_input)
        first = km::inflate_whole({stream, stream_size}, {twice.data(), room}, at);
    if ((first.outcome == km::inflate_outcome::finished) != finished) return {"two calls differ from one"};
    if (finished) {
        if (first.out_used != r.out_used || first.in_used != r.in_used) return {"two calls: lengths"};
        if (!std::equal(ours.begin(), ours.begin() + static_cast<std::ptrdiff_t>(r.out_used), twice.begin()))
            return {"two calls: bytes"};
    }
    return {nullptr, finished};
}

}  // namespace kt::fuzz
