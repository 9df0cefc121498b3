// placeholder until the edit side lands
#include <cstring>
#include "edit/edit.hpp"
namespace km {
int read_edit_ops(const char*, edit_op_list&, error_text& err) { std::strcpy(err.data(), "edit is not built yet"); return 0; }
bool apply_edits(model&, const char*, error_text& err) { std::strcpy(err.data(), "edit is not built yet"); return false; }
}  // namespace km
