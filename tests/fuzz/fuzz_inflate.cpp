// Fuzzing entry for the one-call decoder against zlib's inflater: the body
// lives in harness_inflate.hpp, which the test suite's corpus replay runs too.
#include <cstdio>
#include <cstdlib>

#include "harness_inflate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const kt::fuzz::inflate_check r = kt::fuzz::inflate_one(data, size);
    if (r.broken) {
        std::fprintf(stderr, "the inflaters differ: %s\n", r.broken);
        std::abort();
    }
    return 0;
}
