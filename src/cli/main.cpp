// The command-line tool: arguments in, reports and messages out, exit status
// back. Everything it knows about models comes through the public API.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "kestrelmod/kestrelmod.hpp"

namespace {

constexpr std::string_view usage_text =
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

// The line for a run that ran out of memory, as a load that ran out says it.
constexpr const char* out_of_memory_line = "error: out of memory\n";

// Text for one standard stream, written out at the end of the run: all of
// standard output first, then standard error, as the tool always did.
struct stream {
    int fd;
    std::string text;
};

// False when not every byte could be written. A closed pipe raises SIGPIPE,
// which ends the run as it always has.
bool write_out(const stream& s) {
    const char* p = s.text.data();
    std::size_t left = s.text.size();
    while (left > 0) {
        ssize_t n = ::write(s.fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

// ---- removal of the temporary file or folder when a signal ends the run ----
// The save tells us the temporary path; the handler may only make
// async-signal-safe calls, so the path is kept in a static buffer. The three
// signals are blocked from right before a temporary name is created until its
// path is kept here, so none can end the run in between.
constexpr int cleanup_signals[] = {SIGINT, SIGTERM, SIGHUP};
char temp_path[4096];
volatile sig_atomic_t temp_path_set = 0;
sigset_t mask_before_create;
bool blocked_for_create = false;

void block_for_create(void*) {
    sigset_t block;
    sigemptyset(&block);
    for (int sig : cleanup_signals) sigaddset(&block, sig);
    blocked_for_create = ::pthread_sigmask(SIG_BLOCK, &block, &mask_before_create) == 0;
}

void remember_temp(const char* path, void*) {
    temp_path_set = 0;
    if (path) {
        const std::size_t n = std::strlen(path);
        if (n < sizeof temp_path) {  // too long to keep: nothing to clean up then
            std::memcpy(temp_path, path, n + 1);
            temp_path_set = 1;
        }
    }
    if (blocked_for_create) {
        blocked_for_create = false;
        ::pthread_sigmask(SIG_SETMASK, &mask_before_create, nullptr);  // a pending signal lands now
    }
}

// A temporary folder: its files and the folders among them (one level, as
// unpack's nodes/), then itself. Only raw system calls, as a signal handler
// needs (no directory stream, which allocates).
void remove_folder_at(int at, const char* path, bool deeper) {
    const int fd = ::openat(at, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        alignas(8) char buf[4096];
        for (;;) {
            const long n = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
            if (n <= 0) break;
            for (long at = 0; at < n;) {
                // struct linux_dirent64: inode (8), offset (8), record length (2), type (1), name.
                unsigned short len;
                std::memcpy(&len, buf + at + 16, sizeof len);
                const char* name = buf + at + 19;
                if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0 && ::unlinkat(fd, name, 0) != 0 &&
                    errno == EISDIR && deeper)
                    remove_folder_at(fd, name, false);
                at += len;
            }
        }
        ::close(fd);
    }
    ::unlinkat(at, path, AT_REMOVEDIR);
}

void remove_temp_folder(const char* path) { remove_folder_at(AT_FDCWD, path, true); }

void remove_temp_and_die(int sig) {
    if (temp_path_set && ::unlink(temp_path) != 0 && (errno == EISDIR || errno == EPERM)) remove_temp_folder(temp_path);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    ::raise(sig);
}

void clean_up_temp_on_signals() {
    struct sigaction sa {};
    sa.sa_handler = remove_temp_and_die;
    sigemptyset(&sa.sa_mask);
    for (int sig : cleanup_signals) sigaddset(&sa.sa_mask, sig);
    for (int sig : cleanup_signals) {
        // A signal the caller ignores (nohup, a shell's background job) stays
        // ignored: it never ended the run, so it must not start to now.
        struct sigaction old {};
        if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        ::sigaction(sig, &sa, nullptr);
    }
}

const kestrelmod::temp_file_hooks temp_hooks{remember_temp, nullptr, block_for_create};

// Reads standard input up to one byte past the longest request, so that an
// oversized one is seen as such. False on a read error.
bool read_request(int fd, std::string& text) {
    text.resize(kestrelmod::max_edit_request + 1);
    std::size_t got = 0;
    while (got < text.size()) {
        ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    return true;
}

// The library's message as the tool prints it: each line after "error: ".
std::string error_lines(std::string_view message) {
    std::string out;
    for (std::size_t at = 0; at <= message.size();) {
        std::size_t end = message.find('\n', at);
        if (end == std::string_view::npos) end = message.size();
        out += "error: ";
        out += message.substr(at, end - at);
        out += '\n';
        at = end + 1;
    }
    return out;
}

// Writes the model to the output path and gives the status object, as every
// command that writes a model does. The writer's "could not be kept" lines
// are said once the image is built, whatever becomes of the file;
// `said_if_written` (the command's own warnings) only when it is written.
int save_and_report(const kestrelmod::model& m, const std::string& name, const char* output_path, stream& out,
                    stream& err, const std::string& said_if_written = {}) {
    kestrelmod::result<kestrelmod::saved> saved = kestrelmod::save_bytes(m);
    if (!saved) {
        out.text = kestrelmod::status_error(saved.error().message);
        return 1;
    }
    std::string unkept_lines;
    for (const std::string& w : saved->warnings) unkept_lines.append("warning: ").append(w).append(1, '\n');
    // The status object describes the saved model and is made before the
    // file is written, so that running out of memory leaves nothing written.
    std::string status = kestrelmod::status_ok(*saved->written, output_path, name);
    clean_up_temp_on_signals();
    // Added before the file is written, so no memory is needed once it is;
    // a failed write takes back only what is said of a written file.
    const std::size_t before = err.text.size();
    err.text += said_if_written;
    err.text += unkept_lines;
    if (kestrelmod::status written = kestrelmod::write_file(output_path, saved->bytes, temp_hooks); !written) {
        err.text.resize(before);
        err.text += unkept_lines;
        out.text = kestrelmod::status_error(written.error().message);
        return 1;
    }
    out.text = std::move(status);
    return 0;
}

int run_edit(kestrelmod::model& m, const char* input_path, const char* output_path, stream& out, stream& err) {
    std::string request;
    if (!read_request(0, request)) {
        out.text = kestrelmod::status_error("could not read edit request");
        return 1;
    }
    kestrelmod::status applied = kestrelmod::apply_edit(m, request);
    request = std::string();
    if (!applied) {
        out.text = kestrelmod::status_error(applied.error().message);
        return 1;
    }
    return save_and_report(m, kestrelmod::display_name(input_path), output_path, out, err);
}

int run_textures(const kestrelmod::model& m, const std::string& name, const char* dir, stream& out) {
    clean_up_temp_on_signals();
    kestrelmod::folder_result done = kestrelmod::write_textures(m, name, dir, temp_hooks);
    out.text = done ? std::move(*done) : kestrelmod::status_error(done.error().message);
    return done ? 0 : 1;
}

int run_set_texture(kestrelmod::model& m, const char* input_path, const char* index_text, const char* image_path,
                    const char* output_path, stream& out, stream& err) {
    const int index = kestrelmod::texture_index(m, index_text);
    if (index < 0) {
        // A table past what a written file holds is said before the
        // command's own checks; the library tests it first.
        kestrelmod::status full = kestrelmod::set_texture_file(m, -1, image_path);
        out.text = !full && full.error().code == kestrelmod::error_code::table_full
                       ? kestrelmod::status_error(full.error().message)
                       : kestrelmod::status_error(std::string("set-texture: invalid texconfig_index '") + index_text + "'");
        return 1;
    }
    std::string warning;
    if (kestrelmod::status done = kestrelmod::set_texture_file(m, index, image_path, &warning); !done) {
        out.text = kestrelmod::status_error(done.error().message);
        return 1;
    }
    // Said only of a texture that was written.
    return save_and_report(m, kestrelmod::display_name(input_path), output_path, out, err, warning);
}

int run_unpack(const kestrelmod::model& m, const std::string& name, const char* dir, kestrelmod::unpack_mode mode,
               stream& out) {
    clean_up_temp_on_signals();
    kestrelmod::folder_result done = kestrelmod::unpack(m, name, dir, temp_hooks, mode);
    out.text = done ? std::move(*done) : kestrelmod::status_error(done.error().message);
    return done ? 0 : 1;
}

// pack reads a folder, not a model file: it has no load step.
int run_pack(int argc, char** argv, stream& out, stream& err) {
    if (argc < 4) {
        err.text += "error: pack requires output path\n";
        return 1;
    }
    // Writing there would replace a file being read, or add one to the folder.
    if (kestrelmod::output_inside_folder(argv[2], argv[3])) {
        out.text = kestrelmod::status_error("output file is inside the folder being packed");
        return 1;
    }
    std::string read_warnings;
    kestrelmod::pack_result read = kestrelmod::read_folder(argv[2], read_warnings);
    if (!read) {
        err.text += read_warnings;  // what was read before the refusal
        out.text = kestrelmod::status_error(read.error().message);
        return 1;
    }
    // As for set-texture: said only when the file was written.
    return save_and_report(*read->model, kestrelmod::folder_display_name(argv[2]), argv[3], out, err, read->warnings);
}

// ---- check: many files, checked in parallel, printed in argument order ----

// One file's line and verdict.
struct checked {
    std::string line;
    bool ok = false;
};

checked check_one(const char* path, bool as_text) {
    const auto line = as_text ? kestrelmod::check_text : kestrelmod::check_line;
    checked c;
    try {
        const std::vector<kestrelmod::problem> problems = kestrelmod::check_file(path);
        c.line = line(path, problems);
        c.ok = problems.empty();
    } catch (const std::bad_alloc&) {
        const kestrelmod::error oom{kestrelmod::error_code::out_of_memory, 0, "out of memory"};
        c.line = line(path, {kestrelmod::load_problem(oom)});
    }
    return c;
}

// Files are started in argument order, each fewer than `window` places past
// the oldest line not yet printed, so the lines held at once stay within the
// window whatever the number of files; each slot of the ring belongs to one
// file of the window.
struct check_queue {
    std::vector<const char*> files;
    bool as_text = false;  // check --text: lines for people
    std::size_t window = 1;
    std::mutex mu;
    std::condition_variable can_start;  // the window moved on, or the run stops
    std::condition_variable can_print;  // a line is ready
    std::size_t next_to_start = 0;
    std::size_t next_to_print = 0;
    std::vector<std::optional<checked>> ring;
    bool stop = false;
    bool worker_failed = false;  // a line could not even be made
};

void check_worker(check_queue& q) {
    std::size_t i = 0;
    std::optional<checked> done;
    for (;;) {
        {
            // The line just made is handed over and the next file taken
            // under one lock; the printer is woken only for the line it
            // waits for.
            std::unique_lock lock(q.mu);
            if (done) {
                q.ring[i % q.window] = std::move(done);
                done.reset();
                if (i == q.next_to_print) q.can_print.notify_one();
            }
            q.can_start.wait(lock, [&] {
                return q.stop || q.next_to_start >= q.files.size() || q.next_to_start < q.next_to_print + q.window;
            });
            if (q.stop || q.next_to_start >= q.files.size()) return;
            i = q.next_to_start++;
        }
        try {
            done = check_one(q.files[i], q.as_text);
        } catch (const std::bad_alloc&) {
            std::lock_guard lock(q.mu);
            q.worker_failed = q.stop = true;
            q.can_print.notify_one();
            q.can_start.notify_all();
            return;
        }
    }
}

// Threads per core: the processors this process may run on.
unsigned cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<unsigned>(CPU_COUNT(&set));
    const unsigned n = std::thread::hardware_concurrency();
    return n ? n : 1;
}

// N from 1 to 1024, decimal digits only.
bool parse_threads(std::string_view text, unsigned& n) {
    if (text.empty() || text.size() > 4) return false;
    unsigned v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v < 1 || v > 1024) return false;
    n = v;
    return true;
}

// check [-j N] [--text] [--] <file.Z>...: one line per file on standard
// output (with --text, a line per file and its problems, then a summary),
// each written as soon as it and every line before it are done.
int run_check(int argc, char** argv, stream& err) {
    unsigned threads = 0;
    bool as_text = false;
    int i = 2;
    for (; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--") {
            ++i;
            break;
        }
        if (a.size() < 2 || a[0] != '-') break;  // a file; "-" is a name like any other
        if (a == "--text") {
            as_text = true;
            continue;
        }
        if (a.substr(0, 2) != "-j") {
            err.text = usage_text;
            return 1;
        }
        std::string_view number = a.substr(2);
        if (number.empty() && ++i < argc) number = argv[i];
        if (!parse_threads(number, threads)) {
            err.text = "error: -j needs a number from 1 to 1024\n";
            err.text += usage_text;
            return 1;
        }
    }
    if (i >= argc) {
        err.text = "error: check needs at least one file\n";
        err.text += usage_text;
        return 1;
    }
    check_queue q;
    q.files.assign(argv + i, argv + argc);
    // More threads than files, or than two per core, only switch and hold
    // images: never more than that.
    const unsigned most = 2 * cores();
    q.as_text = as_text;
    if (threads == 0) threads = cores();
    if (threads > most) threads = most;
    if (threads > q.files.size()) threads = static_cast<unsigned>(q.files.size());
    q.window = 2 * static_cast<std::size_t>(threads);
    q.ring.resize(q.window);

    // One thread checks here, with no other to hand lines over.
    std::vector<std::thread> workers;
    for (unsigned t = 0; threads > 1 && t < threads; ++t) {
        try {
            workers.emplace_back(check_worker, std::ref(q));
        } catch (const std::system_error&) {
            break;  // fewer threads than asked: the ones running share the work
        }
    }
    bool all_ok = true;
    std::size_t with_problems = 0;
    bool write_failed = false;
    // Every line ready in order is taken at once and written in one call:
    // a line at a time, small files kept the threads waking each other
    // more than checking.
    std::string out;
    for (std::size_t k = 0; k < q.files.size();) {
        std::size_t taken = 0;
        out.clear();
        const auto tally = [&](checked& line) {
            all_ok = all_ok && line.ok;
            with_problems += line.ok ? 0 : 1;
            out += line.line;
            ++taken;
        };
        if (workers.empty()) {
            checked line = check_one(q.files[k], as_text);  // one thread, or none could be started: one at a time here
            tally(line);
        } else {
            std::unique_lock lock(q.mu);
            q.can_print.wait(lock, [&] { return q.worker_failed || q.ring[k % q.window].has_value(); });
            while (k + taken < q.files.size() && q.ring[(k + taken) % q.window]) {
                std::optional<checked>& slot = q.ring[(k + taken) % q.window];
                tally(*slot);
                slot.reset();
            }
            if (taken == 0) break;
        }
        if (!write_out(stream{1, std::move(out)})) {
            write_failed = true;
            break;
        }
        k += taken;
        {
            std::lock_guard lock(q.mu);
            q.next_to_print = k;
        }
        q.can_start.notify_all();
    }
    {
        std::lock_guard lock(q.mu);
        q.stop = true;
    }
    q.can_start.notify_all();
    for (std::thread& t : workers) t.join();
    if (q.worker_failed) {
        err.text = out_of_memory_line;
        return 1;
    }
    if (!write_failed && as_text) {
        const std::size_t n = q.files.size();
        write_failed = !write_out(stream{1, std::to_string(n) + (n == 1 ? " file, " : " files, ") +
                                                std::to_string(with_problems) + " with problems\n"});
    }
    if (write_failed) {
        err.text = "error: could not write standard output\n";
        return 1;
    }
    return all_ok ? 0 : 1;
}

// A command run on the model its first argument names, once it is loaded:
// the arguments (argv[2] the input), the model and the name reports show.
struct model_run {
    int argc;
    char** argv;
    kestrelmod::model& m;
    const std::string& name;
    bool option;  // the command's option was given
    stream& out;
    stream& err;
};

int inspect_command(const model_run& r) {
    r.out.text = kestrelmod::inspect_report(r.m, r.name);
    return 0;
}

int validate_command(const model_run& r) {
    r.out.text = kestrelmod::validate_report(r.m, r.name);
    return 0;
}

int edit_command(const model_run& r) {
    if (r.argc < 4) {
        r.err.text += "error: edit requires output path\n";
        return 1;
    }
    if (kestrelmod::output_is_input(r.argv[2], r.argv[3])) {
        r.err.text += "error: output path must differ from input (safety)\n";
        return 1;
    }
    return run_edit(r.m, r.argv[2], r.argv[3], r.out, r.err);
}

int textures_command(const model_run& r) {
    if (r.argc < 4) {
        r.err.text += "error: textures requires output directory\n";
        return 1;
    }
    return run_textures(r.m, r.name, r.argv[3], r.out);
}

int set_texture_command(const model_run& r) {
    if (r.argc < 6) {
        r.err.text += "error: set-texture requires <index> <image.png> <output.Z>\n";
        return 1;
    }
    if (kestrelmod::output_is_input(r.argv[2], r.argv[5])) {
        r.err.text += "error: output path must differ from input (safety)\n";
        return 1;
    }
    return run_set_texture(r.m, r.argv[2], r.argv[3], r.argv[4], r.argv[5], r.out, r.err);
}

int unpack_command(const model_run& r) {
    if (r.argc < 4) {
        r.err.text += "error: unpack requires output directory\n";
        return 1;
    }
    return run_unpack(r.m, r.name, r.argv[3], r.option ? kestrelmod::unpack_mode::refresh : kestrelmod::unpack_mode::fresh,
                      r.out);
}

// One command of the tool. It runs either on its arguments alone or on the
// model its first argument names; with fewer arguments than it needs the
// usage is printed instead.
struct command {
    const char* name;
    int least_arguments;  // after the command's name
    int (*on_arguments)(int argc, char** argv, stream& out, stream& err);
    int (*on_model)(const model_run& r);
    const char* option = nullptr;  // an option it takes before its arguments
};

// Every command; any other name is refused.
constexpr command commands[] = {
    {"inspect", 1, nullptr, inspect_command},
    {"validate", 1, nullptr, validate_command},
    {"edit", 1, nullptr, edit_command},
    {"textures", 1, nullptr, textures_command},
    {"set-texture", 1, nullptr, set_texture_command},
    {"unpack", 1, nullptr, unpack_command, "--refresh"},
    {"pack", 1, run_pack, nullptr},  // reads a folder, not a model file
    {"check", 0, [](int argc, char** argv, stream&, stream& err) { return run_check(argc, argv, err); }, nullptr},
};

const command* find_command(const char* name) {
    for (const command& c : commands)
        if (std::strcmp(name, c.name) == 0) return &c;
    return nullptr;
}

int run(int argc, char** argv, stream& out, stream& err) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        out.text = usage_text;
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        out.text = std::string("kestrelmod ") + kestrelmod::version + "\n";
        return 0;
    }
    const command* c = argc >= 2 ? find_command(argv[1]) : nullptr;
    // An unknown name needs an argument too before it is called unknown.
    if (argc - 2 < (c ? c->least_arguments : 1)) {
        err.text = usage_text;
        return 1;
    }
    if (c && c->on_arguments) return c->on_arguments(argc, argv, out, err);
    const bool option = c && c->option && std::strcmp(argv[2], c->option) == 0;
    if (option) {
        ++argv;
        --argc;
        if (argc < 3) {
            err.text = usage_text;
            return 1;
        }
    }
    const char* input_path = argv[2];

    // An unknown command reads its input too: what is wrong with the file is
    // said before the name is refused.
    kestrelmod::load_result loaded = kestrelmod::load_file(input_path);
    if (!loaded) {
        err.text = error_lines(loaded.error().message);
        return 1;
    }
    for (const kestrelmod::diagnostic& d : loaded->diagnostics) err.text += kestrelmod::message(d);

    const std::string name = kestrelmod::display_name(input_path);
    if (!c) {
        err.text += "error: unknown command '";
        err.text += argv[1];
        err.text += "'\n";
        err.text += usage_text;
        return 1;
    }
    return c->on_model(model_run{argc, argv, *loaded->model, name, option, out, err});
}

}  // namespace

int main(int argc, char** argv) {
    // A write past the file size limit should fail like any other write.
    ::signal(SIGXFSZ, SIG_IGN);
    stream out{1, {}};
    stream err{2, {}};
    int status;
    try {
        status = run(argc, argv, out, err);
    } catch (const std::bad_alloc&) {
        out.text.clear();
        err.text = out_of_memory_line;
        status = 1;
    }
    if (!write_out(out)) {
        err.text += "error: could not write standard output\n";
        status = 1;
    }
    write_out(err);
    return status;
}
