// The public API as a program using the installed library sees it: loading
// with its errors and diagnostics, reports, edits, saving, and two threads
// working on their own models at once.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "builder.hpp"
#include "cli_helpers.hpp"
#include "kestrelmod/kestrelmod.hpp"
#include "table_models.hpp"

namespace {

using kestrelmod::error_code;

const std::string example = std::string(KESTRELMOD_SOURCE_DIR) + "/examples/head.Z";
const std::string hat_request = R"({"ops": [{"op": "add_toggle", "part_name": "HAT", "child_node_id": 1}]})";

// A scratch directory under $TMPDIR (default /tmp), removed with its files
// when the test ends, failed or not.
struct scratch {
    std::string dir;
    scratch() {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kestrelmod-api-XXXXXX";
        if (::mkdtemp(tmpl.data())) dir = tmpl;
    }
    ~scratch() {
        if (dir.empty()) return;
        for (const std::string& name : kt::entries(dir)) {
            const std::string path = dir + "/" + name;
            if (::unlink(path.c_str()) != 0) ::rmdir(path.c_str());
        }
        ::rmdir(dir.c_str());
    }
    std::string operator/(const std::string& name) const { return dir + "/" + name; }
};

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

TEST(ApiLoad, ErrorsAreValuesWithTheToolsMessages) {
    scratch s;
    kt::image_builder short_image;
    short_image.img.resize(20);
    struct load_case {
        const char* what;
        std::vector<std::uint8_t> file;
        error_code kind;
        std::uint32_t value;
        std::string message;
    };
    const std::vector<load_case> cases = {
        {"empty", {}, error_code::could_not_read, 0, "could not read '" + (s / "m.Z") + "'"},
        {"four bytes", {0x11, 0x73, 0, 0}, error_code::decompression_failed, 0, "decompression failed"},
        {"gzip", {0x1F, 0x8B, 8, 0, 0, 0}, error_code::wrong_magic, 0x1F8B,
         "not a KX compressed file (magic=0x1f8b)\ndecompression failed"},
        {"damaged stream", {0x11, 0x73, 0, 0, 10, 0xFF, 0xFF, 0xFF}, error_code::decompression_failed, 0,
         "decompression failed"},
        {"image of 20 bytes", short_image.container(), error_code::image_too_small, 20,
         "file too small for modeldef (20 bytes)"},
    };
    for (const load_case& c : cases) {
        kt::spit(s / "m.Z", c.file);
        for (bool from_path : {true, false}) {
            kestrelmod::load_result r = from_path ? kestrelmod::load_file(s / "m.Z") : kestrelmod::load_bytes(c.file);
            // Bytes in memory cannot be unreadable: an empty buffer is too short to unwrap.
            const bool empty_bytes = !from_path && c.file.empty();
            const error_code kind = empty_bytes ? error_code::decompression_failed : c.kind;
            ASSERT_FALSE(r) << c.what;
            EXPECT_EQ(r.error().code, kind) << c.what << (from_path ? " from path" : " from bytes");
            EXPECT_EQ(r.error().value, c.value) << c.what;
            EXPECT_EQ(r.error().message, empty_bytes ? "decompression failed" : c.message) << c.what;
        }
    }
    kestrelmod::load_result missing = kestrelmod::load_file(s / "missing.Z");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, error_code::could_not_read);
    EXPECT_EQ(missing.error().message, "could not read '" + (s / "missing.Z") + "'");
}

TEST(ApiLoad, NodeDiagnosticsComeInTheOrderMet) {
    // Root whose child record passes the image end, and whose next sibling
    // does too, further out: two diagnostics, child first.
    kt::image_builder b;
    std::uint32_t root = b.node(km::type_headspot);
    b.root(root);
    b.set_u32(root + kt::child_link, kt::addr(0x4000));
    b.set_u32(root + kt::next_link, kt::addr(0x5000));
    kestrelmod::load_result r = kestrelmod::load_bytes(b.container());
    ASSERT_TRUE(r);
    ASSERT_EQ(r->diagnostics.size(), 2u);
    EXPECT_EQ(r->diagnostics[0].kind, kestrelmod::diagnostic_kind::node_past_end);
    EXPECT_EQ(r->diagnostics[0].value, 0x4000u);
    EXPECT_EQ(kestrelmod::message(r->diagnostics[1]), "error: node at 0x5000 extends past EOF\n");
    EXPECT_EQ(kestrelmod::message(kestrelmod::diagnostic{kestrelmod::diagnostic_kind::too_many_nodes, 256}),
              "error: too many nodes (max 256)\n");
}

