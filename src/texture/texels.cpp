#include "texture/texels.hpp"

#include <algorithm>
#include <cstring>
#include <map>

namespace kestrelmod::km {

namespace {

// 4-bit and 3-bit values widened to 8 bits, and a 5-bit one.
std::uint8_t from4(std::uint32_t v) { return static_cast<std::uint8_t>((v & 0xF) * 17); }
std::uint8_t from3(std::uint32_t v) {
    v &= 7;
    return static_cast<std::uint8_t>((v << 5) | (v << 2) | (v >> 1));
}
std::uint8_t from5(std::uint32_t v) {
    v &= 0x1F;
    return static_cast<std::uint8_t>((v << 3) | (v >> 2));
}

// The n-bit value of an 8-bit one, rounded.
std::uint32_t to_bits(std::uint32_t c, std::uint32_t n) { return (c * ((1u << n) - 1) + 127) / 255; }

std::uint32_t luminance(std::uint32_t r, std::uint32_t g, std::uint32_t b) {
    return (299 * r + 587 * g + 114 * b + 500) / 1000;
}

// Texel k's bits, right-aligned.
std::uint32_t texel_at(bytes_view data, std::uint64_t k, std::uint32_t depth) {
    switch (depth) {
        case 4: {
            std::uint8_t byte = be_u8(data, k / 2);
            return k % 2 == 0 ? byte >> 4 : byte & 0xF;
        }
        case 8: return be_u8(data, k);
        case 16: return be_u16(data, k * 2);
        default: return be_u32(data, k * 4);
    }
}

void put_texel(bytes_span data, std::uint64_t k, std::uint32_t depth, std::uint32_t v) {
    switch (depth) {
        case 4: {
            std::uint8_t byte = be_u8(data, k / 2);
            byte = k % 2 == 0 ? static_cast<std::uint8_t>((byte & 0x0F) | ((v & 0xF) << 4))
                              : static_cast<std::uint8_t>((byte & 0xF0) | (v & 0xF));
            put_u8(data, k / 2, byte);
            break;
        }
        case 8: put_u8(data, k, static_cast<std::uint8_t>(v)); break;
        case 16: put_u16(data, k * 2, static_cast<std::uint16_t>(v)); break;
        default: put_u32(data, k * 4, v); break;
    }
}

using texconfig_mask = std::uint64_t;
static_assert(max_texconfigs <= 64, "one bit per texconfig");

// Texconfigs whose data a G_SETTIMG address word refers to.
texconfig_mask settimg_targets(const model& m, std::uint32_t word) {
    texconfig_mask mask = 0;
    for (int k = 0; k < texconfigs_in_table(m); ++k) {
        const texconfig& t = m.texconfigs[static_cast<std::size_t>(k)];
        // A freshly rebound list holds a reference; a written file holds the
        // data's address, in whatever segment the list names it.
        bool hit = (is_texconfig_ref(word) && (word & 0xFFFFu) == static_cast<std::uint32_t>(k)) ||
                   word == t.ptr_raw ||
                   (t.embedded && (word & address_offset_mask) == (t.ptr_raw & address_offset_mask));
        if (hit) mask |= texconfig_mask{1} << k;
    }
    return mask;
}

// Every G_SETTIMG command at one position class (modulo 8) of a store, with
// the texconfigs it names. Lists of one store share its bytes, so a command's
// targets are worked out once however many lists run over it; a list's
// targets are then the OR over the commands inside its range.
struct settimg_index {
    static constexpr std::size_t bucket_size = 256;
    std::vector<std::uint32_t> pos;       // store offsets, ascending
    std::vector<texconfig_mask> mask;     // targets of the command at pos[i]
    std::vector<texconfig_mask> buckets;  // OR of each bucket_size entries

