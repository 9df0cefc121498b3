// Scratch space for tests: under $TMPDIR (default /tmp), removed with
// everything in it when the guard goes out of scope, failed test or not.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace kt {

// Where scratch space goes: $TMPDIR when it is set, else /tmp.
inline std::string scratch_root() {
    const char* t = std::getenv("TMPDIR");
    return t && *t ? std::string(t) : std::string("/tmp");
}

// Makes a fresh, empty directory under scratch_root(). Throws when it
// cannot, which fails the test instead of letting it write elsewhere.
inline std::string make_scratch_dir() {
    std::string tmpl = scratch_root() + "/kestrelmod-test-XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("cannot make a scratch directory under " + scratch_root());
    return tmpl;
}

// A scratch directory that is removed with everything in it when the guard
// goes out of scope, so a failing assertion leaves nothing behind either.
struct scratch {
    std::string path = make_scratch_dir();

    scratch() = default;
    scratch(const scratch&) = delete;
    scratch& operator=(const scratch&) = delete;
    ~scratch() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

}  // namespace kt
