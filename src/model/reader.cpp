// placeholder until the reader lands
#include "model/reader.hpp"
namespace km {
bool read_model(model&, const std::shared_ptr<std::vector<std::uint8_t>>&, std::uint32_t, text_sink&) { return false; }
}  // namespace km
