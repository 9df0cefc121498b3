// The file-system side of writing a directory of output (the texture
// listing's, unpack's): replaced as a whole, runs into one directory take
// turns, and a run that fails leaves it as it was.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/fault.hpp"
#include "files/atomic_write.hpp"

namespace kestrelmod::km {

struct directory_file {
    std::string name;  // a plain name inside the folder, or one inside a subfolder ("nodes/004.vtx")
    std::vector<std::uint8_t> bytes;
};

// The refusal of an output file that could not be made or written:
// folder_failed, "could not write NAME".
fault could_not_write(std::string_view name);

// Which names an earlier run of the same kind may have left in the folder.
using name_filter = bool (*)(std::string_view name);

// A folder that may be tracked by other tools: names starting with a dot are
// theirs, never touched. The rest must be earlier output, which is replaced
// only when `refresh` is set.
struct tracked_rules {
    name_filter ours;            // a file earlier output may hold: "model.json", "nodes/004-opa.dl"
    std::string_view subfolder;  // the one folder it may hold ("nodes")
    bool refresh = false;
};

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
//
// With `tracked`, `ours` is not used: the folder may hold dot entries and
// earlier output as `tracked` says. A folder with either has each file
// replaced in place by rename and the earlier files the new output lacks
// removed (links removed, never followed); the dot entries stay as they are.
// A run cut off part way leaves old and new files side by side, which a
// refresh accepts and completes.
//
// Empty when done; else the refusal, folder_failed with the status message:
// "could not create output directory" (not a folder, or it cannot be made or
// opened); "output directory holds other files" (a name `ours` does not
// accept, or a folder); with `tracked`, "output directory 'DIR' is not empty
// (holds 'NAME')" naming the first entry that is no earlier output, in byte
// order, and "output directory is not empty" for earlier output without
// `refresh`; "could not write NAME" for the file that failed.
[[nodiscard]] std::optional<fault> replace_directory(const std::string& dir, std::span<const directory_file> files,
                                                     name_filter ours, const temp_file_watch& watch = {},
                                                     const tracked_rules* tracked = nullptr);

}  // namespace kestrelmod::km
