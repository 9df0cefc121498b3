// The public texture functions, composed from the texture layer and the
// texture-listing report.
#include <new>

#include "api/handle.hpp"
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

bool in_table(const km::model& m, int index) { return index >= 0 && index < km::texconfigs_in_table(m); }

pixels public_pixels(km::pixel_image&& img) {
    return pixels{img.width, img.height, img.channels, std::move(img.data)};
}

}  // namespace

std::vector<texture_info> list_textures(const model& m) {
    std::vector<texture_info> out;
    for (km::texture_entry& e : km::list_textures(m.record))
        out.push_back(texture_info{e.index, e.format, e.width, e.height, e.embedded, e.ptr_raw, std::move(e.reason),
                                   std::move(e.used_by)});
    return out;
}

std::optional<pixels> decode_texture(const model& m, int index) {
    if (!in_table(m.record, index)) return std::nullopt;
    const km::texconfig& t = m.record.texconfigs[static_cast<std::size_t>(index)];
    if (km::check_showable(t).block != km::show_block::none) return std::nullopt;
    return public_pixels(km::decode_texture(t));
}

std::optional<error> encode_texture(model& m, int index, std::span<const std::uint8_t> rgba) {
    if (!in_table(m.record, index)) return error{error_code::no_such_entry, index, "no texture " + std::to_string(index)};
    km::texconfig& t = m.record.texconfigs[static_cast<std::size_t>(index)];
    const km::show_check check = km::check_showable(t);
    // Data cut short by the image end is still replaced, at its full length.
    if (check.block != km::show_block::none && check.block != km::show_block::cut_short)
        return error{error_code::refused_texture, index, km::show_reason(check)};
    if (rgba.size() != std::size_t{t.width} * t.height * 4)
        return error{error_code::refused_texture, index, "pixels are not the texture's size"};
    km::replace_texels(t, rgba);
    return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> png_encode(const pixels& p) {
    if (p.channels != 1 && p.channels != 2 && p.channels != 4) return std::nullopt;
    if (p.data.size() != std::size_t{p.width} * p.height * p.channels) return std::nullopt;
    return km::png_encode(km::pixel_image{p.width, p.height, p.channels, p.data});
}

std::optional<pixels> png_decode(std::span<const std::uint8_t> png) {
    std::optional<km::png_size> size = km::png_read_size(png);
    if (!size) return std::nullopt;
    std::optional<std::vector<std::uint8_t>> rgba = km::png_decode_rgba(png, *size);
    if (!rgba) return std::nullopt;
    return pixels{size->width, size->height, 4, std::move(*rgba)};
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
    folder_result r;
    km::textures_outcome done =
        km::write_textures(m.record, file, dir, km::temp_file_watch{hooks.on_temp, hooks.context, hooks.before_create});
    if (!done.ok) {
        r.error = error{error_code::folder_failed, 0, std::move(done.error)};
        return r;
    }
    km::text_sink out;
    km::json_emit_textures(out, file, dir, done.textures);
    r.report = std::move(out.buf);
    return r;
}

namespace {

std::optional<error> texture_outcome(const km::set_texture_result& done) {
    if (done.ok()) return std::nullopt;
    return error{error_code::refused_texture, done.index, km::set_texture_message(done)};
}

}  // namespace

std::optional<error> set_texture(model& m, std::string_view index_text, std::string_view image_path,
                                 std::span<const std::uint8_t> png) {
    return texture_outcome(km::set_texture_from_png(m.record, index_text, image_path, png));
}

std::optional<error> set_texture_file(model& m, std::string_view index_text, const std::string& image_path) {
    km::set_texture_result done = km::check_set_texture_target(m.record, index_text);
    if (done.ok()) {
        // The header first: a picture of the wrong size is refused unread.
        std::optional<km::byte_store> picture = km::read_file_contents(image_path.c_str(), km::png_header_bytes);
        const std::optional<km::png_size> size = picture ? km::png_read_size(*picture) : std::nullopt;
        if (size && size->width == done.texture_width && size->height == done.texture_height)
            picture = km::read_file_contents(image_path.c_str());
        if (!picture) picture.emplace();
        km::set_texture_picture(m.record, done, image_path, *picture);
    }
    return texture_outcome(done);
}

}  // namespace kestrelmod
