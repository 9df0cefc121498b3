// The public texture functions, composed from the texture layer and the
// texture-listing report.
#include <new>

#include "api/handle.hpp"
#include "writer/writer.hpp"
#include "base/text_sink.hpp"
#include "container/container.hpp"
#include "kestrelmod/kestrelmod.hpp"
#include "report/textures_report.hpp"
#include "texture/listing.hpp"
#include "texture/png_io.hpp"
#include "texture/set_texture.hpp"
#include "texture/texels.hpp"

namespace kestrelmod {

namespace {

// A negative index is turned down here, before callers cast it to an unsigned subscript.
bool in_table(const km::model& m, int index) { return index >= 0 && index < km::texconfigs_in_table(m); }

pixels public_pixels(km::pixel_image&& img) {
    return pixels{img.width, img.height, img.channels, std::move(img.data)};
}

}  // namespace

std::vector<texture_info> list_textures(const model& m) {
    std::vector<texture_info> out;
    // The entries are a temporary list, so their strings can be moved out instead of copied.
    for (km::texture_entry& e : km::list_textures(m.record))
        out.push_back(texture_info{e.index, e.format, e.width, e.height, e.embedded, e.ptr_raw, std::move(e.reason),
                                   std::move(e.used_by)});
    return out;
}

// Empty both for an index outside the table and for a texture that cannot be shown, whatever the
// reason; the two cases are not told apart.
std::optional<pixels> decode_texture(const model& m, int index) {
    if (!in_table(m.record, index)) return std::nullopt;
    const km::texconfig& t = m.record.texconfigs[static_cast<std::size_t>(index)];
    if (km::check_showable(t).block != km::show_block::none) return std::nullopt;
    return public_pixels(km::decode_texture(t));
}

// The index, the state of the texture and the pixel count are checked in that order before
// anything is written, so a refused call leaves the model as it was.
status encode_texture(model& m, int index, std::span<const std::uint8_t> rgba) {
    if (!in_table(m.record, index)) return error{error_code::no_such_entry, index, "no texture " + std::to_string(index)};
    km::texconfig& t = m.record.texconfigs[static_cast<std::size_t>(index)];
    const km::show_check check = km::check_showable(t);
    // Data cut short by the image end is still replaced, at its full length.
    if (check.block != km::show_block::none && check.block != km::show_block::cut_short)
        return error{error_code::refused_texture, index, km::show_reason(check)};
    // Four bytes per pixel: a 32 by 16 texture needs 32 * 16 * 4 = 2048 bytes. Widening the first
    // factor to size_t makes the whole product use that type.
    if (rgba.size() != std::size_t{t.width} * t.height * 4)
        return error{error_code::refused_texture, index, "pixels are not the texture's size"};
    // Replacing comes before sharing, because sharing carries the new data to the other texconfigs
    // read from the same bytes. The lines sharing returns are dropped, as this call has no way to
    // hand them back.
    km::replace_texels(t, rgba);
    (void)km::share_replaced_texdata(m.record, index);
    return {};
}

// An empty result does not prove the pixels are stored exactly: it is also given for a bad index,
// pixels of the wrong size and a texture that cannot be shown. That includes one cut short by the
// image end, which encode_texture does accept.
std::string texture_stored_warning(const model& m, int index, std::span<const std::uint8_t> rgba) {
    if (!in_table(m.record, index)) return {};
    const km::texconfig& t = m.record.texconfigs[static_cast<std::size_t>(index)];
    if (km::check_showable(t).block != km::show_block::none || rgba.size() != std::size_t{t.width} * t.height * 4)
        return {};
    return km::stored_differently_warning(index, km::compare_stored(t, rgba));
}

std::optional<std::vector<std::uint8_t>> png_encode(const pixels& p) {
    // Three channels are refused along with other odd counts, so RGB pixels need an alpha channel
    // added first.
    if (p.channels != 1 && p.channels != 2 && p.channels != 4) return std::nullopt;
    // The encoder gets only buffers that match their dimensions: 10 by 10 pixels with 2 channels
    // must be exactly 200 bytes.
    if (p.data.size() != std::size_t{p.width} * p.height * p.channels) return std::nullopt;
    return km::png_encode(km::pixel_image{p.width, p.height, p.channels, p.data});
}

std::optional<pixels> png_decode(std::span<const std::uint8_t> png) {
    // The size is read before any pixels are decoded, and the decoder is given it. The result has
    // 4 channels whatever the PNG itself holds.
    std::optional<km::png_size> size = km::png_read_size(png);
    if (!size) return std::nullopt;
    std::optional<km::byte_store> rgba = km::png_decode_rgba(png, *size);
    if (!rgba) return std::nullopt;
    return pixels{size->width, size->height, 4, std::vector<std::uint8_t>(rgba->begin(), rgba->end())};
}

std::string overview_page(const model& m, std::string_view file) {
    return km::overview_page(m.record, file, km::list_textures(m.record));
}

folder_result write_textures(const model& m, std::string_view file, const std::string& dir,
                             temp_path_callback on_temp, void* context) {
    return write_textures(m, file, dir, temp_file_hooks{on_temp, context, nullptr});
}

folder_result write_textures(const model& m, std::string_view file, const std::string& dir,
                             const temp_file_hooks& hooks) {
    // The report first: once the folder is written, nothing is left that
    // needs memory.
    km::text_sink out;
    km::json_emit_textures(out, file, dir, km::listing_once_written(m.record));
    km::textures_outcome done =
        km::write_textures(m.record, file, dir, km::temp_file_watch{hooks.on_temp, hooks.context, hooks.before_create});
    if (done.error) return km::public_error(std::move(*done.error));
    return std::move(out.buf);
}

namespace {

// A replaced texture's data goes over every texconfig read from the same
// bytes too; those are said first, then how the picture was stored.
status texture_outcome(km::model& m, const km::set_texture_result& done, std::string* warning) {
    // Sharing changes the model, so it runs even when the caller passes no warning pointer. The
    // warning is written only on success; after a refusal the caller's string keeps its old
    // content.
    if (done.ok()) {
        std::string said = km::share_replaced_texdata(m, done.index);
        if (warning) *warning = said + km::picture_warnings(done);
        return {};
    }
    // Every outcome that is not ok must yield a refusal here, since the optional is dereferenced
    // without a test.
    return km::public_error(*km::set_texture_refusal(done));
}

// The index as the command's checks read it (a negative one fails the first).
std::string index_digits(int index) { return std::to_string(index); }

}  // namespace

status set_texture(model& m, int index, std::string_view image_path, std::span<const std::uint8_t> png,
                   std::string* warning) {
    // The table check comes before the references are settled, so a model refused for its size is
    // left untouched. A picture refused later still leaves the references settled.
    if (auto longer = table_capacity_refusal(m.record)) return std::move(*longer);
    km::settle_references(m.record);
    return texture_outcome(m.record, km::set_texture_from_png(m.record, index_digits(index), image_path, png),
                           warning);
}

int texture_index(const model& m, std::string_view text) {
    return km::texture_index_below(text, km::texconfigs_in_table(m.record));
}

status set_texture_file(model& m, int index, const std::string& image_path, std::string* warning) {
    if (auto longer = table_capacity_refusal(m.record)) return std::move(*longer);
    km::settle_references(m.record);
    // The target is checked before the file is opened, so a bad index is refused without touching
    // the picture.
    km::set_texture_result done = km::check_set_texture_target(m.record, index_digits(index));
    if (done.ok()) {
        // The header first: a picture of the wrong size is refused unread.
        int open_errno = 0;
        // A failed open is not handled here: the empty picture and its errno are passed on, and
        // the outcome comes back through done.
        std::optional<km::picture_file> picture = km::open_picture_file(image_path.c_str(), &open_errno);
        km::set_texture_picture(m.record, done, image_path, picture, open_errno);
    }
    return texture_outcome(m.record, done, warning);
}

}  // namespace kestrelmod
