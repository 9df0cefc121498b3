// SIGINT, SIGTERM and SIGHUP at random moments over a thousand runs of each
// command that writes: at random times, the moment a temporary name appears,
// and with that name's creation slowed down. Whenever a run ends, no
// temporary file or folder may be left, and the output must be whole: what
// was there before, or the run's complete new output.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "builder.hpp"
#include "cli_helpers.hpp"
#include "texture_models.hpp"

namespace {

using kt::scratch;
using clock_type = std::chrono::steady_clock;
using folder_bytes = std::vector<std::pair<std::string, std::string>>;

const std::string toggle_request = R"({"ops": [{"op": "add_toggle", "part_name": "HAT", "child_node_id": 1}]})";

// Every file, those in subfolders (unpack's nodes/) under their relative names.
folder_bytes contents(const std::string& dir, const std::string& prefix = "") {
    folder_bytes all;
    for (const std::string& n : kt::entries(dir)) {
        if (std::filesystem::is_directory(dir + "/" + n)) {
            all.emplace_back(prefix + n + "/", "");
            for (auto& inner : contents(dir + "/" + n, prefix + n + "/")) all.push_back(std::move(inner));
        } else {
            all.emplace_back(prefix + n, kt::slurp(dir + "/" + n));
        }
    }
    return all;
}

// Inputs shared by every run, and what a whole output looks like.
struct fixture {
    scratch root;
    std::string model, other_model, picture, request_file;
    std::string previous_file;          // at the output path before each edit or set-texture
    std::string edited, retextured;     // what a complete run writes
    folder_bytes previous_folder, new_folder;  // the textures folder before, and a complete run's
    folder_bytes unpacked;                      // a complete unpack's folder (none before)

