// Fills a model record from a model image.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "model/model.hpp"
#include "report/json.hpp"

namespace km {

// Reads the image (its first `length` bytes of `image`) into a zero-filled
// record. Fails only when the image is shorter than the header, after printing
// the too-small line to `err`. Node errors are printed to `err` and reading
// goes on. Blocks in the record may share the image's bytes.
bool read_model(model& m, const std::shared_ptr<std::vector<std::uint8_t>>& image, std::uint32_t length,
                text_sink& err);

}  // namespace km
