// Replacing a texture's data from a PNG picture.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/fault.hpp"
#include "model/model.hpp"
#include "texture/png_io.hpp"
#include "texture/texels.hpp"

namespace kestrelmod::km {

// Which check failed, in the order they run; the first that fails decides.
// The refusal made of it is set_texture_refusal's.
enum class set_texture_fault : std::uint8_t {
    none,
    invalid_index,   // index text not decimal digits below numtexconfigs
    not_embedded,
    no_layout,
    no_texels,
    no_room,
    unreadable,      // the picture could not be opened or read (image_errno says why, when known)
    not_regular,     // the picture is a FIFO, a device, a socket
    not_png,         // no PNG signature
    damaged_header,  // a signature, but the header fails its checks
    wrong_size,
    undecodable,     // the pixels do not decode
};

struct set_texture_result {
    set_texture_fault fault = set_texture_fault::none;
    std::string index_text;   // as given
    int index = -1;
    show_check check;         // the texconfig's checks
    std::string image_path;   // as given, for messages
    int image_errno = 0;      // unreadable: the failed open or read's errno, 0 when not known
    std::uint32_t image_width = 0, image_height = 0;
    std::uint32_t texture_width = 0, texture_height = 0;
    stored_difference stored;  // the new data against the picture, when ok
    // Pixels the old data held not fully opaque that a picture without an
    // alpha channel made opaque, when ok.
    std::uint64_t made_opaque = 0;

    bool ok() const { return fault == set_texture_fault::none; }
};

// The index `text` names: decimal digits only, value below `limit`; -1
// otherwise. Check 1's rule, for the library's callers too.
[[nodiscard]] int texture_index_below(std::string_view text, int limit);

// Checks 1 to 5: the index and the texture it names. The picture is not
// looked at, so a bad index costs nothing however large the picture is.
[[nodiscard]] set_texture_result check_set_texture_target(const model& m, std::string_view index_text);

// Checks 6 to 8 on the picture and, when they pass, the new texture data, for
// a result that passed check_set_texture_target. `png` may be only the
// picture's first bytes: when they hold its header and the size is wrong, that
// is all that is read.
void set_texture_picture(model& m, set_texture_result& r, std::string_view image_path, bytes_view png);

// The same from an open picture file (nothing when it could not be opened):
// its header, and the rest only when the size is right, read only as far as
// the pixels need.
void set_texture_picture(model& m, set_texture_result& r, std::string_view image_path,
                         const std::optional<picture_file>& png, int open_errno = 0);

// Runs the checks and, when all pass, gives the texconfig new texture data
// encoded from the picture. `png` holds the picture file's bytes (empty when
// it could not be read); `image_path` only names it in messages. The record is
// unchanged on failure.
[[nodiscard]] set_texture_result set_texture_from_png(model& m, std::string_view index_text, std::string_view image_path,
                                                      bytes_view png);

// The refusal of a failed result: refused_texture, the texture's index (-1
// for an index that names none) and the status message ("set-texture:
// ..."); empty when ok. A picture that cannot be read says why after the
// path ("...: not a PNG file") unless `why_unread` is false.
std::optional<fault> set_texture_refusal(const set_texture_result& r, bool why_unread = true);

// "warning: texture N: K of M pixels stored differently (REASON)\n" when the
// texture read back differs from the picture given; empty when not. Every
// command that encodes a picture into a texture warns with this line.
std::string stored_differently_warning(int index, const stored_difference& d);

// Where two texconfigs' data were read from the same bytes: the source
// offsets, [start, start + length) of each, that both hold. Empty (length 0)
// unless both are embedded with data of known origin.
struct shared_bytes {
    std::uint32_t start = 0;
    std::uint32_t length = 0;
};
shared_bytes texdata_overlap(const texconfig& a, const texconfig& b);

// After texture `k`'s data was replaced: writes its new bytes over every
// other texconfig's data where the two were read from the same bytes, so
// the file keeps them alike. "warning: texture K shares its data with
// texture J, which changes too\n" for each such J, ascending.
std::string share_replaced_texdata(model& m, int k);

// Every warning of a picture written into a texture: the stored-differently
// line, then "warning: texture N: the picture has no alpha channel; K pixels
// that were transparent become opaque\n" when it made any so.
std::string picture_warnings(const set_texture_result& r);

}  // namespace kestrelmod::km
