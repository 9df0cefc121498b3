// kestrelmod: read, report on, edit and write compressed 3D head model files
// ("file.Z": a five-byte header and a raw deflate stream of a big-endian
// model image).
//
// Needs C++20. A typical use:
//
//     kestrelmod::load_result in = kestrelmod::load_file("head.Z");
//     if (!in) { std::fprintf(stderr, "error: %s\n", in.error().message.c_str()); return 1; }
//     kestrelmod::model& m = *in->model;
//     if (kestrelmod::status done = kestrelmod::apply_edit(m, R"({"ops": [...]})"); !done) ...;  // done.error()
//     if (auto saved = kestrelmod::save_file(m, "out.Z"); !saved) ...;  // saved->warnings on success
//     std::string report = kestrelmod::validate_report(m, "out.Z");
//
// Every function that can fail returns a kestrelmod::status (nothing but
// success or an error) or a kestrelmod::result<T> (a T or an error), both in
// the shape of std::expected: ok() and `if (r)` are true on success, value()
// (or * and ->) gives the T, error() the error.
//
// Errors are values: no function prints, exits, reads standard input,
// installs signal handlers or changes any process-wide state (the umask, the
// working directory, the locale, the environment). Functions that build text
// or buffers throw std::bad_alloc when memory runs out; load_file and
// load_bytes report it as error_code::out_of_memory instead. Every refusal is
// one `error` value (a code, the value it concerns, the tool's message).
//
// Threads: the library keeps no global state. Any number of threads may call
// it at once as long as each model is used by one thread at a time; the
// functions taking a `const model&` may share one model between threads when
// no thread changes it meanwhile.
#pragma once

#if __cplusplus < 202002L
#error "kestrelmod needs C++20"
#else

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrelmod/kinds.hpp"    // the lists of error codes, diagnostic and problem kinds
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

// ------------------------------------------------------------------- errors

// Every call that can be refused says why with one value: what kind of
// problem, the number it concerns, and a message. error_name gives each code
// a stable name: its name in kinds.hpp, which lists the codes with what each
// means and the value it carries.
enum class error_code : std::uint8_t { KESTRELMOD_ERROR_CODES(KESTRELMOD_ENUMERATOR) };

// `message` is one line of text without a prefix or newline (the tool adds
// "error: " and the newline): "could not read 'head.Z'", "op 0 failed:
// add_toggle: invalid child_node_id 99". A wrong magic is the one message of
// two lines: "bad magic 0x...", a newline, "decompression failed".
struct error {
    error_code code;
    std::int64_t value = 0;
    std::string message;
};

// The code's name as written above, such as "could_not_read".
[[nodiscard]] KESTRELMOD_API std::string_view error_name(error_code c);

// Success, or the error that stopped a call.
class [[nodiscard]] status {
public:
    status() = default;
    status(kestrelmod::error e) : error_(std::move(e)) {}  // NOLINT: a failed call returns its error

    bool ok() const noexcept { return !error_; }
    explicit operator bool() const noexcept { return ok(); }
    // Only when !ok().
    const kestrelmod::error& error() const& { return *error_; }
    kestrelmod::error&& error() && { return std::move(*error_); }

private:
    std::optional<kestrelmod::error> error_;
};

// A value, or the error that kept a call from giving one.
template <class T>
class [[nodiscard]] result {
public:
    result(T v) : value_(std::move(v)) {}                      // NOLINT
    result(kestrelmod::error e) : error_(std::move(e)) {}      // NOLINT
    result(status s) : error_(std::move(s).error()) {}         // NOLINT: only a failed status

