#include "files/atomic_write.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <string_view>

#include "files/fd.hpp"

namespace kestrelmod::km {

namespace {

// Six random characters for a temporary name. The kernel's generator needs
// no state here; should it fail, time and a counter still make clashes rare,
// and a clash is retried anyway.
void random_suffix(std::string& name, std::size_t at) {
    static constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static std::atomic<std::uint64_t> counter{0};
    std::array<std::uint8_t, 6> raw{};
    if (::getrandom(raw.data(), raw.size(), GRND_NONBLOCK) != static_cast<ssize_t>(raw.size())) {
        timespec ts{};
        ::clock_gettime(CLOCK_REALTIME, &ts);
        std::uint64_t mix = static_cast<std::uint64_t>(ts.tv_nsec) ^ (static_cast<std::uint64_t>(::getpid()) << 20) ^
                            (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
        for (auto& b : raw) {
            b = static_cast<std::uint8_t>(mix);
            mix = (mix >> 8) | (mix << 56);
        }
    }
    for (std::size_t i = 0; i < raw.size(); ++i) name[at + i] = alphabet[raw[i] % alphabet.size()];
}

void unlink_retrying(const char* path) {
    while (::unlink(path) != 0 && errno == EINTR) {
    }
}

// Brackets one creation: before_create first, then exactly one notify.
struct announcement {
    const temp_file_watch& watch;
    bool told = false;
    explicit announcement(const temp_file_watch& w) : watch(w) {
        if (watch.before_create) watch.before_create(watch.context);
    }
    announcement(const announcement&) = delete;
    announcement& operator=(const announcement&) = delete;
    void tell(const char* path) {
        told = true;
        if (watch.notify) watch.notify(path, watch.context);
    }
    ~announcement() {
        if (!told) tell(nullptr);
    }
};

// Tries fresh names until `make` creates one; `make` returns a descriptor or
// -1 with errno set.
template <typename Make>
temp_made create_temp(const std::string& prefix, const temp_file_watch& watch, Make make) {
    temp_made out;
    out.path = prefix + std::string(temp_stem) + "XXXXXX";
    const std::size_t suffix_at = out.path.size() - 6;
    announcement said(watch);
    for (int attempt = 0; attempt < 100; ++attempt) {
        random_suffix(out.path, suffix_at);
        out.fd = make(out.path.c_str());
        if (out.fd >= 0) {
            said.tell(out.path.c_str());
            return out;
        }
        if (errno != EEXIST && errno != EINTR) break;
    }
    out.fd = -1;
    return out;
}

}  // namespace

std::string folder_prefix(const std::string& path) {
    const std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

temp_made create_temp_file(const std::string& prefix, const temp_file_watch& watch) {
    // 0666 so the kernel applies the process's umask, as for any ordinary new
    // file; O_EXCL makes a clash with an existing name visible.
    return create_temp(prefix, watch, [](const char* p) {
        return ::open(p, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
    });
}

temp_made create_temp_folder(const std::string& prefix, unsigned folder_mode, const temp_file_watch& watch) {
    return create_temp(prefix, watch, [folder_mode](const char* p) {
        if (::mkdir(p, static_cast<mode_t>(folder_mode)) != 0) return -1;
        const int fd = ::open(p, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            const int e = errno;
            ::rmdir(p);
            errno = e == EEXIST ? EIO : e;  // not a clash to retry: something else failed
        }
        return fd;
    });
}

bool sync_directory(const char* dir) {
    fd_guard d;
    do {
        d.fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (d.fd < 0 && errno == EINTR);
    return d.fd >= 0 && ::fsync(d.fd) == 0;
}

bool write_file_contents(const char* path, std::span<const std::uint8_t> bytes, const temp_file_watch& watch,
                         dir_sync sync) {
    const std::string prefix = folder_prefix(path);
    temp_made temp = create_temp_file(prefix, watch);
    if (temp.fd < 0) return false;
    fd_guard f{temp.fd};

    bool ok = write_all(f.fd, bytes);
    ok = ok && ::fsync(f.fd) == 0;
    ok = f.close_now() && ok;
    ok = ok && ::rename(temp.path.c_str(), path) == 0;
    if (!ok) unlink_retrying(temp.path.c_str());
    if (watch.notify) watch.notify(nullptr, watch.context);
    if (!ok) return false;

    // The rename is only durable once the directory entry is on disk.
    return sync == dir_sync::by_caller || sync_directory(prefix.empty() ? "." : prefix.c_str());
}

}  // namespace kestrelmod::km