TEST(ApiReports, SameBytesAsTheTool) {
    kestrelmod::load_result r = kestrelmod::load_file(example);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->diagnostics.empty());
    EXPECT_EQ(kestrelmod::display_name(example), "head.Z");
    EXPECT_EQ(kestrelmod::display_name("dir/"), "");
    EXPECT_EQ(kestrelmod::inspect_report(*r->model, "head.Z"), kt::run_tool({"inspect", example}).out);
    EXPECT_EQ(kestrelmod::validate_report(*r->model, "head.Z"), kt::run_tool({"validate", example}).out);
}

TEST(ApiEdit, RefusalsCarryTheExactMessage) {
    kestrelmod::load_result r = kestrelmod::load_file(example);
    ASSERT_TRUE(r);
    struct edit_case {
        std::string request;
        std::string error;
    };
    const std::vector<edit_case> cases = {
        {R"({"ops": [{"op": "add_toggle", "child_node_id": 1}]})", "op 0: add_toggle requires part_name"},
        {R"({"ops": [{"op": "spin"}]})", "op 0: unknown op type 'spin'"},
        {std::string(kestrelmod::max_edit_request + 1, ' '), "edit request too large (max 65535 bytes)"},
    };
    for (const edit_case& c : cases) {
        kestrelmod::status e = kestrelmod::apply_edit(*r->model, c.request);
        ASSERT_FALSE(e);
        EXPECT_EQ(e.error().code, error_code::refused_edit);
        EXPECT_EQ(e.error().message, c.error);
    }
    const std::string before = kestrelmod::inspect_report(*r->model, "head.Z");
    EXPECT_EQ(before, kt::run_tool({"inspect", example}).out) << "refused edits changed the model";
    EXPECT_EQ(kestrelmod::status_error("op 0: \"x\""), "{\"status\": \"error\", \"error\": \"op 0: \\\"x\\\"\"}\n");
}

// An output is the input when both name one file, or are one name, even
// before the file exists.
// catches: a name not there yet taken as another file than itself
TEST(ApiSave, OutputIsInputByNameOrByFile) {
    scratch s;
    kt::spit(s / "a.Z", std::string("x"));
    ASSERT_EQ(::symlink("a.Z", (s / "b.Z").c_str()), 0);
    EXPECT_TRUE(kestrelmod::output_is_input(s / "new.Z", s / "new.Z"));
    EXPECT_TRUE(kestrelmod::output_is_input(s / "a.Z", s / "b.Z"));
    EXPECT_FALSE(kestrelmod::output_is_input(s / "a.Z", s / "new.Z"));
}

TEST(ApiSave, BytesAndFileMatchWhatTheToolWrites) {
    scratch s;
    kt::tool_result tool = kt::run_tool({"edit", example, s / "tool.Z"}, hat_request);
    ASSERT_EQ(tool.status, 0) << tool.out << tool.err;

    kestrelmod::load_result r = kestrelmod::load_file(example);
    ASSERT_TRUE(r);
    ASSERT_TRUE(kestrelmod::apply_edit(*r->model, hat_request));
    const std::string edited = kestrelmod::inspect_report(*r->model, "head.Z");
    kestrelmod::result<kestrelmod::saved> saved = kestrelmod::save_bytes(*r->model);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->bytes, bytes_of(kt::slurp(s / "tool.Z")));
    EXPECT_TRUE(saved->warnings.empty());
    // The report is made from the model as written; the model given is
    // left as it was (its parts in the order the edit left them).
    EXPECT_EQ(kestrelmod::status_ok(*saved->written, s / "tool.Z", "head.Z"), tool.out);
    EXPECT_NE(kestrelmod::status_ok(*r->model, s / "tool.Z", "head.Z"), tool.out);
    EXPECT_EQ(kestrelmod::inspect_report(*r->model, "head.Z"), edited);
    // Saving the model again gives the same bytes.
    kestrelmod::result<kestrelmod::saved> again = kestrelmod::save_bytes(*r->model);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->bytes, saved->bytes);

    // The callback sees the temporary file while it exists, then nullptr.
    struct seen {
        std::vector<std::string> paths;
        std::vector<bool> existed;
    } log;
    auto note = [](const char* path, void* context) {
        auto& l = *static_cast<seen*>(context);
        struct stat st {};
        l.paths.push_back(path ? path : "");
        l.existed.push_back(path && ::stat(path, &st) == 0);
    };
    // Saved a second time, unchanged: the same file again.
    EXPECT_TRUE(kestrelmod::save_file(*r->model, s / "lib.Z", note, &log));
    EXPECT_EQ(kt::slurp(s / "lib.Z"), kt::slurp(s / "tool.Z"));
    ASSERT_EQ(log.paths.size(), 2u);
    EXPECT_EQ(log.paths[0].rfind(s / ".kestrelmod-", 0), 0u) << log.paths[0];
    EXPECT_TRUE(log.existed[0]);
    EXPECT_EQ(log.paths[1], "");
    EXPECT_EQ(kt::entries(s.dir), (std::vector<std::string>{"lib.Z", "tool.Z"}));

    // A directory in the way of the rename: write_failed, no temporary left.
    ::mkdir((s / "taken").c_str(), 0755);
    kestrelmod::result<kestrelmod::saved> failed = kestrelmod::save_file(*r->model, s / "taken");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, error_code::write_failed);
    EXPECT_EQ(failed.error().message, "could not write output file");
    EXPECT_EQ(kt::entries(s.dir), (std::vector<std::string>{"lib.Z", "taken", "tool.Z"}));
}

