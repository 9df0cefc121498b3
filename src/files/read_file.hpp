// Reading files: the one rule for opening a file to read (never blocking on a
// FIFO, and only regular files hold models and pictures) and reading one
// whole.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/byte_store.hpp"
#include "files/fd.hpp"

namespace kestrelmod::km {

// A file opened for reading with what fstat said of it; `file.fd` is -1 when
// it could not be opened or looked at.
struct file_for_reading {
    fd_guard file;
    struct stat st {};

    bool regular() const { return file.fd >= 0 && S_ISREG(st.st_mode); }
};

// Opens without blocking, so a FIFO named as a file is refused rather than
// waited on.
file_for_reading open_for_reading(const char* path);

// The same for `name` in the folder open as `dir`, not following `name`
// when it is a symlink (the open fails).
file_for_reading open_for_reading_at(int dir, const char* name);

// How opening a path beneath a folder went.
enum class beneath : unsigned char {
    opened,     // the file is open (it may still be the folder itself)
    leads_out,  // the path, through its links, leaves the folder
    failed,     // no such file, not a folder on the way, no permission, ...
};

// `rel` (relative, no '..' component) opened for reading below the folder
// open as `dir`, its path resolved once, by the kernel: openat2 with
// RESOLVE_BENEATH, so links that stay inside are followed and none leads
// out. Where the kernel has no openat2, one component at a time without
// following any link; a link on the way then counts as leading out.
file_for_reading open_for_reading_beneath(int dir, const char* rel, beneath& how);

// Exactly `left` bytes, or false at the end of the file or a read error.
[[nodiscard]] bool read_all(int fd, std::uint8_t* p, std::size_t left);

// The whole file, or its first `limit` bytes, or nothing when it cannot be
// opened, is empty, is no regular file (a directory, a FIFO, a device) or
// cannot be read.
[[nodiscard]] std::optional<byte_store> read_file_contents(const char* path, std::size_t limit = SIZE_MAX);

}  // namespace kestrelmod::km
