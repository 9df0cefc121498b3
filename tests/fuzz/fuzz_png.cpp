// Arbitrary bytes as the picture set-texture reads: the first byte picks one
// texture of a fixed model, the rest is the PNG. Reading must never crash or
// print; a picture that is taken must leave a model that writes and reads back.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "container/container.hpp"
#include "model/reader.hpp"
#include "png_model.hpp"
#include "texture/set_texture.hpp"
#include "writer/writer.hpp"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "set-texture invariant broken: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static const std::vector<std::uint8_t> image = kt::png_target_image();
    auto store = std::make_shared<std::vector<std::uint8_t>>(image);
    auto m = std::make_unique<km::model>();
    km::text_sink err;
    if (!km::read_model(*m, store, static_cast<std::uint32_t>(image.size()), err)) fail("fixed model unreadable");
    const unsigned k = data[0] % kt::png_targets.size();
    const std::uint32_t old_length = m->texconfigs[k].texdata.length;
    km::set_texture_result r = km::set_texture_from_png(*m, std::to_string(k), "fuzz.png", {data + 1, size - 1});
    if (!r.ok()) {
        if (km::set_texture_message(r).empty()) fail("failure without a message");
        if (m->texconfigs[k].texdata.length != old_length) fail("failed replacement changed the data");
        return 0;
    }
    if (m->texconfigs[k].texdata.length != old_length) fail("replacement changed the data length");
    km::image_buffer out;
    if (!km::serialize_model(*m, out)) fail("replaced model does not serialize");
    auto back = std::make_shared<std::vector<std::uint8_t>>(out.data.begin(), out.data.begin() + out.length);
    auto again = std::make_unique<km::model>();
    if (!km::read_model(*again, back, out.length, err) || !err.buf.empty()) fail("written model reads back wrong");
    if (again->texconfigs[k].texdata.length != old_length) fail("written texture has another length");
    km::free_model(*again);
    km::free_model(*m);
    return 0;
}
