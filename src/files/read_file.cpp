#include "files/read_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <stdexcept>

namespace kestrelmod::km {

namespace {

constexpr int read_flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;

file_for_reading looked_at(int fd) {
    file_for_reading f;
    f.file.fd = fd;
    if (f.file.fd >= 0 && ::fstat(f.file.fd, &f.st) != 0) f.file.close_now();
    return f;
}

}  // namespace

file_for_reading open_for_reading(const char* path) { return looked_at(::open(path, read_flags)); }

file_for_reading open_for_reading_at(int dir, const char* name) {
    return looked_at(::openat(dir, name, read_flags | O_NOFOLLOW));
}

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

std::optional<byte_store> read_file_contents(const char* path, std::size_t limit) {
    file_for_reading f = open_for_reading(path);
    if (!f.regular()) return std::nullopt;
    const off_t size = ::lseek(f.file.fd, 0, SEEK_END);
    if (size < 1 || ::lseek(f.file.fd, 0, SEEK_SET) != 0) return std::nullopt;
    std::optional<byte_store> result;
    try {
        result.emplace(std::min(static_cast<std::size_t>(size), limit));
    } catch (const std::bad_alloc&) {
        return std::nullopt;  // too large to hold: reported as unreadable
    } catch (const std::length_error&) {
        return std::nullopt;
    }
    if (!read_all(f.file.fd, result->data(), result->size())) return std::nullopt;
    return result;
}

}  // namespace kestrelmod::km
