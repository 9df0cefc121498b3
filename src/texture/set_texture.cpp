/*
 * Replaces a texture's data with pixels decoded from a PNG and turns the outcome into refusal and
 * warning texts. A set_texture_result carries the state: check_set_texture_target fills in the
 * index and the texture's size, and set_texture_picture then needs that index to reach the
 * texconfig again. The picture's size is compared before its pixels are decoded, and the texconfig
 * is written only after decoding succeeds. share_replaced_texdata is a separate step for after the
 * replacement, and the message functions just read the finished result.
 */
#include "texture/set_texture.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "texture/png_io.hpp"
#include "texture/texels.hpp"

namespace kestrelmod::km {

// Builds the value digit by digit and gives up once it reaches the limit. With limit 12, "7" and
// "007" both give 7, while "12" gives 1, then 12, and returns -1. A limit of 0 refuses every text.
int texture_index_below(std::string_view text, int limit) {
    if (text.empty()) return -1;
    long long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return -1;
        v = v * 10 + (c - '0');
        if (v >= limit) return -1;  // also keeps long digit strings from overflowing
    }
    return static_cast<int>(v);
}

set_texture_result check_set_texture_target(const model& m, std::string_view index_text) {
    set_texture_result r;
    r.index_text = index_text;
    r.index = texture_index_below(index_text, texconfigs_in_table(m));
    if (r.index < 0) {
        r.fault = set_texture_fault::invalid_index;
        return r;
    }
    // The index was tested against texconfigs_in_table, so the subscript is in range from here on.
    const texconfig& t = m.texconfigs[static_cast<std::size_t>(r.index)];
    r.texture_width = t.width;
    r.texture_height = t.height;
    r.check = check_showable(t);
    switch (r.check.block) {
        case show_block::not_embedded: r.fault = set_texture_fault::not_embedded; break;
        case show_block::no_layout: r.fault = set_texture_fault::no_layout; break;
        case show_block::no_texels: r.fault = set_texture_fault::no_texels; break;
        case show_block::no_room: r.fault = set_texture_fault::no_room; break;
        // check_showable tests for room before it tests for cut data, so a texture that is cut
        // short is known to have room for all its texels.
        case show_block::cut_short:  // data cut at the image end gets its full length back
        case show_block::none: break;
    }
    return r;
}

namespace {

// Checks 6 and 7 on the picture's size, read from its first bytes.
bool size_fits(const texconfig& t, set_texture_result& r, bytes_view head, std::optional<png_size> size) {
    if (!size) {
        r.fault = check_png_head(head) == png_head_fault::not_png ? set_texture_fault::not_png
                                                                  : set_texture_fault::damaged_header;
        return false;
    }
    // Stored before the comparison, because the wrong_size message quotes both sizes.
    r.image_width = size->width;
    r.image_height = size->height;
    if (size->width != t.width || size->height != t.height) {
        r.fault = set_texture_fault::wrong_size;
        return false;
    }
    return true;
}

// Pixels of the texture's current data that are not fully opaque; 0 when its
// data cannot be shown (cut short).
std::uint64_t not_opaque(const texconfig& t) {
    // Decoding cut data would read the missing bytes as 0, and in formats with alpha those would
    // be counted as transparent pixels.
    if (check_showable(t).block != show_block::none) return 0;
    const pixel_image old = decode_texture(t);
    if (old.channels != 2 && old.channels != 4) return 0;
    std::uint64_t n = 0;
    // Alpha is the last channel of each pixel: bytes 1, 3, 5 with two channels, bytes 3, 7, 11
    // with four. Partly transparent pixels count too, as anything below 0xFF does.
    for (std::size_t at = old.channels - 1; at < old.data.size(); at += old.channels) n += old.data[at] != 0xFF;
    return n;
}

// Check 8 and the new texture data.
void replace_from(texconfig& t, set_texture_result& r, const std::optional<byte_store>& rgba, bool has_alpha) {
    // Returning here, before t is touched, is what leaves the old texture whole when decoding
    // fails.
    if (!rgba) {
        r.fault = set_texture_fault::undecodable;
        return;
    }
    // Must run before replace_texels, since it reads the old data that call replaces.
    r.made_opaque = has_alpha ? 0 : not_opaque(t);
    replace_texels(t, *rgba);
    // Reads the new texels back from t, so the result shows what the format really kept of the
    // picture.
    r.stored = compare_stored(t, *rgba);
}

}  // namespace

