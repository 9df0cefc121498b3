#include "container/inflate.hpp"

#include <array>
#include <bit>
#include <cstring>

namespace kestrelmod::km {

namespace {

// A decode table entry, one 32-bit word:
//   bits 0-7   the bits the entry takes: the code's, and for a length or a
//              distance its extra bits too
//   bits 8-11  the code's own bits (for a sub-table pointer: the sub-table's
//              index bits, which follow the root's)
//   bits 12-14 kind
//   bits 16-31 value: the literal byte, a length or distance base, a code-length
//              symbol, or the sub-table's offset in the table
constexpr std::uint32_t kind_literal = 0u << 12;
constexpr std::uint32_t kind_base = 1u << 12;  // a length (literal/length table) or a distance
constexpr std::uint32_t kind_end = 2u << 12;
constexpr std::uint32_t kind_sub = 3u << 12;
constexpr std::uint32_t kind_invalid = 4u << 12;
constexpr std::uint32_t kind_mask = 7u << 12;

constexpr std::uint32_t entry(std::uint32_t kind, std::uint32_t code_bits, std::uint32_t extra, std::uint32_t value) {
    return value << 16 | kind | code_bits << 8 | (code_bits + extra);
}
constexpr std::uint32_t sub_pointer(unsigned root, unsigned sub_bits, std::uint32_t offset) {
    return offset << 16 | kind_sub | sub_bits << 8 | root;
}
constexpr std::uint32_t entry_bits(std::uint32_t e) { return e & 0xFFu; }
constexpr std::uint32_t entry_code_bits(std::uint32_t e) { return (e >> 8) & 15u; }
constexpr std::uint32_t entry_value(std::uint32_t e) { return e >> 16; }

constexpr unsigned max_code_bits = 15;
constexpr unsigned lit_root = 10;
constexpr unsigned dist_root = 8;
constexpr unsigned cl_root = 7;  // code-length codes are at most 7 bits: never a sub-table
// Room for the sub-tables: a complete code of 286 symbols needs at most about
// 1,500 entries past a 10-bit root, one of 30 at most about 500 past an 8-bit
// root. A code that would need more is left to the streaming inflater.
constexpr std::size_t lit_table_size = (std::size_t{1} << lit_root) + 2048;
constexpr std::size_t dist_table_size = (std::size_t{1} << dist_root) + 1024;

constexpr unsigned max_lit_symbols = 288;  // 286 in a dynamic block; 286 and 287 exist in the fixed code
constexpr unsigned max_dist_symbols = 32;  // 30 in a dynamic block; 30 and 31 exist in the fixed code

constexpr std::array<std::uint16_t, 29> length_base = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                                       31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<std::uint8_t, 29> length_extra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<std::uint16_t, 30> dist_base = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,
                                                     33,   49,   65,   97,   129,  193,   257,   385,   513, 769,
                                                     1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::array<std::uint8_t, 30> dist_extra = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                     6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The order the code-length code's lengths are sent in.
constexpr std::array<std::uint8_t, 19> cl_order = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

constexpr std::array<std::uint8_t, 256> reversed_bytes = [] {
    std::array<std::uint8_t, 256> r{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned v = 0;
        for (unsigned b = 0; b < 8; ++b)
            if (i & (1u << b)) v |= 0x80u >> b;
        r[i] = static_cast<std::uint8_t>(v);
    }
    return r;
}();

// The low `len` bits of `code`, most significant first, as the stream sends
// them: the first bit sent is bit 0 of the result.
std::uint32_t reversed(std::uint32_t code, unsigned len) {
    const std::uint32_t r = static_cast<std::uint32_t>(reversed_bytes[code & 0xFF]) << 8 | reversed_bytes[(code >> 8) & 0xFF];
    return r >> (16 - len);
}

constexpr std::uint32_t lit_entry(unsigned sym, unsigned bits) {
    if (sym < 256) return entry(kind_literal, bits, 0, sym);
    if (sym == 256) return entry(kind_end, bits, 0, 0);
    if (sym < 286) return entry(kind_base, bits, length_extra[sym - 257], length_base[sym - 257]);
    return entry(kind_invalid, bits, 0, 0);
}
constexpr std::uint32_t dist_entry(unsigned sym, unsigned bits) {
    if (sym < 30) return entry(kind_base, bits, dist_extra[sym], dist_base[sym]);
    return entry(kind_invalid, bits, 0, 0);
}
constexpr std::uint32_t cl_entry(unsigned sym, unsigned bits) { return entry(kind_literal, bits, 0, sym); }

// The entry makers as types of their own, so that each table builder has its
// maker inlined.
constexpr auto lit_entries = [](unsigned sym, unsigned bits) { return lit_entry(sym, bits); };
constexpr auto dist_entries = [](unsigned sym, unsigned bits) { return dist_entry(sym, bits); };
constexpr auto cl_entries = [](unsigned sym, unsigned bits) { return cl_entry(sym, bits); };

enum class code_shape : std::uint8_t {
    complete,
    one_bit,  // a single code of one bit, the other one-bit code unused
    empty,    // no code at all
    refused,  // over-subscribed, otherwise incomplete, or too large for the table
};

// Builds the decode table of the canonical code with `lens` (0 for a symbol
// that has no code). Unused codes of an incomplete code decode as invalid.
template <class EntryOf>
code_shape build_table(const std::uint8_t* lens, unsigned n, unsigned root, std::uint32_t* table, std::size_t size,
                       EntryOf entry_of) {
    std::array<unsigned, max_code_bits + 1> count{};
    for (unsigned s = 0; s < n; ++s) ++count[lens[s]];
    count[0] = 0;
    int left = 1;
    for (unsigned l = 1; l <= max_code_bits; ++l) {
        left = 2 * left - static_cast<int>(count[l]);
        if (left < 0) return code_shape::refused;
    }
    code_shape shape = code_shape::complete;
    const std::size_t root_size = std::size_t{1} << root;
    if (left > 0) {
        unsigned codes = 0;
        for (unsigned l = 1; l <= max_code_bits; ++l) codes += count[l];
        if (codes == 0) shape = code_shape::empty;
        else if (codes == 1 && count[1] == 1) shape = code_shape::one_bit;
        else return code_shape::refused;
        for (std::size_t i = 0; i < root_size; ++i) table[i] = entry(kind_invalid, 1, 0, 0);
        if (shape == code_shape::empty) return shape;
    }
    // Symbols by (length, symbol): the order canonical codes count up in.
    std::array<unsigned, max_code_bits + 2> first{};
    for (unsigned l = 1; l <= max_code_bits; ++l) first[l + 1] = first[l] + count[l];
    std::array<std::uint16_t, max_lit_symbols> sorted{};
    for (unsigned s = 0; s < n; ++s)
        if (lens[s] != 0) sorted[first[lens[s]]++] = static_cast<std::uint16_t>(s);
    const unsigned total = first[max_code_bits];  // after the loop: the end of the longest run
    std::array<std::uint16_t, max_lit_symbols> codes{};
    std::uint32_t code = 0;
    unsigned prev_len = lens[sorted[0]];
    for (unsigned i = 0; i < total; ++i) {
        const unsigned len = lens[sorted[i]];
        code <<= (len - prev_len);
        prev_len = len;
        codes[i] = static_cast<std::uint16_t>(code++);
    }
    std::size_t next_sub = root_size;
    for (unsigned i = 0; i < total;) {
        const unsigned sym = sorted[i];
        const unsigned len = lens[sym];
        if (len <= root) {
            const std::uint32_t e = entry_of(sym, len);
            for (std::size_t at = reversed(codes[i], len); at < root_size; at += std::size_t{1} << len) table[at] = e;
            ++i;
            continue;
        }
        // Codes longer than the root that share its first `root` bits: one
        // sub-table indexed by the bits after them, as deep as the longest.
        const std::uint32_t prefix = codes[i] >> (len - root);
        unsigned end = i + 1;
        while (end < total && static_cast<std::uint32_t>(codes[end] >> (lens[sorted[end]] - root)) == prefix) ++end;
        const unsigned sub_bits = lens[sorted[end - 1]] - root;
        const std::size_t sub_size = std::size_t{1} << sub_bits;
        if (next_sub + sub_size > size) return code_shape::refused;
        table[reversed(prefix, root)] = sub_pointer(root, sub_bits, static_cast<std::uint32_t>(next_sub));
        for (; i < end; ++i) {
            const unsigned s = sorted[i];
            const unsigned l = lens[s];
            const std::uint32_t e = entry_of(s, l);
            const std::uint32_t tail = codes[i] & ((1u << (l - root)) - 1);
            for (std::size_t at = reversed(tail, l - root); at < sub_size; at += std::size_t{1} << (l - root))
                table[next_sub + at] = e;
        }
        next_sub += sub_size;
    }
    return shape;
}

struct tables {
    std::array<std::uint32_t, lit_table_size> lit;
    std::array<std::uint32_t, dist_table_size> dist;
    std::array<std::uint32_t, std::size_t{1} << cl_root> cl;
    std::array<std::uint32_t, std::size_t{1} << lit_root> fixed_lit;
    std::array<std::uint32_t, std::size_t{1} << dist_root> fixed_dist;
    bool fixed_built = false;
};

void build_fixed(tables& t) {
    std::array<std::uint8_t, max_lit_symbols> lens{};
    for (unsigned s = 0; s < 144; ++s) lens[s] = 8;
    for (unsigned s = 144; s < 256; ++s) lens[s] = 9;
    for (unsigned s = 256; s < 280; ++s) lens[s] = 7;
    for (unsigned s = 280; s < 288; ++s) lens[s] = 8;
    (void)build_table(lens.data(), max_lit_symbols, lit_root, t.fixed_lit.data(), t.fixed_lit.size(), lit_entries);
    std::array<std::uint8_t, max_dist_symbols> dlens{};
    dlens.fill(5);
    (void)build_table(dlens.data(), max_dist_symbols, dist_root, t.fixed_dist.data(), t.fixed_dist.size(), dist_entries);
    t.fixed_built = true;
}

std::uint64_t load_le64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::big) {
        std::uint64_t r = 0;
        for (unsigned i = 0; i < 8; ++i) r |= std::uint64_t{p[i]} << (8 * i);
        v = r;
    }
    return v;
}

