// Container bytes -> the library's load -> both reports.
#include <cstddef>
#include <cstdint>
#include <span>

#include "kestrelmod/kestrelmod.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kestrelmod::load_result in = kestrelmod::load_bytes(std::span(data, size));
    if (in.error) return 0;
    for (const kestrelmod::diagnostic& d : in.diagnostics) (void)kestrelmod::message(d);
    (void)kestrelmod::inspect_report(*in.model, "fuzz.Z");
    (void)kestrelmod::validate_report(*in.model, "fuzz.Z");
    return 0;
}