// A model whose tables are longer than a written file holds is refused by
// every call that writes, with the limit it passed as the error's value, and
// nothing is written.
// catches: the refusal giving the texconfig limit for parts and the part limit for texconfigs
// catches: the texconfig limit blamed when only the parts pass theirs (`>=` for `>`)
TEST(ApiSave, TablesPastTheirCapacityAreRefusedWithTheirLimit) {
    struct capacity_case {
        const char* name;
        int ntex, nparts;
        std::int64_t value;
        const char* message;
    };
    const std::vector<capacity_case> cases = {
        {"65 texconfigs", 65, 1, 64, "model has 65 texconfigs; a written file holds at most 64"},
        {"33 parts", 2, 33, 32, "model has 33 parts; a written file holds at most 32"},
        {"64 texconfigs, 33 parts", 64, 33, 32, "model has 33 parts; a written file holds at most 32"},
        {"both past: texconfigs first", 300, 40, 64, "model has 300 texconfigs; a written file holds at most 64"},
    };
    const std::vector<std::uint8_t> png =
        *kestrelmod::png_encode(kestrelmod::pixels{4, 4, 4, std::vector<std::uint8_t>(64, 0x80)});
    for (const capacity_case& c : cases) {
        SCOPED_TRACE(c.name);
        scratch s;
        kt::spit(s / "tex.png", png);
        kestrelmod::load_result r = kestrelmod::load_bytes(kt::long_tables(c.ntex, c.nparts));
        ASSERT_TRUE(r);
        kestrelmod::model& m = *r->model;
        const auto refused = [&](const kestrelmod::error& e, const char* call) {
            EXPECT_EQ(e.code, error_code::table_full) << call;
            EXPECT_EQ(e.value, c.value) << call;
            EXPECT_EQ(e.message, c.message) << call;
        };
        kestrelmod::result<kestrelmod::saved> saved = kestrelmod::save_bytes(m);
        ASSERT_FALSE(saved);
        refused(saved.error(), "save_bytes");
        kestrelmod::result<kestrelmod::saved> file = kestrelmod::save_file(m, s / "out.Z");
        ASSERT_FALSE(file);
        refused(file.error(), "save_file");
        kestrelmod::folder_result folder = kestrelmod::unpack(m, "m.Z", s / "dir");
        ASSERT_FALSE(folder);
        refused(folder.error(), "unpack");
        kestrelmod::status set = kestrelmod::set_texture(m, 0, "tex.png", png);
        ASSERT_FALSE(set);
        refused(set.error(), "set_texture");
        set = kestrelmod::set_texture_file(m, 0, s / "tex.png");
        ASSERT_FALSE(set);
        refused(set.error(), "set_texture_file");
        EXPECT_EQ(kt::entries(s.dir), std::vector<std::string>{"tex.png"});
    }
    // Tables that fit are written.
    kestrelmod::load_result fits = kestrelmod::load_bytes(kt::long_tables(64, 32));
    ASSERT_TRUE(fits);
    EXPECT_TRUE(kestrelmod::save_bytes(*fits->model));
}