constexpr std::uint64_t low_bits(unsigned n) { return (std::uint64_t{1} << n) - 1; }
// low_bits(n) for every bit count an entry takes (at most 15 + 13), by load.
constexpr std::array<std::uint32_t, 32> masks = [] {
    std::array<std::uint32_t, 32> m{};
    for (unsigned n = 0; n < 32; ++n) m[n] = static_cast<std::uint32_t>(low_bits(n));
    return m;
}();

// The bit reader: `bits` holds `count` unread bits, the first in bit 0; the
// bits above may hold some of the next byte's, which a refill puts back in
// the same place.
struct bit_reader {
    const std::uint8_t* next;
    const std::uint8_t* end;
    std::uint64_t bits = 0;
    unsigned count = 0;

    // At least 56 bits (at most 63), or every byte there is.
    void refill() {
        while (count < 56 && next < end) {
            bits |= std::uint64_t{*next++} << count;
            count += 8;
        }
    }
    void drop(unsigned n) {
        bits >>= n;
        count -= n;
    }
};

enum class block_end : std::uint8_t { done, needs_input, undecided };

// Bytes a fast step may need: a refill reads 8 bytes, and one step refills
// twice. A step writes up to four literals and then one match of up to 258
// bytes copied in 8-byte words that may run 7 bytes past its end (or five
// literals alone): the output buffer needs no slack of its own.
constexpr std::ptrdiff_t fast_in_margin = 16;
constexpr std::ptrdiff_t fast_out_margin = 4 + 258 + 8;
static_assert(5 * lit_root <= 56, "five root literals after one refill");

