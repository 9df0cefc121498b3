#include "texture/texels.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>
#include <memory>
#include <type_traits>

namespace kestrelmod::km {

namespace {

// 4-bit and 3-bit values widened to 8 bits, and a 5-bit one.
constexpr std::uint8_t from4(std::uint32_t v) { return static_cast<std::uint8_t>((v & 0xF) * 17); }
constexpr std::uint8_t from3(std::uint32_t v) {
    v &= 7;
    return static_cast<std::uint8_t>((v << 5) | (v << 2) | (v >> 1));
}
constexpr std::uint8_t from5(std::uint32_t v) {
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

// One compiled pass per layout, so the per-texel work has no switch in it:
// `f` is called with std::integral_constant<texel_kind, kind>.
template <class F>
decltype(auto) with_kind(texel_kind kind, F&& f) {
    using tk = texel_kind;
    switch (kind) {
        case tk::rgba16: return f(std::integral_constant<tk, tk::rgba16>{});
        case tk::rgba32: return f(std::integral_constant<tk, tk::rgba32>{});
        case tk::ia16: return f(std::integral_constant<tk, tk::ia16>{});
        case tk::ia8: return f(std::integral_constant<tk, tk::ia8>{});
        case tk::ia4: return f(std::integral_constant<tk, tk::ia4>{});
        case tk::i8: return f(std::integral_constant<tk, tk::i8>{});
        case tk::ci8: return f(std::integral_constant<tk, tk::ci8>{});
        case tk::i4: return f(std::integral_constant<tk, tk::i4>{});
        case tk::ci4: break;
    }
    return f(std::integral_constant<tk, tk::ci4>{});
}

// Bits per texel of each layout, and channels of its decoded picture.
template <texel_kind kind>
constexpr std::uint32_t depth_of() {
    if constexpr (kind == texel_kind::rgba32) return 32;
    if constexpr (kind == texel_kind::rgba16 || kind == texel_kind::ia16) return 16;
    if constexpr (kind == texel_kind::ia8 || kind == texel_kind::i8 || kind == texel_kind::ci8) return 8;
    return 4;
}

template <texel_kind kind>
constexpr std::uint32_t channels_of() {
    if constexpr (kind == texel_kind::rgba16 || kind == texel_kind::rgba32) return 4;
    if constexpr (kind == texel_kind::ia16 || kind == texel_kind::ia8 || kind == texel_kind::ia4) return 2;
    return 1;
}

// Texel k of data that holds every texel.
template <std::uint32_t depth>
std::uint32_t texel_in(const std::uint8_t* d, std::uint64_t k) {
    if constexpr (depth == 4) return k % 2 == 0 ? d[k / 2] >> 4 : d[k / 2] & 0xF;
    if constexpr (depth == 8) return d[k];
    if constexpr (depth == 16) return static_cast<std::uint32_t>(d[k * 2] << 8 | d[k * 2 + 1]);
    if constexpr (depth == 32)
        return static_cast<std::uint32_t>(d[k * 4]) << 24 | static_cast<std::uint32_t>(d[k * 4 + 1]) << 16 |
               static_cast<std::uint32_t>(d[k * 4 + 2]) << 8 | d[k * 4 + 3];
}

// The channels_of<kind>() 8-bit channels of texel value v.
template <texel_kind kind>
constexpr void decode_texel(std::uint32_t v, std::uint8_t* out) {
    if constexpr (kind == texel_kind::rgba16) {
        out[0] = from5(v >> 11);
        out[1] = from5(v >> 6);
        out[2] = from5(v >> 1);
        out[3] = (v & 1) ? 255 : 0;
    } else if constexpr (kind == texel_kind::rgba32) {
        out[0] = static_cast<std::uint8_t>(v >> 24);
        out[1] = static_cast<std::uint8_t>(v >> 16);
        out[2] = static_cast<std::uint8_t>(v >> 8);
        out[3] = static_cast<std::uint8_t>(v);
    } else if constexpr (kind == texel_kind::ia16) {
        out[0] = static_cast<std::uint8_t>(v >> 8);
        out[1] = static_cast<std::uint8_t>(v);
    } else if constexpr (kind == texel_kind::ia8) {
        out[0] = from4(v >> 4);
        out[1] = from4(v);
    } else if constexpr (kind == texel_kind::ia4) {
        out[0] = from3(v >> 1);
        out[1] = (v & 1) ? 255 : 0;
    } else if constexpr (kind == texel_kind::i8 || kind == texel_kind::ci8) {
        out[0] = static_cast<std::uint8_t>(v);
    } else {
        out[0] = from4(v);
    }
}

template <texel_kind kind>
void decode_all(const std::uint8_t* data, std::uint64_t count, std::uint8_t* out) {
    for (std::uint64_t k = 0; k < count; ++k, out += channels_of<kind>())
        decode_texel<kind>(texel_in<depth_of<kind>()>(data, k), out);
}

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
    with_kind(layout.kind, [&](auto k) {
        constexpr texel_kind kind = decltype(k)::value;
        if (data.size() >= texel_bytes_needed(width, height, layout.depth) && layout.depth == depth_of<kind>() &&
            layout.channels == channels_of<kind>()) {
            decode_all<kind>(data.data(), count, out);
            return;
        }
        // Data cut short: bounded reads give 0 for the missing bytes.
        for (std::uint64_t i = 0; i < count; ++i) {
            std::array<std::uint8_t, 4> px{};
            decode_texel<kind>(texel_at(data, i, layout.depth), px.data());
            out = std::copy_n(px.begin(), layout.channels, out);
        }
    });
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
    return with_kind(kind, [&](auto k) { return texel_of<decltype(k)::value>(px); });
}

// `rgba` holds every pixel and `out` room for every texel: the caller checked
// both.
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

namespace {

// Encodes over `out`, which already holds the old data (zero past its end).
void encode_over(const texel_layout& layout, std::uint32_t width, std::uint32_t height, bytes_view rgba, bytes_span out) {
    const std::uint64_t count = std::uint64_t{width} * height;
    // The table's layouts give each kind its own depth; a pass compiled for
    // that depth serves them.
    const bool whole = with_kind(layout.kind, [&](auto k) {
        constexpr texel_kind kind = decltype(k)::value;
        if (rgba.size() / 4 < count || out.size() < texel_bytes_needed(width, height, layout.depth) ||
            layout.depth != depth_of<kind>())
            return false;
        encode_all<kind>(rgba.data(), count, out);
        return true;
    });
    if (whole) return;
    // Pixels or room short (a caller's mistake): bounded reads and writes.
    for (std::uint64_t k = 0; k < count; ++k) {
        const std::uint8_t px[4] = {be_u8(rgba, k * 4), be_u8(rgba, k * 4 + 1), be_u8(rgba, k * 4 + 2),
                                    be_u8(rgba, k * 4 + 3)};
        put_texel(out, k, layout.depth, texel_value(layout.kind, px));
    }
}

}  // namespace

std::vector<std::uint8_t> encode_texels(const texel_layout& layout, std::uint32_t width, std::uint32_t height,
                                        bytes_view rgba, bytes_view old, std::uint64_t length) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(length), 0);
    std::copy_n(old.begin(), std::min<std::size_t>(old.size(), out.size()), out.begin());
    encode_over(layout, width, height, rgba, out);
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

namespace {

// Counts a pixel whose stored RGBA `s` differs from the picture's `px`, and
// notes what the format could not hold.
void note_difference(stored_difference& d, bool has_colour, const std::uint8_t* s, const std::uint8_t* px) {
    const std::uint32_t r = px[0], g = px[1], b = px[2], a = px[3];
    ++d.differing;
    if (s[3] != a) d.alpha = true;
    if (has_colour) {
        if (s[0] != r || s[1] != g || s[2] != b) d.bit_depth = true;
    } else {
        const bool grey = r == g && g == b;
        if (!grey) d.colour = true;
        // The grey the picture gives, as an 8-bit grey format would keep it.
        if (s[0] != luminance(r, g, b)) d.bit_depth = true;
    }
}

// The texel as 8-bit RGBA (grey g as (g, g, g, 255), grey with alpha as
// (g, g, g, a)), its four bytes as they lie in memory.
template <texel_kind kind>
constexpr std::uint32_t stored_rgba(std::uint32_t v) {
    std::array<std::uint8_t, 4> s{};
    decode_texel<kind>(v, s.data());
    if constexpr (channels_of<kind>() == 2) s = {s[0], s[0], s[0], s[1]};
    if constexpr (channels_of<kind>() == 1) s = {s[0], s[0], s[0], 255};
    return std::bit_cast<std::uint32_t>(s);
}

// stored_rgba by table for texels of up to 16 bits: a 16-bit texel's RGBA
// is hi[v >> 8] | lo[v & 0xFF], the two halves' bits never landing in the
// same channel bit (a test holds this for every value).
template <texel_kind kind>
struct rgba_lookup {
    static constexpr std::uint32_t depth = depth_of<kind>();
    static_assert(depth <= 16);
    std::array<std::uint32_t, 256> hi{}, lo{};

