// The read harness's body: container bytes -> the library's load -> both
// reports. Shared by the fuzzing main and the corpus replay
// in the test suite, so a fixed finding stays fixed without a fuzzing run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "kestrelmod/kestrelmod.hpp"

namespace kt::fuzz {

inline void read_one(const std::uint8_t* data, std::size_t size) {
    kestrelmod::load_result in = kestrelmod::load_bytes(std::span(data, size));
    if (in.error) return;
    for (const kestrelmod::diagnostic& d : in.diagnostics) (void)kestrelmod::message(d);
    (void)kestrelmod::inspect_report(*in.model, "fuzz.Z");
    (void)kestrelmod::validate_report(*in.model, "fuzz.Z");
}

}  // namespace kt::fuzz
