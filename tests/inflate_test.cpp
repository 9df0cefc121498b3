// The one-call decoder against zlib's inflater: sound streams of every block
// kind are finished with zlib's bytes and input length; hand-made streams
// that break one rule each are never finished by ours and are refused by
// the reader with the message zlib's verdict gives; files read in pieces end
// as zlib alone ends them.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "container/container.hpp"
#include "container/inflate.hpp"
#include "fuzz/harness_inflate.hpp"
#include "kestrelmod/kestrelmod.hpp"
#include "scratch.hpp"

namespace {

using bytes = std::vector<std::uint8_t>;

// Bits in stream order: values low bit first, Huffman codes high bit first.
struct bit_writer {
    bytes out;
    // Starting at 8, a full byte, makes the first put append a byte; from 0 it would call back()
    // on an empty vector.
    unsigned used = 8;  // bits used in the last byte

    // Sets one bit per turn in the last byte and opens a fresh zero byte only when a bit needs it.
    // put(1, 1) then put(3, 2) leaves 0x07 with used at 3.
    void put(std::uint32_t v, unsigned n) {
        for (unsigned i = 0; i < n; ++i) {
            if (used == 8) {
                out.push_back(0);
                used = 0;
            }
            out.back() = static_cast<std::uint8_t>(out.back() | ((v >> i) & 1u) << used);
            ++used;
        }
    }
    // Goes through put one bit at a time to reverse the order: code 2 of length 2 goes out as 1,
    // then 0. Bits above `len` are dropped, and a length of 0 writes nothing.
    void code(std::uint32_t c, unsigned len) {
        for (unsigned i = len; i-- > 0;) put((c >> i) & 1u, 1);
    }
    // Declares the last byte full without writing anything. The bits left in it stay 0, and a
    // second call changes nothing.
    void align() { used = 8; }
    // Leaves `used` at 8, so a put after the raw bytes starts a new byte instead of changing the
    // last of them.
    void raw(std::initializer_list<std::uint8_t> b) {
        align();
        out.insert(out.end(), b);
    }
};

// Canonical codes of `lens` (0: no code).
std::vector<std::uint32_t> canonical(const bytes& lens) {
    // Indexed by length, so no entry of `lens` may exceed 15.
    std::uint32_t count[16] = {}, next[16] = {};
    for (std::uint8_t l : lens) ++count[l];
    // Symbols without a code must not count, or every first code below would be shifted.
    count[0] = 0;
    // The first code of each length follows the last one of the length before, with a 0 bit added.
    // For lengths 1, 2, 2 the first codes are 0 for one bit and (0 + 1) << 1 = 2 for two bits,
    // giving 0, 10 and 11.
    for (unsigned l = 1; l < 16; ++l) next[l] = (next[l - 1] + count[l - 1]) << 1;
    std::vector<std::uint32_t> codes(lens.size());
    // Symbols of one length take consecutive codes in symbol order. An over-subscribed set is not
    // refused: with three one-bit symbols the third gets code 2, which bit_writer::code sends as
    // its low bit, 0.
    for (std::size_t s = 0; s < lens.size(); ++s)
        if (lens[s]) codes[s] = next[lens[s]]++;
    return codes;
}

// A complete code-length code: symbols 0-12 of 4 bits, 13-18 of 5.
bytes full_cl_code() {
    // 13 codes of 4 bits fill 26/32 of the code space and 6 of 5 bits the other 6/32. Every symbol
    // has a code, so a block can send any length or repeat it likes.
    bytes l(19, 4);
    for (unsigned s = 13; s < 19; ++s) l[s] = 5;
    return l;
}

// One symbol of the code-length code. Symbols 0-15 are a length itself; 16 repeats the previous
// length 3 + `extra` times, 17 sends 3 + `extra` zeros and 18 sends 11 + `extra` zeros. `extra`
// holds the bits sent, not the count.
struct cl_item {
    unsigned sym;
    unsigned extra = 0;
};

// Describes a block's header, broken or not: put_dynamic writes what it is given and checks
// nothing. When `items` is set, `lit` and `dist` must still hold the lengths meant, because the
// body's codes are built from them.
struct dynamic_block {
    bytes lit;                   // lengths of HLIT symbols
    bytes dist;                  // lengths of HDIST symbols
    bytes cl = full_cl_code();   // the code-length code, by symbol
    std::vector<cl_item> items;  // sent in place of the lengths one by one when not empty
    unsigned nlit = 0, ndist = 0;  // header fields to send when not 0 (else the sizes)
};

// The order in which a dynamic header sends the code-length code's lengths. put_dynamic looks `cl`
// up through it, so `cl` itself stays indexed by symbol.
constexpr std::uint8_t cl_order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// Writes a dynamic block's header; returns the literal/length and distance codes.
std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>> put_dynamic(bit_writer& w, bool last,
                                                                               const dynamic_block& b) {
    w.put(last, 1);
    // Block type 2 is the one that carries its own Huffman codes.
    w.put(2, 2);
    // Five bits hold the count less 257, so `lit` needs at least 257 entries, symbol 256 being the
    // last of them. 258 lengths send 1 and 287 send 30, which the field can carry though the
    // format forbids it.
    w.put((b.nlit ? b.nlit : static_cast<unsigned>(b.lit.size())) - 257, 5);
    w.put((b.ndist ? b.ndist : static_cast<unsigned>(b.dist.size())) - 1, 5);
    // All 19 lengths are sent, without trimming zeros at the end, so the field is 15 for every
    // block.
    w.put(19 - 4, 4);
    // Three bits each, so no length in `cl` may be above 7.
    for (unsigned i = 0; i < 19; ++i) w.put(b.cl[cl_order[i]], 3);
    const auto cl_codes = canonical(b.cl);
    // A symbol whose length in `cl` is 0 adds no code bits, which is how a header with an empty
    // code-length code can be written at all.
    const auto put_item = [&](cl_item it) {
        w.code(cl_codes[it.sym], b.cl[it.sym]);
        if (it.sym == 16) w.put(it.extra, 2);
        if (it.sym == 17) w.put(it.extra, 3);
        if (it.sym == 18) w.put(it.extra, 7);
    };
    // The two sets of lengths form one run with no mark between them, so a repeat in `items` may
    // cross from the first into the second.
    if (b.items.empty()) {
        for (std::uint8_t l : b.lit) put_item({l});
        for (std::uint8_t l : b.dist) put_item({l});
    } else {
        for (cl_item it : b.items) put_item(it);
    }
    return {canonical(b.lit), canonical(b.dist)};
}

// Fixed-code symbols.
void fixed_lit(bit_writer& w, unsigned sym) {
    // The four ranges of the format's fixed code. 'a' (97) becomes 0x91 in 8 bits, 256 becomes
    // seven zero bits and 257 becomes 1 in 7 bits. 286 and 287 get codes too, which the refused
    // streams rely on.
    if (sym < 144) w.code(0x30 + sym, 8);
    else if (sym < 256) w.code(0x190 + sym - 144, 9);
    else if (sym < 280) w.code(sym - 256, 7);
    else w.code(0xC0 + sym - 280, 8);
}
// Fixed distance codes are the symbol number in five bits, so 30 and 31 can be written as well.
void fixed_dist(bit_writer& w, unsigned sym) { w.code(sym, 5); }

// `n` lengths, all 0 but the pairs given; each symbol in `set` must be below `n`.
bytes lens_with(std::size_t n, std::initializer_list<std::pair<unsigned, std::uint8_t>> set) {
    bytes l(n, 0);
    for (auto [s, v] : set) l[s] = v;
    return l;
}

// A dynamic block with `b`'s codes, then `body` writing its symbols.
template <class Body>
bytes dynamic_stream(const dynamic_block& b, Body body) {
    bit_writer w;
    const auto codes = put_dynamic(w, true, b);
    const std::vector<std::uint32_t>& lit = codes.first;
    const std::vector<std::uint32_t>& dist = codes.second;
    // The body gets the writer for bits no symbol stands for, and two functions that send a
    // literal/length or a distance symbol with this block's codes. It must send the end of block
    // itself.
    body(w, [&](unsigned s) { w.code(lit[s], b.lit[s]); }, [&](unsigned s) { w.code(dist[s], b.dist[s]); });
    w.align();
    w.out.insert(w.out.end(), 4, 0);  // bytes after: never the reason a stream is refused
    return w.out;
}

// One block with the format's fixed codes; `last` sets its final flag. The body writes all
// symbols, the end of block included. No bytes are added behind it, so a body that stops early
// leaves a stream that runs out of input.
template <class Body>
bytes fixed_stream(bool last, Body body) {
    bit_writer w;
    w.put(last, 1);
    w.put(1, 2);
    body(w);
    w.align();
    return w.out;
}

// 'a' of one bit, end of block and length 3 of two: a complete code.
dynamic_block literal_a_and_one_length(bytes dist) {
    // 1/2 + 1/4 + 1/4 fills the code space, so a test that passes a faulty `dist` breaks a rule of
    // the distance code alone.
    dynamic_block b;
    b.lit = lens_with(258, {{'a', 1}, {256, 2}, {257, 2}});
    b.dist = std::move(dist);
    return b;
}

// `room` is the output space offered to the decoders. `name` becomes part of the test's name, so
// it must be unique within its suite and made of letters and digits.
struct stream_case {
    const char* name;
    bytes stream;
    std::size_t room = 64;
};

std::string case_name(const testing::TestParamInfo<stream_case>& info) { return info.param.name; }

// Decodes from a fresh resume state in one call. `out` is not cut to the output's length, so
// callers must go by out_used.
km::inflate_result decode(const bytes& stream, std::size_t room, bytes& out) {
    // The extra byte is not offered to the decoder; it gives out.data() real storage even when
    // `room` is 0, as for the empty sample.
    out.assign(room + 1, 0);
    km::inflate_resume from;
    return km::inflate_whole(stream, {out.data(), room}, from);
}

// A container around `stream` declaring `declared` bytes.
bytes container(const bytes& stream, std::uint32_t declared) {
    // A five-byte header, then the stream. The size takes three bytes, high byte first, so
    // `declared` must be below 2^24: 1,572,864 is stored as 18 00 00.
    bytes c(5 + stream.size());
    c[0] = 0x11;
    c[1] = 0x73;
    c[2] = static_cast<std::uint8_t>(declared >> 16);
    c[3] = static_cast<std::uint8_t>(declared >> 8);
    c[4] = static_cast<std::uint8_t>(declared);
    std::copy(stream.begin(), stream.end(), c.begin() + 5);
    return c;
}

// ---------------------------------------------------------------- refused

std::vector<stream_case> refused_streams() {
    std::vector<stream_case> v;
    {
        bit_writer w;
        w.put(1, 1);
        // Type 3 is reserved. With the 13 zero bits after it the stream is two full bytes.
        w.put(3, 2);
        w.put(0, 13);
        v.push_back({"BlockTypeThree", w.out});
    }
    {
        bit_writer w;
        w.put(1, 1);
        w.put(0, 2);
        w.raw({0x01, 0x00, 0x00, 0x00, 'x'});  // LEN 1, NLEN 0 where ~1 is 0xFFFE
        v.push_back({"StoredLengthsDisagree", w.out});
    }
    {
        dynamic_block b;
        // The two one-bit codes fill the code space and the distance code is sound, so the count
        // of 287 is the only rule broken.
        b.lit = lens_with(287, {{'a', 1}, {256, 1}});
        b.dist = {1};
        v.push_back({"MoreThan286LiteralLengthCodes", dynamic_stream(b, [](auto&, auto lit, auto) { lit(256); })});
    }
    {
        dynamic_block b;
        b.lit = lens_with(257, {{'a', 1}, {256, 1}});
        b.dist = lens_with(31, {{0, 1}, {1, 1}});
        v.push_back({"MoreThan30DistanceCodes", dynamic_stream(b, [](auto&, auto lit, auto) { lit(256); })});
    }
    // The sound block that the next cases damage in one place: a complete literal/length code and
    // a lone one-bit distance code, which the format allows.
    const auto simple = [] {
        dynamic_block b;
        b.lit = lens_with(257, {{'a', 1}, {256, 1}});
        b.dist = {1};
        return b;
    };
    // Past each broken part, the rest of a stream that would finish: a
    // decoder that let the part through would finish it.
    {
        dynamic_block b = simple();
        // The lengths to send are only 0 and 1, so these two symbols can still write the whole
        // header.
        b.cl = lens_with(19, {{0, 1}, {1, 2}});  // half and a quarter of the code space
        v.push_back({"CodeLengthCodeIncomplete", dynamic_stream(b, [](auto&, auto lit, auto) { lit(256); })});
    }
    {
        dynamic_block b = simple();
        // Three one-bit codes claim 3/2 of the code space. Symbol 2 is never sent; its length
        // alone breaks the rule.
        b.cl = lens_with(19, {{0, 1}, {1, 1}, {2, 1}});
        v.push_back({"CodeLengthCodeOverSubscribed", dynamic_stream(b, [](auto&, auto lit, auto) { lit(256); })});
    }
    {
        dynamic_block b = simple();
        // With every length 0, put_dynamic's items add no bits, and the header ends after the 19
        // three-bit fields.
        b.cl = bytes(19, 0);
        b.items = {};
        bit_writer w;
        put_dynamic(w, true, b);  // no item can be sent: the bits after are all zero
        w.put(0, 7);
        w.out.insert(w.out.end(), 40, 0);
        v.push_back({"CodeLengthCodeEmpty", w.out});
    }
    // One plain item per length in [from, to), so that a case can send part of the lengths in
    // another way.
    const auto items_of = [](const bytes& lens, std::size_t from, std::size_t to) {
        std::vector<cl_item> items;
        for (std::size_t i = from; i < to; ++i) items.push_back({lens[i]});
        return items;
    };
    {
        dynamic_block b = simple();  // lengths 0-2 are 0
        // Three copies of a length that does not exist. A decoder that took the missing one as 0
        // would get lengths 0-2 right and finish the stream.
        b.items = {{16, 0}};
        for (cl_item it : items_of(b.lit, 3, b.lit.size())) b.items.push_back(it);
        b.items.push_back({b.dist[0]});
        v.push_back({"RepeatWithNoPreviousLength", dynamic_stream(b, [](auto&, auto lit, auto) { lit(256); })});
    }
    {
        dynamic_block b = simple();  // 258 lengths in all
        b.items = items_of(b.lit, 0, b.lit.size());
        b.items.push_back({16, 0});  // three more lengths of 1, where one is left
        v.push_back({"RepeatPastTheLengths", dynamic_stream(b, [](auto&, auto lit, auto) { lit(256); })});
    }
    {
        dynamic_block b;
        // 'a' and 'b' make a complete code, so the missing length for symbol 256 is the only
        // fault.
        b.lit = lens_with(257, {{'a', 1}, {'b', 1}});
        b.dist = {1};
        v.push_back({"NoEndOfBlockCode", dynamic_stream(b, [](auto&, auto lit, auto) { lit('a'); })});
    }
    {
        dynamic_block b;
        b.lit = lens_with(257, {{'a', 1}, {'b', 1}, {256, 1}});
        b.dist = {1};
        v.push_back({"LiteralLengthCodeOverSubscribed", dynamic_stream(b, [](auto&, auto lit, auto) { lit(256); })});
    }
    {
        dynamic_block b;
        // 1/2 + 1/4 leaves a quarter of the code space unused. Only a lone one-bit code may be
        // incomplete.
        b.lit = lens_with(257, {{'a', 1}, {256, 2}});
        b.dist = {1};
        v.push_back({"LiteralLengthCodeIncomplete", dynamic_stream(b, [](auto&, auto lit, auto) { lit(256); })});
    }
    {
        dynamic_block b = literal_a_and_one_length({1, 1, 1});
        v.push_back({"DistanceCodeOverSubscribed", dynamic_stream(b, [](auto&, auto lit, auto) { lit(256); })});
    }
    {
        // A single distance code is accepted at one bit, as OneOneBitDistanceCodeUsed shows, but
        // not at two.
        dynamic_block b = literal_a_and_one_length({2, 0});
        v.push_back({"DistanceCodeIncomplete", dynamic_stream(b, [](auto&, auto lit, auto) { lit(256); })});
    }
    {
        // A block may go without distance codes as long as it sends no length;
        // LiteralsWithNoDistanceCode is the sound counterpart.
        dynamic_block b = literal_a_and_one_length({0});
        v.push_back({"DistanceUsedWithNoDistanceCode", dynamic_stream(b, [](auto& w, auto lit, auto) {
                         // Puts one byte in the output, so a distance of 1 would have something to
                         // copy and cannot be the reason for the refusal.
                         lit('a');
                         lit(257);
                         w.put(0, 8);
                         lit(256);
                     })});
    }
    {
        dynamic_block b = literal_a_and_one_length({1});
        v.push_back({"UnusedOneBitDistanceCode", dynamic_stream(b, [](auto& w, auto lit, auto) {
                         lit('a');
                         lit(257);
                         w.put(1, 1);  // the code the one-bit distance code leaves out
                         lit(256);
                     })});
    }
    {
        dynamic_block b;
        // The lone code for 256 is the bit 0, so the bit 1 sent by the body belongs to no symbol.
        b.lit = lens_with(257, {{256, 1}});
        b.dist = {0};
        v.push_back({"UnusedOneBitLiteralLengthCode", dynamic_stream(b, [](auto& w, auto, auto) { w.put(1, 1); })});
    }
    // The fixed code has bit patterns for these two symbols, but they may not occur in data. A
    // distance and an end of block follow, for a decoder that took them as lengths.
    for (unsigned sym : {286u, 287u}) {
        v.push_back({sym == 286 ? "FixedLiteralLength286" : "FixedLiteralLength287", fixed_stream(true, [&](auto& w) {
                         fixed_lit(w, 'a');
                         fixed_lit(w, sym);
                         fixed_dist(w, 0);
                         fixed_lit(w, 256);
                     })});
    }
    // As with 286 and 287, the fixed code can spell distances 30 and 31, but they stand for no
    // distance.
    for (unsigned sym : {30u, 31u}) {
        v.push_back({sym == 30 ? "FixedDistance30" : "FixedDistance31", fixed_stream(true, [&](auto& w) {
                         fixed_lit(w, 'a');
                         fixed_lit(w, 257);
                         fixed_dist(w, sym);
                         fixed_lit(w, 256);
                     })});
    }
    v.push_back({"DistancePastTheStart", fixed_stream(true, [](auto& w) {
                     fixed_lit(w, 'a');
                     fixed_lit(w, 257);
                     fixed_dist(w, 1);  // 2 back, 1 written
                     fixed_lit(w, 256);
                 })});
    // Distance symbol 0 means 1 back, which is already too far while nothing has been written.
    v.push_back({"DistanceBeforeAnyOutput", fixed_stream(true, [](auto& w) {
                     fixed_lit(w, 257);
                     fixed_dist(w, 0);
                     fixed_lit(w, 256);
                 })});
    // The final flag is clear, so another block must follow. 18 bits are written, and the 6 zero
    // bits that fill the third byte read as a stored block's header with no lengths behind it.
    v.push_back({"EndsBeforeTheFinalBlock", fixed_stream(false, [](auto& w) {
                     fixed_lit(w, 'a');
                     fixed_lit(w, 256);
                 })});
    v.push_back({"FinalBlockCutShort", fixed_stream(true, [](auto& w) {
                     // 3 + 20 * 8 = 163 bits leave 5 zero bits in byte 21, too few for the seven
                     // zeros of an end of block, so the padding cannot finish the stream by
                     // chance.
                     for (int i = 0; i < 20; ++i) fixed_lit(w, 'a');
                 })});
    v.push_back({"OutputPastTheRoom",
                 fixed_stream(true,
                              [](auto& w) {
                                  for (unsigned c : {'a', 'b', 'c'}) fixed_lit(w, c);
                                  fixed_lit(w, 256);
                              }),
                 2});
    return v;
}

class RefusedStream : public testing::TestWithParam<stream_case> {};

TEST_P(RefusedStream, OursNeverFinishesAndTheReaderGivesZlibsVerdict) {
    const stream_case& c = GetParam();
    bytes out;
    const km::inflate_result r = decode(c.stream, c.room, out);
    // Any outcome but finished will do here, since the verdict and its message are checked through
    // the reader below.
    EXPECT_NE(r.outcome, km::inflate_outcome::finished);
    // Guards the table itself: a stream that zlib finishes does not belong among the refused ones.
    EXPECT_FALSE(kt::fuzz::zlib_inflate(c.stream.data(), c.stream.size(), c.room).finished)
        << "the case does not break a rule zlib holds";
    // OutputPastTheRoom stops here: with 2 bytes declared the reader would have 4,098, and its
    // three bytes would fit.
    if (c.room < 64) return;  // the reader's room is the declared size and 4 KiB more

    const bytes file = container(c.stream, static_cast<std::uint32_t>(c.room));
    km::fault why;
    EXPECT_FALSE(km::unwrap_container(file, why));
    EXPECT_EQ(why.code, kestrelmod::error_code::decompression_failed);
    const kestrelmod::load_result from_bytes = kestrelmod::load_bytes(file);
    ASSERT_FALSE(from_bytes.ok());
    EXPECT_EQ(from_bytes.error().message, "decompression failed");
    kt::scratch space;
    const std::string path = space.path + "/m.Z";
    {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(file.data(), 1, file.size(), f);
        // Closing writes out what stdio still buffers, so it must come before load_file opens the
        // path.
        std::fclose(f);
    }
    const kestrelmod::load_result from_file = kestrelmod::load_file(path);
    ASSERT_FALSE(from_file.ok());
    EXPECT_EQ(from_file.error().message, "decompression failed");
}

INSTANTIATE_TEST_SUITE_P(Rules, RefusedStream, testing::ValuesIn(refused_streams()), case_name);

// ---------------------------------------------------------------- finished

std::vector<stream_case> edge_streams() {
    std::vector<stream_case> v;
    {
        dynamic_block b;
        // A lone one-bit code is incomplete but allowed, and so is a block with no distance code
        // when it sends no length.
        b.lit = lens_with(257, {{256, 1}});
        b.dist = {0};
        v.push_back({"OneOneBitLiteralLengthCodeNoDistanceCode",
                     dynamic_stream(b, [](auto&, auto lit, auto) { lit(256); })});
    }
    {
        dynamic_block b;
        b.lit = lens_with(257, {{'a', 1}, {256, 1}});
        b.dist = {0};
        v.push_back({"LiteralsWithNoDistanceCode", dynamic_stream(b, [](auto&, auto lit, auto) {
                         lit('a');
                         lit('a');
                         lit(256);
                     })});
    }
    {
        dynamic_block b = literal_a_and_one_length({1});
        v.push_back({"OneOneBitDistanceCodeUsed", dynamic_stream(b, [](auto&, auto lit, auto dist) {
                         lit('a');
                         lit(257);
                         dist(0);
                         lit(256);
                     })});
    }
    {
        // 97 zeros, 'a', 158 zeros, then end of block and length 3 of two
        // bits with one repeat that runs on into the four distance lengths.
        dynamic_block b;
        b.lit = lens_with(258, {{'a', 1}, {256, 2}, {257, 2}});
        b.dist = {2, 2, 2, 2};
        // 86 + 11 = 97 zeros, a 1 for 'a', 138 + 20 = 158 zeros, a 2 for symbol 256, then 2 + 3 =
        // 5 copies of it: one for 257 and four for the distances. That makes 262 lengths, 258 + 4.
        b.items = {{18, 86}, {1}, {18, 127}, {18, 9}, {2}, {16, 2}};
        v.push_back({"RepeatRunsIntoTheDistanceLengths", dynamic_stream(b, [](auto&, auto lit, auto dist) {
                         lit('a');
                         lit('a');
                         lit(257);
                         dist(0);
                         lit(256);
                     })});
    }
    // Distance symbol 1 means 2 back with 2 bytes written, the furthest allowed. The copy of 3
    // overlaps its own output: "ab" becomes "ababa".
    v.push_back({"DistanceBackToTheFirstByte", fixed_stream(true, [](auto& w) {
                     fixed_lit(w, 'a');
                     fixed_lit(w, 'b');
                     fixed_lit(w, 257);
                     fixed_dist(w, 1);
                     fixed_lit(w, 256);
                 })});
    {
        bit_writer w;
        w.put(0, 1);
        w.put(0, 2);
        w.raw({0x02, 0x00, 0xFD, 0xFF, 'h', 'i'});
        w.put(1, 1);
        w.put(0, 2);
        w.raw({0x00, 0x00, 0xFF, 0xFF});
        // The list takes a copy of the bytes, so `w` can go on to build the next case from the
        // same stream.
        v.push_back({"StoredBlocksTheLastEmpty", w.out});
        w.put(1, 1);  // bytes after the stream: a fixed block header that is never read
        w.raw({'t', 'a', 'i', 'l'});
        v.push_back({"BytesAfterTheFinalBlock", w.out});
    }
    {
        bit_writer w;
        w.put(0, 1);
        w.put(0, 2);
        w.raw({0x03, 0x00, 0xFC, 0xFF, 'a', 'b', 'c'});
        // Built as a stream of its own and appended whole. This works because the stored block
        // ends on a byte boundary.
        const bytes fixed_end = fixed_stream(true, [](auto& w2) { fixed_lit(w2, 256); });
        w.out.insert(w.out.end(), fixed_end.begin(), fixed_end.end());
        // The room is full after the stored block, yet the decoder must still read the last block,
        // which adds no output.
        v.push_back({"OutputFillsTheRoomExactly", w.out, 3});
    }
    return v;
}

// Both decoders finish: the same bytes, the same input length, in one call
// and in two (the first cut at every byte).
void expect_same_as_zlib(const bytes& stream, std::size_t room) {
    const kt::fuzz::zlib_inflated ref = kt::fuzz::zlib_inflate(stream.data(), stream.size(), room);
    // A failed ASSERT leaves only this function, not the test that called it.
    ASSERT_TRUE(ref.finished) << "zlib does not finish the stream";
    bytes out;
    const km::inflate_result r = decode(stream, room, out);
    ASSERT_EQ(r.outcome, km::inflate_outcome::finished);
    EXPECT_EQ(r.in_used, ref.in_used);
    // The lengths must agree before the bytes are compared, because `out` is longer than what was
    // decoded.
    ASSERT_EQ(r.out_used, ref.out.size());
    EXPECT_TRUE(std::equal(ref.out.begin(), ref.out.end(), out.begin()));
}

class FinishedStream : public testing::TestWithParam<stream_case> {};

TEST_P(FinishedStream, OursFinishesAsZlibDoes) {
    const stream_case& c = GetParam();
    expect_same_as_zlib(c.stream, c.room);
    // Every cut from 0 up to the last byte is tried, so the first call may get no input at all or
    // all but one byte.
    for (std::size_t cut = 0; cut < c.stream.size(); ++cut) {
        // The harness takes three bytes ahead of the stream: the room, high byte first, and the
        // cut in 256ths of the stream. As `cut` is below the size, the last stays under 256; cut 5
        // of 10 bytes gives 128.
        const std::uint8_t input[] = {static_cast<std::uint8_t>(c.room >> 8), static_cast<std::uint8_t>(c.room),
                                      static_cast<std::uint8_t>(cut * 256 / c.stream.size())};
        bytes harness_input(input, input + 3);
        harness_input.insert(harness_input.end(), c.stream.begin(), c.stream.end());
        const kt::fuzz::inflate_check h = kt::fuzz::inflate_one(harness_input.data(), harness_input.size());
        EXPECT_EQ(h.broken, nullptr) << "cut at " << cut << ": " << h.broken;
        EXPECT_TRUE(h.finished);
    }
}

INSTANTIATE_TEST_SUITE_P(Edges, FinishedStream, testing::ValuesIn(edge_streams()), case_name);

// ---------------------------------------------------------------- zlib's deflate

bytes deflated(const bytes& data, int level, int strategy, bool flush_halfway) {
    // Z_FINISH is called just once below, so the buffer has to take the whole stream.
    bytes out(compressBound(static_cast<uLong>(data.size())) + 64);
    z_stream zs{};
    // Negative window bits make zlib write raw deflate data with a 32 KiB window and no header or
    // checksum, the form the decoders here are given.
    deflateInit2(&zs, level, Z_DEFLATED, -15, 8, strategy);
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    zs.next_in = const_cast<Bytef*>(data.data());
    // Samples of 0 and 1 bytes have no first half and are compressed without the flush.
    const std::size_t half = flush_halfway ? data.size() / 2 : 0;
    if (half > 0) {
        zs.avail_in = static_cast<uInt>(half);
        deflate(&zs, Z_SYNC_FLUSH);  // an empty stored block inside the stream
    }
    // The first call has moved next_in past its half, so only the count is set again.
    zs.avail_in = static_cast<uInt>(data.size() - half);
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// Text-like bytes with repeats near and far, runs of one byte, and noise.
bytes sample(std::size_t n, std::uint32_t seed) {
    // The bytes depend on `n` and `seed` alone, so a failure can be repeated.
    bytes v(n);
    std::uint32_t x = seed;
    for (std::size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        const unsigned pick = (x >> 16) % 10;
        // Reaches 1 to 300 bytes back, hence the bound on `i`. Before byte 300 these picks fall
        // through to the next branch, and at byte 0 to the letter.
        if (i >= 300 && pick < 4) v[i] = v[i - 1 - (x >> 20) % 300];
        else if (i >= 1 && pick < 6) v[i] = v[i - 1];
        else if (pick < 8) v[i] = static_cast<std::uint8_t>('a' + (x >> 24) % 26);
        else v[i] = static_cast<std::uint8_t>(x >> 24);
    }
    return v;
}

struct deflate_case {
    const char* name;
    int level;
    int strategy;
    bool flush_halfway;
};

class ZlibDeflated : public testing::TestWithParam<deflate_case> {};

TEST_P(ZlibDeflated, OursFinishesWithZlibsBytesAndLength) {
    const deflate_case& c = GetParam();
    // 300 bytes stop just short of sample's far repeats. 70,000 pass both the 32 KiB window and
    // the 65,535 bytes a stored block can hold, so level 0 needs more than one block.
    for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{300}, std::size_t{70000},
                                std::size_t{400000}}) {
        SCOPED_TRACE(n);
        const bytes data = sample(n, static_cast<std::uint32_t>(n + 7));
        bytes stream = deflated(data, c.level, c.strategy, c.flush_halfway);
        expect_same_as_zlib(stream, n + 4096);
        expect_same_as_zlib(stream, n);  // a room of exactly the image
        // Bytes behind the stream must change neither the output nor the input length, which is
        // still compared with zlib's.
        stream.insert(stream.end(), {0xFF, 0x00, 0x12});
        expect_same_as_zlib(stream, n + 4096);
        bytes out;
        // Checks against the data that was compressed, so the result does not rest on the two
        // decoders agreeing with each other.
        ASSERT_EQ(decode(stream, n + 4096, out).out_used, n);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin()));
    }
}