    constexpr rgba_lookup() {
        for (std::uint32_t v = 0; v < (depth == 4 ? 16u : 256u); ++v) lo[v] = stored_rgba<kind>(v);
        if constexpr (depth == 16)
            for (std::uint32_t x = 0; x < 256; ++x) hi[x] = stored_rgba<kind>(x << 8);
    }
    constexpr std::uint32_t operator()(std::uint32_t v) const {
        if constexpr (depth == 16) return hi[v >> 8] | lo[v & 0xFF];
        return lo[v];
    }
};


template <texel_kind kind>
std::uint32_t stored_rgba_fast(std::uint32_t v) {
    if constexpr (depth_of<kind>() == 32) {
        return stored_rgba<kind>(v);
    } else {
        static constexpr rgba_lookup<kind> lookup{};
        return lookup(v);
    }
}

// `data` holds every texel and `rgba` every pixel: the caller checked both.
template <texel_kind kind>
void compare_all(const std::uint8_t* data, const std::uint8_t* rgba, stored_difference& d) {
    const std::uint64_t count = d.pixels;
    for (std::uint64_t k = 0; k < count; ++k, rgba += 4) {
        const std::uint32_t s = stored_rgba_fast<kind>(texel_in<depth_of<kind>()>(data, k));
        std::uint32_t px = 0;
        std::memcpy(&px, rgba, 4);
        if (s != px) note_difference(d, channels_of<kind>() == 4, std::bit_cast<std::array<std::uint8_t, 4>>(s).data(), rgba);
    }
}

}  // namespace

stored_difference compare_stored(const texconfig& t, bytes_view rgba) {
    stored_difference d;
    const std::optional<texel_layout> layout = texel_layout_of(t.format_num, t.depth);
    if (!layout) return d;
    d.pixels = std::uint64_t{t.width} * t.height;
    const bytes_view data = t.texdata.bytes();
    return with_kind(layout->kind, [&](auto k) {
        constexpr texel_kind kind = decltype(k)::value;
        if (data.size() >= texel_bytes_needed(t.width, t.height, layout->depth) && rgba.size() / 4 >= d.pixels &&
            layout->depth == depth_of<kind>()) {
            compare_all<kind>(data.data(), rgba.data(), d);
            return d;
        }
        // Either side short: bounded reads give 0 for the missing bytes.
        for (std::uint64_t i = 0; i < d.pixels; ++i) {
            const auto s = std::bit_cast<std::array<std::uint8_t, 4>>(stored_rgba<kind>(texel_at(data, i, layout->depth)));
            const std::array<std::uint8_t, 4> px = {be_u8(rgba, i * 4), be_u8(rgba, i * 4 + 1), be_u8(rgba, i * 4 + 2),
                                                    be_u8(rgba, i * 4 + 3)};
            if (s != px) note_difference(d, channels_of<kind>() == 4, s.data(), px.data());
        }
        return d;
    });
}

void replace_texels(texconfig& t, bytes_view rgba) {
    const texel_layout layout = *texel_layout_of(t.format_num, t.depth);
    // What encode_texels gives, built in the store the block keeps: each
    // byte written once (old data, zeros past it), nothing copied after.
    const bytes_view old = t.texdata.bytes();
    const auto length = static_cast<std::size_t>(new_texdata_length(t, layout));
    auto store = std::make_shared<byte_store>(length);
    const std::size_t kept = std::min(old.size(), length);
    std::copy_n(old.begin(), kept, store->begin());
    std::fill(store->begin() + static_cast<std::ptrdiff_t>(kept), store->end(), std::uint8_t{0});
    encode_over(layout, t.width, t.height, rgba, *store);
    t.texdata = share_block(store, 0, static_cast<std::uint32_t>(length));
}

}  // namespace kestrelmod::km
