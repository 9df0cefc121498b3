// What an output path names, found by following its links, and the save
// rules built on it: files are replaced, streams written into, anything else
// refused.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "files/atomic_write.hpp"

namespace kestrelmod::km {

// The end of a chain of symbolic links at `path` (the path itself when it is
// no link). `exists` is false for a free name; `st` describes what is there.
struct link_target {
    std::string path;
    bool exists = false;
    struct stat st {};
};

// Nothing when a link cannot be read, the chain loops or runs past 40 links,
// or the path cannot be looked at (a file used as a folder, no permission).
[[nodiscard]] std::optional<link_target> follow_links(const std::string& path);

// Stores `bytes` as the output at `path`. A regular file or a free name (also
// at the end of a chain of links) is replaced with write_file_contents, the
// link staying a link; a FIFO or character device is written into directly,
// nothing renamed; anything else (a folder, a socket, a block device, a link
// that loops) is refused and left alone.
[[nodiscard]] bool write_output(const std::string& path, std::span<const std::uint8_t> bytes, const temp_file_watch& watch = {});

// Whether a file written at `output` lands inside folder `dir` or is that
// folder: the end of `output`'s links, resolved (a free name by its nearest
// folder that is there), lies at or below `dir` resolved.
[[nodiscard]] bool lands_inside(const std::string& dir, const std::string& output);

// Whether both paths lead, through links, to one file (same device and inode).
[[nodiscard]] bool same_file(const std::string& a, const std::string& b);

}  // namespace kestrelmod::km
