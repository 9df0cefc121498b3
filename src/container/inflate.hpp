// A one-call decoder for raw deflate streams into a buffer that holds the
// whole output. It only ever reports a finished stream when the streaming
// inflater the reader falls back on (zlib, window bits -15, output room the
// same buffer) would also finish it with the same bytes and the same input
// length; on anything else it answers "undecided" and that inflater decides
// from the start, so every verdict and message stays that inflater's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kestrelmod::km {

enum class inflate_outcome : std::uint8_t {
    finished,     // the final block ended: `in_used` and `out_used` are set
    needs_input,  // the input ran out first: call again with more from `resume`
    undecided,    // damaged, or output past the buffer: the streaming inflater decides
};

// Where decoding starts: the start of a block (its first bit in the input,
// the output written before it). A call that runs out of input moves it to
// the start of the block it could not finish, so a call with the same input
// and more after it decodes on from there.
struct inflate_resume {
    std::uint64_t in_bit = 0;
    std::size_t out = 0;
};

struct inflate_result {
    inflate_outcome outcome = inflate_outcome::undecided;
    std::size_t in_used = 0;   // bytes up to and with the one holding the stream's last bit
    std::size_t out_used = 0;  // bytes written
};

// Decodes `in` into `out` from `resume`. Reads nothing outside `in` and
// writes nothing outside `out`; bytes of `out` past `out_used` may be
// overwritten.
[[nodiscard]] inflate_result inflate_whole(std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                                           inflate_resume& resume);

}  // namespace kestrelmod::km
