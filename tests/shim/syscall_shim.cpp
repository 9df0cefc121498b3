// Preloaded into the tool by end-to-end tests (LD_PRELOAD) to make fsync fail
// or stall on purpose, so the real binary's failure paths can be exercised:
//
//   KESTRELMOD_SHIM_FAIL_FSYNC=file   fsync of a regular file fails with EIO
//   KESTRELMOD_SHIM_FAIL_FSYNC=dir    fsync of a directory fails with EIO
//   KESTRELMOD_SHIM_FSYNC_SLEEP=N     fsync of a regular file first sleeps N seconds
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
