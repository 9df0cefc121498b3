/*
 * Turns a model record into a compressed container, optionally after applying an edit request. In
 * a full edit the request comes first, the check of node references second, and building and
 * compressing the image last; each step hands back a fault or nothing, and the first fault ends
 * the run with no container. The record is changed in place, and a fault after the edit does not
 * undo it.
 */
#include "api/edit_model.hpp"

#include <optional>

#include "container/container.hpp"
#include "edit/edit.hpp"
#include "model/fields.hpp"
#include "writer/writer.hpp"

namespace kestrelmod::km {

std::optional<fault> missing_node_reference(const model& m) {
    std::optional<std::string> why;
    const auto names = [&](const std::string& entry) {
        return [&why, &m, entry](const field_info& f, const auto& v) {
            if constexpr (std::is_same_v<std::remove_cvref_t<decltype(v)>, std::int32_t>) {
                // The first bad reference is kept and later ones are passed over. -1 stands for no
                // node, and fields of other types than int32 drop out at compile time.
                if (why || !is_node_ref(f.store) || v == -1 || node_in_table(m, v)) return;
                why = entry + ": " + f.key + " names node " + std::to_string(v) + ", which the model does not have";
            }
        };
    };
    for (int i = 0; i < nodes_in_table(m) && !why; ++i) {
        const model_node& n = m.nodes[static_cast<std::size_t>(i)];
        const std::string entry = "node " + std::to_string(i);
        visit_node_record(n, names(entry));
        visit_type_data(n, names(entry));
    }
    for (int i = 0; i < parts_in_table(m) && !why; ++i)
        visit_part(m.parts[static_cast<std::size_t>(i)], names("part " + std::to_string(i)));
    if (!why) return std::nullopt;
    return fault{error_code::invalid_model, 0, std::move(*why)};
}

std::optional<fault> compress_model(model& m, std::vector<std::uint8_t>& container,
                                    std::vector<std::string>* warnings) {
    image_buffer image;
    if (!serialize_model(m, image, warnings)) return fault{error_code::image_too_large, 0, "model image too large"};
    std::optional<std::vector<std::uint8_t>> packed =
        tarn_compress(std::span<const std::uint8_t>(image.data.data(), image.length));
    // The inflated image is released once packing has run, whether or not it succeeded; the packed
    // bytes do not depend on it.
    image = image_buffer{};
    if (!packed) return fault{error_code::compression_failed, 0, "compression failed"};
    container = std::move(*packed);
    return std::nullopt;
}

edit_outcome edit_model(model& m, const char* request_text) {
    edit_outcome result;
    result.error = apply_edits(m, request_text);
    if (result.error) return result;
    result.error = missing_node_reference(m);
    if (!result.error) result.error = compress_model(m, result.container);
    return result;
}

}  // namespace kestrelmod::km