    settimg_index(const model& m, const byte_store& store, std::uint32_t phase) {
        std::uint32_t last_word = 0;
        texconfig_mask last_mask = settimg_targets(m, 0);
        for (std::uint64_t at = phase; at + dl_command_size <= store.size(); at += dl_command_size) {
            if (store[static_cast<std::size_t>(at)] != cmd_settimg) continue;
            const std::uint32_t word = be_u32(store, at + 4);
            if (word != last_word) {
                last_word = word;
                last_mask = settimg_targets(m, word);
            }
            pos.push_back(static_cast<std::uint32_t>(at));
            mask.push_back(last_mask);
            if (buckets.size() * bucket_size < mask.size()) buckets.push_back(0);
            buckets.back() |= last_mask;
        }
    }

    // Targets of the whole commands inside [start, end).
    texconfig_mask range(std::uint64_t start, std::uint64_t end) const {
        if (end < start + dl_command_size) return 0;
        std::size_t lo = static_cast<std::size_t>(std::lower_bound(pos.begin(), pos.end(), start) - pos.begin());
        const std::size_t hi = static_cast<std::size_t>(
            std::lower_bound(pos.begin(), pos.end(), end - dl_command_size + 1) - pos.begin());
        texconfig_mask out = 0;
        while (lo < hi && lo % bucket_size) out |= mask[lo++];
        while (lo + bucket_size <= hi) {
            out |= buckets[lo / bucket_size];
            lo += bucket_size;
        }
        while (lo < hi) out |= mask[lo++];
        return out;
    }
};

}  // namespace

std::optional<texel_layout> texel_layout_of(unsigned format_num, unsigned depth) {
    const char* name = texture_format_name(format_num, depth);
    static constexpr std::array<std::pair<const char*, texel_layout>, 9> table = {{
        {"RGBA16", {texel_kind::rgba16, 16, 4}},
        {"RGBA32", {texel_kind::rgba32, 32, 4}},
        {"IA16", {texel_kind::ia16, 16, 2}},
        {"IA8", {texel_kind::ia8, 8, 2}},
        {"IA4", {texel_kind::ia4, 4, 2}},
        {"I8", {texel_kind::i8, 8, 1}},
        {"I4", {texel_kind::i4, 4, 1}},
        {"CI8", {texel_kind::ci8, 8, 1}},
        {"CI4", {texel_kind::ci4, 4, 1}},
    }};
    for (const auto& [n, layout] : table)
        if (std::strcmp(n, name) == 0) return layout;
    return std::nullopt;
}

std::uint64_t texel_bytes_needed(std::uint32_t width, std::uint32_t height, std::uint32_t depth) {
    return (std::uint64_t{width} * height * depth + 7) / 8;
}

show_check check_showable(const texconfig& t) {
    show_check c;
    c.format = texture_format_name(t.format_num, t.depth);
    std::optional<texel_layout> layout = texel_layout_of(t.format_num, t.depth);
    if (layout) c.need = texel_bytes_needed(t.width, t.height, layout->depth);
    c.have = t.texdata.length;
    if (!t.embedded)
        c.block = show_block::not_embedded;
    else if (!layout)
        c.block = show_block::no_layout;
    else if (t.width == 0 || t.height == 0)
        c.block = show_block::no_texels;
    else if (c.need > texdata_size(t))
        c.block = show_block::no_room;
    else if (c.have < c.need)
        c.block = show_block::cut_short;
    return c;
}

std::string show_reason(const show_check& c) {
    switch (c.block) {
        case show_block::none: return {};
        case show_block::not_embedded: return "not embedded";
        case show_block::no_layout: return std::string("no texel layout for ") + c.format;
        case show_block::no_texels: return "no texels";
        case show_block::no_room: return "no room for its texels";
        case show_block::cut_short:
            return "texture data cut short (" + std::to_string(c.have) + " of " + std::to_string(c.need) + " bytes)";
    }
    return {};
}

pixel_image decode_texels(const texel_layout& layout, std::uint32_t width, std::uint32_t height, bytes_view data) {
    pixel_image img;
    img.width = width;
    img.height = height;
    img.channels = layout.channels;
    const std::uint64_t count = std::uint64_t{width} * height;
    img.data.resize(static_cast<std::size_t>(count * layout.channels));
    std::uint8_t* out = img.data.data();
    for (std::uint64_t k = 0; k < count; ++k) {
        const std::uint32_t v = texel_at(data, k, layout.depth);
        switch (layout.kind) {
            case texel_kind::rgba16:
                *out++ = from5(v >> 11);
                *out++ = from5(v >> 6);
                *out++ = from5(v >> 1);
                *out++ = (v & 1) ? 255 : 0;
                break;
            case texel_kind::rgba32:
                *out++ = static_cast<std::uint8_t>(v >> 24);
                *out++ = static_cast<std::uint8_t>(v >> 16);
                *out++ = static_cast<std::uint8_t>(v >> 8);
                *out++ = static_cast<std::uint8_t>(v);
                break;
            case texel_kind::ia16:
                *out++ = static_cast<std::uint8_t>(v >> 8);
                *out++ = static_cast<std::uint8_t>(v);
                break;
            case texel_kind::ia8:
                *out++ = from4(v >> 4);
                *out++ = from4(v);
                break;
            case texel_kind::ia4:
                *out++ = from3(v >> 1);
                *out++ = (v & 1) ? 255 : 0;
                break;
            case texel_kind::i8:
            case texel_kind::ci8: *out++ = static_cast<std::uint8_t>(v); break;
            case texel_kind::i4:
            case texel_kind::ci4: *out++ = from4(v); break;
        }
    }
    return img;
}

pixel_image decode_texture(const texconfig& t) {
    std::optional<texel_layout> layout = texel_layout_of(t.format_num, t.depth);
    if (!layout) return {};
    return decode_texels(*layout, t.width, t.height, t.texdata.bytes());
}

namespace {

// The texel value of one 8-bit RGBA pixel.
template <texel_kind kind>
std::uint32_t texel_of(const std::uint8_t* px) {
    const std::uint32_t r = px[0], g = px[1], b = px[2], a = px[3];
    const std::uint32_t a1 = a >= 128 ? 1 : 0;
    if constexpr (kind == texel_kind::rgba16) return (to_bits(r, 5) << 11) | (to_bits(g, 5) << 6) | (to_bits(b, 5) << 1) | a1;
    if constexpr (kind == texel_kind::rgba32) return (r << 24) | (g << 16) | (b << 8) | a;
    const std::uint32_t l = luminance(r, g, b);
    if constexpr (kind == texel_kind::ia16) return (l << 8) | a;
    if constexpr (kind == texel_kind::ia8) return (to_bits(l, 4) << 4) | to_bits(a, 4);
    if constexpr (kind == texel_kind::ia4) return (to_bits(l, 3) << 1) | a1;
    if constexpr (kind == texel_kind::i8 || kind == texel_kind::ci8) return l;
    return to_bits(l, 4);  // i4, ci4
}

std::uint32_t texel_value(texel_kind kind, const std::uint8_t* px) {
    switch (kind) {
        case texel_kind::rgba16: return texel_of<texel_kind::rgba16>(px);
        case texel_kind::rgba32: return texel_of<texel_kind::rgba32>(px);
        case texel_kind::ia16: return texel_of<texel_kind::ia16>(px);
        case texel_kind::ia8: return texel_of<texel_kind::ia8>(px);
        case texel_kind::ia4: return texel_of<texel_kind::ia4>(px);
        case texel_kind::i8: return texel_of<texel_kind::i8>(px);
        case texel_kind::ci8: return texel_of<texel_kind::ci8>(px);
        case texel_kind::i4: return texel_of<texel_kind::i4>(px);
        case texel_kind::ci4: return texel_of<texel_kind::ci4>(px);
    }
    return 0;
}

// Bits per texel of each layout, known when the pass is compiled.
template <texel_kind kind>
constexpr std::uint32_t depth_of() {
    if constexpr (kind == texel_kind::rgba32) return 32;
    if constexpr (kind == texel_kind::rgba16 || kind == texel_kind::ia16) return 16;
    if constexpr (kind == texel_kind::ia8 || kind == texel_kind::i8 || kind == texel_kind::ci8) return 8;
    return 4;
}

std::uint32_t kind_depth(texel_kind kind) {
    switch (kind) {
        case texel_kind::rgba16: return depth_of<texel_kind::rgba16>();
        case texel_kind::rgba32: return depth_of<texel_kind::rgba32>();
        case texel_kind::ia16: return depth_of<texel_kind::ia16>();
        case texel_kind::ia8: return depth_of<texel_kind::ia8>();
        case texel_kind::ia4: return depth_of<texel_kind::ia4>();
        case texel_kind::i8: return depth_of<texel_kind::i8>();
        case texel_kind::ci8: return depth_of<texel_kind::ci8>();
        case texel_kind::i4: return depth_of<texel_kind::i4>();
        case texel_kind::ci4: return depth_of<texel_kind::ci4>();
    }
    return 0;
}

// One pass per layout, so the per-pixel work has no switch in it. `rgba`
// holds every pixel and `out` room for every texel: the caller checked both.
template <texel_kind kind>
void encode_all(const std::uint8_t* rgba, std::uint64_t count, bytes_span out) {
    constexpr std::uint32_t depth = depth_of<kind>();
    std::uint8_t* o = out.data();
    for (std::uint64_t k = 0; k < count; ++k, rgba += 4) {
        const std::uint32_t v = texel_of<kind>(rgba);
        if constexpr (depth == 4) {
            std::uint8_t& byte = o[k / 2];
            byte = k % 2 == 0 ? static_cast<std::uint8_t>((byte & 0x0F) | ((v & 0xF) << 4))
                              : static_cast<std::uint8_t>((byte & 0xF0) | (v & 0xF));
        } else if constexpr (depth == 8) {
            o[k] = static_cast<std::uint8_t>(v);
        } else if constexpr (depth == 16) {
            o[k * 2] = static_cast<std::uint8_t>(v >> 8);
            o[k * 2 + 1] = static_cast<std::uint8_t>(v);
        } else {
            o[k * 4] = static_cast<std::uint8_t>(v >> 24);
            o[k * 4 + 1] = static_cast<std::uint8_t>(v >> 16);
            o[k * 4 + 2] = static_cast<std::uint8_t>(v >> 8);
            o[k * 4 + 3] = static_cast<std::uint8_t>(v);
        }
    }
}

}  // namespace

std::vector<std::uint8_t> encode_texels(const texel_layout& layout, std::uint32_t width, std::uint32_t height,
                                        bytes_view rgba, bytes_view old, std::uint64_t length) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(length), 0);
    std::copy_n(old.begin(), std::min<std::size_t>(old.size(), out.size()), out.begin());
    const std::uint64_t count = std::uint64_t{width} * height;
    // The table's layouts give each kind its own depth; a pass compiled for
    // that depth serves them.
    if (rgba.size() / 4 >= count && out.size() >= texel_bytes_needed(width, height, layout.depth) &&
        layout.depth == kind_depth(layout.kind)) {
        switch (layout.kind) {
            case texel_kind::rgba16: encode_all<texel_kind::rgba16>(rgba.data(), count, out); break;
            case texel_kind::rgba32: encode_all<texel_kind::rgba32>(rgba.data(), count, out); break;
            case texel_kind::ia16: encode_all<texel_kind::ia16>(rgba.data(), count, out); break;
            case texel_kind::ia8: encode_all<texel_kind::ia8>(rgba.data(), count, out); break;
            case texel_kind::ia4: encode_all<texel_kind::ia4>(rgba.data(), count, out); break;
            case texel_kind::i8: encode_all<texel_kind::i8>(rgba.data(), count, out); break;
            case texel_kind::ci8: encode_all<texel_kind::ci8>(rgba.data(), count, out); break;
            case texel_kind::i4: encode_all<texel_kind::i4>(rgba.data(), count, out); break;
            case texel_kind::ci4: encode_all<texel_kind::ci4>(rgba.data(), count, out); break;
        }
        return out;
    }
    // Pixels or room short (a caller's mistake): bounded reads and writes.
    for (std::uint64_t k = 0; k < count; ++k) {
        const std::uint8_t px[4] = {be_u8(rgba, k * 4), be_u8(rgba, k * 4 + 1), be_u8(rgba, k * 4 + 2),
                                    be_u8(rgba, k * 4 + 3)};
        put_texel(out, k, layout.depth, texel_value(layout.kind, px));
    }
    return out;
}

