// The project's own files as text, for the tests that hold the code, the
// README and the man page to each other.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kt {

inline const std::filesystem::path source_dir = KESTRELMOD_SOURCE_DIR;

inline std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every .cpp and .hpp file below src/.
inline std::vector<std::filesystem::path> source_files() {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(source_dir / "src")) {
        const std::string ext = e.path().extension().string();
        if (e.is_regular_file() && (ext == ".cpp" || ext == ".hpp")) out.push_back(e.path());
    }
    return out;
}

}  // namespace kt