// Two threads, each loading, editing and saving its own model over and over,
// and both reporting on one model they share without changing it; every round
// must give what a single thread gives. Run under the thread sanitizer in CI.
TEST(ApiThreads, TwoThreadsEachWithTheirOwnModel) {
    scratch s;
    const std::vector<std::uint8_t> built = kt::two_node_container();

    struct job {
        std::string out;
        std::vector<std::uint8_t> expected;
        bool from_file;
        int failures = 0;
    };
    auto once = [&](bool from_file, const std::string& out) -> std::vector<std::uint8_t> {
        kestrelmod::load_result r = from_file ? kestrelmod::load_file(example) : kestrelmod::load_bytes(built);
        if (!r || !kestrelmod::apply_edit(*r->model, hat_request)) return {};
        if (!kestrelmod::save_file(*r->model, out)) return {};
        (void)kestrelmod::validate_report(*r->model, "m.Z");
        return bytes_of(kt::slurp(out));
    };
    kestrelmod::load_result shared = kestrelmod::load_file(example);
    ASSERT_TRUE(shared);
    const kestrelmod::model& common = *shared->model;
    const std::string common_report = kestrelmod::inspect_report(common, "head.Z");
    std::array<job, 2> jobs{job{s / "a.Z", {}, true}, job{s / "b.Z", {}, false}};
    for (job& j : jobs) {
        j.expected = once(j.from_file, j.out);
        ASSERT_FALSE(j.expected.empty());
    }
    ASSERT_NE(jobs[0].expected, jobs[1].expected);
    auto work = [&](job& j) {
        for (int round = 0; round < 20; ++round) {
            if (once(j.from_file, j.out) != j.expected) ++j.failures;
            if (kestrelmod::inspect_report(common, "head.Z") != common_report) ++j.failures;
        }
    };
    std::thread first(work, std::ref(jobs[0]));
    std::thread second(work, std::ref(jobs[1]));
    first.join();
    second.join();
    EXPECT_EQ(jobs[0].failures, 0);
    EXPECT_EQ(jobs[1].failures, 0);
}

}  // namespace

namespace {

// The texture functions agree with the tool: the same listing and pictures,
// pixels that go through PNG and back into the same texels, and the same
// refusals for a texture that cannot be shown.
TEST(ApiTextures, SameResultsAsTheToolAndPixelsRoundTrip) {
    kt::scratch s;
    kestrelmod::load_result r = kestrelmod::load_file(example);
    ASSERT_TRUE(r);
    kestrelmod::model& m = *r->model;

    kt::tool_result tool = kt::run_tool({"textures", example, s / "tool"});
    ASSERT_EQ(tool.status, 0) << tool.err;
    kestrelmod::folder_result lib = kestrelmod::write_textures(m, "head.Z", s / "tool");
    ASSERT_TRUE(lib) << lib.error().message;
    EXPECT_EQ(*lib, tool.out);
    EXPECT_EQ(kestrelmod::overview_page(m, "head.Z"), kt::slurp(s / "tool/index.html"));

    const std::vector<kestrelmod::texture_info> list = kestrelmod::list_textures(m);
    ASSERT_EQ(list.size(), 5u);
    EXPECT_EQ(list[4].reason, "not embedded");
    EXPECT_FALSE(kestrelmod::decode_texture(m, 4));
    EXPECT_FALSE(kestrelmod::decode_texture(m, 5)) << "past the table";
    kestrelmod::status refusal = kestrelmod::encode_texture(m, 4, {});
    ASSERT_FALSE(refusal);
    EXPECT_EQ(refusal.error().code, error_code::refused_texture);
    EXPECT_EQ(refusal.error().value, 4);
    EXPECT_EQ(refusal.error().message, "not embedded");
    EXPECT_EQ(kestrelmod::encode_texture(m, 5, {}).error().code, error_code::no_such_entry);

    const std::string before = kestrelmod::inspect_report(m, "head.Z");
    for (const kestrelmod::texture_info& t : list) {
        if (!t.reason.empty()) continue;
        SCOPED_TRACE(t.format);
        std::optional<kestrelmod::pixels> px = kestrelmod::decode_texture(m, t.index);
        ASSERT_TRUE(px);
        EXPECT_EQ(px->width, t.width);
        std::optional<std::vector<std::uint8_t>> png = kestrelmod::png_encode(*px);
        ASSERT_TRUE(png);
        EXPECT_EQ(*png, bytes_of(kt::slurp(s / ("tool/texture-0" + std::to_string(t.index) + ".png"))));
        std::optional<kestrelmod::pixels> rgba = kestrelmod::png_decode(*png);
        ASSERT_TRUE(rgba);
        EXPECT_EQ(rgba->channels, 4u);
        EXPECT_EQ(kestrelmod::encode_texture(m, t.index, std::vector<std::uint8_t>(3)).error().message,
                  "pixels are not the texture's size");
        EXPECT_TRUE(kestrelmod::encode_texture(m, t.index, rgba->data));
        EXPECT_EQ(kestrelmod::decode_texture(m, t.index)->data, px->data) << "texels changed on the way";
    }
    EXPECT_EQ(kestrelmod::inspect_report(m, "head.Z"), before);

    kestrelmod::status refused = kestrelmod::set_texture(m, 4, "p.png", {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, error_code::refused_texture);
    EXPECT_EQ(refused.error().message, "set-texture: texture 4 is not embedded");
    EXPECT_FALSE(kestrelmod::png_decode(bytes_of("not a picture")));
}

}  // namespace
