// Making a folder's entries (new names, renames, removals) durable.
#pragma once

#include <string>

namespace km {

// fsync of the directory itself; false when it cannot be opened or synced.
bool sync_directory(const std::string& dir);

}  // namespace km
