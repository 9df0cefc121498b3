// One run of the tool: arguments in, reports and messages out, exit status back.
#pragma once

#include "report/json.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include "model/model.hpp"

namespace km {

// What an edit produced short of writing the file: the compressed container,
// or the message of its error status object.
struct edit_outcome {
    bool ok = false;
    std::string error;
    std::vector<std::uint8_t> container;
};

// Applies the request to the record, writes the new image and compresses it.
edit_outcome edit_model(model& m, const char* request_text);

// Runs one command. `in_fd` is where `edit` reads its request. Returns 0 or 1.
int run(int argc, const char* const* argv, int in_fd, text_sink& out, text_sink& err);

}  // namespace km
