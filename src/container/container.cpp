#include "container/container.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "base/bytes.hpp"
#include "files/fd.hpp"

namespace kestrelmod::km {

namespace {

bool read_all(int fd, std::uint8_t* p, std::size_t left) {
    while (left > 0) {
        ssize_t n = ::read(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::optional<byte_store> read_file_contents(const char* path, std::size_t limit) {
    // Not blocking in open: a FIFO named as a file must fail, not hang the run.
    fd_guard f{::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    if (f.fd < 0) return std::nullopt;
    // Directories, FIFOs and devices have no size to read; only files hold models and pictures.
    struct stat st {};
    if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    const off_t size = ::lseek(f.fd, 0, SEEK_END);
    if (size < 1 || ::lseek(f.fd, 0, SEEK_SET) != 0) return std::nullopt;
    std::optional<byte_store> result;
    try {
        result.emplace(std::min(static_cast<std::size_t>(size), limit));
    } catch (const std::bad_alloc&) {
        return std::nullopt;  // too large to hold: reported as unreadable
    } catch (const std::length_error&) {
        return std::nullopt;
    }
    if (!read_all(f.fd, result->data(), result->size())) return std::nullopt;
    return result;
}

std::optional<unwrapped_image> unwrap_container(std::span<const std::uint8_t> file, unwrap_error& why) {
    why = unwrap_error{};
    if (file.size() < container_header_size) {
        why.kind = unwrap_failure::too_short;
        return std::nullopt;
    }
    const std::uint16_t magic = be_u16(file, container_field::magic);
    if (magic != container_magic) {
        why = unwrap_error{unwrap_failure::wrong_magic, magic};
        return std::nullopt;
    }
    const std::uint32_t declared = be_u24(file, container_field::declared_size);
    unwrapped_image out;
    try {
        // Not zero-filled: the image is cut to what inflating produced, and
        // every read of it is bounded by that length.
        out.image = std::make_shared<byte_store>(static_cast<std::size_t>(declared) + inflate_slack);
    } catch (const std::bad_alloc&) {
        why.kind = unwrap_failure::out_of_memory;
        return std::nullopt;
    }
    why.kind = unwrap_failure::inflate_failed;
    z_stream zs{};
    if (inflateInit2(&zs, -15) != Z_OK) return std::nullopt;
    zs.next_in = const_cast<Bytef*>(file.data() + container_header_size);
    zs.avail_in = static_cast<uInt>(file.size() - container_header_size);
    zs.next_out = out.image->data();
    zs.avail_out = static_cast<uInt>(out.image->size());
    int rc = inflate(&zs, Z_FINISH);
    const auto produced = static_cast<std::uint32_t>(zs.total_out);
    inflateEnd(&zs);
    if (rc != Z_STREAM_END) return std::nullopt;
    why.kind = unwrap_failure::none;
    out.image->resize(produced);  // shrinking: no copy, no fill
    out.length = produced;
    return out;
}

void append_message(text_sink& out, const unwrap_error& why) {
    if (why.kind == unwrap_failure::wrong_magic)
        sink_printf(out, "error: not a KX compressed file (magic=0x%04x)\n", why.magic);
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
