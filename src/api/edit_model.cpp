#include "api/edit_model.hpp"

#include <cstring>
#include <optional>

#include "container/container.hpp"
#include "edit/edit.hpp"
#include "writer/writer.hpp"

namespace kestrelmod::km {

const char* save_failure_message(save_failure f) {
    switch (f) {
        case save_failure::none: return "";
        case save_failure::image_too_large: return "model image too large";
        case save_failure::compression_failed: return "compression failed";
        case save_failure::write_failed: return "could not write output file";
    }
    return "";
}

save_failure compress_model(model& m, std::vector<std::uint8_t>& container, std::vector<std::string>* warnings) {
    image_buffer image;
    if (!serialize_model(m, image, warnings)) return save_failure::image_too_large;
    std::optional<std::vector<std::uint8_t>> packed =
        tarn_compress(std::span<const std::uint8_t>(image.data.data(), image.length));
    image = image_buffer{};
    if (!packed) return save_failure::compression_failed;
    container = std::move(*packed);
    return save_failure::none;
}

edit_outcome edit_model(model& m, const char* request_text) {
    edit_outcome result;
    error_text err{};
    if (!apply_edits(m, request_text, err)) {
        result.error.assign(err.data(), strnlen(err.data(), err.size()));
        return result;
    }
    const save_failure failed = compress_model(m, result.container);
    result.ok = failed == save_failure::none;
    if (!result.ok) result.error = save_failure_message(failed);
    return result;
}

}  // namespace kestrelmod::km
