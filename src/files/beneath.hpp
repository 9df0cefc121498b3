// Reading the files a folder names: each path checked (relative, no '..'),
// resolved once beneath the folder so that none leads out, and every byte
// read charged to one budget for the whole folder.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/byte_store.hpp"
#include "base/fault.hpp"
#include "files/fd.hpp"

namespace kestrelmod::km {

// Files held in memory under their relative names, standing in for a folder
// on disk (fuzzing and tests).
using held_files = std::map<std::string, std::vector<std::uint8_t>>;

// The folder the files are read from: `dir` on disk, or `memory` when given.
struct files_beneath {
    std::string dir;
    const held_files* memory = nullptr;
    std::uint64_t budget = 0;  // bytes still allowed to be read
    // The folder opened once, on first use, for opening its files from.
    fd_guard dir_fd{};
    bool dir_tried = false;
    dev_t dir_dev = 0;
    ino_t dir_ino = 0;
};

// The folder's file `rel`, at most `limit` bytes of it, charged to the
// budget. Empty, with `why` set (folder_failed, naming the path), when the
// path may not be used (empty, absolute, holding '..', leading out of the
// folder or naming the folder itself), the file is missing or no regular
// file, or it is larger than the budget left.
std::optional<byte_store> read_beneath(files_beneath& from, const std::string& rel, fault& why,
                                       std::uint64_t limit = UINT64_MAX);

}  // namespace kestrelmod::km