// Decodes one block's codes up to its end-of-block code.
block_end decode_codes(const std::uint32_t* lit, const std::uint32_t* dist, bit_reader& br, std::uint8_t* out_begin,
                       std::uint8_t*& out, std::uint8_t* out_end) {
    const std::uint8_t* in = br.next;
    const std::uint8_t* const in_end = br.end;
    std::uint64_t bits = br.bits;
    // The unread bits' count is the low byte of `left`: the fast steps take an
    // entry's bits by subtracting the whole entry, whose low byte they are.
    std::uint32_t left = br.count;
    std::uint8_t* op = out;
    block_end result = block_end::undecided;

    constexpr std::uint64_t lit_mask = low_bits(lit_root);
    constexpr std::uint64_t dist_mask = low_bits(dist_root);
    const auto refill_word = [&] {
        bits |= load_le64(in) << (left & 63);
        in += 7 - ((left >> 3) & 7);
        left |= 56;
    };
    // Takes an entry's bits (all of them: its low byte).
    const auto take = [&](std::uint32_t e) {
        bits >>= (e & 63);
        left -= e;
    };
    const auto sub_entry = [&](const std::uint32_t* table, unsigned root, std::uint32_t e) {
        return table[entry_value(e) + ((bits >> root) & low_bits(entry_code_bits(e)))];
    };
    // The extra bits' value of a length or distance entry, before it is taken.
    const auto extra_value = [&](std::uint32_t e) {
        return (static_cast<std::uint32_t>(bits) & masks[e & 31]) >> entry_code_bits(e);  // e & 31: entry_bits(e), at most 28
    };
    const auto put_literal = [&](std::uint32_t e) {
        take(e);
        *op++ = static_cast<std::uint8_t>(entry_value(e));
    };

    // The fast steps run while a step can neither read past the input nor
    // write past the output: before these ends (or never, when the block
    // starts too near the end already).
    const std::uint8_t* const in_fast_end = in_end - in >= fast_in_margin ? in_end - (fast_in_margin - 1) : in;
    std::uint8_t* const out_fast_end = out_end - op >= fast_out_margin ? out_end - (fast_out_margin - 1) : op;
    for (;;) {
        if (in < in_fast_end && op < out_fast_end) {
            refill_word();
            std::uint32_t e = lit[bits & lit_mask];
            if ((e & kind_mask) == kind_literal) {
                // A literal found in the root takes at most 10 bits: 56 hold
                // five. A longer code is looked up below, after a refill.
                put_literal(e);
                e = lit[bits & lit_mask];
                if ((e & kind_mask) == kind_literal) {
                    put_literal(e);
                    e = lit[bits & lit_mask];
                    if ((e & kind_mask) == kind_literal) {
                        put_literal(e);
                        e = lit[bits & lit_mask];
                        if ((e & kind_mask) == kind_literal) {
                            put_literal(e);
                            e = lit[bits & lit_mask];
                            if ((e & kind_mask) == kind_literal) {
                                put_literal(e);
                                continue;
                            }
                        }
                    }
                }
                refill_word();  // a length, its distance and their extra bits take up to 48
            }
            if ((e & kind_mask) != kind_base) {
                if ((e & kind_mask) != kind_sub) {
                    if ((e & kind_mask) == kind_end) {
                        take(e);
                        result = block_end::done;
                    }
                    break;  // the end, or an invalid code
                }
                e = sub_entry(lit, lit_root, e);
                if ((e & kind_mask) == kind_literal) {
                    put_literal(e);
                    continue;
                }
            }
            if ((e & kind_mask) == kind_base) {
                const std::uint32_t length = entry_value(e) + extra_value(e);
                take(e);
                std::uint32_t d = dist[bits & dist_mask];
                if ((d & kind_mask) != kind_base) {
                    if ((d & kind_mask) != kind_sub) break;
                    d = sub_entry(dist, dist_root, d);
                    if ((d & kind_mask) != kind_base) break;
                }
                const std::size_t distance = entry_value(d) + extra_value(d);
                take(d);
                if (distance > static_cast<std::size_t>(op - out_begin)) break;
                const std::uint8_t* from = op - distance;
                std::uint8_t* const stop = op + length;
                if (distance >= 8) {
                    do {
                        std::memcpy(op, from, 8);
                        op += 8;
                        from += 8;
                    } while (op < stop);
                } else if (distance == 1) {
                    const std::uint64_t v = *from * std::uint64_t{0x0101010101010101};
                    do {
                        std::memcpy(op, &v, 8);
                        op += 8;
                    } while (op < stop);
                } else {
                    do *op++ = *from++;
                    while (op < stop);
                }
                op = stop;
                continue;
            }
            if ((e & kind_mask) == kind_end) {
                take(e);
                result = block_end::done;
            }
            break;  // the end, or an invalid code
        }

        // Near the end of the input or the output: one code at a time, each
        // bit and byte of room checked, `left` kept exact.
        left &= 0xFF;
        while (left < 56 && in < in_end) {
            bits |= std::uint64_t{*in++} << left;
            left += 8;
        }
        std::uint32_t e = lit[bits & lit_mask];
        if ((e & kind_mask) == kind_sub) e = sub_entry(lit, lit_root, e);
        const std::uint32_t kind = e & kind_mask;
        if (kind == kind_invalid) break;
        if (entry_bits(e) > left) {  // for a length: with its extra bits
            result = block_end::needs_input;
            break;
        }
        if (kind == kind_literal) {
            if (op == out_end) break;
            put_literal(e);
            left &= 0xFF;
            continue;
        }
        if (kind == kind_end) {
            take(e);
            result = block_end::done;
            break;
        }
        const std::uint32_t length = entry_value(e) + extra_value(e);
        take(e);
        left &= 0xFF;
        while (left < 56 && in < in_end) {
            bits |= std::uint64_t{*in++} << left;
            left += 8;
        }
        std::uint32_t d = dist[bits & dist_mask];
        if ((d & kind_mask) == kind_sub) d = sub_entry(dist, dist_root, d);
        if ((d & kind_mask) != kind_base) break;
        if (entry_bits(d) > left) {
            result = block_end::needs_input;
            break;
        }
        const std::size_t distance = entry_value(d) + extra_value(d);
        take(d);
        left &= 0xFF;
        if (distance > static_cast<std::size_t>(op - out_begin)) break;
        if (length > static_cast<std::size_t>(out_end - op)) break;
        const std::uint8_t* from = op - distance;
        for (std::uint32_t k = 0; k < length; ++k) *op++ = *from++;
    }
    br.next = in;
    br.bits = bits;
    br.count = left & 0xFF;
    out = op;
    return result;
}