// Call this only with a result that is ok(): an index of -1 would become a huge subscript, and
// replace_texels relies on the format having a layout.
void set_texture_picture(model& m, set_texture_result& r, std::string_view image_path, bytes_view png) {
    r.image_path = image_path;
    texconfig& t = m.texconfigs[static_cast<std::size_t>(r.index)];
    if (png.empty()) {  // the caller could not read the file
        r.fault = set_texture_fault::unreadable;
        return;
    }
    const std::optional<png_size> size = png_read_size(png);
    // The head is clamped because the picture may be shorter than png_header_bytes. It serves only
    // to tell a missing signature from a damaged header.
    if (!size_fits(t, r, png.first(std::min(png.size(), png_header_bytes)), size)) return;
    bool has_alpha = false;
    const std::optional<byte_store> rgba = png_decode_rgba(png, *size, &has_alpha);
    replace_from(t, r, rgba, has_alpha);
}

void set_texture_picture(model& m, set_texture_result& r, std::string_view image_path,
                         const std::optional<picture_file>& png, int open_errno) {
    r.image_path = image_path;
    texconfig& t = m.texconfigs[static_cast<std::size_t>(r.index)];
    if (!png) {
        // An errno of 0 with no open file means the open itself did not fail, but the path named
        // something other than a regular file.
        r.fault = open_errno ? set_texture_fault::unreadable : set_texture_fault::not_regular;
        r.image_errno = open_errno;
        return;
    }
    std::array<std::uint8_t, png_header_bytes> head{};
    int read_errno = 0;
    const std::size_t got = read_picture_head(*png, head, read_errno);
    // Tested before the header is judged, so that a failed read is not reported as a file that is
    // no PNG.
    if (read_errno) {
        r.fault = set_texture_fault::unreadable;
        r.image_errno = read_errno;
        return;
    }
    // Only the bytes really read are passed on; the zeros that fill the rest of the array must not
    // count as file content.
    const bytes_view head_read(head.data(), got);
    const std::optional<png_size> size = png_read_size(head_read);
    if (!size_fits(t, r, head_read, size)) return;
    bool has_alpha = false;
    const std::optional<byte_store> rgba = png_decode_rgba(*png, *size, &has_alpha);
    replace_from(t, r, rgba, has_alpha);
}

set_texture_result set_texture_from_png(model& m, std::string_view index_text, std::string_view image_path,
                                        bytes_view png) {
    set_texture_result r = check_set_texture_target(m, index_text);
    // Set here as well, so the path is in the result even when the target is refused and the
    // picture is not looked at.
    r.image_path = image_path;
    if (r.ok()) set_texture_picture(m, r, image_path, png);
    return r;
}

namespace {

std::string refusal_message(const set_texture_result& r, bool why_unread) {
    // Gives the bare path when the caller wants no reason or none is known, as for an unreadable
    // picture with an errno of 0.
    const auto unread = [&](const char* why) {
        std::string out = "set-texture: could not read image '" + r.image_path + "'";
        if (why_unread && why) out += std::string(": ") + why;
        return out;
    };
    const std::string n = std::to_string(r.index);
    switch (r.fault) {
        case set_texture_fault::none: return {};
        case set_texture_fault::invalid_index: return "set-texture: invalid texconfig_index '" + r.index_text + "'";
        case set_texture_fault::not_embedded: return "set-texture: texture " + n + " is not embedded";
        // The listing's reason texts, in a sentence about the texture.
        case set_texture_fault::no_layout: return "set-texture: " + show_reason(r.check);
        case set_texture_fault::no_texels:
        // show_reason returns a noun phrase for these two, giving for example "texture 3 has no
        // texels".
        case set_texture_fault::no_room: return "set-texture: texture " + n + " has " + show_reason(r.check);
        case set_texture_fault::unreadable: return unread(r.image_errno ? std::strerror(r.image_errno) : nullptr);
        case set_texture_fault::not_regular: return unread("not a regular file");
        case set_texture_fault::not_png: return unread("not a PNG file");
        case set_texture_fault::damaged_header:
        case set_texture_fault::undecodable: return unread("damaged PNG data");
        case set_texture_fault::wrong_size:
            return "set-texture: image is " + std::to_string(r.image_width) + "x" + std::to_string(r.image_height) +
                   ", texture " + n + " is " + std::to_string(r.texture_width) + "x" +
                   std::to_string(r.texture_height);
    }
    return {};
}

}  // namespace

