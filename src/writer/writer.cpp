// serialize_model: the placement pass, then the emission pass.
#include <utility>

#include "writer/writer.hpp"

namespace kestrelmod::km {

bool serialize_model(model& m, image_buffer& out, std::vector<std::string>* warnings) {
    image_layout layout;
    if (!layout_image(m, out, layout)) {
        // Too long for 24-bit offsets: hand nothing back and leave the record untouched.
        out = image_buffer{};
        return false;
    }
    if (!warnings) {
        emit_image(m, out, layout);
        return true;
    }
    unkept_addresses unkept;
    emit_image(m, out, layout, &unkept);
    *warnings = std::move(unkept).finish();
    return true;
}

}  // namespace kestrelmod::km
