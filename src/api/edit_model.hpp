// An edit short of writing the file: apply the request, write the new image
// and compress it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/fault.hpp"
#include "model/model.hpp"

namespace kestrelmod::km {

// The compressed container, or why there is none.
struct edit_outcome {
    std::optional<fault> error;
    std::vector<std::uint8_t> container;
};

// Applies the request to the record, writes the new image and compresses it.
[[nodiscard]] edit_outcome edit_model(model& m, const char* request_text);

// Why the record cannot be written as it stands (invalid_model): a link,
// target or part names a node the table does not have ("node 3: parent names
// node 77, which the model does not have"). Empty when every one names a node
// or none; an id naming an entry the reader left empty counts as naming a node.
[[nodiscard]] std::optional<fault> missing_node_reference(const model& m);

// The new image of the record, compressed into `container`; `warnings`, when
// given, receives the writer's "could not be kept" lines once the image is
// built. Empty on success, else image_too_large ("model image too large") or
// compression_failed ("compression failed").
[[nodiscard]] std::optional<fault> compress_model(model& m, std::vector<std::uint8_t>& container,
                                                  std::vector<std::string>* warnings = nullptr);

}  // namespace kestrelmod::km
