// The picture harness's body: the first byte picks one texture of a fixed
// model, the rest is the PNG set-texture reads. Reading must never crash or
// print; a picture that is taken must leave a model that writes and reads
// back. Shared by the fuzzing main and the corpus replay in the test suite.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "model/reader.hpp"
#include "png_model.hpp"
#include "texture/set_texture.hpp"
#include "writer/writer.hpp"

namespace kt::fuzz {

struct png_check {
    bool taken = false;            // the picture replaced the texture
    const char* broken = nullptr;  // the invariant that failed, if any
};

inline png_check png_one(const std::uint8_t* data, std::size_t size) {
    png_check r;
    if (size == 0) return r;
    static const std::vector<std::uint8_t> image = kt::png_target_image();
    auto store = std::make_shared<km::byte_store>(image.begin(), image.end());
    auto m = std::make_unique<km::model>();
    km::node_diagnostics found;
    if (!km::read_model(*m, store, static_cast<std::uint32_t>(image.size()), found)) {
        r.broken = "fixed model unreadable";
        return r;
    }
    const unsigned k = data[0] % kt::png_targets.size();
    const std::uint32_t old_length = m->texconfigs[k].texdata.length;
    km::set_texture_result done = km::set_texture_from_png(*m, std::to_string(k), "fuzz.png", {data + 1, size - 1});
    if (!done.ok()) {
        const std::optional<km::fault> why = km::set_texture_refusal(done);
        if (!why || why->message.empty()) r.broken = "failure without a message";
        else if (m->texconfigs[k].texdata.length != old_length) r.broken = "failed replacement changed the data";
        km::free_model(*m);
        return r;
    }
    r.taken = true;
    if (m->texconfigs[k].texdata.length != old_length) {
        r.broken = "replacement changed the data length";
        return r;
    }
    km::image_buffer out;
    if (!km::serialize_model(*m, out)) {
        r.broken = "replaced model does not serialize";
        return r;
    }
    auto back = std::make_shared<km::byte_store>(out.data.begin(), out.data.begin() + out.length);
    auto again = std::make_unique<km::model>();
    if (!km::read_model(*again, back, out.length, found) || !found.empty())
        r.broken = "written model reads back wrong";
    else if (again->texconfigs[k].texdata.length != old_length)
        r.broken = "written texture has another length";
    km::free_model(*again);
    km::free_model(*m);
    return r;
}

}  // namespace kt::fuzz
