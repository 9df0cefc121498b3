// Linked into a copy of the tool for the out-of-memory tests: every global
// operator new is counted, and one of them can be made to fail.
//
//   KESTRELMOD_FAIL_ALLOC=N        the Nth allocation (from 1) throws std::bad_alloc
//                                  (nothrow forms return null); the others succeed
//   KESTRELMOD_COUNT_ALLOC=path    the number of allocations made is written
//                                  there when the program ends
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace {

long allocations = 0;

bool this_one_fails() {
    static const long fail_at = [] {
        const char* n = std::getenv("KESTRELMOD_FAIL_ALLOC");
        return n ? std::atol(n) : -1L;
    }();
    return ++allocations == fail_at;
}

void* allocate(std::size_t n, std::size_t align) {
    if (this_one_fails()) throw std::bad_alloc();
    if (n == 0) n = 1;
    void* p = align > alignof(std::max_align_t) ? std::aligned_alloc(align, (n + align - 1) / align * align)
                                                : std::malloc(n);
    if (!p) throw std::bad_alloc();
    return p;
}

struct count_report {
    ~count_report() {
        const char* path = std::getenv("KESTRELMOD_COUNT_ALLOC");
        if (!path) return;
        char text[32];
        const int len = std::snprintf(text, sizeof text, "%ld\n", allocations);
        const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return;
        if (::write(fd, text, static_cast<std::size_t>(len)) != len) std::abort();
        ::close(fd);
    }
} report_at_exit;

}  // namespace

void* operator new(std::size_t n) { return allocate(n, 0); }
void* operator new[](std::size_t n) { return allocate(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) { return allocate(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocate(n, static_cast<std::size_t>(a)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return allocate(n, 0);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return ::operator new(n, t); }

void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
