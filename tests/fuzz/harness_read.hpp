// The read harness's body: container bytes -> unwrap -> read the model ->
// both reports into a sink. Shared by the fuzzing main and the corpus replay
// in the test suite, so a fixed finding stays fixed without a fuzzing run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "container/container.hpp"
#include "model/reader.hpp"
#include "report/report.hpp"

namespace kt::fuzz {

inline void read_one(const std::uint8_t* data, std::size_t size) {
    km::text_sink err;
    auto image = km::unwrap_container(std::vector<std::uint8_t>(data, data + size), err);
    if (!image) return;
    auto m = std::make_unique<km::model>();
    if (!km::read_model(*m, image->image, image->length, err)) return;
    image.reset();
    km::text_sink out;
    km::json_emit_model(out, *m, "fuzz.Z");
    km::json_emit_validation(out, *m, "fuzz.Z");
    km::free_model(*m);
}

}  // namespace kt::fuzz
