// Running the built executable as a user would, for end-to-end tests.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "scratch.hpp"

namespace kt {

// Whether this build runs under a sanitizer, whose tool starts several times
// slower: tests that run the tool a great many times run it fewer times there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool sanitized_build = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool sanitized_build = true;
#else
inline constexpr bool sanitized_build = false;
#endif
#else
inline constexpr bool sanitized_build = false;
#endif

// The usage block, byte for byte.
inline const std::string usage_text =
    "usage: kestrelmod <command> [args...]\n"
    "\n"
    "commands:\n"
    "  inspect <file.Z>              dump model tree as JSON\n"
    "  validate <file.Z>             validation report as JSON\n"
    "  edit <file.Z> <output.Z>      apply edits from stdin, write copy\n"
    "  textures <file.Z> <dir>       write textures as PNG, with index.html\n"
    "  set-texture <file.Z> <index> <image.png> <output.Z>\n"
    "                                replace a texture from a PNG, write copy\n"
    "  unpack <file.Z> <dir>         write the model as an editable folder\n"
    "  pack <dir> <output.Z>         build a model file from such a folder\n"
    "  check <file.Z>...             problems of each file, one JSON line each\n"
    "\n";

struct tool_result {
    std::string out;
    std::string err;
    int status = -1;  // exit status, or -1 when killed by a signal
    int signal = 0;   // the signal that ended it, or 0
    long max_rss_kb = 0;  // the child's peak resident memory
    double cpu_seconds = 0;  // the child's user and system time
};

struct tool_options {
    std::string cwd;            // run there when set
    long file_size_limit = -1;  // bytes, as a shell's ulimit -f would set; -1 for none
    std::vector<std::string> env;          // NAME=value entries added to the environment
    std::string stdout_file;               // standard output goes there instead of being captured
    bool stdin_unreadable = false;         // standard input opened write-only, so reading it fails
    std::function<void(pid_t)> while_running;  // called in the parent before it waits
    std::vector<int> ignored_signals;      // set to be ignored before the tool starts, as nohup does
};

inline std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline void spit(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline void spit(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    spit(path, std::string(bytes.begin(), bytes.end()));
}

// The names in a directory, sorted, without "." and "..".
inline std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Whether a name in `dir` is one of the tool's temporary files or folders.
inline bool has_temporary(const std::string& dir) {
    for (const std::string& name : entries(dir))
        if (name.rfind(".kestrelmod-", 0) == 0) return true;
    return false;
}

// Environment that preloads the system-call shim with the given settings.
// The address sanitizer wants its runtime first in the library list; the
// shim has no instrumentation of its own, so that check is turned off.
inline std::vector<std::string> shim_env(std::vector<std::string> settings) {
    settings.push_back(std::string("LD_PRELOAD=") + KESTRELMOD_SHIM);
    const char* asan = std::getenv("ASAN_OPTIONS");
    settings.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
                       "verify_asan_link_order=0");
    return settings;
}

// A fresh scratch directory per call, removed when the test program ends
// (also after failed tests). Prefer a `scratch` guard, which removes it at
// the end of its scope.
inline std::string scratch_dir() {
    static std::vector<std::unique_ptr<scratch>> made;
    made.push_back(std::make_unique<scratch>());
    return made.back()->path;
}

// In the child: standard output and error into files, then the tool. Never returns.
[[noreturn]] inline void exec_tool(const std::vector<std::string>& args, const tool_options& opt,
                                   const std::string& out_path, const std::string& err_path) {
    int out = opt.stdout_file.empty() ? ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)
                                      : ::open(opt.stdout_file.c_str(), O_WRONLY);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (!opt.cwd.empty() && ::chdir(opt.cwd.c_str()) != 0) ::_exit(127);
    for (const std::string& e : opt.env) ::putenv(const_cast<char*>(e.c_str()));
    for (int sig : opt.ignored_signals) ::signal(sig, SIG_IGN);
    if (opt.file_size_limit >= 0) {
        rlimit lim{static_cast<rlim_t>(opt.file_size_limit), static_cast<rlim_t>(opt.file_size_limit)};
        ::setrlimit(RLIMIT_FSIZE, &lim);
    }
    std::vector<char*> argv;
    std::string bin = KESTRELMOD_BIN;
    argv.push_back(bin.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(bin.c_str(), argv.data());
    ::_exit(127);
}

// Waits for the child and collects what it wrote.
inline tool_result finish_tool(pid_t pid, const std::string& out_path, const std::string& err_path) {
    int st = 0;
    rusage usage{};
    ::wait4(pid, &st, 0, &usage);
    tool_result r;
    r.max_rss_kb = usage.ru_maxrss;
    r.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                    static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    r.out = slurp(out_path);
    r.err = slurp(err_path);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.signal = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
    return r;
}

// Runs the tool with `args` (without the program name) and `input` on stdin.
inline tool_result run_tool(const std::vector<std::string>& args, const std::string& input,
                            const tool_options& opt) {
    scratch dir;
    std::string in_path = dir / "stdin", out_path = dir / "stdout", err_path = dir / "stderr";
    spit(in_path, input);
    pid_t pid = ::fork();
    if (pid == 0) {
        int in = ::open(in_path.c_str(), opt.stdin_unreadable ? O_WRONLY : O_RDONLY);
        ::dup2(in, 0);
        exec_tool(args, opt, out_path, err_path);
    }
    if (opt.while_running) opt.while_running(pid);
    return finish_tool(pid, out_path, err_path);
}

// Runs the tool with a pipe on stdin that delivers `pieces` one at a time,
// pausing `pause_ms` before each, as a slow producer on the other end would.
inline tool_result run_tool_piped(const std::vector<std::string>& args, const std::vector<std::string>& pieces,
                                  int pause_ms, const tool_options& opt = {}) {
    scratch dir;
    std::string out_path = dir / "stdout", err_path = dir / "stderr";
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[0], 0);
        ::close(fds[0]);
        ::close(fds[1]);
        exec_tool(args, opt, out_path, err_path);
    }
    ::close(fds[0]);
    // A tool that stops reading early must not end the test program.
    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &old);
    for (const std::string& piece : pieces) {
        ::usleep(static_cast<useconds_t>(pause_ms) * 1000);
        std::size_t done = 0;
        while (done < piece.size()) {
            ssize_t n = ::write(fds[1], piece.data() + done, piece.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
    }
    ::close(fds[1]);
    ::sigaction(SIGPIPE, &old, nullptr);
    return finish_tool(pid, out_path, err_path);
}

inline tool_result run_tool(const std::vector<std::string>& args, const std::string& input = "",
                            const std::string& cwd = "") {
    tool_options opt;
    opt.cwd = cwd;
    return run_tool(args, input, opt);
}

}  // namespace kt
