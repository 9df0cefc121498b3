// placeholder until the reports land
#include "report/report.hpp"
namespace km {
int cmp_u16(std::uint16_t a, std::uint16_t b) { return a < b ? -1 : a > b ? 1 : 0; }
void json_emit_node(text_sink&, const model&, int, int, node_marks&) {}
void json_emit_model(text_sink&, const model&, std::string_view) {}
void json_emit_validation(text_sink&, const model&, std::string_view) {}
}  // namespace km
