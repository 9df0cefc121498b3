/*
 * Opens files for reading and reads them whole. The openers pass their descriptor through
 * looked_at, so the type and size data come from the file actually opened, not from a second look
 * at its path. The returned object owns the descriptor and closes it. An opener does not refuse
 * folders or devices itself; read_file_contents checks regular() before it reads.
 */
#include "files/read_file.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kestrelmod::km {

namespace {

constexpr int read_flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;

file_for_reading looked_at(int fd) {
    file_for_reading f;
    f.file.fd = fd;
    // A failed fstat resets fd to -1, so fd >= 0 also means st is filled in.
    if (f.file.fd >= 0 && ::fstat(f.file.fd, &f.st) != 0) f.file.close_now();
    return f;
}

}  // namespace

file_for_reading open_for_reading(const char* path) { return looked_at(::open(path, read_flags)); }

file_for_reading open_for_reading_beneath(int dir, const char* rel, beneath& how) {
    open_how kernel_how{};
    kernel_how.flags = static_cast<std::uint64_t>(read_flags);
    kernel_how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd;
    do {
        // EAGAIN means the kernel could not rule out a race with a rename or mount while
        // resolving, so the call is repeated like an interrupted one.
        fd = ::syscall(SYS_openat2, dir, rel, &kernel_how, sizeof kernel_how);
    } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
    if (fd >= 0 || errno != ENOSYS) {
        how = fd >= 0 ? beneath::opened : errno == EXDEV ? beneath::leads_out : beneath::failed;
        return fd >= 0 ? looked_at(static_cast<int>(fd)) : file_for_reading{};
    }
    // No openat2: each folder on the way opened without following a link.
    how = beneath::failed;
    // Owns the folder reached so far, while `at` only borrows it; the caller's `dir` is never
    // closed here.
    fd_guard step;
    int at = dir;
    std::string_view rest(rel);
    std::string part;
    for (;;) {
        const std::size_t slash = rest.find('/');
        const bool last = slash == std::string_view::npos;
        part = rest.substr(0, slash);
        if (!last) rest.remove_prefix(slash + 1);
        if (part.empty() && !last) continue;
        // A trailing slash: the folder reached, which is no file.
        const char* name = part.empty() ? "." : part.c_str();
        struct stat lst {};
        // This look only tells a link from other failures; O_NOFOLLOW on the opens below still
        // stops a link put there afterwards.
        if (::fstatat(at, name, &lst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(lst.st_mode)) {
            how = beneath::leads_out;
            return {};
        }
        if (last) {
            file_for_reading f = open_for_reading_at(at, name);
            if (f.file.fd >= 0) how = beneath::opened;
            return f;
        }
        fd_guard next(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.fd < 0) return {};
        // Closes the previous folder, so it must come after the openat that was relative to it.
        step = std::move(next);
        at = step.fd;
    }
}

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
    // Below 1 covers both an empty file and a failed seek (-1).
    if (size < 1 || ::lseek(f.file.fd, 0, SEEK_SET) != 0) return std::nullopt;
    std::optional<byte_store> result;
    try {
        result.emplace(std::min(static_cast<std::size_t>(size), limit));
    } catch (const std::bad_alloc&) {
        return std::nullopt;  // too large to hold: reported as unreadable
    } catch (const std::length_error&) {
        return std::nullopt;
    }
    // A file that shrank since it was measured ends early and gives nothing.
    if (!read_all(f.file.fd, result->data(), result->size())) return std::nullopt;
    return result;
}

}  // namespace kestrelmod::km