// Level 0 gives stored blocks and Z_FIXED keeps to the fixed codes. Z_HUFFMAN_ONLY sends no
// matches, and Z_RLE only matches at distance 1.
INSTANTIATE_TEST_SUITE_P(
    Settings, ZlibDeflated,
    testing::Values(deflate_case{"Stored", 0, Z_DEFAULT_STRATEGY, false},
                    deflate_case{"Fastest", 1, Z_DEFAULT_STRATEGY, false},
                    deflate_case{"Default", 6, Z_DEFAULT_STRATEGY, false},
                    deflate_case{"Best", 9, Z_DEFAULT_STRATEGY, false},
                    deflate_case{"BestFlushedHalfway", 9, Z_DEFAULT_STRATEGY, true},
                    deflate_case{"FixedCodes", 9, Z_FIXED, false}, deflate_case{"Filtered", 6, Z_FILTERED, false},
                    deflate_case{"HuffmanOnly", 6, Z_HUFFMAN_ONLY, false}, deflate_case{"Runs", 6, Z_RLE, false}),
    [](const testing::TestParamInfo<deflate_case>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------- files in pieces

// The reader's verdict, image, stream end and tail, from a buffer and from a
// file (read in pieces of 1 MiB), must be zlib's alone on the same stream.
void expect_reader_as_zlib(const bytes& file, kt::scratch& space) {
    // Reads the size back as container() wrote it; `file` must hold at least the five header
    // bytes.
    const std::uint32_t declared = static_cast<std::uint32_t>(file[2]) << 16 | file[3] << 8 | file[4];
    const bytes stream(file.begin() + 5, file.end());
    // zlib gets the same room as the reader, or the two could differ on an image a little over its
    // declared size.
    const kt::fuzz::zlib_inflated ref = kt::fuzz::zlib_inflate(stream.data(), stream.size(), declared + km::inflate_slack);
    const std::string path = space.path + "/m.Z";
    {
        // The cases share one path. Opening with "wb" empties it, so a shorter file keeps no bytes
        // of a longer one before it.
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(file.data(), 1, file.size(), f);
        std::fclose(f);
    }
    km::fault buf_why, file_why;
    const auto from_buffer = km::unwrap_container(file, buf_why);
    const auto from_file = km::unwrap_container_file(path.c_str(), file_why);
    for (const auto* got : {&from_buffer, &from_file}) {
        // Must hold before the results are dereferenced below.
        ASSERT_EQ(got->has_value(), ref.finished);
        if (!ref.finished) continue;
        EXPECT_EQ((*got)->length, ref.out.size());
        EXPECT_TRUE(std::equal(ref.out.begin(), ref.out.end(), (*got)->image->begin(), (*got)->image->end()));
        // stream_end counts from the start of the file, header included, so it and `trailing` add
        // up to the file's size.
        EXPECT_EQ((*got)->stream_end, 5 + ref.in_used);
        EXPECT_EQ((*got)->trailing, file.size() - 5 - ref.in_used);
    }
    // A refusal says so; a finished stream leaves no fault behind.
    const std::string said = ref.finished ? "" : "decompression failed";
    EXPECT_EQ(buf_why.message, said);
    EXPECT_EQ(file_why.message, said);
}

TEST(ReaderInPieces, StreamsLongerThanAPieceEndAsZlibEndsThem) {
    kt::scratch space;
    // 1.5 MiB in stored blocks of 1,000 bytes; block number `bad_block` has
    // a length its complement does not match.
    bytes noise(1536 * 1024);
    std::uint32_t x = 1;
    for (auto& b : noise) b = static_cast<std::uint8_t>((x = x * 1103515245u + 12345u) >> 24);
    const auto stored_blocks = [&](std::size_t bad_block) {
        bytes s;
        // 1,572,864 bytes make 1,572 blocks of 1,000 and a last one of 864. Each takes five bytes
        // more in the stream, so block 1200 starts past 1,206,000, beyond the first 1 MiB.
        for (std::size_t at = 0, block = 0; at < noise.size(); at += 1000, ++block) {
            const std::size_t n = std::min<std::size_t>(1000, noise.size() - at);
            // Flipping one bit is enough to break the match: for 1,000 the complement is FC17, and
            // the damaged block sends FC13.
            const unsigned nlen = ~static_cast<unsigned>(n) ^ (block == bad_block ? 4u : 0u);
            // The first byte holds the final flag, type 0 and the padding. Stored data ends on a
            // byte boundary, so whole bytes will do for every block.
            s.insert(s.end(), {static_cast<std::uint8_t>(at + n == noise.size()), static_cast<std::uint8_t>(n),
                               static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(nlen),
                               static_cast<std::uint8_t>(nlen >> 8)});
            s.insert(s.end(), noise.begin() + static_cast<std::ptrdiff_t>(at),
                     noise.begin() + static_cast<std::ptrdiff_t>(at + n));
        }
        return container(s, static_cast<std::uint32_t>(noise.size()));
    };
    // No block has this number, so none is damaged.
    const bytes stored = stored_blocks(~std::size_t{0});
    // Makes sure that the file really is longer than one piece, without which the test would show
    // nothing about crossing from one to the next.
    ASSERT_GT(stored.size(), 1024u * 1024 + 5);
    // One fixed block of 1.2 million literals: longer than a piece, with no
    // block end in the first.
    const std::size_t literals = 1200 * 1024;
    const bytes one_block = container(fixed_stream(true,
                                                   [&](auto& w) {
                                                       // Each byte takes 8 or 9 bits, so 1,228,800 literals
                                                       // fill at least as many bytes, more than the
                                                       // 1,048,576 of a piece.
                                                       for (std::size_t i = 0; i < literals; ++i)
                                                           fixed_lit(w, noise[i]);
                                                       fixed_lit(w, 256);
                                                   }),
                                      static_cast<std::uint32_t>(literals));
    ASSERT_GT(one_block.size(), 1024u * 1024 + 5);
    const std::vector<std::pair<const char*, bytes>> cases = {
        {"stored", stored},
        {"stored, cut short", bytes(stored.begin(), stored.end() - 100)},
        {"stored, with a tail", [&] {
             bytes t = stored;
             // The tail alone is three pieces long, so `trailing` must count far more than what is
             // left of the piece where the stream ends.
             t.insert(t.end(), 3 * 1024 * 1024, 'x');
             return t;
         }()},
        {"stored, damaged in the second piece", stored_blocks(1200)},
        {"stored, declared too small", [&] {
             // Only the header changes. Even with the 4 KiB of slack the room stays below the
             // image's 1,572,864 bytes.
             bytes t = stored;
             t[2] = 0x10;  // 1 MiB: the image passes the room
             t[3] = t[4] = 0;
             return t;
         }()},
        {"one long block", one_block},
        {"one long block, cut short", bytes(one_block.begin(), one_block.end() - 3)},
    };
    // No verdict is listed with the cases; expect_reader_as_zlib takes it from zlib for each file.
    for (const auto& [what, file] : cases) {
        SCOPED_TRACE(what);
        expect_reader_as_zlib(file, space);
    }
}

}  // namespace
