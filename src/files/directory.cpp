#include "files/directory.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "files/fd.hpp"
#include "files/output_path.hpp"

namespace kestrelmod::km {

namespace {

std::string without_trailing_slashes(std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

// A folder named ".", ".." or "/" cannot be renamed, so it cannot be swapped.
bool can_swap(const std::string& path) {
    const std::string::size_type slash = path.rfind('/');
    const std::string_view last = slash == std::string::npos ? std::string_view(path)
                                                               : std::string_view(path).substr(slash + 1);
    return !last.empty() && last != "." && last != "..";
}

// Errors that say the exchange (or a rename without replacing) cannot be made
// here at all, as opposed to a failure of this one attempt.
bool no_exchange_here(int err) {
    return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == ENOTSUP || err == EXDEV || err == EBUSY ||
           err == EPERM || err == EACCES;  // a sticky parent where the folder is another user's
}

int open_folder(const char* path) {
    int fd;
    do {
        fd = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Waits for the folder's lock. A file system without locks is written
// without taking turns rather than not at all.
void lock_folder(int fd) {
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
}

// The names in an open folder, without . and ..; nothing when it cannot be
// listed.
std::optional<std::vector<std::string>> names_in(int fd) {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return std::nullopt;
    DIR* d = ::fdopendir(copy);
    if (!d) {
        ::close(copy);
        return std::nullopt;
    }
    ::rewinddir(d);
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
        const std::string_view n = e->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
    }
    ::closedir(d);
    return names;
}

// Its files, and the folders among them with their files (one level deep,
// as unpack's nodes/).
void remove_contents(int fd, bool deeper = true) {
    if (std::optional<std::vector<std::string>> names = names_in(fd))
        for (const std::string& n : *names) {
            if (::unlinkat(fd, n.c_str(), 0) == 0 || errno != EISDIR || !deeper) continue;
            fd_guard inner{::openat(fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
            if (inner.fd >= 0) remove_contents(inner.fd, false);
            ::unlinkat(fd, n.c_str(), AT_REMOVEDIR);
        }
}

// The subfolders the files' names put them in ("nodes" of "nodes/004.vtx"),
// each once, in the order they first appear.
std::vector<std::string> subfolders_of(std::span<const directory_file> files) {
    std::vector<std::string> out;
    for (const directory_file& f : files) {
        const std::string::size_type slash = f.name.find('/');
        if (slash == std::string::npos) continue;
        std::string sub = f.name.substr(0, slash);
        if (std::find(out.begin(), out.end(), sub) == out.end()) out.push_back(std::move(sub));
    }
    return out;
}

bool make_subfolders(int dir_fd, std::span<const directory_file> files) {
    for (const std::string& sub : subfolders_of(files))
        if (::mkdirat(dir_fd, sub.c_str(), 0777) != 0 && errno != EEXIST) return false;
    return true;
}

// Makes the subfolders' new names durable, before the folder's own sync.
bool sync_subfolders(int dir_fd, std::span<const directory_file> files) {
    for (const std::string& sub : subfolders_of(files)) {
        fd_guard inner{::openat(dir_fd, sub.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
        if (inner.fd < 0 || ::fsync(inner.fd) != 0) return false;
    }
    return true;
}

// The sibling folder the new output is written into; removed with what it
// holds unless it was handed over.
struct sibling {
    const temp_file_watch& watch;
    std::string path;
    fd_guard fd;
    bool live = false;

    explicit sibling(const temp_file_watch& w) : watch(w) {}
    sibling(const sibling&) = delete;
    sibling& operator=(const sibling&) = delete;
    // No longer ours to remove: it became the folder, or is removed already.
    void gone() {
        live = false;
        if (watch.notify) watch.notify(nullptr, watch.context);
    }
    ~sibling() {
        if (!live) return;
        // By name: after an exchange the descriptor is the new folder.
        fd_guard at{open_folder(path.c_str())};
        if (at.fd >= 0) remove_contents(at.fd);
        ::rmdir(path.c_str());
        gone();
    }
};

// The folder's refusals, each worded once.
fault folder_refusal(std::string message) { return fault{error_code::folder_failed, 0, std::move(message)}; }
fault cannot_create() { return folder_refusal("could not create output directory"); }

std::string last_name(std::span<const directory_file> files) { return files.empty() ? std::string() : files.back().name; }

bool write_one(int dir_fd, const directory_file& f) {
    fd_guard out;
    do {
        out.fd = ::openat(dir_fd, f.name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0666);
    } while (out.fd < 0 && errno == EINTR);
    if (out.fd < 0) return false;
    bool ok = write_all(out.fd, f.bytes) && ::fsync(out.fd) == 0;
    return out.close_now() && ok;
}

// Makes the sibling and writes every file into it, synced. The sibling is
// not live when it could not be made.
std::optional<fault> fill(sibling& sib, const std::string& prefix, unsigned mode,
                                   std::span<const directory_file> files) {
    temp_made made = create_temp_folder(prefix, mode, sib.watch);
    if (made.fd < 0) return cannot_create();
    sib.path = std::move(made.path);
    sib.fd.fd = made.fd;
    sib.live = true;
    if (!make_subfolders(sib.fd.fd, files)) return could_not_write(files.front().name);
    for (const directory_file& f : files)
        if (!write_one(sib.fd.fd, f)) return could_not_write(f.name);
    if (!sync_subfolders(sib.fd.fd, files) || ::fsync(sib.fd.fd) != 0)
        return could_not_write(last_name(files));
    return std::nullopt;
}

// The same owner and permissions as the folder it replaces. False when the
// owner cannot be given (another user's folder): then it is not swapped in.
bool adopt(int fd, const struct stat& old) {
    struct stat now {};
    if (::fstat(fd, &now) != 0) return false;
    if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) && ::fchown(fd, old.st_uid, old.st_gid) != 0)
        return false;
    return ::fchmod(fd, old.st_mode & 07777) == 0;
}

// Without a swap: each file replaced on its own (moved from the sibling when
// it was written already), then earlier names not written again removed.
std::optional<fault> one_by_one(const std::string& path, int dir_fd, sibling* sib, std::span<const directory_file> files,
                          const std::vector<std::string>& earlier, const temp_file_watch& watch) {
    if (!make_subfolders(dir_fd, files)) return could_not_write(files.front().name);
    for (const directory_file& f : files) {
        const bool moved =
            sib && sib->live
                ? ::renameat(sib->fd.fd, f.name.c_str(), dir_fd, f.name.c_str()) == 0
                : write_file_contents((path + "/" + f.name).c_str(), f.bytes, watch, dir_sync::by_caller);
        if (!moved) return could_not_write(f.name);
    }
    for (const std::string& name : earlier) {
        const bool kept = std::any_of(files.begin(), files.end(), [&](const directory_file& f) { return f.name == name; });
        if (!kept && ::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT)
            return could_not_write(name);
    }
    // One sync after the last rename makes every new name durable.
    if (!sync_subfolders(dir_fd, files) || ::fsync(dir_fd) != 0)
        return could_not_write(last_name(files));
    return {};
}

// What a tracked folder holds besides its dot entries.
struct tracked_view {
    std::string foreign;             // the first entry that is not earlier output, in byte order
    std::vector<std::string> ours;   // earlier output's files ("nodes/004-opa.dl"), and its subfolder
    std::vector<std::string> temps;  // temporary files a run cut off left behind
    bool dots = false;               // dot entries at the top
};

// A regular file named as this tool names its temporaries.
bool is_leftover(int fd, const std::string& name) {
    struct stat st {};
    return name.size() == temp_stem.size() + 6 && name.starts_with(temp_stem) &&
           ::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

bool is_dot_entry(std::string_view name) { return !name.empty() && name[0] == '.'; }

void note_foreign(tracked_view& v, std::string name) {
    if (v.foreign.empty() || name < v.foreign) v.foreign = std::move(name);
}

bool is_folder_at(int fd, const char* name, bool& folder) {
    struct stat st {};
    if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    folder = S_ISDIR(st.st_mode);
    return true;
}

// Sorts the folder's entries; nothing when it cannot be listed.
std::optional<tracked_view> look_at(int fd, const std::vector<std::string>& names, const tracked_rules& rules) {
    tracked_view v;
    for (const std::string& n : names) {
        if (is_dot_entry(n)) {
            v.dots = true;
            if (is_leftover(fd, n)) v.temps.push_back(n);
            continue;
        }
        bool folder = false;
        if (!is_folder_at(fd, n.c_str(), folder)) return std::nullopt;
        if (n == rules.subfolder && folder) {
            fd_guard inner{::openat(fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
            if (inner.fd < 0) return std::nullopt;
            std::optional<std::vector<std::string>> within = names_in(inner.fd);
            if (!within) return std::nullopt;
            for (const std::string& w : *within) {
                if (is_dot_entry(w)) {
                    if (is_leftover(inner.fd, w)) v.temps.push_back(n + "/" + w);
                    continue;
                }
                std::string name = n + "/" + w;
                bool sub = false;
                if (!is_folder_at(inner.fd, w.c_str(), sub)) return std::nullopt;
                if (sub || !rules.ours(name))
                    note_foreign(v, std::move(name));
                else
                    v.ours.push_back(std::move(name));
            }
            v.ours.push_back(n);  // after its files, so it is emptied before it is removed
        } else if (!folder && n != rules.subfolder && rules.ours(n)) {
            v.ours.push_back(n);
        } else {
            note_foreign(v, n);
        }
    }
    return v;
}

// Each file renamed into place in the folder itself, then the earlier files
// the new output lacks removed, and the temporaries of a run cut off before;
// other dot entries are never looked at again. A run that replaces nothing
// and fails takes back what it wrote.
std::optional<fault> in_place(const std::string& path, int dir_fd, std::span<const directory_file> files,
                        const tracked_view& v, const tracked_rules& rules, const temp_file_watch& watch) {
    const std::vector<std::string> subs = subfolders_of(files);
    std::size_t written = 0;
    const auto undo = [&](const std::string& name) {
        if (v.ours.empty()) {
            for (std::size_t i = 0; i < written; ++i) ::unlinkat(dir_fd, files[i].name.c_str(), 0);
            for (const std::string& sub : subs) ::unlinkat(dir_fd, sub.c_str(), AT_REMOVEDIR);
        }
        return could_not_write(name);
    };
    if (!make_subfolders(dir_fd, files)) return undo(files.front().name);
    for (; written < files.size(); ++written) {
        const directory_file& f = files[written];
        if (!write_file_contents((path + "/" + f.name).c_str(), f.bytes, watch, dir_sync::by_caller)) return undo(f.name);
    }
    for (const std::string& name : v.temps) ::unlinkat(dir_fd, name.c_str(), 0);
    for (const std::string& name : v.ours) {
        if (std::any_of(files.begin(), files.end(), [&](const directory_file& f) { return f.name == name; })) continue;
        if (name == rules.subfolder) {
            // Kept when the new output has files there, or someone keeps dot entries in it.
            if (std::find(subs.begin(), subs.end(), name) == subs.end()) ::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR);
            continue;
        }
        if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) return could_not_write(name);
    }
    if (!sync_subfolders(dir_fd, files) || ::fsync(dir_fd) != 0)
        return could_not_write(last_name(files));
    return {};
}

}  // namespace

fault could_not_write(std::string_view name) { return folder_refusal("could not write " + std::string(name)); }

std::optional<fault> replace_directory(const std::string& dir, std::span<const directory_file> files, name_filter ours,
                                       const temp_file_watch& watch, const tracked_rules* tracked) {
    // A link is followed to its folder and stays a link; a trailing slash on
    // a link's text leads to the folder too.
    std::string path = without_trailing_slashes(dir);
    if (path.empty()) return cannot_create();
    for (int round = 0;; ++round) {
        std::optional<link_target> at = follow_links(path);
        if (!at || round > 40) return cannot_create();
        const std::string bare = without_trailing_slashes(at->path);
        const bool done = bare == at->path;
        path = bare;
        if (done) break;
    }

    const bool swappable = can_swap(path);
    const std::string prefix = folder_prefix(path);
    const std::string parent = prefix.empty() ? std::string(".") : prefix;
    sibling sib(watch);

    // Runs into one folder take turns; a turn can find the folder swapped away
    // by the run before it, and starts over on the one now at the path.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        fd_guard held{open_folder(path.c_str())};
        if (held.fd < 0) {
            if (errno != ENOENT || !swappable) return cannot_create();
            // Missing: the sibling, once whole, becomes the folder.
            if (!sib.live)
                if (std::optional<fault> f = fill(sib, prefix, 0777, files)) return f;
            lock_folder(sib.fd.fd);
            if (::renameat2(AT_FDCWD, sib.path.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
                sib.gone();
                if (!sync_directory(parent.c_str())) return could_not_write(last_name(files));
                return {};
            }
            if (errno == EEXIST) continue;  // another run made it first: take turns on it
            if (!no_exchange_here(errno)) return cannot_create();
            // No rename that refuses to replace: make it, then as for any folder.
            if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) return cannot_create();
            continue;
        }
        lock_folder(held.fd);
        struct stat locked {}, named {};
        if (::fstat(held.fd, &locked) != 0) return cannot_create();
        if (::lstat(path.c_str(), &named) != 0 || named.st_dev != locked.st_dev || named.st_ino != locked.st_ino)
            continue;  // swapped while we waited

        // Only earlier output of the same kind may be there.
        std::optional<std::vector<std::string>> earlier = names_in(held.fd);
        if (!earlier) return cannot_create();
        if (tracked) {
            std::sort(earlier->begin(), earlier->end());
            const std::optional<tracked_view> v = look_at(held.fd, *earlier, *tracked);
            if (!v) return cannot_create();
            if (!v->foreign.empty())
                return folder_refusal("output directory '" + dir + "' is not empty (holds '" + v->foreign + "')");
            if (!v->ours.empty() && !tracked->refresh) return folder_refusal("output directory is not empty");
            if (!v->ours.empty() || v->dots) return in_place(path, held.fd, files, *v, *tracked, watch);
            earlier->clear();  // empty: replaced whole, as any folder
        }
        for (const std::string& n : *earlier) {
            struct stat st {};
            const bool folder = ::fstatat(held.fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
            if (folder || !ours(n)) return folder_refusal("output directory holds other files");
        }

        if (!swappable) return one_by_one(path, held.fd, nullptr, files, *earlier, watch);
        if (!sib.live) {
            if (std::optional<fault> f = fill(sib, prefix, 0700, files)) {
                // A parent we may not write into still holds a folder we may.
                if (!sib.live) return one_by_one(path, held.fd, nullptr, files, *earlier, watch);
                return f;
            }
        }
        if (!adopt(sib.fd.fd, locked)) return one_by_one(path, held.fd, &sib, files, *earlier, watch);
        // Locked before it appears at the path, so the next run waits for the
        // old contents to be gone too.
        lock_folder(sib.fd.fd);
        if (::renameat2(AT_FDCWD, sib.path.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) != 0) {
            if (no_exchange_here(errno)) return one_by_one(path, held.fd, &sib, files, *earlier, watch);
            return could_not_write(last_name(files));
        }
        // The old folder now has the sibling's name.
        const bool synced = sync_directory(parent.c_str());
        remove_contents(held.fd);
        ::rmdir(sib.path.c_str());
        sib.gone();
        if (!synced) return could_not_write(last_name(files));
        return {};
    }
    return cannot_create();
}

}  // namespace kestrelmod::km
