// serialize_model: the placement pass, then the emission pass.
#include "writer/writer.hpp"

namespace kestrelmod::km {

bool serialize_model(model& m, image_buffer& out) {
    image_layout layout;
    if (!layout_image(m, out, layout)) {
        // Too long for 24-bit offsets: hand nothing back and leave the record untouched.
        out = image_buffer{};
        return false;
    }
    emit_image(m, out, layout);
    return true;
}

}  // namespace kestrelmod::km