// Reads a dynamic block's code descriptions into the literal/length and
// distance tables.
block_end read_dynamic_tables(bit_reader& br, tables& t) {
    br.refill();
    if (br.count < 14) return block_end::needs_input;
    const unsigned nlit = static_cast<unsigned>(br.bits & 31) + 257;
    const unsigned ndist = static_cast<unsigned>((br.bits >> 5) & 31) + 1;
    const unsigned ncl = static_cast<unsigned>((br.bits >> 10) & 15) + 4;
    br.drop(14);
    if (nlit > 286 || ndist > 30) return block_end::undecided;
    std::array<std::uint8_t, 19> cl_lens{};
    for (unsigned i = 0; i < ncl; ++i) {
        if (br.count < 3) br.refill();
        if (br.count < 3) return block_end::needs_input;
        cl_lens[cl_order[i]] = static_cast<std::uint8_t>(br.bits & 7);
        br.drop(3);
    }
    if (build_table(cl_lens.data(), 19, cl_root, t.cl.data(), t.cl.size(), cl_entries) != code_shape::complete)
        return block_end::undecided;

    std::array<std::uint8_t, 286 + 30> lens{};
    const unsigned total = nlit + ndist;
    unsigned have = 0;
    while (have < total) {
        if (br.count < 14) br.refill();  // a code of up to 7 bits and up to 7 extra
        const std::uint32_t e = t.cl[br.bits & low_bits(cl_root)];
        const unsigned bits = entry_bits(e);
        if (bits > br.count) return block_end::needs_input;
        const unsigned sym = entry_value(e);
        if (sym < 16) {
            br.drop(bits);
            lens[have++] = static_cast<std::uint8_t>(sym);
            continue;
        }
        const unsigned extra = sym == 16 ? 2 : sym == 17 ? 3 : 7;
        if (bits + extra > br.count) return block_end::needs_input;
        br.drop(bits);
        const unsigned base = sym == 16 ? 3 : sym == 17 ? 3 : 11;
        const unsigned repeat = base + static_cast<unsigned>(br.bits & low_bits(extra));
        br.drop(extra);
        std::uint8_t value = 0;
        if (sym == 16) {
            if (have == 0) return block_end::undecided;
            value = lens[have - 1];
        }
        if (have + repeat > total) return block_end::undecided;
        std::memset(lens.data() + have, value, repeat);
        have += repeat;
    }
    if (lens[256] == 0) return block_end::undecided;  // no end-of-block code
    const code_shape lit_shape = build_table(lens.data(), nlit, lit_root, t.lit.data(), t.lit.size(), lit_entries);
    if (lit_shape != code_shape::complete && lit_shape != code_shape::one_bit) return block_end::undecided;
    // No distance code at all is sound until a distance is used.
    const code_shape dist_shape =
        build_table(lens.data() + nlit, ndist, dist_root, t.dist.data(), t.dist.size(), dist_entries);
    if (dist_shape == code_shape::refused) return block_end::undecided;
    return block_end::done;
}

}  // namespace

