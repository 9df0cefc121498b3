/*
 * Prints the result of writing a texture folder as one JSON object: status, paths and then a line
 * per texture. It only reads the entries, so their `written` flags must be final before the call.
 */
#include "report/textures_report.hpp"

namespace kestrelmod::km {

void json_emit_textures(text_sink& out, std::string_view file, std::string_view output_dir,
                        const std::vector<texture_entry>& textures) {
    out.put("{\n  \"status\": \"ok\",\n  \"file\": ");
    json_string(out, file);
    out.put(",\n  \"output_dir\": ");
    json_string(out, output_dir);
    out.put(",\n  \"page\": ");
    json_string(out, overview_page_name);
    out.put(",\n  \"textures\": [\n");
    for (std::size_t i = 0; i < textures.size(); ++i) {
        const texture_entry& t = textures[i];
        out.put("    { \"index\": ");
        put_int(out, t.index);
        out.put(", \"format\": ");
        json_string(out, t.format);
        out.put(", \"width\": ");
        put_uint(out, t.width);
        out.put(", \"height\": ");
        put_uint(out, t.height);
        out.put(t.embedded ? ", \"embedded\": true, \"png\": " : ", \"embedded\": false, \"png\": ");
        // The picture's name is given only when the file was written; a texture that could be
        // shown but was not written gets null.
        if (t.written)
            json_string(out, t.png);
        else
            out.put("null");
        out.put(", \"reason\": ");
        // An empty reason becomes null rather than an empty string.
        if (t.reason.empty())
            out.put("null");
        else
            json_string(out, t.reason);
        out.put(", \"used_by\": [");
        for (std::size_t u = 0; u < t.used_by.size(); ++u) {
            // The comma goes before each number but the first, so an empty list gives [].
            if (u) out.put(", ");
            put_int(out, t.used_by[u]);
        }
        out.put(i + 1 < textures.size() ? "] },\n" : "] }\n");
    }
    out.put("  ]\n}\n");
}

}  // namespace kestrelmod::km
