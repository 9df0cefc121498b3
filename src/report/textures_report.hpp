// The status object `textures` prints when it has written its folder.
#pragma once

#include <string_view>
#include <vector>

#include "report/json.hpp"
#include "texture/listing.hpp"

namespace kestrelmod::km {

// {"status": "ok", ...} with one line per texture, ending with "}\n".
void json_emit_textures(text_sink& out, std::string_view file, std::string_view output_dir,
                        const std::vector<texture_entry>& textures);

}  // namespace kestrelmod::km