    fixture() {
        model = root / "head.Z";
        kt::spit(model, kt::slurp(std::string(KESTRELMOD_SOURCE_DIR) + "/examples/head.Z"));
        std::mt19937 rng(14);
        kt::image_builder b;
        b.img = kt::random_texture_model(rng);
        other_model = root / "other.Z";
        kt::spit(other_model, b.container());
        request_file = root / "request.json";
        kt::spit(request_file, toggle_request);
        previous_file = kt::slurp(other_model);

        EXPECT_EQ(kt::run_tool({"textures", other_model, root / "before"}).status, 0);
        previous_folder = contents(root / "before");
        EXPECT_EQ(kt::run_tool({"textures", model, root / "after"}).status, 0);
        new_folder = contents(root / "after");
        EXPECT_EQ(kt::run_tool({"unpack", model, root / "unpacked"}).status, 0);
        unpacked = contents(root / "unpacked");
        picture = root / "after/texture-00.png";
        EXPECT_EQ(kt::run_tool({"edit", model, root / "edited.Z"}, toggle_request).status, 0);
        edited = kt::slurp(root / "edited.Z");
        EXPECT_EQ(kt::run_tool({"set-texture", model, "0", picture, root / "set.Z"}).status, 0);
        retextured = kt::slurp(root / "set.Z");
        EXPECT_NE(previous_file, edited);
        EXPECT_NE(previous_folder, new_folder);
    }
};

// One command as the storm runs it.
struct command {
    const char* name;
    bool folder;  // writes the folder `out` rather than the file `out.Z`
};

void PrintTo(const command& c, std::ostream* os) { *os << c.name; }

const command commands[] = {{"edit", false}, {"set_texture", false}, {"textures", true}, {"unpack", true}};

std::vector<std::string> arguments(const command& c, const fixture& f, const std::string& dir) {
    const std::string n = c.name;
    if (n == "edit") return {"edit", f.model, dir + "/out.Z"};
    if (n == "set_texture") return {"set-texture", f.model, "0", f.picture, dir + "/out.Z"};
    if (n == "unpack") return {"unpack", f.model, dir + "/out"};
    return {"textures", f.model, dir + "/out"};
}

void prepare(const command& c, const fixture& f, const std::string& dir) {
    ::mkdir(dir.c_str(), 0755);
    if (std::string(c.name) == "unpack") return;  // it makes the folder
    if (!c.folder) {
        kt::spit(dir + "/out.Z", f.previous_file);
        return;
    }
    ::mkdir((dir + "/out").c_str(), 0755);
    for (const auto& [name, bytes] : f.previous_folder) kt::spit(dir + "/out/" + name, bytes);
}

// Empty when the run's folder holds the output whole and nothing else.
std::string damage(const command& c, const fixture& f, const std::string& dir) {
    if (kt::has_temporary(dir) || (c.folder && kt::has_temporary(dir + "/out"))) return "a temporary name was left";
    const std::vector<std::string> names = kt::entries(dir);
    if (!c.folder) {
        if (names != std::vector<std::string>{"out.Z"}) return "the folder holds other names";
        const std::string now = kt::slurp(dir + "/out.Z");
        const std::string& complete = std::string(c.name) == "edit" ? f.edited : f.retextured;
        return now == f.previous_file || now == complete ? "" : "the output file is damaged";
    }
    if (std::string(c.name) == "unpack") {
        // Nothing yet, or the whole folder: never a part of it.
        if (names.empty()) return "";
        if (names != std::vector<std::string>{"out"}) return "a sibling folder was left";
        return contents(dir + "/out") == f.unpacked ? "" : "the unpacked folder misses files";
    }
    if (names != std::vector<std::string>{"out"}) return "a sibling folder was left";
    const folder_bytes now = contents(dir + "/out");
    return now == f.previous_folder || now == f.new_folder ? "" : "the output folder mixes or misses files";
}

enum class aim : std::uint8_t { random_moment, temporary_appears, slowed_creation };

struct run_plan {
    aim how;
    int sig;
    std::chrono::microseconds delay;  // for random_moment
};

struct slot {
    pid_t pid = -1;
    std::size_t run = 0;
    std::string dir;
    clock_type::time_point kill_at;
    bool sent = false;
    bool saw_temporary = false;
    int watch = -1;
};

// Wall time of one undisturbed run, the middle of five.
std::chrono::microseconds typical_duration(const command& c, const fixture& f) {
    std::vector<std::chrono::microseconds> times;
    for (int i = 0; i < 5; ++i) {
        const std::string dir = f.root / ("calibrate-" + std::to_string(i));
        prepare(c, f, dir);
        const auto start = clock_type::now();
        kt::tool_result r = kt::run_tool(arguments(c, f, dir), toggle_request);
        times.push_back(std::chrono::duration_cast<std::chrono::microseconds>(clock_type::now() - start));
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(damage(c, f, dir), "");
        std::filesystem::remove_all(dir);
    }
    std::sort(times.begin(), times.end());
    return times[2];
}

// Tool runs at once: one per core this process may run on (at least two, so
// that runs overlap; at most eight, as more finds nothing new).
std::size_t runs_at_once() {
    cpu_set_t cores;
    CPU_ZERO(&cores);
    const int n = ::sched_getaffinity(0, sizeof cores, &cores) == 0 ? CPU_COUNT(&cores) : 2;
    return static_cast<std::size_t>(std::clamp(n, 2, 8));
}

class CliSignalStorm : public ::testing::TestWithParam<command> {};

TEST_P(CliSignalStorm, LeavesNoTemporaryNameAndNoDamagedOutput) {
    const command& c = GetParam();
    fixture f;
    // The thousand runs are the Release build's; the sanitizer build, whose
    // tool starts about five times slower, checks the same paths for memory
    // faults over fewer.
    constexpr std::size_t runs = kt::sanitized_build ? 200 : 1000;
    const std::size_t parallel = runs_at_once();
    constexpr int signals[] = {SIGTERM, SIGINT, SIGHUP};
    const std::chrono::microseconds typical = typical_duration(c, f);

    // 60% at random moments across a whole run, 25% the moment the temporary
    // name appears, 15% then too with its creation stalled for 3 ms.
    std::mt19937 rng(1400);
    std::uniform_int_distribution<long> moment(0, typical.count() * 5 / 4);
    std::vector<run_plan> plans;
    for (std::size_t i = 0; i < runs; ++i) {
        const aim how = i % 20 < 12 ? aim::random_moment : i % 20 < 17 ? aim::temporary_appears : aim::slowed_creation;
        plans.push_back(run_plan{how, signals[i % 3], std::chrono::microseconds(moment(rng))});
    }
    const std::vector<std::string> stalled = kt::shim_env({"KESTRELMOD_SHIM_CREATE_SLEEP_US=3000"});
    const std::string logs = f.root / "logs";
    ::mkdir(logs.c_str(), 0755);

    const int notes = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(notes, 0);
    std::vector<slot> slots(parallel);
    std::map<int, std::size_t> slot_of_watch;
    std::size_t started = 0, finished = 0, ended_by_signal = 0, aimed = 0, aimed_seen = 0;
    std::vector<std::string> faults;

    auto start = [&](slot& s) {
        s = slot{};
        s.run = started++;
        const run_plan& p = plans[s.run];
        s.dir = f.root / ("run-" + std::to_string(s.run));
        prepare(c, f, s.dir);
        if (p.how != aim::random_moment) {
            s.watch = ::inotify_add_watch(notes, s.dir.c_str(), IN_CREATE);
            slot_of_watch[s.watch] = static_cast<std::size_t>(&s - slots.data());
        }
        kt::tool_options opt;
        if (p.how == aim::slowed_creation) opt.env = stalled;
        const std::string log = logs + "/" + std::to_string(&s - slots.data());
        s.kill_at = clock_type::now() + p.delay;
        s.pid = ::fork();
        if (s.pid == 0) {
            ::close(notes);
            ::dup2(::open(f.request_file.c_str(), O_RDONLY), 0);
            kt::exec_tool(arguments(c, f, s.dir), opt, log + ".out", log + ".err");
        }
    };
    auto send = [&](slot& s) {
        if (s.sent) return;
        s.sent = true;
        ::kill(s.pid, plans[s.run].sig);
    };
    // Signals every aimed run whose temporary name just appeared.
    auto read_notes = [&] {
        alignas(inotify_event) char buf[8192];
        for (ssize_t n; (n = ::read(notes, buf, sizeof buf)) > 0;) {
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
                auto found = slot_of_watch.find(e->wd);
                if (found == slot_of_watch.end() || e->len == 0) continue;
                slot& s = slots[found->second];
                if (s.pid < 0 || std::string(e->name).rfind(".kestrelmod-", 0) != 0) continue;
                s.saw_temporary = true;
                send(s);
            }
        }
    };
    auto finish = [&](slot& s, int status) {
        const run_plan& p = plans[s.run];
        const bool by_signal = WIFSIGNALED(status) && WTERMSIG(status) == p.sig;
        const bool completed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        ended_by_signal += by_signal;
        std::string fault = damage(c, f, s.dir);
        if (!by_signal && !completed)
            fault = "ended with status " + std::to_string(status) + ": " + kt::slurp(logs + "/" +
                    std::to_string(&s - slots.data()) + ".out");
        if (p.how != aim::random_moment) {
            ++aimed;
            aimed_seen += s.saw_temporary;
            ::inotify_rm_watch(notes, s.watch);
            slot_of_watch.erase(s.watch);
        }
        if (!fault.empty() && faults.size() < 10) faults.push_back("run " + std::to_string(s.run) + ": " + fault);
        std::filesystem::remove_all(s.dir);
        s.pid = -1;
        ++finished;
    };

