// Fuzzing entry for pictures: the body lives in harness_png.hpp, which the
// test suite's corpus replay runs too. A broken invariant aborts, so the
// fuzzer keeps the input.
#include <cstdio>
#include <cstdlib>

#include "harness_png.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (const char* broken = kt::fuzz::png_one(data, size).broken) {
        std::fprintf(stderr, "set-texture invariant broken: %s\n", broken);
        std::abort();
    }
    return 0;
}
