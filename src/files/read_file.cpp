#include "files/read_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <stdexcept>

namespace kestrelmod::km {

file_for_reading open_for_reading(const char* path) {
    file_for_reading f;
    f.file.fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (f.file.fd >= 0 && ::fstat(f.file.fd, &f.st) != 0) f.file.close_now();
    return f;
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
