// placeholder until the writer lands
#include "writer/writer.hpp"
namespace km {
bool serialize_model(model&, image_buffer&) { return false; }
}  // namespace km
