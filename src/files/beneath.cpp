/*
 * Turns a relative name into the bytes of one file, taken from a map in memory or from a folder on
 * disk. The name is judged as text first, so both sources refuse the same spellings. On disk it is
 * then opened relative to a folder descriptor, which the caller's `files_beneath` keeps between
 * calls together with the folder's identity and the remaining budget. A refusal sets `why` and
 * leaves the budget as it was.
 */
#include "files/beneath.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <string_view>
#include <utility>

#include "files/read_file.hpp"

namespace kestrelmod::km {

namespace {

// Compares whole components, so "a/../b" and "a/.." match while "a..b" and "..." do not. After the
// last component `at` becomes size + 1, which ends the loop before `substr` could throw.
bool has_dotdot(std::string_view path) {
    std::size_t at = 0;
    while (at <= path.size()) {
        std::size_t slash = path.find('/', at);
        if (slash == std::string_view::npos) slash = path.size();
        if (path.substr(at, slash - at) == "..") return true;
        at = slash + 1;
    }
    return false;
}

fault refused(std::string message) { return {error_code::folder_failed, 0, std::move(message)}; }

// `rel` (no '..' in it) opened beneath the folder, which is opened once.
file_for_reading open_beneath(files_beneath& from, const std::string& rel, beneath& how) {
    if (!from.dir_tried) {
        // Set before the open, so a folder that failed to open is not tried again by later calls.
        from.dir_tried = true;
        from.dir_fd = fd_guard(::open(from.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat st {};
        if (from.dir_fd.fd >= 0 && ::fstat(from.dir_fd.fd, &st) == 0) {
            from.dir_dev = st.st_dev;
            from.dir_ino = st.st_ino;
        } else {
            // Without its device and inode the folder could not be recognised in `read_beneath`,
            // so it counts as not opened.
            from.dir_fd.close_now();
        }
    }
    how = beneath::failed;
    if (from.dir_fd.fd < 0) return {};
    // The name the system sees ends at a NUL, as it would for any open.
    return open_for_reading_beneath(from.dir_fd.fd, rel.c_str(), how);
}

}  // namespace

std::optional<byte_store> read_beneath(files_beneath& from, const std::string& rel, fault& why,
                                       std::uint64_t limit) {
    if (rel.empty()) {
        why = refused("the path is empty");
        return std::nullopt;
    }
    if (rel.front() == '/') {
        why = refused("'" + rel + "' is an absolute path");
        return std::nullopt;
    }
    if (has_dotdot(rel)) {
        why = refused("'" + rel + "' holds a '..' component");
        return std::nullopt;
    }
    // The map is searched by exact key: "./a" does not find "a" here.
    if (from.memory) {
        auto found = from.memory->find(rel);
        if (found == from.memory->end()) {
            why = refused("could not read '" + rel + "'");
            return std::nullopt;
        }
        const std::vector<std::uint8_t>& b = found->second;
        // The whole size must fit the budget even when `limit` is smaller: 100 bytes against a
        // budget of 50 are refused though `limit` is 10.
        if (b.size() > from.budget) {
            why = refused("'" + rel + "' is larger than any model needs");
            return std::nullopt;
        }
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(b.size(), limit));
        // `n` is at most the size just checked, so this cannot wrap below zero.
        from.budget -= n;
        return byte_store(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
    }
    beneath how = beneath::failed;
    file_for_reading opened = open_beneath(from, rel, how);
    // The folder itself is no file of it.
    if (how == beneath::leads_out ||
        (opened.file.fd >= 0 && opened.st.st_dev == from.dir_dev && opened.st.st_ino == from.dir_ino)) {
        why = refused("'" + rel + "' leads out of the folder");
        return std::nullopt;
    }
    const fd_guard& f = opened.file;
    const struct stat& st = opened.st;
    if (f.fd < 0) {
        why = refused("could not read '" + rel + "'");
        return std::nullopt;
    }
    if (!opened.regular()) {
        why = refused("'" + rel + "' is not a regular file");
        return std::nullopt;
    }
    if (static_cast<std::uint64_t>(st.st_size) > from.budget) {
        why = refused("'" + rel + "' is larger than any model needs");
        return std::nullopt;
    }
    byte_store out(static_cast<std::size_t>(std::min<std::uint64_t>(st.st_size, limit)));  // filled by the reads
    std::size_t got = 0;
    // A read may return less than asked, so it goes on from `got`. The buffer keeps the size seen
    // at opening, so bytes appended since are not read and `got` stays within the budget.
    while (got < out.size()) {
        const ssize_t n = ::read(f.fd, out.data() + got, out.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);  // a file that shrank meanwhile gives what it held
    from.budget -= got;
    return out;
}

}  // namespace kestrelmod::km
