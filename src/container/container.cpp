#include "container/container.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <atomic>
#include <algorithm>
#include <cerrno>
#include <ctime>
#include <new>
#include <string>

#include "base/bytes.hpp"

namespace kestrelmod::km {

namespace {

// Closes the descriptor when the scope ends.
struct fd_guard {
    int fd = -1;
    ~fd_guard() {
        if (fd >= 0) ::close(fd);
    }
};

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

// Six random characters for a temporary name. The kernel's generator needs
// no state here; should it fail, time and a counter still make clashes rare,
// and a clash is retried anyway.
void random_suffix(std::string& name, std::size_t at) {
    static constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static std::atomic<std::uint64_t> counter{0};
    std::array<std::uint8_t, 6> raw{};
    if (::getrandom(raw.data(), raw.size(), GRND_NONBLOCK) != static_cast<ssize_t>(raw.size())) {
        timespec ts{};
        ::clock_gettime(CLOCK_REALTIME, &ts);
        std::uint64_t mix = static_cast<std::uint64_t>(ts.tv_nsec) ^ (static_cast<std::uint64_t>(::getpid()) << 20) ^
                            (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
        for (auto& b : raw) {
            b = static_cast<std::uint8_t>(mix);
            mix = (mix >> 8) | (mix << 56);
        }
    }
    for (std::size_t i = 0; i < raw.size(); ++i) name[at + i] = alphabet[raw[i] % alphabet.size()];
}

void unlink_retrying(const char* path) {
    while (::unlink(path) != 0 && errno == EINTR) {
    }
}

void tell(const temp_file_watch& watch, const char* path) {
    if (watch.notify) watch.notify(path, watch.context);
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

bool sync_directory(const char* dir) {
    fd_guard d{-1};
    do {
        d.fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (d.fd < 0 && errno == EINTR);
    return d.fd >= 0 && ::fsync(d.fd) == 0;
}

bool write_file_contents(const char* path, std::span<const std::uint8_t> bytes, temp_file_watch watch,
                         dir_sync sync) {
    const std::string target(path);
    const std::string::size_type slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string(".") : target.substr(0, slash + 1);
    static constexpr std::string_view stem = ".kestrelmod-";
    std::string temp = (slash == std::string::npos ? std::string() : dir) + std::string(stem) + "XXXXXX";
    const std::size_t suffix_at = temp.size() - 6;

    // Created with 0666 so the kernel applies the process's umask, as for any
    // ordinary new file; O_EXCL makes a clash with an existing name visible.
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        random_suffix(temp, suffix_at);
        fd = ::open(temp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST && errno != EINTR) return false;
    }
    if (fd < 0) return false;
    tell(watch, temp.c_str());

    bool ok = write_all(fd, bytes);
    ok = ok && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    ok = ok && ::rename(temp.c_str(), path) == 0;
    if (!ok) {
        unlink_retrying(temp.c_str());
        tell(watch, nullptr);
        return false;
    }
    tell(watch, nullptr);

    // The rename is only durable once the directory entry is on disk.
    return sync == dir_sync::by_caller || sync_directory(dir.c_str());
}

}  // namespace kestrelmod::km
