// The check command: options, one line per file in argument order, exit
// status, nothing on standard error; long argument lists; the window of files
// in flight and lines printed as soon as they are ready, watched through the
// preloaded shim, which logs every model file opened and can hold one open.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "builder.hpp"
#include "cli_helpers.hpp"
#include "kestrelmod/kestrelmod.hpp"

namespace {

using kt::scratch;

const std::string& usage = kt::usage_text;
const std::string no_file = "error: check needs at least one file\n";
const std::string bad_j = "error: -j needs a number from 1 to 1024\n";

// A model the check faults: a parts count without a table.
std::vector<std::uint8_t> damaged_container() {
    kt::image_builder b;
    const std::uint32_t root = b.node(km::type_headspot);
    b.root(root);
    b.set_u16(km::modeldef_field::numparts, 2);
    return b.container();
}

// The library's line for a path, which the tool must print byte for byte.
std::string line_of(const std::string& path) { return kestrelmod::check_line(path, kestrelmod::check_file(path)); }

struct files {
    scratch s;
    std::string good = s / "good.Z";
    std::string damaged = s / "damaged.Z";
    std::string missing = s / "missing.Z";
    files() {
        kt::spit(good, kt::two_node_container());
        kt::spit(damaged, damaged_container());
    }
};

TEST(CliCheck, LinesInArgumentOrderWithVerdict) {
    files f;
    // One line pinned literally; the others must be the library's own.
    EXPECT_EQ(line_of(f.damaged), "{\"file\": \"" + f.damaged +
                                      "\", \"ok\": false, \"problems\": [{\"kind\": \"table_cut\", \"message\": "
                                      "\"parts table address is 0, but the header counts 2 parts\"}]}\n");
    const std::vector<std::string> mixed = {f.good, f.damaged, f.missing, f.good, f.damaged};
    std::string expected;
    for (const std::string& p : mixed) expected += line_of(p);
    for (const std::vector<std::string>& threads : std::vector<std::vector<std::string>>{{}, {"-j", "1"}, {"-j3"}}) {
        std::vector<std::string> args = {"check"};
        args.insert(args.end(), threads.begin(), threads.end());
        args.insert(args.end(), mixed.begin(), mixed.end());
        kt::tool_result r = kt::run_tool(args);
        EXPECT_EQ(r.out, expected) << args.size();
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 1);
    }
    kt::tool_result ok = kt::run_tool({"check", f.good, f.good});
    EXPECT_EQ(ok.out, line_of(f.good) + line_of(f.good));
    EXPECT_EQ(ok.err, "");
    EXPECT_EQ(ok.status, 0);
}

// 150 references to texconfigs the model lacks: 100 listed, then "50 more".
std::vector<std::uint8_t> many_problems_container() {
    kt::image_builder b;
    const std::uint32_t dl = b.node(km::type_dl);
    b.root(dl);
    b.align(8);
    const std::uint32_t list = b.size();
    for (std::uint32_t i = 0; i < 150; ++i) b.display_list({kt::settimg(km::texconfig_ref_base + 10 + i)});
    b.display_list({kt::end_dl()});
    kt::dl_fields fields;
    fields.opagdl = list;
    b.set_rodata(dl, b.dl(fields));
    return b.container();
}

// check --text: a line per file and one per entry, the count including what
// an "N more" entry stands for, a summary, the exit status as without it.
TEST(CliCheck, TextForPeople) {
    files f;
    const std::string many = f.s / "many.Z";
    kt::spit(many, many_problems_container());
    const std::string odd = f.s / "odd\nname\t\x01.Z";
    kt::spit(odd, kt::two_node_container());
    const std::string odd_shown = f.s.path + "/odd\\nname\\t\\x01.Z";

    kt::tool_result r = kt::run_tool({"check", "--text", f.good, f.damaged, f.missing, many, odd});
    std::string many_lines = many + ": 150 problems\n";
    for (const kestrelmod::problem& p : kestrelmod::check_file(many))
        many_lines += "  bad_texconfig_ref: " + p.message + "\n";
    EXPECT_EQ(r.out, f.good + ": ok\n" +
                         f.damaged + ": 1 problem\n"
                         "  table_cut: parts table address is 0, but the header counts 2 parts\n" +
                         f.missing + ": 1 problem\n"
                         "  load: could not read '" + f.missing + "'\n" +
                         many_lines + odd_shown + ": ok\n"
                         "5 files, 3 with problems\n");
    EXPECT_NE(many_lines.find("  bad_texconfig_ref: 50 more\n"), std::string::npos);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 1);

    // A load message holding the name shows it the same way.
    const std::string gone = f.s / "gone\x7f.Z";
    r = kt::run_tool({"check", "-j", "2", "--text", "--", f.good, gone});
    EXPECT_EQ(r.out, f.good + ": ok\n" + f.s.path + "/gone\\x7f.Z: 1 problem\n  load: could not read '" + f.s.path +
                         "/gone\\x7f.Z'\n2 files, 1 with problems\n");
    EXPECT_EQ(r.status, 1);

    r = kt::run_tool({"check", "--text", f.good});
    EXPECT_EQ(r.out, f.good + ": ok\n1 file, 0 with problems\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(kt::run_tool({"check", "--text"}).err, no_file + usage);
}