    bool ok() const noexcept { return value_.has_value(); }
    explicit operator bool() const noexcept { return ok(); }
    // Only when ok().
    T& value() & { return *value_; }
    const T& value() const& { return *value_; }
    T&& value() && { return std::move(*value_); }
    T& operator*() & { return *value_; }
    const T& operator*() const& { return *value_; }
    T* operator->() { return &*value_; }
    const T* operator->() const { return &*value_; }
    // Only when !ok().
    const kestrelmod::error& error() const& { return *error_; }
    kestrelmod::error&& error() && { return std::move(*error_); }

private:
    std::optional<T> value_;
    std::optional<kestrelmod::error> error_;
};

// ------------------------------------------------------------------ loading

// A problem with one node of the graph. Reading goes on past it: the node is
// left out (too_many_nodes) or kept as an empty entry (node_past_end).
// kinds.hpp lists them with the value each carries.
enum class diagnostic_kind : std::uint8_t { KESTRELMOD_DIAGNOSTIC_KINDS(KESTRELMOD_ENUMERATOR) };

struct diagnostic {
    diagnostic_kind kind;
    std::uint32_t value;
};

// The model and the node problems met, in the order they occurred.
struct loaded {
    model_ptr model;
    std::vector<diagnostic> diagnostics;
};
using load_result = result<loaded>;

// The name of a diagnostic's kind, such as "node_past_end".
[[nodiscard]] KESTRELMOD_API std::string_view kind_name(diagnostic_kind k);

[[nodiscard]] KESTRELMOD_API load_result load_file(const std::string& path);
[[nodiscard]] KESTRELMOD_API load_result load_bytes(std::span<const std::uint8_t> file);

// The command-line tool's line for a diagnostic, ending in a newline: for
// example "error: node at 0x1c extends past EOF\n". (A line the tool prints
// as it is, so the one function here whose text carries its prefix.)
[[nodiscard]] KESTRELMOD_API std::string message(const diagnostic& d);

// ------------------------------------------------------------------- checks

// What a check can find, in the order it reports them. Loading is tolerant:
// these are the things it passed over.
// kinds.hpp lists them with what each means.
enum class problem_kind : std::uint8_t { KESTRELMOD_PROBLEM_KINDS(KESTRELMOD_PROBLEM_ENUMERATOR) };

struct problem {
    problem_kind kind;
    std::string message;  // names the place (offset, node, part or texconfig) and the numbers
};

// The name the check line gives a kind, such as "table_cut".
[[nodiscard]] KESTRELMOD_API std::string_view kind_name(problem_kind k);

// Every problem of a model as it was loaded, none for a sound one: by kind in
// the order above; within a kind the diagnostics in the order met, the others
// by place (node, part or texconfig index; opaque list before translucent;
// vertices before colours). At most 100 of one kind, then one more of that
// kind whose message is "N more". A display list several nodes share is
// judged once. What loading saw of the file (the container, tables, blocks,
// links) is judged as loaded; to check a model changed in memory as it would
// be written, save it and load the bytes again.
[[nodiscard]] KESTRELMOD_API std::vector<problem> check_problems(const model& m);

// The one problem of a file that could not be loaded: kind load, its message
// the load error's message (for a wrong magic, its first line only).
[[nodiscard]] KESTRELMOD_API problem load_problem(const error& e);

// Loads the file at `path` and checks it: the model's problems, or its load problem.
[[nodiscard]] KESTRELMOD_API std::vector<problem> check_file(const std::string& path);

// The check command's line for one file, ending in a newline:
// {"file": PATH, "ok": BOOL, "problems": [{"kind": KIND, "message": TEXT}, ...]}
[[nodiscard]] KESTRELMOD_API std::string check_line(std::string_view path, const std::vector<problem>& problems);

// The check command's lines for people (check --text) for one file, each
// ending in a newline: "PATH: ok", or "PATH: N problems" ("1 problem"; an
// "N more" entry counts its N) followed by "  KIND: MESSAGE" for each
// entry. Control characters in the path and messages are written as \n, \t
// or \xHH.
[[nodiscard]] KESTRELMOD_API std::string check_text(std::string_view path, const std::vector<problem>& problems);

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

