// Running the built executable as a user would, for end-to-end tests.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace kt {

struct tool_result {
    std::string out;
    std::string err;
    int status = -1;  // exit status, or -1 when killed by a signal
    int signal = 0;   // the signal that ended it, or 0
    long max_rss_kb = 0;  // the child's peak resident memory
};

struct tool_options {
    std::string cwd;            // run there when set
    long file_size_limit = -1;  // bytes, as a shell's ulimit -f would set; -1 for none
    std::vector<std::string> env;          // NAME=value entries added to the environment
    std::string stdout_file;               // standard output goes there instead of being captured
    bool stdin_unreadable = false;         // standard input opened write-only, so reading it fails
    std::function<void(pid_t)> while_running;  // called in the parent before it waits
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

// A fresh scratch directory per call.
inline std::string scratch_dir() {
    char tmpl[] = "/tmp/kestrelmod-test-XXXXXX";
    const char* d = ::mkdtemp(tmpl);
    return d ? std::string(d) : std::string("/tmp");
}

// Runs the tool with `args` (without the program name) and `input` on stdin.
inline tool_result run_tool(const std::vector<std::string>& args, const std::string& input,
                            const tool_options& opt) {
    const std::string& cwd = opt.cwd;
    std::string dir = scratch_dir();
    std::string in_path = dir + "/stdin", out_path = dir + "/stdout", err_path = dir + "/stderr";
    spit(in_path, input);
    pid_t pid = ::fork();
    if (pid == 0) {
        int in = ::open(in_path.c_str(), opt.stdin_unreadable ? O_WRONLY : O_RDONLY);
        int out = opt.stdout_file.empty() ? ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)
                                          : ::open(opt.stdout_file.c_str(), O_WRONLY);
        int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
        for (const std::string& e : opt.env) ::putenv(const_cast<char*>(e.c_str()));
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
    if (opt.while_running) opt.while_running(pid);
    int st = 0;
    rusage usage{};
    ::wait4(pid, &st, 0, &usage);
    tool_result r;
    r.max_rss_kb = usage.ru_maxrss;
    r.out = slurp(out_path);
    r.err = slurp(err_path);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.signal = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
    std::remove(in_path.c_str());
    std::remove(out_path.c_str());
    std::remove(err_path.c_str());
    ::rmdir(dir.c_str());
    return r;
}

inline tool_result run_tool(const std::vector<std::string>& args, const std::string& input = "",
                            const std::string& cwd = "") {
    tool_options opt;
    opt.cwd = cwd;
    return run_tool(args, input, opt);
}

}  // namespace kt