std::optional<fault> set_texture_refusal(const set_texture_result& r, bool why_unread) {
    if (r.ok()) return std::nullopt;
    return fault{error_code::refused_texture, r.index, refusal_message(r, why_unread)};
}

// Intersects two half-open ranges. Data at [0x100, 0x180) and [0x140, 0x1C0) gives start 0x140 and
// length 0x40.
shared_bytes texdata_overlap(const texconfig& a, const texconfig& b) {
    const auto range = [](const texconfig& t) {
        // The segment bits are masked off so that only offsets are compared. The sum below is made
        // in 64 bits, so it cannot wrap.
        const std::uint64_t from = t.texdata_origin & address_offset_mask;
        const bool known = t.embedded && t.texdata.present && t.has_texdata_origin;
        // An unknown origin gives an empty range, which can overlap nothing.
        return std::pair<std::uint64_t, std::uint64_t>{from, known ? from + t.texdata.length : from};
    };
    const auto [a0, a1] = range(a);
    const auto [b0, b1] = range(b);
    const std::uint64_t from = std::max(a0, b0), to = std::min(a1, b1);
    if (from >= to) return {};
    return {static_cast<std::uint32_t>(from), static_cast<std::uint32_t>(to - from)};
}

// One pass from k is enough: the bytes written into a texture all lie in k's range, so a third
// texture that holds them overlaps k itself and gets its own turn.
std::string share_replaced_texdata(model& m, int k) {
    std::string said;
    if (k < 0 || k >= texconfigs_in_table(m)) return said;
    const texconfig& changed = m.texconfigs[static_cast<std::size_t>(k)];
    for (int j = 0; j < texconfigs_in_table(m); ++j) {
        texconfig& other = m.texconfigs[static_cast<std::size_t>(j)];
        // Texture k would overlap itself completely, so it is given an empty overlap and skipped.
        const shared_bytes both = j == k ? shared_bytes{} : texdata_overlap(changed, other);
        if (both.length == 0) continue;
        const std::uint32_t from = changed.texdata_origin & address_offset_mask;
        const std::uint32_t to = other.texdata_origin & address_offset_mask;
        std::span<std::uint8_t> dest = other.texdata.mutable_bytes();
        // Turns the shared source offset into a position in each block. If k starts at 0x100, the
        // other at 0x140 and the overlap at 0x140, bytes are read from 0x40 in k's data and
        // written from 0 in the other's. Bytes outside the overlap stay as they were.
        std::copy_n(changed.texdata.data() + (both.start - from), both.length, dest.begin() + (both.start - to));
        said += "warning: texture " + std::to_string(k) + " shares its data with texture " + std::to_string(j) +
                ", which changes too\n";
    }
    return said;
}

std::string stored_differently_warning(int index, const stored_difference& d) {
    // Past this point the reason is not empty for a compare_stored result, as each pixel it counts
    // sets at least one of the three flags.
    if (d.differing == 0) return {};
    std::string reason;
    for (const auto& [applies, words] : {std::pair{d.colour, "colour"}, std::pair{d.alpha, "alpha"},
                                         std::pair{d.bit_depth, "bit depth"}}) {
        if (!applies) continue;
        if (!reason.empty()) reason += ", ";
        reason += words;
    }
    return "warning: texture " + std::to_string(index) + ": " + std::to_string(d.differing) + " of " +
           std::to_string(d.pixels) + " pixels stored differently (" + reason + ")\n";
}

std::string picture_warnings(const set_texture_result& r) {
    std::string out = stored_differently_warning(r.index, r.stored);
    // Stays 0 when the picture has alpha, when the old data was cut short, and when the texture's
    // format has no alpha channel.
    if (r.made_opaque > 0)
        out += "warning: texture " + std::to_string(r.index) + ": the picture has no alpha channel; " +
               std::to_string(r.made_opaque) + " pixels that were transparent become opaque\n";
    return out;
}

}  // namespace kestrelmod::km
