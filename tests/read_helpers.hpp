// Reading a built image into a record, for tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "model/reader.hpp"

namespace kt {

struct read_result {
    std::unique_ptr<km::model> m = std::make_unique<km::model>();
    bool ok = false;
    std::string err;  // the lines the tool prints for what the reader found
};

inline read_result read_image(const std::vector<std::uint8_t>& img) {
    read_result r;
    auto store = std::make_shared<km::byte_store>(img.begin(), img.end());
    km::node_diagnostics found;
    r.ok = km::read_model(*r.m, store, static_cast<std::uint32_t>(img.size()), found);
    km::text_sink err;
    if (!r.ok) km::append_too_small_message(err, static_cast<std::uint32_t>(img.size()));
    for (const km::node_diagnostic& d : found) km::append_message(err, d);
    r.err = err.buf;
    return r;
}

}  // namespace kt