// Applies a JSON edit request ({"ops": [...]}: add_toggle, rebind_texture,
// set_texconfig_ptr). Every op is checked before the first change; a refused
// op leaves the model as far as the ops before it took it. A zero byte ends
// the text. Refused: refused_edit, with the message the tool shows, such as
// "op 0: add_toggle requires part_name".
KESTRELMOD_API status apply_edit(model& m, std::string_view request);

// ------------------------------------------------------------------- saving

// What a save wrote. Saving leaves the model it is given unchanged (saving
// it twice gives the same bytes); the model as written is a copy with its
// parts table sorted by part number and its display lists pointing at their
// new positions, the model the tool's status report describes.
struct saved {
    std::vector<std::uint8_t> bytes;    // the whole compressed file
    std::vector<std::string> warnings;  // what the write could not keep, one line each
    model_ptr written;                  // the model as written
};

// Writes a new image of the model. Texture references in the display lists
// become addresses in the saved file, and every texture address (plain
// G_SETTIMG addresses into texture data too) follows its data to its new
// place. Refused: invalid_model when a link, target or part names a node the
// table does not have ("node 3: parent names node 77, which the model does
// not have"), table_full when the model has more texconfigs or parts than a
// written file holds, image_too_large, compression_failed.
//
// `warnings` are the addresses the save could not keep: words of
// display-list commands in segment 5 (below 0x05F00000) that no texture data,
// vertex block or texconfig reference of the new file holds, one line each
// as the tool prints it after "warning: " ("node 3 opaque list command 2:
// address 0x05001234 could not be kept"), at most 100, then "N more
// addresses could not be kept".
KESTRELMOD_API result<saved> save_bytes(const model& m);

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
// The same result as save_bytes, its bytes those written.
KESTRELMOD_API result<saved> save_file(const model& m, const std::string& path, temp_path_callback on_temp = nullptr,
                                       void* context = nullptr);
KESTRELMOD_API result<saved> save_file(const model& m, const std::string& path, const temp_file_hooks& hooks);

// Whether writing `output_path` would write over the file at `input_path`:
// the same text, or both leading (through links) to one file.
[[nodiscard]] KESTRELMOD_API bool output_is_input(const std::string& input_path, const std::string& output_path);

// Writes bytes made by save_bytes to `path` the way save_file writes them;
// write_failed when it cannot. A program that builds text about the saved
// model can do so between the two, so running out of memory for it leaves
// nothing written.
KESTRELMOD_API status write_file(const std::string& path, std::span<const std::uint8_t> bytes,
                                 temp_path_callback on_temp = nullptr, void* context = nullptr);
KESTRELMOD_API status write_file(const std::string& path, std::span<const std::uint8_t> bytes,
                                 const temp_file_hooks& hooks);

// ---------------------------------------------------------- status objects

// The tool's edit status objects, each ending in a newline:
// {"status": "ok", "output_file": ..., "model": <inspect report>}
// {"status": "error", "error": ...}
// The model given to status_ok is the one written (saved::written).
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
// texel keeps its value. Refused: refused_texture (or no_such_entry) with
// why not (the reason list_textures gives, or a size mismatch) as the
// message, and the model is unchanged.
KESTRELMOD_API status encode_texture(model& m, int index, std::span<const std::uint8_t> rgba);