    while (finished < runs) {
        for (slot& s : slots)
            if (s.pid < 0 && started < runs) start(s);
        // Sleep until the next random moment is due or a name appears.
        auto wake = clock_type::now() + std::chrono::milliseconds(2);
        for (const slot& s : slots)
            if (s.pid >= 0 && !s.sent && plans[s.run].how == aim::random_moment) wake = std::min(wake, s.kill_at);
        const auto wait = std::max(std::chrono::nanoseconds(0), std::chrono::nanoseconds(wake - clock_type::now()));
        timespec ts{static_cast<time_t>(wait.count() / 1000000000), static_cast<long>(wait.count() % 1000000000)};
        pollfd pfd{notes, POLLIN, 0};
        ::ppoll(&pfd, 1, &ts, nullptr);
        read_notes();
        const auto now = clock_type::now();
        for (slot& s : slots)
            if (s.pid >= 0 && plans[s.run].how == aim::random_moment && now >= s.kill_at) send(s);
        for (int status = 0;;) {
            const pid_t done = ::waitpid(-1, &status, WNOHANG);
            if (done <= 0) break;
            read_notes();  // the creation of its name was queued before it ended
            for (slot& s : slots)
                if (s.pid == done) finish(s, status);
        }
    }
    ::close(notes);

    EXPECT_EQ(faults, std::vector<std::string>{}) << "of " << runs << " runs";
    EXPECT_EQ(aimed_seen, aimed) << "an aimed run never showed its temporary name";
    EXPECT_GT(ended_by_signal, 0u);
    std::printf("%s: %zu runs, %zu at once, %zu ended by their signal, %zu aimed at the temporary name, typical run %lld us\n",
                c.name, runs, parallel, ended_by_signal, aimed, static_cast<long long>(typical.count()));
}

INSTANTIATE_TEST_SUITE_P(EachCommand, CliSignalStorm, ::testing::ValuesIn(commands),
                         [](const ::testing::TestParamInfo<command>& info) { return std::string(info.param.name); });

}  // namespace