TEST(CliCheck, OptionsBeforeTheFirstFile) {
    files f;
    const std::string good = line_of(f.good);
    // Relative names that exist nowhere, from a folder of their own.
    auto missing = [](const std::string& name) {
        return "{\"file\": \"" + name + "\", \"ok\": false, \"problems\": [{\"kind\": \"load\", \"message\": "
               "\"could not read '" + name + "'\"}]}\n";
    };
    struct option_case {
        std::vector<std::string> args;
        std::string out, err;
        int status;
    };
    const std::vector<option_case> cases = {
        {{"check"}, "", no_file + usage, 1},
        {{"check", "-j"}, "", bad_j + usage, 1},
        {{"check", "-j", "4"}, "", no_file + usage, 1},
        {{"check", "--"}, "", no_file + usage, 1},
        {{"check", "-j0", f.good}, "", bad_j + usage, 1},
        {{"check", "-j", "1025", f.good}, "", bad_j + usage, 1},
        {{"check", "-j", "12x", f.good}, "", bad_j + usage, 1},
        {{"check", "-j", "+4", f.good}, "", bad_j + usage, 1},
        {{"check", "-j", "", f.good}, "", bad_j + usage, 1},
        {{"check", "-x", f.good}, "", usage, 1},
        {{"check", "--jobs=2", f.good}, "", usage, 1},
        {{"check", "-j1", "-k", f.good}, "", usage, 1},
        {{"check", "-j1024", f.good}, good, "", 0},
        {{"check", "-j", "1", "-j", "2", f.good}, good, "", 0},
        {{"check", "--", "-j"}, missing("-j"), "", 1},
        {{"check", "-j2", "--", "-", "--"}, missing("-") + missing("--"), "", 1},
        {{"check", "-"}, missing("-"), "", 1},
        {{"check", f.good, "-j", "2"}, good + missing("-j") + missing("2"), "", 1},
    };
    scratch cwd;
    for (const option_case& c : cases) {
        // Standard input holds a sound model: "-" must not read it.
        kt::tool_result r = kt::run_tool(c.args, kt::slurp(f.good), cwd.path);
        std::string shown;
        for (const std::string& a : c.args) shown += a + " ";
        EXPECT_EQ(r.out, c.out) << shown;
        EXPECT_EQ(r.err, c.err) << shown;
        EXPECT_EQ(r.status, c.status) << shown;
    }
}

// Thousands of arguments, on many threads and on one: the same lines in argument order.
TEST(CliCheck, LongArgumentLists) {
    files f;
    const std::array<std::string, 3> cycle = {f.good, f.damaged, f.missing};
    std::vector<std::string> paths;
    std::string expected;
    const std::array<std::string, 3> lines = {line_of(f.good), line_of(f.damaged), line_of(f.missing)};
    for (int i = 0; i < 2500; ++i) {
        paths.push_back(cycle[static_cast<std::size_t>(i % 7 % 3)]);
        expected += lines[static_cast<std::size_t>(i % 7 % 3)];
    }
    for (const char* threads : {"-j8", "-j1", "-j64"}) {
        std::vector<std::string> args = {"check", threads};
        args.insert(args.end(), paths.begin(), paths.end());
        kt::tool_result r = kt::run_tool(args);
        EXPECT_EQ(r.out, expected) << threads;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 1);
    }
}

