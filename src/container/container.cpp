#include "container/container.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <new>
#include <string>

#include "model/bytes.hpp"

namespace km {

std::optional<std::vector<std::uint8_t>> read_file_contents(const char* path) {
    std::FILE* f = std::fopen(path, "rb");
    if (!f) return std::nullopt;
    std::optional<std::vector<std::uint8_t>> result;
    // A directory opens and "seeks" to a meaningless size; only files hold models.
    struct stat st {};
    if (::fstat(::fileno(f), &st) == 0 && !S_ISDIR(st.st_mode) && std::fseek(f, 0, SEEK_END) == 0) {
        long size = std::ftell(f);
        if (size >= 1 && std::fseek(f, 0, SEEK_SET) == 0) {
            try {
                std::vector<std::uint8_t> buf(static_cast<std::size_t>(size));
                if (std::fread(buf.data(), 1, buf.size(), f) == buf.size()) result = std::move(buf);
            } catch (const std::bad_alloc&) {
                // too large to hold: the caller reports it as unreadable
            }
        }
    }
    std::fclose(f);
    return result;
}

std::optional<unwrapped_image> unwrap_container(std::vector<std::uint8_t>&& file_in, text_sink& err) {
    std::vector<std::uint8_t> file = std::move(file_in);  // released when this returns
    if (file.size() < container_header_size) return std::nullopt;
    std::uint16_t magic = be_u16(file, 0);
    if (magic != container_magic) {
        sink_printf(err, "error: not a KX compressed file (magic=0x%04x)\n", magic);
        return std::nullopt;
    }
    std::uint32_t declared = (static_cast<std::uint32_t>(file[2]) << 16) | (static_cast<std::uint32_t>(file[3]) << 8) |
                             static_cast<std::uint32_t>(file[4]);
    unwrapped_image out;
    try {
        // Zero-filled so any byte past the inflated length reads as 0.
        out.image = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(declared) + 4096);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    z_stream zs{};
    if (inflateInit2(&zs, -15) != Z_OK) return std::nullopt;
    zs.next_in = file.data() + container_header_size;
    zs.avail_in = static_cast<uInt>(file.size() - container_header_size);
    zs.next_out = out.image->data();
    zs.avail_out = static_cast<uInt>(out.image->size());
    int rc = inflate(&zs, Z_FINISH);
    std::uint32_t produced = static_cast<std::uint32_t>(zs.total_out);
    inflateEnd(&zs);
    if (rc != Z_STREAM_END) return std::nullopt;
    out.length = produced;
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
    buf[0] = 0x11;
    buf[1] = 0x73;
    buf[2] = static_cast<std::uint8_t>(len >> 16);
    buf[3] = static_cast<std::uint8_t>(len >> 8);
    buf[4] = static_cast<std::uint8_t>(len);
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

namespace {

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
    const std::uint8_t* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

bool write_file_contents(const char* path, std::span<const std::uint8_t> bytes) {
    // Write a temporary file beside the target, flush it, then rename it over
    // the target, so a failed write never destroys what was there.
    std::string target(path);
    std::string::size_type slash = target.rfind('/');
    std::string dir = slash == std::string::npos ? std::string(".") : target.substr(0, slash + 1);
    std::string tmpl = (slash == std::string::npos ? std::string() : dir) + ".kestrelmod-XXXXXX";
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) return false;
    // mkstemp creates with 0600; give the file the mode an ordinary create would.
    mode_t mask = ::umask(0);
    ::umask(mask);
    bool ok = ::fchmod(fd, static_cast<mode_t>(0666 & ~mask)) == 0;
    ok = ok && write_all(fd, bytes);
    ok = ok && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    ok = ok && ::rename(tmpl.c_str(), path) == 0;
    if (!ok) ::unlink(tmpl.c_str());
    return ok;
}

}  // namespace km
