// Fuzzing entry for reading: the body lives in harness_read.hpp, which the
// test suite's corpus replay runs too.
#include "harness_read.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kt::fuzz::read_one(data, size);
    return 0;
}