std::vector<std::string> lines_in(const std::string& path) {
    std::vector<std::string> out;
    std::istringstream in(kt::slurp(path));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Polls until `done` holds or ten seconds pass.
bool wait_for(const std::function<bool()>& done) {
    for (int i = 0; i < 1000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

std::string model_name(int i) {
    char b[16];
    std::snprintf(b, sizeof b, "f%02d.Z", i);
    return b;
}

// While the first file's open is held, files up to 2 x N places past it
// start and no file beyond them does; once released, every line comes out in
// order.
class CliCheckWindow : public testing::TestWithParam<int> {};

TEST_P(CliCheckWindow, NoFileStartsMoreThanTwiceTheThreadsPastTheOldestUnprinted) {
    const int threads = GetParam();
    scratch s;
    const std::string log = s / "opened", release = s / "release", out = s / "stdout";
    kt::spit(out, std::string());
    std::vector<std::string> args = {"check", "-j", std::to_string(threads)};
    std::string expected;
    const int count = 4 * threads + 6;
    for (int i = 0; i < count; ++i) {
        kt::spit(s / model_name(i), i % 2 ? damaged_container() : kt::two_node_container());
        args.push_back(s / model_name(i));
        expected += line_of(s / model_name(i));
    }
    const int window = 2 * threads;
    kt::tool_options opt;
    opt.env = kt::shim_env({"KESTRELMOD_SHIM_OPEN_LOG=" + log, "KESTRELMOD_SHIM_HOLD=/" + model_name(0),
                            "KESTRELMOD_SHIM_RELEASE=" + release});
    opt.stdout_file = out;
    std::vector<std::string> opened_while_held;
    std::string printed_while_held;
    opt.while_running = [&](pid_t) {
        // Every file inside the window starts: N - 1 threads are free to take them.
        wait_for([&] { return static_cast<int>(lines_in(log).size()) >= window; });
        // Time for a wrong implementation to start more.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        opened_while_held = lines_in(log);
        printed_while_held = kt::slurp(out);
        kt::spit(release, std::string());
    };
    kt::tool_result r = kt::run_tool(args, "", opt);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(kt::slurp(out), expected);
    std::vector<std::string> first_window;
    for (int i = 0; i < window; ++i) first_window.push_back(s / model_name(i));
    std::sort(opened_while_held.begin(), opened_while_held.end());
    EXPECT_EQ(opened_while_held, first_window);
    EXPECT_EQ(printed_while_held, "");  // the first line is not ready, so none is printed
    EXPECT_EQ(lines_in(log).size(), static_cast<std::size_t>(count));
}

INSTANTIATE_TEST_SUITE_P(Threads, CliCheckWindow, testing::Values(2, 3, 4),
                         [](const testing::TestParamInfo<int>& info) {
                             std::string name = "j";
                             name += std::to_string(info.param);
                             return name;
                         });

// -j asks for more threads than files and than twice the cores: while every
// open is held, each thread started waits on its first file, so the files
// opened count the threads, and the process has no others but its main one.
TEST(CliCheck, NoMoreThreadsThanTwiceTheCores) {
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
    const int most = 2 * CPU_COUNT(&set);
    scratch s;
    const std::string log = s / "opened", release = s / "release";
    std::vector<std::string> args = {"check", "-j", "1024"};
    const int count = 2 * most + 8;
    for (int i = 0; i < count; ++i) {
        kt::spit(s / model_name(i), kt::two_node_container());
        args.push_back(s / model_name(i));
    }
    kt::tool_options opt;
    opt.env = kt::shim_env(
        {"KESTRELMOD_SHIM_OPEN_LOG=" + log, "KESTRELMOD_SHIM_HOLD=.Z", "KESTRELMOD_SHIM_RELEASE=" + release});
    kt::spit(s / "stdout", std::string());
    opt.stdout_file = s / "stdout";
    std::size_t opened = 0, tasks = 0;
    opt.while_running = [&](pid_t pid) {
        wait_for([&] { return static_cast<int>(lines_in(log).size()) >= most; });
        // Time for a wrong implementation to start more.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        opened = lines_in(log).size();
        tasks = kt::entries("/proc/" + std::to_string(pid) + "/task").size();
        kt::spit(release, std::string());
    };
    kt::tool_result r = kt::run_tool(args, "", opt);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(lines_in(s / "stdout").size(), static_cast<std::size_t>(count));
    EXPECT_EQ(opened, static_cast<std::size_t>(most));
    EXPECT_EQ(tasks, static_cast<std::size_t>(most) + 1);
}

// A line comes out as soon as it and every line before it are done, while a
// later file is still being read.
TEST(CliCheck, EachLineAsSoonAsItAndThoseBeforeItAreDone) {
    scratch s;
    const std::string log = s / "opened", release = s / "release", out = s / "stdout";
    kt::spit(out, std::string());
    for (int i = 0; i < 3; ++i) kt::spit(s / model_name(i), kt::two_node_container());
    kt::tool_options opt;
    opt.env = kt::shim_env({"KESTRELMOD_SHIM_OPEN_LOG=" + log, "KESTRELMOD_SHIM_HOLD=/" + model_name(1),
                            "KESTRELMOD_SHIM_RELEASE=" + release});
    opt.stdout_file = out;
    std::string printed_while_held;
    opt.while_running = [&](pid_t) {
        wait_for([&] { return !kt::slurp(out).empty(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        printed_while_held = kt::slurp(out);
        kt::spit(release, std::string());
    };
    kt::tool_result r = kt::run_tool({"check", "-j2", s / model_name(0), s / model_name(1), s / model_name(2)}, "", opt);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(printed_while_held, line_of(s / model_name(0)));
    EXPECT_EQ(kt::slurp(out), line_of(s / model_name(0)) + line_of(s / model_name(1)) + line_of(s / model_name(2)));
}

// What the tool itself writes from the example, through edit (each example
// request), set-texture (a picture textures exported, put back) and the
// example generator, checks ok.
TEST(CliCheck, WrittenModelsCheckOk) {
    scratch s;
    const std::string source = KESTRELMOD_SOURCE_DIR;
    const std::string example = source + "/examples/head.Z";
    std::vector<std::string> args = {"check", example};
    for (const char* request : {"add_hat_toggle", "rebind_texture", "set_texture_pointer"}) {
        const std::string out = s / (std::string(request) + ".Z");
        const kt::tool_result edited =
            kt::run_tool({"edit", example, out}, kt::slurp(source + "/examples/" + request + ".json"));
        ASSERT_EQ(edited.status, 0) << request << edited.out;
        args.push_back(out);
    }
    ASSERT_EQ(kt::run_tool({"textures", example, s / "pictures"}).status, 0);
    for (const kestrelmod::texture_info& t : kestrelmod::list_textures(*kestrelmod::load_file(example)->model)) {
        if (t.reason.empty()) {
            char name[32];
            std::snprintf(name, sizeof name, "texture-%02d.png", t.index);
            const std::string out = s / ("texture-" + std::to_string(t.index) + ".Z");
            const kt::tool_result put = kt::run_tool(
                {"set-texture", example, std::to_string(t.index), s / ("pictures/" + std::string(name)), out});
            ASSERT_EQ(put.status, 0) << put.out;
            args.push_back(out);
        }
    }
    ASSERT_GE(args.size(), 6u);
    const kt::tool_result r = kt::run_tool(args);
    std::string expected;
    for (std::size_t i = 1; i < args.size(); ++i)
        expected += "{\"file\": \"" + args[i] + "\", \"ok\": true, \"problems\": []}\n";
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

// Run under ThreadSanitizer by CI: the tool's own threads over many files,
// and the library's check of one model shared by several threads.
TEST(ApiThreads, CheckCommandOverManyFilesOnManyThreads) {
    files f;
    std::vector<std::string> args = {"check", "-j", "8"};
    std::string expected;
    for (int i = 0; i < 300; ++i) {
        const std::string& p = i % 5 == 0 ? f.damaged : i % 11 == 0 ? f.missing : f.good;
        args.push_back(p);
        expected += line_of(p);
    }
    kt::tool_result r = kt::run_tool(args);
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 1);
}

TEST(ApiThreads, OneModelCheckedFromManyThreads) {
    files f;
    kestrelmod::load_result shared = kestrelmod::load_file(f.damaged);
    ASSERT_TRUE(shared);
    const std::string expected = kestrelmod::check_line("d.Z", kestrelmod::check_problems(*shared->model));
    const std::string expected_file = line_of(f.good);
    std::array<int, 6> failures{};
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < failures.size(); ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 30; ++round) {
                if (kestrelmod::check_line("d.Z", kestrelmod::check_problems(*shared->model)) != expected) ++failures[t];
                if (line_of(f.good) != expected_file) ++failures[t];
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures, (std::array<int, 6>{}));
}

}  // namespace
