#include "files/output_path.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

#include "files/fd.hpp"

namespace kestrelmod::km {

namespace {

// As the kernel allows when it resolves a path itself.
constexpr int max_link_hops = 40;

std::optional<std::string> read_link(const std::string& path, std::size_t size_hint) {
    std::vector<char> buf(size_hint + 2);
    for (;;) {
        const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
        if (n < 0) return std::nullopt;
        if (static_cast<std::size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<std::size_t>(n));
        if (buf.size() > (1u << 20)) return std::nullopt;
        buf.resize(buf.size() * 2);  // the link changed under us and grew
    }
}

// Writes into a FIFO or character device as any tool writing to a pipe does:
// no temporary file, no rename; it must still be such a node once opened.
bool write_stream(const std::string& path, std::span<const std::uint8_t> bytes) {
    fd_guard f;
    do {
        f.fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
    } while (f.fd < 0 && errno == EINTR);
    if (f.fd < 0) return false;
    struct stat st {};
    if (::fstat(f.fd, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode))) return false;
    const bool ok = write_all(f.fd, bytes);
    return f.close_now() && ok;
}

}  // namespace

std::optional<link_target> follow_links(const std::string& path) {
    link_target at;
    at.path = path;
    for (int hop = 0; hop <= max_link_hops; ++hop) {
        if (::lstat(at.path.c_str(), &at.st) != 0) {
            if (errno != ENOENT) return std::nullopt;
            at.exists = false;
            at.st = {};
            return at;
        }
        if (!S_ISLNK(at.st.st_mode)) {
            at.exists = true;
            return at;
        }
        std::optional<std::string> next = read_link(at.path, static_cast<std::size_t>(at.st.st_size));
        if (!next || next->empty()) return std::nullopt;
        // A relative link is read from the folder that holds it.
        at.path = (*next)[0] == '/' ? *next : folder_prefix(at.path) + *next;
    }
    return std::nullopt;
}

bool write_output(const std::string& path, std::span<const std::uint8_t> bytes, const temp_file_watch& watch) {
    const std::optional<link_target> at = follow_links(path);
    if (!at) return false;
    if (!at->exists || S_ISREG(at->st.st_mode)) return write_file_contents(at->path.c_str(), bytes, watch);
    if (S_ISFIFO(at->st.st_mode) || S_ISCHR(at->st.st_mode)) return write_stream(at->path, bytes);
    return false;
}

bool same_file(const std::string& a, const std::string& b) {
    struct stat sa {}, sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

namespace {

std::string resolved(const std::string& p) {
    std::unique_ptr<char, decltype(&std::free)> r(::realpath(p.c_str(), nullptr), &std::free);
    return r ? std::string(r.get()) : std::string();
}

}  // namespace

bool lands_inside(const std::string& dir, const std::string& output) {
    const std::string folder = resolved(dir);
    if (folder.empty()) return false;  // no folder to write into: reading it fails
    const std::optional<link_target> end = follow_links(output);
    std::string at = end ? end->path : output;
    // A name not there yet: the nearest folder above it that is.
    std::string where = resolved(at);
    while (where.empty()) {
        const std::size_t slash = at.find_last_of('/');
        if (slash == std::string::npos) {
            where = resolved(".");
            break;
        }
        at = slash == 0 ? std::string("/") : at.substr(0, slash);
        where = resolved(at);
        if (at == "/") break;
    }
    if (where.empty()) return false;
    if (folder == "/") return true;
    return where == folder || (where.size() > folder.size() && where.compare(0, folder.size(), folder) == 0 &&
                               where[folder.size()] == '/');
}

}  // namespace kestrelmod::km