std::uint64_t new_texdata_length(const texconfig& t, const texel_layout& layout) {
    const std::uint64_t need = texel_bytes_needed(t.width, t.height, layout.depth);
    return t.texdata.length >= need ? t.texdata.length : texdata_size(t);
}

std::vector<std::vector<int>> textures_used_by(const model& m) {
    std::vector<std::vector<int>> used(static_cast<std::size_t>(texconfigs_in_table(m)));
    // Crafted files point hundreds of lists into one huge run of commands:
    // index each store's commands once instead of scanning every list.
    std::map<std::pair<const void*, std::uint32_t>, settimg_index> indexes;
    auto targets = [&](const byte_block& list) -> texconfig_mask {
        if (!list.present || !list.store || list.length < dl_command_size) return 0;
        const std::uint32_t phase = list.offset % dl_command_size;
        auto key = std::make_pair(static_cast<const void*>(list.store.get()), phase);
        auto found = indexes.find(key);
        if (found == indexes.end()) found = indexes.emplace(key, settimg_index(m, *list.store, phase)).first;
        return found->second.range(list.offset, std::uint64_t{list.offset} + list.length);
    };
    for (int i = 0; i < nodes_in_table(m); ++i) {
        const model_node& n = m.nodes[static_cast<std::size_t>(i)];
        if (n.type != type_dl) continue;
        const texconfig_mask mask = targets(n.opagdl) | targets(n.xlugdl);
        for (std::size_t k = 0; k < used.size(); ++k)
            if (mask & (texconfig_mask{1} << k)) used[k].push_back(i);
    }
    return used;
}

