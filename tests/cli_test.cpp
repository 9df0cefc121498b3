/*
 * Runs the command-line tool on small model files and compares its standard output, standard error
 * and exit status with exact text. Each test makes its own scratch directory and input files, so
 * the tests share no state and can run in any order. The first group covers runs refused for their
 * arguments or input, then reports that succeed, even on a model with a bad node. The second group
 * covers edit: the status object it prints, the file it writes, and a request that reaches it in
 * pieces.
 */
#include <gtest/gtest.h>

#include "builder.hpp"
#include "cli_helpers.hpp"

#include <sys/stat.h>

namespace {

const std::string& usage = kt::usage_text;

// A small valid model file in a scratch directory.
struct model_file {
    // Must stay the first member: dir and path are initialised from it, and members are
    // initialised in declaration order.
    kt::scratch space;
    std::string dir = space.path;
    std::string path = dir + "/head.Z";
    model_file() {
        kt::image_builder b;
        std::uint32_t root = b.node(km::type_headspot);
        b.set_rodata(root, b.headspot(1));
        b.root(root).skel(13);
        kt::spit(path, b.container());
    }
};

// One refused run. err is the whole of standard error, compared exactly; standard output must be
// empty in every case, so the table has no field for it.
struct cli_case {
    const char* what;
    std::vector<std::string> args;
    std::string err;
    int status;
};

TEST(Cli, ArgumentAndLoadFailures) {
    model_file m;
    std::string d = m.dir;
    kt::spit(d + "/empty.Z", std::string());
    // The explicit lengths keep the zero bytes: built from the bare literal, this string would
    // stop at two bytes and the gzip one at three.
    kt::spit(d + "/short.Z", std::string("\x11\x73\x00", 3));
    kt::spit(d + "/gzip.Z", std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00", 8));
    kt::image_builder tiny;
    // This image is packed properly, so the run gets through decompression and fails on the size
    // of the image instead.
    tiny.img.resize(20);
    kt::spit(d + "/tiny.Z", tiny.container());
    kt::image_builder broken;
    std::uint32_t root = broken.node(km::type_position);
    // The child link points 100 bytes past the end of the image. The image is 52 bytes here, so
    // the link leads to 52 + 100 = 152, the 0x98 in the expected message.
    broken.set_u32(root + kt::child_link, kt::addr(broken.size() + 100));
    broken.root(root);
    kt::spit(d + "/broken.Z", broken.container());
    const std::string unknown_frob = "error: unknown command 'frob'\n" + usage;

    // The cases also fix the order of the checks. Too few words give the usage text alone; next
    // the file is loaded, so a missing file is reported before an unknown word; the command name
    // is judged last.
    std::vector<cli_case> cases = {
        {"no arguments", {}, usage, 1},
        {"command word alone", {"inspect"}, usage, 1},
        {"unknown word, missing file", {"frobnicate", d + "/nope.Z"}, "error: could not read '" + d + "/nope.Z'\n", 1},
        {"unknown word, valid file", {"frobnicate", m.path}, "error: unknown command 'frobnicate'\n" + usage, 1},
        {"case matters", {"Inspect", m.path}, "error: unknown command 'Inspect'\n" + usage, 1},
        // Command names match whole, and only names in the command table.
        {"unknown word alone", {"frob"}, usage, 1},
        {"a command's start", {"insp", m.path}, "error: unknown command 'insp'\n" + usage, 1},
        {"a command and more", {"inspects", m.path}, "error: unknown command 'inspects'\n" + usage, 1},
        {"an option as the command", {"--refresh", m.path}, "error: unknown command '--refresh'\n" + usage, 1},
        {"node errors before the unknown word", {"frob", d + "/broken.Z"},
         "error: node at 0x98 extends past EOF\n" + unknown_frob, 1},
        {"pack alone", {"pack"}, usage, 1},
        {"unpack's option alone", {"unpack", "--refresh"}, usage, 1},
        // Taken as the input file by a command without that option.
        {"another command's option", {"inspect", "--refresh", m.path}, "error: could not read '--refresh'\n", 1},
        {"empty file", {"inspect", d + "/empty.Z"}, "error: could not read '" + d + "/empty.Z'\n", 1},
        {"directory", {"inspect", d}, "error: could not read '" + d + "'\n", 1},
        {"three bytes", {"validate", d + "/short.Z"}, "error: decompression failed\n", 1},
        {"gzip file", {"inspect", d + "/gzip.Z"},
         "error: not a KX compressed file (magic=0x1f8b)\nerror: decompression failed\n", 1},
        {"image of 20 bytes", {"inspect", d + "/tiny.Z"}, "error: file too small for modeldef (20 bytes)\n", 1},
        {"edit without output", {"edit", m.path}, "error: edit requires output path\n", 1},
        {"edit onto its input", {"edit", m.path, m.path}, "error: output path must differ from input (safety)\n", 1},
    };
    for (const auto& c : cases) {
        // Every case gets a well-formed request with no operations, so the edit cases can only
        // fail on their paths.
        auto r = kt::run_tool(c.args, "{\"ops\": []}");
        EXPECT_EQ(r.err, c.err) << c.what;
        EXPECT_EQ(r.out, "") << c.what;
        EXPECT_EQ(r.status, c.status) << c.what;
    }
}

TEST(Cli, ReportsShowTheDisplayNameAndIgnoreExtraArguments) {
    model_file m;
    auto plain = kt::run_tool({"validate", m.path});
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(plain.err, "");
    EXPECT_NE(plain.out.find("  \"file\": \"head.Z\",\n"), std::string::npos) << plain.out;

    auto extra = kt::run_tool({"validate", m.path, "a", "b", "c"});
    EXPECT_EQ(extra.out, plain.out);
    EXPECT_EQ(extra.status, 0);

    // Run from inside the directory with a bare name; output equal to that of the absolute path
    // shows that the report does not depend on how the input was spelled.
    auto relative = kt::run_tool({"validate", "head.Z"}, "", m.dir);
    EXPECT_EQ(relative.out, plain.out);

    // A name with bytes JSON cannot hold raw is escaped in the report.
    std::string odd = m.dir + "/a\"b\\c\td.Z";
    kt::spit(odd, kt::slurp(m.path));
    auto escaped = kt::run_tool({"inspect", odd});
    EXPECT_EQ(escaped.status, 0);
    EXPECT_NE(escaped.out.find("  \"file\": \"a\\\"b\\\\c\\td.Z\",\n"), std::string::npos) << escaped.out;
}

// The same dangling child link ends a run with status 1 when the command is unknown; inspect
// prints the error but still exits with 0.
TEST(Cli, NodeErrorsDoNotStopTheReport) {
    model_file m;
    kt::image_builder b;
    std::uint32_t root = b.node(km::type_position);
    b.set_u32(root + kt::child_link, kt::addr(b.size() + 100));
    b.root(root);
    std::string path = m.dir + "/broken.Z";
    kt::spit(path, b.container());
    auto r = kt::run_tool({"inspect", path});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "error: node at 0x98 extends past EOF\n");
    // Checking both ends shows that the report was opened and closed, not cut off at the bad node.
    EXPECT_EQ(r.out.substr(0, 2), "{\n");
    EXPECT_EQ(r.out.substr(r.out.size() - 2), "}\n");
}

}  // namespace

