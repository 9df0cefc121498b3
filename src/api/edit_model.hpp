// An edit short of writing the file: apply the request, write the new image
// and compress it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/model.hpp"

namespace kestrelmod::km {

// The compressed container, or the message of the error status object.
struct edit_outcome {
    bool ok = false;
    std::string error;
    std::vector<std::uint8_t> container;
};

// Applies the request to the record, writes the new image and compresses it.
[[nodiscard]] edit_outcome edit_model(model& m, const char* request_text);

enum class save_failure : std::uint8_t { none, image_too_large, compression_failed, write_failed };

// The message of the error status object for each failure.
const char* save_failure_message(save_failure f);

// Why the record cannot be written as it stands: a link, target or part
// names a node the table does not have ("node 3: parent names node 77, which
// the model does not have"). Empty when every one names a node or none; an
// id naming an entry the reader left empty counts as naming a node.
[[nodiscard]] std::optional<std::string> missing_node_reference(const model& m);

// The new image of the record, compressed into `container`; `warnings`, when
// given, receives the writer's "could not be kept" lines once the image is built.
[[nodiscard]] save_failure compress_model(model& m, std::vector<std::uint8_t>& container,
                                          std::vector<std::string>* warnings = nullptr);

}  // namespace kestrelmod::km
