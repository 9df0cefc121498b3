// The tool's own streams and writes failing under it: standard output that
// cannot be written, standard input that cannot be read, fsync failing or
// stalling (through a preloaded shim), signals while the temporary file
// exists; and the --help, -h and --version forms.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "builder.hpp"
#include "cli_helpers.hpp"

namespace {

const std::string& usage = kt::usage_text;

const std::string toggle_request = R"({"ops": [{"op": "add_toggle", "part_name": "HAT", "child_node_id": 1}]})";
const std::string write_failed = "{\"status\": \"error\", \"error\": \"could not write output file\"}\n";

using kt::scratch;

// A model with a root and one child, so the toggle request applies.
std::string model_in(const scratch& s) {
    const std::string path = s / "in.Z";
    kt::spit(path, kt::two_node_container());
    return path;
}

using kt::has_temporary;
using kt::shim_env;

TEST(CliForms, HelpAndVersionAsTheOnlyArgument) {
    struct form {
        std::vector<std::string> args;
        std::string out, err;
        int status;
    };
    const std::vector<form> forms = {
        {{"--help"}, usage, "", 0},
        {{"-h"}, usage, "", 0},
        {{"--version"}, "kestrelmod 3.0.0\n", "", 0},
        {{}, "", usage, 1},  // no argument: usage as an error, as before
        {{"--version", "x"}, "", "error: could not read 'x'\n", 1},
    };
    for (const form& f : forms) {
        kt::tool_result r = kt::run_tool(f.args);
        const std::string name = f.args.empty() ? "(none)" : f.args[0];
        EXPECT_EQ(r.out, f.out) << name;
        EXPECT_EQ(r.err, f.err) << name;
        EXPECT_EQ(r.status, f.status) << name;
    }
    // Not the only argument: an unknown command word like any other.
    scratch s;
    const std::string in = model_in(s);
    kt::tool_result r = kt::run_tool({"--help", in});
    EXPECT_EQ(r.err, "error: unknown command '--help'\n" + usage);
    EXPECT_EQ(r.status, 1);
}

TEST(CliStreams, UnwritableStandardOutputFailsEveryCommand) {
    scratch s;
    const std::string in = model_in(s);
    struct run {
        const char* what;
        std::vector<std::string> args;
        std::string input;
        bool writes_file;
    };
    const std::vector<run> runs = {
        {"inspect", {"inspect", in}, "", false},
        {"validate", {"validate", in}, "", false},
        {"edit", {"edit", in, s / "out.Z"}, toggle_request, true},
        {"refused edit", {"edit", in, s / "none.Z"}, R"({"ops": []})", false},
        {"textures", {"textures", in, s / "pics"}, "", true},
        {"refused set-texture", {"set-texture", in, "0", s / "none.png", s / "none.Z"}, "", false},
        {"check", {"check", "-j2", in, in, in}, "", false},
        {"help", {"--help"}, "", false},
        {"version", {"--version"}, "", false},
    };
    // A node of the full device, made here rather than borrowed from /dev.
    scratch dev;
    const std::string full = dev / "full";
    if (::mknod(full.c_str(), S_IFCHR | 0600, ::makedev(1, 7)) != 0)
        GTEST_SKIP() << "cannot make a device node here: " << std::strerror(errno);
    for (const run& c : runs) {
        kt::tool_options opt;
        opt.stdout_file = full;
        kt::tool_result r = kt::run_tool(c.args, c.input, opt);
        EXPECT_EQ(r.err, "error: could not write standard output\n") << c.what;
        EXPECT_EQ(r.status, 1) << c.what;
    }
    // The edit's file was written before its status object failed: it stays.
    EXPECT_EQ(kt::entries(s.path), (std::vector<std::string>{"in.Z", "out.Z", "pics"}));
    EXPECT_EQ(kt::entries(s / "pics"), std::vector<std::string>{"index.html"});
    kt::tool_result back = kt::run_tool({"validate", s / "out.Z"});
    EXPECT_NE(back.out.find("\"HAT\": { \"present\": true"), std::string::npos) << back.out;
}

TEST(CliStreams, ClosedPipeStillEndsTheRunBySigpipe) {
    scratch s;
    const std::string in = model_in(s);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);  // nobody reads
    kt::tool_options opt;
    opt.stdout_file = "/dev/fd/" + std::to_string(fds[1]);
    kt::tool_result r = kt::run_tool({"inspect", in}, "", opt);
    ::close(fds[1]);
    EXPECT_EQ(r.signal, SIGPIPE);
    EXPECT_EQ(r.err, "");
}

