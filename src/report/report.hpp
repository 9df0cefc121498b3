// The JSON reports: inspect (with the node tree) and validate.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "model/model.hpp"
#include "report/json.hpp"

namespace kestrelmod::km {

// Ordering of texture ids: -1, 0 or 1, as unsigned numbers.
int cmp_u16(std::uint16_t a, std::uint16_t b);

// Marks of the nodes whose children one report has already written, so links
// that are not a tree still give a finite report.
using node_marks = std::array<bool, max_nodes>;

// One node and its subtree at depth `depth`, ending with its closing brace
// and no newline.
void json_emit_node(text_sink& out, const model& m, int index, int depth, node_marks& marks);

// The full inspect report, ending with "}\n".
void json_emit_model(text_sink& out, const model& m, std::string_view file);

// The validation report, ending with "}\n".
void json_emit_validation(text_sink& out, const model& m, std::string_view file);

}  // namespace kestrelmod::km
