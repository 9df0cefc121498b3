/*
 * Opens a folder read-only, retrying when a signal interrupts the open, and flushes it with fsync.
 */
#include "texture/dir_sync.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace km {

bool sync_directory(const std::string& dir) {
    int fd = -1;
    do {
        fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    bool ok = ::fsync(fd) == 0;
    // close stands first so that it runs even after a failed fsync.
    ok = (::close(fd) == 0) && ok;
    return ok;
}

}  // namespace km
