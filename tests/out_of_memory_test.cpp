// Out of memory at every allocation of a run: the tool built with a failing
// operator new (tests/shim/fail_alloc.cpp) is run once per allocation the
// command makes, failing that one. Each run ends with exit status 1 and the
// failing step's own message (could not read, decompression failed,
// compression failed) or "error: out of memory", writes nothing, leaves no
// temporary file and, under AddressSanitizer, leaks nothing.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "cli_helpers.hpp"

namespace {

using kt::scratch;

const std::string example = std::string(KESTRELMOD_SOURCE_DIR) + "/examples/head.Z";

struct oom_case {
    const char* name;
    std::vector<std::string> args;  // "IN", "OUT" and "PNG" stand for paths made per run
    std::string input;
    std::set<std::string> own_messages;  // every one of them is met at some allocation
};

void PrintTo(const oom_case& c, std::ostream* os) { *os << c.name; }

std::string status_error(const std::string& message) {
    return "{\"status\": \"error\", \"error\": \"" + message + "\"}\n";
}

// Names in a folder and below it that a write in progress would leave.
bool holds_temporary(const std::string& dir) {
    for (const std::string& n : kt::entries(dir))
        if (n.rfind(".kestrelmod-", 0) == 0) return true;
    return false;
}

class OutOfMemory : public testing::TestWithParam<oom_case> {};

TEST_P(OutOfMemory, AtEveryAllocationAnExitWithItsMessage) {
    const oom_case& c = GetParam();
    scratch s;
    kt::spit(s / "in.Z", kt::slurp(example));
    // A picture the texture takes: the one the tool itself writes for it.
    ASSERT_EQ(kt::run_tool({"textures", s / "in.Z", s / "pictures"}).status, 0);
    const std::string input_path = s / "in.Z";
    auto args_for = [&](const std::string& run) {
        std::vector<std::string> out;
        for (const std::string& a : c.args)
            out.push_back(a == "IN" ? input_path : a == "OUT" ? s / run : a == "PNG" ? s / "pictures/texture-00.png" : a);
        return out;
    };

    // The run that succeeds, counting its allocations.
    kt::tool_options counting;
    counting.binary = KESTRELMOD_FAIL_ALLOC_BIN;
    counting.env = {"KESTRELMOD_COUNT_ALLOC=" + s / "count"};
    kt::tool_result good = kt::run_tool(args_for("good"), c.input, counting);
    ASSERT_EQ(good.status, 0) << good.out << good.err;
    const long allocations = std::stol(kt::slurp(s / "count"));
    ASSERT_GT(allocations, 5);

    const std::set<std::string> load_lines = {"error: could not read '" + input_path + "'\n",
                                              "error: decompression failed\n", "error: out of memory\n"};
    std::set<std::string> met;
    for (long n = 1; n <= allocations; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(allocations));
        const std::string run = "run" + std::to_string(n);
        kt::tool_options failing;
        failing.binary = KESTRELMOD_FAIL_ALLOC_BIN;
        failing.env = {"KESTRELMOD_FAIL_ALLOC=" + std::to_string(n)};
        kt::tool_result r = kt::run_tool(args_for(run), c.input, failing);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        if (r.status == 0) continue;  // this allocation's failure was recovered from
        if (r.out.empty()) {
            EXPECT_EQ(load_lines.count(r.err), 1u) << r.err;
            if (r.err.find("could not read") != std::string::npos) met.insert("could not read");
            if (r.err.find("decompression failed") != std::string::npos) met.insert("decompression failed");
            if (r.err.find("out of memory") != std::string::npos) met.insert("out of memory");
        } else {
            EXPECT_EQ(r.out, status_error("compression failed"));
            EXPECT_EQ(r.err, "");
            met.insert("compression failed");
        }
        // Nothing written: no output, and no temporary file beside it.
        const std::string out = s / run;
        EXPECT_NE(::access(out.c_str(), F_OK), 0) << "an output was written";
        EXPECT_FALSE(holds_temporary(s.path));
    }
    for (const std::string& m : c.own_messages) EXPECT_EQ(met.count(m), 1u) << "never met: " << m;
    EXPECT_EQ(met.count("out of memory"), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Tool, OutOfMemory,
    testing::Values(
        oom_case{"Load", {"validate", "IN"}, "", {"decompression failed"}},
        oom_case{"Edit",
                 {"edit", "IN", "OUT"},
                 R"({"ops": [{"op": "add_toggle", "part_name": "HAT", "parent_node_id": 1, "child_node_id": 4}]})",
                 {"decompression failed", "compression failed"}},
        oom_case{"SetTexture", {"set-texture", "IN", "0", "PNG", "OUT"}, "", {"compression failed"}},
        oom_case{"Textures", {"textures", "IN", "OUT"}, "", {}}),
    [](const testing::TestParamInfo<oom_case>& i) { return std::string(i.param.name); });

}  // namespace
