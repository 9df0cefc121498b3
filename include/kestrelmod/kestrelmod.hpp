// kestrelmod: read, report on, edit and write compressed 3D head model files
// ("file.Z": a five-byte header and a raw deflate stream of a big-endian
// model image).
//
// Needs C++20. A typical use:
//
//     kestrelmod::load_result in = kestrelmod::load_file("head.Z");
//     if (in.error) { std::fputs(kestrelmod::message(*in.error, "head.Z").c_str(), stderr); return 1; }
//     kestrelmod::edit_result e = kestrelmod::apply_edit(*in.model, R"({"ops": [...]})");
//     if (!e.ok) ...;                                   // e.error: why the request was refused
//     if (auto failed = kestrelmod::save_file(*in.model, "out.Z")) ...;
//     std::string report = kestrelmod::validate_report(*in.model, "out.Z");
//
// Errors are values: no function prints, exits, reads standard input,
// installs signal handlers or changes any process-wide state (the umask, the
// working directory, the locale, the environment). Functions that build text
// or buffers throw std::bad_alloc when memory runs out; load_file and
// load_bytes report it as load_error_kind::out_of_memory instead.
//
// Threads: the library keeps no global state. Any number of threads may call
// it at once as long as each model is used by one thread at a time; the
// functions taking a `const model&` may share one model between threads when
// no thread changes it meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrelmod/version.hpp"  // version, version_major, version_minor, version_patch

// Marks what the shared library exports: the functions below and nothing
// else (the library is built with hidden visibility).
#define KESTRELMOD_API __attribute__((visibility("default")))