std::vector<int> texture_used_by(const model& m, int k) {
    if (k < 0 || k >= texconfigs_in_table(m)) return {};
    return textures_used_by(m)[static_cast<std::size_t>(k)];
}

stored_difference compare_stored(const texconfig& t, bytes_view rgba) {
    const pixel_image back = decode_texture(t);
    stored_difference d;
    d.pixels = std::uint64_t{back.width} * back.height;
    const bool has_colour = back.channels == 4;
    for (std::uint64_t k = 0; k < d.pixels; ++k) {
        const std::uint8_t* s = back.data.data() + k * back.channels;
        const std::uint32_t r = be_u8(rgba, k * 4), g = be_u8(rgba, k * 4 + 1), b = be_u8(rgba, k * 4 + 2),
                            a = be_u8(rgba, k * 4 + 3);
        const std::uint32_t sr = s[0], sg = has_colour ? s[1] : s[0], sb = has_colour ? s[2] : s[0];
        const std::uint32_t sa = back.channels == 4 ? s[3] : back.channels == 2 ? s[1] : 255;
        if (sr == r && sg == g && sb == b && sa == a) continue;
        ++d.differing;
        if (sa != a) d.alpha = true;
        if (has_colour) {
            if (sr != r || sg != g || sb != b) d.bit_depth = true;
        } else {
            const bool grey = r == g && g == b;
            if (!grey) d.colour = true;
            // The grey the picture gives, as an 8-bit grey format would keep it.
            if (sr != luminance(r, g, b)) d.bit_depth = true;
        }
    }
    return d;
}

void replace_texels(texconfig& t, bytes_view rgba) {
    const texel_layout layout = *texel_layout_of(t.format_num, t.depth);
    t.texdata = make_block(
        encode_texels(layout, t.width, t.height, rgba, t.texdata.bytes(), new_texdata_length(t, layout)));
}

}  // namespace kestrelmod::km