namespace {

struct status_case {
    const char* what;
    std::string input;   // as given, run from the scratch directory
    std::string output;  // as given
    std::string shown;   // "output_file" as printed
};

// The status names the output path exactly as given (escaped for JSON), and
// the embedded report names the input by its display name.
TEST(CliEdit, StatusNamesTheOutputAsGivenAndTheInputByDisplayName) {
    model_file m;
    ::mkdir((m.dir + "/sub").c_str(), 0755);
    ::mkdir((m.dir + "/out dir").c_str(), 0755);
    // The folders made above must exist: paths such as ./sub/../o2.Z resolve only if sub is there.
    // Every input spelling leads to the same head.Z.
    const std::vector<status_case> cases = {
        {"both bare", "head.Z", "out.Z", "\"out.Z\""},
        {"dot segments kept", "./head.Z", "./sub/../o2.Z", "\"./sub/../o2.Z\""},
        {"absolute output", "sub/../head.Z", m.dir + "/o3.Z", "\"" + m.dir + "/o3.Z\""},
        {"absolute input, space in the output", m.path, "out dir/o 4.Z", "\"out dir/o 4.Z\""},
        {"quote in the output", "head.Z", "q\"5.Z", "\"q\\\"5.Z\""},
    };
    const std::string request = "{\"ops\": [{\"op\": \"add_toggle\", \"part_name\": \"HAT\", \"child_node_id\": 0}]}";
    for (const status_case& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = kt::run_tool({"edit", c.input, c.output}, request, m.dir);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        const std::string head = "{\"status\": \"ok\", \"output_file\": " + c.shown + ", \"model\": {\n  \"file\": \"head.Z\",\n";
        EXPECT_EQ(r.out.substr(0, head.size()), head);
        // The tool ran inside m.dir but this process did not, so a relative output has to be
        // joined to that directory before it is read.
        const std::string written = c.output[0] == '/' ? c.output : m.dir + "/" + c.output;
        EXPECT_EQ(kt::slurp(written).substr(0, 2), std::string("\x11\x73", 2));
    }
}

// A request that arrives through a pipe in pieces, with pauses between them,
// is read whole: cut in the middle of a number, reading only the first piece
// would store 3355 and still succeed.
TEST(CliEdit, RequestFromAPipeInPiecesIsReadWhole) {
    // The request names texconfig 4 and node 5, which the one-node model of the other tests does
    // not have.
    const std::string model = std::string(KESTRELMOD_SOURCE_DIR) + "/examples/head.Z";
    kt::scratch dir;
    // Joined, the pieces form one request with two operations. The first cut splits 33554432 into
    // 3355 and 4432, the last splits the word add_toggle.
    const std::vector<std::string> pieces = {
        "{\"ops\": [{\"op\": \"set_texconfig_ptr\", \"texconfig_index\": 4, \"ptr_raw\": 3355",
        "4432}",
        ", {\"op\": \"add_to",
        "ggle\", \"part_name\": \"HAT\", \"child_node_id\": 5}]}\n",
    };
    auto r = kt::run_tool_piped({"edit", model, dir / "out.Z"}, pieces, 150);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.err, "");
    // The trailing comma ends the number, so neither 3355 nor a longer value can match.
    EXPECT_NE(r.out.find("\"ptr_raw\": 33554432,"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"part_name\": \"HAT\""), std::string::npos) << r.out;
    // The status could merely echo the request; inspecting the written file shows that the full
    // number was stored.
    auto back = kt::run_tool({"inspect", dir / "out.Z"});
    EXPECT_NE(back.out.find("\"ptr_raw\": 33554432,"), std::string::npos);
}

}  // namespace
