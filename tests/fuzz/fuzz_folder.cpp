// Fuzzing entry for pack's folder reader: the body lives in
// harness_folder.hpp, which the test suite's corpus replay runs too. A broken
// invariant aborts, so the fuzzer keeps the input.
#include <cstdio>
#include <cstdlib>

#include "harness_folder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (const char* broken = kt::fuzz::folder_one(data, size).broken) {
        std::fprintf(stderr, "folder invariant broken: %s\n", broken);
        std::abort();
    }
    return 0;
}
