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
    std::string err;  // what the reader printed
};

inline read_result read_image(const std::vector<std::uint8_t>& img) {
    read_result r;
    auto store = std::make_shared<std::vector<std::uint8_t>>(img);
    km::text_sink err;
    r.ok = km::read_model(*r.m, store, static_cast<std::uint32_t>(img.size()), err);
    r.err = err.buf;
    return r;
}

}  // namespace kt
