#include "container/container.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <new>

#include "base/bytes.hpp"
#include "container/inflate.hpp"
#include "files/read_file.hpp"

namespace kestrelmod::km {

namespace {

// Why a file holds no image, each made only when reading fails.
fault unreadable(const char* path) {
    return {error_code::could_not_read, 0, "could not read '" + std::string(path ? path : "") + "'"};
}
fault damaged() { return {error_code::decompression_failed, 0, "decompression failed"}; }
fault wrong_magic(std::uint16_t magic) {
    char line[48];
    std::snprintf(line, sizeof line, "not a KX compressed file (magic=0x%04x)", magic);
    return {error_code::wrong_magic, magic, std::string(line) + "\ndecompression failed"};
}

// Compressed bytes for the streaming inflater: bytes already at hand first,
// then (in file mode) a regular file's descriptor read piece by piece.
struct stream_source {
    std::span<const std::uint8_t> rest;  // given out first
    int fd = -1;                         // file mode when not -1
    std::uint8_t* piece = nullptr;
    std::size_t piece_size = 0;
    bool ended = false;          // the file was read to its end, or a read failed
    bool failure_ahead = false;  // ... a read failed: said once `rest` is used up
    bool read_failed = false;

    // The next bytes; empty at the end or when a read fails.
    std::span<const std::uint8_t> next() {
        if (!rest.empty()) {
            // zlib counts its input in 32-bit numbers.
            const std::size_t n = std::min<std::size_t>(rest.size(), std::size_t{1} << 30);
            std::span<const std::uint8_t> out = rest.first(n);
            rest = rest.subspan(n);
            return out;
        }
        if (fd < 0 || ended) {
            read_failed = read_failed || failure_ahead;
            return {};
        }
        for (;;) {
            ssize_t n = ::read(fd, piece, piece_size);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) read_failed = true;
            return {piece, n > 0 ? static_cast<std::size_t>(n) : 0};
        }
    }
};

// Bytes read from a model file at a time. A typical model is read in one
// piece and decoded in one call; a tail after the stream costs at most one
// piece. (Every zlib inflate call that does not reach the stream's end copies
// up to 32 KiB of output into its window, which pieces this large also keep
// rare when zlib decides.)
constexpr std::size_t file_piece_size = 1024 * 1024;

// Room for the declared size plus the slack, or nothing (out of memory).
std::optional<unwrapped_image> make_room(std::uint32_t declared, fault& why) {
    unwrapped_image out;
    out.declared = declared;
    try {
        // Not zero-filled: the image is cut to what inflating produced, and
        // every read of it is bounded by that length.
        out.image = std::make_shared<byte_store>(static_cast<std::size_t>(declared) + inflate_slack);
    } catch (const std::bad_alloc&) {
        why = damaged();
        return std::nullopt;
    }
    return out;
}

// The image decoded in one call when that call finished the stream within
// `in` (bytes from just after the header); false leaves the verdict to zlib.
bool take_decoded(const inflate_result& r, unwrapped_image& out) {
    if (r.outcome != inflate_outcome::finished) return false;
    out.stream_end = container_header_size + static_cast<std::uint64_t>(r.in_used);
    out.image->resize(r.out_used);  // shrinking: no copy, no fill
    out.length = static_cast<std::uint32_t>(r.out_used);
    return true;
}

// Inflates the stream after a container header with zlib's streaming
// inflater into the room made for it, stopping at the stream's end. It
// decides every stream the one-call decoder leaves undecided, from the
// stream's first byte, so its verdicts, lengths and failure kinds are the
// reader's.
std::optional<unwrapped_image> inflate_stream(unwrapped_image out, stream_source& src, fault& why,
                                             const char* path = nullptr) {
    z_stream zs{};
    if (inflateInit2(&zs, -15) != Z_OK) {
        why = damaged();
        return std::nullopt;
    }
    zs.next_out = out.image->data();
    zs.avail_out = static_cast<uInt>(out.image->size());
    int rc = Z_OK;
    for (;;) {
        if (zs.avail_in == 0) {
            const std::span<const std::uint8_t> piece = src.next();
            if (piece.empty()) break;  // the stream stops short of its end
            zs.next_in = const_cast<Bytef*>(piece.data());
            zs.avail_in = static_cast<uInt>(piece.size());
        }
        // Z_FINISH: the call that reaches the end fills no window.
        rc = inflate(&zs, Z_FINISH);
        if (rc == Z_STREAM_END) break;
        if (rc == Z_BUF_ERROR && zs.avail_in == 0) continue;  // wants the next piece
        // Damaged, or input left over with no room for its output.
        if (rc != Z_OK) break;
    }
    const auto produced = static_cast<std::uint32_t>(zs.total_out);
    out.stream_end = container_header_size + static_cast<std::uint64_t>(zs.total_in);
    inflateEnd(&zs);
    if (rc != Z_STREAM_END) {
        why = src.read_failed ? unreadable(path) : damaged();
        return std::nullopt;
    }
    out.image->resize(produced);  // shrinking: no copy, no fill
    out.length = produced;
    return out;
}

// The most stream bytes of a file the one-call decoder is given: more than
// any stream zlib's deflate makes of an image that fits the room. A longer
// stream (padded with empty blocks, say) is left to the streaming inflater,
// which reads on piece by piece.
std::uint64_t one_call_read_bound(std::uint32_t declared) {
    const std::uint64_t room = std::uint64_t{declared} + inflate_slack;
    return room + room / 8 + 4096;
}

}  // namespace

