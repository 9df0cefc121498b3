// Preloaded into the tool by end-to-end tests (LD_PRELOAD) to make fsync fail
// or stall on purpose, so the real binary's failure paths can be exercised:
//
//   KESTRELMOD_SHIM_FAIL_FSYNC=file   fsync of a regular file fails with EIO
//   KESTRELMOD_SHIM_FAIL_FSYNC=dir    fsync of a directory fails with EIO
//   KESTRELMOD_SHIM_FSYNC_SLEEP=N     fsync of a regular file first sleeps N seconds
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

bool is_kind(int fd, mode_t kind) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && (st.st_mode & S_IFMT) == kind;
}

}  // namespace

extern "C" int fsync(int fd) {
    const bool regular = is_kind(fd, S_IFREG);
    if (const char* fail = std::getenv("KESTRELMOD_SHIM_FAIL_FSYNC")) {
        if ((std::strcmp(fail, "file") == 0 && regular) || (std::strcmp(fail, "dir") == 0 && is_kind(fd, S_IFDIR))) {
            errno = EIO;
            return -1;
        }
    }
    if (const char* secs = std::getenv("KESTRELMOD_SHIM_FSYNC_SLEEP"); secs && regular) {
        timespec wait{std::atoi(secs), 0};
        while (::nanosleep(&wait, &wait) != 0 && errno == EINTR) {
        }
    }
    using fsync_fn = int (*)(int);
    static fsync_fn real = reinterpret_cast<fsync_fn>(::dlsym(RTLD_NEXT, "fsync"));
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    return real(fd);
}

// For the check command's order and window:
//
//   KESTRELMOD_SHIM_OPEN_LOG=path      each open of a name ending in ".Z" is
//                                      first appended to `path`, one line each
//   KESTRELMOD_SHIM_HOLD=suffix        an open of a name ending in `suffix`
//   KESTRELMOD_SHIM_RELEASE=path       waits (after being logged) until `path` exists
namespace {

bool ends_with(const char* s, const char* suffix) {
    const std::size_t n = std::strlen(s), k = std::strlen(suffix);
    return n >= k && std::strcmp(s + n - k, suffix) == 0;
}

using open_fn = int (*)(const char*, int, ...);

int logged_open(const char* symbol, const char* path, int flags, mode_t mode) {
    if (path && ends_with(path, ".Z")) {
        if (const char* log = std::getenv("KESTRELMOD_SHIM_OPEN_LOG")) {
            static open_fn real_log = reinterpret_cast<open_fn>(::dlsym(RTLD_NEXT, "open"));
            const int fd = real_log(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
            if (fd >= 0) {
                // One write per line: appends from several threads never interleave.
                char line[4096];
                const int n = std::snprintf(line, sizeof line, "%s\n", path);
                if (n > 0 && static_cast<std::size_t>(n) < sizeof line) (void)!::write(fd, line, static_cast<std::size_t>(n));
                ::close(fd);
            }
        }
        const char* hold = std::getenv("KESTRELMOD_SHIM_HOLD");
        const char* release = std::getenv("KESTRELMOD_SHIM_RELEASE");
        if (hold && release && ends_with(path, hold)) {
            struct stat st {};
            while (::stat(release, &st) != 0) {
                timespec wait{0, 1000000};
                ::nanosleep(&wait, nullptr);
            }
        }
    }
    open_fn real = reinterpret_cast<open_fn>(::dlsym(RTLD_NEXT, symbol));
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    return real(path, flags, mode);
}

}  // namespace

extern "C" int open(const char* path, int flags, ...) {
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
    return logged_open("open", path, flags, mode);
}

extern "C" int open64(const char* path, int flags, ...) {
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
    return logged_open("open64", path, flags, mode);
}
