// Preloaded into the tool by end-to-end tests (LD_PRELOAD) to make fsync fail
// or stall on purpose, so the real binary's failure paths can be exercised:
//
//   KESTRELMOD_SHIM_FAIL_FSYNC=file   fsync of a regular file fails with EIO
//   KESTRELMOD_SHIM_FAIL_FSYNC=dir    fsync of a directory fails with EIO
//   KESTRELMOD_SHIM_FSYNC_SLEEP=N     fsync of a regular file first sleeps N seconds
//   KESTRELMOD_SHIM_SYNC_LOG=path     the folder each fsync of a directory syncs is
//                                     appended to `path`, one line each
//   KESTRELMOD_SHIM_CREATE_SLEEP_US=N a temporary file or folder (".kestrelmod-*"),
//                                     once created, is handed back only after N µs
//   KESTRELMOD_SHIM_NO_EXCHANGE=1     renameat2 with RENAME_EXCHANGE fails with EINVAL,
//                                     as on a file system without it
//   KESTRELMOD_SHIM_NO_TEMP_FOLDER=1  making a ".kestrelmod-*" folder fails with EACCES,
//                                     as in a parent folder the run may not write
//   KESTRELMOD_SHIM_FAIL_READ_AFTER=N a read of a regular file named "*.Z" fails with
//                                     EIO once N bytes of it were read (a read that
//                                     would pass N stops there), as a bad disk does
//
// and, for the check command's order and window:
//
//   KESTRELMOD_SHIM_OPEN_LOG=path     each open of a name ending in ".Z" is
//                                     first appended to `path`, one line each
//   KESTRELMOD_SHIM_HOLD=suffix       an open of a name ending in `suffix`
//   KESTRELMOD_SHIM_RELEASE=path      waits (after being logged) until `path` exists
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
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

template <typename Fn>
Fn real_fn(const char* name) {
    return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

// Widens the moment between a temporary name appearing and the caller
// learning it, where a signal used to leave the name behind.
void stall_after_create(const char* path) {
    const char* us = std::getenv("KESTRELMOD_SHIM_CREATE_SLEEP_US");
    if (!us || !path) return;
    const char* slash = std::strrchr(path, '/');
    if (std::strncmp(slash ? slash + 1 : path, ".kestrelmod-", 12) != 0) return;
    const long n = std::atol(us);
    timespec wait{n / 1000000, (n % 1000000) * 1000};
    while (::nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
}

bool ends_with(const char* s, const char* suffix) {
    const std::size_t n = std::strlen(s), k = std::strlen(suffix);
    return n >= k && std::strcmp(s + n - k, suffix) == 0;
}

// Logs the opening of a model file and holds it while asked to.
template <typename Fn>
void log_and_hold(Fn real, const char* path) {
    if (!path || !ends_with(path, ".Z")) return;
    if (const char* log = std::getenv("KESTRELMOD_SHIM_OPEN_LOG"); log && real) {
        const int fd = real(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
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
    if (!hold || !release || !ends_with(path, hold)) return;
    struct stat st {};
    while (::stat(release, &st) != 0) {
        timespec wait{0, 1000000};
        ::nanosleep(&wait, nullptr);
    }
}

template <typename Fn>
int open_stalling(Fn real, const char* path, int flags, va_list args) {
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) mode = static_cast<mode_t>(va_arg(args, unsigned));
    log_and_hold(real, path);
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    const int fd = real(path, flags, mode);
    if (fd >= 0 && (flags & O_CREAT)) {
        const int saved = errno;
        stall_after_create(path);
        errno = saved;
    }
    return fd;
}

}  // namespace

extern "C" int open(const char* path, int flags, ...) {
    using open_fn = int (*)(const char*, int, ...);
    static open_fn real = real_fn<open_fn>("open");
    va_list args;
    va_start(args, flags);
    const int fd = open_stalling(real, path, flags, args);
    va_end(args);
    return fd;
}

extern "C" int open64(const char* path, int flags, ...) {
    using open_fn = int (*)(const char*, int, ...);
    static open_fn real = real_fn<open_fn>("open64");
    va_list args;
    va_start(args, flags);
    const int fd = open_stalling(real, path, flags, args);
    va_end(args);
    return fd;
}

extern "C" int mkdir(const char* path, mode_t mode) {
    using mkdir_fn = int (*)(const char*, mode_t);
    static mkdir_fn real = real_fn<mkdir_fn>("mkdir");
    const char* slash = std::strrchr(path, '/');
    if (std::getenv("KESTRELMOD_SHIM_NO_TEMP_FOLDER") &&
        std::strncmp(slash ? slash + 1 : path, ".kestrelmod-", 12) == 0) {
        errno = EACCES;
        return -1;
    }
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    const int rc = real(path, mode);
    if (rc == 0) stall_after_create(path);
    return rc;
}

extern "C" int renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, unsigned flags) {
    if ((flags & RENAME_EXCHANGE) && std::getenv("KESTRELMOD_SHIM_NO_EXCHANGE")) {
        errno = EINVAL;
        return -1;
    }
    using rename_fn = int (*)(int, const char*, int, const char*, unsigned);
    static rename_fn real = real_fn<rename_fn>("renameat2");
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    return real(olddirfd, oldpath, newdirfd, newpath, flags);
}

// Appends the folder that `fd` is open on to the sync log, when asked.
void log_sync(int fd) {
    const char* log = std::getenv("KESTRELMOD_SHIM_SYNC_LOG");
    if (!log || !is_kind(fd, S_IFDIR)) return;
    char link[64], line[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, line, sizeof line - 1);
    if (n <= 0) return;
    line[n] = '\n';
    using open_fn = int (*)(const char*, int, ...);
    static open_fn real = real_fn<open_fn>("open");
    const int out = real ? real(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600) : -1;
    if (out < 0) return;
    (void)!::write(out, line, static_cast<std::size_t>(n) + 1);
    ::close(out);
}

extern "C" int fsync(int fd) {
    const bool regular = is_kind(fd, S_IFREG);
    log_sync(fd);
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

// A model file whose reading fails partway through, when asked.
extern "C" ssize_t read(int fd, void* buf, size_t count) {
    using read_fn = ssize_t (*)(int, void*, size_t);
    static read_fn real = real_fn<read_fn>("read");
    const char* after = std::getenv("KESTRELMOD_SHIM_FAIL_READ_AFTER");
    if (after && is_kind(fd, S_IFREG)) {
        char link[64], name[4096];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        const ssize_t n = ::readlink(link, name, sizeof name - 1);
        if (n > 0) {
            name[n] = '\0';
            const off_t at = ::lseek(fd, 0, SEEK_CUR);
            const off_t limit = std::atol(after);
            if (ends_with(name, ".Z") && at >= 0) {
                if (at >= limit) {
                    errno = EIO;
                    return -1;
                }
                if (static_cast<off_t>(count) > limit - at) count = static_cast<size_t>(limit - at);
            }
        }
    }
    return real(fd, buf, count);
}