std::optional<unwrapped_image> unwrap_container(std::span<const std::uint8_t> file, fault& why) {
    if (file.size() < container_header_size) {
        why = damaged();
        return std::nullopt;
    }
    const std::uint16_t magic = be_u16(file, container_field::magic);
    if (magic != container_magic) {
        why = wrong_magic(magic);
        return std::nullopt;
    }
    std::optional<unwrapped_image> out = make_room(be_u24(file, container_field::declared_size), why);
    if (!out) return std::nullopt;
    const std::span<const std::uint8_t> stream = file.subspan(container_header_size);
    inflate_resume from;
    if (!take_decoded(inflate_whole(stream, *out->image, from), *out)) {
        stream_source src;
        src.rest = stream;
        out = inflate_stream(std::move(*out), src, why);
    }
    if (out) out->trailing = file.size() - out->stream_end;
    return out;
}

std::optional<unwrapped_image> unwrap_container_file(const char* path, fault& why) {
    const file_for_reading opened = open_for_reading(path);
    if (!opened.regular() || opened.st.st_size < 1) {
        why = unreadable(path);
        return std::nullopt;
    }
    const fd_guard& f = opened.file;
    const auto size = static_cast<std::uint64_t>(opened.st.st_size);
    if (size < container_header_size) {
        why = damaged();
        return std::nullopt;
    }
    std::array<std::uint8_t, container_header_size> header{};
    if (!read_all(f.fd, header.data(), header.size())) {
        why = unreadable(path);
        return std::nullopt;
    }
    const std::uint16_t magic = be_u16(header, container_field::magic);
    if (magic != container_magic) {
        why = wrong_magic(magic);
        return std::nullopt;
    }
    // The stream is read piece by piece as far as it goes, as zlib alone
    // would read it, and decoded in one call over what has been read: a call
    // that runs out of input goes on from the block it could not finish once
    // the next piece is in.
    const std::size_t piece_size = std::min<std::uint64_t>(file_piece_size, size - container_header_size + 1);
    std::unique_ptr<std::uint8_t[]> held;
    std::size_t capacity = piece_size;
    try {
        held.reset(new std::uint8_t[capacity]);
    } catch (const std::bad_alloc&) {
        why = damaged();
        return std::nullopt;
    }
    std::optional<unwrapped_image> out = make_room(be_u24(header, container_field::declared_size), why);
    if (!out) return std::nullopt;
    const std::uint64_t bound = std::max<std::uint64_t>(piece_size, one_call_read_bound(out->declared));
    std::size_t have = 0;
    stream_source src;
    inflate_resume from;
    bool decoded = false;
    for (;;) {
        if (have + piece_size > capacity) {
            if (have >= bound) break;  // longer than any sound stream of the room: zlib reads on
            const std::size_t grown = std::min<std::uint64_t>(std::max(have + piece_size, capacity * 2), bound + piece_size);
            std::unique_ptr<std::uint8_t[]> bigger(new (std::nothrow) std::uint8_t[grown]);
            if (!bigger) break;  // zlib goes on with what is held
            std::memcpy(bigger.get(), held.get(), have);
            held = std::move(bigger);
            capacity = grown;
        }
        const ssize_t n = ::read(f.fd, held.get() + have, piece_size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            src.ended = true;
            src.failure_ahead = n < 0;
            break;
        }
        have += static_cast<std::size_t>(n);
        const inflate_resume before = from;
        const inflate_result r = inflate_whole({held.get(), have}, *out->image, from);
        decoded = take_decoded(r, *out);
        if (r.outcome != inflate_outcome::needs_input) break;
        // A whole piece without a block's end: zlib, rather than decoding
        // one long block again for every piece.
        if (from.in_bit == before.in_bit) break;
    }
    if (!decoded) {
        src.rest = {held.get(), have};
        src.fd = f.fd;
        src.piece = held.get();  // `rest` is used up before the first read into it
        src.piece_size = piece_size;
        out = inflate_stream(std::move(*out), src, why, path);
    }
    if (out) out->trailing = size > out->stream_end ? size - out->stream_end : 0;
    return out;
}

std::optional<std::vector<std::uint8_t>> tarn_compress(std::span<const std::uint8_t> image) {
    const uLong len = static_cast<uLong>(image.size());
    std::vector<std::uint8_t> buf;
    try {
        buf.resize(compressBound(len) + 16);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    put_u16(buf, container_field::magic, container_magic);
    put_u24(buf, container_field::declared_size, static_cast<std::uint32_t>(len));
    z_stream zs{};
    if (deflateInit2(&zs, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
    zs.next_in = const_cast<Bytef*>(image.data());
    zs.avail_in = static_cast<uInt>(len);
    zs.next_out = buf.data() + container_header_size;
    zs.avail_out = static_cast<uInt>(buf.size() - container_header_size);
    int rc = deflate(&zs, Z_FINISH);
    std::size_t total = static_cast<std::size_t>(zs.total_out) + container_header_size;
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) return std::nullopt;
    buf.resize(total);
    return buf;
}

}  // namespace kestrelmod::km