inflate_result inflate_whole(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, inflate_resume& resume) {
    if (resume.in_bit > std::uint64_t{in.size()} * 8 || resume.out > out.size()) return {};
    const std::uint8_t* const in_begin = in.data();
    bit_reader br{in_begin + resume.in_bit / 8, in_begin + in.size()};
    std::uint8_t* const out_begin = out.data();
    std::uint8_t* const out_end = out_begin + out.size();
    std::uint8_t* op = out_begin + resume.out;
    const auto bit_position = [&] { return static_cast<std::uint64_t>(br.next - in_begin) * 8 - br.count; };

    br.refill();
    const unsigned skip = static_cast<unsigned>(resume.in_bit % 8);
    if (br.count < skip) return {inflate_outcome::needs_input, 0, 0};
    br.drop(skip);

    tables t;
    for (;;) {
        const inflate_resume block_start{bit_position(), static_cast<std::size_t>(op - out_begin)};
        const auto needs_input = [&] {
            resume = block_start;
            return inflate_result{inflate_outcome::needs_input, 0, 0};
        };
        br.refill();
        if (br.count < 3) return needs_input();
        const bool last = (br.bits & 1) != 0;
        const unsigned type = static_cast<unsigned>((br.bits >> 1) & 3);
        br.drop(3);
        if (type == 0) {
            // Stored: from the next byte boundary, LEN, its complement, LEN bytes.
            br.drop(br.count % 8);
            br.next -= br.count / 8;  // the whole bytes held go back to the input
            br.bits = 0;
            br.count = 0;
            if (br.end - br.next < 4) return needs_input();
            const unsigned len = br.next[0] | static_cast<unsigned>(br.next[1]) << 8;
            const unsigned nlen = br.next[2] | static_cast<unsigned>(br.next[3]) << 8;
            if (len != (~nlen & 0xFFFFu)) return {};
            br.next += 4;
            if (static_cast<std::size_t>(br.end - br.next) < len) return needs_input();
            if (static_cast<std::size_t>(out_end - op) < len) return {};
            if (len != 0) std::memcpy(op, br.next, len);
            op += len;
            br.next += len;
        } else if (type == 3) {
            return {};
        } else {
            const std::uint32_t* lit = t.lit.data();
            const std::uint32_t* dist = t.dist.data();
            if (type == 1) {
                if (!t.fixed_built) build_fixed(t);
                lit = t.fixed_lit.data();
                dist = t.fixed_dist.data();
            } else {
                const block_end header = read_dynamic_tables(br, t);
                if (header == block_end::needs_input) return needs_input();
                if (header == block_end::undecided) return {};
            }
            const block_end codes = decode_codes(lit, dist, br, out_begin, op, out_end);
            if (codes == block_end::needs_input) return needs_input();
            if (codes == block_end::undecided) return {};
        }
        if (last) {
            return {inflate_outcome::finished, static_cast<std::size_t>((bit_position() + 7) / 8),
                    static_cast<std::size_t>(op - out_begin)};
        }
    }
}

}  // namespace kestrelmod::km
