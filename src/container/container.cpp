#include "container/container.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <new>

#include "base/bytes.hpp"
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

// Compressed bytes for the inflater: the rest of a buffer, or a regular
// file's descriptor read piece by piece.
struct stream_source {
    std::span<const std::uint8_t> rest;  // buffer mode
    int fd = -1;                         // file mode when not -1
    std::uint8_t* piece = nullptr;
    std::size_t piece_size = 0;
    bool read_failed = false;

    // The next bytes; empty at the end or when a read fails.
    std::span<const std::uint8_t> next() {
        if (fd < 0) {
            // zlib counts its input in 32-bit numbers.
            const std::size_t n = std::min<std::size_t>(rest.size(), std::size_t{1} << 30);
            std::span<const std::uint8_t> out = rest.first(n);
            rest = rest.subspan(n);
            return out;
        }
        for (;;) {
            ssize_t n = ::read(fd, piece, piece_size);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) read_failed = true;
            return {piece, n > 0 ? static_cast<std::size_t>(n) : 0};
        }
    }
};

// Bytes read from a model file at a time. Every inflate call that does not
// reach the stream's end copies up to 32 KiB of output into zlib's window, so
// a typical model is read in one piece and inflated in one call; a tail after
// the stream costs at most one piece.
constexpr std::size_t file_piece_size = 1024 * 1024;

// Inflates the stream after a container header into room for the declared
// size plus the slack, stopping at the stream's end.
std::optional<unwrapped_image> inflate_stream(std::uint32_t declared, stream_source& src, fault& why,
                                             const char* path = nullptr) {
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
    stream_source src;
    src.rest = file.subspan(container_header_size);
    std::optional<unwrapped_image> out = inflate_stream(be_u24(file, container_field::declared_size), src, why);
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
    std::unique_ptr<std::uint8_t[]> piece;
    try {
        piece.reset(new std::uint8_t[std::min<std::uint64_t>(file_piece_size, size - container_header_size + 1)]);
    } catch (const std::bad_alloc&) {
        why = damaged();
        return std::nullopt;
    }
    stream_source src;
    src.fd = f.fd;
    src.piece = piece.get();
    src.piece_size = std::min<std::uint64_t>(file_piece_size, size - container_header_size + 1);
    std::optional<unwrapped_image> out = inflate_stream(be_u24(header, container_field::declared_size), src, why, path);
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
