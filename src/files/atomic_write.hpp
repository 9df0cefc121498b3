// Replacing one file atomically and durably, and the temporary names that
// takes, announced to the caller so it can remove them if the run is cut off.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace kestrelmod::km {

// Hooks around each temporary file or folder. `before_create` is called on the
// saving thread right before one is created; `notify` follows exactly once
// (with its path, or nullptr when it could not be created), and is called with
// nullptr again once it is gone (renamed into place or removed). A caller that
// removes it from a signal handler blocks its signals in `before_create` and
// unblocks them once told the path, so no moment exists in which the file is
// there but its name is not yet known.
struct temp_file_watch {
    void (*notify)(const char* temp_path, void* context) = nullptr;
    void* context = nullptr;
    void (*before_create)(void* context) = nullptr;
};

// The stem every temporary name starts with.
inline constexpr std::string_view temp_stem = ".kestrelmod-";

// "dir/" for "dir/name", "" for a name without a folder: where a sibling of
// `path` is created.
std::string folder_prefix(const std::string& path);

// Creates a fresh `<prefix>.kestrelmod-XXXXXX` file (mode 0666 less the
// umask) or folder (`folder_mode` less the umask), announcing it to `watch`.
// The descriptor (a folder's opened for reading) and its path, or -1.
struct temp_made {
    int fd = -1;
    std::string path;
};
temp_made create_temp_file(const std::string& prefix, const temp_file_watch& watch);
temp_made create_temp_folder(const std::string& prefix, unsigned folder_mode, const temp_file_watch& watch);

// Whether write_file_contents syncs the directory after its rename, or the
// caller does it once after several renames.
enum class dir_sync : std::uint8_t { after_rename, by_caller };

// Replaces the file at `path` with `bytes`, atomically and durably: a
// temporary file beside it is written, synced and renamed over it, then the
// directory is synced. A failure before the rename leaves whatever was there
// untouched and no temporary file behind; a failed directory sync leaves the
// new file in place and still counts as a failure. `path` is taken as it is:
// a link at it is replaced, not followed (write_output follows it).
[[nodiscard]] bool write_file_contents(const char* path, std::span<const std::uint8_t> bytes, const temp_file_watch& watch = {},
                                       dir_sync sync = dir_sync::after_rename);

// fsync of a directory itself, making its new names, renames and removals
// durable; false when it cannot be opened or synced.
[[nodiscard]] bool sync_directory(const char* dir);

}  // namespace kestrelmod::km