// The line set-texture writes to standard error after texture `index` was
// given new data from 8-bit RGBA pixels (width x height x 4 bytes), when the
// texture read back differs from them (compared as 8-bit RGBA, grey g as
// (g, g, g, 255)):
// "warning: texture N: K of M pixels stored differently (REASON)\n", REASON
// naming what the format cannot hold, of "colour", "alpha", "bit depth", in
// that order, joined by ", ". Empty when the texture holds them exactly, or
// when `index` names no texture with a texel layout or `rgba` is not its size.
[[nodiscard]] KESTRELMOD_API std::string texture_stored_warning(const model& m, int index,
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
// one. `report` is the tool's status object; `error` (folder_failed) has the
// message of its error status object.
using folder_result = result<std::string>;  // the tool's status object
[[nodiscard]] KESTRELMOD_API folder_result write_textures(const model& m, std::string_view file, const std::string& dir,
                                                          temp_path_callback on_temp = nullptr,
                                                          void* context = nullptr);
[[nodiscard]] KESTRELMOD_API folder_result write_textures(const model& m, std::string_view file, const std::string& dir,
                                                          const temp_file_hooks& hooks);

// Replaces the data of texture `index` from the PNG file bytes `png` (empty
// when the file could not be read), as the set-texture command does;
// `image_path` only names the picture in messages. Refused: refused_texture
// with the command's message, and the model is unchanged. On success
// `warning`, when given, receives
// texture_stored_warning's line for the picture (empty when the texture
// holds it exactly), then, for a picture without an alpha channel (grey or
// RGB without a transparency chunk) over data with pixels not fully opaque,
// "warning: texture N: the picture has no alpha channel; K pixels that were
// transparent become opaque\n". Save the model afterwards to write the file.
KESTRELMOD_API status set_texture(model& m, int index, std::string_view image_path, std::span<const std::uint8_t> png,
                                  std::string* warning = nullptr);

// The same, reading the picture from `image_path`: only once the index and
// the texture have passed their checks, and only its header while the size
// does not match, so a wrong or huge picture costs next to nothing.
KESTRELMOD_API status set_texture_file(model& m, int index, const std::string& image_path,
                                       std::string* warning = nullptr);

// The texture index a text names, as set-texture reads its argument: decimal
// digits only ("04" is 4; "+4", " 4", "4x" and "" name none) below
// texconfig_count(m). -1 when it names none.
[[nodiscard]] KESTRELMOD_API int texture_index(const model& m, std::string_view text);

// ------------------------------------------------------------------ folders

// A model as an editable folder: model.json (every value, two-space
// indented, keys in a fixed order), nodes/NNN-opa.dl, NNN-xlu.dl, NNN.vtx and
// NNN.col (one command, vertex or colour per line as hex), texture-KK.png for
// every texture whose picture holds all of its data, and index.html.

// Writes the folder into `dir`, which is made when missing and must
// otherwise be empty but for entries whose names start with a dot (".git"),
// which are left alone. Every file is written atomically; the folders are
// synced once at the end. `file` is shown as the model's name.
[[nodiscard]] KESTRELMOD_API folder_result unpack(const model& m, std::string_view file, const std::string& dir,
                                                  temp_path_callback on_temp = nullptr, void* context = nullptr);
[[nodiscard]] KESTRELMOD_API folder_result unpack(const model& m, std::string_view file, const std::string& dir,
                                                  const temp_file_hooks& hooks);
// `refresh`: `dir` may also hold an earlier unpack. Each of its files is
// replaced by rename and those the model no longer has are removed; a refresh
// cut off part way is completed by running it again.
enum class unpack_mode : unsigned char { fresh, refresh };
[[nodiscard]] KESTRELMOD_API folder_result unpack(const model& m, std::string_view file, const std::string& dir,
                                                  const temp_file_hooks& hooks, unpack_mode mode);

// Builds a model from such a folder. Refused: folder_failed with the tool's
// message: "FILE:LINE:COLUMN: WHAT" for a file that does not parse,
// "model.json: KEYPATH: WHAT" for a key or value. Save the model to write the
// file.
struct folder_model {
    model_ptr model;
    // Lines for what a write will not keep as the folder gives it (a
    // POSITION node's raw_rodata past 24 bytes) or will add (the end command
    // of a list file without one), as they were read; then
    // texture_stored_warning's line for each picture its texture cannot hold
    // as given, in texconfig order. Empty when none.
    std::string warnings;
};
using pack_result = result<folder_model>;
[[nodiscard]] KESTRELMOD_API pack_result read_folder(const std::string& dir);
// The same, with the lines for what a write will not keep or will add also
// when the folder is refused (what was read before the refusal), as the tool
// prints them; on success the same text as the folder_model's warnings.
[[nodiscard]] KESTRELMOD_API pack_result read_folder(const std::string& dir, std::string& warnings);

// Whether a file written at `output` would land inside the folder `dir` or
// be the folder itself: links followed, a name not there yet judged by the
// folder it would be made in. pack refuses such an output.
[[nodiscard]] KESTRELMOD_API bool output_inside_folder(const std::string& dir, const std::string& output);

// The "file" pack shows: the last non-empty part of `dir`.
[[nodiscard]] KESTRELMOD_API std::string folder_display_name(std::string_view dir);

// ------------------------------------------------------------- typed values

using bytes = std::vector<std::uint8_t>;

// Named numbers. The typed values keep the numbers themselves, so a type,
// part or format without a name here stays representable.
//
//   node_type     number  name            node_type     number  name
//   chrinfo          1    CHRINFO         distance          8    DISTANCE
//   position         2    POSITION        reorder           9    REORDER
//   gundl            4    GUNDL           bbox             10    BBOX
//   chrgunfire      12    CHRGUNFIRE      toggle           18    TOGGLE
//   positionheld    21    POSITIONHELD    stargunfire      22    STARGUNFIRE
//   headspot        23    HEADSPOT        dl               24    DL
//   type19          25    TYPE19          (3, 5-7, 11, 13-17, 19, 20: UNKNOWN)
//
//   part: sunglasses 0 SUNGLASSES, hat 1 HAT, eyesopen 2 EYESOPEN,
//         eyesclosed 3 EYESCLOSED, hudpiece 4 HUDPIECE
//
//   texture_format: rgba 0 (RGBA16 at depth 16, RGBA32 at 32), ci 2 (CI4,
//   CI8), ia 3 (IA4, IA8, IA16), i 4 (I4, I8); the reports' format name
//   joins the name and the depth.
enum class node_type : std::uint16_t {
    chrinfo = 1, position = 2, gundl = 4, distance = 8, reorder = 9, bbox = 10, chrgunfire = 12,
    toggle = 18, positionheld = 21, stargunfire = 22, headspot = 23, dl = 24, type19 = 25,
};
enum class part : std::int16_t { sunglasses = 0, hat = 1, eyesopen = 2, eyesclosed = 3, hudpiece = 4 };
enum class texture_format : std::uint8_t { rgba = 0, ci = 2, ia = 3, i = 4 };

// The name the reports use ("DL", "HAT", "RGBA"); "UNKNOWN" for a number
// without one.
[[nodiscard]] KESTRELMOD_API std::string_view name(node_type t);
[[nodiscard]] KESTRELMOD_API std::string_view name(part p);
[[nodiscard]] KESTRELMOD_API std::string_view name(texture_format f);

// Every value model.json holds, as plain C++ values. Entries refer to nodes by
// id (their position in the node table), -1 for none.
struct header_values {
    std::uint32_t skel = 0;
    float scale = 0.0f;
    std::uint16_t nummatrices = 0;
    std::uint16_t rwdatalen = 0;
    std::int32_t root = -1;
};

struct node_values {
    std::uint8_t type_num = 0;  // a node_type; any other number is kept as it is
    std::int32_t parent = -1, child = -1, next = -1, prev = -1;
    // The fields of the node's type; the others are 0 (targets -1) and unused.
    std::uint16_t animpart = 0;      // CHRINFO
    std::int16_t mtxindex = 0;       // CHRINFO
    std::uint32_t chrinfo_word = 0;  // CHRINFO
    std::uint16_t rwdataindex = 0;   // CHRINFO, DISTANCE, TOGGLE, HEADSPOT, DL
    float near = 0.0f, far = 0.0f;   // DISTANCE
    std::int32_t target_node_id = -1;  // DISTANCE, TOGGLE
    std::int32_t hitpart = 0;        // BBOX
    float xmin = 0.0f, xmax = 0.0f, ymin = 0.0f, ymax = 0.0f, zmin = 0.0f, zmax = 0.0f;  // BBOX
    std::int16_t numvertices = 0;    // DL
    std::int16_t mcount = 0;         // DL
    std::uint16_t numcolours = 0;    // DL
    // DL blocks: display lists (8-byte commands), vertices (16 bytes each),
    // colours (4 bytes each); none when empty.
    std::optional<bytes> opagdl, xlugdl, vertices, colours;
    // The offset the DL node's vertex commands count from, when it has one.
    std::optional<std::uint32_t> vertex_origin;
    // Every other type: its data as kept (at most 64 bytes), or none.
    std::optional<bytes> raw_rodata;
};

struct part_values {
    std::uint16_t part_num = 0;  // a kestrelmod::part; any other number is kept as it is
    std::int32_t node_id = -1;
};

struct texconfig_values {
    std::uint32_t ptr_raw = 0;  // top byte 5: the data is embedded, read from its low 24 bits
    std::uint8_t width = 0, height = 0, format_num = 0, depth = 0;  // format_num: a texture_format
    std::uint8_t texconfig_byte6 = 0;             // carried unchanged
    std::array<std::uint8_t, 3> texconfig_tail{};  // carried unchanged
    std::optional<bytes> texdata;  // embedded textures only
};

// A model with no nodes, parts or texconfigs, to build one from scratch.
[[nodiscard]] KESTRELMOD_API model_ptr new_model();

[[nodiscard]] KESTRELMOD_API header_values header(const model& m);
KESTRELMOD_API void set_header(model& m, const header_values& h);

[[nodiscard]] KESTRELMOD_API int node_count(const model& m);
[[nodiscard]] KESTRELMOD_API int part_count(const model& m);
[[nodiscard]] KESTRELMOD_API int texconfig_count(const model& m);

// The entry at `index`, or nothing when there is none.
[[nodiscard]] KESTRELMOD_API std::optional<node_values> node(const model& m, int id);
[[nodiscard]] KESTRELMOD_API std::optional<part_values> part_at(const model& m, int index);
[[nodiscard]] KESTRELMOD_API std::optional<texconfig_values> texconfig(const model& m, int index);

// Replace the entry at `index` (no_such_entry when there is none) or append
// one (table_full past 256 nodes, 32 parts or 64 texconfigs). Links are not
// checked here; verify() does that, and saving refuses a link naming no
// node. A POSITION node's raw_rodata past the 24 bytes a write keeps is
// refused (refused_edit).
KESTRELMOD_API status set_node(model& m, int id, const node_values& v);
KESTRELMOD_API status add_node(model& m, const node_values& v);
KESTRELMOD_API status set_part(model& m, int index, const part_values& v);
KESTRELMOD_API status add_part(model& m, const part_values& v);
KESTRELMOD_API status set_texconfig(model& m, int index, const texconfig_values& v);
KESTRELMOD_API status add_texconfig(model& m, const texconfig_values& v);

// The checks pack makes, with its messages ("model.json: nodes[3].parent: 9
// names no node (ids are 0 to 4, -1 for none)"): every link, target and
// part node names a node or none, and every block holds what its count says.
// Refused: invalid_model.
KESTRELMOD_API status verify(const model& m);

// The edit operations on typed values, with the checks and messages the
// tool shows for them (without its "op N failed: " prefix). A refused edit
// changes nothing.
KESTRELMOD_API status add_toggle(model& m, std::string_view part_name, int child_node_id);
KESTRELMOD_API status rebind_texture(model& m, int node_id, int texconfig_index);
KESTRELMOD_API status set_texconfig_ptr(model& m, int texconfig_index, std::uint32_t ptr_raw);

}  // namespace kestrelmod

#endif  // C++20
