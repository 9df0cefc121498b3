// A folder of output replaced as a whole: runs into one folder take turns,
// and a run that fails leaves it as it was.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "files/atomic_write.hpp"

namespace kestrelmod::km {

struct folder_file {
    std::string name;  // a plain name inside the folder, or one inside a subfolder ("nodes/004.vtx")
    std::vector<std::uint8_t> bytes;
};

enum class folder_failure : std::uint8_t {
    none,
    cannot_create,  // not a folder, or it cannot be made or opened
    other_files,    // it holds a name `ours` does not accept, or a folder
    cannot_write,   // `file` names the file that failed
};

struct folder_outcome {
    folder_failure failure = folder_failure::none;
    std::string file;  // the name that could not be written (cannot_write)
};

// Which names an earlier run of the same kind may have left in the folder.
using name_filter = bool (*)(std::string_view name);

// Makes the folder at `dir` (followed through links, made when missing) hold
// exactly `files`. It may hold only names `ours` accepts beforehand.
//
// The folder is locked (flock on the folder itself, so no extra name
// appears) for the whole run; a run that finds the path naming another folder
// once it holds the lock starts over. The files are written and synced into a
// fresh sibling folder (with the folder's permissions), which is swapped with
// the folder in one exchange; then the parent is synced and the old contents
// removed. A failure before the swap leaves the folder as it was. Where no
// exchange is possible (a file system without it, a parent the run may not
// write into, `dir` ending in . or ..) the files are replaced one by one and
// earlier ones not written again are removed. A failing sync after the new
// files are in place still fails, naming the last file.
folder_outcome replace_folder(const std::string& dir, std::span<const folder_file> files, name_filter ours,
                              const temp_file_watch& watch = {});

}  // namespace kestrelmod::km
