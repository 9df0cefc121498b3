// The texture listing of a model (what `textures` reports per texconfig), the
// overview page built from it, and the flow that writes both into a folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fault.hpp"
#include "files/atomic_write.hpp"
#include "model/model.hpp"

namespace kestrelmod::km {

struct texture_entry {
    int index = 0;
    const char* format = "";
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool embedded = false;
    std::uint32_t ptr_raw = 0;
    bool shown = false;         // it can be shown as a picture
    bool replaceable = false;   // set-texture takes it (shown, or its data cut short)
    bool written = false;       // its picture was written this run
    std::string png;            // "texture-KK.png" when shown
    std::string reason;         // why not shown; empty when shown
    std::vector<int> used_by;   // DL nodes, ascending
};

// One entry per texconfig in index order; nothing written yet.
std::vector<texture_entry> list_textures(const model& m);

// The listing as a successful write_textures leaves it: every texture that
// can be shown written. Lets a caller build its report before the folder is
// written, so running out of memory for it writes nothing.
std::vector<texture_entry> listing_once_written(const model& m);

// "texture-KK.png".
std::string texture_file_name(int index);
// Whether `name` is such a name.
bool is_texture_name(std::string_view name);

// `s` with &, <, >, " and ' replaced by character references.
std::string html_escape(std::string_view s);

// Which folder the overview page sits in: the textures folder, or an unpacked
// model's folder, where it also says how a picture is replaced.
enum class page_kind : std::uint8_t { textures, unpacked };

// The overview page. Pictures of entries with `shown` set are referenced by
// their file names beside the page.
std::string overview_page(const model& m, std::string_view file_name, const std::vector<texture_entry>& textures,
                          page_kind kind = page_kind::textures);

struct textures_outcome {
    std::optional<fault> error;           // folder_failed and the status message, when not written
    std::vector<texture_entry> textures;  // the listing, with `written` set
};

// Makes `dir` (made when missing) hold every showable texture's picture and
// the page, and nothing else, as one whole (see replace_directory).
[[nodiscard]] textures_outcome write_textures(const model& m, std::string_view file_name, const std::string& dir,
                                              const temp_file_watch& watch = {});

inline constexpr std::string_view overview_page_name = "index.html";

}  // namespace kestrelmod::km
