// A model as an editable folder: model.json, the node files under nodes/,
// texture pictures and the overview page; written by unpack, read by pack.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/byte_store.hpp"
#include "base/fault.hpp"
#include "files/beneath.hpp"
#include "files/atomic_write.hpp"
#include "model/model.hpp"
#include "writer/writer.hpp"

namespace kestrelmod::km {

inline constexpr std::string_view model_json_name = "model.json";
inline constexpr std::string_view nodes_dir_name = "nodes";

// Every file of a folder is read only up to this many bytes in all: more
// text than sixteen times the largest image cannot describe an image that
// fits, so a huge file is refused from its size, unread.
inline constexpr std::uint64_t folder_read_budget = std::uint64_t{16} * (max_image_length + 1);

// ------------------------------------------------------------------ unpack

struct unpacked_file {
    std::string name;  // relative to the folder, "/" between parts
    std::vector<std::uint8_t> bytes;
};

// Every file unpack writes for the record, in the order it writes them
// (index.html last); `pictures` names the texture pictures among them.
// A model no write can hold (its image would pass 16 MiB) has none: its
// folder could never be packed, and lists that many nodes share would be
// written out once per node, gigabytes from a file of kilobytes.
struct folder_contents {
    std::vector<unpacked_file> files;
    std::vector<std::string> pictures;
    std::optional<fault> error;  // image_too_large, with no files
};
folder_contents unpack_contents(const model& m, std::string_view file_name);

// The version model.json's "folder_version" names; a folder without it is
// the first form.
inline constexpr int folder_version = 2;

// model.json's text alone. The current form names its targets; version 1 is
// the first form, with the addresses of texture data and vertex blocks and
// without the mark (pack still reads it).
std::string model_json_text(const model& m, int version = folder_version);

// Where a write of the record places every block and how it maps the words
// of display lists; nothing when the record is too large to be written.
struct write_map {
    image_layout layout;
    relocation_plan plan;
};
std::optional<write_map> plan_write(const model& m);

// Which list of which node a list file holds, for showing the words a write
// maps as references; without a map every word is hex.
struct list_references {
    const write_map* map = nullptr;
    std::int32_t node = 0;
    bool opaque = true;
};

// The display-list, vertex and colour file texts of DL node `index`.
std::string display_list_text(const model& m, const model_node& n, const byte_block& list,
                              const list_references& refs = {});
std::string vertex_text(const byte_block& vertices);
std::string colour_text(const byte_block& colours);

struct unpack_outcome {
    std::optional<fault> error;      // why nothing was written (folder_failed, image_too_large)
    std::vector<std::string> files;  // written, in order
};

// Writes the folder: `dir` is made when missing and must otherwise be empty
// but for dot entries, which stay as they are. With `refresh` it may also
// hold an earlier unpack, whose files are replaced (and those the model no
// longer has removed).
unpack_outcome unpack_folder(const model& m, std::string_view file_name, const std::string& dir,
                             temp_file_watch watch = {}, bool refresh = false);

// The status object unpack prints.
std::string unpack_report(std::string_view file, std::string_view dir, const std::vector<std::string>& files);

// -------------------------------------------------------------------- pack

// Where a folder's files come from: the folder on disk, or (for fuzzing and
// tests) files held in memory under their relative names; read within the
// folder's budget unless another is given.
struct folder_access : files_beneath {
    explicit folder_access(std::string dir, const held_files* memory = nullptr,
                           std::uint64_t budget = folder_read_budget)
        : files_beneath{std::move(dir), memory, budget} {}
};

// Builds a record from the folder. Empty on success; otherwise why not
// (folder_failed and the status message), and `m` holds nothing to use. `warnings`, when
// given, receives the lines for what a write will not keep or will add, in
// the order read (also on failure), then on success set-texture's
// stored-differently line for each picture the texture cannot hold as given.
[[nodiscard]] std::optional<fault> read_folder(folder_access& access, model& m,
                                                     std::string* warnings = nullptr);

// The checks a record must pass to be written as pack writes it (every link
// names a node or none, blocks hold what their counts say, ...), with pack's
// messages ("model.json: KEYPATH: WHAT") and invalid_model. Empty when it
// passes.
[[nodiscard]] std::optional<fault> check_record(const model& m);

// What pack shows as the model's "file": the last non-empty part of `dir`.
std::string folder_display_name(std::string_view dir);

}  // namespace kestrelmod::km