namespace kestrelmod {

// ---------------------------------------------------------------- the model

// A model read from a file: its node graph, parts table and texture
// configurations. Opaque; made only by load_file and load_bytes.
struct model;

struct model_deleter {
    KESTRELMOD_API void operator()(model* m) const noexcept;
};
using model_ptr = std::unique_ptr<model, model_deleter>;

// ------------------------------------------------------------------ loading

// A problem with one node of the graph. Reading goes on past it: the node is
// left out (too_many_nodes) or kept as an empty entry (node_past_end).
enum class diagnostic_kind : std::uint8_t {
    too_many_nodes,  // value: the node table's capacity (256)
    node_past_end,   // value: offset of the node record that passes the image end
};

struct diagnostic {
    diagnostic_kind kind;
    std::uint32_t value;
};

// Why a model could not be loaded.
enum class load_error_kind : std::uint8_t {
    could_not_read,        // missing, empty, a directory, unreadable
    wrong_magic,           // value: the 16-bit magic found instead of 0x1173
    decompression_failed,  // too short for the header, damaged or cut-short stream
    image_too_small,       // value: length of the inflated image, shorter than its 28-byte header
    out_of_memory,
};

struct load_error {
    load_error_kind kind;
    std::uint32_t value = 0;
};

// On success `model` is set, `error` is empty and `diagnostics` holds the node
// problems met, in the order they occurred. On failure `model` is null.
struct load_result {
    model_ptr model;
    std::vector<diagnostic> diagnostics;
    std::optional<load_error> error;
};

[[nodiscard]] KESTRELMOD_API load_result load_file(const std::string& path);
[[nodiscard]] KESTRELMOD_API load_result load_bytes(std::span<const std::uint8_t> file);

// The command-line tool's line for each, ending in a newline: for example
// "error: node at 0x1c extends past EOF\n". A wrong magic gives two lines
// (the magic, then "error: decompression failed"). `path` is named in the
// could_not_read message as given.
[[nodiscard]] KESTRELMOD_API std::string message(const diagnostic& d);
[[nodiscard]] KESTRELMOD_API std::string message(const load_error& e, std::string_view path);

// ------------------------------------------------------------------ reports

// The text after the last '/' of a path (all of it when there is none): the
// "file" value reports show.
[[nodiscard]] KESTRELMOD_API std::string display_name(std::string_view path);

// The inspect and validation reports as JSON text, byte for byte what the
// tool prints, ending in a newline. `file` is shown as the "file" value.
[[nodiscard]] KESTRELMOD_API std::string inspect_report(const model& m, std::string_view file);
[[nodiscard]] KESTRELMOD_API std::string validate_report(const model& m, std::string_view file);

// -------------------------------------------------------------------- edits

// Longest request text applied; longer ones are refused whole.
inline constexpr std::size_t max_edit_request = 65535;

// ok, or the exact message the tool shows in its error status object, such as
// "op 0: add_toggle requires part_name".
struct edit_result {
    bool ok = false;
    std::string error;
};

// Applies a JSON edit request ({"ops": [...]}: add_toggle, rebind_texture,
// set_texconfig_ptr). Every op is checked before the first change; a refused
// op leaves the model as far as the ops before it took it. A zero byte ends
// the text.
[[nodiscard]] KESTRELMOD_API edit_result apply_edit(model& m, std::string_view request);

// ------------------------------------------------------------------- saving

enum class save_error : std::uint8_t {
    image_too_large,     // the image would pass 16 MiB - 1, the most its offsets can address
    compression_failed,
    write_failed,        // the file could not be created, written, synced or renamed into place
};

// The message the tool shows in its error status object for each.
[[nodiscard]] KESTRELMOD_API std::string message(save_error e);

struct save_result {
    std::vector<std::uint8_t> bytes;  // the whole compressed file
    std::optional<save_error> error;
};

// Saving writes a new image of the model. On the way it sorts the model's
// parts table by part number and points its display lists at the new
// positions, so reports made afterwards describe the saved file, and saving
// again gives the same bytes. Texture references in the display lists become
// addresses in the saved file, and every texture address (plain G_SETTIMG
// addresses into texture data too) follows its data to its new place.
[[nodiscard]] KESTRELMOD_API save_result save_bytes(model& m);

// Told the temporary file's path right after it is created, and nullptr once
// it is gone (renamed into place or removed). A program that removes it in a
// signal handler keeps a copy of the path; the call itself happens on the
// saving thread.
using temp_path_callback = void (*)(const char* temp_path, void* context);

// The same, with a call right before each temporary file or folder is
// created: `on_temp` then follows exactly once, with its path or with nullptr
// when it could not be created. A program that removes temporary files from
// a signal handler blocks those signals in `before_create` and unblocks them
// in `on_temp`, so no temporary file can exist without its path being known.
struct temp_file_hooks {
    temp_path_callback on_temp = nullptr;
    void* context = nullptr;
    void (*before_create)(void* context) = nullptr;
};

// Writes the file. What `path` names decides how, following symbolic links
// (a chain of them too) to their end, the links staying links:
// - a regular file or a free name: atomically, a temporary file in the same
//   directory, synced, renamed over it, then the directory synced. Before the
//   rename a failure leaves what was there untouched and removes the
//   temporary file; when only the directory sync fails, the new file is in
//   place and the result is still write_failed;
// - a FIFO or a character device: the bytes are written straight into it;
// - anything else (a folder, a socket, a block device, links that loop):
//   write_failed, nothing changed.
// Empty on success.
[[nodiscard]] KESTRELMOD_API std::optional<save_error> save_file(model& m, const std::string& path,
                                                                 temp_path_callback on_temp = nullptr,
                                                                 void* context = nullptr);
[[nodiscard]] KESTRELMOD_API std::optional<save_error> save_file(model& m, const std::string& path,
                                                                 const temp_file_hooks& hooks);

// Whether writing `output_path` would write over the file at `input_path`:
// the same text, or both leading (through links) to one file.
[[nodiscard]] KESTRELMOD_API bool output_is_input(const std::string& input_path, const std::string& output_path);

// ---------------------------------------------------------- status objects

// The tool's edit status objects, each ending in a newline:
// {"status": "ok", "output_file": ..., "model": <inspect report>}
// {"status": "error", "error": ...}
[[nodiscard]] KESTRELMOD_API std::string status_ok(const model& m, std::string_view output_file, std::string_view file);
[[nodiscard]] KESTRELMOD_API std::string status_error(std::string_view message);

// ----------------------------------------------------------------- textures

// 8-bit pixels, rows from the top: 1 channel (grey), 2 (grey, alpha) or 4
// (red, green, blue, alpha) bytes per pixel. Colour-index textures show their
// indexes as grey: their palette is not part of the model.
struct pixels {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t channels = 0;
    std::vector<std::uint8_t> data;
};

// One texture configuration as the `textures` command lists it.
struct texture_info {
    int index = 0;
    std::string format;        // the inspect report's format name, e.g. "RGBA16"
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool embedded = false;     // its data is inside the model
    std::uint32_t ptr_raw = 0;  // its pointer as stored
    std::string reason;        // why it cannot be shown as a picture; empty when it can
    std::vector<int> used_by;  // display-list nodes that draw with it, ascending
};

[[nodiscard]] KESTRELMOD_API std::vector<texture_info> list_textures(const model& m);

// The pixels of texture `index`, or nothing when it cannot be shown.
[[nodiscard]] KESTRELMOD_API std::optional<pixels> decode_texture(const model& m, int index);

// Gives texture `index` new texel data encoded from 8-bit RGBA pixels
// (width x height x 4 bytes, the texture's own size). Every bit that holds no
// texel keeps its value. Empty on success; otherwise why not (the reason
// list_textures gives, or a size mismatch), and the model is unchanged.
[[nodiscard]] KESTRELMOD_API std::optional<std::string> encode_texture(model& m, int index,
                                                                       std::span<const std::uint8_t> rgba);

// PNG files (8 bits per channel, not interlaced) of pixels, and 8-bit RGBA
// pixels from any PNG: palettes, transparency, grey and low bit depths are
// expanded, 16-bit channels rounded to 8 bits, no gamma or colour
// conversion. Nothing when the picture cannot be read or holds more than
// 2^24 pixels.
[[nodiscard]] KESTRELMOD_API std::optional<std::vector<std::uint8_t>> png_encode(const pixels& p);
[[nodiscard]] KESTRELMOD_API std::optional<pixels> png_decode(std::span<const std::uint8_t> png);

// The overview page (index.html): file name, parts, node tree and a gallery
// of every texture, whose pictures are the files texture-KK.png beside it.
[[nodiscard]] KESTRELMOD_API std::string overview_page(const model& m, std::string_view file);

// Makes `dir` hold texture-KK.png for every texture that can be shown and
// index.html, and nothing else. `dir` is made when missing and followed when
// it is a symbolic link; it may hold only such files beforehand. Runs into
// one folder take turns (a lock on the folder itself), and the folder changes
// in one step: the files are written and synced into a fresh sibling folder
// that is swapped with it, so a failed run leaves it as it was. Where no swap
// can be made (a file system without it, a parent folder the caller may not
// write into, `dir` ending in "." or "..") the files are replaced one by
// one. `report` is the tool's status object; `error` the message of its
// error status object.
struct textures_result {
    bool ok = false;
    std::string error;
    std::string report;
};
[[nodiscard]] KESTRELMOD_API textures_result write_textures(const model& m, std::string_view file,
                                                            const std::string& dir,
                                                            temp_path_callback on_temp = nullptr,
                                                            void* context = nullptr);
[[nodiscard]] KESTRELMOD_API textures_result write_textures(const model& m, std::string_view file,
                                                            const std::string& dir, const temp_file_hooks& hooks);

// Replaces the data of texture `index_text` (decimal digits) from the PNG
// file bytes `png` (empty when the file could not be read), as the
// set-texture command does; `image_path` only names the picture in
// messages. On failure `error` is the command's exact message and the model
// is unchanged. Save the model afterwards to write the file.
[[nodiscard]] KESTRELMOD_API edit_result set_texture(model& m, std::string_view index_text, std::string_view image_path,
                                                     std::span<const std::uint8_t> png);

// The same, reading the picture from `image_path`: only once the index and
// the texture have passed their checks, and only its header while the size
// does not match, so a wrong or huge picture costs next to nothing.
[[nodiscard]] KESTRELMOD_API edit_result set_texture_file(model& m, std::string_view index_text,
                                                          const std::string& image_path);

}  // namespace kestrelmod