TEST(CliStreams, UnreadableRequestWritesNothing) {
    scratch s;
    const std::string in = model_in(s);
    kt::tool_options opt;
    opt.stdin_unreadable = true;
    kt::tool_result r = kt::run_tool({"edit", in, s / "out.Z"}, toggle_request, opt);
    EXPECT_EQ(r.out, "{\"status\": \"error\", \"error\": \"could not read edit request\"}\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(kt::entries(s.path), std::vector<std::string>{"in.Z"});
}

// A model file whose reading fails partway through its stream cannot be
// read, for one command as for check; it is not called damaged
// (catches: a read failing mid-stream reported as "decompression failed").
TEST(CliStreams, ModelFileWhoseReadFailsMidStreamCannotBeRead) {
    scratch s;
    const std::string in = model_in(s);
    ASSERT_GT(kt::slurp(in).size(), 20u);
    kt::tool_options opt;
    opt.env = shim_env({"KESTRELMOD_SHIM_FAIL_READ_AFTER=12"});  // the header and 7 bytes of the stream
    kt::tool_result r = kt::run_tool({"inspect", in}, "", opt);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: could not read '" + in + "'\n");
    EXPECT_EQ(r.status, 1);
    r = kt::run_tool({"check", in}, "", opt);
    EXPECT_EQ(r.out, "{\"file\": \"" + in + "\", \"ok\": false, \"problems\": [{\"kind\": \"load\", \"message\": \"could not read '" + in + "'\"}]}\n");
    EXPECT_EQ(r.status, 1);
    // Read whole, the same file is sound.
    EXPECT_EQ(kt::run_tool({"inspect", in}).status, 0);
}

TEST(CliWrites, FailedFsyncOfTheTemporaryKeepsThePreviousOutput) {
    scratch s;
    const std::string in = model_in(s);
    const std::string out = s / "out.Z";
    const std::string previous = "previous output, kept byte for byte\n";
    kt::spit(out, previous);
    kt::tool_options opt;
    opt.env = shim_env({"KESTRELMOD_SHIM_FAIL_FSYNC=file"});
    kt::tool_result r = kt::run_tool({"edit", in, out}, toggle_request, opt);
    EXPECT_EQ(r.out, write_failed);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(kt::slurp(out), previous);
    EXPECT_FALSE(has_temporary(s.path)) << "a temporary file was left behind";
}

TEST(CliWrites, FailedDirectorySyncIsAWriteFailureWithTheNewFileInPlace) {
    scratch s;
    const std::string in = model_in(s);
    kt::tool_result good = kt::run_tool({"edit", in, s / "good.Z"}, toggle_request);
    ASSERT_EQ(good.status, 0) << good.out << good.err;

    kt::spit(s / "out.Z", std::string("old"));
    kt::tool_options opt;
    opt.env = shim_env({"KESTRELMOD_SHIM_FAIL_FSYNC=dir"});
    kt::tool_result r = kt::run_tool({"edit", in, s / "out.Z"}, toggle_request, opt);
    EXPECT_EQ(r.out, write_failed);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(kt::slurp(s / "out.Z"), kt::slurp(s / "good.Z")) << "the renamed file stays";
    EXPECT_FALSE(has_temporary(s.path));
}

// The folder synced after the rename is the output's, wherever the tool runs.
// Seeded: the working folder (".") synced in its place.
TEST(CliWrites, TheOutputsFolderIsSyncedAfterTheRename) {
    scratch s;
    const std::string in = model_in(s);
    ASSERT_EQ(::mkdir((s / "work").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((s / "out").c_str(), 0755), 0);
    kt::tool_options opt;
    opt.cwd = s / "work";
    opt.env = shim_env({"KESTRELMOD_SHIM_SYNC_LOG=" + (s / "syncs")});
    kt::tool_result r = kt::run_tool({"edit", in, s / "out/new.Z"}, toggle_request, opt);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string out_folder = std::filesystem::canonical(s / "out").string();
    EXPECT_EQ(kt::slurp(s / "syncs"), out_folder + "\n");
}

// The shim stalls the temporary file's fsync; the signal arrives while the
// temporary file exists, and the run must end by that signal without it.
class CliSignals : public ::testing::TestWithParam<int> {};

// Waits (up to 10 s) for the tool's temporary file in `dir`, then sends `sig`.
std::function<void(pid_t)> signal_once_temporary_exists(const std::string& dir, int sig, bool& saw_temporary) {
    return [&dir, sig, &saw_temporary](pid_t pid) {
        for (int i = 0; i < 2000 && !saw_temporary; ++i) {
            saw_temporary = has_temporary(dir);
            if (!saw_temporary) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ::kill(pid, sig);
    };
}

TEST_P(CliSignals, RemoveTheTemporaryFileAndEndTheRun) {
    const int sig = GetParam();
    scratch s;
    const std::string in = model_in(s);
    const std::string out = s / "out.Z";
    kt::spit(out, std::string("previous"));
    kt::tool_options opt;
    opt.env = shim_env({"KESTRELMOD_SHIM_FSYNC_SLEEP=20"});
    bool saw_temporary = false;
    opt.while_running = signal_once_temporary_exists(s.path, sig, saw_temporary);
    kt::tool_result r = kt::run_tool({"edit", in, out}, toggle_request, opt);
    EXPECT_TRUE(saw_temporary) << "the temporary file never appeared";
    EXPECT_EQ(r.signal, sig);
    EXPECT_FALSE(has_temporary(s.path)) << "the temporary file outlived the run";
    EXPECT_EQ(kt::slurp(out), "previous");
}

// Under nohup, or as a shell's background job, the signal is ignored when the
// tool starts: it must stay ignored, and the edit finishes.
TEST_P(CliSignals, IgnoredByTheCallerStayIgnored) {
    const int sig = GetParam();
    scratch s;
    const std::string in = model_in(s);
    const std::string out = s / "out.Z";
    kt::tool_options opt;
    opt.env = shim_env({"KESTRELMOD_SHIM_FSYNC_SLEEP=1"});
    opt.ignored_signals = {sig};
    bool saw_temporary = false;
    opt.while_running = signal_once_temporary_exists(s.path, sig, saw_temporary);
    kt::tool_result r = kt::run_tool({"edit", in, out}, toggle_request, opt);
    EXPECT_TRUE(saw_temporary) << "the temporary file never appeared";
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(has_temporary(s.path));
    EXPECT_EQ(kt::run_tool({"validate", out}).status, 0);
}

INSTANTIATE_TEST_SUITE_P(Each, CliSignals, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param == SIGINT ? "SIGINT" : info.param == SIGTERM ? "SIGTERM" : "SIGHUP");
                         });

}  // namespace
